// A fresh directory under /tmp for one test, removed with everything in it when the
// object goes away (folders made read-only by the test included).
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
  // Writes a file (relative to the directory, parent folders created) with exactly
  // this content.
  void WriteFile(const std::string &name, const std::string &content) const;
  // Returns the content of a file relative to the directory ("" when missing).
  std::string ReadFile(const std::string &name) const;

 private:
  std::string path_;
};

}  // namespace ombrex_test

#endif  // OMBREX_TEST_TEMP_DIR_H
