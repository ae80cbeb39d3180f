// The tokenizer, the keyword table and the complete-statement test.
#include "sql/tokenize.h"

#include "ombrex.h"
#include "os/os.h"
#include "util/util.h"

// ---------------------------------------------------------------------------------
// Keywords
// ---------------------------------------------------------------------------------

// One keyword. `length` and `next` are filled in when the index is built; `next` is
// the index plus 1 of the next entry in the same bucket (0 ends the chain).
struct Keyword {
  const char *name;
  unsigned char tokenType;
  unsigned char length;
  unsigned char next;
};

static Keyword keywordTable[] = {
    {"ABORT", TK_ABORT, 0, 0},
    {"AFTER", TK_AFTER, 0, 0},
    {"ALL", TK_ALL, 0, 0},
    {"AND", TK_AND, 0, 0},
    {"AS", TK_AS, 0, 0},
    {"ASC", TK_ASC, 0, 0},
    {"ATTACH", TK_ATTACH, 0, 0},
    {"BEFORE", TK_BEFORE, 0, 0},
    {"BEGIN", TK_BEGIN, 0, 0},
    {"BETWEEN", TK_BETWEEN, 0, 0},
    {"BY", TK_BY, 0, 0},
    {"CASCADE", TK_CASCADE, 0, 0},
    {"CASE", TK_CASE, 0, 0},
    {"CHECK", TK_CHECK, 0, 0},
    {"CLUSTER", TK_CLUSTER, 0, 0},
    {"COLLATE", TK_COLLATE, 0, 0},
    {"COMMIT", TK_COMMIT, 0, 0},
    {"CONFLICT", TK_CONFLICT, 0, 0},
    {"CONSTRAINT", TK_CONSTRAINT, 0, 0},
    {"COPY", TK_COPY, 0, 0},
    {"CREATE", TK_CREATE, 0, 0},
    {"CROSS", TK_JOIN_KEYWORD, 0, 0},
    {"DATABASE", TK_DATABASE, 0, 0},
    {"DEFAULT", TK_DEFAULT, 0, 0},
    {"DEFERRED", TK_DEFERRED, 0, 0},
    {"DEFERRABLE", TK_DEFERRABLE, 0, 0},
    {"DELETE", TK_DELETE, 0, 0},
    {"DELIMITERS", TK_DELIMITERS, 0, 0},
    {"DESC", TK_DESC, 0, 0},
    {"DETACH", TK_DETACH, 0, 0},
    {"DISTINCT", TK_DISTINCT, 0, 0},
    {"DROP", TK_DROP, 0, 0},
    {"END", TK_END, 0, 0},
    {"EACH", TK_EACH, 0, 0},
    {"ELSE", TK_ELSE, 0, 0},
    {"EXCEPT", TK_EXCEPT, 0, 0},
    {"EXPLAIN", TK_EXPLAIN, 0, 0},
    {"FAIL", TK_FAIL, 0, 0},
    {"FOR", TK_FOR, 0, 0},
    {"FOREIGN", TK_FOREIGN, 0, 0},
    {"FROM", TK_FROM, 0, 0},
    {"FULL", TK_JOIN_KEYWORD, 0, 0},
    {"GLOB", TK_GLOB, 0, 0},
    {"GROUP", TK_GROUP, 0, 0},
    {"HAVING", TK_HAVING, 0, 0},
    {"IGNORE", TK_IGNORE, 0, 0},
    {"IMMEDIATE", TK_IMMEDIATE, 0, 0},
    {"IN", TK_IN, 0, 0},
    {"INDEX", TK_INDEX, 0, 0},
    {"INITIALLY", TK_INITIALLY, 0, 0},
    {"INNER", TK_JOIN_KEYWORD, 0, 0},
    {"INSERT", TK_INSERT, 0, 0},
    {"INSTEAD", TK_INSTEAD, 0, 0},
    {"INTERSECT", TK_INTERSECT, 0, 0},
    {"INTO", TK_INTO, 0, 0},
    {"IS", TK_IS, 0, 0},
    {"ISNULL", TK_ISNULL, 0, 0},
    {"JOIN", TK_JOIN, 0, 0},
    {"KEY", TK_KEY, 0, 0},
    {"LEFT", TK_JOIN_KEYWORD, 0, 0},
    {"LIKE", TK_LIKE, 0, 0},
    {"LIMIT", TK_LIMIT, 0, 0},
    {"MATCH", TK_MATCH, 0, 0},
    {"NATURAL", TK_JOIN_KEYWORD, 0, 0},
    {"NOT", TK_NOT, 0, 0},
    {"NOTNULL", TK_NOTNULL, 0, 0},
    {"NULL", TK_NULL, 0, 0},
    {"OF", TK_OF, 0, 0},
    {"OFFSET", TK_OFFSET, 0, 0},
    {"ON", TK_ON, 0, 0},
    {"OR", TK_OR, 0, 0},
    {"ORDER", TK_ORDER, 0, 0},
    {"OUTER", TK_JOIN_KEYWORD, 0, 0},
    {"PRAGMA", TK_PRAGMA, 0, 0},
    {"PRIMARY", TK_PRIMARY, 0, 0},
    {"RAISE", TK_RAISE, 0, 0},
    {"REFERENCES", TK_REFERENCES, 0, 0},
    {"REPLACE", TK_REPLACE, 0, 0},
    {"RESTRICT", TK_RESTRICT, 0, 0},
    {"RIGHT", TK_JOIN_KEYWORD, 0, 0},
    {"ROLLBACK", TK_ROLLBACK, 0, 0},
    {"ROW", TK_ROW, 0, 0},
    {"SELECT", TK_SELECT, 0, 0},
    {"SET", TK_SET, 0, 0},
    {"STATEMENT", TK_STATEMENT, 0, 0},
    {"TABLE", TK_TABLE, 0, 0},
    {"TEMP", TK_TEMP, 0, 0},
    {"TEMPORARY", TK_TEMP, 0, 0},
    {"THEN", TK_THEN, 0, 0},
    {"TRANSACTION", TK_TRANSACTION, 0, 0},
    {"TRIGGER", TK_TRIGGER, 0, 0},
    {"UNION", TK_UNION, 0, 0},
    {"UNIQUE", TK_UNIQUE, 0, 0},
    {"UPDATE", TK_UPDATE, 0, 0},
    {"USING", TK_USING, 0, 0},
    {"VACUUM", TK_VACUUM, 0, 0},
    {"VALUES", TK_VALUES, 0, 0},
    {"VIEW", TK_VIEW, 0, 0},
    {"WHEN", TK_WHEN, 0, 0},
    {"WHERE", TK_WHERE, 0, 0},
};
constexpr int KEYWORD_COUNT = (int)(sizeof(keywordTable) / sizeof(keywordTable[0]));
static_assert(KEYWORD_COUNT == 100, "the keyword table holds 100 words");
// Chains hold index + 1 in an unsigned byte.
static_assert(KEYWORD_COUNT < 255);

