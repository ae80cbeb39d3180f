// The process-wide generator: seeded once, lazily, from the OS layer; an RC4 keystream
// whose drawing starts from the j left by the key schedule.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include "fault_os.h"
#include "os/random.h"
#include "util/testhooks.h"

namespace {

using ombrex_test::FaultOs;
using ombrex_test::OsOp;

// The generator written out independently from its definition.
std::vector<unsigned char> Keystream(const std::string &key, int n) {
  unsigned char s[256];
  unsigned i = 0, j = 0;
  for (int x = 0; x < 256; x++) s[x] = (unsigned char)x;
  for (int x = 0; x < 256; x++) {
    j = (j + s[x] + (unsigned char)key[(size_t)x]) & 0xff;
    std::swap(s[x], s[j]);
  }
  std::vector<unsigned char> out;
  for (int k = 0; k < n; k++) {
    i = (i + 1) & 0xff;
    unsigned t = s[i];
    j = (j + t) & 0xff;
    s[i] = s[j];
    s[j] = (unsigned char)t;
    out.push_back(s[(t + s[i]) & 0xff]);
  }
  return out;
}

std::vector<unsigned char> Draw(int n) {
  std::vector<unsigned char> v((size_t)n);
  ombrexRandomness(n, v.data());
  return v;
}

TEST(Random, FollowsTheKeystreamOfItsSeed) {
  FaultOs os;
  std::string seeds[2] = {std::string(256, '\0'), std::string(256, '\0')};
  for (int x = 0; x < 256; x++) seeds[1][(size_t)x] = (char)(x * 7 + 3);
  for (const std::string &seed : seeds) {
    os.SetFixedSeed(seed);
    ombrexTestRandomReset();
    // Drawn in pieces: the state carries over between calls.
    std::vector<unsigned char> got = Draw(5), rest = Draw(59);
    got.insert(got.end(), rest.begin(), rest.end());
    EXPECT_EQ(Keystream(seed, 64), got);
  }
  EXPECT_EQ(2, os.Calls(OsOp::RandomSeed)) << "seeded once per reset";
  ombrexTestRandomReset();
}

TEST(Random, ZeroBytesDrawNothingAndDoNotSeed) {
  FaultOs os;
  ombrexTestRandomReset();
  unsigned char buf[4] = {1, 2, 3, 4};
  ombrexRandomness(0, buf);
  EXPECT_EQ(0, os.Calls(OsOp::RandomSeed));
  EXPECT_EQ(1, buf[0]);
  Draw(1);
  EXPECT_EQ(1, os.Calls(OsOp::RandomSeed));
  ombrexTestRandomReset();
}

TEST(Random, ConcurrentDrawsShareOneStream) {
  FaultOs os;
  std::string seed(256, '\x11');
  os.SetFixedSeed(seed);
  ombrexTestRandomReset();
  std::vector<unsigned char> a, b;
  auto work = [](std::vector<unsigned char> *out) {
    for (int k = 0; k < 500; k++) {
      unsigned char c;
      ombrexRandomness(1, &c);
      out->push_back(c);
    }
  };
  std::thread t1(work, &a), t2(work, &b);
  t1.join();
  t2.join();
  // Together the two threads consumed exactly the first 1000 bytes of the stream.
  std::vector<int> want(256), got(256);
  for (unsigned char c : Keystream(seed, 1000)) want[c]++;
  for (unsigned char c : a) got[c]++;
  for (unsigned char c : b) got[c]++;
  EXPECT_EQ(want, got);
  ombrexTestRandomReset();
}

}  // namespace
