// A stand-in for the Gurobi shared library: Gurobi's C functions with an exact small solver behind
// them (enumeration of binary and integer values, active sets for bounded continuous ones), a log
// of every call (GUROBI_STANDIN_LOG) and scripted behaviour (GUROBI_STANDIN_SCRIPT, read when an
// environment is loaded): "version 9.1.2", "fail <function> <code>", "loadenv_fail <code> null|env",
// "getenv_null", "status <n>", "unavailable <attribute>", "block [seconds]" (the optimisation and
// tuning wait until GRBterminate, or solve after the seconds given), "callback <where> <values...>",
// "tune_count <n>", "message <text>" (the error text of the scripted failures), "var_name <text>" (the
// start of every variable name, "C" by default); "\xHH" in a text gives any byte.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Behaviour read from GUROBI_STANDIN_SCRIPT. Each GRBenv holds a copy, and each model copies its
// environment's copy, so a script change reaches only environments loaded afterwards.
struct Script {
  // The version GRBversion reports when the script has no version line.
  int major = 12, minor = 0, technical = 1;
  // Maps a function name to the nonzero code Fail makes it return.
  std::map<std::string, int> fail;
  // Zero lets GRBloadenv succeed; loadenv_null decides whether a failing load still hands back the
  // environment.
  int loadenv_fail = 0;
  bool loadenv_null = false;
  bool getenv_null = false;
  // A negative value makes GRBgetintattr report the model's own status; zero or more overrides it.
  int status = -1;
  std::set<std::string> unavailable;
  bool block = false;
  double block_seconds = 0;  // 0: until terminated
  // A negative value selects the default callback sequence in GRBoptimize; otherwise each value in
  // callback_values is sent at this where.
  int callback_where = -1;
  std::vector<double> callback_values;
  int tune_count = 1;
  // When empty, each failure uses its own default error text.
  std::string message;
  std::string var_name = "C";
};

// The text with each "\xHH" replaced by that byte.
std::string Unescape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An escape needs all four characters, so a trailing "\x" or a single hex digit is copied as
    // is.
    if (text.compare(i, 2, "\\x") == 0 && i + 4 <= text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16));
      // Together with the loop's ++i, this skips all four characters of the escape.
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Reads the script anew on each call; if the variable is unset or the file cannot be opened, every
// field keeps its default. The first word of each line picks the key and unknown keys are ignored.
// A repeated key overwrites the earlier value, except fail and unavailable, which accumulate per
// name.
Script ReadScript() {
  Script s;
  const char* path = std::getenv("GUROBI_STANDIN_SCRIPT");
  if (path == nullptr) return s;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key;
    words >> key;
    if (key == "version") {
      char dot;
      // The dots are read into a char and dropped, so "9.1.2" gives 9, 1 and 2.
      words >> s.major >> dot >> s.minor >> dot >> s.technical;
    } else if (key == "fail") {
      std::string name;
      int code;
      words >> name >> code;
      s.fail[name] = code;
    } else if (key == "loadenv_fail") {
      std::string kind;
      // Any kind other than "null" leaves the environment returned alongside the error.
      words >> s.loadenv_fail >> kind;
      s.loadenv_null = kind == "null";
    } else if (key == "getenv_null") {
      s.getenv_null = true;
    } else if (key == "status") {
      words >> s.status;
    } else if (key == "unavailable") {
      std::string name;
      words >> name;
      s.unavailable.insert(name);
    } else if (key == "block") {
      s.block = true;
      // A bare "block" leaves block_seconds at 0, so the wait lasts until termination.
      words >> s.block_seconds;
    } else if (key == "callback") {
      // Reads the where, then every remaining number on the line as a callback value.
      words >> s.callback_where;
      double v;
      while (words >> v) s.callback_values.push_back(v);
    } else if (key == "tune_count") {
      words >> s.tune_count;
    } else if (key == "message") {
      std::string rest;
      // Takes the rest of the line after the key, inner spaces included, and then replaces the
      // escapes.
      std::getline(words >> std::ws, rest);
      s.message = Unescape(rest);
    } else if (key == "var_name") {
      std::string rest;
      std::getline(words >> std::ws, rest);
      s.var_name = Unescape(rest);
    }
  }
  return s;
}