constexpr int KEYWORD_BUCKETS = 101;
// Index plus 1 of the first entry of each bucket; 0 for an empty bucket.
static unsigned char keywordBuckets[KEYWORD_BUCKETS];
// Set until the index has been built. Read without the lock on every lookup, so it is
// accessed atomically: the release store publishes the finished index.
static int keywordNeedsInit = 1;


static void buildKeywordIndex() {
  ombrexOsEnterMutex();
  if (__atomic_load_n(&keywordNeedsInit, __ATOMIC_RELAXED)) {
    for (int i = 0; i < KEYWORD_COUNT; i++) {
      Keyword *k = &keywordTable[i];
      int n = 0;
      while (k->name[n]) n++;
      k->length = (unsigned char)n;
      int h = ombrexHashNoCase(k->name, n) % KEYWORD_BUCKETS;
      k->next = keywordBuckets[h];
      keywordBuckets[h] = (unsigned char)(i + 1);
    }
    __atomic_store_n(&keywordNeedsInit, 0, __ATOMIC_RELEASE);
  }
  ombrexOsLeaveMutex();
}

int ombrexKeywordCode(const char *z, int n) {
  if (__atomic_load_n(&keywordNeedsInit, __ATOMIC_ACQUIRE)) buildKeywordIndex();
  // No keyword is longer than 11 bytes; ombrexHashNoCase also treats n <= 0 as
  // "the whole string", which must not happen for an empty span.
  if (n <= 0 || n > 11) return TK_IDENTIFIER;
  int h = ombrexHashNoCase(z, n) % KEYWORD_BUCKETS;
  for (int i = keywordBuckets[h]; i != 0; i = keywordTable[i - 1].next) {
    const Keyword *k = &keywordTable[i - 1];
    if (k->length == n && ombrexStrNICmp(k->name, z, n) == 0) return k->tokenType;
  }
  return TK_IDENTIFIER;
}

