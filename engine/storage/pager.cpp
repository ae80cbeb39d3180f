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
// A committed or rolled-back transaction invalidates its journal in place rather than
// deleting it, and the next transaction of the same pager writes it again from offset
// 0, over the old records, so the file's name and directory entry need no sync per
// transaction. The invalidation is the record count going to 0 (one 4-byte write, then
// a sync), and when the database changed size the original size becomes the present
// one in the same write (the header's 20 bytes): the journal then restores nothing and
// truncates the database to the size it has. With syncing off, or when no count was
// written, the journal is truncated to length 0 and synced instead. Either kind is
// cold: an opener passes it by instead of taking the exclusive lock to play it back.
// Records left behind by an earlier transaction fail their check value (a new seed)
// and lie beyond the count, and the pager's own rollbacks replay journalRecordCount
// records, never the file's length. Another connection may delete or replace the kept
// file whenever it holds the exclusive lock, so it is used again only when it was seen
// at journalName with the same identity under the lock held since (journalChecked);
// otherwise it is closed and a new one created. Closing the pager deletes it.
//
// Checkpoint journal (temporary file, delete-on-close, no header), from offset 0:
//          +--------+--------------------------------+
//          | pageNo | image when the checkpoint began|   1028 bytes each,
//          | 4 (BE) | 1024                           |   ckptRecordCount of them
//          +--------+--------------------------------+
// Pages first touched by the statement were journaled in the rollback journal after
// ckptJournalOffset; their pre-statement image is their pre-transaction image.
// The first CKPT_MEM_RECORDS records of a statement are kept in memory (ckptMem) in
// the same layout, and only the ones after them go to the file: most statements touch
// a few pages, and the file is private to this pager and read by nothing else.
#include "storage/pager.h"

#include <assert.h>
#include <string.h>

#include "os/random.h"
#include "util/util.h"

// Bytes of the rollback journal header (format 3) and of formats 1 and 2.
static constexpr int JOURNAL_HEADER_SIZE = 20;
static constexpr int OLD_JOURNAL_HEADER_SIZE = 12;
// A rollback journal record: page number, image, check value.
static constexpr int JOURNAL_RECORD_SIZE = 4 + OMBREX_PAGE_SIZE + 4;
// A checkpoint journal record and an old-format record: page number, image.
static constexpr int CKPT_RECORD_SIZE = 4 + OMBREX_PAGE_SIZE;
static_assert(JOURNAL_RECORD_SIZE == 1032 && CKPT_RECORD_SIZE == 1028, "record sizes");
// The lock region ends at byte 0x7FFFFFFF: no page may lie beyond it.
static constexpr unsigned int PAGER_MAX_PAGE = (unsigned int)(OMBREX_LOCK_LENGTH / OMBREX_PAGE_SIZE);
static_assert((PAGER_HASH_CHAINS & (PAGER_HASH_CHAINS - 1)) == 0, "chains: a power of two");

// The image starts right after the header, so the header's last field (writeNext)
// occupies the 4 bytes in front of it: a journal record is assembled in place.
static_assert(offsetof(CachedPage, writeNext) + sizeof(CachedPage *) == sizeof(CachedPage),
              "writeNext must end the page header");
static_assert(sizeof(CachedPage) % 8 == 0, "the image stays aligned");

// The three magic numbers; the eighth byte tells the format.
static const unsigned char journalMagic3[8] = {0xD9, 0xD5, 0x05, 0xF9, 0x20, 0xA1, 0x63, 0xD6};
static const unsigned char journalMagic2[8] = {0xD9, 0xD5, 0x05, 0xF9, 0x20, 0xA1, 0x63, 0xD5};
static const unsigned char journalMagic1[8] = {0xD9, 0xD5, 0x05, 0xF9, 0x20, 0xA1, 0x63, 0xD4};

// Rollback journal records gathered in memory for one write.
static constexpr int JOURNAL_BUFFER_RECORDS = 64;
// Consecutive pages written to the database file in one write.
static constexpr int WRITE_RUN_PAGES = 64;
// Changed pages written together when recycling must write one out.
static constexpr int SPILL_PAGES = 64;
// Checkpoint records kept in memory before the file is used.
static constexpr int CKPT_MEM_RECORDS = 128;

// Internal answer of playbackRecord: the replay ends here, without error.
static constexpr int PLAYBACK_DONE = -1;

// ---- Small helpers -------------------------------------------------------------

static inline unsigned char *pageImage(CachedPage *pPg) {
  return reinterpret_cast<unsigned char *>(pPg + 1);
}
static inline unsigned char *pageExtra(CachedPage *pPg) { return pageImage(pPg) + OMBREX_PAGE_SIZE; }
static inline CachedPage *pageHeader(void *pImage) {
  return reinterpret_cast<CachedPage *>(pImage) - 1;
}

// Clears the extra area kept beside a cached image whose bytes were replaced under it
// (a rollback, a cut of the file). A page still referenced hears of it first through
// the page destructor, as when its last reference goes: the area may hold references
// to other pages (the tree's parent links), which would otherwise never be dropped and
// would keep the file locked. The page's own reference keeps the pager from going idle
// meanwhile.
static void resetPageExtra(PagerFile *p, CachedPage *pPg) {
  if (pPg->refCount > 0 && p->pageDestructor) p->pageDestructor(pageImage(pPg));
  memset(pageExtra(pPg), 0, (size_t)p->extraSize);
}

static void put32(unsigned char *p, unsigned int v) {
  p[0] = (unsigned char)(v >> 24);
  p[1] = (unsigned char)(v >> 16);
  p[2] = (unsigned char)(v >> 8);
  p[3] = (unsigned char)v;
}
static unsigned int get32(const unsigned char *p) {
  return ((unsigned int)p[0] << 24) | ((unsigned int)p[1] << 16) | ((unsigned int)p[2] << 8) |
         (unsigned int)p[3];
}
static unsigned int getHost32(const unsigned char *p) {
  unsigned int v;
  memcpy(&v, p, 4);
  return v;
}

static inline long long pageOffset(unsigned int pgno) {
  return (long long)(pgno - 1) * OMBREX_PAGE_SIZE;
}

static inline bool bitTest(const unsigned char *map, unsigned int n) {
  return (map[n / 8] & (1 << (n & 7))) != 0;
}
static inline void bitSet(unsigned char *map, unsigned int n) { map[n / 8] |= (unsigned char)(1 << (n & 7)); }

// The code the sticky error bits stand for.
static int pagerErrorCode(const PagerFile *p) {
  if (p->errorBits & ERR_CORRUPT) return OMBREX_CORRUPT;
  if (p->errorBits & ERR_NOMEM) return OMBREX_NOMEM;
  if (p->errorBits & ERR_FULL) return OMBREX_FULL;
  if (p->errorBits & ERR_DISK) return OMBREX_IOERR;
  return OMBREX_OK;
}

// A temporary database is private to its pager: its file is created under a fresh
// random name with an exclusive create, deleted on close, and never opened by any
// other handle. Nothing else can lock it, leave a journal beside it or change it, so
// its lock is only noted on the handle (as the OS layer would note it) without a call
// to the system, and its length is the one this pager's own writes left.
static int lockShared(PagerFile *p) {
  if (!p->isTemp) return ombrexOsReadLock(&p->dbFile);
  p->dbFile.lockState = 1;
  return OMBREX_OK;
}
static int lockExclusive(PagerFile *p) {
  if (!p->isTemp) return ombrexOsWriteLock(&p->dbFile);
  p->dbFile.lockState = -1;
  return OMBREX_OK;
}
static int unlockDb(PagerFile *p) {
  if (!p->isTemp) return ombrexOsUnlock(&p->dbFile);
  p->dbFile.lockState = 0;
  return OMBREX_OK;
}

// Keeps fileBytes (the database file's length as this pager last learned or left it;
// -1 when unknown) in step with a write of the page at offset or a truncation.
static void noteWrite(PagerFile *p, int rc, long long end) {
  if (rc != OMBREX_OK) p->fileBytes = -1;
  else if (p->fileBytes >= 0 && end > p->fileBytes) p->fileBytes = end;
}
static int truncateDbFile(PagerFile *p, long long nByte) {
  int rc = ombrexOsTruncate(&p->dbFile, nByte);
  p->fileBytes = rc == OMBREX_OK ? nByte : -1;
  return rc;
}

// The database size in pages: pageCount, or the file's size in whole pages (kept only
// while a lock is held, since another handle may change the file otherwise). The
// length this pager keeps stands for the file's under a lock it was sure of when the
// lock was taken, and always for a temporary database. A failed size query sets
// ERR_DISK and answers 0.
static int pagerPageCount(PagerFile *p) {
  if (p->pageCount >= 0) return p->pageCount;
  unsigned int size = 0;
  if (p->fileBytes >= 0 && (p->isTemp || (p->fileBytesSure && p->lockMode != UNLOCKED))) {
    size = (unsigned int)p->fileBytes;
  } else if (ombrexOsFileSize(&p->dbFile, &size) != OMBREX_OK) {
    p->fileBytes = -1;
    p->errorBits |= ERR_DISK;
    return 0;
  } else {
    p->fileBytes = size;
    p->fileBytesSure = p->lockMode != UNLOCKED;
  }
  int n = (int)(size / OMBREX_PAGE_SIZE);
  if (p->lockMode != UNLOCKED) p->pageCount = n;
  return n;
}

static CachedPage *pagerLookupPage(PagerFile *p, unsigned int pgno) {
  CachedPage *pPg = p->buckets[pgno & (PAGER_HASH_CHAINS - 1)];
  while (pPg && pPg->pageNo != pgno) pPg = pPg->hashNext;
  return pPg;
}

static void hashInsert(PagerFile *p, CachedPage *pPg) {
  CachedPage **pHead = &p->buckets[pPg->pageNo & (PAGER_HASH_CHAINS - 1)];
  pPg->hashPrev = nullptr;
  pPg->hashNext = *pHead;
  if (*pHead) (*pHead)->hashPrev = pPg;
  *pHead = pPg;
}

