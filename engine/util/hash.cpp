// Hash table. The entries of one bucket always lie next to each other on the list,
// starting at the bucket's chain, so a lookup walks at most `count` entries.
#include "util/hash.h"

#include <string.h>

#include "util/util.h"

#ifdef OMBREX_CONSTANT_HASH
// Every key hashes alike: all entries share one chain, which exercises the walks.
static int hashOf(const HashTable *, const void *, int) { return 0; }
#else
// The result is never negative, so masking it with bucketCount - 1 gives a valid index. Keys that
// keysEqual accepts as equal must hash alike, or a lookup would search the wrong bucket.
static int hashOf(const HashTable *pH, const void *pKey, int nKey) {
  switch (pH->keyClass) {
    case KEY_INT: {
      // The unsigned cast keeps the left shift from overflowing a signed int. Key 256 gives 256 ^
      // 65536 ^ 1 = 65793, which lands in bucket 1 of 8.
      int h = nKey ^ (int)((unsigned)nKey << 8) ^ (nKey >> 8);
      return h & 0x7fffffff;
    }
    case KEY_STRING:
      return ombrexHashNoCase((const char *)pKey, nKey);
    default: {
      unsigned int h = 0;
      const signed char *z = (const signed char *)pKey;
      // Bytes above 127 enter sign-extended, and unsigned arithmetic lets long keys wrap. "ab"
      // gives 97, then 97 ^ 776 ^ 98 = 779.
      for (int i = 0; i < nKey; i++) h = h ^ (h << 3) ^ (unsigned int)(int)z[i];
      return (int)(h & 0x7fffffff);
    }
  }
}
#endif

static bool keysEqual(const HashTable *pH, const HashEntry *e, const void *pKey, int nKey) {
  // For KEY_INT this test alone decides, because keyLength holds the key.
  if (e->keyLength != nKey) return false;
  switch (pH->keyClass) {
    case KEY_INT: return true;
    case KEY_STRING: return ombrexStrNICmp((const char *)e->key, (const char *)pKey, nKey) == 0;
    default: return memcmp(e->key, pKey, (size_t)nKey) == 0;
  }
}

void ombrexHashInit(HashTable *pH, int keyClass, int copyKey) {
  pH->keyClass = (unsigned char)keyClass;
  // Integer keys never count as copied, so no later path frees their key pointer.
  pH->copyKey = (copyKey && (keyClass == KEY_STRING || keyClass == KEY_BINARY)) ? 1 : 0;
  pH->count = 0;
  pH->first = nullptr;
  pH->bucketCount = 0;
  pH->buckets = nullptr;
}

static HashEntry *findEntry(const HashTable *pH, const void *pKey, int nKey, int h) {
  const HashBucket *b = &pH->buckets[h & (pH->bucketCount - 1)];
  HashEntry *e = b->chain;
  // The count ends the walk, since next runs on into the entries of other buckets.
  for (int n = b->count; n > 0 && e; n--, e = e->next) {
    if (keysEqual(pH, e, pKey, nKey)) return e;
  }
  return nullptr;
}

// Puts e on the list just before its bucket's chain, or at the very front when the
// bucket is empty, and makes it the chain.
static void linkEntry(HashTable *pH, HashBucket *b, HashEntry *e) {
  HashEntry *head = b->chain;
  if (head) {
    e->next = head;
    e->prev = head->prev;
    if (head->prev) head->prev->next = e;
    else pH->first = e;
    head->prev = e;
  } else {
    e->next = pH->first;
    if (pH->first) pH->first->prev = e;
    e->prev = nullptr;
    pH->first = e;
  }
  b->count++;
  b->chain = e;
}

// n must be a power of two for the mask to reach every bucket. On failure the old array and list
// stay as they were.
static bool rehash(HashTable *pH, int n) {
  HashBucket *nb = (HashBucket *)ombrexMalloc((long long)n * (long long)sizeof(HashBucket));
  if (nb == nullptr) return false;
  // The old array can go first because relinking follows only the entry list. linkEntry reads
  // count and chain from the new buckets, which must therefore start zeroed.
  ombrexFree(pH->buckets);
  pH->buckets = nb;
  pH->bucketCount = n;
  HashEntry *e = pH->first;
  pH->first = nullptr;
  while (e) {
    // linkEntry overwrites e->next, so the successor is saved first.
    HashEntry *next = e->next;
    int h = hashOf(pH, e->key, e->keyLength);
    linkEntry(pH, &nb[h & (n - 1)], e);
    e = next;
  }
  return true;
}

void *ombrexHashFind(const HashTable *pH, const void *pKey, int nKey) {
  if (pH == nullptr || pH->buckets == nullptr) return nullptr;
  HashEntry *e = findEntry(pH, pKey, nKey, hashOf(pH, pKey, nKey));
  return e ? e->data : nullptr;
}

static void removeEntry(HashTable *pH, HashEntry *e, int h) {
  if (e->prev) e->prev->next = e->next;
  else pH->first = e->next;
  if (e->next) e->next->prev = e->prev;
  HashBucket *b = &pH->buckets[h & (pH->bucketCount - 1)];
  // When e was the bucket's last entry, e->next belongs to another bucket; the reset below then
  // clears chain.
  if (b->chain == e) b->chain = e->next;
  if (--b->count <= 0) {
    b->chain = nullptr;
    b->count = 0;
  }
  if (pH->copyKey) ombrexFree(e->key);
  ombrexFree(e);
  pH->count--;
}

void *ombrexHashInsert(HashTable *pH, const void *pKey, int nKey, void *pData) {
  int h = hashOf(pH, pKey, nKey);
  HashEntry *e = pH->buckets ? findEntry(pH, pKey, nKey, h) : nullptr;
  if (e) {
    // Read before removeEntry frees e.
    void *old = e->data;
    if (pData == nullptr) removeEntry(pH, e, h);
    else e->data = pData;
    return old;
  }
  if (pData == nullptr) return nullptr;
  e = (HashEntry *)ombrexMalloc(sizeof(HashEntry));
  if (e == nullptr) return pData;
  if (pH->copyKey && pKey != nullptr) {
    e->key = ombrexMallocRaw(nKey > 0 ? nKey : 1);
    if (e->key == nullptr) {
      ombrexFree(e);
      return pData;
    }
    if (nKey > 0) memcpy(e->key, pKey, (size_t)nKey);
  } else {
    // Without a copy, the caller's key must outlive the entry.
    e->key = (void *)pKey;
  }
  e->keyLength = nKey;
  pH->count++;
  if (pH->bucketCount == 0) {
    if (!rehash(pH, 8)) {
      pH->count--;
      if (pH->copyKey) ombrexFree(e->key);
      ombrexFree(e);
      return pData;
    }
  }
  // With 8 buckets the ninth entry doubles them to 16. A failed doubling is harmless: the entry
  // joins a longer chain in the old array.
  if (pH->bucketCount < pH->count) rehash(pH, pH->bucketCount * 2);
  // The index is taken only now, since growth changes both array and mask.
  linkEntry(pH, &pH->buckets[h & (pH->bucketCount - 1)], e);
  e->data = pData;
  return nullptr;
}

// keyClass and copyKey survive, so the table can be filled again without ombrexHashInit.
void ombrexHashClear(HashTable *pH) {
  HashEntry *e = pH->first;
  pH->first = nullptr;
  ombrexFree(pH->buckets);
  pH->buckets = nullptr;
  pH->bucketCount = 0;
  while (e) {
    HashEntry *next = e->next;
    if (pH->copyKey) ombrexFree(e->key);
    ombrexFree(e);
    e = next;
  }
  pH->count = 0;
}
