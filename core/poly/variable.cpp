/*
 * Checks and holds a variable's type and optional bounds, and names and appends variables in an
 * allocator. A record checks its bounds through CheckBound both when it is built and in each
 * setter. The allocator's numbered names join a per-type stem, fixed on first use, with a per-type
 * counter, and append gives each record its position as its id.
 */
#include "core/poly/variable.hpp"

#include <cmath>
#include <stdexcept>

namespace libtavo {
namespace {

// Refuses a NaN bound and Integer bounds that hold no (finite) integer.
void CheckBound(VariableType type, std::optional<double> value, const char* nan_error,
                std::optional<double> lower, std::optional<double> upper) {
  if (value && std::isnan(*value)) throw std::invalid_argument(nan_error);
  if (type != VariableType::Integer) return;
  // Integer bounds are narrowed to the integers they hold: lower 0.5 and upper 0.7 give first 1
  // and last 0, so no integer fits and the call throws; an infinite lower or a negative-infinite
  // upper is refused too.
  const double first = lower ? std::ceil(*lower) : -HUGE_VAL;
  const double last = upper ? std::floor(*upper) : HUGE_VAL;
  if (!(first <= last) || first == HUGE_VAL || last == -HUGE_VAL) throw std::invalid_argument(kIntegerBoundsError);
}

}  // namespace

std::string_view VariableTypeName(VariableType type) noexcept {
  switch (type) {
    case VariableType::Binary: return "Binary";
    case VariableType::Ising: return "Ising";
    case VariableType::Integer: return "Integer";
    case VariableType::Real: return "Real";
  }
  return {};
}

VariableRecord::VariableRecord(std::uint32_t id_, VariableType type_, std::string name_,
                               std::optional<double> lower, std::optional<double> upper)
    : id(id_), type(type_), name(std::move(name_)) {
  // When has_bounds() is false, the given bounds are dropped without being checked.
  if (!has_bounds()) return;
  // Crossed bounds are refused before the NaN checks run, so two set bounds that include a NaN
  // report this error instead.
  if (lower && upper && !(*upper >= *lower)) throw std::invalid_argument(kUpperBoundError);
  CheckBound(type, lower, kLowerBoundNaN, lower, upper);
  CheckBound(type, upper, kUpperBoundNaN, lower, upper);
  lower_bound = lower;
  upper_bound = upper;
}

bool VariableRecord::IsValidValue(double x) const noexcept {
  auto within_bounds = [&] {
    return (!lower_bound || x >= *lower_bound) && (!upper_bound || x <= *upper_bound);
  };
  auto is_one = [](double v) { return 1.0 <= v + 1e-10 && v <= 1.0000000001; };
  switch (type) {
    case VariableType::Binary: return (x <= 1e-10 && x + 1e-10 >= 0) || is_one(x);
    case VariableType::Ising: return (x <= -0.9999999999 && x + 1e-10 >= -1) || is_one(x);
    case VariableType::Integer: {
      const double f = std::floor(x);
      // Accepts an x within 1e-10 of an integer: 2.99999999999 has floor 2 and passes because it
      // is that close to 3, while 2.5 fails; the bounds are then checked against x itself.
      if (!(x <= f + 1e-10 || x + 1e-10 >= f + 1)) return false;
      return within_bounds();
    }
    case VariableType::Real: return within_bounds();
  }
  return false;
}

double VariableRecord::default_value() const {
  switch (type) {
    case VariableType::Binary: return 0.0;
    case VariableType::Ising: return -1.0;
    case VariableType::Integer:
    case VariableType::Real:
      // A positive lower bound gives the upper bound when one is set: lower 2 and upper 5 give 5.
      if (lower_bound && *lower_bound > 0) return upper_bound ? *upper_bound : *lower_bound;
      if (upper_bound && *upper_bound < 0) return *upper_bound;
      return 0.0;
  }
  throw std::invalid_argument("invalid argument");
}

void VariableRecord::set_lower_bound(std::optional<double> value) {
  if (!value) {
    lower_bound.reset();
    return;
  }
  // Clearing a bound works for any type, while a new bound on a type without bounds is ignored.
  if (!has_bounds()) return;
  if (upper_bound && !(*value <= *upper_bound)) throw std::invalid_argument(kLowerBoundError);
  CheckBound(type, value, kLowerBoundNaN, value, upper_bound);
  lower_bound = value;
}

void VariableRecord::set_upper_bound(std::optional<double> value) {
  if (!value) {
    upper_bound.reset();
    return;
  }
  if (!has_bounds()) return;
  if (lower_bound && !(*value >= *lower_bound)) throw std::invalid_argument(kUpperBoundError);
  CheckBound(type, value, kUpperBoundNaN, lower_bound, value);
  upper_bound = value;
}

std::string VariableAllocator::next_name_prefix(VariableType type) {
  // Hands out the current prefix and then adds an apostrophe, so each call returns a prefix
  // different from the one before.
  std::string& prefix = default_prefix_.at(static_cast<std::size_t>(type));
  std::string result = prefix;
  prefix.push_back('\'');
  return result;
}

std::string VariableAllocator::name_prefix(VariableType type) {
  std::string& stem = name_stem_.at(static_cast<std::size_t>(type));
  if (stem.empty()) stem = next_name_prefix(type);
  return stem;
}

std::string VariableAllocator::next_numbered_name(VariableType type) {
  const std::string stem = name_prefix(type);
  const std::uint32_t k = counter_[static_cast<std::size_t>(type)]++;
  // The count runs up per type from 0; counts 0 to 9 give stem_k and larger ones give stem_{k},
  // e.g. stem_{12}.
  return k <= 9 ? fmt::format("{}_{}", stem, k) : fmt::format("{}_{{{}}}", stem, k);
}

std::uint32_t VariableAllocator::add_variable(VariableType type, double lower, double upper) {
  return append(type, next_numbered_name(type), lower, upper);
}

std::uint32_t VariableAllocator::append(VariableType type, std::string name, std::optional<double> lower,
                                        std::optional<double> upper) {
  // The id is the record's position, so ids run from 0 to n-1; a record that throws leaves
  // variables_ unchanged, though a numbered name has already used up its count.
  const auto id = static_cast<std::uint32_t>(variables_.size());
  VariableRecord record(id, type, std::move(name), lower, upper);
  variables_.push_back(std::move(record));
  return id;
}

namespace detail {

std::string VariableText(const VariableRecord& record) {
  fmt::memory_buffer out;
  fmt::format_to(std::back_inserter(out), "{{name: {}, id: {}, type: {}", record.name, record.id,
                 VariableTypeName(record.type));
  if (record.has_bounds()) {
    auto bound = [](const std::optional<double>& b, const char* absent) {
      return b ? fmt::format("{}", *b) : std::string(absent);
    };
    fmt::format_to(std::back_inserter(out), ", lower_bound: {}, upper_bound: {}",
                   bound(record.lower_bound, "-inf"), bound(record.upper_bound, "inf"));
  }
  out.push_back('}');
  return fmt::to_string(out);
}

}  // namespace detail
}  // namespace libtavo
