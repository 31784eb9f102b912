// The floor of the benchmark: the QUBO coefficients of an instance computed straight
// into a hash map, with nothing else to do. The map is a flat open-addressing table
// (linear probing, Fibonacci hashing), which is several times faster than
// std::unordered_map for this load, so that the floor is one no library beats.
//
//   qubo_floor INSTANCE_FILE [--dump QUBO.bin]
//
// Prints "@@result {JSON}" like the Python children. The dump holds the count (uint64),
// the offset (double), then the rows (int64[count]), cols (int64[count]) and coefs
// (double[count]) over the common variable index.

#include <sys/resource.h>

#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <new>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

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

// Peak resident memory of this process (VmHWM; ru_maxrss would keep the parent's peak
// across fork and exec).
double peak_mb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss / 1024.0;
}

double seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && !(argc == 4 && std::string(argv[2]) == "--dump")) {
    std::cerr << "usage: qubo_floor INSTANCE_FILE [--dump QUBO.bin]\n";
    return 2;
  }
  std::ifstream in(argv[1]);
  std::string kind;
  in >> kind;
  Qubo qubo;
  std::uint32_t num_vars = 0;
  double base = 0.0;
  Clock::time_point t0, t1, t2;

  if (kind == "tsp") {
    std::uint32_t n;
    double weight;
    in >> n >> weight;
    std::vector<double> d(std::size_t{n} * n);
    for (auto& v : d) in >> v;
    num_vars = n * n;  // x[k, i] = city i at position k: id k * n + i
    base = peak_mb();

    t0 = Clock::now();
    qubo.terms.reserve(std::size_t{n} * n * (n - 1) * 2 + num_vars);
    for (std::uint32_t k = 0; k < n; ++k) {
      const std::uint32_t next = (k + 1) % n;
      for (std::uint32_t i = 0; i < n; ++i)
        for (std::uint32_t j = 0; j < n; ++j)
          if (i != j) qubo.add(k * n + i, next * n + j, d[std::size_t{i} * n + j]);
    }
    t1 = Clock::now();
    std::vector<std::uint32_t> group(n);
    for (std::uint32_t k = 0; k < n; ++k) {
      for (std::uint32_t i = 0; i < n; ++i) group[i] = k * n + i;
      qubo.add_one_hot(group, weight);
    }
    for (std::uint32_t i = 0; i < n; ++i) {
      for (std::uint32_t k = 0; k < n; ++k) group[k] = k * n + i;
      qubo.add_one_hot(group, weight);
    }
    t2 = Clock::now();
  } else if (kind == "colouring") {
    std::uint32_t nodes, colours;
    std::size_t num_edges;
    double weight;
    in >> nodes >> colours >> num_edges >> weight;
    std::vector<std::uint32_t> edges(2 * num_edges);
    for (auto& v : edges) in >> v;
    num_vars = nodes * colours;  // x[u, c] = node u has colour c: id u * colours + c
    base = peak_mb();

    t0 = Clock::now();
    qubo.terms.reserve(num_edges * colours + std::size_t{nodes} * colours * (colours + 1) / 2);
    for (std::size_t e = 0; e < num_edges; ++e)
      for (std::uint32_t c = 0; c < colours; ++c)
        qubo.add(edges[2 * e] * colours + c, edges[2 * e + 1] * colours + c, 1.0);
    t1 = Clock::now();
    std::vector<std::uint32_t> group(colours);
    for (std::uint32_t u = 0; u < nodes; ++u) {
      for (std::uint32_t c = 0; c < colours; ++c) group[c] = u * colours + c;
      qubo.add_one_hot(group, weight);
    }
    t2 = Clock::now();
  } else {
    std::cerr << "unknown instance kind '" << kind << "'\n";
    return 2;
  }
  const double peak = peak_mb();

  std::vector<bool> used(num_vars, false);
  std::size_t terms = 0;
  qubo.terms.for_each([&](std::uint64_t key, double c) {
    if (c == 0.0) return;
    ++terms;
    used[key >> 32] = true;
    used[key & 0xffffffffu] = true;
  });
  std::size_t variables = 0;
  for (bool b : used) variables += b;

  if (argc == 4) {
    const std::uint64_t count = qubo.terms.size();
    std::vector<std::int64_t> rows, cols;
    std::vector<double> coefs;
    rows.reserve(count);
    cols.reserve(count);
    coefs.reserve(count);
    qubo.terms.for_each([&](std::uint64_t key, double c) {
      rows.push_back(static_cast<std::int64_t>(key >> 32));
      cols.push_back(static_cast<std::int64_t>(key & 0xffffffffu));
      coefs.push_back(c);
    });
    std::ofstream out(argv[3], std::ios::binary);
    out.write(reinterpret_cast<const char*>(&count), sizeof count);
    out.write(reinterpret_cast<const char*>(&qubo.offset), sizeof qubo.offset);
    out.write(reinterpret_cast<const char*>(rows.data()), count * sizeof(std::int64_t));
    out.write(reinterpret_cast<const char*>(cols.data()), count * sizeof(std::int64_t));
    out.write(reinterpret_cast<const char*>(coefs.data()), count * sizeof(double));
  }

  std::printf(
      "@@result {\"status\": \"ok\", \"formulate\": %.9g, \"convert\": %.9g, \"peak_mb\": %.1f, "
      "\"base_mb\": %.1f, \"variables\": %zu, \"terms\": %zu}\n",
      seconds(t0, t1), seconds(t1, t2), peak, base, variables, terms);
  return 0;
}
