// The pager: one database file seen as an array of 1024-byte pages numbered from 1,
// a cache of recently used pages, and atomic change. Before a page is changed for the
// first time in a write transaction its original image goes to the rollback journal
// beside the database ("<absolute path>-journal"); commit writes the changed pages and
// deletes the journal; rollback, or recovery by the next opener that finds the journal
// left behind (a hot journal), copies the journal's images back. A statement
// checkpoint journal (a temporary file) lets one statement be undone inside a
// transaction.
//
// The pager owns the database file lock: shared while any page is referenced,
// exclusive from the first change (or ombrexpager_begin) until commit or rollback. A
// lock that cannot be had at once gives OMBREX_BUSY and changes nothing; retrying is
// the caller's business.
//
// Errors that leave the file in doubt are sticky: they set a bit in errorBits that is
// never cleared, and every entry point checks it first. A pager carrying one must be
// closed and opened again.
//
// Callers: the file B-tree only. Pages are handed out as pointers to their 1024-byte
// image, directly followed by the caller's extra area (extraSize bytes, zeroed whenever
// the image is loaded from the file or a journal).
//
// Threading: a pager belongs to one connection and is used by one thread at a time.
// Between handles and processes the file lock is the only coordination.
#ifndef OMBREX_PAGER_H
#define OMBREX_PAGER_H

#include "os/os.h"

// Bytes in a page image.
constexpr int OMBREX_PAGE_SIZE = 1024;
// Hash chains of the page cache; page N lives in chain N & (PAGER_HASH_CHAINS - 1).
constexpr int PAGER_HASH_CHAINS = 2048;
// Appended to the database's absolute path to name its rollback journal.
constexpr const char *PAGER_JOURNAL_SUFFIX = "-journal";

// lockMode values.
constexpr unsigned char UNLOCKED = 0;   // no lock, empty cache, no journal
constexpr unsigned char READLOCK = 1;   // shared lock, cache holds pages of the file
constexpr unsigned char WRITELOCK = 2;  // exclusive lock, journal open if kept

// errorBits values (sticky, never cleared).
constexpr unsigned char ERR_FULL = 1;     // a journal or database write failed: OMBREX_FULL
constexpr unsigned char ERR_NOMEM = 2;    // a page could not be allocated: OMBREX_NOMEM
constexpr unsigned char ERR_CORRUPT = 8;  // playback failed: OMBREX_CORRUPT
constexpr unsigned char ERR_DISK = 16;    // the file's size could not be learned: OMBREX_IOERR

// The slots of the array ombrexpager_stats returns, and their number.
enum PagerStat : int {
  PAGER_STAT_REFERENCED = 0,   // pages with a reference
  PAGER_STAT_CACHED = 1,       // pages in the cache
  PAGER_STAT_CACHE_LIMIT = 2,  // the cache's page limit
  PAGER_STAT_PAGE_COUNT = 3,   // pages in the file as last learned (-1: not known)
  PAGER_STAT_LOCK = 4,         // UNLOCKED, READLOCK or WRITELOCK
  PAGER_STAT_ERRORS = 5,       // the sticky ERR_* bits
  PAGER_STAT_HITS = 6,         // gets found in the cache
  PAGER_STAT_MISSES = 7,       // gets that read the file
  PAGER_STAT_RECYCLED = 8,     // cached pages reused for other pages
  PAGER_STATS_COUNT = 9,
};

struct PagerFile;

// The pager's header in front of each cached image. Callers see only the image; the
// header is reached as ((CachedPage *)image) - 1 and the image as (pPg + 1).
struct CachedPage {
  PagerFile *pager;                       // owner
  unsigned int pageNo;                    // page number, 1..
  CachedPage *hashNext, *hashPrev;        // hash chain
  int refCount;                           // references held by callers
  CachedPage *freeNext, *freePrev;        // free list (only while refCount is 0)
  CachedPage *allNext, *allPrev;          // list of all cached pages
  CachedPage *ckptNext, *ckptPrev;        // checkpoint list
  CachedPage *syncedNext, *syncedPrev;    // free pages that need no journal sync, in free-list order
  unsigned char journaled;                // image is in the rollback journal
  unsigned char ckptJournaled;            // image is in the checkpoint journal
  unsigned char modified;                 // image must be written at commit
  unsigned char syncFirst;                // journal must be synced before this is written
  unsigned char mustRollback;             // may not be excused from journaling
  unsigned char onSyncedList;             // linked on the pager's synced free list
  // List of pages being written. Its storage is also the 4 bytes in front of the image
  // when a journal record is assembled in place, so it must be the last field.
  CachedPage *writeNext;
  // Followed by: image (OMBREX_PAGE_SIZE bytes), extra area (extraSize bytes).
};

