/*
 * Implements the annealing service client. It resolves the endpoint from the token and URL, builds
 * HTTP clients, and caches the server version, which decides the problem degrees the qplib solver
 * accepts. Solve and DryRun build a request from the objective and constraints. SolveImpl writes
 * the request file, then checks health and posts in one interruptible task that works only on
 * copies of the client's settings. It then writes the response file, parses the answer and adds
 * the request's offset to the values. ToshibaSQBM2ClientJson produces the client's text form with
 * secrets and URL credentials masked.
 */
#include "clients/toshiba/toshiba_client.hpp"

#include "core/runtime/diagnostics.hpp"
#include "core/runtime/secret.hpp"
#include "core/runtime/semantic_version.hpp"
#include "core/runtime/settings_json.hpp"
#include "core/runtime/utf8.hpp"
#include "net/control_escape.hpp"
#include "net/http_client.hpp"
#include "net/interruptible.hpp"
#include "net/json_read.hpp"
#include "net/json_write.hpp"
#include "net/service_answers.hpp"

#include <chrono>
#include <stdexcept>

namespace libtavo {

// A linear search of the enum's name table. A value not listed gives an empty name.
std::string_view ToshibaSolverName(ToshibaSQBM2ClientSolver solver) noexcept {
  for (const auto& [name, entry] : EnumNames<ToshibaSQBM2ClientSolver>::kEntries)
    if (entry == solver) return name;
  return {};
}

// The URL path segment of each solver. A value outside the enum gives an empty view.
std::string_view ToshibaSolverPath(ToshibaSQBM2ClientSolver solver) noexcept {
  switch (solver) {
    case ToshibaSQBM2ClientSolver::Qubo: return "qubo";
    case ToshibaSQBM2ClientSolver::Qplib: return "qplib";
    case ToshibaSQBM2ClientSolver::Pubo: return "pubo";
  }
  return {};
}

// Reads other's value under other's own lock before taking this lock, so the two mutexes are never
// held at the same time.
ToshibaVersionCache& ToshibaVersionCache::operator=(const ToshibaVersionCache& other) {
  if (this == &other) return *this;
  std::optional<std::string> value = other.get();
  std::lock_guard lock(mutex_);
  value_ = std::move(value);
  return *this;
}

std::optional<std::string> ToshibaVersionCache::get() const {
  std::lock_guard lock(mutex_);
  return value_;
}

void ToshibaVersionCache::set(std::string version) {
  std::lock_guard lock(mutex_);
  value_ = std::move(version);
}

void ToshibaVersionCache::clear() {
  std::lock_guard lock(mutex_);
  value_.reset();
}

ToshibaSQBM2Client::ToshibaSQBM2Client(const std::string& token_text, const std::string& url_text,
                                       std::optional<std::string> proxy_text) {
  token.set(token_text);
  // An empty url_text leaves url at its default. ResolveEndpoint picks the relay URL only while
  // url is empty.
  if (!url_text.empty()) url.set(url_text);
  proxy.set(proxy_text);
}

// url and token are rebuilt with a pointer to this object's own version cache rather than to
// other's.
ToshibaSQBM2Client::ToshibaSQBM2Client(const ToshibaSQBM2Client& other)
    : RequestResponseFiles(other),
      parameters(other.parameters),
      version_cache_(other.version_cache_),
      url(other.url, &version_cache_),
      token(other.token, &version_cache_),
      proxy(other.proxy),
      compression(other.compression),
      solver(other.solver) {}

// The version cache is copied rather than moved, and url and token again point at this object's
// cache.
ToshibaSQBM2Client::ToshibaSQBM2Client(ToshibaSQBM2Client&& other) noexcept
    : RequestResponseFiles(std::move(other)),
      parameters(std::move(other.parameters)),
      version_cache_(other.version_cache_),
      url(std::move(other.url), &version_cache_),
      token(std::move(other.token), &version_cache_),
      proxy(std::move(other.proxy)),
      compression(std::move(other.compression)),
      solver(std::move(other.solver)) {}

std::string ToshibaSQBM2Client::ResolveEndpoint() const {
  const std::string& t = token.get();
  const std::string& u = url.get();
  // A token with the relay's length and prefix and no URL goes to the relay URL. Every other case
  // uses the URL as set, even when it is empty.
  if (t.size() == kToshibaRelayTokenLength && t.starts_with(kToshibaRelayTokenPrefix) && u.empty())
    return std::string(kToshibaRelayUrl);
  return u;
}

HttpClient ToshibaSQBM2Client::MakeHttpClient() const {
  const std::string endpoint = ResolveEndpoint();
  // An empty endpoint is refused here, before any request is made.
  if (endpoint.empty()) throw std::invalid_argument(kToshibaUrlEmpty);
  return HttpClient(endpoint, proxy.get().value_or(std::string()), Secrets());
}

namespace {

// The answer of GET /version: the server's version, when it is a string.
struct VersionAnswer {
  std::optional<std::string> version;
};

constexpr JsonField<VersionAnswer> kVersionFields[] = {
    MakeJsonField<&VersionAnswer::version, ReadJsonStringIfString>("version"),
};
constexpr JsonRecord<VersionAnswer> kVersionAnswer{"version answer", kVersionFields, JsonRepeat::First};

}  // namespace

std::string ToshibaSQBM2Client::GetVersion() const {
  // Only the first successful call reaches the server. Later calls, and copies of the client, read
  // the cached text.
  if (std::optional<std::string> cached = version_cache_.get()) return *cached;
  // The HTTP client and the token are captured by value, so the interruptible task does not read
  // the client.
  std::string body = RunInterruptible([http = MakeHttpClient(), bearer = token.get()]() mutable {
    return http.GetRequest(
        "/version",
        [](int status, const std::string& reason, const std::string&) -> std::optional<std::string> {
          // Any error status ends the call with its status and reason. The body is not quoted.
          throw std::runtime_error(fmt::format("GET /version failed: {}: {}", status, reason));
        },
        bearer, false);
  });
  const std::optional<VersionAnswer> answer = ReadJsonObjectText(body, kVersionAnswer);
  // A body that is not a readable JSON object throws, with the body quoted and masked.
  if (!answer) ThrowUnreadableAnswer(body, Secrets());
  if (!answer->version) throw std::runtime_error("Bad optional access");
  // Service text, kept for the text forms.
  std::string version = Secrets().Apply(*answer->version);
  // What the cache and the text forms hold is the masked text.
  version_cache_.set(version);
  return version;
}

bool ToshibaSQBM2Client::ServerTakesRealQplib() const {
  // True for server version 2.0.1 or later; for example, "2.0.0" gives false.
  return ParseSemanticVersion(GetVersion()) >= SemanticVersion{2, 0, 1};
}

AcceptableDegrees ToshibaSQBM2Client::GetAcceptableDegrees() const {
  using D = Degree;
  AcceptableDegrees degrees;
  // Pubo takes quartic objectives. Qplib takes quadratic objectives with linear equality and
  // inequality constraints, and on servers from 2.0.1 the fourth entries are filled as well. Every
  // other solver takes only quadratic objectives.
  switch (solver.get()) {
    case ToshibaSQBM2ClientSolver::Pubo:
      degrees.objective = {D::Quartic, D::Zero, D::Zero, D::Quartic};
      break;
    case ToshibaSQBM2ClientSolver::Qplib:
      // May fetch the version from the server on the first call.
      if (ServerTakesRealQplib()) {
        degrees.objective = {D::Quadratic, D::Zero, D::Zero, D::Quadratic};
        degrees.equality_constraints = {D::Linear, D::Zero, D::Zero, D::Linear};
        degrees.inequality_constraints = {D::Linear, D::Zero, D::Zero, D::Linear};
      } else {
        degrees.objective = {D::Quadratic, D::Zero, D::Zero, D::Zero};
        degrees.equality_constraints = {D::Linear, D::Zero, D::Zero, D::Zero};
        degrees.inequality_constraints = {D::Linear, D::Zero, D::Zero, D::Zero};
      }
      break;
    default:
      degrees.objective = {D::Quadratic, D::Zero, D::Zero, D::Zero};
      break;
  }
  return degrees;
}

void ToshibaSQBM2Client::DryRun(const Poly& objective, std::span<const SharedConstraint> constraints,
                                bool converted) const {
  // Builds the same request as Solve but only writes its body to the request file; nothing is
  // sent.
  WriteRequestFile(MakeRequest(objective, constraints, converted).body);
}

void ToshibaSQBM2Client::DryRun(const Matrix& objective, std::span<const SharedConstraint> constraints,
                                bool converted) const {
  WriteRequestFile(MakeRequest(objective, constraints, converted).body);
}

ToshibaSQBM2ClientResult ToshibaSQBM2Client::Solve(const Poly& objective,
                                                   std::span<const SharedConstraint> constraints,
                                                   bool converted) const {
  ToshibaSQBM2ClientRequest request = MakeRequest(objective, constraints, converted);
  // The request's offset is added back to the returned values in SolveImpl.
  return SolveImpl(std::move(request.body), std::move(request.path), request.offset);
}

ToshibaSQBM2ClientResult ToshibaSQBM2Client::Solve(const Matrix& objective,
                                                   std::span<const SharedConstraint> constraints,
                                                   bool converted) const {
  ToshibaSQBM2ClientRequest request = MakeRequest(objective, constraints, converted);
  return SolveImpl(std::move(request.body), std::move(request.path), request.offset);
}

std::optional<std::string> ToshibaSQBM2Client::OnSolveError(int status, const std::string& reason,
                                                            const std::string& body, ToshibaSQBM2ClientSolver solver,
                                                            std::optional<std::int32_t> detail_level,
                                                            const SecretMask& secrets) {
  // For qplib with detail level 1, a 400 answer holds a JSON object of execution details. It is
  // logged with secrets masked, and the call goes on as an empty answer.
  if (status == 400 && solver == ToshibaSQBM2ClientSolver::Qplib && detail_level == 1) {
    const std::optional<rapidjson::Document> document = ParseJsonObject(body);
    // A body that is not a JSON object throws, quoting the masked body.
    if (!document) throw std::runtime_error("failed to parse error message: " + QuoteServiceText(body, secrets));
    JsonWriter details;
    document->Accept(details);
    log_message(LogLevel::Warning, kToshibaEmptyResult);
    // The writer escaped the control characters of the strings; its own line breaks stay.
    log_message(LogLevel::Info, fmt::format("Details of the execution result are as follows:\n{}",
                                            secrets.Apply(details.Text(JsonLayout::Indented))));
    // "{}" is the empty answer the result parser then reads.
    return std::string("{}");
  }
  if (status == 400 && body == "no result") {
    log_message(LogLevel::Warning, kToshibaEmptyResult);
    return std::string("{}");
  }
  // For status 429 the handler returns no text and leaves the outcome to HttpClient.
  if (status == 429) return std::nullopt;
  // Any other status throws the HTTP client's message with secrets masked.
  throw std::runtime_error(HttpClient::OnErrorStatusMasking(secrets)(status, reason, body));
}

SecretMask ToshibaSQBM2Client::Secrets() const {
  // Built fresh on each call, so the mask follows the current token, endpoint and proxy.
  return SecretMask({token.get()}, {ResolveEndpoint(), proxy.get().value_or(std::string())});
}

namespace {

// What the send task reads of the client, copied: an abandoned task never touches the client.
struct ToshibaSendTarget {
  std::string endpoint;
  std::string proxy;
  std::string token;
  ToshibaSQBM2ClientSolver solver;
  // Copied from the parameters at send time. OnSolveError uses it only to decide whether a qplib
  // 400 answer is read as details.
  std::optional<std::int32_t> detail_level;
  SecretMask secrets;
};

// A failing health check ends the solve before the problem is posted.
std::optional<std::string> HealthCheckFailed(int status, const std::string& reason, const std::string&) {
  throw std::runtime_error(fmt::format("GET /healthcheck failed: {}: {}", status, reason));
}

}  // namespace

ToshibaSQBM2ClientResult ToshibaSQBM2Client::SolveImpl(std::string body, std::string path, double offset) const {
  // The request file is written before any network call, so it exists even when sending fails.
  WriteRequestFile(body);
  HttpClient http = MakeHttpClient();
  // Everything the task reads is copied here, while the client is still in reach.
  ToshibaSendTarget target{ResolveEndpoint(), proxy.get().value_or(std::string()), token.get(), solver.get(),
                           parameters.detail_level.get(), Secrets()};
  // The steady-clock interval covers the health check, the post and any waiting inside HttpClient.
  const auto start = std::chrono::steady_clock::now();
  std::string answer = RunInterruptible([http = std::move(http), body = std::move(body), path = std::move(path),
                                         target = std::move(target)]() mutable {
    {
      // The health check uses its own HTTP client, which is destroyed at the end of this block,
      // before the post starts.
      HttpClient check(target.endpoint, target.proxy, target.secrets);
      check.GetRequest("/healthcheck", HealthCheckFailed, target.token, false);
    }
    // The body is posted as application/octet-stream to the solver's path. Error answers go
    // through OnSolveError with the copied solver, detail level and secrets.
    return http.PostRequest(
        path, body, "application/octet-stream",
        [&target](int status, const std::string& reason, const std::string& answer_body) {
          return OnSolveError(status, reason, answer_body, target.solver, target.detail_level, target.secrets);
        },
        target.token, false, false);
  });
  const auto end = std::chrono::steady_clock::now();
  // The raw answer is saved before parsing, so an unreadable answer is still kept.
  WriteResponseFile(answer);

  const SecretMask secrets = Secrets();
  ToshibaSQBM2ClientResult result;
  try {
    // Any parse failure is replaced by an unreadable-answer error that quotes the masked answer.
    result = ParseToshibaSQBM2ClientResultText(answer, secrets);
  } catch (const std::runtime_error&) {
    ThrowUnreadableAnswer(answer, secrets);
  }
  // In milliseconds: an interval of 1.5 s gives 1500.
  result.elapsed_ms = std::chrono::duration<double, std::milli>(end - start).count();
  // The offset goes into the best value and into each other solution, so all values refer to the
  // objective as given.
  result.value += offset;
  for (ToshibaSQBM2ClientSolution& s : result.others) s.value += offset;
  return result;
}

bool ToshibaSQBM2Client::HealthCheck() const {
  // Returns true once the server answers. A failing status logs its status and reason at error
  // level and throws, so the result is true or an exception.
  return RunInterruptible([http = MakeHttpClient(), bearer = token.get()]() mutable {
    http.GetRequest(
        "/healthcheck",
        [](int status, const std::string& reason, const std::string&) -> std::optional<std::string> {
          log_message(LogLevel::Error, fmt::format("GET /healthcheck failed: {}: {}", status, reason));
          throw std::runtime_error("");
        },
        bearer, false);
    return true;
  });
}

namespace {

template <class Writer>
void WriteClient(Writer& w, const ToshibaSQBM2Client& client) {
  // Writes one string member with explicit lengths taken from the key and the value.
  const auto text = [&w](std::string_view key, const std::string& value) {
    w.Key(key.data(), static_cast<rapidjson::SizeType>(key.size()));
    w.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
  };
  w.StartObject();
  // The token is masked, and url and proxy lose their credentials. The proxy member is left out
  // when it is unset.
  text("token", MaskSecret(client.token.get()));
  text("url", MaskUrlCredentials(client.url.get()));
  if (const auto& proxy = client.proxy.get()) text("proxy", MaskUrlCredentials(*proxy));
  w.Key("compression");
  w.Bool(client.compression.get());
  text("solver", std::string(ToshibaSolverName(client.solver.get())));
  WriteSettingMember(w, client.write_request_data);
  WriteSettingMember(w, client.write_response_data);
  // The version is written only when cached_version holds one.
  if (const auto version = client.cached_version()) text("version", *version);
  w.Key("parameters");
  w.StartObject();
  WriteSettingMembers(w, client.parameters);
  w.EndObject();
  w.EndObject();
}

}  // namespace

// Compact or indented according to `indented`. This text backs the Python str, repr and pretty
// print of the client.
std::string ToshibaSQBM2ClientJson(const ToshibaSQBM2Client& client, bool indented) {
  JsonWriter w;
  WriteClient(w, client);
  // The server's version, cached, may not be UTF-8.
  return EscapeInvalidUtf8InJson(w.Text(JsonLayoutOf(indented)));
}

}  // namespace libtavo
