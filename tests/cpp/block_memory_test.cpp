// Large blocks: contents kept across resizes, freed blocks cached within the bound and reused, a
// request the cache cannot serve returning cached memory first, the cache kept for the next blocks
// and given back once unused for a moment (in a forked child too), a mapping that fails retried
// after the cache is given back, and freed blocks and the bytes past a block's end poisoned for
// AddressSanitizer.
#include "core/runtime/block_memory.hpp"
#include "tests/cpp/in_child.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <thread>
#include <vector>

using namespace libtavo;

namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

void Fill(void* block, std::size_t bytes, std::uint8_t seed) {
  auto* p = static_cast<std::uint8_t*>(block);
  for (std::size_t i = 0; i < bytes; i += 4093) p[i] = static_cast<std::uint8_t>(seed + i / 4093);
  p[bytes - 1] = seed;
}

bool Holds(const void* block, std::size_t bytes, std::uint8_t seed) {
  const auto* p = static_cast<const std::uint8_t*>(block);
  for (std::size_t i = 0; i < bytes; i += 4093)
    if (p[i] != static_cast<std::uint8_t>(seed + i / 4093)) return false;
  return p[bytes - 1] == seed;
}

// A mapped block in use for the test's length: the cache keeps what the test frees.
class CachingBlockMemory : public ::testing::Test {
 protected:
  void SetUp() override { kept_ = AllocateBlock(kMappedFrom); }
  void TearDown() override { FreeBlock(kept_); }

 private:
  void* kept_ = nullptr;
};

// Polls for at most `seconds` until the cache is empty.
bool CacheEmptiesWithin(double seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (CachedBlockBytes() != 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return CachedBlockBytes() == 0;
}

// Waits (five seconds at most) until every other thread of the process sleeps: under
// AddressSanitizer a thread maps memory as it starts, which fails once the process is over an
// address-space limit.
void UntilOtherThreadsSleep() {
  const std::string self = std::to_string(gettid());
  for (int tries = 0; tries < 500; ++tries) {
    bool asleep = true;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      if (task.path().filename() == self) continue;
      std::ifstream stat(task.path() / "stat");
      std::string line;
      std::getline(stat, line);
      const auto name_end = line.rfind(')');
      if (name_end != std::string::npos && name_end + 2 < line.size() && line[name_end + 2] != 'S') asleep = false;
    }
    if (asleep) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::size_t VmSize() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmSize:", 0) == 0) return std::stoul(line.substr(7)) << 10;
  return 0;
}

}  // namespace

TEST(BlockMemory, ResizeKeepsTheContents) {
  // From malloc to a mapping, a mapping grown and shrunk, back below the mapping size.
  void* block = AllocateBlock(1000);
  Fill(block, 1000, 3);
  for (std::size_t bytes : {3 * kMiB, 40 * kMiB, 5 * kMiB + 17}) {
    block = ResizeBlock(block, bytes);
    EXPECT_TRUE(Holds(block, 1000, 3)) << bytes;
  }
  Fill(block, 5 * kMiB, 9);
  block = ResizeBlock(block, 64 * kMiB);
  EXPECT_TRUE(Holds(block, 5 * kMiB, 9));
  block = ResizeBlock(block, 100);
  EXPECT_EQ(static_cast<std::uint8_t*>(block)[0], 9);
  FreeBlock(block);
}

TEST_F(CachingBlockMemory, FreedBlocksServeLaterRequests) {
  std::vector<void*> blocks;
  for (int i = 0; i < 4; ++i) blocks.push_back(AllocateBlock(8 * kMiB));
  const std::size_t before = CachedBlockBytes();
  for (void* b : blocks) FreeBlock(b);
  const std::size_t cached = CachedBlockBytes();
  EXPECT_GE(cached, before + 32 * kMiB);
  // Two requests of half a block each come out of the cache.
  void* a = AllocateBlock(4 * kMiB);
  void* b = AllocateBlock(4 * kMiB);
  EXPECT_LE(CachedBlockBytes(), cached - 8 * kMiB);
  Fill(a, 4 * kMiB, 1);
  Fill(b, 4 * kMiB, 2);
  EXPECT_TRUE(Holds(a, 4 * kMiB, 1));
  FreeBlock(a);
  FreeBlock(b);
}

TEST_F(CachingBlockMemory, CacheStaysWithinItsBound) {
  std::vector<void*> blocks;
  for (std::size_t total = 0; total < 2 * kCachedBytes; total += 48 * kMiB) blocks.push_back(AllocateBlock(48 * kMiB));
  for (void* b : blocks) FreeBlock(b);
  EXPECT_LE(CachedBlockBytes(), kCachedBytes);
  EXPECT_GT(CachedBlockBytes(), kCachedBytes / 2);
}

TEST_F(CachingBlockMemory, RequestTheCacheCannotServeReturnsCachedMemory) {
  std::vector<void*> blocks;
  for (int i = 0; i < 6; ++i) blocks.push_back(AllocateBlock(10 * kMiB));
  for (void* b : blocks) FreeBlock(b);
  const std::size_t cached = CachedBlockBytes();
  ASSERT_GE(cached, 60 * kMiB);
  // Larger than everything cached: served by a mapping of its own, and the cache gives up as much.
  void* big = AllocateBlock(cached + 4 * kMiB);
  EXPECT_EQ(CachedBlockBytes(), 0u);
  auto* bytes = static_cast<std::uint8_t*>(big);
  bytes[0] = 1;
  bytes[cached + 4 * kMiB - 1] = 2;
  EXPECT_EQ(bytes[0] + bytes[cached + 4 * kMiB - 1], 3);
  FreeBlock(big);
}

