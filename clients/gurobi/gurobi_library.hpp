// The Gurobi C library, found and loaded at run time: the loaded file with its table of functions
// resolved by name on first use, one environment (Gurobi), one model (Model) and the checked call
// that turns a non-zero Gurobi code into a GurobiError.
#pragma once

#include "core/runtime/secret.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace libtavo::gurobi {

struct GRBenv;
struct GRBmodel;
using Callback = int (*)(GRBmodel*, void*, int, void*);

// The functions called, in slot order: name, result and parameters.
#define ZANDREL_GUROBI_FUNCTIONS(X)                                                                     \
  X(GRBloadenv, int, GRBenv**, const char*)                                                            \
  X(GRBfreeenv, void, GRBenv*)                                                                         \
  X(GRBgeterrormsg, const char*, GRBenv*)                                                              \
  X(GRBversion, void, int*, int*, int*)                                                                \
  X(GRBnewmodel, int, GRBenv*, GRBmodel**, const char*, int, double*, double*, double*, char*, char**) \
  X(GRBsetintparam, int, GRBenv*, const char*, int)                                                    \
  X(GRBsetdblparam, int, GRBenv*, const char*, double)                                                 \
  X(GRBsetstrparam, int, GRBenv*, const char*, const char*)                                            \
  X(GRBgetenv, GRBenv*, GRBmodel*)                                                                     \
  X(GRBfreemodel, int, GRBmodel*)                                                                      \
  X(GRBwrite, int, GRBmodel*, const char*)                                                             \
  X(GRBoptimize, int, GRBmodel*)                                                                       \
  X(GRBtunemodel, int, GRBmodel*)                                                                      \
  X(GRBgetintattr, int, GRBmodel*, const char*, int*)                                                  \
  X(GRBgetdblattr, int, GRBmodel*, const char*, double*)                                               \
  X(GRBgetdblattrarray, int, GRBmodel*, const char*, int, int, double*)                                \
  X(GRBgetcharattrarray, int, GRBmodel*, const char*, int, int, char*)                                 \
  X(GRBgetstrattrarray, int, GRBmodel*, const char*, int, int, char**)                                 \
  X(GRBsetdblattr, int, GRBmodel*, const char*, double)                                                \
  X(GRBsetdblattrelement, int, GRBmodel*, const char*, int, double)                                    \
  X(GRBaddqpterms, int, GRBmodel*, int, int*, int*, double*)                                           \
  X(GRBaddconstr, int, GRBmodel*, int, int*, double*, char, double, const char*)                       \
  X(GRBaddqconstr, int, GRBmodel*, int, int*, double*, int, int*, int*, double*, char, double,         \
    const char*)                                                                                       \
  X(GRBaddvars, int, GRBmodel*, int, int, int*, int*, double*, double*, double*, double*, char*,       \
    char**)                                                                                            \
  X(GRBgettuneresult, int, GRBmodel*, int)                                                             \
  X(GRBcbget, int, void*, int, int, void*)                                                             \
  X(GRBsetcallbackfunc, int, GRBmodel*, Callback, void*)                                               \
  X(GRBterminate, void, GRBmodel*)

// A Gurobi call that returned a non-zero code.
class GurobiError : public std::runtime_error {
 public:
  GurobiError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
  std::int32_t code() const noexcept { return code_; }

 private:
  std::int32_t code_;
};

// One loaded shared library (or none).
class DynamicLibrary {
 public:
  // Loads exactly the file at `path` (a name without a folder is taken in the working folder, never
  // searched for); on failure logs "failed to load library: {}" at level debug and keeps what it held.
  bool Load(const std::string& path);
  bool loaded() const noexcept { return handle_ != nullptr; }
  const std::string& path() const noexcept { return path_; }
  void* Symbol(const char* name) const;

 private:
  std::shared_ptr<void> handle_;
  std::string path_;
};

// The folders searched by default, in order: under GUROBI_HOME, the installation folders, then the
// library of an installed gurobipy package (handed in by the binding layer, which can find it).
std::vector<std::string> DefaultLibraryCandidates();
void SetPackageLibraryCandidates(std::vector<std::string> paths);

// `path` with one trailing separator cut, loaded; else (with a warning) the default search.
DynamicLibrary FindLibrary(const std::string& path);
DynamicLibrary FindLibrary();
void SearchDefaultPaths(DynamicLibrary& library);

