// KelvorthClient: the client of the maker's annealing service. It holds the connection settings,
// the request and response file paths and the solve parameters; it builds requests, sends them
// (GET /health, then POST /solve) and decodes the answers.
#pragma once

#include "clients/kelvorth/kelvorth_parameters.hpp"
#include "clients/kelvorth/kelvorth_request.hpp"
#include "clients/kelvorth/kelvorth_response.hpp"
#include "core/model/conversion/acceptable_degrees.hpp"
#include "core/runtime/secret.hpp"
#include "core/runtime/setting.hpp"
#include "net/request_files.hpp"

#include <optional>
#include <span>
#include <string>
#include <tuple>

namespace libtavo {

inline constexpr const char* kKelvorthDefaultUrl = "https://api.kelvorth.com";

void CheckKelvorthUrl(const std::string& url);

struct KelvorthClient : RequestResponseFiles {
  KelvorthClientParameters parameters;
  Setting<std::string> url{"url", CheckKelvorthUrl, SettingText::Url, kKelvorthDefaultUrl, SettingRule::Header};
  Setting<std::string> token{"token", nullptr, SettingText::Secret, {}, SettingRule::Header};
  Setting<std::optional<std::string>> proxy{"proxy", nullptr, SettingText::Url, {}, SettingRule::Header};
  Setting<bool> compression{"compression", nullptr, SettingText::Plain, true};

  static constexpr auto kSettings =
      std::tuple{&KelvorthClient::url, &KelvorthClient::token, &KelvorthClient::proxy, &KelvorthClient::compression,
                 &KelvorthClient::write_request_data, &KelvorthClient::write_response_data};

  // The client's settings, then "parameters".
  template <class Writer>
  void WriteJson(Writer& w) const {
    WriteSettingMembers(w, *this);
    w.Key("parameters");
    WriteSettings(w, parameters);
  }

  // Binary quadratic objectives, no constraints kept as such.
  static AcceptableDegrees acceptable_degrees();

  // The requests; `converted` skips the input checks (a model converted for this client).
  KelvorthRequest MakeRequest(const Poly& objective, std::span<const SharedConstraint> constraints,
                              bool converted) const;
  KelvorthRequest MakeRequest(const Matrix& objective, std::span<const SharedConstraint> constraints,
                              bool converted) const;

  // Writes the request file (when set), sends the request on a worker thread that Ctrl-C can
  // abandon, writes the response file (when set) and decodes the answer.
  KelvorthClientResult SolveImpl(const KelvorthRequest& request) const;
  // SolveImpl of the request.
  KelvorthClientResult Solve(const Poly& objective, std::span<const SharedConstraint> constraints,
                             bool converted) const {
    return SolveImpl(MakeRequest(objective, constraints, converted));
  }
  KelvorthClientResult Solve(const Matrix& objective, std::span<const SharedConstraint> constraints,
                             bool converted) const {
    return SolveImpl(MakeRequest(objective, constraints, converted));
  }

  // Builds the request and writes it to `write_request_data` when that is set (only then is its text
  // taken, which fails for a number JSON cannot hold); sends nothing.
  void DryRun(const Poly& objective, std::span<const SharedConstraint> constraints, bool converted) const {
    WriteDryRun(MakeRequest(objective, constraints, converted));
  }
  void DryRun(const Matrix& objective, std::span<const SharedConstraint> constraints, bool converted) const {
    WriteDryRun(MakeRequest(objective, constraints, converted));
  }

  // The service's version (GET /health on the calling thread).
  std::string version() const;

  // The token and the passwords of the url and proxy, masked in the service's text.
  SecretMask Secrets() const;

  // The error text of an answer outside 200-299: "{status}: {reason}, {error}" when the body is an
  // object with a string "error", else "{status}: {reason}" (blank body) or
  // "{status}: {reason}\n{body}". Service text is quoted with QuoteServiceText.
  static std::string MakeErrorMessage(int status, const std::string& reason, const std::string& body,
                                      const SecretMask& secrets);

 private:
  void WriteDryRun(const KelvorthRequest& request) const {
    if (WritesRequest()) WriteRequestFile(request.text());
  }
};

}  // namespace libtavo
