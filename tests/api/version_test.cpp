// The header's compile-time version agrees with the library's run-time version.
#include <gtest/gtest.h>

#include <string>

#include "ombrex.h"

TEST(Version, HeaderMacrosMatchTheLibrary) {
  EXPECT_STREQ(OMBREX_VERSION, ombrex_libversion());
  EXPECT_STREQ(OMBREX_VERSION, ombrex_version);
  int major = 0, minor = 0, patch = 0;
  ASSERT_EQ(3, sscanf(ombrex_version, "%d.%d.%d", &major, &minor, &patch));
  EXPECT_EQ(major * 1000000 + minor * 1000 + patch, OMBREX_VERSION_NUMBER);
}
