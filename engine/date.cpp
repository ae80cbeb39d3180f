// The date and time SQL functions. Not built yet: registration adds nothing, so the
// names are unknown to the compiler until they exist.
#include "func.h"

void ombrexRegisterDateTimeFunctions(Connection *) {}
