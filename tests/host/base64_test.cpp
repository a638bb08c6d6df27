#include "base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace studora {
namespace {

TEST(Base64, EncodesAndDecodesTheStandardVectors) {
  const std::vector<std::pair<std::string, std::string>> vectors = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\x89PNG\0\xff", 6), "iVBORwD/"},
  };
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(encode_base64(plain), encoded);
    EXPECT_EQ(decode_base64(encoded), plain);
  }
}

// Keys and signatures are read strictly: a stray character or missing padding is an
// error that says where, never a silently shorter result.
TEST(Base64, RefusesWhatIsNotStrictBase64) {
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"Zm9v!mFy", "invalid Base64: unexpected character at offset 4"},
      {"Zm9vYg", "invalid Base64: the input ends before its padding"},
      {"Zm9v\nYmFy", "invalid Base64: unexpected character at offset 4"},
      {"Zg==Zg==", "invalid Base64: unexpected character at offset 4"},
  };
  for (const auto& c : cases) {
    const auto decoded = decode_base64(c.text);
    ASSERT_FALSE(decoded) << c.text;
    EXPECT_EQ(decoded.error().message, c.error) << c.text;
  }
}

}  // namespace
}  // namespace studora
