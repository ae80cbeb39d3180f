// A canonical text of everything a database holds, read through an open connection, so
// that a test can tell whether a database after a crash or an error is exactly the one
// before or the one after a transaction. Threading: one connection, the caller's thread.
#ifndef OMBREX_TEST_DIGEST_H
#define OMBREX_TEST_DIGEST_H

#include <string>

#include "ombrex.h"

namespace ombrex_test {

// The main database of db as text: the schema table's rows (by name); for every table
// its rows with their rowids, sorted; for every index its entries, read from its tree
// in key order (as hex, with the count). The rows come through SQL; the index entries
// through a cursor on the index's tree, so that an entry no query would use still shows.
// Returns: the digest, or "error: <code> <message>" at the first read that fails.
std::string DatabaseDigest(ombrex *db);

// PRAGMA integrity_check through db: "ok", the reports joined by newlines, or
// "error: <code> <message>".
std::string IntegrityCheck(ombrex *db);

// Opens the file at path (recovering a journal left behind), and returns
// "<integrity check>\n<digest>", or "open failed: <message>".
std::string OpenAndDigest(const std::string &path);

}  // namespace ombrex_test

#endif  // OMBREX_TEST_DIGEST_H
