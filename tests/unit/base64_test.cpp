/*
 * Checks base64 both ways: encoded texts must decode to the same bytes, and faulty ones must
 * report where they break and what was decoded before.
 */
#include <gtest/gtest.h>

#include <vector>

#include "server/utils/base64.hpp"

using vorn::utils::DecodeBase64;
using vorn::utils::EncodeBase64;

TEST(Base64Test, RoundTripAndFaults) {
  for (const std::string& s : std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\0\xff\x10", 3)}) {
    auto d = DecodeBase64(EncodeBase64(s));
    ASSERT_TRUE(d.Ok) << s;
    EXPECT_EQ(d.Bytes, s);
  }
  EXPECT_EQ(EncodeBase64("foobar"), "Zm9vYmFy");
  EXPECT_EQ(EncodeBase64("fo"), "Zm8=");
  // Bytes count by whole groups of four: "Zm9vYg" stops inside its second group, so the fault is
  // at 6, its length, and "foo" remains. In "Zg==Zg==" the fault is at 4, and the padded group
  // yields nothing.
  struct Case {
    const char* in;
    size_t badAt;
    const char* prefix;  // bytes decoded before the fault
  } bad[] = {
      {"Zm9v!", 4, "foo"}, {"Zm9", 3, ""},     {"Zm9vYg", 6, "foo"}, {"Zm=v", 2, ""},
      {"Zg==Zg==", 4, ""}, {"Zm 9v", 2, ""},  {"Z===", 1, ""},      {"Zg=", 3, ""},
  };
  for (const auto& c : bad) {
    auto d = DecodeBase64(c.in);
    EXPECT_FALSE(d.Ok) << c.in;
    EXPECT_EQ(d.BadAt, c.badAt) << c.in;
    EXPECT_EQ(d.Bytes, c.prefix) << c.in;
    EXPECT_EQ(d.Error(), "illegal base64 data at input byte " + std::to_string(c.badAt));
  }
}
