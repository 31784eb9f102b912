// The true floor of the benchmark: the final QUBO (objective and penalties merged) written
// straight into an upper-triangular CSR matrix. The column pattern of every row follows from
// the problem's structure, so each merged coefficient is computed by index arithmetic and
// written once, in column order; nothing is hashed, searched or merged afterwards.
//
//   floor_csr INSTANCE_FILE [--threads K] [--dump QUBO.bin]
//
// formulate: the layout (row starts, the graph's adjacency for colouring, allocation);
// convert: the coefficients. Up to K threads fill row ranges of about equal term counts,
// one thread per kTermsPerThread terms at least (starting threads costs more below that).

#include "floor_common.hpp"

#include <algorithm>
#include <memory>

namespace {

using namespace floor_bench;

constexpr std::uint64_t kTermsPerThread = std::uint64_t{1} << 19;

// Row r holds the terms (r, c), c >= r, in ascending c at [start[r], start[r + 1]).
struct Csr {
  std::vector<std::uint64_t> start;
  std::unique_ptr<std::uint32_t[]> cols;  // left uninitialised: first touched by the fill
  std::unique_ptr<double[]> coefs;
  double offset = 0.0;

  void Allocate() {
    cols.reset(new std::uint32_t[start.back()]);
    coefs.reset(new double[start.back()]);
  }

