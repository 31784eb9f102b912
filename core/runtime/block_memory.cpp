#include "core/runtime/block_memory.hpp"

#include "core/runtime/fork_safety.hpp"
#include "core/runtime/module_thread.hpp"

#include <sys/mman.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <malloc.h>
#include <map>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace libtavo {
namespace {

// AddressSanitizer does not see into mappings of our own: cached regions and the slack of a block
// (past the bytes asked for) are poisoned, a block is unpoisoned as it is handed out, and a region
// is unpoisoned before it is unmapped or moved, so that no later mapping at its address inherits
// the poison.
#if defined(__SANITIZE_ADDRESS__)
void Poison(const char* at, std::size_t size) noexcept { __asan_poison_memory_region(at, size); }
void Unpoison(const char* at, std::size_t size) noexcept { __asan_unpoison_memory_region(at, size); }
#else
void Poison(const char*, std::size_t) noexcept {}
void Unpoison(const char*, std::size_t) noexcept {}
#endif

// A mapping of `size` bytes handed out with its first `used` bytes in use.
void Expose(char* at, std::size_t used, std::size_t size) noexcept {
  Unpoison(at, used);
  Poison(at + used, size - used);
}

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

void Unmap(char* at, std::size_t size) noexcept {
  Unpoison(at, size);
  munmap(at, size);
}

void Unmap(const std::vector<Region>& regions) noexcept {
  for (const auto& [at, size] : regions) Unmap(at, size);
}

// Under an address-space limit, freed memory must be at once of use to the rest of the process
// (which cannot ask the cache for it): nothing is cached then. Read at every free, since the limit
// may be set at any time.
bool AddressSpaceLimited() noexcept {
  rlimit limit;
  return getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY;
}

void TrimMalloc() noexcept {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

void* RunReleaser(void*) noexcept;

// A detached thread of its own with a small stack: never joined, so exit does not wait for it.
bool StartReleaser() noexcept { return StartDetachedModuleThread(RunReleaser, nullptr, std::size_t{256} << 10); }

// Freed mappings by address, neighbours joined.
class Cache {
 public:
  // A region of exactly `size` bytes (the smallest cached region that holds it, its rest kept), or null.
  char* Take(std::size_t size) {
    std::lock_guard lock(mutex_);
    ForgetUnmapped();
    auto best = regions_.end();
    for (auto it = regions_.begin(); it != regions_.end(); ++it)
      if (it->second >= size && (best == regions_.end() || it->second < best->second)) best = it;
    if (best == regions_.end()) return nullptr;
    return Cut(best, size);
  }

  // The largest cached region and its size; null when the cache is empty.
  Region TakeLargest() {
    std::lock_guard lock(mutex_);
    ForgetUnmapped();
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
    ForgetUnmapped();
    auto it = regions_.find(end);
    if (it == regions_.end() || it->second < size) return false;
    Cut(it, size);
    return true;
  }

  // Caches a freed region, to be given back once the cache has not been used for kIdleDelay; under
  // an address-space limit, unmaps it and all else cached.
  void Put(char* at, std::size_t size) {
    if (AddressSpaceLimited()) {
      Unmap(at, size);
      UnmapAll();
      return;
    }
    Poison(at, size);
    std::vector<Region> unmap;
    {
      std::lock_guard lock(mutex_);
      ForgetUnmapped();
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
    ReleaseWhenIdle();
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

  // Mapped blocks in use: made, resized, freed. When the cache goes back to the system after blocks
  // of kTrimAfter bytes or more were in use at once, so does what malloc holds free (the small
  // allocations of a large model); under an address-space limit, that is when the last one is freed.
  void Made(std::size_t size) noexcept {
    Used();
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
    if (live_.fetch_sub(1, std::memory_order_acq_rel) == 1 &&
        (!releaser_started_.load(std::memory_order_relaxed) || AddressSpaceLimited()))
      ReleaseNow();
  }

  // Everything cached and what malloc holds free, back to the system now.
  void GiveBack() noexcept {
    UnmapAll();
    TrimMalloc();
  }

  // The releaser thread's loop: gives the cache back once no block has been mapped or freed for
  // kIdleDelay.
  [[noreturn]] void ReleaseLoop() noexcept {
    std::unique_lock lock(idle_mutex_);
    for (;;) {
      if (!pending_.load(std::memory_order_relaxed)) {
        idle_.wait(lock);
        continue;
      }
      const auto due = Clock::time_point(Clock::duration(last_use_.load(std::memory_order_relaxed))) + kIdleDelay;
      if (Clock::now() < due) {
        idle_.wait_until(lock, due);
        continue;
      }
      // Cleared before the cache is emptied: a region put after that arms the releaser again.
      pending_.store(false, std::memory_order_seq_cst);
      lock.unlock();
      {
        std::lock_guard releasing(release_mutex_);
        ReleaseNow();
      }
      lock.lock();
    }
  }

  // Held across fork, so that a child gets the cache whole and never a release half done.
  void LockForFork() noexcept {
    release_mutex_.lock();
    idle_mutex_.lock();
    mutex_.lock();
  }
  void UnlockInParent() noexcept {
    mutex_.unlock();
    idle_mutex_.unlock();
    release_mutex_.unlock();
  }
  // The parent's releaser is not in the child: the child starts its own when needed, and gives back
  // at once what the parent was about to release.
  void UnlockInChild() noexcept {
    new (&idle_) std::condition_variable();
    UnlockInParent();
    releaser_started_.store(false, std::memory_order_relaxed);
    if (pending_.exchange(false, std::memory_order_relaxed)) UnmapAll();
  }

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

  using Clock = std::chrono::steady_clock;
  static constexpr auto kIdleDelay = std::chrono::seconds(1);

  void Used() noexcept { last_use_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed); }

  // A region was cached: the releaser gives the cache back once it has not been used for kIdleDelay
  // (without a releaser, Freed does when no mapped block is left in use).
  void ReleaseWhenIdle() noexcept {
    Used();
    if (pending_.load(std::memory_order_seq_cst)) return;
    std::lock_guard lock(idle_mutex_);
    if (!releaser_started_.load(std::memory_order_relaxed))
      releaser_started_.store(StartReleaser(), std::memory_order_relaxed);
    if (releaser_started_.load(std::memory_order_relaxed)) {
      pending_.store(true, std::memory_order_seq_cst);
      idle_.notify_one();
    }
  }

  void ReleaseNow() noexcept {
    UnmapAll();
    if (large_.exchange(false, std::memory_order_relaxed)) TrimMalloc();
  }

  // Unmaps every cached region but keeps the map's nodes, which the next call from a thread that
  // uses the cache drops: the releaser thread calls neither malloc nor free, since glibc gives a
  // thread's first call an arena of its own (64 MiB of address space).
  void UnmapAll() noexcept {
    std::lock_guard lock(mutex_);
    if (unmapped_) return;
    for (const auto& [at, size] : regions_) Unmap(at, size);
    bytes_ = 0;
    unmapped_ = !regions_.empty();
  }

  // Caller holds the mutex.
  void ForgetUnmapped() noexcept {
    if (!unmapped_) return;
    regions_.clear();
    unmapped_ = false;
  }

  std::mutex mutex_;
  std::map<char*, std::size_t> regions_;
  std::size_t bytes_ = 0;
  bool unmapped_ = false;  // the regions are unmapped already (UnmapAll)
  static constexpr std::size_t kTrimAfter = std::size_t{64} << 20;
  std::atomic<std::size_t> live_{0};
  std::atomic<std::size_t> live_bytes_{0};
  std::atomic<bool> large_{false};  // live_bytes_ reached kTrimAfter since the cache was last empty

  std::atomic<Clock::rep> last_use_{0};  // when a block was last mapped or freed
  std::atomic<bool> pending_{false};     // the cache holds regions the releaser is to give back

  std::mutex release_mutex_;  // held by the releaser while it gives memory back
  std::mutex idle_mutex_;     // held to set the members below and by the releaser as it waits
  std::condition_variable idle_;
  std::atomic<bool> releaser_started_{false};
};

// Never destroyed: blocks may be freed by static destructors of other files.
Cache& TheCache() {
  static Cache* cache = [] {
    auto* made = new Cache();
    SetForkHandlers(ForkParty::kBlockCache, {[]() noexcept { TheCache().LockForFork(); },
                                             []() noexcept { TheCache().UnlockInParent(); },
                                             []() noexcept { TheCache().UnlockInChild(); }});
    return made;
  }();
  return *cache;
}

void* RunReleaser(void*) noexcept { TheCache().ReleaseLoop(); }

// A mapping of `size` bytes, or MAP_FAILED.
void* MapFresh(std::size_t size) noexcept {
  return mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
}

// A mapping of `size` bytes, from the cache or fresh.
char* Map(std::size_t size) {
  Cache& cache = TheCache();
  if (char* at = cache.Take(size)) return at;
  // The largest cached region moved to a mapping of the size asked for keeps its pages.
  if (auto [at, had] = cache.TakeLargest(); at) {
    cache.Release(size - had);
    Unpoison(at, had);
    void* moved = mremap(at, had, size, MREMAP_MAYMOVE);
    if (moved != MAP_FAILED) return static_cast<char*>(moved);
    cache.Put(at, had);
  }
  cache.Release(size);
  void* at = MapFresh(size);
  if (at == MAP_FAILED) {
    cache.GiveBack();
    at = MapFresh(size);
    if (at == MAP_FAILED) throw std::bad_alloc();
  }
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
  char* at = Map(size);
  Expose(at, kHeader + bytes, size);
  void* block = Finish(at, size);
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
    Expose(at, kHeader + bytes, size);
    return block;
  }
  if (cache.TakeAfter(at + mapped, size - mapped)) {
    cache.Grown(size - mapped);
    header->mapped = size;
    Expose(at, kHeader + bytes, size);
    return block;
  }
  cache.Release(size - mapped);
  // Moves the pages without copying them; fails when the block spans joined mappings.
  Unpoison(at, mapped);
  void* moved = mremap(at, mapped, size, MREMAP_MAYMOVE);
  if (moved != MAP_FAILED) {
    cache.Grown(size - mapped);
    static_cast<Header*>(moved)->mapped = size;
    Expose(static_cast<char*>(moved), kHeader + bytes, size);
    return static_cast<char*>(moved) + kHeader;
  }
  void* fresh = AllocateBlock(bytes);
  std::memcpy(fresh, block, mapped - kHeader);
  FreeBlock(block);
  return fresh;
}

std::size_t CachedBlockBytes() noexcept { return TheCache().bytes(); }

}  // namespace libtavo
