// The shell: placeholder until the command-line program lands.
#include <stdio.h>

#include "ombrex.h"

int main() {
  printf("%s\n", ombrex_libversion());
  return 0;
}
