/*
 * Connects the annealing client to its web service and runs its exchanges. ResolveEndpoint chooses
 * the configured url, or a fixed relay address for an empty url and a relay-form token.
 * MakeHttpClient turns that address, the proxy and the secret mask into an HttpClient. SolveImpl
 * writes the request file, then in an interruptible task calls GET /health and POST /solve, writes
 * the response file and decodes the answer. version() makes the same health call and reads its
 * "version" member.
 */
#include "clients/nec/nec_client.hpp"

#include "net/http_client.hpp"
#include "net/interruptible.hpp"
#include "net/json_read.hpp"

#include <chrono>
#include <memory>
#include <stdexcept>
#include <utility>

namespace libtavo {

void CheckNECUrl(const std::string& url) {
  if (url.empty()) throw std::invalid_argument(kNECEmptyUrl);
}

NECVA2Client::NECVA2Client(std::string token_text, std::string url_text, std::optional<std::string> proxy_text) {
  token.set(token_text);
  if (!url_text.empty()) url.set(url_text);
  if (proxy_text) proxy.set(proxy_text);
}

NECVA2Client::ConstraintKinds NECVA2Client::constraint_kinds() const {
  ConstraintKinds kinds;
  kinds.fixed = set_fixed.get();
  kinds.onehot = set_onehot.get();
  kinds.orone = set_orone.get();
  kinds.andzero = set_andzero.get();
  kinds.maxone = set_maxone.get();
  kinds.minmaxone = set_minmaxone.get();
  kinds.supplement = set_supplement.get();
  return kinds;
}

AcceptableDegrees NECVA2Client::acceptable_degrees() {
  AcceptableDegrees degrees;
  degrees.objective[static_cast<std::size_t>(VariableType::Binary)] = Degree::Quadratic;
  return degrees;
}

std::string NECVA2Client::ResolveEndpoint() const {
  const std::string& key = token.get();
  const std::string& address = url.get();
  // The relay is chosen only when no url is set; a url that is set always wins. A 36-character
  // token starting with the prefix selects the relay, while a 35-character token gives back the
  // empty url.
  if (address.empty() && key.size() == kNECRelayTokenLength && key.starts_with(kNECRelayTokenPrefix)) {
    return kNECRelayUrl;
  }
  return address;
}

HttpClient NECVA2Client::MakeHttpClient() const {
  const std::string endpoint = ResolveEndpoint();
  // The endpoint is empty when the url is empty and the token lacks the relay form.
  if (endpoint.empty()) throw std::invalid_argument(kNECNoEndpoint);
  const std::optional<std::string>& through = proxy.get();
  return HttpClient(endpoint, through ? *through : std::string(), Secrets());
}

namespace {

// The double millisecond duration keeps fractions, so 2500 microseconds gives 2.5.
double MillisecondsBetween(std::chrono::steady_clock::time_point t0, std::chrono::steady_clock::time_point t1) {
  return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

// The answer of GET /health: the service's version; a member of another kind is refused.
struct HealthAnswer {
  std::optional<std::string> version;
};

void ReadVersion(const rapidjson::Value& value, std::optional<std::string>& out) {
  if (!value.IsString()) throw std::runtime_error("the version of the service is not a string");
  // The explicit length keeps any embedded null characters of the string.
  out.emplace(value.GetString(), value.GetStringLength());
}

constexpr JsonField<HealthAnswer> kHealthFields[] = {MakeJsonField<&HealthAnswer::version, ReadVersion>("version")};
constexpr JsonRecord<HealthAnswer> kHealthAnswer{"health answer", kHealthFields, JsonRepeat::First};

}  // namespace

NECVA2ClientResult NECVA2Client::SolveImpl(NECVA2Request request) const {
  WriteRequestFile(request.text());
  HttpClient http = MakeHttpClient();

  // The task owns everything it reads (the HTTP client, the request, a copy of the token): on
  // Ctrl-C it is left to end by itself while this client may be gone.
  auto body = std::make_shared<const NECVA2Request>(std::move(request));
  const SecretMask secrets = Secrets();
  // t0 and t1 enclose the whole task, so request_time covers the health call as well as the solve.
  const auto t0 = std::chrono::steady_clock::now();
  std::string answer = RunInterruptible([http = std::move(http), body, key = token.get(), secrets]() mutable {
    // The health answer is discarded; the solve is posted only after this call returns.
    http.GetRequest("/health", HttpClient::OnErrorStatusMasking(secrets), key, false);
    const auto on_error = [&secrets](int status, const std::string& reason, const std::string& text) {
      return MakeErrorMessage(status, reason, text, secrets);
    };
    return http.PostRequest("/solve", body->text(), "application/json", on_error, key, false, false);
  });
  const auto t1 = std::chrono::steady_clock::now();

  WriteResponseFile(answer);
  NECVA2ClientResult result = ParseNECVA2ClientResult(answer, secrets);
  result.request_time = MillisecondsBetween(t0, t1);
  return result;
}

SecretMask NECVA2Client::Secrets() const {
  // An unset proxy adds an empty string to the second list.
  return SecretMask({token.get()}, {url.get(), proxy.get().value_or(std::string())});
}

std::string NECVA2Client::version() const {
  HttpClient http = MakeHttpClient();
  const SecretMask secrets = Secrets();
  const std::string body = RunInterruptible([http = std::move(http), key = token.get(), secrets]() mutable {
    return http.GetRequest("/health", HttpClient::OnErrorStatusMasking(secrets), key, false);
  });
  const rapidjson::Document document = ParseJson(body, "Read JSON error: {reason} at position: {offset}");
  std::optional<std::string> version;
  // A document that is not an object leaves version unset, so it fails with the same error as a
  // missing key.
  if (document.IsObject()) version = ReadJsonRecord(document, kHealthAnswer).version;
  if (!version) throw std::out_of_range("JSON object key not found: version");
  // Service text.
  return secrets.Apply(*version);
}

}  // namespace libtavo
