// A floor of the benchmark through a hash map: the QUBO coefficients of an instance added
// term by term into a flat open-addressing table (linear probing, Fibonacci hashing), several
// times faster than std::unordered_map for this load. This is what a library that merges
// terms by key cannot beat; floor_csr.cpp is the floor without hashing.
//
//   floor_hash INSTANCE_FILE [--dump QUBO.bin]
//
// One thread in every mode of the benchmark: tables sharded over threads were slower here,
// as every thread runs through all the terms and the page faults of fresh memory do not
// scale with threads on this machine.

#include "floor_common.hpp"

#include <bit>
#include <new>

namespace {

using namespace floor_bench;

// uint64 -> double, the key k stored as k + 1 so that zeroed memory is an empty table:
// calloc hands out fresh zero pages without writing them.
class FlatMap {
 public:
  FlatMap() = default;
  FlatMap(const FlatMap&) = delete;
  FlatMap& operator=(const FlatMap&) = delete;
  ~FlatMap() { std::free(slots_); }

  void reserve(std::size_t count) {
    std::size_t capacity = 16;
    while (capacity < 2 * count) capacity *= 2;
    if (capacity > capacity_) rehash(capacity);
  }

  double& operator[](std::uint64_t key) {
    if (2 * (size_ + 1) > capacity_) rehash(capacity_ == 0 ? 16 : 2 * capacity_);
    const std::uint64_t stored = key + 1;
    std::size_t i = static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_);
    while (slots_[i].key != stored) {
      if (slots_[i].key == 0) {
        slots_[i].key = stored;
        ++size_;
        break;
      }
      i = (i + 1) & (capacity_ - 1);
    }
    return slots_[i].value;
  }

  std::size_t size() const { return size_; }

  template <class F>
  void for_each(F&& f) const {
    for (std::size_t i = 0; i < capacity_; ++i)
      if (slots_[i].key != 0) f(slots_[i].key - 1, slots_[i].value);
  }

 private:
  struct Slot {
    std::uint64_t key;
    double value;
  };

  void rehash(std::size_t capacity) {
    Slot* old = slots_;
    const std::size_t old_capacity = capacity_;
    slots_ = static_cast<Slot*>(std::calloc(capacity, sizeof(Slot)));
    if (slots_ == nullptr) throw std::bad_alloc();
    capacity_ = capacity;
    shift_ = 64 - std::countr_zero(capacity);
    size_ = 0;
    for (std::size_t i = 0; i < old_capacity; ++i)
      if (old[i].key != 0) (*this)[old[i].key - 1] = old[i].value;
    std::free(old);
  }

  Slot* slots_ = nullptr;
  std::size_t capacity_ = 0, size_ = 0;
  int shift_ = 64;
};

struct Qubo {
  FlatMap terms;  // key: (min id << 32) | max id
  double offset = 0.0;

  void add(std::uint32_t u, std::uint32_t v, double c) {
    if (u > v) std::swap(u, v);
    terms[(std::uint64_t{u} << 32) | v] += c;
  }

  // weight * (sum of the group - 1)^2 over binary variables
  void add_one_hot(const std::vector<std::uint32_t>& group, double weight) {
    offset += weight;
    for (std::size_t a = 0; a < group.size(); ++a) {
      add(group[a], group[a], -weight);
      for (std::size_t b = a + 1; b < group.size(); ++b) add(group[a], group[b], 2.0 * weight);
    }
  }
};

void TspObjective(const Tsp& t, Qubo& q) {
  const std::uint32_t n = t.n;
  for (std::uint32_t k = 0; k < n; ++k) {
    const std::uint32_t next = (k + 1) % n;
    for (std::uint32_t i = 0; i < n; ++i)
      for (std::uint32_t j = 0; j < n; ++j)
        if (i != j) q.add(k * n + i, next * n + j, t.d[std::size_t{i} * n + j]);
  }
}

void TspPenalties(const Tsp& t, Qubo& q) {
  const std::uint32_t n = t.n;
  std::vector<std::uint32_t> group(n);
  for (std::uint32_t k = 0; k < n; ++k) {
    for (std::uint32_t i = 0; i < n; ++i) group[i] = k * n + i;
    q.add_one_hot(group, t.weight);
  }
  for (std::uint32_t i = 0; i < n; ++i) {
    for (std::uint32_t k = 0; k < n; ++k) group[k] = k * n + i;
    q.add_one_hot(group, t.weight);
  }
}

void ColouringObjective(const Colouring& g, Qubo& q) {
  const std::uint32_t K = g.colours;
  for (std::size_t e = 0; e < g.edges.size() / 2; ++e)
    for (std::uint32_t c = 0; c < K; ++c)
      q.add(g.edges[2 * e] * K + c, g.edges[2 * e + 1] * K + c, 1.0);
}

void ColouringPenalties(const Colouring& g, Qubo& q) {
  const std::uint32_t K = g.colours;
  std::vector<std::uint32_t> group(K);
  for (std::uint32_t u = 0; u < g.nodes; ++u) {
    for (std::uint32_t c = 0; c < K; ++c) group[c] = u * K + c;
    q.add_one_hot(group, g.weight);
  }
}

int Run(const Args& args) {
  if (args.threads != 1) throw std::invalid_argument("floor_hash runs on one thread");
  const Instance inst = ReadInstance(args.instance);
  const bool tsp = inst.kind == "tsp";
  std::size_t num_vars, expected;
  if (tsp) {
    const std::size_t n = inst.tsp.n;
    num_vars = n * n;
    expected = n * n * (n - 1) * 2 + num_vars;
  } else {
    const Colouring& g = inst.colouring;
    num_vars = std::size_t{g.nodes} * g.colours;
    expected = g.edges.size() / 2 * g.colours + num_vars * (g.colours + 1) / 2;
  }
  Qubo q;
  const double base = PeakMb();

  const auto t0 = Clock::now();
  q.terms.reserve(expected);
  if (tsp)
    TspObjective(inst.tsp, q);
  else
    ColouringObjective(inst.colouring, q);
  const auto t1 = Clock::now();
  if (tsp)
    TspPenalties(inst.tsp, q);
  else
    ColouringPenalties(inst.colouring, q);
  const auto t2 = Clock::now();
  const double peak = PeakMb();

  auto for_each = [&](auto&& f) {
    q.terms.for_each([&](std::uint64_t key, double c) { f(key >> 32, key & 0xffffffffu, c); });
  };
  std::size_t variables, terms;
  CountTerms(for_each, num_vars, variables, terms);
  if (!args.dump.empty()) WriteDump(args.dump, q.terms.size(), q.offset, for_each);
  PrintResult(Seconds(t0, t1), Seconds(t1, t2), peak, base, variables, terms, 1);
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return floor_bench::Main(argc, argv, "floor_hash", Run); }