std::mutex log_mutex;

// Does nothing unless GUROBI_STANDIN_LOG is set. Each line is formatted into a 4096-byte buffer,
// so longer text is cut. The file is opened in append mode for each line under log_mutex, so lines
// from different threads never interleave.
void Log(const char* format, ...) {
  const char* path = std::getenv("GUROBI_STANDIN_LOG");
  if (path == nullptr) return;
  char text[4096];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  std::lock_guard lock(log_mutex);
  if (FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%s\n", text);
    std::fclose(f);
  }
}

// One constraint: a linear part in ind/val, a quadratic part in qrow/qcol/qval, a sense and a
// right side.
struct Row {
  std::vector<int> ind;
  std::vector<double> val;
  std::vector<int> qrow, qcol;
  std::vector<double> qval;
  char sense;
  double rhs;
};

// A full variable vector and its objective value.
struct Solution {
  std::vector<double> x;
  double objective;
};

}  // namespace

// Holds the error text for GRBgeterrormsg and the parameters as text. It also keeps
// SolutionNumber, which selects the pool entry for PoolObjVal and Xn.
struct GRBenv {
  Script script;
  std::string error;
  std::map<std::string, std::string> params;
  int solution_number = 0;
};

// Embeds its own GRBenv, so parameters set through GRBgetenv land here and not on the environment
// the model was created from.
struct GRBmodel {
  GRBenv env;
  std::vector<double> lb, ub;
  std::vector<char> vtype;
  std::vector<double> obj;
  double objcon = 0.0;
  std::vector<int> qrow, qcol;
  std::vector<double> qval;
  std::vector<Row> rows;
  std::vector<Solution> pool;
  // The status before any optimisation; SolveModel and a terminated GRBoptimize replace it.
  int status = 1;
  int tune_count = 0;
  // Atomic because GRBterminate may run on another thread while Block polls it.
  std::atomic<bool> terminate{false};
  int (*callback)(GRBmodel*, void*, int, void*) = nullptr;
  void* usrdata = nullptr;
};

