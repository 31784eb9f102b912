#include "core/runtime/block_memory.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <malloc.h>
#include <pthread.h>
#include <map>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace libtavo {
namespace {

constexpr std::size_t kPage = 4096;

// In front of every block: the size of its mapping (header included), 0 for a malloc block.
struct Header {
  std::size_t mapped;
  std::size_t unused;
};
constexpr std::size_t kHeader = sizeof(Header);
static_assert(kHeader == 16);

Header* HeaderOf(void* block) noexcept { return reinterpret_cast<Header*>(static_cast<char*>(block) - kHeader); }

std::size_t MappingSize(std::size_t bytes) {
  if (bytes > std::numeric_limits<std::size_t>::max() / 2) throw std::bad_alloc();
  return (bytes + kHeader + kPage - 1) / kPage * kPage;
}

using Region = std::pair<char*, std::size_t>;

void Unmap(const std::vector<Region>& regions) noexcept {
  for (const auto& [at, size] : regions) munmap(at, size);
}

void TrimMalloc() noexcept {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

// Freed mappings by address, neighbours joined.
class Cache {
 public:
  // A region of exactly `size` bytes (the smallest cached region that holds it, its rest kept), or null.
  char* Take(std::size_t size) {
    std::lock_guard lock(mutex_);
    auto best = regions_.end();
    for (auto it = regions_.begin(); it != regions_.end(); ++it)
      if (it->second >= size && (best == regions_.end() || it->second < best->second)) best = it;
    if (best == regions_.end()) return nullptr;
    return Cut(best, size);
  }

  // The largest cached region and its size; null when the cache is empty.
  Region TakeLargest() {
    std::lock_guard lock(mutex_);
    if (regions_.empty()) return {nullptr, 0};
    auto largest = std::max_element(regions_.begin(), regions_.end(),
                                    [](const auto& a, const auto& b) { return a.second < b.second; });
    const Region region = *largest;
    regions_.erase(largest);
    bytes_ -= region.second;
    return region;
  }

  // `size` bytes right after `end` (where a block ends), when the cache holds them.
  bool TakeAfter(char* end, std::size_t size) {
    std::lock_guard lock(mutex_);
    auto it = regions_.find(end);
    if (it == regions_.end() || it->second < size) return false;
    Cut(it, size);
    return true;
  }

  void Put(char* at, std::size_t size) {
    std::vector<Region> unmap;
    {
      std::lock_guard lock(mutex_);
      auto next = regions_.lower_bound(at);
      if (next != regions_.end() && at + size == next->first) {
        size += next->second;
        bytes_ -= next->second;
        next = regions_.erase(next);
      }
      if (next != regions_.begin()) {
        auto previous = std::prev(next);
        if (previous->first + previous->second == at) {
          at = previous->first;
          size += previous->second;
          bytes_ -= previous->second;
          regions_.erase(previous);
        }
      }
      regions_.emplace(at, size);
      bytes_ += size;
      if (bytes_ > kCachedBytes) unmap = Trim(bytes_ - kCachedBytes);
    }
    Unmap(unmap);
  }

  // Returns at least `size` cached bytes to the system (all of them when the cache holds less).
  void Release(std::size_t size) {
    std::vector<Region> unmap;
    {
      std::lock_guard lock(mutex_);
      if (bytes_ == 0) return;
      unmap = Trim(std::min(size, bytes_));
    }
    Unmap(unmap);
  }

  std::size_t bytes() {
    std::lock_guard lock(mutex_);
    return bytes_;
  }

  // Mapped blocks in use: made, resized, freed. Once none is left the cache goes back to the system,
  // and after blocks of kTrimAfter bytes or more were in use at once, so does what malloc holds free
  // (the small allocations of a large model).
  void Made(std::size_t size) noexcept {
    live_.fetch_add(1, std::memory_order_relaxed);
    Grown(size);
  }
  void Grown(std::size_t size) noexcept {
    const std::size_t bytes = live_bytes_.fetch_add(size, std::memory_order_relaxed) + size;
    if (bytes >= kTrimAfter) large_.store(true, std::memory_order_relaxed);
  }
  void Shrunk(std::size_t size) noexcept { live_bytes_.fetch_sub(size, std::memory_order_relaxed); }
  void Freed(std::size_t size) noexcept {
    Shrunk(size);
    if (live_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    Release(std::numeric_limits<std::size_t>::max());
    if (large_.exchange(false, std::memory_order_relaxed)) TrimMalloc();
  }

  // Held across fork, so that a child gets the cache whole.
  void LockForFork() noexcept { mutex_.lock(); }
  void UnlockAfterFork() noexcept { mutex_.unlock(); }

 private:
  // Caller holds the mutex. The first `size` bytes of the region at `it`, the rest kept.
  char* Cut(std::map<char*, std::size_t>::iterator it, std::size_t size) {
    char* at = it->first;
    const std::size_t rest = it->second - size;
    regions_.erase(it);
    if (rest != 0) regions_.emplace(at + size, rest);
    bytes_ -= size;
    return at;
  }

  // Caller holds the mutex. Takes at least `size` bytes (page multiples) out of the cache, from the
  // ends of the largest regions; returns them for unmapping.
  std::vector<Region> Trim(std::size_t size) {
    std::vector<Region> out;
    while (size > 0 && !regions_.empty()) {
      auto largest = std::max_element(regions_.begin(), regions_.end(),
                                      [](const auto& a, const auto& b) { return a.second < b.second; });
      const std::size_t cut = std::min(largest->second, (size + kPage - 1) / kPage * kPage);
      largest->second -= cut;
      out.emplace_back(largest->first + largest->second, cut);
      if (largest->second == 0) regions_.erase(largest);
      bytes_ -= cut;
      size -= std::min(size, cut);
    }
    return out;
  }

  std::mutex mutex_;
  std::map<char*, std::size_t> regions_;
  std::size_t bytes_ = 0;
  static constexpr std::size_t kTrimAfter = std::size_t{64} << 20;
  std::atomic<std::size_t> live_{0};
  std::atomic<std::size_t> live_bytes_{0};
  std::atomic<bool> large_{false};  // live_bytes_ reached kTrimAfter since the cache was last empty
};

// Never destroyed: blocks may be freed by static destructors of other files.
Cache& TheCache() {
  static Cache* cache = [] {
    auto* made = new Cache();
    pthread_atfork([] { TheCache().LockForFork(); }, [] { TheCache().UnlockAfterFork(); },
                   [] { TheCache().UnlockAfterFork(); });
    return made;
  }();
  return *cache;
}

// A mapping of `size` bytes, from the cache or fresh.
char* Map(std::size_t size) {
  Cache& cache = TheCache();
  if (char* at = cache.Take(size)) return at;
  // The largest cached region moved to a mapping of the size asked for keeps its pages.
  if (auto [at, had] = cache.TakeLargest(); at) {
    cache.Release(size - had);
    void* moved = mremap(at, had, size, MREMAP_MAYMOVE);
    if (moved != MAP_FAILED) return static_cast<char*>(moved);
    cache.Put(at, had);
  }
  cache.Release(size);
  void* at = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (at == MAP_FAILED) throw std::bad_alloc();
  return static_cast<char*>(at);
}

void* Finish(void* at, std::size_t mapped) noexcept {
  new (at) Header{mapped, 0};
  return static_cast<char*>(at) + kHeader;
}

}  // namespace

void* AllocateBlock(std::size_t bytes) {
  const std::size_t size = MappingSize(bytes);
  if (size < kMappedFrom) {
    void* at = std::malloc(bytes + kHeader);
    if (!at) throw std::bad_alloc();
    return Finish(at, 0);
  }
  void* block = Finish(Map(size), size);
  TheCache().Made(size);
  return block;
}

void FreeBlock(void* block) noexcept {
  if (!block) return;
  Header* header = HeaderOf(block);
  if (header->mapped == 0) {
    std::free(header);
  } else {
    Cache& cache = TheCache();
    const std::size_t mapped = header->mapped;
    cache.Put(reinterpret_cast<char*>(header), mapped);
    cache.Freed(mapped);
  }
}

void* ResizeBlock(void* block, std::size_t bytes) {
  if (!block) return AllocateBlock(bytes);
  Header* header = HeaderOf(block);
  const std::size_t size = MappingSize(bytes);
  const std::size_t mapped = header->mapped;
  if (mapped == 0) {
    if (size < kMappedFrom) {
      void* at = std::realloc(header, bytes + kHeader);
      if (!at) throw std::bad_alloc();
      return static_cast<char*>(at) + kHeader;
    }
    void* fresh = AllocateBlock(bytes);
    std::memcpy(fresh, block, std::min(bytes, malloc_usable_size(header) - kHeader));
    std::free(header);
    return fresh;
  }
  char* at = reinterpret_cast<char*>(header);
  Cache& cache = TheCache();
  if (size <= mapped) {
    if (size < mapped) {
      cache.Put(at + size, mapped - size);
      cache.Shrunk(mapped - size);
      header->mapped = size;
    }
    return block;
  }
  if (cache.TakeAfter(at + mapped, size - mapped)) {
    cache.Grown(size - mapped);
    header->mapped = size;
    return block;
  }
  cache.Release(size - mapped);
  // Moves the pages without copying them; fails when the block spans joined mappings.
  void* moved = mremap(at, mapped, size, MREMAP_MAYMOVE);
  if (moved != MAP_FAILED) {
    cache.Grown(size - mapped);
    static_cast<Header*>(moved)->mapped = size;
    return static_cast<char*>(moved) + kHeader;
  }
  void* fresh = AllocateBlock(bytes);
  std::memcpy(fresh, block, mapped - kHeader);
  FreeBlock(block);
  return fresh;
}

std::size_t CachedBlockBytes() noexcept { return TheCache().bytes(); }

}  // namespace libtavo