// ---------------------------------------------------------------------------------
// Scanner
// ---------------------------------------------------------------------------------

// Character classes of the scanner, one per byte value.
enum : unsigned char {
  CC_ILLEGAL,   // starts no token
  CC_SPACE,     // tab, newline, form feed, carriage return, space
  CC_VTAB,      // vertical tab: continues white space but never starts it
  CC_DIGIT,     // 0-9
  CC_IDSTART,   // letters, '_', bytes of 128 or more
  CC_SINGLE,    // one-byte punctuation, code in singleCharToken
  CC_MINUS,
  CC_SLASH,
  CC_EQ,
  CC_LT,
  CC_GT,
  CC_BANG,
  CC_PIPE,
  CC_QUOTE,
  CC_BRACKET,
};

struct ScanTables {
  unsigned char cls[256];
  unsigned char single[256];  // token code of a CC_SINGLE byte
  unsigned char isId[256];    // 1 for identifier characters (letters, digits, '_', >= 128)
  unsigned char isSpace[256]; // 1 for bytes that continue a run of white space
};

static constexpr ScanTables makeScanTables() {
  ScanTables t{};
  for (int c = 0; c < 256; c++) {
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 128;
    bool digit = c >= '0' && c <= '9';
    t.isId[c] = (letter || digit) ? 1 : 0;
    t.cls[c] = letter ? CC_IDSTART : digit ? CC_DIGIT : CC_ILLEGAL;
  }
  const char spaces[] = {'\t', '\n', '\f', '\r', ' '};
  for (char c : spaces) {
    t.cls[(unsigned char)c] = CC_SPACE;
    t.isSpace[(unsigned char)c] = 1;
  }
  t.cls[(unsigned char)'\v'] = CC_VTAB;
  t.isSpace[(unsigned char)'\v'] = 1;
  struct { char c; unsigned char code; } singles[] = {
      {'(', TK_LEFT_PAREN}, {')', TK_RIGHT_PAREN}, {';', TK_SEMICOLON}, {'+', TK_PLUS},
      {'*', TK_ASTERISK},   {'%', TK_PERCENT},     {',', TK_COMMA},     {'&', TK_AMPERSAND},
      {'~', TK_TILDE},      {'.', TK_DOT},         {'?', TK_PARAMETER},
  };
  for (auto s : singles) {
    t.cls[(unsigned char)s.c] = CC_SINGLE;
    t.single[(unsigned char)s.c] = s.code;
  }
  t.cls[(unsigned char)'-'] = CC_MINUS;
  t.cls[(unsigned char)'/'] = CC_SLASH;
  t.cls[(unsigned char)'='] = CC_EQ;
  t.cls[(unsigned char)'<'] = CC_LT;
  t.cls[(unsigned char)'>'] = CC_GT;
  t.cls[(unsigned char)'!'] = CC_BANG;
  t.cls[(unsigned char)'|'] = CC_PIPE;
  t.cls[(unsigned char)'\''] = CC_QUOTE;
  t.cls[(unsigned char)'"'] = CC_QUOTE;
  t.cls[(unsigned char)'['] = CC_BRACKET;
  return t;
}

