// The pager: page cache, rollback journal, statement checkpoint journal, recovery.
//
// Rollback journal "<db>-journal" (integers big-endian unsigned 32-bit):
//
//   offset 0        8        12             16              20
//          +--------+--------+--------------+---------------+---------------------+
//          | magic  | nRec   | checksumSeed | origPageCount | record 0, 1, ...    |
//          +--------+--------+--------------+---------------+---------------------+
//   magic  D9 D5 05 F9 20 A1 63 D6; nRec is 0 at creation, rewritten at each journal
//          sync, FFFFFFFF when syncing is off (the reader counts records by size).
//   record (1032 bytes, in the order pages were first written):
//          +--------+--------------------------------+-------------------------+
//          | pageNo | image before the transaction   | check = seed + pageNo   |
//          | 4      | 1024                           | 4 (mod 2^32)            |
//          +--------+--------------------------------+-------------------------+
//   Older journals are read, never written: magic ending D4 (format 1, integers in
//   host order) or D5 (format 2, big-endian): 12-byte header (magic, origPageCount)
//   and 1028-byte records (pageNo, image), no count, no check value.
//
// Checkpoint journal (temporary file, delete-on-close, no header), from offset 0:
//          +--------+--------------------------------+
//          | pageNo | image when the checkpoint began|   1028 bytes each,
//          | 4 (BE) | 1024                           |   ckptRecordCount of them
//          +--------+--------------------------------+
// Pages first touched by the statement were journaled in the rollback journal after
// ckptJournalOffset; their pre-statement image is their pre-transaction image.
#include "pager.h"
