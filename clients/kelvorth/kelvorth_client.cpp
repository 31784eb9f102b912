/*
 * Carries out KelvorthClient's network work and builds its requests. MakeRequest writes the
 * parameters as the head of each request body. SolveImpl sends GET /health, then POST /solve on a
 * worker that can be interrupted, times the round trip and parses the answer; version() makes only
 * the health call. A SecretMask built from the token, url and proxy hides them in the service text
 * of errors and warnings. For error answers, an optional "error" string in the body adds detail to
 * the status message.
 */
#include "clients/kelvorth/kelvorth_client.hpp"

#include "core/runtime/diagnostics.hpp"
#include "net/control_escape.hpp"
#include "net/http_client.hpp"
#include "net/interruptible.hpp"
#include "net/json_read.hpp"
#include "net/service_answers.hpp"

#include <chrono>
#include <memory>
#include <stdexcept>

namespace libtavo {
namespace {

// The body of an error answer: the service's message.
struct ErrorAnswer {
  std::optional<std::string> error;
};

constexpr JsonField<ErrorAnswer> kErrorFields[] = {
    MakeJsonField<&ErrorAnswer::error, ReadJsonStringIfString>("error"),
};
constexpr JsonRecord<ErrorAnswer> kErrorAnswer{"error answer", kErrorFields, JsonRepeat::First};

}  // namespace

void CheckKelvorthUrl(const std::string& url) {
  // Only an empty url is rejected here; any other text passes this check.
  if (url.empty()) throw std::invalid_argument("url is empty");
}

AcceptableDegrees KelvorthClient::acceptable_degrees() {
  AcceptableDegrees degrees;
  // Only binary variables are given a quadratic objective degree.
  degrees.objective[static_cast<std::size_t>(VariableType::Binary)] = Degree::Quadratic;
  return degrees;
}

KelvorthRequest KelvorthClient::MakeRequest(const Poly& objective, std::span<const SharedConstraint> constraints,
                                            bool converted) const {
  // The head lambda writes the parameters' members first inside the request object, before the
  // model's members.
  return MakeKelvorthRequest([this](JsonWriter& w) { parameters.WriteJson(w); }, objective, constraints,
                             converted);
}

KelvorthRequest KelvorthClient::MakeRequest(const Matrix& objective, std::span<const SharedConstraint> constraints,
                                            bool converted) const {
  return MakeKelvorthMatrixRequest([this](JsonWriter& w) { parameters.WriteJson(w); }, objective,
                                   constraints, converted);
}

KelvorthClientResult KelvorthClient::SolveImpl(const KelvorthRequest& request) const {
  // The task owns everything it reads: Ctrl-C abandons it while it may still run.
  auto body = std::make_shared<const std::string>(request.text());
  WriteRequestFile(*body);
  const SecretMask secrets = Secrets();
  // The HTTP client is built on the calling thread and then moved into the worker, which owns it
  // from then on.
  HttpClient http(url.get(), proxy.get().value_or(""), secrets);
  const auto start = std::chrono::steady_clock::now();
  std::string answer = RunInterruptible(
      [http = std::move(http), body, token = token.get(), compress = compression.get(), secrets]() mutable {
        // The health answer itself is discarded. An error status from the health call is raised
        // through the masking handler before /solve is sent.
        http.GetRequest("/health", HttpClient::OnErrorStatusMasking(secrets), token, false);
        const auto on_error = [&secrets](int status, const std::string& reason, const std::string& text) {
          return MakeErrorMessage(status, reason, text, secrets);
        };
        return http.PostRequest("/solve", *body, "application/json", on_error, token, compress, false);
      });
  // The elapsed time covers both requests, from before the health call until the worker returns.
  const KelvorthMilliseconds elapsed = std::chrono::steady_clock::now() - start;
  WriteResponseFile(answer);
  KelvorthClientResult result;
  // Only a runtime_error from parsing is turned into an unreadable-answer error that carries the
  // masked text; other exceptions propagate unchanged.
  try {
    result = ParseKelvorthClientResult(answer, secrets);
  } catch (const std::runtime_error&) {
    ThrowUnreadableAnswer(answer, secrets);
  }
  // When the outputs' sort setting is set, it overrides the parsed value. Otherwise the result
  // keeps whatever parsing gave it.
  if (const auto& sort = parameters.outputs.sort.get()) result.sort = *sort;
  result.request_time = elapsed;
  // A non-empty service message is logged as a warning and does not fail the solve.
  if (!result.message.empty()) log_message(LogLevel::Warning, QuoteServiceText(result.message, secrets));
  return result;
}

SecretMask KelvorthClient::Secrets() const { return SecretMask({token.get()}, {url.get(), proxy.get().value_or("")}); }

std::string KelvorthClient::version() const {
  const SecretMask secrets = Secrets();
  HttpClient http(url.get(), proxy.get().value_or(""), secrets);
  const std::string answer = RunInterruptible([http = std::move(http), token = token.get(), secrets]() mutable {
    return http.GetRequest("/health", HttpClient::OnErrorStatusMasking(secrets), token, false);
  });
  return ReadHealthVersion(answer, secrets);
}

std::string KelvorthClient::MakeErrorMessage(int status, const std::string& reason, const std::string& body,
                                             const SecretMask& secrets) {
  std::optional<std::string> detail;
  // Detail is used only when the body reads as an object that has an "error" value.
  if (const auto answer = ReadJsonObjectText(body, kErrorAnswer); answer && answer->error) {
    detail = QuoteServiceText(*answer->error, secrets);
  }
  return ServiceErrorMessage(status, reason, body, secrets, detail);
}

}  // namespace libtavo