static constexpr ScanTables scan = makeScanTables();
static_assert(scan.cls[0] == CC_ILLEGAL && scan.isId[0] == 0 && scan.isSpace[0] == 0,
              "the terminating zero must stop every run");

int ombrexGetToken(const unsigned char *z, int *pTokenType) {
  int i;
  int c;
  switch (scan.cls[z[0]]) {
    case CC_SPACE:
      for (i = 1; scan.isSpace[z[i]]; i++) {
      }
      *pTokenType = TK_WHITE_SPACE;
      return i;
    case CC_MINUS:
      if (z[1] == '-') {
        for (i = 2; (c = z[i]) != 0 && c != '\n'; i++) {
        }
        *pTokenType = TK_COMMENT;
        return i;
      }
      *pTokenType = TK_MINUS;
      return 1;
    case CC_SINGLE:
      *pTokenType = scan.single[z[0]];
      return 1;
    case CC_SLASH:
      if (z[1] != '*' || z[2] == 0) {
        *pTokenType = TK_SLASH;
        return 1;
      }
      // c trails z[i] by one byte, so the first pair tested is z[2], z[3]: the '*'
      // of the opening "/*" never closes the comment.
      for (i = 3, c = z[2]; (c != '*' || z[i] != '/') && (c = z[i]) != 0; i++) {
      }
      if (c != 0) i++;
      *pTokenType = TK_COMMENT;
      return i;
    case CC_EQ:
      *pTokenType = TK_EQUALS;
      return z[1] == '=' ? 2 : 1;
    case CC_LT:
      switch (z[1]) {
        case '=': *pTokenType = TK_LESS_EQUALS; return 2;
        case '>': *pTokenType = TK_NOT_EQUALS; return 2;
        case '<': *pTokenType = TK_SHIFT_LEFT; return 2;
        default: *pTokenType = TK_LESS; return 1;
      }
    case CC_GT:
      switch (z[1]) {
        case '=': *pTokenType = TK_GREATER_EQUALS; return 2;
        case '>': *pTokenType = TK_SHIFT_RIGHT; return 2;
        default: *pTokenType = TK_GREATER; return 1;
      }
    case CC_BANG:
      if (z[1] == '=') {
        *pTokenType = TK_NOT_EQUALS;
        return 2;
      }
      // A lone '!' swallows the byte after it, but never the terminating zero.
      *pTokenType = TK_ILLEGAL_TOKEN;
      return z[1] == 0 ? 1 : 2;
    case CC_PIPE:
      if (z[1] == '|') {
        *pTokenType = TK_CONCAT_OP;
        return 2;
      }
      *pTokenType = TK_PIPE;
      return 1;
    case CC_QUOTE: {
      int q = z[0];
      for (i = 1; (c = z[i]) != 0; i++) {
        if (c == q) {
          if (z[i + 1] == q) {
            i++;
          } else {
            break;
          }
        }
      }
      if (c == q) i++;
      *pTokenType = TK_STRING_LITERAL;
      return i;
    }
    case CC_BRACKET:
      for (i = 1; (c = z[i]) != 0 && c != ']'; i++) {
      }
      if (c == ']') i++;
      *pTokenType = TK_IDENTIFIER;
      return i;
    case CC_DIGIT:
      *pTokenType = TK_INTEGER_LITERAL;
      for (i = 1; ombrexIsDigit(z[i]); i++) {
      }
      if (z[i] == '.' && ombrexIsDigit(z[i + 1])) {
        i += 2;
        while (ombrexIsDigit(z[i])) i++;
        *pTokenType = TK_FLOAT_LITERAL;
      }
      if ((z[i] == 'e' || z[i] == 'E') &&
          (ombrexIsDigit(z[i + 1]) ||
           ((z[i + 1] == '+' || z[i + 1] == '-') && ombrexIsDigit(z[i + 2])))) {
        i += 2;
        while (ombrexIsDigit(z[i])) i++;
        *pTokenType = TK_FLOAT_LITERAL;
      }
      return i;
    case CC_IDSTART:
      for (i = 1; scan.isId[z[i]]; i++) {
      }
      *pTokenType = ombrexKeywordCode((const char *)z, i);
      return i;
    default:
      *pTokenType = TK_ILLEGAL_TOKEN;
      return 1;
  }
}

