// Variable records and the allocator that owns them, with the automatic naming state.
#pragma once

#include "core/runtime/text_form.hpp"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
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

  friend class AllocatorPtr;
  // The count of AllocatorPtr references; a copy of an allocator starts unreferenced.
  struct References {
    std::atomic<std::size_t> count{0};
    References() = default;
    References(const References&) noexcept {}
    References& operator=(const References&) noexcept { return *this; }
  };
  mutable References references_;
};

// A shared reference to a VariableAllocator, counted atomically in the allocator; the allocator is
// deleted with its last reference. Besides the copies and moves of a shared pointer, arrays of
// polynomials hand references over in bulk: Adopt and Detach move a reference in or out of a pointer
// without counting, and AddReferences / DropReferences count many at once.
class AllocatorPtr {
 public:
  AllocatorPtr() noexcept = default;
  AllocatorPtr(std::nullptr_t) noexcept {}
  AllocatorPtr(const AllocatorPtr& other) noexcept : p_(other.p_) {
    if (p_) AddReferences(p_, 1);
  }
  AllocatorPtr(AllocatorPtr&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
  AllocatorPtr& operator=(const AllocatorPtr& other) noexcept {
    AllocatorPtr(other).swap(*this);
    return *this;
  }
  AllocatorPtr& operator=(AllocatorPtr&& other) noexcept {
    AllocatorPtr(std::move(other)).swap(*this);
    return *this;
  }
  ~AllocatorPtr() {
    if (p_) DropReferences(p_, 1);
  }

  VariableAllocator* get() const noexcept { return p_; }
  VariableAllocator& operator*() const noexcept { return *p_; }
  VariableAllocator* operator->() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  void reset() noexcept { AllocatorPtr().swap(*this); }
  void swap(AllocatorPtr& other) noexcept { std::swap(p_, other.p_); }
  std::size_t use_count() const noexcept { return p_ ? p_->references_.count.load(std::memory_order_relaxed) : 0; }

  friend bool operator==(const AllocatorPtr& a, const AllocatorPtr& b) noexcept { return a.p_ == b.p_; }
  friend bool operator==(const AllocatorPtr& a, std::nullptr_t) noexcept { return a.p_ == nullptr; }

  // A pointer that takes over one reference of `allocator` already counted.
  static AllocatorPtr Adopt(VariableAllocator* allocator) noexcept {
    AllocatorPtr result;
    result.p_ = allocator;
    return result;
  }
  // Gives the reference up without dropping it; the pointer is left empty.
  VariableAllocator* Detach() noexcept { return std::exchange(p_, nullptr); }

  static void AddReferences(VariableAllocator* allocator, std::size_t n) noexcept {
    allocator->references_.count.fetch_add(n, std::memory_order_relaxed);
  }
  // Deletes the allocator when these were its last references.
  static void DropReferences(VariableAllocator* allocator, std::size_t n) noexcept {
    if (allocator->references_.count.fetch_sub(n, std::memory_order_acq_rel) == n) delete allocator;
  }

 private:
  VariableAllocator* p_ = nullptr;
};

// A new allocator (made from `args`) and its first reference.
template <class... Args>
AllocatorPtr MakeAllocator(Args&&... args) {
  auto* allocator = new VariableAllocator(std::forward<Args>(args)...);
  AllocatorPtr::AddReferences(allocator, 1);
  return AllocatorPtr::Adopt(allocator);
}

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
