// The OS layer: the one place where the engine reaches the operating system.
// (Being built: only the declarations other modules already call are here.)
#ifndef OMBREX_OS_H
#define OMBREX_OS_H

// Sleeps ms milliseconds. Returns: the milliseconds slept.
int ombrexOsSleep(int ms);

#endif  // OMBREX_OS_H
