// Builders of small damaged or unusual database files for the tests of hostile input: a
// file image is assembled field by field in a chosen byte order, so that each fixture
// shows in a few lines which field is wrong.
#ifndef OMBREX_TESTS_CRAFTED_FILES_H
#define OMBREX_TESTS_CRAFTED_FILES_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace ombrex_test {

// A database image under construction: pages of 1024 bytes numbered from 1, integers
// written in the host's byte order or, with swapped set, in the other one.
class CraftedFile {
 public:
  static constexpr int kPage = 1024;
  // nPage pages, all zero except page 1, which gets the header text and the magic.
  CraftedFile(int nPage, bool swapped);
  // An existing image (a sound file written by the engine, to be damaged in one field).
  CraftedFile(std::string image, bool swapped) : swapped_(swapped), bytes_(std::move(image)) {}

  // Meta value `slot` (1..9) on page 1.
  void SetMeta(int slot, uint32_t value) { Put32(1, 60 + 4 * (slot - 1), value); }
  // The free-list head and count on page 1.
  void SetFreeList(uint32_t head, uint32_t count) {
    Put32(1, 52, head);
    Put32(1, 56, count);
  }

  // Makes page pgno a node with the given right child and leaf cells whose keys and data
  // are the given texts (payloads of at most 236 bytes); left children from lefts (0 for
  // none). Cells are packed from offset 8; one free block takes the rest.
  struct Cell {
    uint32_t left;
    std::string key;
    std::string data;
  };
  void SetNode(int pgno, uint32_t right, const std::vector<Cell> &cells);
  // A schema-table row (the record format of the virtual machine: a text per column,
  // type, name, tbl_name, rootpage, sql) for the cell data of page 2.
  static std::string SchemaRow(const std::string &type, const std::string &name,
                               const std::string &rootpage, const std::string &sql);
  // The key of row number n in a table (big-endian with the sign bit flipped).
  static std::string RowKey(int n);
  // A row record of the given column texts.
  static std::string Record(const std::vector<std::string> &columns);

  void Put16(int pgno, int offset, uint32_t v);
  void Put32(int pgno, int offset, uint32_t v);
  uint32_t Get16(int pgno, int offset) const;
  uint32_t Get32(int pgno, int offset) const;
  // Offsets of the cells of node page pgno, in key order (along its cell chain).
  std::vector<int> CellOffsets(int pgno) const;
  const std::string &bytes() const { return bytes_; }

 private:
  bool swapped_;
  std::string bytes_;
};

// Reads a 32-bit field of a file image in the given byte order.
uint32_t Get32In(const std::string &image, size_t offset, bool swapped);

}  // namespace ombrex_test

#endif  // OMBREX_TESTS_CRAFTED_FILES_H
