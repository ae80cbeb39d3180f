/*
 * Gives a test a uniquely named folder and deletes it when the object is destroyed. The
 * constructor settles path_, on which the file helpers and the destructor's cleanup depend. Files
 * are written and read in binary mode, so their bytes pass unchanged.
 */
#include "temp_dir.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace ombrex_test {

TempDir::TempDir() {
  char tmpl[] = "/tmp/ombrex_test_XXXXXX";
  char *p = mkdtemp(tmpl);
  path_ = p ? p : "/tmp";
}

TempDir::~TempDir() {
  // The constructor falls back to /tmp itself when mkdtemp fails; that shared folder must not be
  // emptied.
  if (path_ == "/tmp") return;
  std::error_code ec;
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
  for (const auto &e : std::filesystem::recursive_directory_iterator(path_, ec)) {
    // The iterator enters a folder only on its next step, so the permissions added here come in
    // time for it to be listed.
    if (e.is_directory(ec)) {
      std::filesystem::permissions(e.path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
  }
  std::filesystem::remove_all(path_, ec);
}

void TempDir::WriteFile(const std::string &name, const std::string &content) const {
  std::filesystem::path p = std::filesystem::path(path_) / name;
  std::error_code ec;
  std::filesystem::create_directories(p.parent_path(), ec);
  std::ofstream f(p, std::ios::binary);
  f << content;
}

std::string TempDir::ReadFile(const std::string &name) const {
  std::ifstream f(std::filesystem::path(path_) / name, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace ombrex_test
