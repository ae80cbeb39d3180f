// The formatting engine (being built).
#include "printf.h"
