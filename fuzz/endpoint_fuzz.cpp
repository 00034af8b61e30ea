// The endpoint text of the command line: ParseEndpoint, the TCP address
// split with its port check, and the gRPC target of a socket path. Nothing
// is resolved or bound.
#include <cctype>
#include <string>

#include "fuzz/fuzz.h"
#include "pkg/iscsi/libs/utils.h"
#include "pkg/iscsi/listen.h"
#include "pkg/platform/path.h"

namespace {

// gRPC's reading of a socket target: %XX with two hex digits is a byte,
// anything else stays as written.
std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool AllDigits(const std::string& s) {
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return !s.empty();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lunbridge;
  const std::string ep(fuzz::Text(data, size));
  const auto [e, err] = libs::ParseEndpoint(ep);
  if (err) {
    FUZZ_CHECK(err.message() == "Invalid endpoint: " + ep);
    return 0;
  }
  FUZZ_CHECK(!e.address.empty());
  FUZZ_CHECK(e.scheme + "://" + e.address == ep);

  if (e.scheme == "tcp") {
    const auto [hp, herr] = iscsi::SplitHostPort(e.address);
    if (!herr && AllDigits(hp.port)) {
      const std::string digits = hp.port.substr(std::min(hp.port.find_first_not_of('0'), hp.port.size()));
      FUZZ_CHECK(digits.size() <= 5 && (digits.empty() || std::stoul(digits) <= 65535));
    } else if (!herr && !hp.port.empty()) {
      // A service name; never something the resolver reads as a number.
      FUZZ_CHECK(std::isalnum(static_cast<unsigned char>(hp.port.front())));
    }
  } else if (e.scheme == "unix") {
    const std::string path = "/" + e.address;
    const std::string target = iscsi::UnixTarget(path);
    FUZZ_CHECK(target.rfind("unix:", 0) == 0);
    FUZZ_CHECK(PercentDecode(std::string_view(target).substr(5)) == platform::CleanPath(path));
  }
  return 0;
}
