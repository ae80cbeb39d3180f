// Execution-loop throughput on hand-built programs: a tight integer add-and-compare
// loop, building a 5-field row record, and decoding all 5 fields of one.
// Prints one line per figure: name, value, unit.
#include <stdio.h>
#include <string.h>
#include <thread>

#include <chrono>

#include "util/hash.h"
#include "api/main.h"
#include "vm/vdbe.h"

namespace {

struct Op {
  int opcode, p1 = 0, p2 = 0;
  const char *p3 = nullptr;
};

// Runs the program to its end; returns the seconds taken.
double RunProgram(Connection *db, const Op *ops, int n) {
  VdbeProgram *p = ombrexVdbeCreate(db);
  for (int i = 0; i < n; i++) {
    if (ops[i].p3) {
      ombrexVdbeOp3(p, ops[i].opcode, ops[i].p1, ops[i].p2, ops[i].p3, P3K_STATIC);
    } else {
      ombrexVdbeAddOp(p, ops[i].opcode, ops[i].p1, ops[i].p2);
    }
  }
  ombrexVdbeMakeReady(p, 0, 0);
  auto start = std::chrono::steady_clock::now();
  int rc = ombrexVdbeExec(p);
  auto end = std::chrono::steady_clock::now();
  if (rc != OMBREX_DONE) fprintf(stderr, "program failed: %d %d\n", rc, p->rc);
  ombrexVdbeFinalize(p, nullptr);
  return std::chrono::duration<double>(end - start).count();
}

}  // namespace

int main() {
  Connection db{};
  db.magic = CONN_MAGIC_BUSY;
  db.dbs = db.staticDbs;
  db.upcalls = &ombrexLibraryUpcalls;
  db.dbCount = 2;
  ombrexHashInit(&db.functions, KEY_STRING, 1);

  printf("machine nproc=%u compiler=\"%s\" build=%s\n", std::thread::hardware_concurrency(),
         OMBREX_BENCH_COMPILER, OMBREX_BENCH_BUILD);

  // counter += 1 (Integer, Add), then counter < N jumps back (Dup, Integer, Lt):
  // five operations per iteration.
  const int kLoops = 40000000;
  const Op addLoop[] = {{OP_Integer, 0},      {OP_Integer, 1}, {OP_Add},
                        {OP_Dup, 0},          {OP_Integer, kLoops},
                        {OP_Lt, 0, 1},        {OP_Halt}};
  double best = 1e9;
  for (int i = 0; i < 3; i++) best = std::min(best, RunProgram(&db, addLoop, 7));
  printf("vm_simple_ops %.1f Mops/s\n", 5.0 * kLoops / best / 1e6);

  // Build a 5-field row (two integers, three texts), drop it, count, loop.
  const int kRecords = 5000000;
  const Op makeLoop[] = {{OP_Integer, 0},
                         {OP_Integer, 12345},
                         {OP_String, 0, 0, "hello"},
                         {OP_String, 0, 0, "world wide"},
                         {OP_Integer, -7},
                         {OP_String, 0, 0, "3.25"},
                         {OP_MakeRecord, 5},
                         {OP_Pop, 1},
                         {OP_AddImm, 1},
                         {OP_Dup, 0},
                         {OP_Integer, kRecords},
                         {OP_Lt, 0, 1},
                         {OP_Halt}};
  best = 1e9;
  for (int i = 0; i < 3; i++) best = std::min(best, RunProgram(&db, makeLoop, 13));
  printf("vm_make_record_5_fields %.2f M/s (whole loop, 12 operations per record)\n",
         kRecords / best / 1e6);

  // Decode all five fields of one row per iteration: [row, counter] stay below.
  const Op columnLoop[] = {{OP_Integer, 12345},
                           {OP_String, 0, 0, "hello"},
                           {OP_String, 0, 0, "world wide"},
                           {OP_Integer, -7},
                           {OP_String, 0, 0, "3.25"},
                           {OP_MakeRecord, 5},
                           {OP_Integer, 0},
                           {OP_Column, -2, 0},
                           {OP_Column, -3, 1},
                           {OP_Column, -4, 2},
                           {OP_Column, -5, 3},
                           {OP_Column, -6, 4},
                           {OP_Pop, 5},
                           {OP_AddImm, 1},
                           {OP_Dup, 0},
                           {OP_Integer, kRecords},
                           {OP_Lt, 0, 7},
                           {OP_Halt}};
  best = 1e9;
  for (int i = 0; i < 3; i++) best = std::min(best, RunProgram(&db, columnLoop, 18));
  printf("vm_decode_record_5_fields %.2f M/s (whole loop, 11 operations per record)\n",
         kRecords / best / 1e6);

  ombrexHashClear(&db.functions);
  return 0;
}