namespace {

// Returns 0 when name is not scripted. Otherwise it sets the error text, taking the script message
// or else a default naming the function, and returns the scripted code, which callers pass
// straight back.
int Fail(GRBenv* env, const char* name) {
  const auto it = env->script.fail.find(name);
  if (it == env->script.fail.end()) return 0;
  env->error = env->script.message.empty() ? std::string("standin refused ") + name : env->script.message;
  return it->second;
}

// Sums objcon, the linear terms and each quadratic entry counted once as qval·x[qrow]·x[qcol].
double Evaluate(const GRBmodel* m, const std::vector<double>& x) {
  double v = m->objcon;
  for (std::size_t j = 0; j < x.size(); ++j) v += m->obj[j] * x[j];
  for (std::size_t k = 0; k < m->qrow.size(); ++k) v += m->qval[k] * x[m->qrow[k]] * x[m->qcol[k]];
  return v;
}

// Any sense other than '<' and '>' is treated as an equality within the tolerance.
bool Satisfied(const Row& r, const std::vector<double>& x, double tolerance) {
  double v = 0.0;
  for (std::size_t k = 0; k < r.ind.size(); ++k) v += r.val[k] * x[r.ind[k]];
  for (std::size_t k = 0; k < r.qrow.size(); ++k) v += r.qval[k] * x[r.qrow[k]] * x[r.qcol[k]];
  if (r.sense == '<') return v <= r.rhs + tolerance;
  if (r.sense == '>') return v >= r.rhs - tolerance;
  return std::fabs(v - r.rhs) <= tolerance;
}

// Solves a small dense system in place; false when it is singular.
bool SolveLinear(std::vector<std::vector<double>> a, std::vector<double> b, std::vector<double>& out) {
  // Gauss–Jordan elimination with partial pivoting on copies of a and b; a pivot whose magnitude
  // is below 1e-12 counts as singular.
  const std::size_t n = b.size();
  for (std::size_t c = 0; c < n; ++c) {
    std::size_t p = c;
    for (std::size_t r = c + 1; r < n; ++r)
      if (std::fabs(a[r][c]) > std::fabs(a[p][c])) p = r;
    if (std::fabs(a[p][c]) < 1e-12) return false;
    std::swap(a[p], a[c]);
    std::swap(b[p], b[c]);
    // Eliminates column c from every other row, leaving a diagonal matrix, so each unknown is b[i]
    // / a[i][i].
    for (std::size_t r = 0; r < n; ++r) {
      if (r == c) continue;
      const double f = a[r][c] / a[c][c];
      for (std::size_t k = c; k < n; ++k) a[r][k] -= f * a[c][k];
      b[r] -= f * b[c];
    }
  }
  out.resize(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = b[i] / a[i][i];
  return true;
}

// The continuous variables at their best with the discrete ones fixed in `x`: every active set of
// at most k linear rows and bounds is tried through its KKT system.
void SolveContinuous(GRBmodel* m, std::vector<double> x, const std::vector<int>& real, std::vector<Solution>& found) {
  const std::size_t k = real.size();
  // With no continuous variables, the fixed point only has to satisfy every row to be kept.
  if (k == 0) {
    for (const Row& r : m->rows)
      if (!Satisfied(r, x, 1e-9)) return;
    found.push_back({x, Evaluate(m, x)});
    return;
  }
  // Maps a variable index to its slot among the continuous variables, with -1 for discrete ones.
  std::vector<int> position(x.size(), -1);
  for (std::size_t i = 0; i < k; ++i) position[real[i]] = static_cast<int>(i);
  // Hyperplanes over the continuous variables: (coefficients, right side).
  std::vector<std::pair<std::vector<double>, double>> planes;
  for (const Row& r : m->rows) {
    // Quadratic rows give no hyperplane here; each candidate is still checked against them below.
    if (!r.qrow.empty()) continue;
    std::vector<double> a(k, 0.0);
    double rhs = r.rhs;
    bool any = false;
    for (std::size_t t = 0; t < r.ind.size(); ++t) {
      if (position[r.ind[t]] >= 0) {
        a[position[r.ind[t]]] += r.val[t];
        any = true;
      } else {
        // Discrete variables are fixed, so their terms move to the right side.
        rhs -= r.val[t] * x[r.ind[t]];
      }
    }
    if (any) planes.emplace_back(a, rhs);
  }
  for (std::size_t i = 0; i < k; ++i) {
    // Each finite bound becomes a hyperplane y_i = bound and is tried like a row.
    for (const double bound : {m->lb[real[i]], m->ub[real[i]]}) {
      if (!std::isfinite(bound)) continue;
      std::vector<double> a(k, 0.0);
      a[i] = 1.0;
      planes.emplace_back(a, bound);
    }
  }
  // The objective over the continuous variables: 1/2 y'Hy + g'y (+ const).
  std::vector<std::vector<double>> h(k, std::vector<double>(k, 0.0));
  std::vector<double> g(k, 0.0);
  for (std::size_t i = 0; i < k; ++i) g[i] = m->obj[real[i]];
  for (std::size_t t = 0; t < m->qrow.size(); ++t) {
    const int a = position[m->qrow[t]], b = position[m->qcol[t]];
    const double q = m->qval[t];
    // Adding q to both h[a][b] and h[b][a] matches Evaluate. For example, a diagonal term with q =
    // 3 gives h[a][a] = 6, and 1/2·6·y² = 3y².
    if (a >= 0 && b >= 0) {
      h[a][b] += q;
      h[b][a] += q;
    } else if (a >= 0) {
      // A term that pairs a continuous variable with a fixed discrete one is linear in the
      // continuous one, so it goes into g.
      g[a] += q * x[m->qcol[t]];
    } else if (b >= 0) {
      g[b] += q * x[m->qrow[t]];
    }
  }
  const std::size_t p = planes.size();
  // Each subset of at most k hyperplanes is held as equalities. The KKT system [H A'; A 0][y; λ] =
  // [-g; b] then gives the stationary point on that subset.
  for (unsigned mask = 0; mask < (1u << p); ++mask) {
    std::vector<std::size_t> active;
    for (std::size_t i = 0; i < p; ++i)
      if (mask & (1u << i)) active.push_back(i);
    if (active.size() > k) continue;
    const std::size_t n = k + active.size();
    std::vector<std::vector<double>> a(n, std::vector<double>(n, 0.0));
    std::vector<double> b(n, 0.0);
    for (std::size_t i = 0; i < k; ++i) {
      for (std::size_t j = 0; j < k; ++j) a[i][j] = h[i][j];
      b[i] = -g[i];
    }
    for (std::size_t s = 0; s < active.size(); ++s) {
      for (std::size_t j = 0; j < k; ++j) {
        a[k + s][j] = planes[active[s]].first[j];
        a[j][k + s] = planes[active[s]].first[j];
      }
      b[k + s] = planes[active[s]].second;
    }
    std::vector<double> y;
    // Singular systems are skipped, as is any candidate outside the bounds or violating a row by
    // more than 1e-9. Every feasible stationary point is kept, not just the best; SolveModel sorts
    // them afterwards.
    if (!SolveLinear(a, b, y)) continue;
    std::vector<double> candidate = x;
    for (std::size_t i = 0; i < k; ++i) candidate[real[i]] = y[i];
    bool ok = true;
    for (std::size_t i = 0; i < k && ok; ++i) {
      ok = candidate[real[i]] >= m->lb[real[i]] - 1e-9 && candidate[real[i]] <= m->ub[real[i]] + 1e-9;
    }
    for (const Row& r : m->rows) ok = ok && Satisfied(r, candidate, 1e-9);
    if (ok) found.push_back({candidate, Evaluate(m, candidate)});
  }
}

// Recurses over the variables in index order. Continuous ones are passed over, binary ones take 0
// and 1, and integer ones take every whole value within their bounds clipped to [-20, 20]. At the
// end, SolveContinuous completes each assignment.
void Enumerate(GRBmodel* m, std::vector<double>& x, std::size_t j, const std::vector<int>& real,
               std::vector<Solution>& found) {
  if (j == x.size()) {
    SolveContinuous(m, x, real, found);
    return;
  }
  if (m->vtype[j] == 'C') {
    Enumerate(m, x, j + 1, real, found);
    return;
  }
  // For example, an integer variable with bounds -100 and 2.5 takes the values -20 through 2.
  double low = m->vtype[j] == 'B' ? 0 : std::max(m->lb[j], -20.0);
  double high = m->vtype[j] == 'B' ? 1 : std::min(m->ub[j], 20.0);
  for (double v = std::ceil(low); v <= high; v += 1.0) {
    x[j] = v;
    Enumerate(m, x, j + 1, real, found);
  }
}

// Enumerates every discrete assignment, then keeps up to 10 distinct solutions in ascending
// objective order. stable_sort leaves ties in enumeration order, and a repeated x keeps only its
// first, best entry.
void SolveModel(GRBmodel* m) {
  std::vector<int> real;
  for (std::size_t j = 0; j < m->vtype.size(); ++j)
    if (m->vtype[j] == 'C') real.push_back(static_cast<int>(j));
  std::vector<double> x(m->vtype.size(), 0.0);
  std::vector<Solution> found;
  Enumerate(m, x, 0, real, found);
  std::stable_sort(found.begin(), found.end(), [](const Solution& a, const Solution& b) { return a.objective < b.objective; });
  m->pool.clear();
  for (const Solution& s : found) {
    if (m->pool.size() == 10) break;
    bool seen = false;
    for (const Solution& p : m->pool) seen = seen || p.x == s.x;
    if (!seen) m->pool.push_back(s);
  }
  // Status is 3 when nothing feasible was found, otherwise 2.
  m->status = m->pool.empty() ? 3 : 2;
}

// The data GRBoptimize hands its callback; GRBcbget reads value from it.
struct CallbackData {
  double value;
};

// Sets an error text naming the attribute and returns 10005.
int Unavailable(GRBmodel* m, const char* name) {
  m->env.error = std::string("Unable to retrieve attribute '") + name + "'";
  return 10005;
}

}  // namespace

extern "C" {

// Gives the exported functions default visibility, so the library's callers can find them by name.
#define EXPORT __attribute__((visibility("default")))

// Reads the script into the new environment. On a scripted failure it sets the error and returns
// the code. With "null" the environment is deleted and *envp is null; otherwise *envp receives it,
// so the error text can still be read.
EXPORT int GRBloadenv(GRBenv** envp, const char* logfile) {
  Log("GRBloadenv %s", logfile ? logfile : "NULL");
  GRBenv* env = new GRBenv;
  env->script = ReadScript();
  if (env->script.loadenv_fail != 0) {
    env->error = env->script.message.empty() ? "standin licence refused" : env->script.message;
    const int code = env->script.loadenv_fail;
    if (env->script.loadenv_null) {
      delete env;
      *envp = nullptr;
    } else {
      *envp = env;
    }
    return code;
  }
  *envp = env;
  return 0;
}

EXPORT void GRBfreeenv(GRBenv* env) {
  Log("GRBfreeenv");
  delete env;
}

// A null environment gives a null message.
EXPORT const char* GRBgeterrormsg(GRBenv* env) { return env ? env->error.c_str() : nullptr; }

// Reads the script afresh rather than from an environment, so it works before any environment
// exists.
EXPORT void GRBversion(int* major, int* minor, int* technical) {
  const Script s = ReadScript();
  Log("GRBversion");
  *major = s.major;
  *minor = s.minor;
  *technical = s.technical;
}

// Only numvars is logged and the arrays are ignored; variables come from GRBaddvars. The model
// copies the environment's script but not its parameters or error text.
EXPORT int GRBnewmodel(GRBenv* env, GRBmodel** modelp, const char* name, int numvars, double*, double*, double*, char*,
                       char**) {
  Log("GRBnewmodel '%s' %d", name, numvars);
  // A scripted failure returns before *modelp is written.
  if (int code = Fail(env, "GRBnewmodel")) return code;
  GRBmodel* m = new GRBmodel;
  m->env.script = env->script;
  *modelp = m;
  return 0;
}

EXPORT GRBenv* GRBgetenv(GRBmodel* m) {
  Log("GRBgetenv");
  // Returns the model's embedded environment unless the script asks for null.
  return m->env.script.getenv_null ? nullptr : &m->env;
}

EXPORT int GRBfreemodel(GRBmodel* m) {
  Log("GRBfreemodel");
  delete m;
  return 0;
}

EXPORT int GRBsetintparam(GRBenv* env, const char* name, int value) {
  Log("GRBsetintparam %s %d", name, value);
  if (int code = Fail(env, "GRBsetintparam")) return code;
  // SolutionNumber is also kept as an int, for PoolObjVal and Xn.
  if (std::string(name) == "SolutionNumber") env->solution_number = value;
  env->params[name] = std::to_string(value);
  return 0;
}

EXPORT int GRBsetdblparam(GRBenv* env, const char* name, double value) {
  Log("GRBsetdblparam %s %.17g", name, value);
  if (int code = Fail(env, "GRBsetdblparam")) return code;
  env->params[name] = std::to_string(value);
  return 0;
}

EXPORT int GRBsetstrparam(GRBenv* env, const char* name, const char* value) {
  Log("GRBsetstrparam %s %s", name, value);
  if (int code = Fail(env, "GRBsetstrparam")) return code;
  env->params[name] = value;
  return 0;
}

EXPORT int GRBaddvars(GRBmodel* m, int numvars, int numnz, int*, int*, double*, double* obj, double* lb, double* ub,
                      char* vtype, char** names) {
  Log("GRBaddvars %d %d", numvars, numnz);
  // Variables are appended before Fail is consulted, so a scripted failure still leaves them in
  // the model.
  for (int j = 0; j < numvars; ++j) {
    Log("var %d %c %.17g %.17g", j, vtype[j], lb[j], ub[j]);
    m->vtype.push_back(vtype[j]);
    // Binary variables always get bounds 0 and 1, whatever bounds were passed.
    m->lb.push_back(vtype[j] == 'B' ? 0.0 : lb[j]);
    m->ub.push_back(vtype[j] == 'B' ? 1.0 : ub[j]);
    m->obj.push_back(obj ? obj[j] : 0.0);
  }
  return Fail(&m->env, "GRBaddvars");
}

EXPORT int GRBsetdblattr(GRBmodel* m, const char* name, double value) {
  Log("GRBsetdblattr %s %.17g", name, value);
  // Only ObjCon is stored; other names are logged and otherwise ignored.
  if (std::string(name) == "ObjCon") m->objcon = value;
  return Fail(&m->env, "GRBsetdblattr");
}

EXPORT int GRBsetdblattrelement(GRBmodel* m, const char* name, int index, double value) {
  Log("GRBsetdblattrelement %s %d %.17g", name, index, value);
  // Accepts only the index of an existing variable; any other index returns 10006.
  if (index < 0 || index >= static_cast<int>(m->obj.size())) {
    m->env.error = "Index out of range";
    return 10006;
  }
  // The value goes into the linear objective coefficient; the attribute name is only logged.
  m->obj[index] = value;
  return Fail(&m->env, "GRBsetdblattrelement");
}

EXPORT int GRBaddqpterms(GRBmodel* m, int n, int* qrow, int* qcol, double* qval) {
  Log("GRBaddqpterms %d", n);
  for (int k = 0; k < n; ++k) {
    Log("qpterm %d %d %.17g", qrow[k], qcol[k], qval[k]);
    m->qrow.push_back(qrow[k]);
    m->qcol.push_back(qcol[k]);
    m->qval.push_back(qval[k]);
  }
  return Fail(&m->env, "GRBaddqpterms");
}

EXPORT int GRBaddconstr(GRBmodel* m, int n, int* ind, double* val, char sense, double rhs, const char* name) {
  Log("GRBaddconstr %d %c %.17g '%s'", n, sense, rhs, name);
  // The row is stored before Fail is consulted.
  Row r{std::vector<int>(ind, ind + n), std::vector<double>(val, val + n), {}, {}, {}, sense, rhs};
  for (int k = 0; k < n; ++k) Log("lin %d %.17g", ind[k], val[k]);
  m->rows.push_back(r);
  return Fail(&m->env, "GRBaddconstr");
}

EXPORT int GRBaddqconstr(GRBmodel* m, int nl, int* lind, double* lval, int nq, int* qrow, int* qcol, double* qval,
                         char sense, double rhs, const char* name) {
  Log("GRBaddqconstr %d %d %c %.17g '%s'", nl, nq, sense, rhs, name);
  // Copies the linear and quadratic parts; the row is stored before Fail is consulted.
  Row r{std::vector<int>(lind, lind + nl), std::vector<double>(lval, lval + nl), std::vector<int>(qrow, qrow + nq),
        std::vector<int>(qcol, qcol + nq), std::vector<double>(qval, qval + nq), sense, rhs};
  m->rows.push_back(r);
  return Fail(&m->env, "GRBaddqconstr");
}

EXPORT int GRBwrite(GRBmodel* m, const char* filename) {
  Log("GRBwrite %s", filename);
  if (int code = Fail(&m->env, "GRBwrite")) return code;
  // A scripted failure returns before any file is touched. Otherwise the file gets a summary line
  // and, once solved, the best solution with one value per line.
  FILE* f = std::fopen(filename, "w");
  if (f == nullptr) {
    m->env.error = std::string("Unable to open file '") + filename + "' for output";
    return 10013;
  }
  std::fprintf(f, "standin model: %zu variables, %zu rows\n", m->vtype.size(), m->rows.size());
  if (!m->pool.empty()) {
    for (double v : m->pool[0].x) std::fprintf(f, "%.17g\n", v);
  }
  std::fclose(f);
  return 0;
}

EXPORT int GRBsetcallbackfunc(GRBmodel* m, int (*cb)(GRBmodel*, void*, int, void*), void* usrdata) {
  Log("GRBsetcallbackfunc");
  // The callback is stored even when Fail then returns a scripted code.
  m->callback = cb;
  m->usrdata = usrdata;
  return Fail(&m->env, "GRBsetcallbackfunc");
}

// cbdata must be the CallbackData from GRBoptimize; its value is written as a double whatever
// where and what ask for.
EXPORT int GRBcbget(void* cbdata, int where, int what, void* result) {
  *static_cast<double*>(result) = static_cast<CallbackData*>(cbdata)->value;
  (void)where;
  (void)what;
  return 0;
}

// Only sets the flag; Block polls it.
EXPORT void GRBterminate(GRBmodel* m) {
  Log("GRBterminate");
  m->terminate = true;
}

// Waits as the script says; whether the wait ended by GRBterminate.
bool Block(GRBmodel* m) {
  // With block_seconds at 0 it waits until GRBterminate. With a positive value it gives up after
  // that time and returns false, so the solve goes ahead. It polls every 5 ms, and the flag is
  // never cleared, so after one termination every later wait ends at once.
  if (!m->env.script.block) return false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(m->env.script.block_seconds);
  while (!m->terminate) {
    if (m->env.script.block_seconds > 0 && std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

EXPORT int GRBoptimize(GRBmodel* m) {
  Log("GRBoptimize");
  if (int code = Fail(&m->env, "GRBoptimize")) return code;
  // If terminated during the wait, the status becomes 11 and the previous pool is left untouched.
  if (Block(m)) {
    m->status = 11;
    return 0;
  }
  SolveModel(m);
  if (m->callback != nullptr) {
    CallbackData data{0.0};
    // In the scripted case each value is sent at the scripted where, in order, and the first
    // nonzero return stops with that code.
    if (m->env.script.callback_where >= 0) {
      for (double v : m->env.script.callback_values) {
        data.value = v;
        if (int code = m->callback(m, &data, m->env.script.callback_where, m->usrdata)) return code;
      }
    } else {
      data.value = 0.0;
      m->callback(m, &data, 6, m->usrdata);  // polling place: nothing recorded
      // After the first call, one call per pool entry runs from last to first, so objectives [-3,
      // -1, 2] arrive as 2, -1, -3; a nonzero return stops and is returned.
      for (std::size_t i = m->pool.size(); i-- > 0;) {
        data.value = m->pool[i].objective;
        if (int code = m->callback(m, &data, 3, m->usrdata)) return code;
      }
    }
  }
  return 0;
}

#ifndef STANDIN_WITHOUT_TUNE
// Compiled only when STANDIN_WITHOUT_TUNE is undefined. When terminated during the wait,
// tune_count keeps its previous value.
EXPORT int GRBtunemodel(GRBmodel* m) {
  Log("GRBtunemodel");
  if (int code = Fail(&m->env, "GRBtunemodel")) return code;
  if (Block(m)) return 0;
  m->tune_count = m->env.script.tune_count;
  return 0;
}
#endif

// Only logs and consults Fail; the index is not checked.
EXPORT int GRBgettuneresult(GRBmodel* m, int index) {
  Log("GRBgettuneresult %d", index);
  return Fail(&m->env, "GRBgettuneresult");
}

EXPORT int GRBgetintattr(GRBmodel* m, const char* name, int* value) {
  const std::string a(name);
  // NumVars reads are kept out of the log.
  if (a != "NumVars") Log("GRBgetintattr %s", name);
  // Attributes the script lists as unavailable fail before any lookup.
  if (m->env.script.unavailable.count(a)) return Unavailable(m, name);
  if (a == "NumVars") {
    *value = static_cast<int>(m->vtype.size());
  } else if (a == "Status") {
    *value = m->env.script.status >= 0 ? m->env.script.status : m->status;
  } else if (a == "SolCount") {
    *value = static_cast<int>(m->pool.size());
  } else if (a == "BarIterCount") {
    *value = 0;
  } else if (a == "TuneResultCount") {
    *value = m->tune_count;
  } else {
    return Unavailable(m, name);
  }
  return 0;
}

EXPORT int GRBgetdblattr(GRBmodel* m, const char* name, double* value) {
  const std::string a(name);
  Log("GRBgetdblattr %s", name);
  if (m->env.script.unavailable.count(a)) return Unavailable(m, name);
  const bool solved = !m->pool.empty();
  // Runtime is 0.25 even before a solve. The objective and bound attributes give the best pool
  // objective, and the gap and violation attributes give 0, both only once solved. PoolObjVal
  // follows SolutionNumber.
  if (a == "Runtime") {
    *value = 0.25;
  } else if ((a == "ObjVal" || a == "ObjBound" || a == "ObjBoundC" || a == "PoolObjBound") && solved) {
    *value = m->pool[0].objective;
  } else if ((a == "MIPGap" || a == "IntVio" || a == "BoundVio" || a == "ConstrVio" || a == "IterCount" ||
              a == "NodeCount") && solved) {
    *value = 0.0;
  } else if (a == "PoolObjVal" && m->env.solution_number < static_cast<int>(m->pool.size())) {
    *value = m->pool[m->env.solution_number].objective;
  } else {
    return Unavailable(m, name);
  }
  return 0;
}

EXPORT int GRBgetdblattrarray(GRBmodel* m, const char* name, int first, int len, double* values) {
  const std::string a(name);
  Log("GRBgetdblattrarray %s %d %d", name, first, len);
  if (m->env.script.unavailable.count(a)) return Unavailable(m, name);
  std::size_t index = 0;
  // X reads the best solution and Xn the one chosen by SolutionNumber; an index past the end of
  // the pool fails as unavailable.
  if (a == "Xn") {
    index = static_cast<std::size_t>(m->env.solution_number);
  } else if (a != "X") {
    return Unavailable(m, name);
  }
  if (index >= m->pool.size()) return Unavailable(m, name);
  for (int j = 0; j < len; ++j) values[j] = m->pool[index].x[first + j];
  return 0;
}

EXPORT int GRBgetcharattrarray(GRBmodel* m, const char* name, int first, int len, char* values) {
  Log("GRBgetcharattrarray %s %d %d", name, first, len);
  // Only VType is served.
  if (std::string(name) != "VType" || m->env.script.unavailable.count(name)) return Unavailable(m, name);
  for (int j = 0; j < len; ++j) values[j] = m->vtype[first + j];
  return 0;
}

EXPORT int GRBgetstrattrarray(GRBmodel* m, const char* name, int first, int len, char** values) {
  Log("GRBgetstrattrarray %s %d %d", name, first, len);
  if (std::string(name) != "VarName" || m->env.script.unavailable.count(name)) return Unavailable(m, name);
  // The names live in this thread-local buffer, so the returned pointers stay valid until the next
  // call on the same thread.
  static thread_local std::vector<std::string> names;
  names.assign(static_cast<std::size_t>(len), "");
  for (int j = 0; j < len; ++j) {
    // Each name is var_name followed by the index, e.g. "C0", "C1" by default.
    names[j] = m->env.script.var_name;
    names[j] += std::to_string(first + j);
    values[j] = names[j].data();
  }
  return 0;
}

}  // extern "C"
