// Variable records and the allocator that owns them, with the automatic naming state.
#pragma once

#include "core/runtime/text_form.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace libtavo {

enum class VariableType : std::uint32_t { Binary = 0, Ising = 1, Integer = 2, Real = 3 };

inline constexpr std::size_t kNumVariableTypes = 4;

// The entry's name ("Binary", ...), or an empty text for a value outside the four entries.
std::string_view VariableTypeName(VariableType type) noexcept;

struct VariableRecord {
  std::uint32_t id = 0;
  VariableType type = VariableType::Binary;
  std::string name;
  std::optional<double> lower_bound;
  std::optional<double> upper_bound;

  VariableRecord() = default;
  // Keeps bounds only for Integer and Real; throws std::invalid_argument when the upper bound is
  // not >= the lower bound, for a NaN bound, and for Integer bounds that hold no finite integer.
  VariableRecord(std::uint32_t id, VariableType type, std::string name, std::optional<double> lower,
                 std::optional<double> upper);

  bool has_bounds() const noexcept { return type == VariableType::Integer || type == VariableType::Real; }
  // Whether x is an admissible value of this variable (kind, integrality and bounds).
  bool IsValidValue(double x) const noexcept;
  // The value the variable takes when it is given none.
  double default_value() const;

  // Bound setters of the Python layer: None removes the bound whatever the kind; a number is
  // ignored for Binary and Ising, and refused (std::invalid_argument) when it crosses the other bound,
  // is NaN, or leaves an Integer variable no finite integer.
  void set_lower_bound(std::optional<double> value);
  void set_upper_bound(std::optional<double> value);
};

class VariableAllocator {
 public:
  VariableAllocator() = default;

  // The kind's default prefix; the stored prefix then gains an apostrophe ("q", then "q'", ...).
  std::string next_name_prefix(VariableType type);
  // The stem of automatically numbered single variables of a kind, fixed at its first use.
  std::string name_prefix(VariableType type);
  // The next automatic name of a single variable of a kind: "{stem}_{k}", or "{stem}_{{k}}" from k = 10.
  std::string next_numbered_name(VariableType type);

  // Appends an automatically named variable with both bounds; returns its id.
  std::uint32_t add_variable(VariableType type, double lower, double upper);
  // Appends a record; returns its id. Throws std::invalid_argument for a bad bound pair.
  std::uint32_t append(VariableType type, std::string name, std::optional<double> lower = std::nullopt,
                       std::optional<double> upper = std::nullopt);

  // Unbounded single variables, named automatically or as given; return the new id.
  std::uint32_t AddScalarVariable(VariableType type);
  std::uint32_t AddScalarVariable(VariableType type, std::string name);
  // One variable per index of `shape` (row-major, consecutive ids), named "{prefix}_{i}" for a
  // 1-d index below 10, else "{prefix}_{{i,j,...}}"; the empty shape gives one variable named
  // `prefix`. The prefix is `name`, or the kind's next prefix. Returns the first new id (the count
  // of records when nothing is added). Bounds are checked before anything is appended.
  std::uint32_t AddArrayVariables(VariableType type, std::span<const std::uint64_t> shape);
  std::uint32_t AddArrayVariables(VariableType type, std::string_view name, std::span<const std::uint64_t> shape);
  std::uint32_t AddArrayVariables(VariableType type, std::span<const std::uint64_t> shape,
                                  std::optional<double> lower, std::optional<double> upper);
  std::uint32_t AddArrayVariables(VariableType type, std::string_view name, std::span<const std::uint64_t> shape,
                                  std::optional<double> lower, std::optional<double> upper);

  std::size_t size() const noexcept { return variables_.size(); }
  const VariableRecord& operator[](std::uint32_t id) const noexcept { return variables_[id]; }
  VariableRecord& operator[](std::uint32_t id) noexcept { return variables_[id]; }
  const VariableRecord& at(std::uint32_t id) const { return variables_.at(id); }
  VariableRecord& at(std::uint32_t id) { return variables_.at(id); }
  const std::vector<VariableRecord>& variables() const noexcept { return variables_; }

  VariableType type_of(std::uint32_t id) const noexcept { return variables_[id].type; }

 private:
  std::vector<VariableRecord> variables_;
  std::array<std::string, kNumVariableTypes> default_prefix_{"q", "s", "n", "x"};
  std::array<std::string, kNumVariableTypes> name_stem_{};
  std::array<std::uint32_t, kNumVariableTypes> counter_{};
};

using AllocatorPtr = std::shared_ptr<VariableAllocator>;

// The handle behind the Python class Variable: one record of a shared allocator.
struct VariableWrapper {
  std::uint32_t id = 0;
  AllocatorPtr allocator;

  VariableRecord& record() const { return (*allocator)[id]; }
  bool operator==(const VariableWrapper& other) const noexcept {
    return id == other.id && allocator == other.allocator;
  }
};

inline constexpr const char* kLowerBoundError = "the lower bound must be less than or equal to the upper bound";
inline constexpr const char* kUpperBoundError = "the upper bound must be greater than or equal to the lower bound";
inline constexpr const char* kLowerBoundNaN = "the lower bound must not be NaN";
inline constexpr const char* kUpperBoundNaN = "the upper bound must not be NaN";
inline constexpr const char* kIntegerBoundsError = "the bounds of an Integer variable must hold an integer";

namespace detail {
std::string VariableText(const VariableRecord& record);
}  // namespace detail

}  // namespace libtavo

// "{}" writes the entry's name, "{:r}" writes "VariableType.{name}".
template <>
struct fmt::formatter<libtavo::VariableType> {
  bool repr = false;
  constexpr auto parse(fmt::format_parse_context& ctx) { return libtavo::ParseReprLetter(ctx, repr); }
  template <class FormatContext>
  auto format(libtavo::VariableType type, FormatContext& ctx) const {
    const std::string_view name = libtavo::VariableTypeName(type);
    if (repr) return fmt::format_to(ctx.out(), "VariableType.{}", name);
    return fmt::format_to(ctx.out(), "{}", name);
  }
};

// "{}" writes "{name: ..., id: ..., type: ...[, lower_bound: ..., upper_bound: ...]}", "{:r}" wraps it
// in "Variable(...)".
template <>
struct fmt::formatter<libtavo::VariableRecord> {
  bool repr = false;
  constexpr auto parse(fmt::format_parse_context& ctx) { return libtavo::ParseReprLetter(ctx, repr); }
  template <class FormatContext>
  auto format(const libtavo::VariableRecord& record, FormatContext& ctx) const {
    const std::string text = libtavo::detail::VariableText(record);
    if (repr) return fmt::format_to(ctx.out(), "Variable({})", text);
    return fmt::format_to(ctx.out(), "{}", text);
  }
};
