// The execution loop's operations on values, row records and keys that are too long
// to sit in its switch: Concat, MakeRecord, MakeKey and MakeIdxKey, SortMakeRec,
// SortMakeKey, Function. The record and key formats are drawn at
// the top of vdbeaux.cpp; the helpers' contract is in vdbe_ops.h.
#include <limits.h>
#include <stdio.h>
#include <string.h>

#include "storage/btree.h"
#include "os/random.h"
#include "vm/func.h"
#include "util/util.h"
#include "vm/vdbe.h"
#include "vm/vdbe_ops.h"

// Classifies one field of an index or lookup key: 0 NULL, 1 number (value in *pR),
// 2 text. Only text conversions are applied to the value itself.
static int keyFieldKind(StackValue *pVal, int asText, double *pR) {
  int f = pVal->typeFlags;
  if (f & VAL_NULL) return 0;
  // Clearing the number flags makes the value count as text from here on, so a forced-text field
  // holding 12 gives the text "12" and never the number.
  if (asText) {
    ombrexValueToText(pVal);
    pVal->typeFlags &= ~(VAL_INT | VAL_REAL);
    return 2;
  }
  if (f & VAL_INT) {
    *pR = (double)pVal->intValue;
    return 1;
  }
  if ((f & VAL_REAL) && !(f & VAL_STR)) {
    // A computed real is stored in rows as its "%.15g" text; encode that same text
    // so that the key can be found again from the row.
    ombrexValueToText(pVal);
    *pR = ombrexAtoF(pVal->text, nullptr);
    return 1;
  }
  if (f & VAL_REAL) {
    *pR = pVal->realValue;
    return 1;
  }
  // A text that reads as a number is keyed as one: the text "10" in a field without forced text
  // gets the same key bytes as the integer 10.
  if (ombrexIsNumber(pVal->text)) {
    *pR = ombrexAtoF(pVal->text, nullptr);
    return 1;
  }
  return 2;
}

// Joins the top p1 entries, deepest first, with p3 between them. One NULL operand makes the whole
// result NULL. A nonzero p2 leaves the operands on the stack below the result. On failure the
// operands stay where they are.
int ombrexOpConcat(VdbeProgram *p, VdbeOperation *pOp) {
  StackValue *pTos = p->stackTop;
  int n = pOp->p1;
  const char *zSep = pOp->p3 ? pOp->p3 : "";
  long long nSep = (long long)strlen(zSep);
  StackValue *pFirst = pTos - n + 1;
  int anyNull = 0;
  // Starts at 1 for the closing zero byte, which the result's byteLength counts. "ab" and "c"
  // joined with "-" need 1 + 2 + 1 + 1 = 5 bytes.
  long long nByte = 1;
  for (int i = 0; i < n; i++) {
    if (pFirst[i].typeFlags & VAL_NULL) {
      anyNull = 1;
      break;
    }
    ombrexValueToText(&pFirst[i]);
    nByte += (long long)strlen(pFirst[i].text);
  }
  if (anyNull) {
    if (pOp->p2 == 0) pTos = popStack(pTos, n);
    pTos++;
    pTos->typeFlags = VAL_NULL;
    return vdbeLeave(p, pTos, OMBREX_OK);
  }
  if (n > 1) nByte += nSep * (n - 1);
  if (nByte > MAX_RECORD_BYTES) {
    return vdbeLeave(p, pTos, OMBREX_TOOBIG);
  }
  char *z = (char *)ombrexMallocRaw(nByte);
  if (z == nullptr) return vdbeLeave(p, pTos, VDBE_NO_MEM);
  long long j = 0;
  for (int i = 0; i < n; i++) {
    if (i > 0) {
      memcpy(z + j, zSep, nSep);
      j += nSep;
    }
    size_t len = strlen(pFirst[i].text);
    memcpy(z + j, pFirst[i].text, len);
    j += (long long)len;
  }
  z[j] = 0;
  // The operands may be popped only now, since popping releases the texts that were just copied.
  if (pOp->p2 == 0) pTos = popStack(pTos, n);
  pTos++;
  setOwnedText(pTos, z, (int)nByte);
  return vdbeLeave(p, pTos, OMBREX_OK);
}

