// The connection's safety states: which calls may enter and leave the library, and
// that a misuse poisons the connection for good.
#include <gtest/gtest.h>

#include "api/main.h"

namespace {

// One row holds the state before the call (from, wantToClose), the function to call, and what must
// be seen afterwards: its return value, the new magic and whether the interrupt flag was raised.
struct Transition {
  const char *name;
  uint32_t from;
  bool wantToClose;
  int (*call)(Connection *);
  int want;
  uint32_t to;
  bool interrupts;
};

// Only two moves succeed: On takes open to busy and Off takes busy to open, both returning 0. Any
// other call on an open, busy or error connection, or on one waiting to close, returns 1, sets the
// error state and interrupts. A closed or unknown magic also returns 1 but is left untouched, as
// in on_garbage.
const Transition kTransitions[] = {
    {"on_open", CONN_MAGIC_OPEN, false, ombrexSafetyOn, 0, CONN_MAGIC_BUSY, false},
    {"on_busy", CONN_MAGIC_BUSY, false, ombrexSafetyOn, 1, CONN_MAGIC_ERROR, true},
    {"on_error", CONN_MAGIC_ERROR, false, ombrexSafetyOn, 1, CONN_MAGIC_ERROR, true},
    {"on_closing", CONN_MAGIC_OPEN, true, ombrexSafetyOn, 1, CONN_MAGIC_ERROR, true},
    {"on_closed", CONN_MAGIC_CLOSED, false, ombrexSafetyOn, 1, CONN_MAGIC_CLOSED, false},
    {"on_garbage", 0x12345678, false, ombrexSafetyOn, 1, 0x12345678, false},
    {"off_busy", CONN_MAGIC_BUSY, false, ombrexSafetyOff, 0, CONN_MAGIC_OPEN, false},
    {"off_open", CONN_MAGIC_OPEN, false, ombrexSafetyOff, 1, CONN_MAGIC_ERROR, true},
    {"off_error", CONN_MAGIC_ERROR, false, ombrexSafetyOff, 1, CONN_MAGIC_ERROR, true},
    {"off_closing", CONN_MAGIC_BUSY, true, ombrexSafetyOff, 1, CONN_MAGIC_ERROR, true},
    {"off_closed", CONN_MAGIC_CLOSED, false, ombrexSafetyOff, 1, CONN_MAGIC_CLOSED, false},
};

TEST(Safety, Transitions) {
  for (const Transition &t : kTransitions) {
    SCOPED_TRACE(t.name);
    // A new zeroed connection for each row, so an interrupt flag found below was set by this call
    // alone.
    Connection db{};
    db.magic = t.from;
    db.wantToClose = t.wantToClose;
    EXPECT_EQ(t.want, t.call(&db));
    EXPECT_EQ(t.to, db.magic);
    EXPECT_EQ(t.interrupts, (db.flags & FLAG_INTERRUPT) != 0);
  }
}

TEST(Safety, CheckRefusesWhileProgramsAreOpen) {
  Connection db{};
  db.magic = CONN_MAGIC_OPEN;
  // Unlike ombrexSafetyOn, a passing check leaves the connection open and does not mark it busy.
  EXPECT_EQ(0, ombrexSafetyCheck(&db));
  EXPECT_EQ(CONN_MAGIC_OPEN, db.magic);
  // The pointer does not lead to a real program, so the check may test it for null but must not
  // follow it.
  db.programs = reinterpret_cast<VdbeProgram *>(&db);  // any non-null program list
  EXPECT_EQ(1, ombrexSafetyCheck(&db));
  EXPECT_EQ(CONN_MAGIC_ERROR, db.magic);
  // The error state is permanent.
  db.programs = nullptr;
  EXPECT_EQ(1, ombrexSafetyOn(&db));
  EXPECT_EQ(CONN_MAGIC_ERROR, db.magic);
}

TEST(ErrorString, Table) {
  EXPECT_STREQ("not an error", ombrex_error_string(OMBREX_OK));
  EXPECT_STREQ("database is locked", ombrex_error_string(OMBREX_BUSY));
  EXPECT_STREQ("library routine called out of sequence", ombrex_error_string(OMBREX_MISUSE));
  EXPECT_STREQ("file is encrypted or is not a database", ombrex_error_string(OMBREX_NOTADB));
  // Codes on both sides of the known range, and 100 and 101, get the fallback text and not a null
  // pointer.
  for (int rc : {100, 101, -1, 27, 1000}) EXPECT_STREQ("unknown error", ombrex_error_string(rc));
}

TEST(Versions, DataWords) {
  EXPECT_STREQ("2.8.15", ombrex_libversion());
  EXPECT_STREQ("iso8859", ombrex_libencoding());
  // This compares addresses, not text: the function has to return the exported string itself.
  EXPECT_EQ(ombrex_version, ombrex_libversion());
}

TEST(Hooks, ReturnPreviousArgument) {
  Connection db{};
  // Left unset on purpose, since only their addresses serve as distinct arguments.
  int a, b;
  EXPECT_EQ(nullptr, ombrex_trace(&db, nullptr, &a));
  // The argument is stored even though the callback is null, and the next call hands it back.
  EXPECT_EQ(&a, ombrex_trace(&db, nullptr, &b));
  EXPECT_EQ(nullptr, ombrex_commit_hook(&db, nullptr, &a));
  EXPECT_EQ(&a, ombrex_commit_hook(&db, nullptr, &b));
  // A period of 0 removes the handler although a callback is passed.
  ombrex_progress_handler(&db, 0, [](void *) { return 0; }, &a);
  EXPECT_EQ(nullptr, db.progressHandler);
  EXPECT_EQ(0, db.progressOps);
  ombrex_busy_timeout(&db, 100);
  EXPECT_EQ(ombrexBusyTimeoutCallback, db.busyHandler);
  // A negative timeout uninstalls the handler set by the positive one.
  ombrex_busy_timeout(&db, -5);
  EXPECT_EQ(nullptr, db.busyHandler);
}

}  // namespace
