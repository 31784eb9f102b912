// The call into minorminer's find_embedding library. Its headers are C++17 only, so the one file
// that includes them is compiled as C++17 and this header keeps to that language level.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace libtavo::detail {

struct FindEmbeddingOptions {
  double timeout = 0;  // seconds
  int threads = 1;
  std::uint64_t seed = 0;
  const std::atomic<bool>* cancel = nullptr;  // stops the search when set
  // Called every few milliseconds on the thread that runs the search; an error it throws ends the
  // search and leaves FindEmbedding.
  std::function<void()> poll;
};

// find_embedding with the library's defaults but for the options: one chain per source node, or
// nothing when no embedding was found. The time-out, the cancel flag and `poll` are also looked at
// within the library's passes, so the search ends within milliseconds of either. At the time-out
// the best embedding found so far is returned, as the library does. Library errors (its cancel
// error among them) and the errors of `poll` propagate.
std::vector<std::vector<int>> FindEmbedding(const std::vector<std::pair<int, int>>& source,
                                            const std::vector<std::pair<int, int>>& target,
                                            const FindEmbeddingOptions& options);

}  // namespace libtavo::detail