TEST_F(CachingBlockMemory, CacheGoesBackOnceUnusedWhileBlocksAreInUse) {
  FreeBlock(AllocateBlock(32 * kMiB));
  EXPECT_GE(CachedBlockBytes(), 32 * kMiB);
  EXPECT_TRUE(CacheEmptiesWithin(5));
}

TEST(BlockMemory, CacheIsKeptForTheNextBlocksThenGivenBackWhenIdle) {
  void* small = AllocateBlock(1000);  // from malloc: keeps nothing cached
  void* a = AllocateBlock(8 * kMiB);
  void* b = ResizeBlock(AllocateBlock(1000), 20 * kMiB);
  FreeBlock(a);
  FreeBlock(b);
  // The last mapped block is gone, yet the next one comes out of the cache.
  const std::size_t cached = CachedBlockBytes();
  EXPECT_GE(cached, 28 * kMiB);
  void* again = AllocateBlock(16 * kMiB);
  EXPECT_LE(CachedBlockBytes(), cached - 16 * kMiB);
  FreeBlock(again);
  EXPECT_GE(CachedBlockBytes(), cached);
  EXPECT_TRUE(CacheEmptiesWithin(5));
  FreeBlock(small);
}

TEST(BlockMemory, ForkedChildGivesBackItsOwnCache) {
  // The parent's release is due when it forks; the child has no releaser of the parent's.
  FreeBlock(AllocateBlock(8 * kMiB));
  ASSERT_GT(CachedBlockBytes(), 0u);
  EXPECT_TRUE(InChild([] {
    if (CachedBlockBytes() != 0) return false;
    FreeBlock(AllocateBlock(8 * kMiB));
    return CachedBlockBytes() != 0 && CacheEmptiesWithin(5);
  }));
  EXPECT_TRUE(CacheEmptiesWithin(5));
}

TEST(BlockMemory, FailedMappingGivesTheCacheBackAndRetries) {
  EXPECT_TRUE(InChild([] {
    // Three cached regions of 40 MiB kept apart by blocks in use; a block larger than each of them
    // fits under the address-space limit only once all three are unmapped.
    std::vector<void*> regions, apart;
    for (int i = 0; i < 3; ++i) {
      regions.push_back(AllocateBlock(40 * kMiB));
      apart.push_back(AllocateBlock(kMappedFrom));
    }
    for (void* r : regions) FreeBlock(r);
    UntilOtherThreadsSleep();  // the cache's releaser, started by the frees
    const rlim_t limit = VmSize() - 32 * kMiB;
    const rlimit as{limit, limit};
    if (setrlimit(RLIMIT_AS, &as) != 0) return false;
    try {
      void* big = AllocateBlock(60 * kMiB);
      static_cast<char*>(big)[60 * kMiB - 1] = 1;
      FreeBlock(big);
    } catch (const std::bad_alloc&) {
      return false;
    }
    for (void* a : apart) FreeBlock(a);
    return true;
  }));
}

#if defined(__SANITIZE_ADDRESS__)
namespace {

// A block of `bytes` (then resized to `resized`, unless 0), freed or not, written at `at`.
void WriteToBlock(std::size_t bytes, std::size_t resized, bool freed, std::size_t at) {
  void* block = AllocateBlock(bytes);
  if (resized != 0) block = ResizeBlock(block, resized);
  if (freed) FreeBlock(block);
  static_cast<volatile char*>(block)[at] = 1;
}

}  // namespace
#endif

TEST(BlockMemoryDeathTest, SanitizerReportsFreedBlocksAndWritesPastTheEnd) {
#if !defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "built without AddressSanitizer";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The death tests' children, started anew, print their reports where the test reads them, not
  // to a report file. (Set through the environment: a static UBSan runtime in this binary has a
  // __sanitizer_set_report_path of its own, which a call here would reach instead of ASan's.)
  const char* options = std::getenv("ASAN_OPTIONS");
  const std::string saved = options != nullptr ? options : "";
  setenv("ASAN_OPTIONS", (saved + ":log_path=stderr").c_str(), 1);
  struct Case {
    const char* what;
    std::size_t bytes, resized;
    bool freed;
    std::size_t at;
  };
  for (const Case& c : {Case{"freed", kMiB, 0, true, 12345}, Case{"past the end", 1048000, 0, false, 1048000},
                        Case{"past the end, shrunk", 4 * kMiB, 1048000, false, 1048000},
                        Case{"past the end, grown", 300000, 1048000, false, 1048000},
                        Case{"freed after growing", 300000, 3 * kMiB, true, 2 * kMiB}})
    EXPECT_DEATH(WriteToBlock(c.bytes, c.resized, c.freed, c.at), "AddressSanitizer: use-after-poison") << c.what;
  if (options != nullptr) {
    setenv("ASAN_OPTIONS", saved.c_str(), 1);
  } else {
    unsetenv("ASAN_OPTIONS");
  }
#endif
}