// One open database file.
struct PagerFile {
  char *fileName;            // absolute path of the database file
  char *journalName;         // fileName followed by "-journal"
  char *dirName;             // fileName up to its last '/' (unchanged if none)
  OsHandle dbFile;           // the database
  OsHandle journalFile;      // the rollback journal
  OsHandle ckptFile;         // the checkpoint journal
  int pageCount;             // size in pages incl. pages added; -1 = not known
  int origPageCount;         // pageCount when the rollback journal was opened
  int ckptPageCount;         // pageCount when the current checkpoint began
  int ckptJournalOffset;     // rollback journal offset where the checkpoint began
  int journalRecordCount;    // records appended to the rollback journal
  unsigned int checksumSeed; // random seed of the journal's check values
  int ckptRecordCount;       // records in the checkpoint journal
  int extraSize;             // caller's extra bytes behind each image
  void (*pageDestructor)(void *pImage);  // run when a page's refCount drops to 0
  int cachedCount;           // pages allocated
  int referencedCount;       // pages with refCount > 0
  int cacheLimit;            // pages allocated before recycling starts
  int hitCount, missCount, recycleCount;  // statistics
  unsigned char journalIsOpen;   // rollback journal open
  unsigned char journalSynced;   // journal header made durable in this transaction
  unsigned char keepsJournal;    // transactions keep a journal at all
  unsigned char ckptOpen;        // checkpoint journal file open
  unsigned char ckptActive;      // a checkpoint is in progress
  unsigned char ckptPending;     // a checkpoint was asked for before the journal opened
  unsigned char syncOff;         // never sync
  unsigned char syncTwice;       // sync the journal twice per commit
  unsigned char lockMode;        // UNLOCKED, READLOCK or WRITELOCK
  unsigned char errorBits;       // ERR_* bits
  unsigned char isTemp;          // temporary database (deleted on close)
  unsigned char isReadOnly;      // opened read-only (never set by the OS layer)
  unsigned char syncPending;     // journal must be synced before a page is written
  unsigned char fileChanged;     // a page was made writable since the write lock
  unsigned char noDontRollback;  // ombrexpager_dont_rollback disabled until next journal
  unsigned char journalWritable; // journalFile was created or reused by this pager (not a hot one)
  unsigned char journalHeaderWritten;  // this transaction's journal header was written (with
                                       // syncing on: at the first journal sync)
  unsigned char journalCountWritten;   // and a record count was written into it
  unsigned char journalTouched;  // this transaction wrote into journalFile
  unsigned char journalHeaderZero;  // journalFile's durable header counts no record for a
                                    // database of origPageCount pages (a kept cold one)
  unsigned char journalKept;     // journalFile holds this pager's emptied journal between transactions
  unsigned char journalChecked;  // the kept journal was seen at journalName, empty, under the lock held now
  unsigned long long journalDevice, journalInode;  // identity of the kept journal
  long long fileBytes;           // the database file's length as learned or left by our
                                 // own writes, -1 unknown (trusted unlocked only if isTemp)
  unsigned char fileBytesSure;   // fileBytes holds under the lock held now
  unsigned char skipDowngrade;   // the transaction's end keeps the exclusive lock for an
                                 // unlock that follows at once
  const unsigned char *map;      // read-only map of the database file, or null
  long long mapBytes;            // its length (may reach beyond the file's end)
  int mapPages;                  // pages that may be read through it: present in the file
                                 // when the lock was taken, less any cut off since; 0 unlocked
  unsigned char *journalMap;     // bit N: page N is in the rollback journal
  unsigned char *ckptMap;        // bit N: page N is in the checkpoint journal
  unsigned char *ckptMem;        // the checkpoint's first records (CKPT_MEM_RECORDS of them)
  unsigned char *journalBuf;     // rollback journal records not yet written, or null
  int journalBufRecords;         // how many (the last ones of journalRecordCount)
  unsigned char *runBuf;         // pages that follow each other in the file, gathered for one write
  unsigned char ckptFileUsed;    // records beyond those went to ckptFile in this checkpoint
  CachedPage *freeHead, *freeTail;  // unreferenced pages, least recently released first
  CachedPage *freeHeadSynced;    // first free page without syncFirst, or null: the head of
  CachedPage *freeTailSynced;    // the free pages without syncFirst, in free-list order
  CachedPage *allHead;           // all cached pages, newest first
  CachedPage *pool;              // page buffers kept from an emptied cache (via allNext)
  int poolCount;                 // how many
  CachedPage *ckptHead;          // pages whose image is in the checkpoint journal
  CachedPage *buckets[PAGER_HASH_CHAINS];  // hash chains
};