enum class Slot : std::size_t {
#define ZANDREL_GUROBI_SLOT(name, ...) name,
  ZANDREL_GUROBI_FUNCTIONS(ZANDREL_GUROBI_SLOT)
#undef ZANDREL_GUROBI_SLOT
      Count
};

// The loaded library and its function slots, each resolved once on first use.
class LibGurobi {
 public:
  explicit LibGurobi(std::optional<std::string> path);
  LibGurobi(const LibGurobi&) = delete;
  LibGurobi& operator=(const LibGurobi&) = delete;

  bool loaded() const noexcept { return library_.loaded(); }
  const std::string& path() const noexcept { return library_.path(); }
  // std::runtime_error "library is not loaded" without a library, "could not find dynamic loading
  // function {} in {}" for a name the library lacks.
  void* GetFunction(const char* name) const;

#define ZANDREL_GUROBI_GETTER(name, result, ...)                                                   \
  using name##_t = result (*)(__VA_ARGS__);                                                        \
  name##_t name() const { return reinterpret_cast<name##_t>(Resolve(Slot::name, #name)); }
  ZANDREL_GUROBI_FUNCTIONS(ZANDREL_GUROBI_GETTER)
#undef ZANDREL_GUROBI_GETTER

 private:
  void* Resolve(Slot slot, const char* name) const;

  DynamicLibrary library_;
  mutable std::array<std::atomic<void*>, static_cast<std::size_t>(Slot::Count)> slots_{};
};

using SharedLibGurobi = std::shared_ptr<LibGurobi>;

class Model;

// One Gurobi environment, made under a process-wide lock.
class Gurobi {
 public:
  // std::runtime_error "Gurobi library is not loaded" / "could not find the Gurobi library"; a
  // refusing GRBloadenv throws GurobiError with Gurobi's own message.
  explicit Gurobi(SharedLibGurobi library);
  std::unique_ptr<Model> NewModel();

  GRBenv* env() const noexcept { return env_; }
  const LibGurobi& library() const noexcept { return *library_; }

 protected:
  Gurobi() = default;
  void InitEnv();

  std::shared_ptr<GRBenv> env_owner_;
  GRBenv* env_ = nullptr;
  SharedLibGurobi library_;
};

// The API-result check: 0 passes; otherwise "failed to call Gurobi C API {}:{}: {}" with the call
// text, the code and Gurobi's message for `env` (quoted with `secrets` masked), thrown as
// GurobiError or logged at level error.
int CheckApiResult(const LibGurobi& library, GRBenv* env, int code, std::string_view call,
                   const SecretMask& secrets = {}, bool throw_error = true);

// One model with the environment and library it belongs to; freed with GRBfreemodel.
class Model : public Gurobi {
 public:
  Model(GRBmodel* model, const Gurobi& gurobi);
  ~Model();
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  GRBmodel* get() const noexcept { return model_; }
  const SharedLibGurobi& shared_library() const noexcept { return library_; }
  void UseEnv(GRBenv* env) noexcept { env_ = env; }
  int Check(int code, std::string_view call) const { return CheckApiResult(*library_, env_, code, call, secrets_); }
  // A secret parameter's value: masked wherever Gurobi's messages quote it.
  void AddSecret(std::string_view secret) { secrets_.AddSecret(secret); }

  void SetParam(const std::string& name, int value);
  void SetParam(const std::string& name, double value);
  void SetParam(const std::string& name, const std::string& value);
  void AddVars(std::vector<double>& lb, std::vector<double>& ub, const std::vector<char>& vtype);
  void AddQPTerms(std::vector<int>&& qrow, std::vector<int>& qcol, std::vector<double>& qval);
  void Write(const std::filesystem::path& filename);
  // GRBoptimize / GRBtunemodel on a worker thread; Ctrl-C stops it with GRBterminate, waits for it
  // to return and then throws KeyboardInterrupt.
  void Optimize();
  void Tune();
  void LoadBestTuneResult();

  int GetIntAttr(const char* name, std::string_view call);
  double GetDblAttr(const char* name, std::string_view call);
  int NumVars();
  std::vector<double> GetX();
  std::vector<double> GetXn();
  std::vector<std::string> GetVarNames();
  std::vector<char> GetVTypes();

 private:
  void RunTerminable(int (*call)(GRBmodel*), std::string_view call_text);

  GRBmodel* model_ = nullptr;
  SecretMask secrets_;
};

// Gurobi's codes for an attribute that is not available.
bool IsUnavailableAttribute(int code) noexcept;

}  // namespace libtavo::gurobi
