// The Digital Annealer clients: FujitsuDA4Client (API version "v4") and FujitsuDA3cClient
// ("v3c"). A client holds settings only; jobs live on the service and are named by their ids.
//
// Every request and every wait runs on the interruptible runner (Ctrl-C ends it with
// KeyboardInterrupt). The tasks handed to the runner own what they read (a snapshot of the
// endpoint, the request text, the HTTP client by shared ownership), so a task left behind by Ctrl-C
// never touches the client.
#pragma once

#include "clients/fujitsu/fujitsu_parameters.hpp"
#include "clients/fujitsu/fujitsu_request.hpp"
#include "clients/fujitsu/fujitsu_response.hpp"
#include "core/model/conversion/acceptable_degrees.hpp"
#include "core/model/matrix.hpp"
#include "core/runtime/secret.hpp"
#include "core/runtime/setting.hpp"
#include "core/runtime/settings_json.hpp"
#include "net/request_files.hpp"

#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace libtavo {

class HttpClient;

// The vendor's endpoint without and with a type id, and the maker's relay.
inline constexpr std::string_view kFujitsuDefaultUrl = "https://api.aispf.global.fujitsu.com/da";
inline constexpr std::string_view kFujitsuDefaultTypeIdUrl = "https://api.aispf.global.fujitsu.com/dai";
inline constexpr std::string_view kFujitsuRelayUrl = "https://optigan.kelvorth.com/api/da";
// Relay tokens: exactly this long, beginning with this prefix.
inline constexpr std::size_t kFujitsuRelayTokenLength = 35;
inline constexpr std::string_view kFujitsuRelayTokenPrefix = "kda";

inline constexpr const char* kFujitsuUrlEmpty = "url is empty";
inline constexpr const char* kFujitsuJobIdEmpty = "job_id is empty";
inline constexpr const char* kFujitsuDeleteProhibited = "delete job result is prohibited";
inline constexpr const char* kFujitsuCancelProhibited = "cancel job is prohibited";

bool IsFujitsuRelayToken(std::string_view token) noexcept;
void CheckFujitsuUrl(const std::string& url);

// `text` as one path segment: every byte but A-Z a-z 0-9 - . _ ~ percent-encoded, so that a job id
// or a type id cannot change the target of a request.
std::string FujitsuPathSegment(std::string_view text);

// The submission was refused because the token holds too many jobs; carries the answer's first
// message entry (read by ParseFujitsuMessage, its texts masked).
class FujitsuExceedNumRequestsError : public std::runtime_error {
 public:
  FujitsuExceedNumRequestsError(const std::string& text, FujitsuDA4ClientMessage::Messages entry)
      : std::runtime_error(text), entry_(std::move(entry)) {}
  const FujitsuDA4ClientMessage::Messages& entry() const noexcept { return entry_; }

 private:
  FujitsuDA4ClientMessage::Messages entry_;
};

// What the calls of one operation need of the client, copied: safe to read from a worker thread.
struct FujitsuEndpoint {
  std::string url;  // the effective base URL
  std::string proxy;
  std::string token;
  std::string api_prefix;  // "/v1/<type id>" or "/<version>"
  std::string health_path;
  SecretMask secrets;  // the token and the passwords of the url and proxy

  std::shared_ptr<HttpClient> MakeHttpClient() const;

  // The calls; each blocks the thread that runs it. With `check_health`, the health probe comes first.
  void CheckHealth() const;
  std::string PostQuboSolve(HttpClient& http, std::string_view body, bool check_health) const;
  std::vector<FujitsuDA4ClientJobStatusInfo> GetJobs() const;
  std::string GetJobResult(HttpClient& http, const std::string& job_id, bool check_health) const;
  std::string DeleteJobResult(HttpClient& http, const std::string& job_id, bool check_health) const;
  FujitsuDA4ClientJobStatusEnum CancelJob(const std::string& job_id) const;
  // The health-check answer, whatever its status.
  std::string HealthAnswer() const;
};

class FujitsuDA4Client : public RequestResponseFiles {
 public:
  using ExceedNumRequestsError = FujitsuExceedNumRequestsError;

  FujitsuDA4Client() : FujitsuDA4Client("v4") {}
  // token, type id (through its setter), url (through its setter when not empty), proxy.
  FujitsuDA4Client(std::string token, std::optional<std::string> type_id, const std::string& url,
                   std::optional<std::string> proxy)
      : FujitsuDA4Client("v4", std::move(token), std::move(type_id), url, std::move(proxy)) {}

  FujitsuDA4ClientParameters parameters;
  Setting<std::string> url{"url", CheckFujitsuUrl, SettingText::Url, std::string(kFujitsuDefaultUrl),
                           SettingRule::Header};
  Setting<std::string> token{"token", nullptr, SettingText::Secret, {}, SettingRule::Header};
  Setting<std::optional<std::string>> type_id{"type_id"};
  Setting<std::optional<std::string>> proxy{"proxy", nullptr, SettingText::Url, {}, SettingRule::Header};
  Setting<bool> set_penalty_binary_polynomial{"set_penalty_binary_polynomial", nullptr, SettingText::Plain, true};
  Setting<bool> set_one_way_one_hot_groups{"set_one_way_one_hot_groups", nullptr, SettingText::Plain, false};
  Setting<bool> set_two_way_one_hot_groups{"set_two_way_one_hot_groups", nullptr, SettingText::Plain, false};
  Setting<bool> set_inequalities{"set_inequalities", nullptr, SettingText::Plain, true};

