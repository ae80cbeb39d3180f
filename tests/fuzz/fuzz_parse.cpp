// Fuzz target: ombrex_compile over arbitrary text on a fresh in-memory database,
// statement by statement through the tails, as ombrex_exec goes, with the compiler
// entry points as they stand. Every statement must end in a result code, with a
// message whenever the code is an error; programs are finalized without being run.
// The sanitizers and the leak check at exit catch the rest. The process works in a
// fresh temporary folder, so a statement that names a file (ATTACH) touches nothing
// else.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "ombrex.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  char dir[] = "/tmp/ombrex-fuzz-XXXXXX";
  if (mkdtemp(dir) == nullptr || chdir(dir) != 0) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  char *zSql = (char *)malloc(size + 1);
  if (!zSql) return 0;
  memcpy(zSql, data, size);
  zSql[size] = 0;
  char *zErr = nullptr;
  ombrex *db = ombrex_open(":memory:", 0, &zErr);
  ombrex_freemem(zErr);
  if (!db) abort();

  const char *z = zSql;
  while (*z) {
    const char *tail = nullptr;
    ombrex_vm *vm = nullptr;
    zErr = nullptr;
    int rc = ombrex_compile(db, z, &tail, &vm, &zErr);
    if (rc != OMBREX_OK && zErr == nullptr) abort();  // every error has a message
    if (rc == OMBREX_OK && zErr != nullptr) abort();
    ombrex_freemem(zErr);
    if (vm) {
      zErr = nullptr;
      ombrex_finalize(vm, &zErr);
      ombrex_freemem(zErr);
    }
    if (rc != OMBREX_OK || tail == nullptr || tail <= z || tail > zSql + size) break;
    z = tail;
  }
  ombrex_close(db);
  free(zSql);
  return 0;
}
