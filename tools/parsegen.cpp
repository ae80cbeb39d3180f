// parsegen: builds the LALR(1) parse tables of the SQL grammar and the C++ code of its
// rule actions.
//
//   parsegen GRAMMAR TOKENS_H OUT_CPP OUT_H
//
// GRAMMAR is the grammar file (engine/sql/parse.grammar); TOKENS_H supplies the numbering
// of the terminals (the TK_ constants), so the tokenizer, the tables and the
// expression node kinds share one definition. The generator
//   - reads the rules (each carrying its number, which must equal its position),
//     the precedence levels, the fallback list, the value type of each symbol and
//     the destructor of each value type;
//   - builds the LR(0) automaton and computes LALR(1) lookaheads by propagation;
//   - resolves shift/reduce conflicts by precedence and associativity, reduce/reduce
//     conflicts by the precedence of the rules where both have one and differ, and
//     every other conflict in favour of the earlier rule (each of those is listed,
//     and their number must match the grammar's %expect);
//   - gives a state that reduces by one rule for two or more lookaheads that
//     reduction as its default action (the rule with the most lookaheads), every
//     other state the error action;
//   - packs the shift and goto entries of all states into one table indexed by
//     offset plus symbol, with a parallel table of the symbol each entry belongs to;
//   - writes the tables, a switch over rule numbers holding the actions, and a
//     switch over symbols that releases an unused value.
// It prints the numbers of states, rules and packed entries, and exits non-zero on
// any error in the grammar or an unexpected number of conflicts.
#include <algorithm>
#include <bitset>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int MAX_SYMBOLS = 256;
using SymbolSet = std::bitset<MAX_SYMBOLS>;

[[noreturn]] void die(const std::string &msg) {
  fprintf(stderr, "parsegen: %s\n", msg.c_str());
  exit(1);
}

std::string readFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot read " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// ---------------------------------------------------------------------------------
// The grammar
// ---------------------------------------------------------------------------------

enum Assoc { NONE, LEFT, RIGHT };

struct Symbol {
  std::string name;
  bool terminal = false;
  int prec = 0;  // 0: no precedence level
  Assoc assoc = NONE;
  int fallback = 0;     // terminals: 0 or the code looked up instead
  std::string member;   // value member of the parser value union; empty: no value
  // Nonterminals:
  std::vector<int> rules;
  bool nullable = false;
  SymbolSet first;
};

struct Rule {
  int number = 0;
  int lhs = 0;
  std::string lhsAlias;
  std::vector<int> rhs;
  std::vector<std::string> rhsAlias;
  int precSym = -1;  // symbol whose level the rule takes; -1 none
  std::string code;
  int line = 0;
};

struct Grammar {
  std::vector<Symbol> symbols;
  std::map<std::string, int> byName;
  int terminalCount = 0;  // terminals are 0 .. terminalCount-1 (the error symbol too)
  int errorSymbol = 0;
  std::vector<Rule> rules;
  std::string include;
  std::map<std::string, std::string> destructors;  // member -> code using $$
  int expectedConflicts = -1;
  int start = -1;
  int noSymbol = 0;  // the marker for "no symbol" (TK_NO_SYMBOL)
};

// Reads the TK_ constants (NAME = value) of the token header.
void readTerminals(Grammar &g, const std::string &text) {
  std::map<std::string, int> values;
  size_t pos = 0;
  while ((pos = text.find("TK_", pos)) != std::string::npos) {
    size_t end = pos + 3;
    while (end < text.size() && (isalnum((unsigned char)text[end]) || text[end] == '_')) end++;
    std::string name = text.substr(pos + 3, end - pos - 3);
    size_t p = end;
    while (p < text.size() && text[p] == ' ') p++;
    if (p < text.size() && text[p] == '=') {
      p++;
      while (p < text.size() && text[p] == ' ') p++;
      if (p < text.size() && isdigit((unsigned char)text[p])) {
        values[name] = atoi(text.c_str() + p);
      }
    }
    pos = end;
  }
  // The terminals are the codes below the error symbol; the constants from the error
  // symbol on (the no-symbol marker, the count) are not terminals.
  auto it = values.find("ERROR_SYMBOL");
  if (it == values.end()) die("the token header defines no TK_ERROR_SYMBOL");
  int errorCode = it->second;
  auto ns = values.find("NO_SYMBOL");
  if (ns == values.end()) die("the token header defines no TK_NO_SYMBOL");
  g.noSymbol = ns->second;
  std::map<int, std::string> codes;
  for (auto &kv : values) {
    if (kv.second >= errorCode) continue;
    if (codes.count(kv.second)) die("token code " + std::to_string(kv.second) + " defined twice");
    codes[kv.second] = kv.first;
  }
  for (int c = 0; c < errorCode; c++) {
    Symbol s;
    s.terminal = true;
    s.name = codes.count(c) ? codes[c] : "UNUSED_" + std::to_string(c);
    g.byName[s.name] = c;
    g.symbols.push_back(s);
  }
  Symbol err;
  err.terminal = true;
  err.name = "error";
  g.byName[err.name] = errorCode;
  g.symbols.push_back(err);
  g.errorSymbol = errorCode;
  g.terminalCount = errorCode + 1;
}

