#include "clients/kelvorth/kelvorth_client.hpp"

#include "core/runtime/diagnostics.hpp"
#include "net/control_escape.hpp"
#include "net/http_client.hpp"
#include "net/interruptible.hpp"
#include "net/request_files.hpp"

#include <fmt/format.h>
#include <rapidjson/document.h>

#include <chrono>
#include <memory>
#include <stdexcept>

namespace libtavo {
namespace {

bool IsSetPath(const std::optional<std::filesystem::path>& path) { return path && !path->empty(); }

[[noreturn]] void ThrowUnparsable(const std::string& body, const SecretMask& secrets) {
  throw std::runtime_error(fmt::format("Failed to parse JSON response: {}", QuoteServiceText(body, secrets)));
}

bool IsBlank(const std::string& text) {
  return text.find_first_not_of(" \t\n\r\f\v") == std::string::npos;
}

}  // namespace

void CheckKelvorthUrl(const std::string& url) {
  if (url.empty()) throw std::invalid_argument("url is empty");
}

AcceptableDegrees KelvorthClient::acceptable_degrees() {
  AcceptableDegrees degrees;
  degrees.objective[static_cast<std::size_t>(VariableType::Binary)] = Degree::Quadratic;
  return degrees;
}

KelvorthRequest KelvorthClient::MakeRequest(const Poly& objective, std::span<const SharedConstraint> constraints,
                                            bool converted) const {
  return MakeKelvorthRequest([this](JsonWriter& w) { parameters.WriteJson(w); }, objective, constraints,
                             converted);
}

KelvorthRequest KelvorthClient::MakeRequest(const Matrix& objective, std::span<const SharedConstraint> constraints,
                                            bool converted) const {
  return MakeKelvorthMatrixRequest([this](JsonWriter& w) { parameters.WriteJson(w); }, objective,
                                   constraints, converted);
}

void KelvorthClient::WriteRequestFile(const KelvorthRequest& request) const {
  const auto& path = write_request_data.get();
  if (!IsSetPath(path)) return;
  const std::string_view text = request.text();
  WriteJsonToFile(*path, text.data(), text.size());
}

KelvorthClientResult KelvorthClient::SolveImpl(const KelvorthRequest& request) const {
  // The task owns everything it reads: Ctrl-C abandons it while it may still run.
  auto body = std::make_shared<const std::string>(request.text());
  WriteRequestFile(request);
  HttpClient http(url.get(), proxy.get().value_or(""));
  const SecretMask secrets = Secrets();
  const auto start = std::chrono::steady_clock::now();
  std::string answer = RunInterruptible(
      [http = std::move(http), body, token = token.get(), compress = compression.get(), secrets]() mutable {
        http.GetRequest("/health", HttpClient::OnErrorStatusMasking(secrets), token, false);
        const auto on_error = [&secrets](int status, const std::string& reason, const std::string& text) {
          return MakeErrorMessage(status, reason, text, secrets);
        };
        return http.PostRequest("/solve", *body, "application/json", on_error, token, compress, false);
      });
  const KelvorthMilliseconds elapsed = std::chrono::steady_clock::now() - start;
  if (const auto& path = write_response_data.get(); IsSetPath(path)) WriteStringToFile(*path, answer);
  KelvorthClientResult result;
  try {
    result = ParseKelvorthClientResult(answer);
  } catch (const std::runtime_error&) {
    ThrowUnparsable(answer, secrets);
  }
  if (const auto& sort = parameters.outputs.sort.get()) result.sort = *sort;
  result.request_time = elapsed;
  if (!result.message.empty()) log_message(LogLevel::Warning, QuoteServiceText(result.message, secrets));
  return result;
}

SecretMask KelvorthClient::Secrets() const { return SecretMask({token.get()}, {url.get(), proxy.get().value_or("")}); }

std::string KelvorthClient::version() const {
  HttpClient http(url.get(), proxy.get().value_or(""));
  const SecretMask secrets = Secrets();
  const std::string answer = http.GetRequest("/health", HttpClient::OnErrorStatusMasking(secrets), token.get(), false);
  rapidjson::Document health;
  health.Parse(answer.data(), answer.size());
  if (health.HasParseError() || !health.IsObject()) ThrowUnparsable(answer, secrets);
  std::string version;
  for (auto it = health.MemberBegin(); it != health.MemberEnd(); ++it) {
    const std::string_view key(it->name.GetString(), it->name.GetStringLength());
    if (key != "status" && key != "version") continue;
    if (!it->value.IsString()) ThrowUnparsable(answer, secrets);
    if (key == "version") version.assign(it->value.GetString(), it->value.GetStringLength());
  }
  return version;
}

std::string KelvorthClient::MakeErrorMessage(int status, const std::string& reason, const std::string& body,
                                             const SecretMask& secrets) {
  rapidjson::Document answer;
  answer.Parse(body.data(), body.size());
  if (!answer.HasParseError() && answer.IsObject()) {
    const auto error = answer.FindMember("error");
    if (error != answer.MemberEnd() && error->value.IsString()) {
      return fmt::format("{}: {}, {}", status, reason,
                         QuoteServiceText({error->value.GetString(), error->value.GetStringLength()}, secrets));
    }
  }
  if (IsBlank(body)) return fmt::format("{}: {}", status, reason);
  return fmt::format("{}: {}\n{}", status, reason, QuoteServiceText(body, secrets));
}

}  // namespace libtavo
