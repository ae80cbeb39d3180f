// Whole-file helpers for tests of the pager and what sits on it: read and write a file's
// bytes, and build or describe database images in which every page is filled with one
// byte, so that a file's state reads as one character per page ("abc").
#ifndef OMBREX_TESTS_PAGE_FILES_H
#define OMBREX_TESTS_PAGE_FILES_H

#include <string>

namespace ombrex_test {

// The bytes of the file at path, or "<missing>" when it cannot be opened.
std::string ReadFile(const std::string &path);

// Replaces the file at path (created with mode 0600) by data; a failure is a fatal test
// failure.
void WriteFile(const std::string &path, const std::string &data);

// Whether anything exists at path.
bool Exists(const std::string &path);

// Whether a journal at path holds anything to play back: a pager invalidates its journal
// at the end of a transaction (length 0, or a record count of 0) and keeps the file, so
// such a one counts as none.
bool LiveJournal(const std::string &path);

// One page per character of layout: page i filled with layout[i-1].
std::string DbImage(const std::string &layout);

// What the file holds, one character per page (its fill byte), "?" for a page that is not
// filled with one byte throughout, and "+partial" after them for a partial last page.
std::string Layout(const std::string &file);

}  // namespace ombrex_test

#endif  // OMBREX_TESTS_PAGE_FILES_H
