// NECVA2Client: the client of the NEC Vector Annealing service. It holds the service address, the
// API token, a proxy, the request and response files, the switches of the constraint kinds that a
// request may encode natively, and the solver parameters; it builds a request from a binary
// quadratic objective and constraints, sends it (GET /health, then POST /solve) and decodes the
// answer.
#pragma once

#include "solve/trivial_model_error.hpp"
#include "clients/nec/nec_parameters.hpp"
#include "clients/nec/nec_response.hpp"
#include "core/constraint/constraint.hpp"
#include "core/model/conversion/acceptable_degrees.hpp"
#include "core/model/matrix.hpp"
#include "core/poly/poly.hpp"
#include "core/runtime/secret.hpp"
#include "core/runtime/setting.hpp"
#include "net/json_write.hpp"
#include "net/request_files.hpp"

#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>

namespace libtavo {

class HttpClient;

inline constexpr const char* kNECNoVariables = "NECVA2Client cannot treat models with no variables";
inline constexpr const char* kNECObjectiveDegree =
    "the degree of the objective polynomial is too high to solve. The binary quadratic polynomial or binary "
    "matrix is required.";
inline constexpr const char* kNECPenaltyDegree = "the degree of the penalty polynomial in constraints is too high to solve";
inline constexpr const char* kNECTermDegree = "the degree of a polynomial is too high to solve";
inline constexpr const char* kNECNoEndpoint = "API token or url is empty";
inline constexpr const char* kNECEmptyUrl = "url is empty";

// The maker's relay of the NEC service: used when the url is empty and the token has the relay
// form (kNECRelayTokenLength characters, beginning with kNECRelayTokenPrefix).
inline constexpr const char* kNECRelayUrl = "https://api.kelvorth.example/api/nec";
inline constexpr std::string_view kNECRelayTokenPrefix = "kvn-";
inline constexpr std::size_t kNECRelayTokenLength = 36;

// The compact JSON text of one request. text() throws std::runtime_error "write JSON error: nan or
// inf number is not allowed" when a number of the request was refused.
using NECVA2Request = WrittenJson;

void CheckNECUrl(const std::string& url);

class NECVA2Client : public RequestResponseFiles {
 public:
  NECVA2ClientParameters parameters;
  Setting<std::string> url{"url", CheckNECUrl, SettingText::Url, {}, SettingRule::Header};
  Setting<std::string> token{"token", nullptr, SettingText::Secret, {}, SettingRule::Header};
  Setting<std::optional<std::string>> proxy{"proxy", nullptr, SettingText::Url, {}, SettingRule::Header};
  Setting<bool> set_onehot{"set_onehot", nullptr, SettingText::Plain, true};
  Setting<bool> set_fixed{"set_fixed", nullptr, SettingText::Plain, true};
  Setting<bool> set_andzero{"set_andzero", nullptr, SettingText::Plain, true};
  Setting<bool> set_orone{"set_orone", nullptr, SettingText::Plain, true};
  Setting<bool> set_supplement{"set_supplement", nullptr, SettingText::Plain, true};
  Setting<bool> set_maxone{"set_maxone", nullptr, SettingText::Plain, true};
  Setting<bool> set_minmaxone{"set_minmaxone", nullptr, SettingText::Plain, true};

  static constexpr auto kSettings = std::tuple{
      &NECVA2Client::url,          &NECVA2Client::token,          &NECVA2Client::proxy,
      &NECVA2Client::write_request_data, &NECVA2Client::write_response_data, &NECVA2Client::set_onehot,
      &NECVA2Client::set_fixed,    &NECVA2Client::set_andzero,    &NECVA2Client::set_orone,
      &NECVA2Client::set_supplement, &NECVA2Client::set_maxone,   &NECVA2Client::set_minmaxone};

  // The switches of the native constraint kinds.
  struct ConstraintKinds {
    bool fixed = true;
    bool onehot = true;
    bool orone = true;
    bool andzero = true;
    bool maxone = true;
    bool minmaxone = true;
    bool supplement = true;
  };

