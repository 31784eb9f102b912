// The compact allocator of an intermediate model: the used records, renumbered, and the naming
// state of the model's allocator.
#include "core/model/conversion/compaction.hpp"

#include <array>
#include <charconv>
#include <string>

namespace libtavo {
namespace {

constexpr std::array<std::string_view, kNumVariableTypes> kBasePrefix = {"q", "s", "n", "x"};

struct KindNaming {
  std::size_t prefix_uses = 0;          // apostrophes on the stored array prefix
  std::optional<std::size_t> stem_uses;  // apostrophes on the scalar stem, when it is fixed
  std::uint64_t counter = 0;             // scalar names made so far
};

// The allocator keeps its naming state to itself: it is read from the names that a copy would
// make next.
std::array<KindNaming, kNumVariableTypes> ReadNamingState(const VariableAllocator& allocator) {
  std::array<KindNaming, kNumVariableTypes> state;
  VariableAllocator probe(allocator);
  for (std::size_t k = 0; k < kNumVariableTypes; ++k) {
    const auto type = static_cast<VariableType>(k);
    const std::size_t base = kBasePrefix[k].size();
    const std::string prefix = probe.next_name_prefix(type);
    const std::string stem = probe.name_prefix(type);
    const std::string name = probe.next_numbered_name(type);
    state[k].prefix_uses = prefix.size() - base;
    if (stem != prefix + "'") state[k].stem_uses = stem.size() - base;
    std::string_view digits(name);
    digits.remove_prefix(stem.size() + 1);
    if (!digits.empty() && digits.front() == '{') digits = digits.substr(1, digits.size() - 2);
    std::from_chars(digits.data(), digits.data() + digits.size(), state[k].counter);
  }
  return state;
}

void ReplayNamingState(const std::array<KindNaming, kNumVariableTypes>& state, VariableAllocator& allocator) {
  for (std::size_t k = 0; k < kNumVariableTypes; ++k) {
    const auto type = static_cast<VariableType>(k);
    const KindNaming& naming = state[k];
    std::size_t uses = 0;
    if (naming.stem_uses) {
      for (; uses < *naming.stem_uses; ++uses) allocator.next_name_prefix(type);
      allocator.name_prefix(type);
      ++uses;
    }
    for (; uses < naming.prefix_uses; ++uses) allocator.next_name_prefix(type);
    for (std::uint64_t i = 0; i < naming.counter; ++i) allocator.next_numbered_name(type);
  }
}

}  // namespace

CompactAllocator BuildCompactAllocator(const VariableAllocator& allocator, const std::vector<std::uint8_t>& used) {
  CompactAllocator result{nullptr, VariableIdMap(used.size()), true, 0};
  std::uint32_t next = 0;
  for (std::uint32_t id = 0; id < used.size(); ++id) {
    if (!used[id]) continue;
    if (id != next) result.identity = false;
    result.ids.set(id, next++);
  }
  result.count = next;
  if (next == allocator.size()) {
    // Every record is used, in place: the copy is the compact allocator.
    result.allocator = MakeAllocator(allocator);
    return result;
  }
  result.allocator = MakeAllocator();
  ReplayNamingState(ReadNamingState(allocator), *result.allocator);
  for (std::uint32_t id = 0; id < used.size(); ++id)
    if (used[id]) CopyVariableRecord(*result.allocator, allocator[id]);
  return result;
}

}  // namespace libtavo
