// ToshibaSQBM2Client: the client of a Toshiba SQBM+ server. It holds the solver parameters, the
// server address, token and proxy, the solver kind, whether HDF5 datasets are compressed, the
// request and response files, and the server's version once asked for. A solve builds one request
// (the solver kind and parameters in the path, the model as an HDF5 file or QPLIB text in the body),
// checks the server's health, posts the body and reads the JSON answer, all on a worker thread that
// Ctrl-C abandons.
#pragma once

#include "clients/toshiba/toshiba_parameters.hpp"
#include "clients/toshiba/toshiba_response.hpp"
#include "core/constraint/constraint.hpp"
#include "core/model/conversion/acceptable_degrees.hpp"
#include "core/model/matrix.hpp"
#include "core/poly/poly.hpp"
#include "core/runtime/enum_names.hpp"
#include "core/runtime/fork_safety.hpp"
#include "core/runtime/secret.hpp"
#include "core/runtime/setting.hpp"
#include "core/runtime/text_form.hpp"
#include "net/request_files.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

namespace libtavo {

class HttpClient;
struct ToshibaBody;

enum class ToshibaSQBM2ClientSolver : std::int32_t { Qubo = 0, Qplib = 1, Pubo = 2 };

template <>
struct EnumNames<ToshibaSQBM2ClientSolver> {
  static constexpr std::string_view kName = "ToshibaSQBM2ClientSolver";
  static constexpr std::array<std::pair<std::string_view, ToshibaSQBM2ClientSolver>, 3> kEntries{{
      {"Qubo", ToshibaSQBM2ClientSolver::Qubo},
      {"Qplib", ToshibaSQBM2ClientSolver::Qplib},
      {"Pubo", ToshibaSQBM2ClientSolver::Pubo},
  }};
};

// "Qubo", "Qplib", "Pubo"; empty for any other value.
std::string_view ToshibaSolverName(ToshibaSQBM2ClientSolver solver) noexcept;
// The request path's name: "qubo", "qplib", "pubo"; empty for any other value.
std::string_view ToshibaSolverPath(ToshibaSQBM2ClientSolver solver) noexcept;

inline constexpr const char* kToshibaUrlEmpty = "url is empty";
inline constexpr const char* kToshibaInvalidSolver = "invalid solver name";
inline constexpr const char* kToshibaQplibWithoutConstraints =
    "it is recommended to use the qubo solver instead of qplib for input without constraints";
inline constexpr const char* kToshibaMatrixWithConstraints =
    "the matrix input is converted to a polynomial to handle constraints for the SQBM+ qubo solver. It is "
    "recommended to use the qplib solver instead for input of matrix with constraints.";
inline constexpr const char* kToshibaEmptyResult =
    "ToshibaSQBM2Client returns an empty resultbecause no feasible solution was found, instead of \"400 Bad "
    "Request\".";

// The maker's relay of the SQBM+ service: used when the url is empty and the token has the relay
// form (kToshibaRelayTokenLength characters, beginning with kToshibaRelayTokenPrefix).
inline constexpr std::string_view kToshibaRelayUrl = "https://optigan.kelvorth.com/api/sqbmplus";
inline constexpr std::string_view kToshibaRelayTokenPrefix = "kvsqbm-";
inline constexpr std::size_t kToshibaRelayTokenLength = 39;

// The server version text, once asked for; read and filled by solves that may run at once.
class ToshibaVersionCache {
 public:
  ToshibaVersionCache() = default;
  ToshibaVersionCache(const ToshibaVersionCache& other) : value_(other.get()) {}
  ToshibaVersionCache& operator=(const ToshibaVersionCache& other);

  std::optional<std::string> get() const;
  void set(std::string version);
  void clear();

 private:
  mutable ForkHeldMutex mutex_;
  std::optional<std::string> value_;
};

// The url and token settings: a write that changes the text drops the cached version; the url also
// refuses the empty text; both refuse control characters (they become headers). Copies of the
// owning client rebind to the new client's cache.
class ToshibaEndpointSetting {
 public:
  using value_type = std::string;