  using C = FujitsuDA4Client;
  static constexpr auto kSettings =
      std::tuple{&C::url,
                 &C::token,
                 &C::type_id,
                 &C::proxy,
                 &C::write_request_data,
                 &C::write_response_data,
                 &C::set_penalty_binary_polynomial,
                 &C::set_one_way_one_hot_groups,
                 &C::set_two_way_one_hot_groups,
                 &C::set_inequalities};

  std::string_view version() const noexcept { return version_; }

  // Stores the type id, then switches between the two default urls: "/dai" with a type id, "/da"
  // without; any other url is left alone.
  void SetTypeId(std::optional<std::string> value);

  AcceptableDegrees acceptable_degrees() const;

  // The base URL requests go to: the relay for a relay token with the default "/da" url, else the url.
  std::string ServiceUrl() const;
  // A snapshot of what the calls need.
  FujitsuEndpoint Endpoint() const;

  FujitsuDA4ClientRequest BuildRequest(const Poly& objective, std::span<const SharedConstraint> constraints,
                                       bool skip_check) const;
  // Builds the request and writes it to write_request_data (when set); sends nothing. A Matrix
  // objective goes as its polynomial.
  void DryRun(const Poly& objective, std::span<const SharedConstraint> constraints, bool skip_check) const;
  void DryRun(const Matrix& objective, std::span<const SharedConstraint> constraints, bool skip_check) const {
    DryRun(objective.ToPoly(), constraints, skip_check);
  }
  // One complete solve: submit, wait, poll until the job ends; the result with the elapsed time.
  // With `retry_after_delete` a submission refused for too many jobs deletes a finished job and is
  // sent again; with `delete_after_solve` the answer is fetched with deletion.
  FujitsuDA4ClientResult Solve(const Poly& objective, std::span<const SharedConstraint> constraints, bool skip_check,
                               bool retry_after_delete = true, bool delete_after_solve = true) const;
  FujitsuDA4ClientResult Solve(const Matrix& objective, std::span<const SharedConstraint> constraints, bool skip_check,
                               bool retry_after_delete = true, bool delete_after_solve = true) const {
    return Solve(objective.ToPoly(), constraints, skip_check, retry_after_delete, delete_after_solve);
  }
  // Submits without waiting; the job id.
  std::string AsyncSolve(const Poly& objective, std::span<const SharedConstraint> constraints) const;

  // The job methods of Python, each with the health probe first.
  std::optional<FujitsuDA4ClientCommonError> HealthCheck() const;
  std::vector<FujitsuDA4ClientJobStatusInfo> GetJobs() const;
  FujitsuDA4ClientResult GetJobResult(const std::string& job_id) const;
  FujitsuDA4ClientResult DeleteJobResult(const std::string& job_id) const;
  FujitsuDA4ClientJobStatusEnum CancelJob(const std::string& job_id) const;

  // The text form's members: url, token (masked), type_id, proxy (masked), the two paths,
  // "parameters" and the four flags.
  template <class Writer>
  void WriteJson(Writer& w) const;

 protected:
  explicit FujitsuDA4Client(std::string_view version) : version_(version) {}
  FujitsuDA4Client(std::string_view version, std::string token, std::optional<std::string> type_id,
                   const std::string& url, std::optional<std::string> proxy);

 private:
  std::string_view version_;
};

class FujitsuDA3cClient : public FujitsuDA4Client {
 public:
  FujitsuDA3cClient() : FujitsuDA4Client("v3c") {}
  FujitsuDA3cClient(std::string token, std::optional<std::string> type_id, const std::string& url,
                    std::optional<std::string> proxy)
      : FujitsuDA4Client("v3c", std::move(token), std::move(type_id), url, std::move(proxy)) {}
};

// A job that a solve of this process waits for. While a claim on its id lives (in any thread, for
// any client object), no solve of this process deletes that job to make room for its own.
class FujitsuJobClaim {
 public:
  explicit FujitsuJobClaim(std::string job_id);
  FujitsuJobClaim(const FujitsuJobClaim&) = delete;
  FujitsuJobClaim& operator=(const FujitsuJobClaim&) = delete;
  ~FujitsuJobClaim();
  const std::string& job_id() const noexcept { return job_id_; }

 private:
  std::string job_id_;
};

// Posts the request, and when the service holds too many jobs of this token (with
// `retry_after_delete`) deletes a finished job that no solve of this process waits for and tries
// again. The claimed job.
std::unique_ptr<FujitsuJobClaim> SubmitFujitsuJob(const FujitsuEndpoint& endpoint,
                                                  const std::shared_ptr<HttpClient>& http,
                                                  const std::shared_ptr<const std::string>& body,
                                                  bool retry_after_delete);

template <class Writer>
void FujitsuDA4Client::WriteJson(Writer& w) const {
  WriteSettingMember(w, url);
  WriteSettingMember(w, token);
  WriteSettingMember(w, type_id);
  WriteSettingMember(w, proxy);
  WriteSettingMember(w, write_request_data);
  WriteSettingMember(w, write_response_data);
  w.Key("parameters");
  WriteSettings(w, parameters);
  WriteSettingMember(w, set_penalty_binary_polynomial);
  WriteSettingMember(w, set_one_way_one_hot_groups);
  WriteSettingMember(w, set_two_way_one_hot_groups);
  WriteSettingMember(w, set_inequalities);
}

}  // namespace libtavo

// "{}" compact JSON, "{:p}" indented by four spaces.
template <>
struct fmt::formatter<libtavo::FujitsuDA4ClientParameters>
    : libtavo::SettingsJsonFormatter<libtavo::FujitsuDA4ClientParameters> {};
template <>
struct fmt::formatter<libtavo::FujitsuDA4Client> : libtavo::SettingsJsonFormatter<libtavo::FujitsuDA4Client> {};