static void hashRemove(PagerFile *p, CachedPage *pPg) {
  if (pPg->hashPrev) {
    pPg->hashPrev->hashNext = pPg->hashNext;
  } else {
    CachedPage **pHead = &p->buckets[pPg->pageNo & (PAGER_HASH_CHAINS - 1)];
    if (*pHead == pPg) *pHead = pPg->hashNext;
  }
  if (pPg->hashNext) pPg->hashNext->hashPrev = pPg->hashPrev;
  pPg->hashNext = pPg->hashPrev = nullptr;
}

// The free pages that need no journal sync before they are written (syncFirst clear)
// are also linked, in free-list order, on a second list headed by freeHeadSynced, so
// that recycling finds the least recently released of them at once.
static void syncedListAppend(PagerFile *p, CachedPage *pPg) {
  if (pPg->onSyncedList) return;
  pPg->onSyncedList = 1;
  pPg->syncedNext = nullptr;
  pPg->syncedPrev = p->freeTailSynced;
  if (p->freeTailSynced) p->freeTailSynced->syncedNext = pPg;
  else p->freeHeadSynced = pPg;
  p->freeTailSynced = pPg;
}

static void syncedListRemove(PagerFile *p, CachedPage *pPg) {
  if (!pPg->onSyncedList) return;
  pPg->onSyncedList = 0;
  if (pPg->syncedPrev) pPg->syncedPrev->syncedNext = pPg->syncedNext;
  else p->freeHeadSynced = pPg->syncedNext;
  if (pPg->syncedNext) pPg->syncedNext->syncedPrev = pPg->syncedPrev;
  else p->freeTailSynced = pPg->syncedPrev;
  pPg->syncedNext = pPg->syncedPrev = nullptr;
}

// Links every free page without syncFirst again, after syncFirst changed on many pages.
static void syncedListRebuild(PagerFile *p) {
  while (p->freeHeadSynced) syncedListRemove(p, p->freeHeadSynced);
  for (CachedPage *pPg = p->freeHead; pPg; pPg = pPg->freeNext) {
    if (!pPg->syncFirst) syncedListAppend(p, pPg);
  }
}

// Takes an unreferenced page off the free list (and the synced list).
static void freeListRemove(PagerFile *p, CachedPage *pPg) {
  syncedListRemove(p, pPg);
  if (pPg->freePrev) pPg->freePrev->freeNext = pPg->freeNext;
  else p->freeHead = pPg->freeNext;
  if (pPg->freeNext) pPg->freeNext->freePrev = pPg->freePrev;
  else p->freeTail = pPg->freePrev;
  pPg->freeNext = pPg->freePrev = nullptr;
}

static void freeListAppend(PagerFile *p, CachedPage *pPg) {
  pPg->freeNext = nullptr;
  pPg->freePrev = p->freeTail;
  if (p->freeTail) p->freeTail->freeNext = pPg;
  else p->freeHead = pPg;
  p->freeTail = pPg;
  if (!pPg->syncFirst) syncedListAppend(p, pPg);
}

static void allListRemove(PagerFile *p, CachedPage *pPg) {
  if (pPg->allPrev) pPg->allPrev->allNext = pPg->allNext;
  else p->allHead = pPg->allNext;
  if (pPg->allNext) pPg->allNext->allPrev = pPg->allPrev;
  pPg->allNext = pPg->allPrev = nullptr;
}

static void ckptListAdd(PagerFile *p, CachedPage *pPg) {
  if (pPg->ckptJournaled) return;
  pPg->ckptJournaled = 1;
  pPg->ckptPrev = nullptr;
  pPg->ckptNext = p->ckptHead;
  if (p->ckptHead) p->ckptHead->ckptPrev = pPg;
  p->ckptHead = pPg;
}

// Records that the page's pre-statement image is kept (bit in ckptMap, page on the
// checkpoint list). Pages beyond the size at the checkpoint's start have no bit: the
// statement's rollback cuts them off.
static void ckptMark(PagerFile *p, CachedPage *pPg) {
  if (pPg->pageNo > (unsigned int)p->ckptPageCount) return;
  bitSet(p->ckptMap, pPg->pageNo);
  ckptListAdd(p, pPg);
}

static void ckptListRemove(PagerFile *p, CachedPage *pPg) {
  if (!pPg->ckptJournaled) return;
  pPg->ckptJournaled = 0;
  if (pPg->ckptPrev) pPg->ckptPrev->ckptNext = pPg->ckptNext;
  else p->ckptHead = pPg->ckptNext;
  if (pPg->ckptNext) pPg->ckptNext->ckptPrev = pPg->ckptPrev;
  pPg->ckptNext = pPg->ckptPrev = nullptr;
}

// Frees every cached page and empties all lists and chains.
// Up to cacheLimit of them stay in the pager's pool for the next transaction's loads
// (keepSome), the rest are freed. Every page in a hash chain is on the list of all
// pages, so emptying the chains of the listed pages empties them all (a statement that
// loads a few pages does not clear every chain).
static void freeAllPages(PagerFile *p, bool keepSome) {
  CachedPage *pPg = p->allHead;
  while (pPg) {
    CachedPage *pNext = pPg->allNext;
    p->buckets[pPg->pageNo & (PAGER_HASH_CHAINS - 1)] = nullptr;
    if (keepSome && p->poolCount < p->cacheLimit) {
      pPg->allNext = p->pool;
      p->pool = pPg;
      p->poolCount++;
    } else {
      ombrexFree(pPg);
    }
    pPg = pNext;
  }
  p->allHead = nullptr;
  p->freeHead = p->freeTail = p->freeHeadSynced = p->freeTailSynced = nullptr;
  p->ckptHead = nullptr;
#ifndef NDEBUG
  for (CachedPage *pHead : p->buckets) assert(pHead == nullptr);
#endif
  p->cachedCount = 0;
  p->referencedCount = 0;
}

// Writes a page's image to its place in the database file.
static int writePageToFile(PagerFile *p, unsigned int pgno, const unsigned char *image) {
  int rc = ombrexOsWriteAt(&p->dbFile, image, OMBREX_PAGE_SIZE, pageOffset(pgno));
  noteWrite(p, rc, pageOffset(pgno) + OMBREX_PAGE_SIZE);
  return rc;
}

// Where the rollback journal's next record goes: right after the transaction's last.
static inline long long journalEnd(const PagerFile *p) {
  return JOURNAL_HEADER_SIZE + (long long)p->journalRecordCount * JOURNAL_RECORD_SIZE;
}

// Appends one record to a journal straight from the page's memory: the page number
// goes into the 4 bytes in front of the image (the tail of writeNext) and, for the
// rollback journal, the check value into the first 4 bytes behind it (the extra area,
// which has at least 4 bytes); both are saved and put back. A rollback journal record
// is written at the journal's end, a checkpoint record at the file's position.
static int appendRecord(PagerFile *p, OsHandle *jfd, CachedPage *pPg, bool withCheck) {
  unsigned char *image = pageImage(pPg);
  unsigned char savedFront[4], savedBack[4];
  memcpy(savedFront, image - 4, 4);
  memcpy(savedBack, image + OMBREX_PAGE_SIZE, 4);
  put32(image - 4, pPg->pageNo);
  if (withCheck) {
    put32(image + OMBREX_PAGE_SIZE, p->checksumSeed + pPg->pageNo);
    p->journalTouched = 1;
  }
  int rc = withCheck ? ombrexOsWriteAt(jfd, image - 4, JOURNAL_RECORD_SIZE, journalEnd(p))
                     : ombrexOsWrite(jfd, image - 4, CKPT_RECORD_SIZE);
  memcpy(image - 4, savedFront, 4);
  memcpy(image + OMBREX_PAGE_SIZE, savedBack, 4);
  return rc;
}

// Rollback journal records are gathered in journalBuf and appended
// JOURNAL_BUFFER_RECORDS at a time in one write. They reach the file before the
// journal is synced and before any database page is written (flushJournal), so that
// no page of the file is ever overwritten while the record that restores it is only
// in memory; a rollback discards the gathered ones, whose pages never left the cache.
// The buffer is allocated with the journal's first opening; should a journal be open
// without it, each record is written on its own.

// Writes the gathered records after the ones in the file. A failure is a failed
// journal write: ERR_FULL, and the records are gone (the caller rolls back).
static int flushJournal(PagerFile *p) {
  int n = p->journalBufRecords;
  if (n == 0) return OMBREX_OK;
  p->journalBufRecords = 0;
  long long at = JOURNAL_HEADER_SIZE + (long long)(p->journalRecordCount - n) * JOURNAL_RECORD_SIZE;
  p->journalTouched = 1;
  int rc = ombrexOsWriteAt(&p->journalFile, p->journalBuf, n * JOURNAL_RECORD_SIZE, at);
  if (rc != OMBREX_OK) p->errorBits |= ERR_FULL;
  return rc;
}

// Appends the page's record to the rollback journal (gathered, or written at once).
static int appendJournalRecord(PagerFile *p, CachedPage *pPg) {
  if (p->journalBuf == nullptr) return appendRecord(p, &p->journalFile, pPg, true);
  if (p->journalBufRecords == JOURNAL_BUFFER_RECORDS) {
    int rc = flushJournal(p);
    if (rc != OMBREX_OK) return rc;
  }
  unsigned char *rec = p->journalBuf + (long long)p->journalBufRecords * JOURNAL_RECORD_SIZE;
  put32(rec, pPg->pageNo);
  memcpy(rec + 4, pageImage(pPg), OMBREX_PAGE_SIZE);
  put32(rec + 4 + OMBREX_PAGE_SIZE, p->checksumSeed + pPg->pageNo);
  p->journalBufRecords++;
  return OMBREX_OK;
}