// A small scanner over the grammar file.
struct Lexer {
  const std::string &s;
  size_t p = 0;
  int line = 1;
  explicit Lexer(const std::string &text) : s(text) {}

  [[noreturn]] void fail(const std::string &msg) {
    die("grammar line " + std::to_string(line) + ": " + msg);
  }
  void skipSpace() {
    for (;;) {
      while (p < s.size() && isspace((unsigned char)s[p])) {
        if (s[p] == '\n') line++;
        p++;
      }
      if (p + 1 < s.size() && s[p] == '/' && s[p + 1] == '/') {
        while (p < s.size() && s[p] != '\n') p++;
        continue;
      }
      break;
    }
  }
  bool atEnd() {
    skipSpace();
    return p >= s.size();
  }
  char peek() {
    skipSpace();
    return p < s.size() ? s[p] : 0;
  }
  bool accept(const std::string &lit) {
    skipSpace();
    if (s.compare(p, lit.size(), lit) == 0) {
      p += lit.size();
      return true;
    }
    return false;
  }
  void expect(const std::string &lit) {
    if (!accept(lit)) fail("expected \"" + lit + "\"");
  }
  std::string word() {
    skipSpace();
    size_t b = p;
    while (p < s.size() && (isalnum((unsigned char)s[p]) || s[p] == '_')) p++;
    if (b == p) fail("expected a name");
    return s.substr(b, p - b);
  }
  // A brace-balanced code block; braces inside literals and comments do not count.
  std::string code() {
    skipSpace();
    if (p >= s.size() || s[p] != '{') fail("expected a code block");
    int startLine = line;
    size_t b = ++p;
    int depth = 1;
    while (p < s.size()) {
      char c = s[p];
      if (c == '\n') line++;
      if (c == '"' || c == '\'') {
        p++;
        while (p < s.size() && s[p] != c) {
          if (s[p] == '\\') p++;
          p++;
        }
      } else if (c == '/' && p + 1 < s.size() && s[p + 1] == '/') {
        while (p < s.size() && s[p] != '\n') p++;
        continue;
      } else if (c == '{') {
        depth++;
      } else if (c == '}') {
        if (--depth == 0) {
          std::string out = s.substr(b, p - b);
          p++;
          return out;
        }
      }
      p++;
    }
    line = startLine;
    fail("unterminated code block");
  }
};

int symbolFor(Grammar &g, const std::string &name, Lexer &lx) {
  auto it = g.byName.find(name);
  if (it != g.byName.end()) return it->second;
  if (isupper((unsigned char)name[0])) lx.fail("unknown terminal " + name);
  Symbol s;
  s.name = name;
  g.symbols.push_back(s);
  int id = (int)g.symbols.size() - 1;
  g.byName[name] = id;
  return id;
}

