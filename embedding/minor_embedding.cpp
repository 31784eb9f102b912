#include "embedding/minor_embedding.hpp"

#include "embedding/embedding_method.hpp"
#include "embedding/find_embedding_search.hpp"
#include "core/runtime/frame_task.hpp"
#include "core/runtime/interrupt.hpp"
#include "core/runtime/module_thread.hpp"
#include "core/runtime/sigint.hpp"
#include "core/runtime/thread_pool.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <random>
#include <stdexcept>

namespace libtavo {
namespace {

// The longest search the library's clock arithmetic holds comfortably (about three years); longer
// time-outs are cut to it rather than overflow into an immediate time-out.
constexpr double kLongestTimeout = 1e8;

int LibraryId(std::uint32_t id) {
  if (id > static_cast<std::uint32_t>(std::numeric_limits<int>::max()))
    throw std::invalid_argument(fmt::format("node id {} is too large for the minor-embedding search", id));
  return static_cast<int>(id);
}

std::vector<std::pair<int, int>> LibraryEdges(std::span<const QubitPair> edges) {
  std::vector<std::pair<int, int>> out;
  out.reserve(edges.size());
  for (const auto& [a, b] : edges) out.emplace_back(LibraryId(a), LibraryId(b));
  return out;
}

// Runs the search where the threads of a parallel one, which take the signal mask of the thread that
// starts them, take no signal from outside: on this thread when it blocks those signals (a pool
// worker, a runner's worker, a frame task's thread), else on a module thread of its own
// (StartFrameTask), which begins at once whatever the pool holds and which this thread waits for in
// wait passes, checking for Ctrl-C between them.
std::vector<std::vector<int>> SearchOnModuleThread(const std::vector<std::pair<int, int>>& source,
                                                   const std::vector<std::pair<int, int>>& target,
                                                   const detail::FindEmbeddingOptions& options) {
  if (options.threads <= 1 || BlocksOutsideSignals()) return detail::FindEmbedding(source, target, options);
  std::atomic<bool> stop{false};
  detail::FindEmbeddingOptions on_thread = options;
  on_thread.cancel = &stop;
  SigintWait wait;
  FrameTask<std::vector<std::vector<int>>> task =
      StartFrameTask([&] { return detail::FindEmbedding(source, target, on_thread); });
  return AwaitFrameTask(wait, task, stop, [] {}, [&] {
    if (options.cancel != nullptr && options.cancel->load(std::memory_order_relaxed))
      stop.store(true, std::memory_order_relaxed);
    InterruptCheck();
  });
}

}  // namespace

std::uint32_t MinorEmbeddingThreads() { return std::min<std::uint32_t>(global_thread_pool().get_thread_count(), 8); }

std::vector<std::vector<int>> MinorEmbedding(std::span<const QubitPair> edges, std::span<const QubitPair> target_edges,
                                             double timeout, const std::atomic<bool>* cancel) {
  if (!(timeout > 0)) throw std::invalid_argument(kTimeoutMustBePositive);
  if (edges.empty()) return {};
  detail::FindEmbeddingOptions options;
  options.timeout = std::min(timeout, kLongestTimeout);
  options.threads = static_cast<int>(MinorEmbeddingThreads());
  options.cancel = cancel;
  // Ctrl-C on the calling thread; on a pool worker or a frame task's thread, the pause or stop of the
  // call it works for.
  options.poll = [] { InterruptCheck(); };
  // The library leaves its generator unseeded unless it is given a seed.
  std::random_device device;
  options.seed = (static_cast<std::uint64_t>(device()) << 32) | device();
  return SearchOnModuleThread(LibraryEdges(edges), LibraryEdges(target_edges), options);
}

Chains MinorEmbeddingStep(std::span<const QubitPair> edges, std::uint32_t n, const PhysicalGraphView& graph,
                          double timeout, const std::atomic<bool>* cancel) {
  std::vector<std::vector<int>> raw = MinorEmbedding(edges, graph.edges, timeout, cancel);
  if (raw.empty()) throw MinorEmbeddingError(kMinorEmbeddingFailed);
  Chains chains(n);
  const std::size_t kept = std::min<std::size_t>(n, raw.size());
  for (std::size_t i = 0; i < kept; ++i) chains[i].assign(raw[i].begin(), raw[i].end());
  return chains;
}

}  // namespace libtavo
