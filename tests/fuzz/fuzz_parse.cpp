// Fuzz target: the statement driver over arbitrary text, with the compiler entry
// points as they stand, statement by statement as ombrex_compile goes. Every run
// must end in a result code without a crash, a sanitizer report or a leak; programs
// are built and released but never run. The connection has its schema hashes and
// functions like an open one, without trees; the process works in a fresh temporary
// folder so that a statement that names a file (ATTACH, COPY) touches nothing else.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "build.h"
#include "func.h"
#include "main.h"
#include "parse.h"
#include "util.h"
#include "vdbe.h"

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

  Connection db;
  memset(&db, 0, sizeof(db));
  db.magic = CONN_MAGIC_BUSY;
  db.flags = FLAG_INITIALIZED;
  db.dbCount = 2;
  db.dbs = db.staticDbs;
  db.staticDbs[0].name = (char *)"main";
  db.staticDbs[1].name = (char *)"temp";
  ombrexHashInit(&db.functions, KEY_STRING, 1);
  for (int i = 0; i < 2; i++) {
    ombrexHashInit(&db.staticDbs[i].tables, KEY_STRING, 0);
    ombrexHashInit(&db.staticDbs[i].indices, KEY_STRING, 0);
    ombrexHashInit(&db.staticDbs[i].triggers, KEY_STRING, 0);
    ombrexHashInit(&db.staticDbs[i].foreignKeys, KEY_STRING, 1);
  }
  ombrexRegisterBuiltinFunctions(&db);

  const char *z = zSql;
  while (*z) {
    ParseContext parse;
    memset(&parse, 0, sizeof(parse));
    parse.conn = &db;
    char *zErr = nullptr;
    int nErr = ombrexRunParser(&parse, z, &zErr);
    if (nErr != 0 && nErr != 1) abort();
    if (nErr && !zErr && !ombrex_malloc_failed) abort();  // an error always has a message
    ombrexFree(zErr);
    ombrexVdbeDelete(parse.program);
    if (parse.tail == nullptr || parse.tail <= z || parse.tail > zSql + size) break;
    if (parse.resultCode != OMBREX_OK && parse.resultCode != OMBREX_DONE) break;
    z = parse.tail;
  }

  ombrexResetInternalSchema(&db, 0);
  for (int i = 0; i < db.dbCount; i++) {
    ombrexHashClear(&db.dbs[i].tables);
    ombrexHashClear(&db.dbs[i].indices);
    ombrexHashClear(&db.dbs[i].triggers);
    ombrexHashClear(&db.dbs[i].foreignKeys);
  }
  ombrexFunctionRegistryClear(&db);
  free(zSql);
  return 0;
}
