// The execution loop's operations on its program-private work areas that are too long
// to sit in its switch: SortPut, FileOpen, FileRead, MemStore, AggFunc, AggNext,
// SetInsert. The helpers' contract is in vdbe_ops.h.
#include <limits.h>
#include <stdio.h>
#include <string.h>

#include "storage/btree.h"
#include "os/random.h"
#include "vm/func.h"
#include "util/util.h"
#include "vm/vdbe.h"
#include "vm/vdbe_ops.h"

// Takes the value's text as a heap block the caller owns (made text and copied when
// the value does not own one); the value is left NULL.
// Returns: the block, or null when memory ran out (the value is then unchanged).
static char *takeHeapText(StackValue *pVal, int *pnByte) {
  char *z;
  if (pVal->typeFlags & VAL_DYN) {
    z = pVal->text;
  } else {
    ombrexValueToText(pVal);
    int n = pVal->byteLength > 0 ? pVal->byteLength : 1;
    z = (char *)ombrexMallocRaw(n);
    if (z == nullptr) return nullptr;
    if (pVal->byteLength > 0) {
      memcpy(z, pVal->text, pVal->byteLength);
    } else {
      z[0] = 0;
    }
  }
  *pnByte = pVal->byteLength;
  pVal->typeFlags = VAL_NULL;
  return z;
}

// Returns: a new group holding a copy of the key and cellCount NULL cells, entered in
// the bucket table; null when memory ran out.
AggBucket *ombrexVdbeNewAggBucket(Aggregator *pAgg, const char *zKey, int nKey) {
  long long nByte = (long long)sizeof(AggBucket) +
                    (long long)pAgg->cellCount * (long long)sizeof(StackValue) + nKey;
  AggBucket *pBucket = (AggBucket *)ombrexMalloc(nByte);
  if (pBucket == nullptr) return nullptr;
  pBucket->cells = (StackValue *)&pBucket[1];
  for (int i = 0; i < pAgg->cellCount; i++) pBucket->cells[i].typeFlags = VAL_NULL;
  pBucket->key = (char *)&pBucket->cells[pAgg->cellCount];
  pBucket->keyLength = nKey;
  if (nKey > 0) memcpy(pBucket->key, zKey, nKey);
  if (ombrexHashInsert(&pAgg->buckets, pBucket->key, nKey, pBucket) == pBucket) {
    ombrexFree(pBucket);  // the table could not take the entry
    return nullptr;
  }
  return pBucket;
}

// Returns: the group in focus; without one, the first group, created with the key
// of a single zero byte when there is none. Null when memory ran out.
AggBucket *ombrexVdbeFocusedGroup(Aggregator *pAgg) {
  if (pAgg->current) return pAgg->current;
  HashEntry *pFirst = ombrexHashFirst(&pAgg->buckets);
  if (pFirst) {
    pAgg->current = (AggBucket *)ombrexHashData(pFirst);
  } else {
    pAgg->current = ombrexVdbeNewAggBucket(pAgg, "", 1);
  }
  return pAgg->current;
}

// Reads one logical line of the input file into lineBuf: LF, CR and CR LF end a
// physical line; a backslash before the line end continues the line. At the end of
// the input the line is what was gathered (possibly nothing).
// Returns: OMBREX_OK, or OMBREX_NOMEM (the buffer is then freed).
static int readLogicalLine(VdbeProgram *p) {
  FILE *in = p->inputFile;
  int fill = 0;  // bytes gathered
  int scan = 0;  // bytes examined for the end of the logical line
  for (;;) {
    if (p->lineBuf == nullptr || p->lineBufSize < fill + 200) {
      int nNew = 2 * p->lineBufSize + 300;
      char *zNew = (char *)ombrexRealloc(p->lineBuf, nNew);
      if (zNew == nullptr) {
        ombrexFree(p->lineBuf);
        p->lineBuf = nullptr;
        p->lineBufSize = 0;
        return OMBREX_NOMEM;
      }
      p->lineBuf = zNew;
      p->lineBufSize = nNew;
    }
    char *z = p->lineBuf;
    int got = 0;
    while (fill < p->lineBufSize - 1) {
      int c = getc(in);
      if (c == EOF) break;
      if (c == '\r') {
        int c2 = getc(in);
        if (c2 != '\n' && c2 != EOF) ungetc(c2, in);
        c = '\n';
      }
      z[fill++] = (char)c;
      got++;
      if (c == '\n') break;
    }
    z[fill] = 0;
    if (got == 0) return OMBREX_OK;  // the input has ended
    while (scan < fill) {
      if (z[scan] == '\\') {
        if (scan + 1 >= fill) break;  // read more before deciding
        scan += 2;
      } else if (z[scan] == '\n') {
        z[scan] = 0;
        return OMBREX_OK;
      } else {
        scan++;
      }
    }
  }
}