// Writes the pages of a list sorted by page number (linked through writeNext) to their
// places in the database file, each run of consecutive pages (up to WRITE_RUN_PAGES)
// in one write, and clears their modified flags. The journal records must be durable
// (or syncing off) for every page on the list. Returns: OMBREX_OK or the write's code
// (pages before the failed run are written and clean).
static int writePageList(PagerFile *p, CachedPage *pList) {
  int rc = flushJournal(p);
  CachedPage *pPg = pList;
  while (pPg && rc == OMBREX_OK) {
    CachedPage *pEnd = pPg->writeNext;
    int n = 1;
    if (p->runBuf) {
      while (pEnd && n < WRITE_RUN_PAGES && pEnd->pageNo == pPg->pageNo + (unsigned int)n) {
        pEnd = pEnd->writeNext;
        n++;
      }
    }
    if (n == 1) {
      rc = writePageToFile(p, pPg->pageNo, pageImage(pPg));
    } else {
      unsigned char *at = p->runBuf;
      for (CachedPage *q = pPg; q != pEnd; q = q->writeNext, at += OMBREX_PAGE_SIZE) {
        memcpy(at, pageImage(q), OMBREX_PAGE_SIZE);
      }
      rc = ombrexOsWriteAt(&p->dbFile, p->runBuf, n * OMBREX_PAGE_SIZE, pageOffset(pPg->pageNo));
      noteWrite(p, rc, pageOffset(pPg->pageNo) + (long long)n * OMBREX_PAGE_SIZE);
    }
    if (rc != OMBREX_OK) break;
    for (; pPg != pEnd; pPg = pPg->writeNext) pPg->modified = 0;
  }
  return rc;
}

// The database file is also mapped read-only, so that a page load is a copy rather
// than a system call. The map is read only while a lock is held, and only for pages
// the file held when the lock was taken (its length is checked then, so that another
// process's VACUUM can never make a read fault) and that this pager has not cut off
// since; anything else is read with ombrexOsReadAt. Writes go through the handle and
// show in the map.

// With the lock just taken and pageCount known: makes the map cover the file.
static void pagerRefreshMap(PagerFile *p) {
  p->mapPages = 0;
  if (p->pageCount <= 0) return;
  long long need = (long long)p->pageCount * OMBREX_PAGE_SIZE;
  if (p->map == nullptr || need > p->mapBytes) {
    if (p->map) ombrexOsUnmap(p->map, p->mapBytes);
    p->map = nullptr;
    // Room to grow: the map reaches beyond the file's end, never read there.
    long long want = need * 2 < (16LL << 20) ? (16LL << 20) : need * 2;
    want = (want + (1LL << 20) - 1) & ~((1LL << 20) - 1);
    if (want > OMBREX_LOCK_LENGTH) want = OMBREX_LOCK_LENGTH;
    const void *m = nullptr;
    if (ombrexOsMapRead(&p->dbFile, want, &m) != OMBREX_OK) return;
    p->map = (const unsigned char *)m;
    p->mapBytes = want;
  }
  p->mapPages = p->pageCount;
}

// The file was cut to nPage pages: the map must not be read beyond them.
static void mapCut(PagerFile *p, long long nPage) {
  if (p->mapPages > nPage) p->mapPages = (int)nPage;
}

// Reads page pgno of the database file into buf.
static int readPage(PagerFile *p, unsigned int pgno, unsigned char *buf) {
  if (pgno <= (unsigned int)p->mapPages) {
    memcpy(buf, p->map + pageOffset(pgno), OMBREX_PAGE_SIZE);
    return OMBREX_OK;
  }
  return ombrexOsReadAt(&p->dbFile, buf, OMBREX_PAGE_SIZE, pageOffset(pgno));
}

// ---- Journal sync, release of the write lock --------------------------------------

// Whether a page journaled now must wait for a journal sync before it is written: with
// syncing on, and also while the header is not written yet.
static inline unsigned char journalNeedsSync(const PagerFile *p) {
  return (!p->syncOff || !p->journalHeaderWritten) ? 1 : 0;
}

// Writes the journal's header (magic, record count, seed, original size nOrig) in one
// write.
static int writeJournalHeader(PagerFile *p, unsigned int count, int nOrig) {
  unsigned char hdr[JOURNAL_HEADER_SIZE];
  memcpy(hdr, journalMagic3, 8);
  put32(hdr + 8, count);
  put32(hdr + 12, p->checksumSeed);
  put32(hdr + 16, (unsigned int)nOrig);
  p->journalTouched = 1;
  p->journalHeaderZero = 0;
  int rc = ombrexOsWriteAt(&p->journalFile, hdr, JOURNAL_HEADER_SIZE, 0);
  if (rc == OMBREX_OK) p->journalHeaderWritten = 1;
  return rc;
}

// Makes the rollback journal durable before any database page is written: records
// first (twice-sync mode), then the header with the record count, then one more sync.
// With syncing on, the header is first written here: until then no page of the
// database may be written (every journaled page waits for this), so a journal cut
// off before it, whatever of its header is on the disk, undoes nothing.
static int syncJournal(PagerFile *p) {
  int rcFlush = flushJournal(p);
  if (rcFlush != OMBREX_OK) return rcFlush;
  if (!p->syncPending) return OMBREX_OK;
  if (!p->isTemp) {
    int rc = OMBREX_OK;
    if (p->syncTwice) rc = ombrexOsSync(&p->journalFile);
    // The count goes out in one write with the seed and the original size it belongs
    // with: a reused journal may still hold an earlier transaction's header and records
    // where this one's writes did not reach the disk, and those must never be counted
    // under the earlier seed.
    if (rc == OMBREX_OK) p->journalCountWritten = 1;
    if (rc == OMBREX_OK) rc = writeJournalHeader(p, (unsigned int)p->journalRecordCount, p->origPageCount);
    if (rc == OMBREX_OK) rc = ombrexOsSync(&p->journalFile);
    if (rc != OMBREX_OK) return rc;
    p->journalSynced = 1;
  }
  p->syncPending = 0;
  for (CachedPage *pPg = p->allHead; pPg; pPg = pPg->allNext) pPg->syncFirst = 0;
  syncedListRebuild(p);
  return OMBREX_OK;
}

static int ckptCommit(PagerFile *p);

// Makes the open journal cold and durable so (see the top of the file). Returns: true
// on success; false leaves it to be deleted.
static bool invalidateJournal(PagerFile *p) {
  // Nothing was written into the file: it is as cold as when the transaction took it
  // (new and empty, or kept cold by the last one).
  if (!p->journalTouched) return true;
  bool sameSize = p->pageCount == p->origPageCount;
  if (sameSize && !p->journalHeaderWritten && p->journalHeaderZero && !p->syncOff) {
    // Only records reached this journal, behind a durable header that counts none for
    // a database of this size.
    return true;
  }
  if (p->journalCountWritten && p->journalHeaderWritten && p->pageCount >= 0 &&
      (!p->syncOff || p->isTemp)) {
    // The count goes to 0; a database that changed size gets its new size in the same
    // write (one sector of the header), so that the journal truncates it to the size it
    // has.
    static const unsigned char zero[4] = {0, 0, 0, 0};
    int rc;
    if (sameSize) {
      rc = ombrexOsWriteAt(&p->journalFile, zero, 4, 8);
    } else {
      rc = writeJournalHeader(p, 0, p->pageCount);
    }
    if (rc == OMBREX_OK && (p->syncOff || ombrexOsSync(&p->journalFile) == OMBREX_OK)) {
      p->journalHeaderZero = !p->syncOff;
      return true;
    }
  }
  p->journalHeaderZero = 0;
  return ombrexOsTruncate(&p->journalFile, 0) == OMBREX_OK &&
         (p->syncOff || ombrexOsSync(&p->journalFile) == OMBREX_OK);
}

// Ends the write transaction without replaying anything: ends the checkpoint, closes
// and deletes the rollback journal (unless keepJournal: a journal whose playback
// failed stays for the next opener) and goes back to the shared lock.
static int releaseWriteLock(PagerFile *p, bool keepJournal = false) {
  p->journalBufRecords = 0;
  ckptCommit(p);
  if (p->ckptOpen) {
    ombrexOsClose(&p->ckptFile);
    p->ckptOpen = 0;
  }
  ombrexFree(p->ckptMem);
  p->ckptMem = nullptr;
  bool journalLeft = false;
  if (p->journalIsOpen && !keepJournal && p->journalWritable && invalidateJournal(p)) {
    // The emptied journal, durable, is the commit point; the file stays for the next
    // transaction.
    p->journalIsOpen = 0;
    p->journalKept = 1;
    p->journalChecked = 1;
    ombrexFree(p->journalMap);
    p->journalMap = nullptr;
    for (CachedPage *pPg = p->allHead; pPg; pPg = pPg->allNext) {
      pPg->journaled = 0;
      pPg->modified = 0;
      pPg->syncFirst = 0;
    }
    syncedListRebuild(p);
  } else if (p->journalIsOpen) {
    // The journal is deleted while still open: should its name refuse to go, it is
    // emptied through the handle instead, since a journal shorter than its header
    // replays nothing, while a whole one left behind would undo this transaction at
    // the next open (after a commit had reported success).
    if (!keepJournal && ombrexOsDelete(p->journalName) != OMBREX_OK &&
        ombrexOsFileExists(p->journalName)) {
      journalLeft = ombrexOsTruncate(&p->journalFile, 0) != OMBREX_OK ||
                    (!p->syncOff && ombrexOsSync(&p->journalFile) != OMBREX_OK);
      // The file still holds the transaction's undo: nothing this pager has cached
      // may be trusted until the next opener has played the journal back.
      if (journalLeft) p->errorBits |= ERR_DISK;
    }
    ombrexOsClose(&p->journalFile);
    p->journalIsOpen = 0;
    if (!keepJournal) {
      // The deletion is the commit point: make it durable before reporting success.
      if (!p->syncOff && !p->isTemp) ombrexOsOpenDirectory(p->dirName, &p->journalFile);
    }
    ombrexFree(p->journalMap);
    p->journalMap = nullptr;
    for (CachedPage *pPg = p->allHead; pPg; pPg = pPg->allNext) {
      pPg->journaled = 0;
      pPg->modified = 0;
      pPg->syncFirst = 0;
    }
    syncedListRebuild(p);
  }
  // With skipDowngrade the caller lets go of the last page right after: the exclusive
  // lock stays on the handle until then, and goes in one call.
  int rc = p->skipDowngrade ? OMBREX_OK : lockShared(p);
  p->lockMode = rc == OMBREX_OK ? READLOCK : UNLOCKED;
  if (rc != OMBREX_OK) {
    p->journalChecked = 0;
    p->mapPages = 0;
  }
  return journalLeft ? OMBREX_IOERR : rc;
}

