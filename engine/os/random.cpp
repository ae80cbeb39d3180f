// The process-wide random generator: an RC4 keystream whose key is the OS layer's
// 256-byte seed. Unlike the textbook form, drawing starts from the j that the key
// schedule leaves (j is not reset to 0), so the stream is that of RC4 with this
// one-line difference.
#include "os/random.h"

#include <assert.h>
#include <string.h>

#include "os/os.h"
#include "util/testhooks.h"

// Guarded by the OS layer's mutex; initially all zero (not seeded).
static struct {
  unsigned char isInit;
  unsigned char i, j;
  unsigned char s[256];
} gPrng;

// REQUIRES: the OS mutex is held.
static unsigned char randomByte() {
  if (!gPrng.isInit) {
    char k[OMBREX_SEED_SIZE];
    gPrng.i = 0;
    gPrng.j = 0;
    ombrexOsRandomSeed(k);
    for (int x = 0; x < 256; x++) gPrng.s[x] = (unsigned char)x;
    for (int x = 0; x < 256; x++) {
      gPrng.j = (unsigned char)(gPrng.j + gPrng.s[x] + (unsigned char)k[x]);
      unsigned char t = gPrng.s[gPrng.j];
      gPrng.s[gPrng.j] = gPrng.s[x];
      gPrng.s[x] = t;
    }
    gPrng.isInit = 1;
  }
  gPrng.i = (unsigned char)(gPrng.i + 1);
  unsigned char t = gPrng.s[gPrng.i];
  gPrng.j = (unsigned char)(gPrng.j + t);
  gPrng.s[gPrng.i] = gPrng.s[gPrng.j];
  gPrng.s[gPrng.j] = t;
  return gPrng.s[(unsigned char)(t + gPrng.s[gPrng.i])];
}

void ombrexRandomness(int n, void *pBuf) {
  assert(n >= 0);
  if (n <= 0) return;
  unsigned char *z = (unsigned char *)pBuf;
  ombrexOsEnterMutex();
  for (int k = 0; k < n; k++) z[k] = randomByte();
  ombrexOsLeaveMutex();
}

void ombrexTestRandomReset(void) {
  ombrexOsEnterMutex();
  memset(&gPrng, 0, sizeof(gPrng));
  ombrexOsLeaveMutex();
}
