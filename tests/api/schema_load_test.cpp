// Loading a schema back from the schema table: the in-memory database reloads its
// schema after a rollback of schema changes or a reset, so the loader, its meta values
// and the upgrade of old format levels can be exercised without a file.
#include <gtest/gtest.h>

#include <cstring>

#include "storage/btree.h"
#include "sql/build.h"
#include "api/main.h"
#include "sql_runner.h"

using ombrex_test::MemoryDb;

namespace {

class SchemaLoad : public MemoryDb {
 protected:
  void SetUp() override {
    MemoryDb::SetUp();
    ASSERT_EQ("", Run("CREATE TABLE t(a UNIQUE, b, c INTEGER PRIMARY KEY);"
                      "CREATE INDEX tb ON t(b);"
                      "CREATE VIEW v AS SELECT a, b FROM t WHERE b > 1;"
                      "INSERT INTO t VALUES('x', 1, 10); INSERT INTO t VALUES('y', 2, 20);"
                      "INSERT INTO t VALUES('z', 3, 30);"));
  }
  // Writes meta value `slot` of the main database inside a transaction.
  void setMeta(int slot, int value) {
    ASSERT_EQ("", Run("BEGIN; CREATE TABLE scratch(x); DROP TABLE scratch;"));
    int meta[META_COUNT];
    ASSERT_RC(OMBREX_OK, ombrexBtreeGetMeta(db_->dbs[0].tree, meta));
    meta[slot] = value;
    ASSERT_RC(OMBREX_OK, ombrexBtreeUpdateMeta(db_->dbs[0].tree, meta));
    ASSERT_EQ("", Run("COMMIT"));
  }
  int meta(int slot) {
    int m[META_COUNT];
    EXPECT_RC(OMBREX_OK, ombrexBtreeGetMeta(db_->dbs[0].tree, m));
    return m[slot];
  }
  // Everything a reader sees, schema and rows, read through the indices too.
  std::string contents(bool withView = true) {
    return Run("SELECT type, name, tbl_name, sql FROM ombrex_master ORDER BY name") + "#" +
           Run("SELECT * FROM t ORDER BY c") + "#" + Run("SELECT c FROM t WHERE a = 'y'") + "#" +
           Run("SELECT c FROM t WHERE b >= 2 ORDER BY b") +
           (withView ? "#" + Run("SELECT * FROM v") : "");
  }
};

TEST_F(SchemaLoad, ReloadedSchemaMatchesTheOneThatWroteIt) {
  std::string before = contents();
  Index *pAuto = ombrexFindIndex(db_, "(t autoindex 1)", nullptr);
  ASSERT_NE(nullptr, pAuto);
  int autoRoot = pAuto->rootPage;
  ombrexResetInternalSchema(db_, 0);
  EXPECT_EQ(nullptr, ombrexFindTable(db_, "t", nullptr));
  EXPECT_EQ(before, contents());
  // The constraint index has no text of its own: its root page comes from its row.
  pAuto = ombrexFindIndex(db_, "(t autoindex 1)", nullptr);
  ASSERT_NE(nullptr, pAuto);
  EXPECT_EQ(autoRoot, pAuto->rootPage);
  Table *pTab = ombrexFindTable(db_, "t", nullptr);
  ASSERT_NE(nullptr, pTab);
  EXPECT_EQ(2, pTab->rowidColumn);
  EXPECT_EQ(1, ombrexFindTable(db_, "ombrex_master", nullptr)->readOnly);
  EXPECT_EQ("error: CONSTRAINT column a is not unique", Run("INSERT INTO t VALUES('x', 9, 90)"));
}

TEST_F(SchemaLoad, MetaValuesReachTheConnection) {
  setMeta(META_CACHE_SIZE, 123);
  setMeta(META_SAFETY_LEVEL, 1);
  ombrexResetInternalSchema(db_, 0);
  ASSERT_EQ("3", Run("SELECT count(*) FROM t"));
  EXPECT_EQ(123, db_->cacheSize);
  EXPECT_EQ(1, db_->safetyLevel);
  EXPECT_EQ(2, db_->tempStore);  // an in-memory connection keeps memory for temp tables
  EXPECT_EQ(meta(META_SCHEMA_COOKIE), db_->dbs[0].schemaCookie);
}

TEST_F(SchemaLoad, FormatAboveTheCurrentLevelIsRefused) {
  setMeta(META_FILE_FORMAT, 5);
  ombrexResetInternalSchema(db_, 0);
  EXPECT_EQ("error: ERROR unsupported file format", Run("SELECT count(*) FROM t"));
}

TEST_F(SchemaLoad, OldFormatsAreRebuiltAndStoredAsTheCurrentLevel) {
  for (int level : {1, 2}) {
    SCOPED_TRACE(level);
    // Level 1 knew tables and indices only: its loader replays no other rows.
    bool views = level > 1;
    std::string before = contents(views);
    setMeta(META_FILE_FORMAT, level);
    ombrexResetInternalSchema(db_, 0);
    EXPECT_EQ(before, contents(views));
    EXPECT_EQ(3, db_->fileFormat);  // counted as 3 in memory ...
    EXPECT_EQ(4, meta(META_FILE_FORMAT));  // ... and stored as 4
    EXPECT_EQ(0u, db_->flags & FLAG_IN_TRANSACTION);
    EXPECT_EQ(nullptr, ombrexFindTable(db_, "ombrex_x", nullptr));  // the helper table went
    EXPECT_EQ("", Run("INSERT INTO t VALUES('w', 4, 40)"));
    EXPECT_EQ("40", Run("SELECT c FROM t WHERE a = 'w'"));
    Run("DELETE FROM t WHERE c = 40");
    ombrexResetInternalSchema(db_, 0);  // now at the current level: the view is back
    EXPECT_EQ("y|2\nz|3", Run("SELECT * FROM v"));
  }
}

// The upgrade's own statements meet a schema change (here: the authorizer bumps the
// schema cookie while the upgrade's BEGIN is compiled, as rewriting page 1 of a
// one-page file once did): the retried statement loads the schema again, but the
// upgrade is not started from inside itself; it fails with its message, leaves no
// transaction open, and the next statement upgrades the database.
namespace upgrade_reentry {
Tree *tree = nullptr;
bool bumped = false;
int bumpCookieOnce(void *, int action, const char *zTable, const char *, const char *, const char *) {
  if (action == OMBREX_ACTION_TRANSACTION && zTable && strcmp(zTable, "BEGIN") == 0 && !bumped) {
    bumped = true;
    int m[META_COUNT];
    if (ombrexBtreeGetMeta(tree, m) == OMBREX_OK) {
      m[META_SCHEMA_COOKIE] += 1;
      ombrexBtreeUpdateMeta(tree, m);
    }
  }
  return OMBREX_OK;
}
}  // namespace upgrade_reentry

TEST_F(SchemaLoad, UpgradeIsNeverStartedFromInsideItself) {
  std::string before = contents();
  setMeta(META_FILE_FORMAT, 2);
  upgrade_reentry::tree = db_->dbs[0].tree;
  upgrade_reentry::bumped = false;
  ombrex_set_authorizer(db_, upgrade_reentry::bumpCookieOnce, nullptr);
  ombrexResetInternalSchema(db_, 0);
  EXPECT_EQ("error: ERROR unable to upgrade database to the version 2.6 format: obsolete database "
            "file format",
            Run("SELECT count(*) FROM t"));
  EXPECT_TRUE(upgrade_reentry::bumped);
  EXPECT_EQ(0u, db_->flags & FLAG_IN_TRANSACTION);
  ombrex_set_authorizer(db_, nullptr, nullptr);
  EXPECT_EQ("3", Run("SELECT count(*) FROM t"));
  EXPECT_EQ(4, meta(META_FILE_FORMAT));
  EXPECT_EQ(before, contents());
}

}  // namespace
