// Loader of the data-driven shell cases (format in shell_cases.h).
#include "shell_cases.h"

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace ombrex_test {

// Splits at spaces only. Quotes may start inside a word and are dropped, so a'b c'd is the single
// word ab cd, and '' gives an empty word. There are no escapes, and an unclosed quote runs to the
// end of the line.
std::vector<std::string> SplitArgs(const std::string &line) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') i++;
    if (i >= line.size()) break;
    std::string w;
    while (i < line.size() && line[i] != ' ') {
      if (line[i] == '\'' || line[i] == '"') {
        char q = line[i++];
        while (i < line.size() && line[i] != q) w += line[i++];
        if (i < line.size()) i++;
      } else {
        w += line[i++];
      }
    }
    words.push_back(w);
  }
  return words;
}

static bool startsWith(const std::string &s, const std::string &prefix) {
  // compare clamps the range to the length of s, so a line shorter than the prefix simply does not
  // match.
  return s.compare(0, prefix.size(), prefix) == 0;
}

// Reads one file line by line. cur is the case being filled and section the string that receives
// content lines; while section is null, lines are read as args, status, comments or blanks.
static void loadFile(const std::filesystem::path &path, std::vector<ShellCase> &cases) {
  std::ifstream f(path, std::ios::binary);
  std::string stem = path.stem().string();
  ShellCase *cur = nullptr;
  std::string *section = nullptr;
  bool noeol = false;
  auto closeSection = [&]() {
    // Every content line is stored with a newline, so noeol has to take the last one off when the
    // section ends.
    if (section != nullptr && noeol && !section->empty() && section->back() == '\n') {
      section->pop_back();
    }
    section = nullptr;
    noeol = false;
  };
  // A malformed line becomes a case of its own, so it shows up in the loaded list instead of being
  // skipped silently.
  auto complain = [&](int lineNo, const std::string &what) {
    ShellCase c;
    c.file = stem;
    c.name = "malformed line " + std::to_string(lineNo);
    c.line = lineNo;
    c.err = what;
    cases.push_back(c);
  };
  std::string line;
  int lineNo = 0;
  bool lastEmpty = false;
  while (std::getline(f, line)) {
    lineNo++;
    bool wasEmpty = lastEmpty;
    lastEmpty = line.empty();
    if (startsWith(line, "=== ")) {
      // One empty line before a case header separates the cases.
      if (section != nullptr && wasEmpty && !section->empty()) section->pop_back();
      // Runs after the separator is dropped and before cases grows: a noeol section holding "a"
      // and an empty line goes from "a\n\n" to "a\n" to "a".
      closeSection();
      ShellCase c;
      c.file = stem;
      c.name = line.substr(4);
      c.line = lineNo;
      cases.push_back(c);
      cur = &cases.back();
      continue;
    }
    std::vector<std::string> w;
    if (startsWith(line, "--- ")) w = SplitArgs(line.substr(4));
    bool noeolHeader = !w.empty() && w.back() == "noeol";
    if (noeolHeader) w.pop_back();
    // A line starting with dashes that fits none of these forms is not a header: inside a section
    // it is kept as content, outside it is reported as unknown.
    bool isHeader = (w.size() == 1 && (w[0] == "stdin" || w[0] == "stdout" || w[0] == "stderr")) ||
                    (w.size() == 2 && (w[0] == "file" || w[0] == "result"));
    if (isHeader) {
      closeSection();
      noeol = noeolHeader;
      if (cur == nullptr) {
        complain(lineNo, "section before the first case");
      } else if (w[0] == "stdin") {
        section = &cur->input;
      } else if (w[0] == "stdout") {
        section = &cur->out;
      } else if (w[0] == "stderr") {
        section = &cur->err;
      } else if (w[0] == "file") {
        cur->files.emplace_back(w[1], "");
        section = &cur->files.back().second;
      } else {
        cur->results.emplace_back(w[1], "");
        section = &cur->results.back().second;
      }
      continue;
    }
    // Comes before the checks below, so within a section blank lines and lines starting with # are
    // content, and args and status count only ahead of the case's first section.
    if (section != nullptr) {
      *section += line;
      *section += '\n';
      continue;
    }
    if (line.empty() || line[0] == '#') continue;
    if (cur != nullptr && startsWith(line, "args:")) {
      cur->args = SplitArgs(line.substr(5));
    } else if (cur != nullptr && startsWith(line, "status: ")) {
      cur->status = atoi(line.c_str() + 8);
    } else {
      complain(lineNo, "unknown header: " + line);
    }
  }
  closeSection();
}

std::vector<ShellCase> LoadShellCases(const std::string &dir) {
  std::vector<std::filesystem::path> paths;
  std::error_code ec;
  // Passing ec makes a directory that cannot be opened yield an empty list instead of an
  // exception.
  for (const auto &e : std::filesystem::directory_iterator(dir, ec)) {
    if (e.path().extension() == ".test") paths.push_back(e.path());
  }
  // Directory iteration has no specified order; sorting keeps the case order the same from run to
  // run.
  std::sort(paths.begin(), paths.end());
  std::vector<ShellCase> cases;
  for (const auto &p : paths) loadFile(p, cases);
  return cases;
}

// gtest finds this function by argument-dependent lookup when it prints a ShellCase value.
void PrintTo(const ShellCase &c, std::ostream *os) {
  *os << c.file << ".test:" << c.line << " (" << c.name << ")";
}

std::string ShellCaseDir() {
  const char *z = getenv("OMBREX_SQL_DIR");
  // A variable set to an empty string counts as unset.
  if (z != nullptr && z[0] != 0) return z;
  // Listing the tests at build time happens without the test environment.
  return (std::filesystem::path(__FILE__).parent_path().parent_path() / "sql").string();
}

std::string ShellPath() {
  const char *z = getenv("OMBREX_SHELL");
  return z ? z : "";
}

}  // namespace ombrex_test
