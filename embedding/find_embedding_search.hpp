// The call into minorminer's find_embedding library. Its headers are C++17 only, so the one file
// that includes them is compiled as C++17 and this header keeps to that language level.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

namespace libtavo::detail {

struct FindEmbeddingOptions {
  double timeout = 0;  // seconds
  int threads = 1;
  std::uint64_t seed = 0;
  const std::atomic<bool>* cancel = nullptr;  // stops the search when set
};

// find_embedding with the library's defaults but for the options: one chain per source node, or
// nothing when no embedding was found. Library errors (its cancel error among them) propagate.
std::vector<std::vector<int>> FindEmbedding(const std::vector<std::pair<int, int>>& source,
                                            const std::vector<std::pair<int, int>>& target,
                                            const FindEmbeddingOptions& options);

}  // namespace libtavo::detail