// Builds a row record: n + 1 offsets of w bytes each, four counter bytes if wanted, then the field
// texts end to end. Offsets count from the start of the record, and the last one is its total
// size. A NULL adds no bytes, so its offset equals the one after it.
int ombrexOpMakeRecord(VdbeProgram *p, VdbeOperation *pOp) {
  StackValue *pTos = p->stackTop;
  // A short record is put together here and not in its final entry, because that entry is the
  // deepest operand's, whose short buffer may still hold a field's text.
  unsigned char zScratch[VALUE_SHORT_SIZE];
  int n = pOp->p1;
  StackValue *pFirst = pTos - n + 1;
  long long nData = 0;
  int anyNull = 0;
  for (int i = 0; i < n; i++) {
    StackValue *pVal = &pFirst[i];
    if (pVal->typeFlags & VAL_NULL) {
      anyNull = 1;
    } else {
      ombrexValueToText(pVal);
      nData += pVal->byteLength;
    }
  }
  // With p2 set, a record containing a NULL gets a counter value, so that two records with the
  // same fields still differ in their bytes.
  int addUnique = pOp->p2 && anyNull;
  if (addUnique) nData += 4;
  int w;
  // The largest offset stored is the record's total size, so that size decides the width. With n =
  // 3, 251 bytes of data give 251 + 4 = 255 and fit one-byte offsets; 252 bytes give 256 and need
  // two.
  if (nData + n + 1 <= 255) {
    w = 1;
  } else if (nData + 2LL * (n + 1) <= 65535) {
    w = 2;
  } else {
    w = 3;
  }
  long long nTotal = nData + (long long)(n + 1) * w;
  if (nTotal > MAX_RECORD_BYTES) {
    ombrexSetString(&p->errorMessage, "too much data for one table row", (char *)nullptr);
    return vdbeLeave(p, pTos, OMBREX_TOOBIG);
  }
  unsigned char *zRec;
  if (nTotal <= VALUE_SHORT_SIZE) {
    zRec = zScratch;
  } else {
    zRec = (unsigned char *)ombrexMallocRaw(nTotal);
    if (zRec == nullptr) return vdbeLeave(p, pTos, VDBE_NO_MEM);
  }
  // The first field begins after the offsets and the counter. For a 3-byte text followed by a
  // NULL, with w = 1, the offsets come out as 3, 6, 6.
  uint32_t pos = (uint32_t)((n + 1) * w + (addUnique ? 4 : 0));
  int j = 0;
  for (int i = 0; i < n; i++) {
    putOffset(zRec + j, w, pos);
    j += w;
    if (!(pFirst[i].typeFlags & VAL_NULL)) pos += (uint32_t)pFirst[i].byteLength;
  }
  putOffset(zRec + j, w, pos);
  j += w;
  if (addUnique) {
    uint32_t u = p->uniqueCounter++;
    zRec[j] = (unsigned char)u;
    zRec[j + 1] = (unsigned char)(u >> 8);
    zRec[j + 2] = (unsigned char)(u >> 16);
    zRec[j + 3] = (unsigned char)(u >> 24);
    j += 4;
  }
  for (int i = 0; i < n; i++) {
    if (pFirst[i].typeFlags & VAL_NULL) continue;
    memcpy(zRec + j, pFirst[i].text, pFirst[i].byteLength);
    j += pFirst[i].byteLength;
  }
  pTos = popStack(pTos, n);
  pTos++;
  if (zRec == zScratch) {
    memcpy(pTos->shortBuf, zScratch, nTotal);
    setOwnedText(pTos, pTos->shortBuf, (int)nTotal);
  } else {
    setOwnedText(pTos, (char *)zRec, (int)nTotal);
  }
  return vdbeLeave(p, pTos, OMBREX_OK);
}