// Splits lineBuf in place into n fields separated by zDelim. "\N" alone in a field
// is NULL; a backslash takes the next character literally, with b f n r t v mapped
// to their control characters. Missing fields are NULL; text beyond field n is
// ignored.
static void splitFields(VdbeProgram *p, int n, const char *zDelim) {
  int nDelim = (int)strlen(zDelim);
  char **azField = p->fields;
  char *z = p->lineBuf;
  int nSet = 1;
  azField[0] = z;
  for (int i = 1; *z && i <= n; i++) {
    if (z[0] == '\\' && z[1] == 'N' &&
        (z[2] == 0 || strncmp(&z[2], zDelim, nDelim) == 0)) {
      azField[i - 1] = nullptr;
      z += 2;
      if (*z) {
        z += nDelim;
        if (i < n) {
          azField[i] = z;
          nSet = i + 1;
        }
      }
      continue;
    }
    char *zIn = z;
    char *zOut = z;
    while (*zIn) {
      if (zIn[0] == '\\' && zIn[1]) {
        char c = zIn[1];
        switch (c) {
          case 'b': c = '\b'; break;
          case 'f': c = '\f'; break;
          case 'n': c = '\n'; break;
          case 'r': c = '\r'; break;
          case 't': c = '\t'; break;
          case 'v': c = '\v'; break;
          default: break;
        }
        *zOut++ = c;
        zIn += 2;
      } else if (strncmp(zIn, zDelim, nDelim) == 0) {
        break;
      } else {
        *zOut++ = *zIn++;
      }
    }
    if (*zIn) {
      char *zNext = zIn + nDelim;
      *zOut = 0;
      z = zNext;
      if (i < n) {
        azField[i] = z;
        nSet = i + 1;
      }
    } else {
      *zOut = 0;
      z = zIn;
    }
  }
  for (int i = nSet; i < n; i++) azField[i] = nullptr;
}

int ombrexOpSortPut(VdbeProgram *p, VdbeOperation *) {
  StackValue *pTos = p->stackTop;
  int nKey, nData;
  char *zKey = takeHeapText(pTos, &nKey);
  if (zKey == nullptr) return vdbeLeave(p, pTos, VDBE_NO_MEM);
  // A NULL (a value ordered for a memory cell) is kept as a null payload, so
  // that SortNext hands back NULL and not an empty text.
  int dataIsNull = (pTos[-1].typeFlags & VAL_NULL) != 0;
  char *zData = nullptr;
  nData = 0;
  if (!dataIsNull) zData = takeHeapText(pTos - 1, &nData);
  // The entry goes into the key's own block, after the key and a zero byte (as an
  // empty key's block has): growing the newest block is mostly done in place, and
  // the merge reads each entry and its key from one place in memory.
  long long offset = ((long long)nKey + 1 + 7) & ~7LL;
  char *zBlock = zData || dataIsNull ? (char *)ombrexRealloc(
                                           zKey, offset + (long long)sizeof(SortEntry))
                                     : nullptr;
  if (zBlock == nullptr) {
    ombrexFree(zKey);
    ombrexFree(zData);
    return vdbeLeave(p, pTos, VDBE_NO_MEM);
  }
  zBlock[nKey] = 0;
  SortEntry *pEntry = (SortEntry *)(zBlock + offset);
  pEntry->keyLength = nKey;
  pEntry->key = zBlock;
  pEntry->dataLength = nData;
  pEntry->data = zData;
  pEntry->next = p->sorter;
  p->sorter = pEntry;
  pTos -= 2;  // both texts now belong to the entry
  return vdbeLeave(p, pTos, OMBREX_OK);
}

int ombrexOpFileOpen(VdbeProgram *p, VdbeOperation *pOp) {
  StackValue *pTos = p->stackTop;
  if (p->inputFile && p->inputFile != stdin) fclose(p->inputFile);
  p->inputFile = nullptr;
  if (pOp->p3 && ombrexStrICmp(pOp->p3, "stdin") == 0) {
    p->inputFile = stdin;
  } else {
    p->inputFile = pOp->p3 ? fopen(pOp->p3, "r") : nullptr;
    // A name that opens but cannot be read (a directory) is refused here rather
    // than read as an empty file.
    if (p->inputFile != nullptr) {
      int c = getc(p->inputFile);
      if (c == EOF && ferror(p->inputFile)) {
        fclose(p->inputFile);
        p->inputFile = nullptr;
      } else if (c != EOF) {
        ungetc(c, p->inputFile);
      }
    }
    if (p->inputFile == nullptr) {
      ombrexSetString(&p->errorMessage, "unable to open file: ",
                      pOp->p3 ? pOp->p3 : "", (char *)nullptr);
      return vdbeLeave(p, pTos, OMBREX_ERROR);
    }
  }
  return vdbeLeave(p, pTos, OMBREX_OK);
}

