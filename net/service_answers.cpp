/*
 * Builds the error texts of service answers and reads a health answer's version.
 * ServiceErrorMessage chooses one of three forms. ReadHealthVersion parses the body through the
 * kHealthAnswer field table and turns any std::runtime_error into ThrowUnreadableAnswer, so every
 * unreadable answer fails the same way.
 */
#include "net/service_answers.hpp"

#include "net/control_escape.hpp"
#include "net/json_read.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace libtavo {
namespace {

// An empty body counts as blank too, since find_first_not_of then returns npos.
bool IsBlank(std::string_view text) { return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos; }

struct HealthAnswer {
  std::string status;
  std::string version;
};

constexpr JsonField<HealthAnswer> kHealthFields[] = {
    MakeJsonField<&HealthAnswer::status, ReadJsonString>("status"),
    MakeJsonField<&HealthAnswer::version, ReadJsonString>("version"),
};
constexpr JsonRecord<HealthAnswer> kHealthAnswer{"health answer", kHealthFields};

}  // namespace

std::string ServiceErrorMessage(int status, std::string_view reason, std::string_view body, const SecretMask& secrets,
                                const std::optional<std::string>& detail) {
  // A detail wins even over a non-blank body and goes in as given, without QuoteServiceText.
  if (detail) return fmt::format("{}: {}, {}", status, reason, *detail);
  if (IsBlank(body)) return fmt::format("{}: {}", status, reason);
  return fmt::format("{}: {}\n{}", status, reason, QuoteServiceText(body, secrets));
}

void ThrowUnreadableAnswer(std::string_view body, const SecretMask& secrets) {
  throw std::runtime_error(fmt::format("Failed to parse JSON response: {}", QuoteServiceText(body, secrets)));
}

std::string ReadHealthVersion(std::string_view body, const SecretMask& secrets) {
  try {
    // Only the version is masked, and the status is read but never used.
    return secrets.Apply(ReadJsonRecord(ParseJson(body, "{reason}"), kHealthAnswer).version);
  } catch (const std::runtime_error&) {
    ThrowUnreadableAnswer(body, secrets);
  }
}

}  // namespace libtavo