// One field of a key being built: its kind (as keyFieldKind), the length of its
// encoded text (zero byte not counted) and, for a number, that text.
namespace {
struct KeyField {
  int kind;
  int len;
  char sortable[SORTABLE_REAL_SIZE];
};
constexpr int KEY_FIELDS_KEPT = 16;
}  // namespace

// Encodes the top p1 entries as a key whose bytes compare in field order: the type bytes put NULL
// before numbers and numbers before text, and a zero byte ends each field. MakeIdxKey also takes
// the record number lying below the fields and appends it. For MakeKey p2 is the keep flag; for
// MakeIdxKey it is a jump target.
int ombrexOpMakeKey(VdbeProgram *p, VdbeOperation *pOp) {
  StackValue *pTos = p->stackTop;
  unsigned char zScratch[VALUE_SHORT_SIZE];
  // Each field is a type byte ('a' NULL, 'b' number, 'c' text) and its text.
  int n = pOp->p1;
  int isIdx = pOp->opcode == OP_MakeIdxKey;
  const char *zTypes = pOp->p3;
  int nTypes = zTypes ? (int)strlen(zTypes) : 0;
  StackValue *pFirst = pTos - n + 1;
  long long nByte = isIdx ? 4 : 0;
  int anyNull = 0;
  // Number fields are encoded from a local buffer: with the keep flag the
  // entries stay on the stack and must keep their own values. The first fields'
  // kind, length and number text are worked out once, while the key is sized, and
  // used again to write it; any further field is worked out a second time.
  char zSortable[SORTABLE_REAL_SIZE];
  KeyField aKept[KEY_FIELDS_KEPT];
  for (int i = 0; i < n; i++) {
    StackValue *pVal = &pFirst[i];
    double r;
    // p3 holds one letter per field, and 't' forces text. Fields past the end of p3 are classified
    // by their value alone.
    int kind = keyFieldKind(pVal, i < nTypes && zTypes[i] == 't', &r);
    int len = 0;
    if (kind == 0) {
      anyNull = 1;
    } else if (kind == 1) {
      char *z = i < KEY_FIELDS_KEPT ? aKept[i].sortable : zSortable;
      ombrexRealToSortable(r, z);
      len = (int)strlen(z);
    } else {
      len = (int)strlen(pVal->text);
    }
    if (i < KEY_FIELDS_KEPT) {
      aKept[i].kind = kind;
      aKept[i].len = len;
    }
    // A NULL takes its type byte and a zero. The text "abc" takes 1 + 3 + 1 = 5 bytes.
    nByte += kind == 0 ? 2 : 1 + (long long)len + 1;
  }
  if (nByte + 4 > MAX_RECORD_BYTES) {
    ombrexSetString(&p->errorMessage, "too much data for one table row", (char *)nullptr);
    return vdbeLeave(p, pTos, OMBREX_TOOBIG);
  }
  unsigned char *zKey;
  if (nByte <= VALUE_SHORT_SIZE) {
    zKey = zScratch;
  } else {
    zKey = (unsigned char *)ombrexMallocRaw(nByte);
    if (zKey == nullptr) return vdbeLeave(p, pTos, VDBE_NO_MEM);
  }
  long long j = 0;
  for (int i = 0; i < n; i++) {
    StackValue *pVal = &pFirst[i];
    int kind;
    const char *zField = pVal->text;
    size_t len;
    if (i < KEY_FIELDS_KEPT) {
      kind = aKept[i].kind;
      if (kind == 1) zField = aKept[i].sortable;
      // The extra byte copies the field's closing zero along with its text. A NULL never uses len.
      len = (size_t)aKept[i].len + 1;
    } else {
      double r;
      kind = keyFieldKind(pVal, i < nTypes && zTypes[i] == 't', &r);
      if (kind == 1) {
        ombrexRealToSortable(r, zSortable);
        zField = zSortable;
      }
      len = kind == 0 ? 0 : strlen(zField) + 1;
    }
    if (kind == 0) {
      zKey[j++] = 'a';
      zKey[j++] = 0;
      continue;
    }
    zKey[j++] = kind == 1 ? 'b' : 'c';
    memcpy(zKey + j, zField, len);
    j += (long long)len;
  }
  if (isIdx) {
    StackValue *pRecno = pFirst - 1;
    ombrexValueToInt(pRecno);
    // Adding 2^31 and writing the high byte first makes signed numbers sort as bytes: -1 becomes
    // 7FFFFFFF, 0 becomes 80000000 and 1 becomes 80000001. These must stay the last four bytes of
    // the key, where trailingRecno reads them back.
    uint32_t u = (uint32_t)pRecno->intValue + 0x80000000u;
    zKey[j++] = (unsigned char)(u >> 24);
    zKey[j++] = (unsigned char)(u >> 16);
    zKey[j++] = (unsigned char)(u >> 8);
    zKey[j++] = (unsigned char)u;
    pTos = popStack(pTos, n + 1);
  } else if (pOp->p2 == 0) {
    pTos = popStack(pTos, n);
  }
  pTos++;
  if (zKey == zScratch) {
    memcpy(pTos->shortBuf, zScratch, nByte);
    setOwnedText(pTos, pTos->shortBuf, (int)nByte);
  } else {
    setOwnedText(pTos, (char *)zKey, (int)nByte);
  }
  // The jump is taken with the finished key already on the stack, so the code at the target has to
  // expect it there.
  if (isIdx && pOp->p2 && anyNull) p->pc = pOp->p2 - 1;
  return vdbeLeave(p, pTos, OMBREX_OK);
}

