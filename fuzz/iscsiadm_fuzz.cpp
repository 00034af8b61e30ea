// iscsiadm's output as the node layer reads it: the session listing and
// the interface record's transport name.
#include <string>

#include "fuzz/fuzz.h"
#include "pkg/iscsi/tools/sessions.h"

namespace {

// The first match of "iface.transport_name = (.*)\n" where "." is any
// character but a line feed, an invalid byte counting as one character.
std::optional<std::string> TransportReference(std::string_view out) {
  static constexpr std::string_view kAfterDot = "transport_name = ";
  for (size_t i = 0; i + 5 + 1 + kAfterDot.size() <= out.size(); ++i) {
    if (out.substr(i, 5) != "iface" || out[i + 5] == '\n' || out.substr(i + 6, kAfterDot.size()) != kAfterDot) {
      continue;
    }
    const size_t value = i + 6 + kAfterDot.size();
    const size_t end = out.find('\n', value);
    // No line feed after this place means none after any later place.
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(out.substr(value, end - value));
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lunbridge;
  const std::string out(fuzz::Text(data, size));

  size_t lines = 1;
  for (const char c : out) lines += c == '\n';
  const auto sessions = tools::parseSessions(out);
  FUZZ_CHECK(sessions.size() <= lines);
  for (const auto& s : sessions) {
    FUZZ_CHECK(!s.IQN.empty());
    FUZZ_CHECK(s.Portal.find(',') == std::string::npos);
    FUZZ_CHECK(s.Protocol.find(':') == std::string::npos);
  }

  const auto want = TransportReference(out);
  const std::string got = tools::extractTransportName(out);
  FUZZ_CHECK(got == (want ? (want->empty() ? "tcp" : *want) : ""));
  return 0;
}
