#include "temp_dir.h"

#include <dirent.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ombrex_test {

TempDir::TempDir() {
  char tmpl[] = "/tmp/ombrex_test_XXXXXX";
  char *p = mkdtemp(tmpl);
  path_ = p ? p : "/tmp";
}

TempDir::~TempDir() {
  if (path_ == "/tmp") return;
  chmod(path_.c_str(), 0700);
  if (DIR *d = opendir(path_.c_str())) {
    while (struct dirent *e = readdir(d)) {
      if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
      std::string f = path_ + "/" + e->d_name;
      if (unlink(f.c_str()) != 0) rmdir(f.c_str());
    }
    closedir(d);
  }
  rmdir(path_.c_str());
}

}  // namespace ombrex_test
