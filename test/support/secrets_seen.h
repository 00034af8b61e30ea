// The run's secrets: every password, ciphertext, cookie, nonce, token and
// CHAP credential that a simulator handed out or was given, or that a test
// uses, gathered so that NoSecretsInLogs (and the end-to-end suites, over
// the binary's output) can check that none reached a log line.
//
// Register each credential where the test makes it, so that the check
// covers every log line of the run:
//   const Secrets chap{"chap", Secret("chap-user-a1"), Secret("chap-pass-a1"), "", ""};
// Choose values that no log line could hold by chance (not "user" or "p").
#pragma once

#include <string>
#include <vector>

namespace lunbridge::testing {

void AddSecret(const std::string& secret);  // "" is not kept
std::vector<std::string> SecretsSeen();

// `secret`, registered.
inline std::string Secret(std::string secret) {
  AddSecret(secret);
  return secret;
}

}  // namespace lunbridge::testing
