#include "pkg/platform/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace lunbridge::platform {
namespace {

// Line breaks are skipped anywhere; error offsets count the bytes as given.
TEST(DecodeBase64, LineBreaksAndErrorOffsets) {
  struct Case {
    std::string in, want, wantErr;
  };
  const Case cases[] = {
      {"Z29sZA==", "gold", ""},
      {"Z29sZA==\n", "gold", ""},
      {"\r\nZ2\n9s\rZA=\n=", "gold", ""},
      {"\n", "", ""},
      {"Z29s\n*A==", "", "illegal base64 data at input byte 5"},
      {"Z29s\nZA", "", "illegal base64 data at input byte 5"},
      {"Z29s ZA==", "", "illegal base64 data at input byte 4"},
  };
  for (const auto& c : cases) {
    auto [out, err] = DecodeBase64(c.in);
    EXPECT_EQ(err.message(), c.wantErr) << c.in;
    EXPECT_EQ(out, c.want) << c.in;
  }
}

// Each padding, bytes of any value, and one line however long (a line break
// inside a Basic authorization would end the header).
TEST(EncodeBase64, PaddingAndOneLine) {
  std::string long60;
  for (int i = 0; i < 20; ++i) long60 += "YWFh";  // "aaa"
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"g", "Zw=="},
      {"go", "Z28="},
      {"gold", "Z29sZA=="},
      {std::string("\xff\xfe\x00", 3), "//4A"},
      {std::string(60, 'a'), long60},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(EncodeBase64(in), want) << in;
    auto [back, err] = DecodeBase64(want);
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(back, in);
  }
}

}  // namespace
}  // namespace lunbridge::platform
