// OS layer on Linux (being built).
#include "os.h"

#include <time.h>

#include "ombrex.h"

int ombrexOsSleep(int ms) {
  struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0) {
  }
  return ms;
}

extern "C" int ombrexOsFileExists(const char *) { return 0; }
