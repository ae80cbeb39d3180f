/*
 * Assembles database images in memory, one field at a time, for tests that need a file with a
 * chosen defect. The writers turn a page number and an offset into a position in one shared byte
 * string and swap integers when the image is in the other byte order. SetNode lays out a whole
 * page through them, while RowKey, Record and SchemaRow produce the key and data texts for its
 * cells. SetNode clears its page first, so damage to single fields has to come after it.
 */
#include "crafted_files.h"

#include <cstring>

#include <gtest/gtest.h>

namespace ombrex_test {

namespace {
const char kHeader[] = "** This file contains an Ombrex 2.1 database **";
constexpr uint32_t kMagic = 0xDAE37528u;
}  // namespace

CraftedFile::CraftedFile(int nPage, bool swapped)
    : swapped_(swapped), bytes_((size_t)nPage * kPage, '\0') {
  // sizeof counts the closing NUL, so the text fills bytes 0 to 47 and the magic follows directly
  // at 48.
  memcpy(&bytes_[0], kHeader, sizeof(kHeader));
  Put32(1, 48, kMagic);
}

void CraftedFile::Put16(int pgno, int offset, uint32_t v) {
  // Pages count from 1: page 2, offset 8 is byte 1032. The position is not checked, so it must lie
  // inside the image.
  size_t at = (size_t)(pgno - 1) * kPage + (size_t)offset;
  uint16_t x = (uint16_t)v;
  if (swapped_) x = (uint16_t)((x >> 8) | (x << 8));
  memcpy(&bytes_[at], &x, 2);
}

void CraftedFile::Put32(int pgno, int offset, uint32_t v) {
  size_t at = (size_t)(pgno - 1) * kPage + (size_t)offset;
  if (swapped_) v = __builtin_bswap32(v);
  memcpy(&bytes_[at], &v, 4);
}

uint32_t CraftedFile::Get32(int pgno, int offset) const {
  return Get32In(bytes_, (size_t)(pgno - 1) * kPage + (size_t)offset, swapped_);
}

uint32_t CraftedFile::Get16(int pgno, int offset) const {
  size_t at = (size_t)(pgno - 1) * kPage + (size_t)offset;
  uint16_t v = 0;
  // A field that runs past the end of the image reads as 0, which also ends a cell chain.
  if (at + 2 <= bytes_.size()) memcpy(&v, bytes_.data() + at, 2);
  return swapped_ ? (uint16_t)((v >> 8) | (v << 8)) : v;
}

std::vector<int> CraftedFile::CellOffsets(int pgno) const {
  std::vector<int> out;
  // The page header holds the first cell's offset at byte 4 and each cell the next one's at its
  // byte 6, with 0 as the end. The limit of 64 stops a chain that loops.
  for (uint32_t at = Get16(pgno, 4); at != 0 && out.size() < 64; at = Get16(pgno, (int)at + 6)) {
    out.push_back((int)at);
  }
  return out;
}

uint32_t Get32In(const std::string &image, size_t offset, bool swapped) {
  uint32_t v = 0;
  if (offset + 4 <= image.size()) memcpy(&v, image.data() + offset, 4);
  return swapped ? __builtin_bswap32(v) : v;
}

void CraftedFile::SetNode(int pgno, uint32_t right, const std::vector<Cell> &cells) {
  size_t base = (size_t)(pgno - 1) * kPage;
  memset(&bytes_[base], 0, kPage);
  Put32(pgno, 0, right);
  int at = 8;
  for (size_t i = 0; i < cells.size(); i++) {
    const Cell &c = cells[i];
    size_t payload = c.key.size() + c.data.size();
    // A failed ASSERT only returns from SetNode and leaves the page half built; the calling test
    // goes on.
    ASSERT_LE(payload, 236u) << "crafted cells keep their payload local";
    // 12 header bytes plus the payload rounded up to 4: a 4-byte key with 9 data bytes takes 12 +
    // 16 = 28, so a cell at 8 is followed by one at 36.
    int size = 12 + (int)((payload + 3) & ~(size_t)3);
    ASSERT_LE(at + size, kPage) << "crafted cells fit their page";
    if (i == 0) Put16(pgno, 4, (uint32_t)at);
    Put32(pgno, at, c.left);
    Put16(pgno, at + 4, (uint32_t)c.key.size());
    Put16(pgno, at + 6, i + 1 < cells.size() ? (uint32_t)(at + size) : 0);
    Put16(pgno, at + 10, (uint32_t)c.data.size());
    memcpy(&bytes_[base + (size_t)at + 12], c.key.data(), c.key.size());
    memcpy(&bytes_[base + (size_t)at + 12 + c.key.size()], c.data.data(), c.data.size());
    at += size;
  }
  // The free block stores its size in its first two bytes; the next two stay zero from the memset.
  // A full page has no block and keeps 0 at offset 6.
  if (at < kPage) {
    Put16(pgno, 6, (uint32_t)at);
    Put16(pgno, at, (uint32_t)(kPage - at));
  }
}

std::string CraftedFile::RowKey(int n) {
  // Flipping the sign bit makes byte order match number order: -1 gives 7F FF FF FF, which sorts
  // before 80 00 00 00 for 0.
  uint32_t k = (uint32_t)n ^ 0x80000000u;
  std::string key(4, '\0');
  for (int i = 0; i < 4; i++) key[(size_t)i] = (char)((k >> (24 - 8 * i)) & 0xFF);
  return key;
}

std::string CraftedFile::Record(const std::vector<std::string> &columns) {
  size_t body = 0;
  for (const std::string &c : columns) body += c.size() + 1;
  // One-byte offsets: the header of N + 1 offsets counts in the total.
  size_t total = columns.size() + 1 + body;
  EXPECT_LE(total, 255u) << "crafted records use one-byte offsets";
  std::string rec;
  // Offsets count from the start of the record. {"a", "bc"} gives offsets 3, 5 and 8, then "a" and
  // "bc" with a NUL each; the last offset is the total length.
  size_t off = columns.size() + 1;
  for (const std::string &c : columns) {
    rec += (char)off;
    off += c.size() + 1;
  }
  rec += (char)off;
  for (const std::string &c : columns) {
    rec += c;
    rec += '\0';
  }
  return rec;
}

std::string CraftedFile::SchemaRow(const std::string &type, const std::string &name,
                                   const std::string &rootpage, const std::string &sql) {
  return Record({type, name, name, rootpage, sql});
}

}  // namespace ombrex_test
