/*
 * Gathers the run's secrets in one set without duplicates, guarded by a mutex.
 */
#include "test/support/secrets_seen.h"

#include <mutex>
#include <set>

namespace lunbridge::testing {
namespace {

std::mutex mu;
// Built on first use, since constants in other files register secrets before main.
std::set<std::string>& All() {
  static std::set<std::string> s;
  return s;
}

}  // namespace

void AddSecret(const std::string& secret) {
  if (secret.empty()) return;
  std::lock_guard<std::mutex> lock(mu);
  All().insert(secret);
}

std::vector<std::string> SecretsSeen() {
  std::lock_guard<std::mutex> lock(mu);
  return {All().begin(), All().end()};
}

}  // namespace lunbridge::testing