void readGrammar(Grammar &g, const std::string &text) {
  Lexer lx(text);
  int level = 0;
  while (!lx.atEnd()) {
    if (lx.accept("%")) {
      std::string d = lx.word();
      if (d == "include") {
        g.include += lx.code();
      } else if (d == "left" || d == "right") {
        level++;
        while (lx.peek() != '.') {
          int t = symbolFor(g, lx.word(), lx);
          if (!g.symbols[t].terminal) lx.fail("precedence for a nonterminal");
          if (g.symbols[t].prec) lx.fail("second precedence for " + g.symbols[t].name);
          g.symbols[t].prec = level;
          g.symbols[t].assoc = d == "left" ? LEFT : RIGHT;
        }
        lx.expect(".");
      } else if (d == "fallback") {
        int target = symbolFor(g, lx.word(), lx);
        while (lx.peek() != '.') {
          int t = symbolFor(g, lx.word(), lx);
          if (!g.symbols[t].terminal) lx.fail("fallback for a nonterminal");
          if (g.symbols[t].fallback) lx.fail("second fallback for " + g.symbols[t].name);
          g.symbols[t].fallback = target;
        }
        lx.expect(".");
      } else if (d == "type") {
        std::string member = lx.word();
        while (lx.peek() != '.') {
          int n = symbolFor(g, lx.word(), lx);
          if (g.symbols[n].terminal) lx.fail("%type for a terminal");
          if (!g.symbols[n].member.empty()) lx.fail("second %type for " + g.symbols[n].name);
          g.symbols[n].member = member;
        }
        lx.expect(".");
      } else if (d == "destructor") {
        std::string member = lx.word();
        g.destructors[member] = lx.code();
      } else if (d == "expect") {
        std::string n = lx.word();
        g.expectedConflicts = atoi(n.c_str());
        lx.expect(".");
      } else {
        lx.fail("unknown directive %" + d);
      }
      continue;
    }
    // N: lhs(A) ::= rhs(X) ... . [PREC] { code }
    Rule r;
    r.line = lx.line;
    std::string num = lx.word();
    if (!isdigit((unsigned char)num[0])) lx.fail("a rule starts with its number");
    r.number = atoi(num.c_str());
    if (r.number != (int)g.rules.size()) {
      lx.fail("rule " + num + " out of order (expected " + std::to_string(g.rules.size()) + ")");
    }
    lx.expect(":");
    r.lhs = symbolFor(g, lx.word(), lx);
    if (g.symbols[r.lhs].terminal) lx.fail("a terminal on the left of a rule");
    if (lx.accept("(")) {
      r.lhsAlias = lx.word();
      lx.expect(")");
    }
    lx.expect("::=");
    while (lx.peek() != '.') {
      r.rhs.push_back(symbolFor(g, lx.word(), lx));
      std::string alias;
      if (lx.accept("(")) {
        alias = lx.word();
        lx.expect(")");
      }
      r.rhsAlias.push_back(alias);
    }
    lx.expect(".");
    if (lx.accept("[")) {
      r.precSym = symbolFor(g, lx.word(), lx);
      lx.expect("]");
    }
    if (lx.peek() == '{') r.code = lx.code();
    if (g.start < 0) g.start = r.lhs;
    g.symbols[r.lhs].rules.push_back(r.number);
    g.rules.push_back(r);
  }
  // Each nonterminal must be defined; each alias must name a value.
  for (size_t i = g.terminalCount; i < g.symbols.size(); i++) {
    if (g.symbols[i].rules.empty()) die("nonterminal " + g.symbols[i].name + " has no rule");
  }
  for (Rule &r : g.rules) {
    auto where = [&](const std::string &what) {
      die("rule " + std::to_string(r.number) + " (grammar line " + std::to_string(r.line) +
          "): " + what);
    };
    if (!r.lhsAlias.empty() && g.symbols[r.lhs].member.empty()) where("alias for a valueless left side");
    if (r.lhsAlias.empty() && !g.symbols[r.lhs].member.empty()) where("the left side has a value but no alias");
    for (size_t k = 0; k < r.rhs.size(); k++) {
      const Symbol &s = g.symbols[r.rhs[k]];
      if (!r.rhsAlias[k].empty() && !s.terminal && s.member.empty()) {
        where("alias for the valueless " + s.name);
      }
    }
    if (r.precSym < 0) {
      for (int s : r.rhs) {
        if (g.symbols[s].terminal && g.symbols[s].prec) {
          r.precSym = s;
          break;
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------------
// LALR(1) construction
// ---------------------------------------------------------------------------------

void computeFirstSets(Grammar &g) {
  bool changed = true;
  while (changed) {
    changed = false;
    for (const Rule &r : g.rules) {
      Symbol &lhs = g.symbols[r.lhs];
      bool allNullable = true;
      for (int s : r.rhs) {
        const Symbol &x = g.symbols[s];
        if (x.terminal) {
          if (!lhs.first[s]) {
            lhs.first[s] = true;
            changed = true;
          }
          allNullable = false;
          break;
        }
        SymbolSet before = lhs.first;
        lhs.first |= x.first;
        if (before != lhs.first) changed = true;
        if (!x.nullable) {
          allNullable = false;
          break;
        }
      }
      if (allNullable && !lhs.nullable) {
        lhs.nullable = true;
        changed = true;
      }
    }
  }
}

struct Config {
  int rule;
  int dot;
  SymbolSet follow;
  std::vector<int> links;  // configs (global ids) that receive this one's follow set
};

struct State {
  std::vector<int> configs;  // global config ids; the basis comes first
  int basisCount = 0;
  std::map<int, int> gotos;  // symbol -> state
};

struct Automaton {
  std::vector<Config> configs;
  std::vector<State> states;
};

Automaton buildAutomaton(const Grammar &g) {
  Automaton a;
  std::map<std::vector<std::pair<int, int>>, int> byBasis;

  auto addState = [&](std::vector<std::pair<int, int>> basis) -> int {
    std::sort(basis.begin(), basis.end());
    auto it = byBasis.find(basis);
    if (it != byBasis.end()) return it->second;
    int id = (int)a.states.size();
    byBasis[basis] = id;
    State st;
    std::map<std::pair<int, int>, int> local;
    auto addConfig = [&](int rule, int dot) {
      auto key = std::make_pair(rule, dot);
      auto f = local.find(key);
      if (f != local.end()) return f->second;
      int cid = (int)a.configs.size();
      a.configs.push_back(Config{rule, dot, {}, {}});
      local[key] = cid;
      st.configs.push_back(cid);
      return cid;
    };
    for (auto &b : basis) addConfig(b.first, b.second);
    st.basisCount = (int)st.configs.size();
    // Closure, with the lookaheads each closure item gets from the item that
    // brings it in: FIRST of what follows the nonterminal, plus a propagation link
    // when all of that can be empty.
    for (size_t i = 0; i < st.configs.size(); i++) {
      int cid = st.configs[i];
      const Rule &r = g.rules[a.configs[cid].rule];
      int dot = a.configs[cid].dot;
      if (dot >= (int)r.rhs.size()) continue;
      int b = r.rhs[dot];
      if (g.symbols[b].terminal) continue;
      SymbolSet first;
      bool restNullable = true;
      for (size_t k = dot + 1; k < r.rhs.size(); k++) {
        const Symbol &x = g.symbols[r.rhs[k]];
        if (x.terminal) {
          first[r.rhs[k]] = true;
          restNullable = false;
          break;
        }
        first |= x.first;
        if (!x.nullable) {
          restNullable = false;
          break;
        }
      }
      for (int rr : g.symbols[b].rules) {
        int child = addConfig(rr, 0);
        a.configs[child].follow |= first;
        if (restNullable) a.configs[cid].links.push_back(child);
      }
    }
    a.states.push_back(st);
    return id;
  };

  std::vector<std::pair<int, int>> startBasis;
  for (int r : g.symbols[g.start].rules) startBasis.push_back({r, 0});
  addState(startBasis);
  for (size_t c : a.states[0].configs) {
    if (g.rules[a.configs[c].rule].lhs == g.start && a.configs[c].dot == 0) {
      a.configs[c].follow[0] = true;  // END_OF_INPUT
    }
  }

  for (size_t s = 0; s < a.states.size(); s++) {
    // Group the items by the symbol after the dot, in order of first appearance
    // by symbol number so that state numbering is stable.
    std::map<int, std::vector<int>> bySymbol;
    for (int cid : a.states[s].configs) {
      const Config &c = a.configs[cid];
      const Rule &r = g.rules[c.rule];
      if (c.dot < (int)r.rhs.size()) bySymbol[r.rhs[c.dot]].push_back(cid);
    }
    for (auto &kv : bySymbol) {
      std::vector<std::pair<int, int>> basis;
      for (int cid : kv.second) basis.push_back({a.configs[cid].rule, a.configs[cid].dot + 1});
      int target = addState(basis);
      a.states[s].gotos[kv.first] = target;
      // Link each item to its successor in the target's basis.
      for (int cid : kv.second) {
        for (int i = 0; i < a.states[target].basisCount; i++) {
          int t = a.states[target].configs[i];
          if (a.configs[t].rule == a.configs[cid].rule && a.configs[t].dot == a.configs[cid].dot + 1) {
            a.configs[cid].links.push_back(t);
          }
        }
      }
    }
  }

  bool changed = true;
  while (changed) {
    changed = false;
    for (Config &c : a.configs) {
      for (int t : c.links) {
        SymbolSet before = a.configs[t].follow;
        a.configs[t].follow |= c.follow;
        if (before != a.configs[t].follow) changed = true;
      }
    }
  }
  return a;
}

// ---------------------------------------------------------------------------------
// Actions, conflicts, defaults
// ---------------------------------------------------------------------------------

struct Tables {
  int stateCount = 0;
  int ruleCount = 0;
  int errorAction = 0;
  int acceptAction = 0;
  std::vector<std::map<int, int>> terminalActions;  // per state: terminal -> action
  std::vector<std::map<int, int>> gotoActions;      // per state: nonterminal -> action
  std::vector<int> defaults;
  std::vector<std::string> conflicts;  // resolved without precedence
  int precedenceReduceConflicts = 0;   // reduce/reduce settled by the rules' levels
};

Tables buildActions(const Grammar &g, const Automaton &a) {
  Tables t;
  t.stateCount = (int)a.states.size();
  t.ruleCount = (int)g.rules.size();
  t.errorAction = t.stateCount + t.ruleCount;
  t.acceptAction = t.errorAction + 1;
  t.terminalActions.resize(t.stateCount);
  t.gotoActions.resize(t.stateCount);
  t.defaults.assign(t.stateCount, t.errorAction);

  auto rulePrec = [&](int r) { return g.rules[r].precSym < 0 ? 0 : g.symbols[g.rules[r].precSym].prec; };
  auto ruleText = [&](int r) {
    std::string s = std::to_string(r) + " " + g.symbols[g.rules[r].lhs].name + " ::=";
    for (int x : g.rules[r].rhs) s += " " + g.symbols[x].name;
    return s;
  };

  for (int s = 0; s < t.stateCount; s++) {
    const State &st = a.states[s];
    for (auto &kv : st.gotos) {
      if (g.symbols[kv.first].terminal) {
        t.terminalActions[s][kv.first] = kv.second;
      } else {
        t.gotoActions[s][kv.first] = kv.second;
      }
    }
    if (s == 0) t.gotoActions[0][g.start] = t.acceptAction;

    // Reductions per lookahead, earliest rule first.
    std::map<int, std::vector<int>> reduces;
    for (int cid : st.configs) {
      const Config &c = a.configs[cid];
      if (c.dot != (int)g.rules[c.rule].rhs.size()) continue;
      for (int la = 0; la < g.terminalCount; la++) {
        if (c.follow[la]) reduces[la].push_back(c.rule);
      }
    }
    for (auto &kv : reduces) {
      int la = kv.first;
      std::vector<int> rs = kv.second;
      std::sort(rs.begin(), rs.end());
      int win = rs[0];
      for (size_t i = 1; i < rs.size(); i++) {
        int other = rs[i];
        int pw = rulePrec(win), po = rulePrec(other);
        if (pw && po && pw != po) {
          if (po > pw) win = other;
          t.precedenceReduceConflicts++;
        } else {
          // win is the earlier rule.
          t.conflicts.push_back("state " + std::to_string(s) + ", lookahead " +
                                g.symbols[la].name + ": reduce " + ruleText(win) +
                                " over reduce " + ruleText(other));
        }
      }
      auto sh = t.terminalActions[s].find(la);
      if (sh == t.terminalActions[s].end()) {
        t.terminalActions[s][la] = t.stateCount + win;
        continue;
      }
      int pr = rulePrec(win);
      int pl = g.symbols[la].prec;
      if (pr && pl) {
        bool shift = pl > pr || (pl == pr && g.symbols[la].assoc == RIGHT);
        if (!shift) t.terminalActions[s][la] = t.stateCount + win;
        continue;
      }
      // No precedence: the earlier of the reduced rule and the rules that shift.
      int shiftRule = 1 << 30;
      for (int cid : st.configs) {
        const Config &c = a.configs[cid];
        const Rule &r = g.rules[c.rule];
        if (c.dot < (int)r.rhs.size() && r.rhs[c.dot] == la) shiftRule = std::min(shiftRule, c.rule);
      }
      bool reduce = win < shiftRule;
      t.conflicts.push_back("state " + std::to_string(s) + ", lookahead " + g.symbols[la].name +
                            ": " + (reduce ? "reduce " + ruleText(win) + " over shift for " + ruleText(shiftRule)
                                           : "shift for " + ruleText(shiftRule) + " over reduce " + ruleText(win)));
      if (reduce) t.terminalActions[s][la] = t.stateCount + win;
    }

    // Default reduction: the rule reduced for the most lookaheads, if at least two.
    std::map<int, int> count;
    for (auto &kv : t.terminalActions[s]) {
      if (kv.second >= t.stateCount && kv.second < t.errorAction) count[kv.second]++;
    }
    int best = -1, bestCount = 1;
    for (auto &kv : count) {
      if (kv.second > bestCount) {
        best = kv.first;
        bestCount = kv.second;
      }
    }
    if (best >= 0) {
      t.defaults[s] = best;
      for (auto it = t.terminalActions[s].begin(); it != t.terminalActions[s].end();) {
        if (it->second == best) {
          it = t.terminalActions[s].erase(it);
        } else {
          ++it;
        }
      }
    }
  }
  return t;
}

// ---------------------------------------------------------------------------------
// Packing
// ---------------------------------------------------------------------------------

constexpr int NO_OFFSET = -32768;

struct Packed {
  std::vector<int> action;
  std::vector<int> lookahead;
  std::vector<int> shiftOffset;
  std::vector<int> reduceOffset;
};

Packed pack(const Grammar &g, const Tables &t) {
  Packed p;
  int noSymbol = g.noSymbol;
  p.shiftOffset.assign(t.stateCount, NO_OFFSET);
  p.reduceOffset.assign(t.stateCount, NO_OFFSET);
  struct Set {
    int state;
    bool terminals;
    const std::map<int, int> *entries;
  };
  std::vector<Set> sets;
  for (int s = 0; s < t.stateCount; s++) {
    if (!t.terminalActions[s].empty()) sets.push_back({s, true, &t.terminalActions[s]});
    if (!t.gotoActions[s].empty()) sets.push_back({s, false, &t.gotoActions[s]});
  }
  std::stable_sort(sets.begin(), sets.end(),
                   [](const Set &x, const Set &y) { return x.entries->size() > y.entries->size(); });
  std::set<int> usedOffsets[2];
  std::map<std::pair<bool, std::map<int, int>>, int> placed;
  for (const Set &set : sets) {
    auto key = std::make_pair(set.terminals, *set.entries);
    int offset;
    auto found = placed.find(key);
    if (found != placed.end()) {
      offset = found->second;
    } else {
      int lo = set.entries->begin()->first;
      for (offset = -lo;; offset++) {
        if (usedOffsets[set.terminals].count(offset)) continue;
        bool fits = true;
        for (auto &kv : *set.entries) {
          int i = offset + kv.first;
          if (i < (int)p.lookahead.size() && p.lookahead[i] != noSymbol) {
            fits = false;
            break;
          }
        }
        if (fits) break;
      }
      for (auto &kv : *set.entries) {
        int i = offset + kv.first;
        if (i >= (int)p.lookahead.size()) {
          p.lookahead.resize(i + 1, noSymbol);
          p.action.resize(i + 1, t.errorAction);
        }
        p.lookahead[i] = kv.first;
        p.action[i] = kv.second;
      }
      usedOffsets[set.terminals].insert(offset);
      placed[key] = offset;
    }
    (set.terminals ? p.shiftOffset : p.reduceOffset)[set.state] = offset;
  }
  return p;
}

// Checks the packed tables against the unpacked ones, as the parser looks them up.
void verify(const Grammar &g, const Tables &t, const Packed &p) {
  auto lookup = [&](int offset, int sym) -> int {
    if (offset == NO_OFFSET) return -1;
    int i = offset + sym;
    if (i < 0 || i >= (int)p.action.size() || p.lookahead[i] != sym) return -1;
    return p.action[i];
  };
  for (int s = 0; s < t.stateCount; s++) {
    for (int la = 0; la < g.terminalCount; la++) {
      auto it = t.terminalActions[s].find(la);
      int want = it == t.terminalActions[s].end() ? -1 : it->second;
      if (lookup(p.shiftOffset[s], la) != want) die("packing error at state " + std::to_string(s));
    }
    for (auto &kv : t.gotoActions[s]) {
      if (lookup(p.reduceOffset[s], kv.first) != kv.second) die("packing error (goto)");
    }
  }
}

// ---------------------------------------------------------------------------------
// Output
// ---------------------------------------------------------------------------------

bool isWordChar(char c) { return isalnum((unsigned char)c) || c == '_'; }

// Replaces whole-word occurrences of each alias, outside string and character
// literals, by the expression that reaches its value.
std::string substitute(const std::string &code, const std::map<std::string, std::string> &names) {
  std::string out;
  size_t i = 0;
  while (i < code.size()) {
    char c = code[i];
    if (c == '"' || c == '\'') {
      size_t j = i + 1;
      while (j < code.size() && code[j] != c) {
        if (code[j] == '\\') j++;
        j++;
      }
      out += code.substr(i, j + 1 - i);
      i = j + 1;
      continue;
    }
    if (isWordChar(c) && (i == 0 || !isWordChar(code[i - 1]))) {
      size_t j = i;
      while (j < code.size() && isWordChar(code[j])) j++;
      std::string w = code.substr(i, j - i);
      auto it = names.find(w);
      out += it == names.end() ? w : it->second;
      i = j;
      continue;
    }
    out += c;
    i++;
  }
  return out;
}

std::string destructorCall(const Grammar &g, int sym, const std::string &valueExpr) {
  const std::string &m = g.symbols[sym].member;
  auto it = g.destructors.find(m);
  if (m.empty() || it == g.destructors.end()) return "";
  std::string code = it->second;
  std::string out;
  size_t pos = 0, f;
  while ((f = code.find("$$", pos)) != std::string::npos) {
    out += code.substr(pos, f - pos) + "(" + valueExpr + ")";
    pos = f + 2;
  }
  return out + code.substr(pos);
}

template <typename V>
void emitArray(std::ostream &o, const char *type, const char *name, const V &v) {
  o << "const " << type << " " << name << "[" << v.size() << "] = {";
  for (size_t i = 0; i < v.size(); i++) {
    o << (i % 12 == 0 ? "\n   " : "") << " " << v[i] << ",";
  }
  o << "\n};\n\n";
}

void writeOutput(const Grammar &g, const Tables &t, const Packed &p, const std::string &cppPath,
                 const std::string &hPath) {
  std::ostringstream h;
  h << "// Generated by tools/parsegen from engine/sql/parse.grammar. Do not edit.\n"
    << "// Parse tables of the SQL grammar; read by the parser engine in parse.cpp.\n"
    << "#ifndef OMBREX_PARSE_TABLES_H\n#define OMBREX_PARSE_TABLES_H\n\n"
    << "#include \"sql/parse.h\"\n\n"
    << "// Actions: 0 .. PARSER_STATE_COUNT-1 shift to that state; PARSER_STATE_COUNT + r\n"
    << "// reduce by rule r; then the error action and the accept action.\n"
    << "constexpr int PARSER_STATE_COUNT = " << t.stateCount << ";\n"
    << "constexpr int PARSER_RULE_COUNT = " << t.ruleCount << ";\n"
    << "constexpr int PARSER_ERROR_ACTION = " << t.errorAction << ";\n"
    << "constexpr int PARSER_ACCEPT_ACTION = " << t.acceptAction << ";\n"
    << "constexpr int PARSER_SYMBOL_COUNT = " << g.symbols.size() << ";\n"
    << "constexpr int PARSER_NO_SYMBOL = " << g.noSymbol << ";\n"
    << "constexpr int PARSER_TERMINAL_COUNT = " << g.terminalCount - 1 << ";\n"
    << "constexpr int PARSER_PACKED_COUNT = " << p.action.size() << ";\n"
    << "constexpr int PARSER_NO_OFFSET = " << NO_OFFSET << ";\n\n"
    << "struct ParserRuleInfo {\n  unsigned char lhs;\n  unsigned char rhsCount;\n};\n\n"
    << "extern const unsigned short ombrexParserPackedAction[PARSER_PACKED_COUNT];\n"
    << "extern const unsigned char ombrexParserPackedLookahead[PARSER_PACKED_COUNT];\n"
    << "extern const short ombrexParserShiftOffset[PARSER_STATE_COUNT];\n"
    << "extern const short ombrexParserReduceOffset[PARSER_STATE_COUNT];\n"
    << "extern const unsigned short ombrexParserDefault[PARSER_STATE_COUNT];\n"
    << "extern const ParserRuleInfo ombrexParserRuleInfo[PARSER_RULE_COUNT];\n"
    << "extern const unsigned char ombrexParserFallback[PARSER_TERMINAL_COUNT];\n"
    << "extern const char *const ombrexParserSymbolName[PARSER_SYMBOL_COUNT];\n\n"
    << "#endif  // OMBREX_PARSE_TABLES_H\n";

  std::ostringstream o;
  o << "// Generated by tools/parsegen from engine/sql/parse.grammar. Do not edit.\n"
    << "#include \"sql/parse_tables.h\"\n\n" << g.include << "\n";
  o << "static_assert(PARSER_SYMBOL_COUNT <= 255, \"symbols fit the lookahead table\");\n\n";
  emitArray(o, "unsigned short", "ombrexParserPackedAction", p.action);
  emitArray(o, "unsigned char", "ombrexParserPackedLookahead", p.lookahead);
  emitArray(o, "short", "ombrexParserShiftOffset", p.shiftOffset);
  emitArray(o, "short", "ombrexParserReduceOffset", p.reduceOffset);
  emitArray(o, "unsigned short", "ombrexParserDefault", t.defaults);
  o << "const ParserRuleInfo ombrexParserRuleInfo[" << g.rules.size() << "] = {\n";
  for (const Rule &r : g.rules) o << "    {" << r.lhs << ", " << r.rhs.size() << "},\n";
  o << "};\n\n";
  std::vector<int> fallback;
  for (int i = 0; i < g.terminalCount - 1; i++) fallback.push_back(g.symbols[i].fallback);
  emitArray(o, "unsigned char", "ombrexParserFallback", fallback);
  o << "const char *const ombrexParserSymbolName[" << g.symbols.size() << "] = {\n";
  for (const Symbol &s : g.symbols) o << "    \"" << s.name << "\",\n";
  o << "};\n\n";

  o << "void ombrexParserDestroyValue(int symbol, ParserValue *value) {\n"
    << "  switch (symbol) {\n";
  std::map<std::string, std::vector<int>> byMember;
  for (size_t i = g.terminalCount; i < g.symbols.size(); i++) {
    if (!destructorCall(g, (int)i, "x").empty()) byMember[g.symbols[i].member].push_back((int)i);
  }
  for (auto &kv : byMember) {
    for (int s : kv.second) o << "    case " << s << ":  // " << g.symbols[s].name << "\n";
    o << "      " << destructorCall(g, kv.second[0], "value->" + kv.first) << "\n      break;\n";
  }
  o << "    default:\n      break;\n  }\n}\n\n";

  o << "void ombrexParserRunAction(ParseContext *pParse, int rule, ParserStackEntry *rhs,\n"
    << "                           ParserValue *lhs) {\n"
    << "  (void)pParse;\n  (void)rhs;\n  (void)lhs;\n  switch (rule) {\n";
  for (const Rule &r : g.rules) {
    std::string text = g.symbols[r.lhs].name + " ::=";
    for (int x : r.rhs) text += " " + g.symbols[x].name;
    o << "    case " << r.number << ":  // " << text << "\n";
    std::map<std::string, std::string> names;
    if (!r.lhsAlias.empty()) names[r.lhsAlias] = "lhs->" + g.symbols[r.lhs].member;
    std::string cleanup;
    int n = (int)r.rhs.size();
    for (int k = 0; k < n; k++) {
      const Symbol &s = g.symbols[r.rhs[k]];
      std::string ref = "rhs[" + std::to_string(k) + "].value." + (s.terminal ? "token" : s.member);
      if (!r.rhsAlias[k].empty()) {
        names[r.rhsAlias[k]] = ref;
      } else if (!s.terminal) {
        std::string d = destructorCall(g, r.rhs[k], ref);
        if (!d.empty()) cleanup += "      " + d + "\n";
      }
    }
    if (!r.code.empty()) o << "    {" << substitute(r.code, names) << "}\n";
    o << cleanup << "      break;\n";
  }
  o << "    default:\n      break;\n  }\n}\n";

  auto writeFile = [](const std::string &path, const std::string &text) {
    // Always rewritten, so that the build sees the outputs newer than the grammar.
    std::ofstream out(path, std::ios::binary);
    out << text;
    if (!out) die("cannot write " + path);
  };
  writeFile(hPath, h.str());
  writeFile(cppPath, o.str());
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 5) die("usage: parsegen GRAMMAR TOKENS_H OUT_CPP OUT_H");
  Grammar g;
  readTerminals(g, readFile(argv[2]));
  readGrammar(g, readFile(argv[1]));
  if ((int)g.symbols.size() > g.noSymbol || g.noSymbol > 255) {
    die("the symbols must lie below TK_NO_SYMBOL, which must fit a byte");
  }
  computeFirstSets(g);
  Automaton a = buildAutomaton(g);
  Tables t = buildActions(g, a);
  Packed p = pack(g, t);
  verify(g, t, p);
  for (const std::string &c : t.conflicts) printf("parsegen: conflict resolved without precedence: %s\n", c.c_str());
  printf("parsegen: %d states, %d rules, %zu packed entries, %zu symbols (%d nonterminals), "
         "%d reduce/reduce conflicts settled by precedence, "
         "%zu conflicts resolved without precedence\n",
         t.stateCount, t.ruleCount, p.action.size(), g.symbols.size(),
         (int)g.symbols.size() - g.terminalCount, t.precedenceReduceConflicts,
         t.conflicts.size());
  if (g.expectedConflicts >= 0 && (int)t.conflicts.size() != g.expectedConflicts) {
    die("expected " + std::to_string(g.expectedConflicts) + " conflicts resolved without precedence, found " +
        std::to_string(t.conflicts.size()));
  }
  writeOutput(g, t, p, argv[3], argv[4]);
  return 0;
}
