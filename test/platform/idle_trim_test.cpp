#include "pkg/platform/idle_trim.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace lunbridge::platform {
namespace {

using std::chrono::milliseconds;

// Waits, bounded, until a trim beyond `count` has run.
bool TrimAfter(uint64_t count) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (IdleTrims() <= count) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return true;
}

// Settles any trim still due from earlier calls, and starts the thread.
uint64_t Settled() {
  const uint64_t before = IdleTrims();
  { IdleCall call; }
  EXPECT_TRUE(TrimAfter(before));
  return IdleTrims();
}

TEST(IdleTrimTest, TrimsOnceWhenTheLastCallInFlightEnds) {
  const uint64_t t0 = Settled();
  std::optional<IdleCall> a(std::in_place), b(std::in_place);
  std::this_thread::sleep_for(3 * kIdleQuiet);
  EXPECT_EQ(IdleTrims(), t0) << "trimmed while calls were in flight";
  a.reset();
  std::this_thread::sleep_for(3 * kIdleQuiet);
  EXPECT_EQ(IdleTrims(), t0) << "trimmed while a call was in flight";
  b.reset();
  ASSERT_TRUE(TrimAfter(t0)) << "no trim after the last call ended";
  std::this_thread::sleep_for(3 * kIdleQuiet);
  EXPECT_EQ(IdleTrims(), t0 + 1) << "trimmed again without a call";
}

TEST(IdleTrimTest, CallsFromManyThreadsEndInATrim) {
  const uint64_t t0 = Settled();
  std::vector<std::thread> ts;
  for (int i = 0; i < 16; ++i) {
    ts.emplace_back([] {
      for (int j = 0; j < 200; ++j) IdleCall call;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_TRUE(TrimAfter(t0));
}

long RssAnonKb() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("RssAnon:", 0) == 0) return std::atol(line.c_str() + 8);
  }
  return -1;
}

TEST(IdleTrimTest, GivesFreedMemoryBack) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator is not glibc's";
#endif
  Settled();
  // 48 MiB in blocks below malloc's mmap threshold, freed all but the last:
  // that one keeps the free space off the top of the heap, where free alone
  // would give it back.
  constexpr size_t kBlock = 16 << 10, kBlocks = 3072;
  std::vector<void*> blocks;
  for (size_t i = 0; i < kBlocks; ++i) {
    blocks.push_back(std::malloc(kBlock));
    std::memset(blocks.back(), 1, kBlock);
  }
  for (size_t i = 0; i + 1 < kBlocks; ++i) std::free(blocks[i]);
  const long held = RssAnonKb();
  const uint64_t t0 = IdleTrims();
  { IdleCall call; }
  ASSERT_TRUE(TrimAfter(t0));
  const long after = RssAnonKb();
  std::free(blocks.back());
  EXPECT_LT(after, held - 32 * 1024) << "RssAnon " << held << " kB before the trim, " << after << " kB after";
}

}  // namespace
}  // namespace lunbridge::platform