  template <class F>
  void for_each(F&& f) const {
    for (std::size_t r = 0; r + 1 < start.size(); ++r)
      for (std::uint64_t p = start[r]; p < start[r + 1]; ++p) f(r, cols[p], coefs[p]);
  }
};

// The first row of each of `threads` row ranges with about equal term counts; back() = rows.
std::vector<std::size_t> Split(const Csr& q, unsigned threads) {
  const std::size_t rows = q.start.size() - 1;
  std::vector<std::size_t> first(threads + 1, rows);
  first[0] = 0;
  for (unsigned t = 1; t < threads; ++t) {
    const std::uint64_t target = q.start.back() * t / threads;
    first[t] = static_cast<std::size_t>(
        std::lower_bound(q.start.begin(), q.start.end() - 1, target) - q.start.begin());
  }
  return first;
}

// TSP. Row (k, i), r = k * n + i, columns in order:
//   (k, i): -2 A (the two one-hot groups of x[k, i]);
//   (k, j), j > i: 2 A (one position);
//   (l, j), l > k: a full block of n columns when l is next to k on the tour (d[i, j] when
//   l = k + 1, d[j, i] when l = k - 1 mod n, 2 A at j = i), else (l, i) alone: 2 A (one city).
std::uint32_t TspLaterNeighbours(std::uint32_t n, std::uint32_t k) {
  if (k + 1 >= n) return 0;
  return (k == 0 && n - 1 != k + 1) ? 2 : 1;  // k + 1, and n - 1 when k = 0
}

void TspLayout(const Tsp& t, Csr& q) {
  const std::uint64_t n = t.n;
  q.start.resize(n * n + 1);
  std::uint64_t pos = 0;
  for (std::uint64_t k = 0; k < n; ++k) {
    const std::uint64_t block = TspLaterNeighbours(t.n, static_cast<std::uint32_t>(k)) * (n - 1);
    for (std::uint64_t i = 0; i < n; ++i) {
      q.start[k * n + i] = pos;
      pos += 1 + (n - 1 - i) + (n - 1 - k) + block;
    }
  }
  q.start[n * n] = pos;
  q.offset = 2.0 * t.weight * static_cast<double>(n);
  q.Allocate();
}

void TspFill(const Tsp& t, Csr& q, std::size_t first, std::size_t last) {
  const std::uint32_t n = t.n;
  const double A2 = 2.0 * t.weight;
  const double* d = t.d.data();
  for (std::size_t r = first; r < last; ++r) {
    const std::uint32_t k = static_cast<std::uint32_t>(r / n), i = static_cast<std::uint32_t>(r % n);
    const std::uint32_t next = (k + 1) % n, prev = (k + n - 1) % n;
    std::uint32_t* col = q.cols.get() + q.start[r];
    double* coef = q.coefs.get() + q.start[r];
    *col++ = static_cast<std::uint32_t>(r);
    *coef++ = -A2;
    for (std::uint32_t j = i + 1; j < n; ++j) {
      *col++ = k * n + j;
      *coef++ = A2;
    }
    for (std::uint32_t l = k + 1; l < n; ++l) {
      const std::uint32_t base = l * n;
      if (l != next && l != prev) {
        *col++ = base + i;
        *coef++ = A2;
        continue;
      }
      for (std::uint32_t j = 0; j < n; ++j) col[j] = base + j;
      const double* row_i = d + std::size_t{i} * n;
      if (l == next && l == prev) {  // n = 2: both directions of the tour
        for (std::uint32_t j = 0; j < n; ++j) coef[j] = row_i[j] + d[std::size_t{j} * n + i];
      } else if (l == next) {
        for (std::uint32_t j = 0; j < i; ++j) coef[j] = row_i[j];
        for (std::uint32_t j = i + 1; j < n; ++j) coef[j] = row_i[j];
      } else {
        for (std::uint32_t j = 0; j < i; ++j) coef[j] = d[std::size_t{j} * n + i];
        for (std::uint32_t j = i + 1; j < n; ++j) coef[j] = d[std::size_t{j} * n + i];
      }
      coef[i] = A2;
      col += n;
      coef += n;
    }
  }
}

// Graph colouring. The graph's upper adjacency (the neighbours v > u of each node u, sorted,
// repeated edges merged with their count) is built first. Row (u, c), r = u * K + c:
//   (u, c): -A; (u, c'), c' > c: 2 A (one node's one-hot); (v, c) per upper neighbour v:
//   the number of edges u-v.
struct Adjacency {
  std::vector<std::uint32_t> first;  // nodes + 1
  std::vector<std::uint32_t> node;   // distinct upper neighbours
  std::vector<double> count;         // edges to each
};

Adjacency UpperAdjacency(const Colouring& g) {
  const std::size_t num_edges = g.edges.size() / 2;
  std::vector<std::uint32_t> first(g.nodes + 1, 0), slot;
  for (std::size_t e = 0; e < num_edges; ++e) ++first[g.edges[2 * e] + 1];
  for (std::uint32_t u = 0; u < g.nodes; ++u) first[u + 1] += first[u];
  std::vector<std::uint32_t> all(num_edges);
  slot.assign(first.begin(), first.end() - 1);
  for (std::size_t e = 0; e < num_edges; ++e) all[slot[g.edges[2 * e]]++] = g.edges[2 * e + 1];

  Adjacency adj;
  adj.first.resize(g.nodes + 1);
  adj.node.reserve(num_edges);
  adj.count.reserve(num_edges);
  for (std::uint32_t u = 0; u < g.nodes; ++u) {
    adj.first[u] = static_cast<std::uint32_t>(adj.node.size());
    auto begin = all.begin() + first[u], end = all.begin() + first[u + 1];
    if (!std::is_sorted(begin, end)) std::sort(begin, end);
    for (auto it = begin; it != end; ++it) {
      if (it != begin && *it == *(it - 1)) {
        adj.count.back() += 1.0;
      } else {
        adj.node.push_back(*it);
        adj.count.push_back(1.0);
      }
    }
  }
  adj.first[g.nodes] = static_cast<std::uint32_t>(adj.node.size());
  return adj;
}

void ColouringLayout(const Colouring& g, const Adjacency& adj, Csr& q) {
  const std::uint64_t K = g.colours;
  q.start.resize(g.nodes * K + 1);
  std::uint64_t pos = 0;
  for (std::uint64_t u = 0; u < g.nodes; ++u) {
    const std::uint64_t neighbours = adj.first[u + 1] - adj.first[u];
    for (std::uint64_t c = 0; c < K; ++c) {
      q.start[u * K + c] = pos;
      pos += 1 + (K - 1 - c) + neighbours;
    }
  }
  q.start[g.nodes * K] = pos;
  q.offset = g.weight * g.nodes;
  q.Allocate();
}

void ColouringFill(const Colouring& g, const Adjacency& adj, Csr& q, std::size_t first,
                   std::size_t last) {
  const std::uint32_t K = g.colours;
  const double A = g.weight, A2 = 2.0 * g.weight;
  for (std::size_t r = first; r < last; ++r) {
    const std::uint32_t u = static_cast<std::uint32_t>(r / K), c = static_cast<std::uint32_t>(r % K);
    std::uint32_t* col = q.cols.get() + q.start[r];
    double* coef = q.coefs.get() + q.start[r];
    *col++ = static_cast<std::uint32_t>(r);
    *coef++ = -A;
    for (std::uint32_t c2 = c + 1; c2 < K; ++c2) {
      *col++ = u * K + c2;
      *coef++ = A2;
    }
    for (std::uint32_t a = adj.first[u]; a < adj.first[u + 1]; ++a) {
      *col++ = adj.node[a] * K + c;
      *coef++ = adj.count[a];
    }
  }
}

int Run(const Args& args) {
  const Instance inst = ReadInstance(args.instance);
  const bool tsp = inst.kind == "tsp";
  const std::size_t num_vars = tsp ? std::size_t{inst.tsp.n} * inst.tsp.n
                                   : std::size_t{inst.colouring.nodes} * inst.colouring.colours;
  Csr q;
  Adjacency adj;
  const double base = PeakMb();

  const auto t0 = Clock::now();
  if (tsp) {
    TspLayout(inst.tsp, q);
  } else {
    adj = UpperAdjacency(inst.colouring);
    ColouringLayout(inst.colouring, adj, q);
  }
  const unsigned T = static_cast<unsigned>(
      std::max<std::uint64_t>(1, std::min<std::uint64_t>(args.threads, q.start.back() / kTermsPerThread)));
  const std::vector<std::size_t> first = Split(q, T);
  const auto t1 = Clock::now();
  Parallel(T, [&](unsigned t) {
    if (tsp)
      TspFill(inst.tsp, q, first[t], first[t + 1]);
    else
      ColouringFill(inst.colouring, adj, q, first[t], first[t + 1]);
  });
  const auto t2 = Clock::now();
  const double peak = PeakMb();

  auto for_each = [&](auto&& f) { q.for_each(f); };
  std::size_t variables, terms;
  CountTerms(for_each, num_vars, variables, terms);
  if (!args.dump.empty()) WriteDump(args.dump, q.start.back(), q.offset, for_each);
  PrintResult(Seconds(t0, t1), Seconds(t1, t2), peak, base, variables, terms, T);
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return floor_bench::Main(argc, argv, "floor_csr", Run); }