// Closes the kept journal without touching its name (another connection may have
// replaced it).
static void dropKeptJournal(PagerFile *p) {
  if (!p->journalKept) return;
  ombrexOsClose(&p->journalFile);
  p->journalKept = 0;
  p->journalChecked = 0;
}

// Whether a journal of length size at journalName (not this pager's) is cold: empty,
// or a format-3 header with a record count of 0 and the database's present size, whose
// playback would change nothing. Needs the shared lock.
static bool foreignJournalIsCold(PagerFile *p, long long size) {
  if (size == 0) return true;
  if (size < JOURNAL_HEADER_SIZE) return false;
  OsHandle fd;
  if (ombrexOsOpenReadOnly(p->journalName, &fd) != OMBREX_OK) return false;
  unsigned char hdr[JOURNAL_HEADER_SIZE];
  int rc = ombrexOsReadAt(&fd, hdr, JOURNAL_HEADER_SIZE, 0);
  ombrexOsClose(&fd);
  return rc == OMBREX_OK && memcmp(hdr, journalMagic3, 8) == 0 && get32(hdr + 8) == 0 &&
         (long long)get32(hdr + 16) == pagerPageCount(p) && !(p->errorBits & ERR_DISK);
}

// Called with the shared lock held, so no writer is at work: whether a journal at
// journalName needs playing back. This pager's kept journal (same identity: nobody
// else writes into a journal they did not create) and a cold one do not; the kept one
// is noted as checked for the next write transaction.
static bool journalIsHot(PagerFile *p) {
  if (p->isTemp && p->journalKept) {  // private (see lockShared): still ours
    p->journalChecked = 1;
    return false;
  }
  OsFileInfo info;
  if (p->journalKept && ombrexOsHandleInfo(&p->journalFile, &info) == OMBREX_OK && info.links > 0) {
    // Our kept journal still has its name (journals are never renamed or linked), so no
    // one has written the database since our last transaction: a writer must first
    // remove it to create its own journal. Nothing is hot, and the file's length is
    // the one our own writes left.
    p->journalChecked = 1;
    p->fileBytesSure = 1;
    return false;
  }
  if (ombrexOsPathInfo(p->journalName, &info) != OMBREX_OK) {
    dropKeptJournal(p);
    return ombrexOsFileExists(p->journalName) != 0;
  }
  if (info.exists && p->journalKept && info.device == p->journalDevice &&
      info.inode == p->journalInode) {
    p->journalChecked = 1;
    return false;
  }
  dropKeptJournal(p);
  return info.exists && !foreignJournalIsCold(p, info.size);
}

// ---- Playback ---------------------------------------------------------------------

// Replays one record of a journal at its current position. format 1 and 2 records
// have no check value (1 keeps the page number in host order). Always reads the
// whole record, so that a skipped record leaves the position on the next one.
// Returns: OMBREX_OK, PLAYBACK_DONE (page number 0 or wrong check value: the replay
// ends here) or the read's or write's code.
static int applyRecord(PagerFile *p, const unsigned char *rec, int format);
static int playbackRecord(PagerFile *p, OsHandle *jfd, int format) {
  unsigned char rec[JOURNAL_RECORD_SIZE];
  int size = format == 3 ? JOURNAL_RECORD_SIZE : CKPT_RECORD_SIZE;
  int rc = ombrexOsRead(jfd, rec, size);
  if (rc != OMBREX_OK) return rc;
  return applyRecord(p, rec, format);
}

// Replays one record held in rec (as read from a journal of that format).
static int applyRecord(PagerFile *p, const unsigned char *rec, int format) {
  int rc;
  unsigned int pgno = format == 1 ? getHost32(rec) : get32(rec);
  if (pgno == 0) return PLAYBACK_DONE;
  if (pgno > (unsigned int)p->pageCount) return OMBREX_OK;
  if (format == 3 && get32(rec + 4 + OMBREX_PAGE_SIZE) != p->checksumSeed + pgno) {
    return PLAYBACK_DONE;
  }
  rc = writePageToFile(p, pgno, rec + 4);
  CachedPage *pPg = pagerLookupPage(p, pgno);
  if (pPg) {
    memcpy(pageImage(pPg), rec + 4, OMBREX_PAGE_SIZE);
    resetPageExtra(p, pPg);
    pPg->modified = 0;
    pPg->syncFirst = 0;
  }
  return rc;
}

// Gives every cached page the transaction changed (and every cached page beyond the
// restored size) the image the file now holds, or zeros beyond nOrig.
static int reloadChangedPages(PagerFile *p, int nOrig) {
  unsigned char buf[OMBREX_PAGE_SIZE];
  for (CachedPage *pPg = p->allHead; pPg; pPg = pPg->allNext) {
    bool beyond = pPg->pageNo > (unsigned int)nOrig;
    if (!pPg->modified && !beyond) continue;
    if (beyond) {
      memset(buf, 0, sizeof(buf));
    } else {
      int rc = readPage(p, pPg->pageNo, buf);
      if (rc != OMBREX_OK) return rc;
    }
    if (pPg->refCount == 0 || memcmp(buf, pageImage(pPg), OMBREX_PAGE_SIZE) != 0) {
      memcpy(pageImage(pPg), buf, OMBREX_PAGE_SIZE);
      resetPageExtra(p, pPg);
    }
    pPg->modified = 0;
    pPg->syncFirst = 0;
  }
  return OMBREX_OK;
}

// Plays the rollback journal back into the database file and the cache, syncs the
// file, then ends the write transaction (deleting the journal). countBySize: ignore
// the header's count.
// A journal of another kind (wrong magic) is deleted; a journal that could not be read
// or replayed to the end because of an I/O error is kept for the next opener.
// Returns: the release's code on success; OMBREX_IOERR when the restored file cannot
// be synced (journal kept); OMBREX_CORRUPT (ERR_CORRUPT set) on any other failure.
static int playbackJournal(PagerFile *p, bool countBySize) {
  unsigned int size = 0;
  unsigned char hdr[JOURNAL_HEADER_SIZE];
  int format = 0;
  long long nRec = 0;
  bool badMagic = false;
  int rc = ombrexOsSeek(&p->journalFile, 0);
  if (rc == OMBREX_OK) rc = ombrexOsFileSize(&p->journalFile, &size);
  if (rc != OMBREX_OK) goto failed;
  if (countBySize && p->journalWritable) {
    // This pager's own journal: its header (which may not be written yet) is known,
    // and the file may hold an earlier transaction's records beyond ours.
    format = 3;
    memcpy(hdr, journalMagic3, 8);
    put32(hdr + 16, (unsigned int)p->origPageCount);
    long long fits = size < JOURNAL_HEADER_SIZE ? 0 : (size - JOURNAL_HEADER_SIZE) / JOURNAL_RECORD_SIZE;
    nRec = fits < p->journalRecordCount ? fits : p->journalRecordCount;
    rc = ombrexOsSeek(&p->journalFile, JOURNAL_HEADER_SIZE);
    if (rc != OMBREX_OK) goto failed;
    goto replay;
  }
  if (size < OLD_JOURNAL_HEADER_SIZE) goto done;
  rc = ombrexOsRead(&p->journalFile, hdr, 8);
  if (rc != OMBREX_OK) goto failed;
  if (memcmp(hdr, journalMagic3, 8) == 0) format = 3;
  else if (memcmp(hdr, journalMagic2, 8) == 0) format = 2;
  else if (memcmp(hdr, journalMagic1, 8) == 0) format = 1;
  else if (memcmp(hdr, "\0\0\0\0\0\0\0\0", 8) == 0) {
    // The header never reached the disk, so no journal sync ever finished and no page
    // of the database was written: there is nothing to undo.
    goto done;
  } else {
    badMagic = true;
    goto failed;
  }
  if (format == 3) {
    if (size < JOURNAL_HEADER_SIZE) goto done;
    rc = ombrexOsRead(&p->journalFile, hdr + 8, 12);
    if (rc != OMBREX_OK) goto failed;
    unsigned int count = get32(hdr + 8);
    p->checksumSeed = get32(hdr + 12);
    long long fits = (size - JOURNAL_HEADER_SIZE) / JOURNAL_RECORD_SIZE;
    // A count larger than the records present (they were lost with the power) is
    // cut to what the file holds: what is missing cannot be replayed anyway.
    nRec = (count == 0xFFFFFFFFu || countBySize || count > fits) ? fits : count;
  } else {
    rc = ombrexOsRead(&p->journalFile, hdr + 8, 4);
    if (rc != OMBREX_OK) goto failed;
    nRec = (size - OLD_JOURNAL_HEADER_SIZE) / CKPT_RECORD_SIZE;
  }
replay:
  {
    unsigned int orig = format == 1 ? getHost32(hdr + 8) : get32(hdr + (format == 3 ? 16 : 8));
    if (orig > PAGER_MAX_PAGE) {
      badMagic = true;  // no database of ours is that large: not our journal
      goto failed;
    }
    mapCut(p, orig);
    rc = truncateDbFile(p, (long long)orig * OMBREX_PAGE_SIZE);
    if (rc != OMBREX_OK) goto failed;
    p->pageCount = (int)orig;
    for (long long i = 0; i < nRec; i++) {
      rc = playbackRecord(p, &p->journalFile, format);
      if (rc == PLAYBACK_DONE) break;
      if (rc != OMBREX_OK) goto failed;
    }
    rc = reloadChangedPages(p, (int)orig);
    if (rc != OMBREX_OK) goto failed;
    // The restored file must be durable before the journal that could restore it
    // again is deleted. If it cannot be made so, the journal stays for the next
    // opener (this pager's own next first reference included); the file and the
    // cache hold the restored images, so nothing is sticky.
    if (!p->syncOff && ombrexOsSync(&p->dbFile) != OMBREX_OK) {
      if (p->lockMode == WRITELOCK) releaseWriteLock(p, true);
      return OMBREX_IOERR;
    }
  }
done:
  if (p->lockMode == WRITELOCK) return releaseWriteLock(p);
  return OMBREX_OK;
failed:
  if (p->lockMode == WRITELOCK) releaseWriteLock(p, !badMagic);
  p->errorBits |= ERR_CORRUPT;
  return OMBREX_CORRUPT;
}

// ---- Open, close, settings ----------------------------------------------------------

