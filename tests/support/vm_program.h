// A test world for hand-built programs: a connection reduced to what programs touch
// (program list, function registry, an empty schema) in the BUSY state of a running
// statement, and helpers that build, run and print programs.
#ifndef OMBREX_TESTS_VM_PROGRAM_H
#define OMBREX_TESTS_VM_PROGRAM_H

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "engine_test.h"
#include "vm/func.h"
#include "util/hash.h"
#include "api/main.h"
#include "util/testhooks.h"
#include "util/util.h"
#include "vm/vdbe.h"

struct Op {
  int opcode, p1 = 0, p2 = 0;
  const char *p3 = nullptr;
};

inline std::string Hex(const char *z, int n) {
  static const char *kDigits = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < n; i++) {
    if (i) s += ' ';
    s += kDigits[(unsigned char)z[i] >> 4];
    s += kDigits[(unsigned char)z[i] & 15];
  }
  return s;
}

// A connection reduced to what programs touch: its program list, function registry
// and an empty schema, in the BUSY state a running statement has.
struct VmFixture : ombrex_test::EngineTest {
  Connection db{};
  VdbeProgram *p = nullptr;

  void SetUp() override {
    db.magic = CONN_MAGIC_BUSY;
    db.dbs = db.staticDbs;
    db.upcalls = &ombrexLibraryUpcalls;
    db.dbCount = 2;
    db.onError = 99;
    for (DatabaseEntry &e : db.staticDbs) {
      ombrexHashInit(&e.tables, KEY_STRING, 0);
      ombrexHashInit(&e.indices, KEY_STRING, 0);
      ombrexHashInit(&e.triggers, KEY_STRING, 0);
      ombrexHashInit(&e.foreignKeys, KEY_STRING, 1);
    }
    ombrexHashInit(&db.functions, KEY_STRING, 1);
    ombrexRegisterBuiltinFunctions(&db);
  }
  void TearDown() override {
    while (db.programs) ombrexVdbeDelete(db.programs);
    ombrexFunctionRegistryClear(&db);
  }

  VdbeProgram *Build(const std::vector<Op> &ops) {
    p = ombrexVdbeCreate(&db);
    for (const Op &o : ops) {
      if (o.p3) {
        ombrexVdbeOp3(p, o.opcode, o.p1, o.p2, o.p3, P3K_STATIC);
      } else {
        ombrexVdbeAddOp(p, o.opcode, o.p1, o.p2);
      }
    }
    return p;
  }

  // Steps the ready program to its end: rows as "a|b" lines (NULL for null), then
  // "error: <code> <message>" when it fails.
  std::string Steps(int maxRows = 100) {
    std::string out;
    for (int i = 0; i < maxRows; i++) {
      int rc = ombrexVdbeExec(p);
      if (rc == OMBREX_ROW) {
        std::string row;
        for (int j = 0; j < p->pendingPops; j++) {
          if (j) row += '|';
          row += p->resultRow[j] ? p->resultRow[j] : "NULL";
        }
        out += row + "\n";
        continue;
      }
      if (rc == OMBREX_ERROR) {
        out += "error: " + std::to_string(p->rc) + " " +
               (p->errorMessage ? p->errorMessage : "");
      } else if (rc != OMBREX_DONE) {
        out += "rc " + std::to_string(rc);
      }
      break;
    }
    return out;
  }

  std::string Run(const std::vector<Op> &ops) {
    Build(ops);
    ombrexVdbeMakeReady(p, 0, 0);
    std::string out = Steps();
    ombrexVdbeFinalize(p, nullptr);
    p = nullptr;
    return out;
  }

  // Runs the operations, then hands out the top entry.
  std::string Eval(std::vector<Op> ops) {
    ops.push_back({OP_Callback, 1});
    std::string out = Run(ops);
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  // Pushes each operand as a text (null: NULL) and applies the opcode.
  std::string Apply(int opcode, const char *a, const char *b, int p1 = 0, int p2 = 0) {
    return Eval({{OP_String, 0, 0, a}, {OP_String, 0, 0, b}, {opcode, p1, p2}});
  }
};

#endif  // OMBREX_TESTS_VM_PROGRAM_H
