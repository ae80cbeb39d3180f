// Damaged and unusual database files from elsewhere: each fixture is a small image
// built field by field (tests/support/crafted_files.h) or a sound file with one field
// changed. Whatever the damage, a statement answers with a code and a message, never
// loops, never grows the file past what it asks for, and a write never spreads the
// damage further.
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crafted_files.h"
#include "ombrex.h"
#include "page_files.h"
#include "sql_runner.h"
#include "temp_dir.h"

using ombrex_test::CraftedFile;
using ombrex_test::Get32In;
using ombrex_test::TempDir;

namespace {

class HostileFile : public ::testing::Test {
 protected:
  void TearDown() override { Close(); }
  void Write(const std::string &image) { ombrex_test::WriteFile(path_, image); }
  // Opens the file; a refusal is a test failure.
  void Open() {
    Close();
    char *zErr = nullptr;
    db_ = ombrex_open(path_.c_str(), 0, &zErr);
    ASSERT_NE(nullptr, db_) << (zErr ? zErr : "");
    ombrex_freemem(zErr);
  }
  void Close() {
    if (db_) ombrex_close(db_);
    db_ = nullptr;
  }
  std::string Run(const std::string &sql) { return ombrextest::Run(db_, sql); }
  std::string Image() { return ombrex_test::ReadFile(path_); }
  long long FileSize() {
    struct stat st;
    return stat(path_.c_str(), &st) == 0 ? (long long)st.st_size : -1;
  }

  TempDir dir_;
  std::string path_ = dir_.File("hostile.db");
  ombrex *db_ = nullptr;
};

// A file of page 1 alone (no schema root yet) with meta values in either byte order, at
// every format level. The first write keeps the file's byte order, an old level is
// upgraded once (no upgrade started from inside the upgrade), and the file reads back.
TEST_F(HostileFile, OnePageFileInEitherByteOrderIsWrittenAtEveryLevel) {
  for (bool swapped : {false, true}) {
    for (uint32_t level : {0u, 1u, 2u, 3u, 4u}) {
      SCOPED_TRACE(std::string(swapped ? "other byte order" : "host order") + ", level " +
                   std::to_string(level));
      CraftedFile f(1, swapped);
      f.SetMeta(1, 7);  // schema cookie
      f.SetMeta(2, level);
      Write(f.bytes());
      ASSERT_NO_FATAL_FAILURE(Open());
      EXPECT_EQ("0", Run("SELECT count(*) FROM ombrex_master"));
      Close();
      uint32_t stored = Get32In(Image(), 64, swapped);
      EXPECT_EQ(level == 1 || level == 2 ? 4u : level, stored)
          << "an old level is stored as the current one after the upgrade";
      ASSERT_NO_FATAL_FAILURE(Open());
      EXPECT_EQ("a", Run("CREATE TABLE t(x); INSERT INTO t VALUES('a'); SELECT * FROM t"));
      ASSERT_NO_FATAL_FAILURE(Open());
      EXPECT_EQ("a", Run("SELECT * FROM t"));
      EXPECT_EQ("ok", Run("PRAGMA integrity_check"));
      Close();
      EXPECT_EQ(0xDAE37528u, Get32In(Image(), 48, swapped)) << "the magic keeps its order";
    }
  }
}

}  // namespace
