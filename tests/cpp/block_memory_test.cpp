// Large blocks: contents kept across resizes, freed blocks cached within the bound and reused while a
// mapped block is in use, a request the cache cannot serve returning cached memory first, and the
// cache given back once no mapped block is in use.
#include "core/runtime/block_memory.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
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

TEST(BlockMemory, CacheGoesBackOnceNoMappedBlockIsInUse) {
  void* small = AllocateBlock(1000);  // from malloc: keeps nothing cached
  void* a = AllocateBlock(8 * kMiB);
  void* b = ResizeBlock(AllocateBlock(1000), 20 * kMiB);
  FreeBlock(a);
  EXPECT_GE(CachedBlockBytes(), 8 * kMiB);
  FreeBlock(b);
  EXPECT_EQ(CachedBlockBytes(), 0u);
  FreeBlock(small);
}