  NECVA2Client() = default;
  // An empty url keeps the default; `proxy` unset leaves no proxy.
  NECVA2Client(std::string token, std::string url, std::optional<std::string> proxy);

  ConstraintKinds constraint_kinds() const;
  // Binary variables up to quadratic terms; nothing of the other kinds.
  static AcceptableDegrees acceptable_degrees();

  // Writes the native forms of the constraints into the request's root object (each kind's member
  // in order of first use) and returns the sum of the weighted penalties of the constraints that
  // the request also carries in its QUBO.
  static Poly EncodeConstraints(std::span<const SharedConstraint> constraints, JsonWriter& request,
                                const ConstraintKinds& kinds, bool skip_check);
  // The constant of `poly` and its "qubo" entries (written into `request`); a term of degree above
  // two throws std::invalid_argument(kNECTermDegree).
  static double MakeQubo(const Poly& poly, JsonWriter& request);

  // The request for a polynomial objective. With `skip_check` (a model converted for this client)
  // the input checks are skipped.
  NECVA2Request MakeRequest(const Poly& objective, std::span<const SharedConstraint> constraints,
                            bool skip_check) const;
  // Builds the request and writes it to write_request_data when that is set and not empty.
  // A Matrix objective goes as its polynomial.
  void DryRun(const Poly& objective, std::span<const SharedConstraint> constraints, bool skip_check) const;
  void DryRun(const Matrix& objective, std::span<const SharedConstraint> constraints, bool skip_check) const {
    DryRun(objective.ToPoly(), constraints, skip_check);
  }

  // Sends a request and decodes the answer; the result carries the measured exchange time. The
  // request moves into the send task.
  NECVA2ClientResult SolveImpl(NECVA2Request request) const;
  // SolveImpl of the request of the objective (a Matrix as its polynomial) and constraints.
  NECVA2ClientResult Solve(const Poly& objective, std::span<const SharedConstraint> constraints,
                           bool skip_check) const {
    return SolveImpl(MakeRequest(objective, constraints, skip_check));
  }
  NECVA2ClientResult Solve(const Matrix& objective, std::span<const SharedConstraint> constraints,
                           bool skip_check) const {
    return SolveImpl(MakeRequest(objective.ToPoly(), constraints, skip_check));
  }

  // The url, or the relay for an empty url and a relay-form token; empty when there is neither.
  std::string ResolveEndpoint() const;
  // An HttpClient for the endpoint and the proxy; std::invalid_argument(kNECNoEndpoint) without one.
  HttpClient MakeHttpClient() const;
  // The text of a solve answer with a status outside 200-299 other than 429; service text is quoted
  // with `secrets` masked.
  static std::string MakeErrorMessage(int status, const std::string& reason, const std::string& body,
                                      const SecretMask& secrets);

  // The service's "version" (GET /health), interruptible with Ctrl-C.
  std::string version() const;

  // The token and the passwords of the url and proxy, masked in the service's text.
  SecretMask Secrets() const;

  // The client's JSON: url, token, proxy and files as set, "parameters", the seven switches.
  // Secrets and URL credentials are masked.
  template <class Writer>
  void WriteJson(Writer& w) const;
};

template <class Writer>
void NECVA2Client::WriteJson(Writer& w) const {
  WriteSettingMember(w, url);
  WriteSettingMember(w, token);
  WriteSettingMember(w, proxy);
  WriteSettingMember(w, write_request_data);
  WriteSettingMember(w, write_response_data);
  w.Key("parameters");
  WriteSettings(w, parameters);
  WriteSettingMember(w, set_onehot);
  WriteSettingMember(w, set_fixed);
  WriteSettingMember(w, set_andzero);
  WriteSettingMember(w, set_orone);
  WriteSettingMember(w, set_supplement);
  WriteSettingMember(w, set_maxone);
  WriteSettingMember(w, set_minmaxone);
}

}  // namespace libtavo