int ombrexpager_open(PagerFile **ppPager, const char *zFilename, int mxPage, int nExtra,
                     int useJournal) {
  assert(ppPager && nExtra >= 0);
  *ppPager = nullptr;
  if (ombrexMallocFailed()) return OMBREX_NOMEM;
  OsHandle fd;
  memset(&fd, 0, sizeof(fd));
  fd.descriptor = -1;
  char *zFull = nullptr;
  int readOnly = 0;
  int isTemp = 0;
  int rc = OMBREX_CANTOPEN;
  if (zFilename && zFilename[0]) {
    zFull = ombrexOsFullPathname(zFilename);
    if (zFull) rc = ombrexOsOpenReadWrite(zFull, &fd, &readOnly);
  } else {
    char zTemp[OMBREX_TEMPNAME_SIZE];
    isTemp = 1;
    for (int i = 0; i < 8 && rc != OMBREX_OK; i++) {
      ombrexFree(zFull);
      zFull = nullptr;
      ombrexOsTempFileName(zTemp);
      zFull = ombrexOsFullPathname(zTemp);
      if (zFull) rc = ombrexOsOpenExclusive(zFull, &fd, 1);
    }
  }
  if (ombrexMallocFailed() || zFull == nullptr) rc = OMBREX_NOMEM;
  if (rc != OMBREX_OK) {
    if (fd.descriptor >= 0) ombrexOsClose(&fd);
    ombrexFree(zFull);
    return rc == OMBREX_NOMEM ? OMBREX_NOMEM : OMBREX_CANTOPEN;
  }
  PagerFile *p = (PagerFile *)ombrexMalloc(sizeof(PagerFile));
  int nName = (int)strlen(zFull);
  char *zJournal = (char *)ombrexMalloc(nName + (long long)strlen(PAGER_JOURNAL_SUFFIX) + 1);
  char *zDir = ombrexStrDup(zFull);
  if (p == nullptr || zJournal == nullptr || zDir == nullptr) {
    ombrexOsClose(&fd);
    ombrexFree(p);
    ombrexFree(zJournal);
    ombrexFree(zDir);
    ombrexFree(zFull);
    return OMBREX_NOMEM;
  }
  memcpy(zJournal, zFull, (size_t)nName);
  memcpy(zJournal + nName, PAGER_JOURNAL_SUFFIX, strlen(PAGER_JOURNAL_SUFFIX) + 1);
  char *zSlash = strrchr(zDir, '/');
  if (zSlash) *zSlash = 0;
  p->fileName = zFull;
  p->journalName = zJournal;
  p->dirName = zDir;
  p->dbFile = fd;
  p->journalFile.descriptor = -1;
  p->ckptFile.descriptor = -1;
  p->pageCount = -1;
  p->cacheLimit = mxPage >= 6 ? mxPage : 10;
  p->extraSize = nExtra;
  p->keepsJournal = useJournal ? 1 : 0;
  p->isTemp = (unsigned char)isTemp;
  p->isReadOnly = readOnly ? 1 : 0;
  p->syncOff = (isTemp || !useJournal) ? 1 : 0;
  p->lockMode = UNLOCKED;
  p->mapPages = 0;
  p->fileBytes = -1;
  *ppPager = p;
  return OMBREX_OK;
}

int ombrexpager_close(PagerFile *p) {
  if (p == nullptr) return OMBREX_OK;
  if (p->lockMode == WRITELOCK) ombrexpager_rollback(p);
  if (p->journalIsOpen) {  // still open only if the rollback could not end it
    ombrexOsClose(&p->journalFile);
    p->journalIsOpen = 0;
  }
  unlockDb(p);
  p->lockMode = UNLOCKED;
  p->mapPages = 0;
  if (p->journalKept && !p->isTemp && ombrexOsReadLock(&p->dbFile) == OMBREX_OK) {
    // Under the shared lock no writer is at work: a file at the name with the kept
    // journal's identity is ours to delete.
    OsFileInfo info;
    if (ombrexOsPathInfo(p->journalName, &info) == OMBREX_OK && info.exists &&
        info.device == p->journalDevice && info.inode == p->journalInode) {
      ombrexOsDelete(p->journalName);
    }
    ombrexOsUnlock(&p->dbFile);
  }
  dropKeptJournal(p);
  if (p->map) ombrexOsUnmap(p->map, p->mapBytes);
  p->map = nullptr;
  freeAllPages(p, false);
  while (p->pool) {
    CachedPage *pNext = p->pool->allNext;
    ombrexFree(p->pool);
    p->pool = pNext;
  }
  if (p->ckptOpen) ombrexOsClose(&p->ckptFile);
  ombrexFree(p->ckptMem);
  ombrexFree(p->journalBuf);
  ombrexFree(p->runBuf);
  ombrexOsClose(&p->dbFile);
  ombrexFree(p->journalMap);
  ombrexFree(p->ckptMap);
  ombrexFree(p->fileName);
  ombrexFree(p->journalName);
  ombrexFree(p->dirName);
  ombrexFree(p);
  return OMBREX_OK;
}

void ombrexpager_set_destructor(PagerFile *p, void (*xDestructor)(void *pImage)) {
  p->pageDestructor = xDestructor;
}

// Syncing was turned on inside a write transaction: records journaled while it was
// off were never made durable, so every changed page waits for a journal sync now
// (and the header's "count by size" is replaced by the count at that sync).
static void setSyncOff(PagerFile *p, unsigned char off) {
  bool turnedOn = p->syncOff && !off;
  p->syncOff = off;
  if (!turnedOn || !p->journalIsOpen || p->isTemp) return;
  for (CachedPage *pPg = p->allHead; pPg; pPg = pPg->allNext) {
    if (pPg->modified) pPg->syncFirst = 1;
  }
  syncedListRebuild(p);
  p->syncPending = 1;
}

void ombrexpager_set_cachesize(PagerFile *p, int n) {
  if (n < 0) {
    setSyncOff(p, 1);
    n = n == -2147483647 - 1 ? 2147483647 : -n;
  } else {
    setSyncOff(p, p->isTemp);
  }
  if (n > 10) p->cacheLimit = n;
}

void ombrexpager_set_safety_level(PagerFile *p, int level) {
  setSyncOff(p, (level == 1 || p->isTemp) ? 1 : 0);
  p->syncTwice = (level == 3 && !p->isTemp) ? 1 : 0;
}

int ombrexpager_isreadonly(PagerFile *p) { return p->isReadOnly; }

const char *ombrexpager_filename(PagerFile *p) { return p->fileName; }

int *ombrexpager_stats(PagerFile *p) {
  static int a[PAGER_STATS_COUNT];
  a[PAGER_STAT_REFERENCED] = p->referencedCount;
  a[PAGER_STAT_CACHED] = p->cachedCount;
  a[PAGER_STAT_CACHE_LIMIT] = p->cacheLimit;
  a[PAGER_STAT_PAGE_COUNT] = p->pageCount;
  a[PAGER_STAT_LOCK] = p->lockMode;
  a[PAGER_STAT_ERRORS] = p->errorBits;
  a[PAGER_STAT_HITS] = p->hitCount;
  a[PAGER_STAT_MISSES] = p->missCount;
  a[PAGER_STAT_RECYCLED] = p->recycleCount;
  return a;
}

int ombrexpager_pagecount(PagerFile *p) { return pagerPageCount(p); }

// ---- References -----------------------------------------------------------------------

// The last reference is gone: empty the cache, end an open transaction, unlock.
static void pagerReset(PagerFile *p) {
  freeAllPages(p, true);
  if (p->lockMode == WRITELOCK) ombrexpager_rollback(p);
  if (p->journalIsOpen) {
    ombrexOsClose(&p->journalFile);
    p->journalIsOpen = 0;
  }
  unlockDb(p);
  p->lockMode = UNLOCKED;
  p->mapPages = 0;
  p->journalChecked = 0;
  p->pageCount = -1;
  // A page that could not be allocated ended its transaction by a rollback from the
  // journal; once nothing holds a page or a lock, the pager is as sound as after any
  // rollback (a journal left behind is played back by the next reader), so the
  // failure need not outlive the statement that met it.
  if (p->errorBits == ERR_NOMEM) p->errorBits = 0;
}

int ombrexpager_ref(void *pImage) {
  CachedPage *pPg = pageHeader(pImage);
  PagerFile *p = pPg->pager;
  if (pPg->refCount == 0) {
    freeListRemove(p, pPg);
    p->referencedCount++;
  }
  pPg->refCount++;
  return OMBREX_OK;
}

int ombrexpager_unref(void *pImage) {
  CachedPage *pPg = pageHeader(pImage);
  PagerFile *p = pPg->pager;
  assert(pPg->refCount > 0);
  if (pPg->refCount <= 0) return OMBREX_OK;
  pPg->refCount--;
  if (pPg->refCount > 0) return OMBREX_OK;
  freeListAppend(p, pPg);
  if (p->pageDestructor) p->pageDestructor(pImage);
  p->referencedCount--;
  if (p->referencedCount == 0) pagerReset(p);
  return OMBREX_OK;
}

// A page that was being loaded cannot be handed out: take it out of the cache
// entirely (nobody may find a half-loaded image) and drop its reference.
static void discardLoadingPage(PagerFile *p, CachedPage *pPg) {
  hashRemove(p, pPg);
  ckptListRemove(p, pPg);
  allListRemove(p, pPg);
  ombrexFree(pPg);
  p->cachedCount--;
  p->referencedCount--;
  if (p->referencedCount == 0) pagerReset(p);
}

// First reference while nothing is referenced: shared lock, then a hot journal (one
// left behind by a writer that did not finish) is played back under the exclusive
// lock.
static int pagerLockAndRecover(PagerFile *p) {
  int rc = lockShared(p);
  if (rc != OMBREX_OK) return rc;
  p->lockMode = READLOCK;
  p->fileBytesSure = 0;
  if (!p->keepsJournal || !journalIsHot(p)) return OMBREX_OK;
  rc = lockExclusive(p);
  if (rc != OMBREX_OK) {
    rc = unlockDb(p);
    p->lockMode = UNLOCKED;
    p->mapPages = 0;
    return rc == OMBREX_OK ? OMBREX_BUSY : OMBREX_INTERNAL;
  }
  p->lockMode = WRITELOCK;
  rc = ombrexOsOpenReadOnly(p->journalName, &p->journalFile);
  if (rc != OMBREX_OK) {
    unlockDb(p);
    p->lockMode = UNLOCKED;
    p->mapPages = 0;
    return OMBREX_BUSY;
  }
  p->journalIsOpen = 1;
  p->journalWritable = 0;
  p->journalSynced = 0;
  rc = playbackJournal(p, false);
  if (rc != OMBREX_OK) {
    unlockDb(p);
    p->lockMode = UNLOCKED;
    p->mapPages = 0;
    p->pageCount = -1;
  }
  return rc;
}

