/*
 * Tests how a VariableAllocator appends scalar and array variables: ids continue after existing
 * records, each type gets its generated names, empty and zero-extent shapes are handled, bounds
 * are checked before anything is appended, and an array whose element count overflows throws and
 * leaves the allocator empty.
 */
#include "core/poly/variable.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

using namespace libtavo;

namespace {

// Lists the names of the records from id `from` to the end, in id order.
std::vector<std::string> Names(const VariableAllocator& a, std::size_t from = 0) {
  std::vector<std::string> names;
  for (std::size_t i = from; i < a.size(); ++i) names.push_back(a[static_cast<std::uint32_t>(i)].name);
  return names;
}

}  // namespace

TEST(AllocatorVariables, IdsContinueAfterExistingRecords) {
  VariableAllocator a;
  a.add_variable(VariableType::Integer, 0, 3);
  const std::uint64_t shape[] = {2, 2};
  // The return value is the first id of the array. It is 1 here because record 0 already exists,
  // and the four elements take ids 1 to 4.
  EXPECT_EQ(a.AddArrayVariables(VariableType::Integer, shape), 1u);
  EXPECT_EQ(Names(a), (std::vector<std::string>{"n_0", "n'_{0,0}", "n'_{0,1}", "n'_{1,0}", "n'_{1,1}"}));
  for (std::uint32_t id = 0; id < a.size(); ++id) EXPECT_EQ(a[id].id, id);
  EXPECT_EQ(a.AddScalarVariable(VariableType::Integer), 5u);
  EXPECT_EQ(a[5].name, "n_1");
  EXPECT_EQ(a.AddScalarVariable(VariableType::Real, "r"), 6u);
  EXPECT_EQ(a[6].name, "r");
  EXPECT_FALSE(a[6].lower_bound || a[6].upper_bound);
}

TEST(AllocatorVariables, EmptyAndZeroShapes) {
  VariableAllocator a;
  // An empty shape is one element named like a scalar ("s") with id 0. A shape with a zero extent
  // appends nothing yet still returns the next id, 1, which the following call then takes.
  EXPECT_EQ(a.AddArrayVariables(VariableType::Ising, std::span<const std::uint64_t>{}), 0u);
  const std::uint64_t zero[] = {3, 0};
  EXPECT_EQ(a.AddArrayVariables(VariableType::Ising, zero), 1u);
  EXPECT_EQ(a.AddArrayVariables(VariableType::Ising, "t", std::span<const std::uint64_t>{}), 1u);
  const std::uint64_t one[] = {1};
  EXPECT_EQ(a.AddArrayVariables(VariableType::Ising, one), 2u);
  EXPECT_EQ(Names(a), (std::vector<std::string>{"s", "t", "s''_0"}));
}

TEST(AllocatorVariables, BoundsAreCheckedBeforeAnythingIsAppended) {
  VariableAllocator a;
  const std::uint64_t shape[] = {4};
  EXPECT_THROW(a.AddArrayVariables(VariableType::Real, "x", shape, 2.0, 1.0), std::invalid_argument);
  EXPECT_EQ(a.size(), 0u);
  // A one-sided bound is kept as given: only the lower bound is set on the Real records.
  EXPECT_EQ(a.AddArrayVariables(VariableType::Real, shape, -1.0, std::nullopt), 0u);
  EXPECT_EQ(a.AddArrayVariables(VariableType::Binary, shape, -1.0, 1.0), 4u);
  EXPECT_EQ(*a[3].lower_bound, -1.0);
  EXPECT_FALSE(a[3].upper_bound);
  EXPECT_FALSE(a[4].lower_bound);  // Binary drops bounds
  EXPECT_EQ(a[4].name, "q_0");
}

TEST(AllocatorVariables, OverflowingShape) {
  VariableAllocator a;
  const std::uint64_t shape[] = {std::uint64_t{1} << 40, std::uint64_t{1} << 40};
  // 2^40 × 2^40 = 2^80 elements does not fit in 64 bits, so the count throws
  // std::bad_array_new_length before any record is added.
  EXPECT_THROW(a.AddArrayVariables(VariableType::Binary, shape), std::bad_array_new_length);
  EXPECT_EQ(a.size(), 0u);
}
