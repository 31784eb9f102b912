// Blocks of polynomials count their elements' allocator references in bulk; every element must still
// hold exactly one reference.
#include "core/array/poly_array.hpp"

#include <gtest/gtest.h>

#include <vector>

using namespace libtavo;

namespace {

struct TwoAllocators {
  AllocatorPtr a = MakeAllocator();
  AllocatorPtr b = MakeAllocator();
  Poly x, y, constant{2.0};
  TwoAllocators() {
    x = Poly(a, Symbols{a->append(VariableType::Binary, "x")});
    y = Poly(b, Symbols{b->append(VariableType::Binary, "y")});
  }
  // Runs of one allocator, of none, and changes between them.
  std::vector<const Poly*> Sequence() const { return {&x, &x, &constant, &y, &x, &x, &x, &y, &constant}; }
};

TEST(PolyBlocks, BuiltBlockHoldsOneReferencePerElement) {
  TwoAllocators t;
  PolyBlock block;
  {
    PolyBlockBuilder builder(t.Sequence().size());
    for (const Poly* p : t.Sequence()) builder.push(*p);
    block = builder.finish();
  }
  EXPECT_EQ(t.a.use_count(), 2u + 5u);  // t.a, t.x and five copies
  EXPECT_EQ(t.b.use_count(), 2u + 2u);
  EXPECT_EQ(block[4].allocator(), t.a);
  EXPECT_FALSE(block[2].allocator());
  Poly kept = block[5];
  block.reset();
  EXPECT_EQ(t.a.use_count(), 3u);
  EXPECT_EQ(t.b.use_count(), 2u);
  EXPECT_EQ(kept.allocator(), t.a);
}

TEST(PolyBlocks, UnfinishedBuilderGivesItsReferencesBack) {
  TwoAllocators t;
  {
    PolyBlockBuilder builder(t.Sequence().size());
    for (std::size_t i = 0; i < 5; ++i) builder.push(*t.Sequence()[i]);
  }
  EXPECT_EQ(t.a.use_count(), 2u);
  EXPECT_EQ(t.b.use_count(), 2u);
}

TEST(PolyBlocks, BlockOfZerosDropsTheReferencesAssignedToIt) {
  TwoAllocators t;
  PolyBlock block = AllocatePolyBlock(4);
  block[0] = t.x;
  block[1] = t.y;
  block[3] = t.x;
  EXPECT_EQ(t.a.use_count(), 4u);
  block.reset();
  EXPECT_EQ(t.a.use_count(), 2u);
  EXPECT_EQ(t.b.use_count(), 2u);
}

// The allocator outlives its last polynomial only as long as a block element refers to it.
TEST(PolyBlocks, LastReferenceInABlockKeepsTheAllocator) {
  AllocatorPtr a = MakeAllocator();
  Poly x(a, Symbols{a->append(VariableType::Binary, "x")});
  PolyBlockBuilder builder(3);
  for (int i = 0; i < 3; ++i) builder.push(x);
  PolyBlock block = builder.finish();
  VariableAllocator* raw = a.get();
  a.reset();
  x = Poly();
  EXPECT_EQ(block[1].allocator().get(), raw);
  EXPECT_EQ(block[1].allocator().use_count(), 3u);
  EXPECT_EQ((*block[1].allocator())[0].name, "x");
}

}  // namespace
