/*
 * Checks base64_encode against fixed pairs covering all three tail lengths, then against one long
 * input for size and line breaks.
 */
#include "support/base/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace support {
namespace {

TEST(Base64, EncodesEveryTailLengthWithPadding) {
  struct Case {
    std::string bytes;
    std::string expected;
  };
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      // High bytes and the two characters beyond the letters and digits.
      {std::string("\xFB\xFF\xBF", 3), "+/+/"},
      {std::string("\x00\x00\x00\x00", 4), "AAAAAA=="},
      {std::string("\x89PNG", 4), "iVBORw=="},
  };
  for (const Case& c : cases) EXPECT_EQ(base64_encode(c.bytes), c.expected) << c.expected;
}

TEST(Base64, LongInputHasNoLineBreaks) {
  // 3000 bytes are 1000 full groups of three, hence 4000 characters; 0x7F7F7F splits into the
  // six-bit values 31, 55, 61 and 63, spelled f39/.
  const std::string encoded = base64_encode(std::string(3000, '\x7F'));
  EXPECT_EQ(encoded.size(), 4000u);
  EXPECT_EQ(encoded.find('\n'), std::string::npos);
  EXPECT_EQ(encoded.substr(0, 8), "f39/f39/");
}

}  // namespace
}  // namespace support
