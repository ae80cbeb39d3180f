// The process-wide pseudo-random generator (an RC4 keystream seeded once from the OS
// layer's seed). It supplies values that should merely not repeat: schema cookies,
// random rowids, random(), temporary names, journal check values. Not for secrets.
// Threading: safe from any thread; every draw happens under the OS layer's mutex.
#ifndef OMBREX_RANDOM_H
#define OMBREX_RANDOM_H

// Fills the first n bytes of pBuf with pseudo-random bytes; n == 0 draws nothing (and
// does not seed the generator). REQUIRES: n >= 0.
// REQUIRES: the caller does not hold the OS mutex (it is not recursive).
void ombrexRandomness(int n, void *pBuf);

#endif  // OMBREX_RANDOM_H
