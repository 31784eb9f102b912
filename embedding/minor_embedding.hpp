// Minor embedding with minorminer's find_embedding library.
#pragma once

#include "embedding/physical_graph.hpp"

#include <atomic>
#include <cstdint>
#include <span>
#include <vector>

namespace libtavo {

inline constexpr const char* kMinorEmbeddingFailed =
    "minor embedding failed: the problem size may be too large to embed in the target graph";
inline constexpr const char* kTimeoutMustBePositive = "timeout must be positive";

// One chain per source node (ids 0 to the largest id of `edges`), or nothing when the search failed
// or `edges` is empty. The search is bounded by `timeout` seconds ("timeout must be positive",
// std::invalid_argument, when not above 0), uses min(pool threads, 8) threads and a seed from the
// random device, and stops when `cancel` is set (the library's cancel error then leaves) or a
// Ctrl-C ends the call (Interrupted leaves), within milliseconds of either or of the time-out.
// Errors of the library pass unchanged. A search of several threads runs on a module thread
// (module_thread.hpp), one of its own when the caller is not one, which begins at once whatever the
// pool holds, so that its threads, which it starts, take no signal from outside.
std::vector<std::vector<int>> MinorEmbedding(std::span<const QubitPair> edges, std::span<const QubitPair> target_edges,
                                             double timeout, const std::atomic<bool>* cancel = nullptr);

// The minor step: the chains of the logical nodes 0 to n-1 (missing ones empty, extra ones
// dropped); MinorEmbeddingError when the search finds nothing.
Chains MinorEmbeddingStep(std::span<const QubitPair> edges, std::uint32_t n, const PhysicalGraphView& graph,
                          double timeout, const std::atomic<bool>* cancel = nullptr);

// The number of threads the search is given: min(global pool threads, 8).
std::uint32_t MinorEmbeddingThreads();

}  // namespace libtavo