static int pagerAcquire(PagerFile *p) {
  int rc = pagerLockAndRecover(p);
  if (rc == OMBREX_OK && p->lockMode != UNLOCKED) {
    pagerPageCount(p);
    pagerRefreshMap(p);
  }
  return rc;
}

static CachedPage *sortByPageNo(CachedPage *pList);

// Recycling must write the changed page pVictim out first. The next changed pages of
// the synced free list (least recently released first; their journal records are
// durable) go with it, sorted, so that pages that follow each other in the file leave
// in one write and the recycling after this one finds clean pages.
static int spillPages(PagerFile *p, CachedPage *pVictim) {
  CachedPage *pList = pVictim;
  pVictim->writeNext = nullptr;
  int n = 1, scanned = 0;
  for (CachedPage *q = pVictim->onSyncedList ? pVictim->syncedNext : nullptr;
       q && n < SPILL_PAGES && scanned < 4 * SPILL_PAGES; q = q->syncedNext, scanned++) {
    if (!q->modified) continue;
    q->writeNext = pList;
    pList = q;
    n++;
  }
  return writePageList(p, sortByPageNo(pList));
}

int ombrexpager_get(PagerFile *p, unsigned int pgno, void **ppPage) {
  assert(ppPage);
  *ppPage = nullptr;
  if (p->errorBits & ~ERR_FULL) return pagerErrorCode(p);
  if (pgno == 0) return OMBREX_CORRUPT;
  if (pgno > PAGER_MAX_PAGE) {
    // One past the end is the file growing beyond what can be addressed; anything
    // further is a page number that no file of ours holds.
    return (p->referencedCount > 0 && (long long)pgno == (long long)p->pageCount + 1)
               ? OMBREX_FULL
               : OMBREX_CORRUPT;
  }
  if (p->referencedCount == 0) {
    assert(p->allHead == nullptr);
    int rc = pagerAcquire(p);
    if (rc != OMBREX_OK) return rc;
  }
  CachedPage *pPg = pagerLookupPage(p, pgno);
  if (pPg) {
    p->hitCount++;
    ombrexpager_ref(pageImage(pPg));
    *ppPage = pageImage(pPg);
    return OMBREX_OK;
  }
  p->missCount++;
  if (p->cachedCount < p->cacheLimit || p->freeHead == nullptr) {
    long long extra = p->extraSize < 4 ? 4 : p->extraSize;
    if (p->pool) {
      pPg = p->pool;
      p->pool = pPg->allNext;
      p->poolCount--;
    } else {
      pPg = (CachedPage *)ombrexMallocRaw((long long)sizeof(CachedPage) + OMBREX_PAGE_SIZE + extra);
    }
    if (pPg == nullptr) {
      // The transaction cannot go on; undo it from the journal (pages it wrote
      // out of the cache are in the file) rather than leave its changes there.
      if (p->lockMode == WRITELOCK) ombrexpager_rollback(p);
      p->errorBits |= ERR_NOMEM;
      if (p->referencedCount == 0) pagerReset(p);
      return OMBREX_NOMEM;
    }
    memset(pPg, 0, sizeof(CachedPage));
    pPg->pager = p;
    pPg->allNext = p->allHead;
    if (p->allHead) p->allHead->allPrev = pPg;
    p->allHead = pPg;
    p->cachedCount++;
  } else {
    CachedPage *victim = p->freeHeadSynced;
    int rc = OMBREX_OK;
    if (victim == nullptr) {
      rc = syncJournal(p);
      victim = p->freeHead;
    }
    if (rc == OMBREX_OK && victim->modified) rc = spillPages(p, victim);
    if (rc != OMBREX_OK) {
      ombrexpager_rollback(p);
      // The whole transaction is undone, not only the statement that needed the room:
      // as after a failed journal write, later writes and the commit must say so
      // rather than start a new transaction that the caller would take for the old
      // one (and commit without its earlier statements).
      p->errorBits |= ERR_FULL;
      // A full disk is told as such, so the application knows that room, not a
      // broken device, is what it lacks.
      return rc == OMBREX_FULL ? OMBREX_FULL : OMBREX_IOERR;
    }
    if (victim->mustRollback) p->noDontRollback = 1;
    freeListRemove(p, victim);
    hashRemove(p, victim);
    ckptListRemove(p, victim);
    p->recycleCount++;
    pPg = victim;
    CachedPage *allNext = pPg->allNext, *allPrev = pPg->allPrev;
    memset(pPg, 0, sizeof(CachedPage));
    pPg->pager = p;
    pPg->allNext = allNext;
    pPg->allPrev = allPrev;
  }
  pPg->pageNo = pgno;
  pPg->journaled = (p->journalMap && pgno <= (unsigned int)p->origPageCount &&
                    bitTest(p->journalMap, pgno))
                       ? 1
                       : 0;
  if (p->ckptMap && pgno <= (unsigned int)p->ckptPageCount && bitTest(p->ckptMap, pgno)) {
    ckptListAdd(p, pPg);
  }
  pPg->refCount = 1;
  p->referencedCount++;
  hashInsert(p, pPg);
  memset(pageExtra(pPg), 0, (size_t)p->extraSize);

  int nPage = pagerPageCount(p);
  if (p->errorBits & ~ERR_FULL) {  // after a full disk, reads still work
    int rc = pagerErrorCode(p);
    discardLoadingPage(p, pPg);
    return rc;
  }
  if (pgno <= (unsigned int)nPage) {
    int rc = readPage(p, pgno, pageImage(pPg));
    if (rc != OMBREX_OK) {
      unsigned int size = 0;
      if (ombrexOsFileSize(&p->dbFile, &size) != OMBREX_OK ||
          (long long)pgno * OMBREX_PAGE_SIZE <= (long long)size) {
        discardLoadingPage(p, pPg);
        return rc;
      }
      memset(pageImage(pPg), 0, OMBREX_PAGE_SIZE);
    }
  } else {
    memset(pageImage(pPg), 0, OMBREX_PAGE_SIZE);
  }
  *ppPage = pageImage(pPg);
  return OMBREX_OK;
}

int ombrexpager_read(PagerFile *p, unsigned int pgno, void *buf) {
  if (p->errorBits & ~ERR_FULL) return pagerErrorCode(p);
  if (pgno == 0 || pgno > PAGER_MAX_PAGE) return OMBREX_CORRUPT;
  CachedPage *pPg = pagerLookupPage(p, pgno);
  if (pPg) {
    memcpy(buf, pageImage(pPg), OMBREX_PAGE_SIZE);
    return OMBREX_OK;
  }
  int nPage = pagerPageCount(p);
  if (p->errorBits & ~ERR_FULL) return pagerErrorCode(p);
  if (pgno > (unsigned int)nPage) {
    memset(buf, 0, OMBREX_PAGE_SIZE);
    return OMBREX_OK;
  }
  int rc = readPage(p, pgno, (unsigned char *)buf);
  if (rc != OMBREX_OK) {
    unsigned int size = 0;
    if (ombrexOsFileSize(&p->dbFile, &size) != OMBREX_OK ||
        (long long)pgno * OMBREX_PAGE_SIZE <= (long long)size) {
      return rc;
    }
    memset(buf, 0, OMBREX_PAGE_SIZE);
  }
  return OMBREX_OK;
}

void *ombrexpager_lookup(PagerFile *p, unsigned int pgno) {
  if (p->errorBits & ~ERR_FULL) return nullptr;
  if (pgno == 0 || p->referencedCount == 0) return nullptr;
  CachedPage *pPg = pagerLookupPage(p, pgno);
  if (pPg == nullptr) return nullptr;
  ombrexpager_ref(pageImage(pPg));
  return pageImage(pPg);
}

unsigned int ombrexpager_pagenumber(void *pImage) { return pageHeader(pImage)->pageNo; }

int ombrexpager_iswriteable(void *pImage) { return pageHeader(pImage)->modified; }

// ---- Write transactions -------------------------------------------------------------

// Goes back to the shared lock after a failed start of the journal.
static void downgradeAfterFailedStart(PagerFile *p) {
  lockShared(p);
  p->lockMode = READLOCK;
}

