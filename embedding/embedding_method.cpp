#include "embedding/embedding_method.hpp"

#include "embedding/minor_embedding.hpp"
#include "core/runtime/frame_task.hpp"
#include "core/runtime/interrupt.hpp"
#include "core/runtime/sigint.hpp"
#include "core/runtime/thread_pool.hpp"

#include <chrono>
#include <exception>
#include <numeric>
#include <optional>

namespace libtavo {

std::string_view EmbeddingMethodName(EmbeddingMethod method) noexcept {
  const auto index = static_cast<std::size_t>(method);
  return index < EnumNames<EmbeddingMethod>::kEntries.size() ? EnumNames<EmbeddingMethod>::kEntries[index].first
                                                              : std::string_view();
}

Chains CliqueEmbeddingStep(std::uint32_t n, const PhysicalGraphView& graph, const CliqueFinder& find) {
  std::size_t shape_values = 0;
  switch (static_cast<GraphType>(graph.type)) {
    case GraphType::Chimera: shape_values = 3; break;
    case GraphType::Pegasus: shape_values = 1; break;
    case GraphType::Zephyr: shape_values = 2; break;
    default: throw std::runtime_error(kNotDWaveGraphType);
  }
  if (graph.shape.size() < shape_values)
    throw std::runtime_error(fmt::format("the shape of the {} graph has {} of its {} values", GraphTypeName(graph.type),
                                         graph.shape.size(), shape_values));
  Chains chains = find(n, graph);
  if (chains.empty()) throw CliqueEmbeddingError(kCliqueEmbeddingFailed);
  return chains;
}

namespace detail {
namespace {

std::size_t TotalQubits(const Chains& chains) {
  return std::accumulate(chains.begin(), chains.end(), std::size_t{0},
                         [](std::size_t sum, const auto& chain) { return sum + chain.size(); });
}

std::optional<Chains> TryMinor(const MinorStep& minor, const std::atomic<bool>& cancel) {
  try {
    return minor(cancel);
  } catch (const MinorEmbeddingError&) {
    return std::nullopt;
  }
}

Chains Parallel(const MinorStep& minor, const CliqueStep& clique) {
  std::atomic<bool> cancel{false};
  std::optional<Chains> clique_chains;
  std::optional<Chains> minor_chains;
  if (ThreadPool::on_worker_thread()) {
    // Work started on a pool worker runs inline there: search one after the other.
    try {
      clique_chains = clique();
    } catch (const CliqueEmbeddingError&) {
    }
    minor_chains = TryMinor(minor, cancel);
  } else {
    // The minor search begins at once on a thread of its own, beside the clique search on this one. It
    // reads the caller's edges and graph by reference. Neither is an operand that Python code could
    // change, so the wait takes part in the main thread's turn after a Ctrl-C.
    SigintWait wait;
    FrameTask<std::optional<Chains>> task = StartFrameTask([&minor, &cancel] { return TryMinor(minor, cancel); });
    minor_chains = AwaitFrameTask(
        wait, task, cancel,
        [&] {
          try {
            clique_chains = clique();
          } catch (const CliqueEmbeddingError&) {
          }
        },
        // Ctrl-C while the minor search runs on: Interrupted once a handler raised.
        [] { InterruptCheck(); });
  }
  if (clique_chains && minor_chains)
    return TotalQubits(*clique_chains) < TotalQubits(*minor_chains) ? std::move(*clique_chains)
                                                                     : std::move(*minor_chains);
  if (clique_chains) return std::move(*clique_chains);
  if (minor_chains) return std::move(*minor_chains);
  throw std::runtime_error(kBothEmbeddingsFailed);
}

}  // namespace

Chains ChooseEmbedding(EmbeddingMethod method, const MinorStep& minor, const CliqueStep& clique) {
  static const std::atomic<bool> kNeverCancelled{false};
  switch (method) {
    case EmbeddingMethod::Minor: return minor(kNeverCancelled);
    case EmbeddingMethod::Clique: return clique();
    case EmbeddingMethod::Parallel: return Parallel(minor, clique);
    default: break;
  }
  try {
    return clique();
  } catch (const CliqueEmbeddingError&) {
  }
  try {
    return minor(kNeverCancelled);
  } catch (const MinorEmbeddingError&) {
    throw std::runtime_error(kBothEmbeddingsFailed);
  }
}

Chains EmbedGraph(const EdgeList& edges, std::uint32_t n, const PhysicalGraphView& graph, EmbeddingMethod method,
                  double timeout, const CliqueFinder& find_clique) {
  return ChooseEmbedding(
      method,
      [&](const std::atomic<bool>& cancel) { return MinorEmbeddingStep(edges, n, graph, timeout, &cancel); },
      [&] { return CliqueEmbeddingStep(n, graph, find_clique); });
}

}  // namespace detail
}  // namespace libtavo