// Opens the database file zFilename (made absolute), or, for null or "", a new
// temporary file deleted on close. mxPage below 6 means 10. nExtra bytes of caller
// data follow each page image. useJournal = 0 makes transactions keep no journal (for
// temporary trees: rollback is then impossible). No lock is taken yet.
// Returns: OMBREX_OK, OMBREX_NOMEM (also when the allocation-failed flag is already
// raised) or OMBREX_CANTOPEN.
// On failure: *ppPager is null and nothing stays open.
// Caller frees with: ombrexpager_close.
// REQUIRES: nExtra >= 0.
int ombrexpager_open(PagerFile **ppPager, const char *zFilename, int mxPage, int nExtra,
                     int useJournal);

// Rolls back an open write transaction, drops the lock, frees every page (references
// still held become invalid), closes the files (a temporary database and the checkpoint
// journal delete themselves) and frees the pager. Accepts null.
// Returns: OMBREX_OK.
int ombrexpager_close(PagerFile *pPager);

// Sets the function run on a page image each time its reference count drops to zero.
void ombrexpager_set_destructor(PagerFile *pPager, void (*xDestructor)(void *pImage));

// A negative n turns syncing off and is then used as -n; otherwise syncing follows
// isTemp. A resulting n above 10 becomes the cache limit; 10 or less leaves it.
// Syncing turned on inside a write transaction makes the journal records written
// while it was off durable before any page reaches the file.
void ombrexpager_set_cachesize(PagerFile *pPager, int n);

// Level 1: never sync. 2: sync the journal once and the database once per commit.
// 3: as 2, plus a journal sync before its record count is written. A temporary
// database never syncs.
void ombrexpager_set_safety_level(PagerFile *pPager, int level);

// References page pgno, loading it if it is not cached; a page beyond the end of the
// file reads as zeros. The first reference takes the shared lock and plays back a hot
// journal if one is found.
// Returns: OMBREX_OK; OMBREX_BUSY (lock refused, or a hot journal that cannot be
// locked or opened); OMBREX_IOERR; OMBREX_NOMEM (sticky); OMBREX_CORRUPT (sticky,
// playback failed); the sticky code when errorBits holds more than ERR_FULL.
// On failure: *ppPage is null and no reference is held.
// REQUIRES: pgno >= 1.
int ombrexpager_get(PagerFile *pPager, unsigned int pgno, void **ppPage);

// References page pgno only if it is already cached.
// Returns: its image, or null if not cached or errorBits holds more than ERR_FULL.
void *ombrexpager_lookup(PagerFile *pPager, unsigned int pgno);

// Copies the present image of page pgno into buf (OMBREX_PAGE_SIZE bytes) without
// caching it: the cached image if there is one, else the file's (zeros beyond its end).
// For a caller that reads a page once and has no use for it afterwards.
// Returns: OMBREX_OK; OMBREX_IOERR; the sticky code when errorBits holds more than
// ERR_FULL.
// REQUIRES: some page of the pager is referenced (the lock is held); pgno >= 1.
int ombrexpager_read(PagerFile *pPager, unsigned int pgno, void *buf);

// Adds a reference to a page already referenced or cached (taking it off the free list).
// Returns: OMBREX_OK.
int ombrexpager_ref(void *pImage);

// Drops a reference. When the last reference to any page of the pager goes, the cache
// is emptied, an open write transaction is rolled back and the lock is dropped.
// Returns: OMBREX_OK.
// REQUIRES: the page holds a reference.
int ombrexpager_unref(void *pImage);

// Returns: the page number of the image.
unsigned int ombrexpager_pagenumber(void *pImage);

// Returns: 1 if the page has been made writable in this transaction, else 0.
int ombrexpager_iswriteable(void *pImage);

// Starts a write transaction: takes the exclusive lock and opens the rollback journal
// (for a temporary database the journal opens at the first write). Does nothing unless
// the pager holds the shared lock.
// Returns: OMBREX_OK; OMBREX_BUSY (nothing changed); OMBREX_NOMEM, OMBREX_CANTOPEN
// (a journal exists already or cannot be created: back to the shared lock); OMBREX_FULL
// (journal header not written: the transaction ends).
// REQUIRES: pImage is a referenced page of the pager.
int ombrexpager_begin(void *pImage);

// Makes the page writable, journalling its original image first if needed (and into
// the checkpoint journal if a checkpoint is active). Starts the write transaction if
// none is open.
// Returns: OMBREX_OK; OMBREX_BUSY; OMBREX_PERM (read-only); the codes of begin; a
// journal write failure rolls the transaction back and sets ERR_FULL; the sticky code
// when any error bit is set.
// REQUIRES: pImage is a referenced page of the pager.
int ombrexpager_write(void *pImage);