// Packs a row for the sorter into one block: n + 1 pointers, then the texts they point to. As the
// pointers are addresses inside the block itself, its bytes can't be copied elsewhere and still be
// used, so even a small row stays on the heap and not in the short buffer.
int ombrexOpSortMakeRec(VdbeProgram *p, VdbeOperation *pOp) {
  StackValue *pTos = p->stackTop;
  int n = pOp->p1;
  StackValue *pFirst = pTos - n + 1;
  long long nByte = (long long)(n + 1) * (long long)sizeof(char *);
  for (int i = 0; i < n; i++) {
    if (pFirst[i].typeFlags & VAL_NULL) continue;
    ombrexValueToText(&pFirst[i]);
    nByte += pFirst[i].byteLength;
  }
  if (nByte > INT_MAX) return vdbeLeave(p, pTos, VDBE_NO_MEM);
  char *zBlock = (char *)ombrexMallocRaw(nByte);
  if (zBlock == nullptr) return vdbeLeave(p, pTos, VDBE_NO_MEM);
  char **azSlot = (char **)zBlock;
  char *z = zBlock + (size_t)(n + 1) * sizeof(char *);
  for (int i = 0; i < n; i++) {
    if (pFirst[i].typeFlags & VAL_NULL) {
      azSlot[i] = nullptr;
    } else {
      azSlot[i] = z;
      memcpy(z, pFirst[i].text, pFirst[i].byteLength);
      z += pFirst[i].byteLength;
    }
  }
  // A NULL field also has a null pointer, so this end mark alone doesn't tell a reader how many
  // fields there are.
  azSlot[n] = nullptr;
  pTos = popStack(pTos, n);
  pTos++;
  setOwnedText(pTos, zBlock, (int)nByte);
  return vdbeLeave(p, pTos, OMBREX_OK);
}