  ToshibaEndpointSetting(std::string_view name, SettingText text, bool refuse_empty, ToshibaVersionCache* cache)
      : name_(name), text_(text), refuse_empty_(refuse_empty), cache_(cache) {}
  ToshibaEndpointSetting(const ToshibaEndpointSetting& other, ToshibaVersionCache* cache)
      : name_(other.name_), text_(other.text_), refuse_empty_(other.refuse_empty_), cache_(cache), value_(other.value_) {}
  ToshibaEndpointSetting(ToshibaEndpointSetting&& other, ToshibaVersionCache* cache) noexcept
      : name_(other.name_),
        text_(other.text_),
        refuse_empty_(other.refuse_empty_),
        cache_(cache),
        value_(std::move(other.value_)) {}
  // Only the owning client copies these, with its own cache.
  ToshibaEndpointSetting(const ToshibaEndpointSetting&) = delete;
  ToshibaEndpointSetting& operator=(const ToshibaEndpointSetting& other) {
    value_ = other.value_;
    return *this;
  }
  ToshibaEndpointSetting& operator=(ToshibaEndpointSetting&& other) noexcept {
    value_ = std::move(other.value_);
    return *this;
  }

  std::string_view name() const noexcept { return name_; }
  SettingText text() const noexcept { return text_; }
  SettingRule rule() const noexcept { return SettingRule::Header; }
  const std::string& get() const { return record_.get(); }
  void set(const std::string& value) { record_.set(value); }
  Property<std::string>& record() noexcept { return record_; }

 private:
  std::string_view name_;
  SettingText text_;
  bool refuse_empty_;
  ToshibaVersionCache* cache_;
  std::string value_;
  Property<std::string> record_{value_, [this](std::string value) {
                                  CheckHeaderText(name_, value);
                                  if (refuse_empty_ && value.empty()) throw std::invalid_argument(kToshibaUrlEmpty);
                                  if (value != value_) cache_->clear();
                                  value_ = std::move(value);
                                }};
};

// One assembled request: the path with its query string, the body and the constant the body leaves
// out.
struct ToshibaSQBM2ClientRequest {
  double offset = 0.0;
  std::string path;
  std::string body;
};

class ToshibaSQBM2Client : public RequestResponseFiles {
 public:
  using C = ToshibaSQBM2Client;

  ToshibaSQBM2ClientParameters parameters;

 private:
  mutable ToshibaVersionCache version_cache_;

 public:
  ToshibaEndpointSetting url{"url", SettingText::Url, true, &version_cache_};
  ToshibaEndpointSetting token{"token", SettingText::Secret, false, &version_cache_};
  Setting<std::optional<std::string>> proxy{"proxy", nullptr, SettingText::Url, {}, SettingRule::Header};
  Setting<bool> compression{"compression", nullptr, SettingText::Plain, true};
  Setting<ToshibaSQBM2ClientSolver> solver{"solver"};

  // The settings (the solver's Python setter also takes names: its property is replaced).
  static constexpr auto kSettings = std::tuple{
      &C::url, &C::token, &C::proxy, &C::compression, &C::solver, &C::write_request_data, &C::write_response_data};

  ToshibaSQBM2Client() = default;
  // The token, then the url when not empty, then the proxy.
  ToshibaSQBM2Client(const std::string& token, const std::string& url, std::optional<std::string> proxy);
  ToshibaSQBM2Client(const ToshibaSQBM2Client& other);
  ToshibaSQBM2Client(ToshibaSQBM2Client&& other) noexcept;
  ToshibaSQBM2Client& operator=(const ToshibaSQBM2Client& other) = default;
  ToshibaSQBM2Client& operator=(ToshibaSQBM2Client&& other) noexcept = default;

  // The url; for an empty url and a relay token the relay's address.
  std::string ResolveEndpoint() const;
  // An HttpClient for the endpoint and the proxy; std::invalid_argument("url is empty") without one.
  HttpClient MakeHttpClient() const;
  // The cached server version, else GET /version (through the interruptible runner) into the cache.
  std::string GetVersion() const;
  std::optional<std::string> cached_version() const { return version_cache_.get(); }
  // By solver kind; for Qplib by the server version too (which may be asked for).
  AcceptableDegrees GetAcceptableDegrees() const;

