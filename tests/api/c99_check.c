/* Compiled as C99: the public header must stand alone in C. */
#include "ombrex.h"

int ombrex_c99_check(void) { return OMBREX_OK + (ombrex_libversion() != 0); }