// ---------------------------------------------------------------------------------
// Complete-statement test
// ---------------------------------------------------------------------------------

// Classes of the items read by ombrex_complete, in the column order of the table.
enum : unsigned char {
  CT_EXPLAIN, CT_CREATE, CT_TEMP, CT_TRIGGER, CT_END, CT_SEMI, CT_WS, CT_OTHER,
};

// States: 0 between statements, 1 after a leading EXPLAIN, 2 after CREATE [TEMP],
// 3 inside an ordinary statement, 4 inside a trigger definition, 5 after a semicolon
// inside a trigger definition, 6 after such a semicolon and the word END.
static const unsigned char completeTransitions[7][8] = {
    /* 0 START   */ {1, 2, 3, 3, 3, 0, 0, 3},
    /* 1 EXPLAIN */ {3, 2, 3, 3, 3, 0, 1, 3},
    /* 2 CREATE  */ {3, 3, 2, 4, 3, 0, 2, 3},
    /* 3 NORMAL  */ {3, 3, 3, 3, 3, 0, 3, 3},
    /* 4 TRIGGER */ {4, 4, 4, 4, 4, 5, 4, 4},
    /* 5 SEMI    */ {4, 4, 4, 4, 6, 5, 5, 4},
    /* 6 END     */ {4, 4, 4, 4, 4, 0, 6, 4},
};

// Classifies the word of n bytes at z (n is its full length).
static int classifyWord(const unsigned char *z, int n) {
  switch (n) {
    case 3:
      if (ombrexStrNICmp((const char *)z, "end", 3) == 0) return CT_END;
      break;
    case 4:
      if (ombrexStrNICmp((const char *)z, "temp", 4) == 0) return CT_TEMP;
      break;
    case 6:
      if (ombrexStrNICmp((const char *)z, "create", 6) == 0) return CT_CREATE;
      break;
    case 7:
      if (ombrexStrNICmp((const char *)z, "explain", 7) == 0) return CT_EXPLAIN;
      if (ombrexStrNICmp((const char *)z, "trigger", 7) == 0) return CT_TRIGGER;
      break;
    case 9:
      if (ombrexStrNICmp((const char *)z, "temporary", 9) == 0) return CT_TEMP;
      break;
  }
  return CT_OTHER;
}

extern "C" int ombrex_complete(const char *zSql) {
  const unsigned char *z = (const unsigned char *)zSql;
  int state = 0;
  if (z == nullptr) return 0;
  while (*z) {
    int token;
    int c = *z;
    if (c == ';') {
      token = CT_SEMI;
      z++;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r') {
      token = CT_WS;
      z++;
    } else if (c == '/' && z[1] == '*') {
      z += 2;
      while (*z && (z[0] != '*' || z[1] != '/')) z++;
      if (*z == 0) return 0;
      z += 2;
      token = CT_WS;
    } else if (c == '-' && z[1] == '-') {
      z += 2;
      while (*z && *z != '\n') z++;
      if (*z == 0) return state == 0;
      z++;
      token = CT_WS;
    } else if (c == '[') {
      z++;
      while (*z && *z != ']') z++;
      if (*z == 0) return 0;
      z++;
      token = CT_OTHER;
    } else if (c == '\'' || c == '"') {
      z++;
      while (*z && *z != c) z++;
      if (*z == 0) return 0;
      z++;
      token = CT_OTHER;
    } else if (scan.isId[c]) {
      const unsigned char *start = z;
      while (scan.isId[*z]) z++;
      // Words that can change the state are only looked at where the state cares.
      token = state == 3 ? CT_OTHER : classifyWord(start, (int)(z - start));
    } else {
      token = CT_OTHER;
      z++;
    }
    state = completeTransitions[state][token];
  }
  return state == 0;
}