// Gets page pgno, makes it writable, copies OMBREX_PAGE_SIZE bytes of pData over its
// image and drops the reference.
// Returns: the codes of ombrexpager_get and ombrexpager_write.
int ombrexpager_overwrite(PagerFile *pPager, unsigned int pgno, const void *pData);

// The present contents of page pgno need not reach the file (the page was freed): a
// cached page is marked mustRollback and loses its modified flag, unless it is the
// last page of a file the transaction has grown. For a page not in the cache, which
// cannot be marked, ombrexpager_dont_rollback is refused until the journal opens again.
void ombrexpager_dont_write(PagerFile *pPager, unsigned int pgno);

// The present contents of the page are of no value, so it need not be journaled (a
// page taken from the free list). Only inside a write transaction with a journal, and
// never for a page marked mustRollback or once such a page was recycled.
void ombrexpager_dont_rollback(void *pImage);

// Returns: the database size in pages, including pages added by the open transaction
// (0 if the size cannot be learned, which sets ERR_DISK).
int ombrexpager_pagecount(PagerFile *pPager);

// Cuts the database to nPage pages: journals the original pages being cut that are
// not in the journal yet, makes the journal durable, truncates the file. Pages above
// the new size stay cached, zeroed like any page beyond the end (caller data too),
// and are no longer written at commit. A size not below the present one does nothing.
// Returns: OMBREX_OK; OMBREX_ERROR (no write transaction); the codes of
// ombrexpager_write; OMBREX_IOERR; the sticky code (the file is then not cut).
int ombrexpager_truncate(PagerFile *pPager, unsigned int nPage);

// Commits the write transaction: syncs the journal, writes every modified page, syncs
// the database, deletes the journal and goes back to the shared lock.
// Returns: OMBREX_OK; OMBREX_ERROR (no write transaction); OMBREX_FULL (a write failed
// or ERR_FULL was set: the transaction was rolled back); the rollback's code if that
// rollback failed; the sticky code otherwise.
int ombrexpager_commit(PagerFile *pPager);

// Commits like ombrexpager_commit, then drops the reference pImage. When that is the
// last reference of the pager, the lock goes from exclusive straight to none (one lock
// call instead of a downgrade and an unlock).
// Returns: the commit's code.
// REQUIRES: pImage is a referenced page of the pager.
int ombrexpager_commit_and_unref(PagerFile *pPager, void *pImage);

// Undoes the write transaction from the journal and goes back to the shared lock. A
// pager without a journal cannot undo: its cache is made to show the file as it is.
// The restored file is synced before the journal is deleted; a journal that cannot
// be played back, or whose playback cannot be made durable, stays on disk for the next
// opener (this pager's own next first reference included: until then no new write
// transaction can start, its journal name being taken).
// Returns: OMBREX_OK (also when no transaction is open); OMBREX_IOERR (the restored
// file could not be synced; not sticky); OMBREX_CORRUPT (playback failed: sticky);
// the sticky code when one was already set.
int ombrexpager_rollback(PagerFile *pPager);

// Starts a statement checkpoint (or marks one pending until the journal opens).
// Returns: OMBREX_OK; OMBREX_ERROR (one is active already); OMBREX_NOMEM (no
// checkpoint; the write transaction and its lock are kept); the checkpoint journal's
// open code; the sticky code.
int ombrexpager_ckpt_begin(PagerFile *pPager);

// Keeps the statement's changes and ends the checkpoint. Returns: OMBREX_OK.
int ombrexpager_ckpt_commit(PagerFile *pPager);

// Undoes the changes made since the checkpoint began and ends it. The rollback
// journal is made durable first, since the replay writes into the database file.
// Returns: OMBREX_OK; OMBREX_CORRUPT (sticky) if the journals cannot be replayed; the
// sticky code when one is set already (the checkpoint just ends).
int ombrexpager_ckpt_rollback(PagerFile *pPager);

// Returns: isReadOnly.
int ombrexpager_isreadonly(PagerFile *pPager);

// Returns: the database's absolute path (owned by the pager).
const char *ombrexpager_filename(PagerFile *pPager);

// The reference-count and cache diagnostic.
// Returns: PAGER_STATS_COUNT integers indexed by PagerStat (referencedCount,
// cachedCount, cacheLimit, pageCount, lockMode, errorBits, hitCount, missCount,
// recycleCount); one static array overwritten by each call (not for concurrent use).
int *ombrexpager_stats(PagerFile *pPager);

#endif  // OMBREX_PAGER_H