int ombrexOpFileRead(VdbeProgram *p, VdbeOperation *pOp) {
  StackValue *pTos = p->stackTop;
  Connection *db = p->db;
  if (db->flags & FLAG_INTERRUPT) return vdbeLeave(p, pTos, VDBE_INTERRUPT);
  int n = pOp->p1;
  if (p->inputFile == nullptr || n <= 0) {
    p->pc = pOp->p2 - 1;
    return vdbeLeave(p, pTos, OMBREX_OK);
  }
  if (n != p->fieldCount || p->fields == nullptr) {
    char **azNew =
        (char **)ombrexRealloc(p->fields, (long long)n * (long long)sizeof(char *));
    if (azNew == nullptr) return vdbeLeave(p, pTos, VDBE_NO_MEM);
    p->fields = azNew;
    p->fieldCount = n;
  }
  int lineRc = readLogicalLine(p);
  if (lineRc == OMBREX_NOMEM) return vdbeLeave(p, pTos, VDBE_NO_MEM);
  if (p->lineBuf[0] == 0 || strcmp(p->lineBuf, "\\.") == 0) {
    p->pc = pOp->p2 - 1;
    return vdbeLeave(p, pTos, OMBREX_OK);
  }
  splitFields(p, n, pOp->p3 && pOp->p3[0] ? pOp->p3 : "\t");
  return vdbeLeave(p, pTos, OMBREX_OK);
}

int ombrexOpMemStore(VdbeProgram *p, VdbeOperation *pOp) {
  StackValue *pTos = p->stackTop;
  int i = pOp->p1;
  if (i < 0) {
    return vdbeLeave(p, pTos, OMBREX_INTERNAL);
  }
  if (i >= p->memCount) {
    int nNew = i + 5;
    StackValue *aNew =
        (StackValue *)ombrexRealloc(p->mem, (long long)nNew * (long long)sizeof(StackValue));
    if (aNew == nullptr) return vdbeLeave(p, pTos, VDBE_NO_MEM);
    for (int j = 0; j < p->memCount; j++) ombrexValueCopyAim(&aNew[j]);
    memset(&aNew[p->memCount], 0, (size_t)(nNew - p->memCount) * sizeof(StackValue));
    for (int j = p->memCount; j < nNew; j++) aNew[j].typeFlags = VAL_NULL;
    p->mem = aNew;
    p->memCount = nNew;
  }
  if (ombrexValueMakeOwned(pTos)) return vdbeLeave(p, pTos, VDBE_NO_MEM);
  StackValue *pMem = &p->mem[i];
  ombrexValueRelease(pMem);
  *pMem = *pTos;
  ombrexValueCopyAim(pMem);
  if (pMem->typeFlags & VAL_DYN) {
    if (pOp->p2 == 0) {
      char *z = (char *)ombrexMallocRaw(pTos->byteLength > 0 ? pTos->byteLength : 1);
      if (z == nullptr) {
        pMem->typeFlags = VAL_NULL;
        return vdbeLeave(p, pTos, VDBE_NO_MEM);
      }
      memcpy(z, pTos->text, pTos->byteLength);
      pMem->text = z;
    } else {
      pTos->typeFlags = VAL_NULL;  // the cell took the block
    }
  }
  if (pOp->p2) pTos = popStack(pTos, 1);
  return vdbeLeave(p, pTos, OMBREX_OK);
}

