// Memory blocks for large arrays of plain data (term storage, hash indices, scratch arrays).
//
// Blocks of at least kMappedFrom bytes are mapped from the system. A freed mapped block is kept in a
// cache (neighbouring blocks joined, at most kCachedBytes in all) and serves later requests, split
// when larger, so that work repeated within a process does not fault in fresh pages again. A request
// that the cache cannot serve first returns at least its own size of cached memory to the system:
// the cache never adds to the peak resident memory of these blocks. Once no block has been mapped
// or freed for a second, whether or not blocks are still in use, the whole cache goes back to the
// system, with what malloc holds free after a large peak (a thread of the cache's own does it);
// work that goes on before then reuses it. Under an address-space limit (RLIMIT_AS, read at every
// free) nothing is cached: a freed block is unmapped at once, and what malloc holds free after a
// large peak goes back when the last block is freed, so that the rest of the process can use what
// a dropped model freed. A mapping that fails gives everything back and is tried once more.
// Smaller blocks come from malloc. Under AddressSanitizer, cached regions and the bytes of a block
// past the size asked for are poisoned.
//
// Every function may be called from any thread.
#pragma once

#include <cstddef>
#include <memory>

namespace libtavo {

inline constexpr std::size_t kMappedFrom = std::size_t{1} << 18;
inline constexpr std::size_t kCachedBytes = std::size_t{256} << 20;

// A block of at least `bytes` bytes, aligned to 16; throws std::bad_alloc. Its contents are
// unspecified (a reused block holds old data).
void* AllocateBlock(std::size_t bytes);

// Frees a block of AllocateBlock or ResizeBlock; null is ignored.
void FreeBlock(void* block) noexcept;

// The block with room for `bytes` bytes, its first bytes (up to the smaller size) kept: grown or
// shrunk in place where it can be, else moved (the old pointer is then invalid). Throws
// std::bad_alloc, the block unchanged. Null allocates.
void* ResizeBlock(void* block, std::size_t bytes);

// The bytes the cache holds now (for tests).
std::size_t CachedBlockBytes() noexcept;

struct BlockDeleter {
  void operator()(void* block) const noexcept { FreeBlock(block); }
};
template <class T>
using BlockArray = std::unique_ptr<T[], BlockDeleter>;

// Room for n objects of a trivial type T, not initialised.
template <class T>
BlockArray<T> AllocateArray(std::size_t n) {
  return BlockArray<T>(static_cast<T*>(AllocateBlock(n * sizeof(T))));
}

}  // namespace libtavo
