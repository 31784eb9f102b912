// The only translation unit that includes the find_embedding headers (C++17; they also define
// functions outside classes without `inline`).
#include "embedding/find_embedding_search.hpp"

#include "core/runtime/diagnostics.hpp"

// The library's headers use these without including them.
#include <memory>
#include <set>
#include <string>

#include <find_embedding/find_embedding.hpp>

namespace libtavo::detail {
namespace {

// Answers the library's callbacks: messages go to the log channel (queued when Python cannot be
// reached from the library's threads), the deadline is read on the library's clock.
class CppInteractions final : public find_embedding::LocalInteraction {
 public:
  explicit CppInteractions(const std::atomic<bool>* cancel) : cancel_(cancel) {}

 private:
  void displayOutputImpl(int, const std::string& message) const override { Log(LogLevel::Info, message); }
  void displayErrorImpl(int, const std::string& message) const override { Log(LogLevel::Error, message); }
  bool timedOutImpl(const find_embedding::clock::time_point deadline) const override {
    return find_embedding::clock::now() >= deadline;
  }
  bool cancelledImpl() const override { return cancel_ != nullptr && cancel_->load(std::memory_order_relaxed); }

  // A failing log channel must not end the library's threads.
  static void Log(LogLevel level, const std::string& message) noexcept {
    try {
      log_message(level, message);
    } catch (...) {
    }
  }

  const std::atomic<bool>* cancel_;
};

graph::input_graph InputGraph(const std::vector<std::pair<int, int>>& edges) {
  graph::input_graph g;
  for (const auto& edge : edges) g.push_back(edge.first, edge.second);
  return g;
}

}  // namespace

std::vector<std::vector<int>> FindEmbedding(const std::vector<std::pair<int, int>>& source,
                                            const std::vector<std::pair<int, int>>& target,
                                            const FindEmbeddingOptions& options) {
  graph::input_graph source_graph = InputGraph(source);
  graph::input_graph target_graph = InputGraph(target);
  find_embedding::optional_parameters params;
  params.timeout = options.timeout;
  params.threads = options.threads;
  params.localInteractionPtr = std::make_shared<CppInteractions>(options.cancel);
  params.seed(options.seed);
  std::vector<std::vector<int>> chains;
  find_embedding::findEmbedding(source_graph, target_graph, params, chains);
  return chains;
}

}  // namespace libtavo::detail