int ombrexOpAggFunc(VdbeProgram *p, VdbeOperation *pOp) {
  StackValue *pTos = p->stackTop;
  int n = pOp->p2;
  FunctionEntry *pFunc = (FunctionEntry *)pOp->p3;
  if (p->treeLent && (pFunc == nullptr || !pFunc->builtin)) {
    if (ombrexVdbeEndLoans(p, pTos) != OMBREX_OK) return vdbeLeave(p, pTos, VDBE_NO_MEM);
  }
  ombrexValueToInt(pTos);
  int i = pTos->intValue;
  StackValue *pArg = pTos - n;
  for (int k = 0; k < n; k++, pArg++) {
    if (pArg->typeFlags & VAL_NULL) {
      p->rowText[k] = nullptr;
    } else {
      ombrexValueToText(pArg);
      p->rowText[k] = pArg->text;
    }
  }
  AggBucket *pBucket = ombrexVdbeFocusedGroup(&p->agg);
  if (pBucket == nullptr) return vdbeLeave(p, pTos, VDBE_NO_MEM);
  int isError = 0;
  if (i >= 0 && i < p->agg.cellCount && pFunc && pFunc->stepFn) {
    StackValue *pCell = &pBucket->cells[i];
    FunctionContext ctx;
    ctx.function = pFunc;
    ctx.result.typeFlags = VAL_NULL;
    ctx.result.text = pCell->shortBuf;
    ctx.aggContext = (pCell->typeFlags & VAL_AGGCTX) ? pCell->text : nullptr;
    ctx.isError = 0;
    ctx.isStep = 1;
    pCell->intValue = (int)((uint32_t)pCell->intValue + 1u);
    ctx.stepCount = pCell->intValue;
    pFunc->stepFn(&ctx, n, (const char **)p->rowText);
    pCell->text = (char *)ctx.aggContext;
    pCell->typeFlags = VAL_AGGCTX;
    if (ctx.result.typeFlags & VAL_DYN) ombrexFree(ctx.result.text);
    isError = ctx.isError;
  }
  pTos = popStack(pTos, n + 1);
  if (isError) {
    return vdbeLeave(p, pTos, OMBREX_ERROR);
  }
  return vdbeLeave(p, pTos, OMBREX_OK);
}

int ombrexOpAggNext(VdbeProgram *p, VdbeOperation *pOp) {
  StackValue *pTos = p->stackTop;
  Connection *db = p->db;
  if (db->flags & FLAG_INTERRUPT) return vdbeLeave(p, pTos, VDBE_INTERRUPT);
  Aggregator *pAgg = &p->agg;
  pAgg->scanPos = pAgg->scanPos ? ombrexHashNext(pAgg->scanPos)
                                : ombrexHashFirst(&pAgg->buckets);
  if (pAgg->scanPos == nullptr) {
    p->pc = pOp->p2 - 1;
    return vdbeLeave(p, pTos, OMBREX_OK);
  }
  AggBucket *pBucket = (AggBucket *)ombrexHashData(pAgg->scanPos);
  pAgg->current = pBucket;
  for (int i = 0; i < pAgg->cellCount; i++) {
    FunctionEntry *pFunc = pAgg->functions ? pAgg->functions[i] : nullptr;
    if (pFunc == nullptr || pFunc->finalFn == nullptr) continue;
    StackValue *pCell = &pBucket->cells[i];
    FunctionContext ctx;
    ctx.function = pFunc;
    ctx.result.typeFlags = VAL_NULL;
    ctx.result.text = pCell->shortBuf;
    ctx.aggContext = (pCell->typeFlags & VAL_AGGCTX) ? pCell->text : nullptr;
    ctx.isError = 0;
    ctx.isStep = 0;
    ctx.stepCount = pCell->intValue;
    pFunc->finalFn(&ctx);
    if (ctx.aggContext && ctx.aggContext != pCell->shortBuf) ombrexFree(ctx.aggContext);
    // A finalizer's error text simply becomes the value.
    *pCell = ctx.result;
    ombrexValueCopyAim(pCell);
  }
  return vdbeLeave(p, pTos, OMBREX_OK);
}

int ombrexOpSetInsert(VdbeProgram *p, VdbeOperation *pOp) {
  StackValue *pTos = p->stackTop;
  int i = pOp->p1;
  if (i < 0) {
    return vdbeLeave(p, pTos, OMBREX_INTERNAL);
  }
  if (i >= p->setCount) {
    VdbeSet *aNew =
        (VdbeSet *)ombrexRealloc(p->sets, (long long)(i + 1) * (long long)sizeof(VdbeSet));
    if (aNew == nullptr) return vdbeLeave(p, pTos, VDBE_NO_MEM);
    for (int j = p->setCount; j <= i; j++) {
      ombrexHashInit(&aNew[j].members, KEY_BINARY, 1);
      aNew[j].scanPos = nullptr;
    }
    p->sets = aNew;
    p->setCount = i + 1;
  }
  HashTable *pSet = &p->sets[i].members;
  const char *zKey;
  int nKey;
  if (pOp->p3) {
    zKey = pOp->p3;
    nKey = (int)strlen(pOp->p3) + 1;
  } else {
    ombrexValueToText(pTos);
    zKey = pTos->text;
    nKey = pTos->byteLength;
  }
  int failed = 0;
  if (ombrexHashFind(pSet, zKey, nKey) == nullptr) {
    // A new key: insertion answers the data itself only when it failed.
    failed = ombrexHashInsert(pSet, zKey, nKey, (void *)p) == (void *)p;
  }
  if (pOp->p3 == nullptr) pTos = popStack(pTos, 1);
  if (failed) return vdbeLeave(p, pTos, VDBE_NO_MEM);
  return vdbeLeave(p, pTos, OMBREX_OK);
}
