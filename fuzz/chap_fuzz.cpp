// The CHAP secret parsers of the node-publish secrets: what they accept,
// that a failure never hands back part of the credentials, and that no log
// line carries the password.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>

#include "fuzz/fuzz.h"
#include "pkg/iscsi/libs/iscsi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lunbridge;
  FuzzedDataProvider in(data, size);
  const bool session_on = in.ConsumeBool();
  const bool discovery_on = in.ConsumeBool();
  libs::SecretMap secrets;
  const std::optional<std::string> user =
      in.ConsumeBool() ? std::optional(fuzz::Plain(in.ConsumeRandomLengthString(64))) : std::nullopt;
  std::optional<std::string> password;
  // Three cases matter: no password, an empty one, and one starting with the mark. Plain strips
  // the mark from the user name and the filler entries, so none of them can contain the password
  // by chance.
  if (in.ConsumeBool()) password = in.ConsumeBool() ? fuzz::kSecretMark + in.ConsumeRandomLengthString(64) : "";
  if (user) secrets["chapusername"] = *user;
  if (password) secrets["chappassword"] = *password;
  while (in.remaining_bytes() > 0) {
    std::string key = fuzz::Plain(in.ConsumeRandomLengthString(16));
    std::string value = fuzz::Plain(in.ConsumeRandomLengthString(16));
    // Filler must not replace the two CHAP keys, or user and password would no longer describe the
    // map that the checks below judge.
    if (key != "chapusername" && key != "chappassword") secrets[std::move(key)] = std::move(value);
  }
  // The watch has to start before the parsers run, since lines logged earlier are not examined.
  fuzz::LeakWatch::Watch(password.value_or(""));

  const tools::Secrets chap{"chap", user.value_or(""), password.value_or(""), "", ""};

  const auto [session, serr] = libs::ParseSessionSecret(secrets, session_on);
  if (!session_on || secrets.empty()) {
    FUZZ_CHECK(!serr && session == tools::Secrets{});
  } else if (user && !user->empty() && password && !password->empty()) {
    FUZZ_CHECK(!serr && session == chap);
  } else {
    // A map holding only unrelated keys ends here, whereas an empty map is no error even with CHAP
    // on.
    FUZZ_CHECK(serr && session == tools::Secrets{});
  }

  const auto [discovery, derr] = libs::ParseDiscoverySecret(secrets, discovery_on);
  if (!discovery_on || secrets.empty()) {
    // Discovery asks only that both keys exist: an empty user name and password fail the session
    // check above but are accepted here.
    FUZZ_CHECK(!derr && discovery == tools::Secrets{});
  } else if (user && password) {
    FUZZ_CHECK(!derr && discovery == chap);
  } else {
    FUZZ_CHECK(derr && discovery == tools::Secrets{});
  }

  FUZZ_CHECK_NO_LEAK();
  FUZZ_CHECK(!fuzz::LeakWatch::Holds(serr.message()) && !fuzz::LeakWatch::Holds(derr.message()));
  return 0;
}