// Creates the rollback journal and writes its header.
static int openJournal(PagerFile *p) {
  int nPage = pagerPageCount(p);
  p->journalMap = (unsigned char *)ombrexMalloc(nPage / 8 + 1);
  // The buffers for gathered journal records and page runs stay until the pager closes.
  if (p->journalMap && p->journalBuf == nullptr) {
    p->journalBuf = (unsigned char *)ombrexMallocRaw((long long)JOURNAL_BUFFER_RECORDS * JOURNAL_RECORD_SIZE);
  }
  if (p->journalMap && p->runBuf == nullptr) {
    p->runBuf = (unsigned char *)ombrexMallocRaw((long long)WRITE_RUN_PAGES * OMBREX_PAGE_SIZE);
  }
  if (p->journalMap == nullptr || p->journalBuf == nullptr || p->runBuf == nullptr) {
    ombrexFree(p->journalMap);
    p->journalMap = nullptr;
    downgradeAfterFailedStart(p);
    return OMBREX_NOMEM;
  }
  int rc = OMBREX_OK;
  if (p->journalKept && p->journalChecked) {
    // Our cold journal, still at its name (checked under the lock held since). With
    // syncing off the header will ask for records to be counted by the file's length,
    // so old records must go.
    p->journalKept = 0;
    if (p->syncOff && !p->isTemp) {
      p->journalHeaderZero = 0;
      rc = ombrexOsTruncate(&p->journalFile, 0);
    }
    if (rc != OMBREX_OK) ombrexOsClose(&p->journalFile);
  } else {
    dropKeptJournal(p);
    p->journalHeaderZero = 0;
    rc = ombrexOsOpenExclusive(p->journalName, &p->journalFile, p->isTemp);
    OsFileInfo info;
    if (rc != OMBREX_OK && ombrexOsPathInfo(p->journalName, &info) == OMBREX_OK && info.exists &&
        foreignJournalIsCold(p, info.size)) {
      // Another connection's cold journal: under the exclusive lock it is nobody's
      // live journal, and it restores nothing.
      ombrexOsDelete(p->journalName);
      rc = ombrexOsOpenExclusive(p->journalName, &p->journalFile, p->isTemp);
    }
    if (rc == OMBREX_OK) {
      if (ombrexOsHandleInfo(&p->journalFile, &info) == OMBREX_OK) {
        p->journalDevice = info.device;
        p->journalInode = info.inode;
      } else {
        p->journalDevice = p->journalInode = 0;  // never matches a file at the name
      }
      ombrexOsOpenDirectory(p->dirName, &p->journalFile);
    }
  }
  p->journalChecked = 0;
  if (rc != OMBREX_OK) {
    ombrexFree(p->journalMap);
    p->journalMap = nullptr;
    downgradeAfterFailedStart(p);
    return OMBREX_CANTOPEN;
  }
  p->journalIsOpen = 1;
  p->journalWritable = 1;
  p->journalSynced = 0;
  p->syncPending = 0;
  p->noDontRollback = 0;
  p->journalRecordCount = 0;
  p->journalBufRecords = 0;
  if (p->errorBits) return pagerErrorCode(p);
  p->origPageCount = nPage;
  unsigned char seed[4];
  ombrexRandomness(4, seed);
  p->checksumSeed = get32(seed);
  p->journalHeaderWritten = 0;
  p->journalCountWritten = 0;
  p->journalTouched = 0;
  // With syncing on, the header goes out with the record count at the journal sync;
  // with syncing off there is no sync, and it goes now, asking the reader to count the
  // records by the file's length.
  if (p->syncOff) {
    rc = writeJournalHeader(p, 0xFFFFFFFFu, p->origPageCount);
    if (rc != OMBREX_OK) rc = OMBREX_FULL;
  }
  if (rc == OMBREX_OK && p->ckptPending) rc = ombrexpager_ckpt_begin(p);
  if (rc != OMBREX_OK) {
    int rc2 = releaseWriteLock(p);
    return rc2 != OMBREX_OK ? rc2 : rc;
  }
  return OMBREX_OK;
}

int ombrexpager_begin(void *pImage) {
  CachedPage *pPg = pageHeader(pImage);
  PagerFile *p = pPg->pager;
  assert(pPg->refCount > 0);
  if (p->errorBits) return pagerErrorCode(p);
  if (p->lockMode != READLOCK) return OMBREX_OK;
  if (lockExclusive(p) != OMBREX_OK) return OMBREX_BUSY;
  p->lockMode = WRITELOCK;
  p->fileChanged = 0;
  if (p->keepsJournal && !p->isTemp) return openJournal(p);
  return OMBREX_OK;
}

int ombrexpager_write(void *pImage) {
  CachedPage *pPg = pageHeader(pImage);
  PagerFile *p = pPg->pager;
  assert(pPg->refCount > 0);
  if (p->errorBits) return pagerErrorCode(p);
  if (p->isReadOnly) return OMBREX_PERM;
  if (pPg->journaled && (pPg->ckptJournaled || !p->ckptActive)) {
    pPg->modified = 1;
    p->fileChanged = 1;
    // A journaled page lies beyond the end only after a truncation.
    if (pPg->pageNo > (unsigned int)p->pageCount) p->pageCount = (int)pPg->pageNo;
    return OMBREX_OK;
  }
  int rc;
  if (p->lockMode == READLOCK) {
    rc = ombrexpager_begin(pImage);
    if (rc != OMBREX_OK) return rc;
  }
  if (p->lockMode != WRITELOCK) return OMBREX_ERROR;  // the lock was lost on a failed downgrade
  if (!p->journalIsOpen && p->keepsJournal) {
    rc = openJournal(p);
    if (rc != OMBREX_OK) return rc;
  }
  pPg->modified = 1;
  p->fileChanged = 1;
  if (!pPg->journaled && p->keepsJournal) {
    if (pPg->pageNo > (unsigned int)p->origPageCount) {
      pPg->syncFirst = p->journalSynced ? 0 : journalNeedsSync(p);
    } else {
      rc = appendJournalRecord(p, pPg);
      if (rc != OMBREX_OK) {
        ombrexpager_rollback(p);
        p->errorBits |= ERR_FULL;
        return rc;
      }
      p->journalRecordCount++;
      bitSet(p->journalMap, pPg->pageNo);
      pPg->syncFirst = journalNeedsSync(p);
      pPg->journaled = 1;
      if (p->ckptActive) {
        ckptMark(p, pPg);
      }
    }
    if (pPg->syncFirst) p->syncPending = 1;
  }
  if (p->ckptActive && !pPg->ckptJournaled && pPg->pageNo <= (unsigned int)p->ckptPageCount) {
    if (p->ckptRecordCount < CKPT_MEM_RECORDS && p->ckptMem) {
      unsigned char *rec = p->ckptMem + (long long)p->ckptRecordCount * CKPT_RECORD_SIZE;
      put32(rec, pPg->pageNo);
      memcpy(rec + 4, pageImage(pPg), OMBREX_PAGE_SIZE);
      rc = OMBREX_OK;
    } else {
      p->ckptFileUsed = 1;
      rc = appendRecord(p, &p->ckptFile, pPg, false);
    }
    if (rc != OMBREX_OK) {
      ombrexpager_rollback(p);
      p->errorBits |= ERR_FULL;
      return rc;
    }
    p->ckptRecordCount++;
    ckptMark(p, pPg);
  }
  if (pPg->pageNo > (unsigned int)p->pageCount) p->pageCount = (int)pPg->pageNo;
  return OMBREX_OK;
}

int ombrexpager_overwrite(PagerFile *p, unsigned int pgno, const void *pData) {
  void *pImage = nullptr;
  int rc = ombrexpager_get(p, pgno, &pImage);
  if (rc != OMBREX_OK) return rc;
  rc = ombrexpager_write(pImage);
  if (rc == OMBREX_OK) memcpy(pImage, pData, OMBREX_PAGE_SIZE);
  ombrexpager_unref(pImage);
  return rc;
}

void ombrexpager_dont_write(PagerFile *p, unsigned int pgno) {
  if (pgno == 0 || p->referencedCount == 0) return;
  CachedPage *pPg = pagerLookupPage(p, pgno);
  if (pPg == nullptr) {
    // Nothing to mark: as when a marked page leaves the cache.
    if (p->lockMode == WRITELOCK && p->journalIsOpen) p->noDontRollback = 1;
    return;
  }
  pPg->mustRollback = 1;
  if (pPg->modified &&
      !((long long)pgno == p->pageCount && p->pageCount > p->origPageCount)) {
    pPg->modified = 0;
  }
}

void ombrexpager_dont_rollback(void *pImage) {
  CachedPage *pPg = pageHeader(pImage);
  PagerFile *p = pPg->pager;
  if (p->lockMode != WRITELOCK || !p->journalIsOpen) return;
  if (pPg->mustRollback || p->noDontRollback) return;
  if (!pPg->journaled && pPg->pageNo <= (unsigned int)p->origPageCount) {
    bitSet(p->journalMap, pPg->pageNo);
    pPg->journaled = 1;
    if (p->ckptActive) {
      ckptMark(p, pPg);
    }
  }
  if (p->ckptActive && !pPg->ckptJournaled && pPg->pageNo <= (unsigned int)p->ckptPageCount) {
    ckptMark(p, pPg);
  }
}

int ombrexpager_truncate(PagerFile *p, unsigned int nPage) {
  int nNow = pagerPageCount(p);
  if (p->errorBits) return pagerErrorCode(p);
  if ((long long)nPage >= nNow) return OMBREX_OK;
  if (p->lockMode != WRITELOCK) return OMBREX_ERROR;
  int rc = OMBREX_OK;
  // Every original page that is cut off must be in the rollback journal, and every
  // page present when the checkpoint began must be in the checkpoint journal, or a
  // rollback could not bring it back: journal those the caller did not change.
  if (p->keepsJournal && p->journalIsOpen) {
    for (long long n = (long long)nPage + 1; n <= nNow && rc == OMBREX_OK; n++) {
      bool inJournal = n > p->origPageCount || bitTest(p->journalMap, (unsigned int)n);
      bool inCkpt = !p->ckptActive || n > p->ckptPageCount || bitTest(p->ckptMap, (unsigned int)n);
      if (inJournal && inCkpt) continue;
      void *pImage = nullptr;
      rc = ombrexpager_get(p, (unsigned int)n, &pImage);
      if (rc != OMBREX_OK) break;
      CachedPage *pPg = pageHeader(pImage);
      unsigned char wasModified = pPg->modified;
      rc = ombrexpager_write(pImage);
      if (rc == OMBREX_OK) pPg->modified = wasModified;
      ombrexpager_unref(pImage);
    }
    if (rc != OMBREX_OK) return rc;
  }
  // The journal records of the pages cut off must be durable first; if they cannot
  // be made so, the file is not cut.
  rc = syncJournal(p);
  if (rc != OMBREX_OK) return rc;
  mapCut(p, nPage);
  rc = truncateDbFile(p, (long long)nPage * OMBREX_PAGE_SIZE);
  if (rc != OMBREX_OK) return rc;
  p->pageCount = (int)nPage;
  // Cut pages read as zeros, like any page beyond the end, and must not be written
  // back at commit (that would grow the file again).
  for (CachedPage *pPg = p->allHead; pPg; pPg = pPg->allNext) {
    if (pPg->pageNo <= nPage) continue;
    memset(pageImage(pPg), 0, OMBREX_PAGE_SIZE);
    resetPageExtra(p, pPg);
    pPg->modified = 0;
  }
  return OMBREX_OK;
}

