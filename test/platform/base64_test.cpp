#include "pkg/platform/base64.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace lunbridge::platform
