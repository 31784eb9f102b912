/*
 * Finds the Gurobi shared library, loads it and wraps the C calls the clients make. FindLibrary
 * tries a given path and then each DefaultLibraryCandidates entry in order, stopping at the first
 * file that loads. LibGurobi keeps that library and resolves each function by name on its first
 * call. Gurobi makes one environment from a LibGurobi, and NewModel builds a Model that shares
 * ownership of it but sends its calls through the model's own environment. Each Model call hands
 * its return code to CheckApiResult, and Optimize and Tune run on a worker thread so that an
 * interrupt can stop them.
 */
#include "clients/gurobi/gurobi_library.hpp"

#include "core/runtime/diagnostics.hpp"
#include "core/runtime/fork_safety.hpp"
#include "core/runtime/module_thread.hpp"
#include "core/runtime/never_destroyed.hpp"
#include "net/control_escape.hpp"
#include "net/interruptible.hpp"

#include <dlfcn.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <initializer_list>
#include <future>
#include <mutex>
#include <thread>

namespace libtavo::gurobi {

namespace {

// Library versions searched, newest first, each with its installation folder numbers.
struct VersionGroup {
  int version;
  std::vector<int> folders;
};
// The folder numbers build paths such as 1303 with version 130, giving
// "/opt/gurobi1303/linux64/lib/libgurobi130.so"; the list is built once and never destroyed.
const std::vector<VersionGroup>& VersionGroups() {
  static const NeverDestroyed<std::vector<VersionGroup>> groups(std::initializer_list<VersionGroup>{
      {130, {1303, 1302, 1301, 1300}}, {120, {1203, 1202, 1201, 1200}}, {110, {1103, 1102, 1101, 1100}},
      {100, {1002, 1001, 1000}},       {95, {952, 951, 950}},           {91, {912, 911, 910}},
      {90, {903, 902, 901, 900}},      {81, {811, 810}},                {80, {801, 800}},
      {75, {752, 751, 750}}});
  return *groups;
}

// Allocated once and never freed, so it stays valid for calls made while static objects are
// destroyed.
ForkHeldMutex& PackageCandidatesMutex() {
  static auto* const mutex = new ForkHeldMutex();
  return *mutex;
}
// Filled by SetPackageLibraryCandidates and read by DefaultLibraryCandidates, always under
// PackageCandidatesMutex.
std::vector<std::string>& PackageCandidates() {
  static NeverDestroyed<std::vector<std::string>> paths;
  return *paths;
}

// Held across fork: no thread is inside Gurobi's environment setup when the process forks.
ForkHeldMutex& EnvironmentMutex() {
  static auto* const mutex = new ForkHeldMutex();
  return *mutex;
}

// Cuts at most one trailing '/' or '\\', so "/opt/x/" becomes "/opt/x" and "//" becomes "/"; an
// empty path stays empty.
std::string CutSeparator(std::string path) {
  if (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.pop_back();
  return path;
}

}  // namespace

// The "./" prefix goes only to dlopen, while path_ keeps the text as given, so path() reports what
// the caller passed.
bool DynamicLibrary::Load(const std::string& path) {
  // A name without a folder would make the loader search its own path list: name the working folder.
  const std::string exact = path.find('/') == std::string::npos ? "./" + path : path;
  // An empty path is never passed to dlopen; it takes the failure branch and logs.
  void* handle = path.empty() ? nullptr : dlopen(exact.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    log_message(LogLevel::Debug, fmt::format("failed to load library: {}", path));
    return false;
  }
  // The handle is released with dlclose when the last copy of this DynamicLibrary, or of any copy
  // of it, goes away.
  handle_ = std::shared_ptr<void>(handle, [](void* h) { dlclose(h); });
  path_ = path;
  return true;
}

void* DynamicLibrary::Symbol(const char* name) const { return handle_ ? dlsym(handle_.get(), name) : nullptr; }

// Replaces, not appends to, the package paths; they are searched after the built-in paths.
void SetPackageLibraryCandidates(std::vector<std::string> paths) {
  std::lock_guard lock(PackageCandidatesMutex());
  PackageCandidates() = std::move(paths);
}

std::vector<std::string> DefaultLibraryCandidates() {
  std::vector<std::string> candidates;
  const char* home_env = std::getenv("GUROBI_HOME");
  const std::string home = CutSeparator(home_env ? home_env : "");
  // With GUROBI_HOME "/g/", the first candidate is "/g/lib/libgurobi130.so", one per version,
  // newest first.
  if (!home.empty()) {
    for (const VersionGroup& g : VersionGroups()) candidates.push_back(fmt::format("{}/lib/libgurobi{}.so", home, g.version));
  }
  // The installation folders follow, newest version and newest folder first: 32 paths from the
  // table.
  for (const VersionGroup& g : VersionGroups()) {
    for (const int folder : g.folders) {
      candidates.push_back(fmt::format("/opt/gurobi{}/linux64/lib/libgurobi{}.so", folder, g.version));
    }
  }
  // The package paths are copied under the lock so a concurrent SetPackageLibraryCandidates cannot
  // change them mid-copy.
  std::lock_guard lock(PackageCandidatesMutex());
  candidates.insert(candidates.end(), PackageCandidates().begin(), PackageCandidates().end());
  return candidates;
}

// Stops at the first candidate that loads; if none does, the library is left as it was.
void SearchDefaultPaths(DynamicLibrary& library) {
  for (const std::string& candidate : DefaultLibraryCandidates()) {
    if (library.Load(candidate)) return;
  }
}

DynamicLibrary FindLibrary() {
  DynamicLibrary library;
  SearchDefaultPaths(library);
  if (library.loaded()) {
    log_message(LogLevel::Debug, fmt::format("Gurobi library loaded: {}", library.path()));
  } else {
    log_message(LogLevel::Debug, "Gurobi library not found");
  }
  return library;
}

// The given path gets one chance; on failure the warning names the cut path and the default search
// runs, so a wrong path can still end with a library from elsewhere.
DynamicLibrary FindLibrary(const std::string& given) {
  const std::string path = CutSeparator(given);
  DynamicLibrary library;
  if (library.Load(path)) {
    log_message(LogLevel::Debug, fmt::format("Gurobi library loaded: {}", library.path()));
    return library;
  }
  log_message(LogLevel::Warning,
              fmt::format("could not find the Gurobi library in the specified path: {}. Trying to find the library "
                          "in default paths",
                          path));
  return FindLibrary();
}

// Without a path only the default search runs; in both cases a failed search leaves an unloaded
// library, which GetFunction and Gurobi's constructor later refuse.
LibGurobi::LibGurobi(std::optional<std::string> path) : library_(path ? FindLibrary(*path) : FindLibrary()) {}

void* LibGurobi::GetFunction(const char* name) const {
  if (!library_.loaded()) throw std::runtime_error("library is not loaded");
  void* address = library_.Symbol(name);
  if (address == nullptr) {
    throw std::runtime_error(fmt::format("could not find dynamic loading function {} in {}", name, library_.path()));
  }
  return address;
}

// Each slot caches its address; GetFunction throws instead of returning null, so a null slot
// always means not yet resolved. Two threads may both resolve the same slot, but they store the
// same address.
void* LibGurobi::Resolve(Slot slot, const char* name) const {
  std::atomic<void*>& cell = slots_[static_cast<std::size_t>(slot)];
  void* address = cell.load(std::memory_order_acquire);
  if (address == nullptr) {
    address = GetFunction(name);
    cell.store(address, std::memory_order_release);
  }
  return address;
}

int CheckApiResult(const LibGurobi& library, GRBenv* env, int code, std::string_view call, const SecretMask& secrets,
                   bool throw_error) {
  // A zero code returns at once without touching env or the library.
  if (code == 0) return code;
  // A null message from Gurobi becomes an empty text in the report.
  const char* message = library.GRBgeterrormsg()(env);
  const std::string text = fmt::format("failed to call Gurobi C API {}:{}: {}", call, code,
                                       QuoteServiceText(message != nullptr ? message : "", secrets));
  if (throw_error) throw GurobiError(code, text);
  log_message(LogLevel::Error, text);
  return code;
}

bool IsUnavailableAttribute(int code) noexcept { return code == 10005 || code == 10015 || code == 10016; }

Gurobi::Gurobi(SharedLibGurobi library) : library_(std::move(library)) { InitEnv(); }

// The library checks come before the lock, so a missing library never waits on EnvironmentMutex.
void Gurobi::InitEnv() {
  if (!library_) throw std::runtime_error("Gurobi library is not loaded");
  if (!library_->loaded()) throw std::runtime_error("could not find the Gurobi library");
  std::lock_guard lock(EnvironmentMutex());
  const auto loadenv = library_->GRBloadenv();
  GRBenv* env = nullptr;
  // The second argument is a null log file name.
  const int code = loadenv(&env, nullptr);
  if (code != 0 || env == nullptr) {
    // Gurobi's message needs an environment; without one only the code is known.
    std::string message = fmt::format("GRBloadenv failed with code {}", code);
    // Gurobi may return an environment even when it fails; its message is read from it before it
    // is freed.
    if (env != nullptr) {
      if (const char* text = library_->GRBgeterrormsg()(env); text != nullptr) message = QuoteServiceText(text, {});
      library_->GRBfreeenv()(env);
    }
    throw GurobiError(code, message);
  }
  // The deleter holds its own reference to the library, so the library stays loaded until the
  // environment is freed, even after this object lets go of library_. Errors inside the deleter
  // are swallowed.
  SharedLibGurobi keep = library_;
  try {
    env_owner_ = std::shared_ptr<GRBenv>(env, [keep](GRBenv* e) {
      try {
        keep->GRBfreeenv()(e);
      } catch (...) {
      }
    });
  } catch (...) {
    library_->GRBfreeenv()(env);
    throw;
  }
  env_ = env;
}

// The model's env_ is switched to the environment Gurobi made for the model, so later SetParam
// calls and error messages use that one; the shared env_owner_ still keeps the parent environment
// alive.
std::unique_ptr<Model> Gurobi::NewModel() {
  GRBmodel* handle = nullptr;
  CheckApiResult(*library_, env_, library_->GRBnewmodel()(env_, &handle, "", 0, nullptr, nullptr, nullptr, nullptr, nullptr),
                 "GRBnewmodel(env_, &model, \"\", 0, nullptr, nullptr, nullptr, nullptr, nullptr)");
  // The Model is built before GRBgetenv is checked, so if that check throws, the Model's
  // destructor frees the handle.
  auto model = std::make_unique<Model>(handle, *this);
  GRBenv* own = library_->GRBgetenv()(handle);
  if (own == nullptr) {
    throw std::runtime_error(fmt::format("failed to call Gurobi C API {}: null pointer is returned", "GRBgetenv(model)"));
  }
  model->UseEnv(own);
  return model;
}

// Copies the Gurobi base, sharing env_owner_ and library_, so the environment and library outlive
// the model.
Model::Model(GRBmodel* model, const Gurobi& gurobi) : Gurobi(gurobi), model_(model) {}

Model::~Model() {
  if (model_ == nullptr) return;
  try {
    // Never throws from the destructor: a failing GRBfreemodel is only logged, with this model's
    // secrets masked.
    CheckApiResult(*library_, env_, library_->GRBfreemodel()(model_), "GRBfreemodel(model)", secrets_, false);
  } catch (...) {
  }
}

void Model::SetParam(const std::string& name, int value) {
  Check(library_->GRBsetintparam()(env_, name.c_str(), value), "GRBsetintparam(env_, name.c_str(), value)");
}
void Model::SetParam(const std::string& name, double value) {
  Check(library_->GRBsetdblparam()(env_, name.c_str(), value), "GRBsetdblparam(env_, name.c_str(), value)");
}
void Model::SetParam(const std::string& name, const std::string& value) {
  Check(library_->GRBsetstrparam()(env_, name.c_str(), value.c_str()),
        "GRBsetstrparam(env_, name.c_str(), value.c_str())");
}

// lb and ub must each hold vtype.size() entries; the variables are added with no constraint
// coefficients. vtype is copied because the C API takes a mutable char array.
void Model::AddVars(std::vector<double>& lb, std::vector<double>& ub, const std::vector<char>& vtype) {
  std::vector<char> var_type_chars(vtype);
  Check(library_->GRBaddvars()(model_, static_cast<int>(vtype.size()), 0, nullptr, nullptr, nullptr, nullptr, lb.data(),
                               ub.data(), var_type_chars.data(), nullptr),
        "GRBaddvars(model_.get(), static_cast<int>(vtype.size()), 0, nullptr, nullptr, nullptr, nullptr, lb.data(), "
        "ub.data(), var_type_chars.data(), nullptr)");
}

void Model::AddQPTerms(std::vector<int>&& qrow, std::vector<int>& qcol, std::vector<double>& qval) {
  // qrow is moved into a local; qcol and qval must have as many entries as qrow.
  const std::vector<int> rows(std::move(qrow));
  Check(library_->GRBaddqpterms()(model_, static_cast<int>(rows.size()), const_cast<int*>(rows.data()), qcol.data(),
                                  qval.data()),
        "GRBaddqpterms(model_.get(), static_cast<int>(qrow.size()), qrow.data(), qcol.data(), qval.data())");
}

void Model::Write(const std::filesystem::path& filename) {
  Check(library_->GRBwrite()(model_, filename.string().c_str()), "GRBwrite(model_.get(), filename.string().c_str())");
}

// The promise is moved into the worker and only the raw model handle is captured, so the worker
// never touches this Model object.
void Model::RunTerminable(int (*call)(GRBmodel*), std::string_view call_text) {
  const auto terminate = library_->GRBterminate();
  detail::SigintHandlerGuard guard;
  std::promise<int> promise;
  std::future<int> done = promise.get_future();
  GRBmodel* model = model_;
  // Gurobi's own threads, started from the worker, inherit its signal mask.
  std::thread worker =
      StartModuleThread([call, model, promise = std::move(promise)]() mutable { promise.set_value(call(model)); });
  // The worker is always joined: Gurobi is asked to stop, never abandoned inside its call. What ended
  // the call (Ctrl-C, a signal handler's error) is thrown once it has.
  std::exception_ptr interrupted;
  // The guard is checked only until the first interrupt, so GRBterminate is sent at most once;
  // afterwards the loop only waits. Pending log messages are flushed between waits.
  for (;;) {
    if (!interrupted) {
      try {
        guard.Check();
      } catch (...) {
        interrupted = std::current_exception();
        terminate(model);
      }
    }
    if (guard.WaitPass(done)) break;
    flush_pending_messages();
  }
  // The worker is joined before anything is thrown, and the last messages are flushed after it
  // ends.
  worker.join();
  flush_pending_messages();
  const int code = done.get();
  // The interrupt is rethrown before the Gurobi code is checked, so the error code of a terminated
  // call cannot hide it.
  if (interrupted) std::rethrow_exception(interrupted);
  guard.CheckAfterWork();
  Check(code, call_text);
}

void Model::Optimize() { RunTerminable(library_->GRBoptimize(), "GRBoptimize(model_.get())"); }

void Model::Tune() { RunTerminable(library_->GRBtunemodel(), "GRBtunemodel(model_.get())"); }

// With no tuning results nothing is loaded and the model keeps its parameters; otherwise result 0
// is loaded.
void Model::LoadBestTuneResult() {
  const int count = GetIntAttr("TuneResultCount", "GRBgetintattr(model_.get(), \"TuneResultCount\", &value)");
  if (count > 0) {
    const int idx = 0;
    Check(library_->GRBgettuneresult()(model_, idx), "GRBgettuneresult(model_.get(), idx)");
  }
}

// Check throws on a non-zero code, so the value is returned only when Gurobi filled it.
int Model::GetIntAttr(const char* name, std::string_view call) {
  int value = 0;
  Check(library_->GRBgetintattr()(model_, name, &value), call);
  return value;
}

double Model::GetDblAttr(const char* name, std::string_view call) {
  double value = 0.0;
  Check(library_->GRBgetdblattr()(model_, name, &value), call);
  return value;
}

int Model::NumVars() { return GetIntAttr("NumVars", "GRBgetintattr(model_.get(), \"NumVars\", &value)"); }

// A negative count is clamped to an empty buffer before the size cast; the read still passes the
// original count to Gurobi.
std::vector<double> Model::GetX() {
  const int num_variables = NumVars();
  std::vector<double> result(static_cast<std::size_t>(std::max(num_variables, 0)), 0.0);
  Check(library_->GRBgetdblattrarray()(model_, "X", 0, num_variables, result.data()),
        "GRBgetdblattrarray(model_.get(), \"X\", 0, num_variables, result.data())");
  return result;
}

// The same read as GetX, but of attribute "Xn" instead of "X".
std::vector<double> Model::GetXn() {
  const int num_variables = NumVars();
  std::vector<double> result(static_cast<std::size_t>(std::max(num_variables, 0)), 0.0);
  Check(library_->GRBgetdblattrarray()(model_, "Xn", 0, num_variables, result.data()),
        "GRBgetdblattrarray(model_.get(), \"Xn\", 0, num_variables, result.data())");
  return result;
}

// The name pointers belong to Gurobi; each is copied into a std::string at once, and a null name
// becomes "".
std::vector<std::string> Model::GetVarNames() {
  const int num_variables = NumVars();
  std::vector<char*> var_names_ptr_vec(static_cast<std::size_t>(std::max(num_variables, 0)), nullptr);
  Check(library_->GRBgetstrattrarray()(model_, "VarName", 0, num_variables, var_names_ptr_vec.data()),
        "GRBgetstrattrarray(model_.get(), \"VarName\", 0, num_variables, var_names_ptr_vec.data())");
  std::vector<std::string> names;
  names.reserve(var_names_ptr_vec.size());
  for (const char* p : var_names_ptr_vec) names.emplace_back(p != nullptr ? p : "");
  return names;
}

// One type character per variable, read in the same way as GetX.
std::vector<char> Model::GetVTypes() {
  const int num_variables = NumVars();
  std::vector<char> var_type_chars(static_cast<std::size_t>(std::max(num_variables, 0)), '\0');
  Check(library_->GRBgetcharattrarray()(model_, "VType", 0, num_variables, var_type_chars.data()),
        "GRBgetcharattrarray(model_.get(), \"VType\", 0, num_variables, var_type_chars.data())");
  return var_type_chars;
}

}  // namespace libtavo::gurobi
