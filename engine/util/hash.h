// The engine's one hash table: maps string, byte-string or integer keys to data
// pointers, keeps every entry on one doubly linked list for iteration, and doubles
// its bucket array as it grows. Used for the schema tables, the function registry,
// aggregate groups and sets, and the in-memory tree's table directory.
// Threading: a table belongs to one connection or program; no lock.
// ombrexHashClear accepts an empty table; data pointers are never freed here.
#ifndef OMBREX_HASH_H
#define OMBREX_HASH_H

enum : unsigned char { KEY_INT = 1, KEY_STRING = 3, KEY_BINARY = 4 };

struct HashEntry {
  HashEntry *next;
  HashEntry *prev;
  void *data;
  void *key;      // unused for KEY_INT
  int keyLength;  // the key itself for KEY_INT
};

struct HashBucket {
  int count;
  HashEntry *chain;  // first entry of this bucket on the list
};

struct HashTable {
  unsigned char keyClass;
  unsigned char copyKey;
  int count;
  HashEntry *first;
  int bucketCount;
  HashBucket *buckets;
};

void ombrexHashInit(HashTable *pH, int keyClass, int copyKey);
// Returns: the data stored under the key, or null.
void *ombrexHashFind(const HashTable *pH, const void *pKey, int nKey);
// Inserts, replaces (returning the old data) or, with null data, removes (returning
// the removed data). When a new entry cannot be allocated, returns pData itself.
// A replaced entry keeps the key it was first inserted with.
// REQUIRES: string and binary keys come with their real length (> 0) and every caller
// of one table counts it the same way; a string key of length 0 would hash the whole
// string yet compare equal to any other key of length 0.
void *ombrexHashInsert(HashTable *pH, const void *pKey, int nKey, void *pData);
void ombrexHashClear(HashTable *pH);

inline HashEntry *ombrexHashFirst(const HashTable *pH) { return pH->first; }
inline HashEntry *ombrexHashNext(const HashEntry *e) { return e->next; }
inline void *ombrexHashData(const HashEntry *e) { return e->data; }
inline const void *ombrexHashKey(const HashEntry *e) { return e->key; }
inline int ombrexHashKeyLength(const HashEntry *e) { return e->keyLength; }

#endif  // OMBREX_HASH_H
