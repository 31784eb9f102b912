// What both floor programs share: the command line, the instance file, the threads, the
// peak memory, the QUBO dump and the result line.
//
//   PROGRAM INSTANCE_FILE [--threads K] [--dump QUBO.bin]
//
// Prints "@@result {JSON}" like the Python children. The dump holds the count (uint64),
// the offset (double), then the rows (int64[count]), cols (int64[count]) and coefs
// (double[count]) over the common variable index (x[a, b] has id a * width + b).

#pragma once

#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace floor_bench {

using Clock = std::chrono::steady_clock;

struct Args {
  std::string instance;
  std::string dump;  // empty: no dump
  unsigned threads = 1;
};

inline Args ParseArgs(int argc, char** argv, const char* program) {
  Args args;
  for (int a = 1; a < argc; ++a) {
    const std::string arg = argv[a];
    if (arg == "--dump" && a + 1 < argc) {
      args.dump = argv[++a];
    } else if (arg == "--threads" && a + 1 < argc) {
      const long t = std::strtol(argv[++a], nullptr, 10);
      if (t < 1 || t > 1024) throw std::invalid_argument("--threads takes 1 to 1024");
      args.threads = static_cast<unsigned>(t);
    } else if (args.instance.empty() && arg.rfind("--", 0) != 0) {
      args.instance = arg;
    } else {
      throw std::invalid_argument(std::string("usage: ") + program +
                                  " INSTANCE_FILE [--threads K] [--dump QUBO.bin]");
    }
  }
  if (args.instance.empty())
    throw std::invalid_argument(std::string("usage: ") + program +
                                " INSTANCE_FILE [--threads K] [--dump QUBO.bin]");
  return args;
}

// x[k, i] = city i at position k of a closed tour: id k * n + i.
struct Tsp {
  std::uint32_t n = 0;
  double weight = 0.0;    // penalty weight of the one-hot rows and columns
  std::vector<double> d;  // n * n, row-major
};

// x[u, c] = node u has colour c: id u * colours + c.
struct Colouring {
  std::uint32_t nodes = 0, colours = 0;
  double weight = 0.0;               // penalty weight of the one-hot rows
  std::vector<std::uint32_t> edges;  // (u, v) pairs, u < v
};

struct Instance {
  std::string kind;  // "tsp" or "colouring"
  Tsp tsp;
  Colouring colouring;
};

inline Instance ReadInstance(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open " + path);
  Instance inst;
  in >> inst.kind;
  if (inst.kind == "tsp") {
    Tsp& t = inst.tsp;
    in >> t.n >> t.weight;
    t.d.resize(std::size_t{t.n} * t.n);
    for (auto& v : t.d) in >> v;
  } else if (inst.kind == "colouring") {
    Colouring& g = inst.colouring;
    std::size_t num_edges = 0;
    in >> g.nodes >> g.colours >> num_edges >> g.weight;
    g.edges.resize(2 * num_edges);
    for (auto& v : g.edges) in >> v;
    for (std::size_t e = 0; e < num_edges; ++e)
      if (g.edges[2 * e] >= g.edges[2 * e + 1] || g.edges[2 * e + 1] >= g.nodes)
        throw std::runtime_error("edges must be pairs u < v of node ids");
  } else {
    throw std::runtime_error("unknown instance kind '" + inst.kind + "'");
  }
  if (!in) throw std::runtime_error("cannot read " + path);
  return inst;
}

// Peak resident memory of this process (VmHWM; ru_maxrss would keep the parent's peak
// across fork and exec).
inline double PeakMb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss / 1024.0;
}

inline double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// Runs f(t) for t in [0, threads): t = 0 on the calling thread, the others on new threads.
template <class F>
void Parallel(unsigned threads, F&& f) {
  std::vector<std::thread> workers;
  workers.reserve(threads - 1);
  for (unsigned t = 1; t < threads; ++t) workers.emplace_back([&f, t] { f(t); });
  f(0u);
  for (auto& w : workers) w.join();
}

// Counts the nonzero terms and the variables they use; for_each(f) calls f(row, col, coef).
template <class ForEach>
void CountTerms(ForEach&& for_each, std::size_t num_vars, std::size_t& variables,
                std::size_t& terms) {
  std::vector<bool> used(num_vars, false);
  terms = 0;
  for_each([&](std::uint64_t row, std::uint64_t col, double c) {
    if (c == 0.0) return;
    ++terms;
    used[row] = true;
    used[col] = true;
  });
  variables = 0;
  for (bool b : used) variables += b;
}

// Writes every term given by for_each (count of them) in the dump format above.
template <class ForEach>
void WriteDump(const std::string& path, std::uint64_t count, double offset, ForEach&& for_each) {
  std::vector<std::int64_t> rows, cols;
  std::vector<double> coefs;
  rows.reserve(count);
  cols.reserve(count);
  coefs.reserve(count);
  for_each([&](std::uint64_t row, std::uint64_t col, double c) {
    rows.push_back(static_cast<std::int64_t>(row));
    cols.push_back(static_cast<std::int64_t>(col));
    coefs.push_back(c);
  });
  if (rows.size() != count) throw std::logic_error("dump: term count mismatch");
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(&count), sizeof count);
  out.write(reinterpret_cast<const char*>(&offset), sizeof offset);
  out.write(reinterpret_cast<const char*>(rows.data()), count * sizeof(std::int64_t));
  out.write(reinterpret_cast<const char*>(cols.data()), count * sizeof(std::int64_t));
  out.write(reinterpret_cast<const char*>(coefs.data()), count * sizeof(double));
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path);
}

inline void PrintResult(double formulate, double convert, double peak, double base,
                        std::size_t variables, std::size_t terms, unsigned threads) {
  std::printf(
      "@@result {\"status\": \"ok\", \"formulate\": %.9g, \"convert\": %.9g, \"peak_mb\": %.1f, "
      "\"base_mb\": %.1f, \"variables\": %zu, \"terms\": %zu, \"threads\": %u}\n",
      formulate, convert, peak, base, variables, terms, threads);
}

// A floor program's main: run(args) with the parsed arguments; an error is printed with the
// program's name and ends it with status 2.
template <class Run>
int Main(int argc, char** argv, const char* program, Run&& run) {
  try {
    return run(ParseArgs(argc, argv, program));
  } catch (const std::exception& e) {
    std::cerr << program << ": " << e.what() << "\n";
    return 2;
  }
}

}  // namespace floor_bench
