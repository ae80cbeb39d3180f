// A fresh directory under /tmp for one test, removed with everything in it (one level)
// when the object goes away.
#ifndef OMBREX_TEST_TEMP_DIR_H
#define OMBREX_TEST_TEMP_DIR_H

#include <string>

namespace ombrex_test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  const std::string &path() const { return path_; }
  // path() + "/" + name.
  std::string File(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace ombrex_test

#endif  // OMBREX_TEST_TEMP_DIR_H