// The number of fields comes from the length of p3, not from p1. Each field becomes its letter
// from p3, its text and a zero byte; a NULL becomes 'N' and a zero.
int ombrexOpSortMakeKey(VdbeProgram *p, VdbeOperation *pOp) {
  StackValue *pTos = p->stackTop;
  const char *zOrder = pOp->p3 ? pOp->p3 : "";
  int n = (int)strlen(zOrder);
  StackValue *pFirst = pTos - n + 1;
  // Counts the extra zero that ends the key. The fields "ab" and NULL take 1 + 4 + 2 = 7 bytes.
  long long nByte = 1;
  for (int i = 0; i < n; i++) {
    if (pFirst[i].typeFlags & VAL_NULL) {
      nByte += 2;
    } else {
      ombrexValueToText(&pFirst[i]);
      nByte += (long long)strlen(pFirst[i].text) + 2;
    }
  }
  if (nByte > INT_MAX) return vdbeLeave(p, pTos, VDBE_NO_MEM);
  char *zKey = (char *)ombrexMallocRaw(nByte);
  if (zKey == nullptr) return vdbeLeave(p, pTos, VDBE_NO_MEM);
  long long j = 0;
  for (int i = 0; i < n; i++) {
    if (pFirst[i].typeFlags & VAL_NULL) {
      zKey[j++] = 'N';
    } else {
      zKey[j++] = zOrder[i];
      size_t len = strlen(pFirst[i].text);
      memcpy(&zKey[j], pFirst[i].text, len);
      j += (long long)len;
    }
    zKey[j++] = 0;
  }
  zKey[j] = 0;
  pTos = popStack(pTos, n);
  pTos++;
  setOwnedText(pTos, zKey, (int)nByte);
  return vdbeLeave(p, pTos, OMBREX_OK);
}

int ombrexOpFunction(VdbeProgram *p, VdbeOperation *pOp) {
  StackValue *pTos = p->stackTop;
  Connection *db = p->db;
  int n = pOp->p1;
  FunctionEntry *pEntry = (FunctionEntry *)pOp->p3;
  // This has to come before the argument pointers are gathered, because ending the loans moves
  // borrowed texts to new addresses. Built-in functions read the borrowed texts in place.
  if (p->treeLent && (pEntry == nullptr || !pEntry->builtin)) {
    if (ombrexVdbeEndLoans(p, pTos) != OMBREX_OK) return vdbeLeave(p, pTos, VDBE_NO_MEM);
  }
  StackValue *pArg = pTos - n + 1;
  for (int i = 0; i < n; i++, pArg++) {
    if (pArg->typeFlags & VAL_NULL) {
      p->rowText[i] = nullptr;
    } else {
      ombrexValueToText(pArg);
      // The function gets pointers into the stack entries, so the operands are popped only after
      // it has returned.
      p->rowText[i] = pArg->text;
    }
  }
  FunctionContext ctx;
  ctx.function = (FunctionEntry *)pOp->p3;
  if (ctx.function == nullptr || ctx.function->scalarFn == nullptr) {
    ombrexSetString(&p->errorMessage, "not a scalar function", (char *)nullptr);
    return vdbeLeave(p, pTos, OMBREX_INTERNAL);
  }
  ctx.result.typeFlags = VAL_NULL;
  ctx.result.text = ctx.result.shortBuf;
  ctx.aggContext = nullptr;
  ctx.isError = 0;
  ctx.isStep = 0;
  ctx.stepCount = 0;
  if (ombrexSafetyOff(db)) return vdbeLeave(p, pTos, VDBE_MISUSE);
  ctx.function->scalarFn(&ctx, n, (const char **)p->rowText);
  if (ombrexSafetyOn(db)) {
    // The result hasn't reached the stack yet, so nothing else would release it.
    ombrexValueRelease(&ctx.result);
    return vdbeLeave(p, pTos, VDBE_MISUSE);
  }
  pTos = popStack(pTos, n);
  pTos++;
  *pTos = ctx.result;
  // After the plain struct copy, a short result's text still points into ctx, which ends with this
  // call; the entry must point at its own short buffer.
  ombrexValueCopyAim(pTos);
  // On an error the function's text result serves as the message, and the result stays on the
  // stack in place of the operands.
  if (ctx.isError) {
    const char *zMsg =
        (pTos->typeFlags & VAL_STR) ? pTos->text : "user function error";
    ombrexSetString(&p->errorMessage, zMsg, (char *)nullptr);
    return vdbeLeave(p, pTos, OMBREX_ERROR);
  }
  return vdbeLeave(p, pTos, OMBREX_OK);
}
