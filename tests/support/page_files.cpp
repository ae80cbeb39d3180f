/*
 * Moves whole files between disk and strings with plain POSIX calls, and converts page images to
 * and from one character per page. LiveJournal reads through ReadFile and relies on its
 * missing-file marker. DbImage and Layout undo each other, so a layout of "abc" survives the round
 * trip.
 */
#include "page_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "storage/pager.h"

namespace ombrex_test {

std::string ReadFile(const std::string &path) {
  std::string s;
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return "<missing>";
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof(buf))) > 0) s.append(buf, (size_t)n);
  close(fd);
  return s;
}

// Must stay void, because gtest's ASSERT macros return without a value.
void WriteFile(const std::string &path, const std::string &data) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ((ssize_t)data.size(), write(fd, data.data(), data.size()));
  close(fd);
}

bool Exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

bool LiveJournal(const std::string &path) {
  std::string j = ReadFile(path);
  if (j == "<missing>" || j.empty()) return false;
  // A format-3 header whose record count is 0: nothing to restore.
  static const std::string magic3("\xD9\xD5\x05\xF9\x20\xA1\x63\xD6", 8);
  // The count sits in bytes 8 to 11; a non-empty file under 20 bytes, or with another magic, is
  // reported live.
  return !(j.size() >= 20 && j.compare(0, 8, magic3) == 0 && j.compare(8, 4, std::string(4, '\0')) == 0);
}

std::string DbImage(const std::string &layout) {
  std::string s;
  for (char c : layout) s += std::string(OMBREX_PAGE_SIZE, c);
  return s;
}

std::string Layout(const std::string &file) {
  const size_t kPage = OMBREX_PAGE_SIZE;
  std::string s;
  for (size_t i = 0; i + kPage <= file.size(); i += kPage) {
    std::string page = file.substr(i, kPage);
    s += page.find_first_not_of(page[0]) == std::string::npos ? page[0] : '?';
  }
  // Pages of a and b plus 10 odd bytes give "ab+partial".
  if (file.size() % kPage) s += "+partial";
  return s;
}

}  // namespace ombrex_test