// Sorts a writeNext list by page number (merge sort), so that commit writes the file
// front to back.
static CachedPage *sortByPageNo(CachedPage *pList) {
  if (pList == nullptr || pList->writeNext == nullptr) return pList;
  CachedPage *slow = pList, *fast = pList->writeNext;
  while (fast && fast->writeNext) {
    slow = slow->writeNext;
    fast = fast->writeNext->writeNext;
  }
  CachedPage *second = slow->writeNext;
  slow->writeNext = nullptr;
  CachedPage *a = sortByPageNo(pList), *b = sortByPageNo(second);
  CachedPage head;
  CachedPage *tail = &head;
  while (a && b) {
    CachedPage **pick = a->pageNo < b->pageNo ? &a : &b;
    tail->writeNext = *pick;
    tail = *pick;
    *pick = (*pick)->writeNext;
  }
  tail->writeNext = a ? a : b;
  return head.writeNext;
}

int ombrexpager_commit(PagerFile *p) {
  if (p->errorBits == ERR_FULL) {
    int rc = ombrexpager_rollback(p);
    return rc == OMBREX_OK ? OMBREX_FULL : rc;
  }
  if (p->errorBits) return pagerErrorCode(p);
  if (p->lockMode != WRITELOCK) {
    p->ckptPending = 0;
    return OMBREX_ERROR;
  }
  if (!p->fileChanged) {
    int rc = releaseWriteLock(p);
    p->pageCount = -1;
    return rc;
  }
  int rc = syncJournal(p);
  CachedPage *pList = nullptr;
  if (rc == OMBREX_OK) {
    for (CachedPage *pPg = p->allHead; pPg; pPg = pPg->allNext) {
      if (!pPg->modified) continue;
      pPg->writeNext = pList;
      pList = pPg;
    }
    pList = sortByPageNo(pList);
  }
  bool wrote = pList != nullptr;
  if (rc == OMBREX_OK) rc = writePageList(p, pList);
  if (rc == OMBREX_OK && wrote && !p->syncOff) rc = ombrexOsSync(&p->dbFile);
  if (rc != OMBREX_OK) {
    rc = ombrexpager_rollback(p);
    return rc == OMBREX_OK ? OMBREX_FULL : rc;
  }
  rc = releaseWriteLock(p);
  p->pageCount = -1;
  return rc;
}

int ombrexpager_commit_and_unref(PagerFile *p, void *pImage) {
  CachedPage *pPg = pageHeader(pImage);
  assert(pPg->pager == p && pPg->refCount > 0);
  p->skipDowngrade = p->referencedCount == 1 && pPg->refCount == 1;
  int rc = ombrexpager_commit(p);
  p->skipDowngrade = 0;
  ombrexpager_unref(pImage);
  return rc;
}

// Drops the rollback journal records still gathered in memory. Their pages never
// reached the file, which still holds the images they keep; a cached page is given
// its image back from the record, since a page whose change was dropped from the
// commit (ombrexpager_dont_write) is clean but holds that change, and the playback
// of the journal's file would not see it.
static void dropGatheredRecords(PagerFile *p) {
  for (int i = 0; i < p->journalBufRecords; i++) {
    const unsigned char *rec = p->journalBuf + (long long)i * JOURNAL_RECORD_SIZE;
    CachedPage *pPg = pagerLookupPage(p, get32(rec));
    if (pPg == nullptr) continue;
    memcpy(pageImage(pPg), rec + 4, OMBREX_PAGE_SIZE);
    resetPageExtra(p, pPg);
    pPg->modified = 0;
    pPg->syncFirst = 0;
  }
  p->journalRecordCount -= p->journalBufRecords;
  p->journalBufRecords = 0;
}

int ombrexpager_rollback(PagerFile *p) {
  dropGatheredRecords(p);
  if (p->fileChanged && !p->journalIsOpen && p->lockMode == WRITELOCK && !p->keepsJournal) {
    // Without a journal nothing can be undone. The cache is made to show the file as
    // it is, so that no changed page is written later under a shared lock.
    unsigned int size = 0;
    if (ombrexOsFileSize(&p->dbFile, &size) != OMBREX_OK) p->errorBits |= ERR_DISK;
    else if (reloadChangedPages(p, (int)(size / OMBREX_PAGE_SIZE)) != OMBREX_OK) p->errorBits |= ERR_DISK;
  }
  if (!p->fileChanged || !p->journalIsOpen) {
    int rc = OMBREX_OK;
    p->ckptPending = 0;
    if (p->lockMode == WRITELOCK) rc = releaseWriteLock(p);
    p->pageCount = -1;
    return rc;
  }
  if (p->errorBits & ~ERR_FULL) {
    if (p->lockMode == WRITELOCK) playbackJournal(p, true);
    return pagerErrorCode(p);
  }
  if (p->lockMode != WRITELOCK) return OMBREX_OK;
  int rc = playbackJournal(p, true);
  p->pageCount = -1;
  return rc;
}

// ---- Statement checkpoints ------------------------------------------------------------

int ombrexpager_ckpt_begin(PagerFile *p) {
  if (p->errorBits) return pagerErrorCode(p);
  if (!p->journalIsOpen) {
    p->ckptPending = 1;
    return OMBREX_OK;
  }
  if (p->ckptActive) return OMBREX_ERROR;  // one checkpoint at a time
  long long offset = JOURNAL_HEADER_SIZE + (long long)p->journalRecordCount * JOURNAL_RECORD_SIZE;
  if (offset > 0x7FFFFFFF) {  // a journal past 2 GiB: the offset cannot be kept
    p->ckptPending = 0;
    return OMBREX_FULL;
  }
  int nPage = pagerPageCount(p);
  p->ckptMap = (unsigned char *)ombrexMalloc(nPage / 8 + 1);
  if (p->ckptMap == nullptr) {
    p->ckptPending = 0;
    return OMBREX_NOMEM;
  }
  if (p->ckptMem == nullptr) {
    p->ckptMem = (unsigned char *)ombrexMallocRaw((long long)CKPT_MEM_RECORDS * CKPT_RECORD_SIZE);
    if (p->ckptMem == nullptr) {
      ombrexFree(p->ckptMap);
      p->ckptMap = nullptr;
      p->ckptPending = 0;
      return OMBREX_NOMEM;
    }
  }
  p->ckptJournalOffset = (int)offset;
  p->ckptPageCount = nPage;
  if (!p->ckptOpen) {
    int rc = OMBREX_CANTOPEN;
    for (int i = 0; i < 8 && rc != OMBREX_OK; i++) {
      char zTemp[OMBREX_TEMPNAME_SIZE];
      ombrexOsTempFileName(zTemp);
      rc = ombrexOsOpenExclusive(zTemp, &p->ckptFile, 1);
    }
    if (rc != OMBREX_OK) {
      ombrexFree(p->ckptMap);
      p->ckptMap = nullptr;
      p->ckptPending = 0;
      return rc;
    }
    p->ckptOpen = 1;
    p->ckptRecordCount = 0;
  }
  p->ckptActive = 1;
  p->ckptPending = 0;
  return OMBREX_OK;
}

static int ckptCommit(PagerFile *p) {
  if (p->ckptActive) {
    // The next statement's records go from offset 0. Should the rewind fail they would
    // go after this statement's, and a rollback replaying from 0 would put back these
    // older images: a new file is made instead.
    if (p->ckptFileUsed && ombrexOsSeek(&p->ckptFile, 0) != OMBREX_OK) {
      ombrexOsClose(&p->ckptFile);
      p->ckptOpen = 0;
    }
    p->ckptFileUsed = 0;
    p->ckptRecordCount = 0;
    p->ckptActive = 0;
    ombrexFree(p->ckptMap);
    p->ckptMap = nullptr;
    while (p->ckptHead) ckptListRemove(p, p->ckptHead);
  }
  p->ckptPending = 0;
  return OMBREX_OK;
}

int ombrexpager_ckpt_commit(PagerFile *p) { return ckptCommit(p); }

int ombrexpager_ckpt_rollback(PagerFile *p) {
  if (p->errorBits) {
    ckptCommit(p);
    return pagerErrorCode(p);
  }
  int rc = OMBREX_OK;
  if (p->ckptActive) {
    // The replay writes pages of the statement's own transaction into the file, whose
    // rollback journal must therefore be durable first.
    rc = syncJournal(p);
    if (rc == OMBREX_OK) {
      mapCut(p, p->ckptPageCount);
      rc = truncateDbFile(p, (long long)p->ckptPageCount * OMBREX_PAGE_SIZE);
    }
    if (rc == OMBREX_OK) {
      p->pageCount = p->ckptPageCount;
      if (p->ckptFileUsed) rc = ombrexOsSeek(&p->ckptFile, 0);
    }
    for (int i = 0; rc == OMBREX_OK && i < p->ckptRecordCount; i++) {
      if (i < CKPT_MEM_RECORDS) {
        rc = applyRecord(p, p->ckptMem + (long long)i * CKPT_RECORD_SIZE, 2);
      } else {
        rc = playbackRecord(p, &p->ckptFile, 2);
      }
    }
    // The records the transaction wrote since the checkpoint began (the file may hold
    // an earlier transaction's beyond them).
    long long end = journalEnd(p);
    if (rc == OMBREX_OK) rc = ombrexOsSeek(&p->journalFile, p->ckptJournalOffset);
    if (rc == OMBREX_OK && end > p->ckptJournalOffset) {
      long long nRec = (end - p->ckptJournalOffset) / JOURNAL_RECORD_SIZE;
      for (long long i = 0; rc == OMBREX_OK && i < nRec; i++) {
        rc = playbackRecord(p, &p->journalFile, 3);
      }
    }
    // Pages the statement added are gone with the truncation: they must not be
    // written back at commit.
    if (rc == OMBREX_OK) {
      for (CachedPage *pPg = p->allHead; pPg; pPg = pPg->allNext) {
        if (pPg->pageNo <= (unsigned int)p->ckptPageCount) continue;
        memset(pageImage(pPg), 0, OMBREX_PAGE_SIZE);
        resetPageExtra(p, pPg);
        pPg->modified = 0;
        pPg->syncFirst = 0;
      }
    }
    if (rc != OMBREX_OK) {
      p->errorBits |= ERR_CORRUPT;
      rc = OMBREX_CORRUPT;
    }
    ckptCommit(p);
  }
  p->ckptPending = 0;
  return rc;
}