  // The request for an objective and constraints. With `converted` (a model converted for this
  // client) the body writers skip their input checks. Fills the version cache when it must ask.
  ToshibaSQBM2ClientRequest MakeRequest(const Poly& objective, std::span<const SharedConstraint> constraints,
                                        bool converted) const;
  ToshibaSQBM2ClientRequest MakeRequest(const Matrix& objective, std::span<const SharedConstraint> constraints,
                                        bool converted) const;
  // Builds the request and writes its body to write_request_data when that is set and not empty.
  void DryRun(const Poly& objective, std::span<const SharedConstraint> constraints, bool converted) const;
  void DryRun(const Matrix& objective, std::span<const SharedConstraint> constraints, bool converted) const;
  // Builds the request, sends it and reads the answer, the offset added to every energy.
  ToshibaSQBM2ClientResult Solve(const Poly& objective, std::span<const SharedConstraint> constraints,
                                 bool converted) const;
  ToshibaSQBM2ClientResult Solve(const Matrix& objective, std::span<const SharedConstraint> constraints,
                                 bool converted) const;
  // Writes the request file, then GET /healthcheck and POST of the body on a worker thread; writes
  // the response file, reads the answer and adds `offset` to every energy.
  ToshibaSQBM2ClientResult SolveImpl(std::string body, std::string path, double offset) const;
  // GET /healthcheck through the interruptible runner: true for a 2xx answer; any other status logs
  // an error record and throws std::runtime_error with an empty message.
  bool HealthCheck() const;

  // The answer to a solve post with a status outside 200-299: "{}" (an empty result) for a server
  // that found no feasible solution, nothing for 429 (sent again), else a std::runtime_error. The
  // server's text in errors and log records has `secrets` masked.
  static std::optional<std::string> OnSolveError(int status, const std::string& reason, const std::string& body,
                                                 ToshibaSQBM2ClientSolver solver,
                                                 std::optional<std::int32_t> detail_level, const SecretMask& secrets);

  // The token and the passwords of the url and proxy, masked in the server's text.
  SecretMask Secrets() const;

 private:
  // Whether a Real variable occurs in the objective (all variables of a matrix) or in a
  // constraint's left side.
  static bool HasRealVariable(const Poly& objective, std::span<const SharedConstraint> constraints);
  static bool HasRealVariable(const Matrix& objective, std::span<const SharedConstraint> constraints);
  // Whether the server's version is 2.0.1 or newer.
  bool ServerTakesRealQplib() const;
  // The body for the solver kind; for the Pubo and Qplib solvers the same for either objective form.
  template <class Objective>
  ToshibaBody SolverBody(const Objective& objective, std::span<const SharedConstraint> constraints,
                         bool converted) const;
  template <class Objective>
  ToshibaBody QplibSolverBody(const Objective& objective, std::span<const SharedConstraint> constraints,
                              bool converted) const;
  // The body for the Qubo solver: the objective with the constraints' penalties added.
  ToshibaBody QuboSolverBody(const Poly& objective, std::span<const SharedConstraint> constraints,
                             bool converted) const;
  ToshibaBody QuboSolverBody(const Matrix& objective, std::span<const SharedConstraint> constraints,
                             bool converted) const;
  ToshibaSQBM2ClientRequest FinishRequest(double offset, std::string&& body) const;
};

// The client's JSON text, compact or indented: token (masked), url, proxy, compression, solver, the
// file paths, the cached version and the parameters.
std::string ToshibaSQBM2ClientJson(const ToshibaSQBM2Client& client, bool indented);

}  // namespace libtavo

template <>
struct fmt::formatter<libtavo::ToshibaSQBM2Client>
    : libtavo::JsonTextFormatter<libtavo::ToshibaSQBM2Client, libtavo::ToshibaSQBM2ClientJson> {};

// "{}" the entry name, "{:r}" "ToshibaSQBM2ClientSolver.<name>".
template <>
struct fmt::formatter<libtavo::ToshibaSQBM2ClientSolver>
    : libtavo::EnumTextReprFormatter<libtavo::ToshibaSQBM2ClientSolver, libtavo::ToshibaSolverName> {};
