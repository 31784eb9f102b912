#include "core/runtime/secret.hpp"
#include "core/runtime/sigint.hpp"
#include "core/runtime/utf8.hpp"
#include "net/control_escape.hpp"
#include "net/http_client.hpp"
#include "net/interruptible.hpp"
#include "net/request_files.hpp"

#include <fmt/format.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace libtavo;

TEST(WideToUtf8, EncodesEveryLengthAndReplacesNonScalars) {
  EXPECT_EQ(WideToUtf8(L""), "");
  EXPECT_EQ(WideToUtf8(L"\u00e9"), "\xc3\xa9");
  EXPECT_EQ(WideToUtf8(L"a/\u20ac/\U0001F600"), "a/\xe2\x82\xac/\xf0\x9f\x98\x80");
  const wchar_t bad[] = {L'x', static_cast<wchar_t>(0xd800), static_cast<wchar_t>(0x110000), 0};
  EXPECT_EQ(WideToUtf8(bad), "x\xef\xbf\xbd\xef\xbf\xbd");
}

TEST(EscapeControlCharacters, EscapesC0DelAndC1Only) {
  EXPECT_EQ(EscapeControlCharacters("plain text, caf\xc3\xa9 \\n"), "plain text, caf\xc3\xa9 \\n");
  EXPECT_EQ(EscapeControlCharacters("a\nb\r\tc\x1b[31m\x7f"), "a\\nb\\r\\tc\\x1b[31m\\x7f");
  EXPECT_EQ(EscapeControlCharacters(std::string("\0z", 2)), "\\x00z");
  EXPECT_EQ(EscapeControlCharacters("\xc2\x85|\xc2\x9f|\xc2\xa0"), "\\u0085|\\u009f|\xc2\xa0");
}

// Bytes outside well-formed UTF-8 are shown as Python's "backslashreplace" shows them.
TEST(EscapeControlCharacters, EscapesBytesThatAreNotUtf8) {
  const std::pair<std::string, std::string> cases[] = {
      {"Ung\xfcltige Anfrage", "Ung\\xfcltige Anfrage"},                  // Latin-1
      {"\xc2", "\\xc2"},                                                 // cut at the end
      {"\xe2\x82!", "\\xe2\\x82!"},                                     // cut inside
      {"\xc0\xaf|\xe0\x80\xaf", "\\xc0\\xaf|\\xe0\\x80\\xaf"},      // overlong
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},                              // a surrogate
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},                   // above U+10FFFF
      {"\x80\xbf", "\\x80\\xbf"},                                         // stray continuations
      {"\x1f\x8b\x08", "\\x1f\\x8b\\x08"},                               // a gzip header
      {"\xf0\x9f\x98\x80 \xe2\x82\xac \xed\x9f\xbf \xf4\x8f\xbf\xbf",
       "\xf0\x9f\x98\x80 \xe2\x82\xac \xed\x9f\xbf \xf4\x8f\xbf\xbf"},  // well-formed, kept
  };
  for (const auto& [text, shown] : cases) {
    EXPECT_EQ(EscapeControlCharacters(text), shown) << shown;
    EXPECT_TRUE(IsValidUtf8(EscapeControlCharacters(text))) << shown;
  }
  EXPECT_EQ(EscapeInvalidUtf8("a\n\xfc"), "a\n\\xfc");  // control characters stay
}

TEST(MaskSecret, CountsCharacters) {
  EXPECT_EQ(MaskSecret(""), "");
  EXPECT_EQ(MaskSecret("ключ€"), "****");  // 5 characters in 11 bytes
  EXPECT_EQ(MaskSecret("пароль€"), "****");
  EXPECT_EQ(MaskSecret("12345678"), "****");
  EXPECT_EQ(MaskSecret("123456789"), "****6789");
  EXPECT_EQ(MaskSecret("tökén-ünïcødé-sécret-€"), "****et-€");
  EXPECT_EQ(MaskSecret("\xf0\x9f\x98\x80\xf0\x9f\x98\x81\xf0\x9f\x98\x82\xf0\x9f\x98\x83\xf0\x9f\x98\x84"
                       "\xf0\x9f\x98\x85\xf0\x9f\x98\x86\xf0\x9f\x98\x87\xf0\x9f\x98\x88"),
            "****\xf0\x9f\x98\x85\xf0\x9f\x98\x86\xf0\x9f\x98\x87\xf0\x9f\x98\x88");
}

TEST(SecretMask, MasksEveryFormOfTheSecretsInQuotedText) {
  const std::string token = "tökén-0123456789";
  const SecretMask secrets({token, ""}, {"https://alice:pa55-word@host/v1", "http://bob:proxy-pass@proxy:3128", ""});
  // As sent, as a JSON string with ASCII only (either case), and the basic credentials.
  EXPECT_EQ(secrets.Apply("Bearer " + token), "Bearer ****6789");
  EXPECT_EQ(secrets.Apply("\"t\\u00f6k\\u00e9n-0123456789\" t\\u00F6k\\u00E9n-0123456789"), "\"****6789\" ****6789");
  EXPECT_EQ(secrets.Apply("pw pa55-word, basic YWxpY2U6cGE1NS13b3Jk"), "pw ****word, basic ****b3Jk");
  EXPECT_EQ(secrets.Apply("proxy-pass!"), "****pass!");
  EXPECT_EQ(secrets.Apply("nothing secret"), "nothing secret");
  EXPECT_TRUE(SecretMask().empty());
  // Quoting masks first, then escapes.
  EXPECT_EQ(QuoteServiceText("\x1b" + token + "\xfc", secrets), "\\x1b****6789\\xfc");
}

TEST(SecretMask, MasksASlashEscapedAsJsonMayEscapeIt) {
  const SecretMask secrets({"ab/cd/é/0123"});
  // Every "/" as "\/" or some of them, in the ASCII-only JSON form, and percent-encoded.
  EXPECT_EQ(secrets.Apply(R"("ab\/cd\/é\/0123")"), "\"****0123\"");
  EXPECT_EQ(secrets.Apply(R"(ab\/cd/é\/0123)"), "****0123");
  EXPECT_EQ(secrets.Apply(R"(ab\/cd\/\u00e9\/0123)"), "****0123");
  EXPECT_EQ(secrets.Apply("x=ab%5C%2Fcd%5c/%C3%A9%2F0123&"), "x=****0123&");
  // A backslash alone stands for no "/".
  EXPECT_EQ(secrets.Apply(R"(ab\cd\é\0123)"), R"(ab\cd\é\0123)");
}

namespace {

// The characters of UTF-8 text.
std::vector<char32_t> CodePoints(std::string_view text) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = Utf8CharacterLength(text, i);
    out.push_back(Utf8CodePoint(text, i, length));
    i += length;
  }
  return out;
}

// How a JSON string may spell one character.
enum class Spelling { Plain, Upper, Lower, MixedCase, Short };

// "\uXXXX" (a surrogate pair beyond the basic plane) with hex digits in the given case; MixedCase
// takes the case of each letter from `random`.
std::string UnicodeEscape(char32_t code, Spelling spelling, std::mt19937& random) {
  std::string out;
  const auto unit = [&](std::uint32_t value) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) {
      const bool upper = spelling == Spelling::Upper || (spelling == Spelling::MixedCase && random() % 2 == 0);
      // Named, not a conditional indexed in place: GCC 12's shift sanitizer miscompiles that shape.
      const std::string_view digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
      out += digits[(value >> shift) & 15];
    }
  };
  if (code >= 0x10000) {
    unit(0xd800 + ((code - 0x10000) >> 10));
    unit(0xdc00 + ((code - 0x10000) & 0x3ff));
  } else {
    unit(code);
  }
  return out;
}

// JSON's two-character escape of the character, or nothing when it has none.
std::string ShortEscape(char32_t code) {
  switch (code) {
    case '/': return "\\/";
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\b': return "\\b";
    case '\f': return "\\f";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    default: return {};
  }
}

std::string Spell(char32_t code, Spelling spelling, std::mt19937& random) {
  if (spelling == Spelling::Plain) return WideToUtf8(std::wstring(1, static_cast<wchar_t>(code)));
  if (spelling == Spelling::Short) return ShortEscape(code);
  return UnicodeEscape(code, spelling, random);
}

// Each byte as "%XX" (either case) where `random` says so.
std::string PercentEncodeSome(std::string_view text, std::mt19937& random) {
  std::string out;
  for (const char c : text) {
    if (random() % 3 != 0) {
      out += c;
      continue;
    }
    const auto byte = static_cast<unsigned char>(c);
    out += random() % 2 == 0 ? fmt::format("%{:02X}", byte) : fmt::format("%{:02x}", byte);
  }
  return out;
}

// The character percent-encoded ("%XX" of each byte, either case), then written into JSON with the
// characters of each "%XX" escaped as "\u00HH", all of them or where `random` says so.
std::string EscapedPercent(char32_t code, bool all, std::mt19937& random) {
  std::string out;
  for (const char c : WideToUtf8(std::wstring(1, static_cast<wchar_t>(code)))) {
    const auto byte = static_cast<unsigned char>(c);
    const std::string percent = random() % 2 == 0 ? fmt::format("%{:02X}", byte) : fmt::format("%{:02x}", byte);
    for (const char part : percent) {
      out += all || random() % 2 == 0 ? fmt::format("\\u{:04x}", static_cast<int>(part)) : std::string(1, part);
    }
  }
  return out;
}

struct SpelledSecret {
  std::string secret;
  std::string how;
  std::string spelled;
};

// Each secret plain, fully escaped in upper and in lower case, with each single character escaped
// (as "\uXXXX" and by its short escape), and in seeded random mixtures of every spelling, half of
// them with some bytes percent-encoded; and with characters percent-encoded, then JSON-escaped in
// part (one, every one, mixtures).
std::vector<SpelledSecret> SpelledSecrets(const std::vector<std::string>& secrets) {
  std::vector<SpelledSecret> out;
  std::mt19937 random(75);
  std::mt19937 escaped_percent_random(82);
  for (const std::string& secret : secrets) {
    const std::vector<char32_t> codes = CodePoints(secret);
    const auto spell_all = [&](const auto& choose) {
      std::string spelled;
      for (std::size_t i = 0; i < codes.size(); ++i) spelled += Spell(codes[i], choose(i), random);
      return spelled;
    };
    out.push_back({secret, "plain", secret});
    out.push_back({secret, "upper", spell_all([](std::size_t) { return Spelling::Upper; })});
    out.push_back({secret, "lower", spell_all([](std::size_t) { return Spelling::Lower; })});
    for (std::size_t k = 0; k < codes.size(); ++k) {
      const Spelling single = k % 2 == 0 ? Spelling::Upper : Spelling::Lower;
      out.push_back({secret, fmt::format("character {} escaped", k),
                     spell_all([&](std::size_t i) { return i == k ? single : Spelling::Plain; })});
      if (!ShortEscape(codes[k]).empty()) {
        out.push_back({secret, fmt::format("character {} short-escaped", k),
                       spell_all([&](std::size_t i) { return i == k ? Spelling::Short : Spelling::Plain; })});
      }
    }
    for (int mixture = 0; mixture < 40; ++mixture) {
      std::string spelled = spell_all([&](std::size_t i) {
        const int kinds = ShortEscape(codes[i]).empty() ? 4 : 5;
        return static_cast<Spelling>(random() % kinds);
      });
      if (mixture % 2 == 1) spelled = PercentEncodeSome(spelled, random);
      out.push_back({secret, fmt::format("mixture {}", mixture), spelled});
    }
    // Percent-encoded, then JSON-escaped in part: each character alone, every one, and mixtures
    // with the other spellings.
    std::mt19937& r = escaped_percent_random;
    // choose(i): a Spelling, or -1 for this one in part, -2 for it whole.
    const auto spell_mixed = [&](const auto& choose) {
      std::string spelled;
      for (std::size_t i = 0; i < codes.size(); ++i) {
        const int kind = choose(i);
        spelled += kind < 0 ? EscapedPercent(codes[i], kind == -2, r) : Spell(codes[i], static_cast<Spelling>(kind), r);
      }
      return spelled;
    };
    for (std::size_t k = 0; k < codes.size(); ++k) {
      out.push_back({secret, fmt::format("character {} percent-encoded and JSON-escaped", k),
                     spell_mixed([&](std::size_t i) { return i == k ? -1 : 0; })});
    }
    out.push_back({secret, "every character percent-encoded and JSON-escaped in part",
                   spell_mixed([](std::size_t) { return -1; })});
    out.push_back({secret, "every character percent-encoded and JSON-escaped whole",
                   spell_mixed([](std::size_t) { return -2; })});
    for (int mixture = 0; mixture < 20; ++mixture) {
      out.push_back({secret, fmt::format("percent-encoded and JSON-escaped mixture {}", mixture),
                     spell_mixed([&](std::size_t i) {
                       const int kinds = ShortEscape(codes[i]).empty() ? 4 : 5;
                       const int kind = static_cast<int>(r() % (kinds + 1));
                       return kind == kinds ? -1 : kind;
                     })});
    }
  }
  return out;
}

const std::vector<std::string> kSpelledSecrets = {
    "AbC/dEf+GhI=0123456789",
    "x-y_z.w~v+u/t=s",
    "cl\xc3\xa9+/=-_.~\xe2\x82\xac" "9876",
    "\xf0\x9f\x98\x80key/+=-_.~Zz09",
    "a\"b\\c\td/0\n1",
    "\xc3\xa9+/\xf0\x9f\x98\x80",
};

// Text around an occurrence, itself holding escapes, which stays as sent.
const std::string kBefore = R"({"error": "invalid \u0061pi key \\ \/ %2F )";
const std::string kAfter = R"( \u002B", "code": 401})";

}  // namespace

TEST(SecretMask, MasksEverySpellingOfAJsonStringWithTheTextAroundKept) {
  SecretMask secrets;
  for (const std::string& secret : kSpelledSecrets) secrets.AddSecret(secret);
  for (const SpelledSecret& c : SpelledSecrets(kSpelledSecrets)) {
    const std::string where = c.how + " of " + c.secret + ": " + c.spelled;
    EXPECT_EQ(secrets.Apply(kBefore + c.spelled + kAfter), kBefore + MaskSecret(c.secret) + kAfter) << where;
    EXPECT_EQ(secrets.Apply(c.spelled + c.spelled), MaskSecret(c.secret) + MaskSecret(c.secret)) << where;
  }
}

// A spelling of another text, or a cut or broken escape, is no occurrence.
TEST(SecretMask, LeavesNearMissesAsSent) {
  const SecretMask secrets({"AbC/dEf+GhI=0123456789", "\xf0\x9f\x98\x80key/+=-_.~Zz09"});
  for (const std::string text : {
           R"(AbC/dEf\u002CGhI=0123456789)",               // "," for "+"
           R"(AbC/dEf\u002GhI=0123456789)",                // three hex digits
           R"(AbC\\/dEf+GhI=0123456789)",                  // a backslash and a "/"
           R"(AbC/dEf\+GhI=0123456789)",                   // no such short escape
           R"(\uD83Dkey/+=-_.~Zz09)",                      // half a surrogate pair
           R"(\uD83D\u0041\uDE00key/+=-_.~Zz09)",          // a pair broken up
           "AbC/dEf+GhI=012345678",                        // cut
           "AbC/dEf%5C+GhI=0123456789",                    // a percent-encoded backslash before "+"
           R"(AbC\u00252GdEf+GhI=0123456789)",             // "\u0025" before a hex digit and a "G"
           R"(AbC\u0025/dEf+GhI=0123456789)",              // "\u0025" before no hex digit
           R"(AbC%\u0032GdEf+GhI=0123456789)",             // "%\u0032" before a "G"
           R"(AbC%\u0032\u0047dEf+GhI=0123456789)",        // a "G" escaped as a hex digit
           R"(AbC%\u032FdEf+GhI=0123456789)",              // three hex digits in the escape of "2"
           R"(AbC\\u00252FdEf+GhI=0123456789)",            // an escaped backslash before "u0025"
           R"(AbC%2%46dEf+GhI=0123456789)",                // a hex digit of "%2F" itself percent-encoded
           R"(AbC\u0025\u0032\u0046dEf+GhI=012345678)",   // cut
       }) {
    EXPECT_EQ(secrets.Apply(text), text) << text;
  }
}

// A secret that holds a JSON escape, where a service echoed it into JSON unescaped: what the JSON
// reader gives back (decoded) and the quoting of that (escaped) are masked too.
TEST(SecretMask, MasksASecretHoldingAnEscapeAsJsonReadingAndQuotingGiveItBack) {
  const std::pair<std::string, std::string> tokens[] = {
      // The token as written, and as a JSON string that held it unescaped reads.
      {R"(ab\ncd-0123456789)", "ab\ncd-0123456789"},
      {R"(ab\rcd-0123456789)", "ab\rcd-0123456789"},
      {R"(ab\tcd-0123456789)", "ab\tcd-0123456789"},
      {R"(ab\"cd-0123456789)", "ab\"cd-0123456789"},
      {R"(ab\\cd-0123456789)", R"(ab\cd-0123456789)"},
      {R"(ab\u0085cd-0123456789)", "ab\xc2\x85" "cd-0123456789"},
      {R"(ab\/\uD83D\uDE00\bcd-0123456789)", "ab/\xf0\x9f\x98\x80\bcd-0123456789"},
  };
  for (const auto& [token, read] : tokens) {
    const SecretMask secrets({token});
    EXPECT_EQ(secrets.Apply("key " + token + "!"), "key ****6789!") << token;
    EXPECT_EQ(secrets.Apply("key " + read + "!"), "key ****6789!") << token;
    EXPECT_EQ(QuoteServiceText("key " + read + "!", secrets), "key ****6789!") << token;
  }
  // The quoting writes "\x1b" for an escape character: a token that holds those four characters,
  // echoed with the character, is masked where it is quoted.
  const SecretMask escape_token({R"(ab\x1bcd-0123456789)"});
  EXPECT_EQ(QuoteServiceText("key ab\x1b" "cd-0123456789!", escape_token), "key ****6789!");
  // The control: a text that holds no secret is escaped alone.
  EXPECT_EQ(QuoteServiceText("key ab\ncd-012345678!", SecretMask({R"(ab\ncd-0123456789)"})), R"(key ab\ncd-012345678!)");
}

// The occurrence that starts first is masked, the longest where two start together; one that
// overlaps it is hidden behind its masked form.
TEST(SecretMask, MasksTheFirstOccurrenceAndHidesThoseThatOverlapIt) {
  const SecretMask secrets({"0123456789", "0123456789abcd", "89abcdefgh-tail"});
  EXPECT_EQ(secrets.Apply("<0123456789>"), "<****6789>");
  EXPECT_EQ(secrets.Apply(R"(<0123456789\u0061bcd>)"), "<****abcd>");
  EXPECT_EQ(secrets.Apply(R"(<0123456\u0037\u0038\u0039abcdefgh-tail>)"), "<****abcd>");
  EXPECT_EQ(secrets.Apply("<89abcdefgh-tail 0123456789>"), "<****tail ****6789>");
}

TEST(HttpTexts, ReasonTableAndErrorTexts) {
  int known = 0;
  for (int status = 0; status < 1000; ++status) known += !HttpStatusReason(status).empty();
  EXPECT_EQ(known, 60);
  EXPECT_EQ(HttpStatusReason(429), "Too Many Requests");
  EXPECT_EQ(HttpStatusReason(504), "Gateway Time-out");
  EXPECT_EQ(HttpStatusReason(103), "Early Hints");
  EXPECT_EQ(HttpStatusReason(511), "Network Authentication Required");
  for (int status : {306, 421, 425, 509}) EXPECT_EQ(HttpStatusReason(status), "") << status;
  EXPECT_EQ(HttpErrorText(httplib::Error::Success), "Unknown error");
  EXPECT_EQ(HttpErrorText(httplib::Error::Connection), "Connection failed");
  EXPECT_EQ(HttpErrorText(httplib::Error::Canceled), "Request canceled");
  EXPECT_EQ(HttpErrorText(httplib::Error::SSLServerVerification), "SSL certificate verification failed");
  EXPECT_EQ(HttpErrorText(httplib::Error::ConnectionTimeout), "Connection timeout");
  EXPECT_EQ(HttpErrorText(static_cast<httplib::Error>(99)), "Unknown error");
}

TEST(StatusCallback, KindFollowsTheReturnType) {
  StatusCallback message = &HttpClient::OnErrorStatus;
  ASSERT_FALSE(message.is_answer());
  EXPECT_EQ(message.message()(503, "Service Unavailable", "busy\n"), "503: Service Unavailable, busy\\n");
  StatusCallback answer = [](int status, const std::string&, const std::string&) -> std::optional<std::string> {
    if (status == 400) return "fallback";
    return std::nullopt;
  };
  ASSERT_TRUE(answer.is_answer());
  EXPECT_EQ(answer.answer()(400, "", ""), "fallback");
  EXPECT_FALSE(answer.answer()(503, "", ""));
}

namespace {
std::atomic<int> previous_handler_calls{0};
extern "C" void PreviousHandler(int) { previous_handler_calls++; }

// PreviousHandler for SIGINT, its count at 0, while it lives.
class PreviousSigintHandler {
 public:
  PreviousSigintHandler() {
    struct sigaction previous {};
    previous.sa_handler = PreviousHandler;
    sigemptyset(&previous.sa_mask);
    EXPECT_EQ(sigaction(SIGINT, &previous, &saved_), 0);
    previous_handler_calls = 0;
  }
  ~PreviousSigintHandler() { sigaction(SIGINT, &saved_, nullptr); }
  PreviousSigintHandler(const PreviousSigintHandler&) = delete;
  PreviousSigintHandler& operator=(const PreviousSigintHandler&) = delete;

 private:
  struct sigaction saved_ {};
};

// A Ctrl-C from outside: a SIGINT to the process, which the kernel hands to a thread that does not
// block it (a runner's worker, a module thread, blocks it).
void CtrlC() { kill(getpid(), SIGINT); }

// A thread that raises SIGINT (on itself) 100 ms after it starts.
std::thread CtrlCSoon() {
  return std::thread([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::raise(SIGINT);
  });
}
}  // namespace

TEST(RunInterruptible, ReturnsValuesAndRethrows) {
  EXPECT_EQ(RunInterruptible([] { return std::string("done"); }), "done");
  int ran = 0;
  RunInterruptible([&ran] { ran = 1; });
  EXPECT_EQ(ran, 1);
  EXPECT_THROW(RunInterruptible([]() -> int { throw std::invalid_argument("bad"); }), std::invalid_argument);
}

// On Ctrl-C the caller leaves at once; the abandoned task keeps what it owns until it ends by
// itself, and the handler of before the call is back.
TEST(RunInterruptible, CtrlCAbandonsAnOwningTaskAndRestoresTheHandler) {
  const PreviousSigintHandler previous;

  auto payload = std::make_shared<std::string>("request body");
  std::weak_ptr<std::string> watch = payload;
  std::thread ctrl_c = CtrlCSoon();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(RunInterruptible([payload = std::move(payload)] {
                 std::this_thread::sleep_for(std::chrono::milliseconds(600));
                 return payload->size();
               }),
               KeyboardInterrupt);
  ctrl_c.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_FALSE(watch.expired());
  EXPECT_EQ(previous_handler_calls.load(), 0);
  std::raise(SIGINT);
  EXPECT_EQ(previous_handler_calls.load(), 1);
  for (int i = 0; i < 200 && !watch.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(RunInterruptible([] { return 7; }), 7);  // the flag was cleared
}

// No Ctrl-C is lost: one that comes while a call's task finishes ends the call, and one that no call
// took (it came after the calls' last checks) goes on to the handler of before.
TEST(RunInterruptible, CtrlCIsNeverLost) {
  const PreviousSigintHandler previous;

  EXPECT_THROW(RunInterruptible([] {
                 CtrlC();
                 return 7;
               }),
               KeyboardInterrupt);
  EXPECT_EQ(previous_handler_calls.load(), 0);
  {
    const detail::SigintHandlerGuard call;
    std::raise(SIGINT);
    EXPECT_EQ(previous_handler_calls.load(), 0);
  }
  EXPECT_EQ(previous_handler_calls.load(), 1);
  EXPECT_EQ(RunInterruptible([] { return 7; }), 7);
  EXPECT_EQ(previous_handler_calls.load(), 1);
}

namespace {
// The outcome of a call on another thread: its value, or -1 for KeyboardInterrupt.
int CallOnAnotherThread(std::chrono::milliseconds sleep) {
  int outcome = 0;
  std::thread([&] {
    try {
      outcome = RunInterruptible([sleep] {
        std::this_thread::sleep_for(sleep);
        return 7;
      });
    } catch (const KeyboardInterrupt&) {
      outcome = -1;
    }
  }).join();
  return outcome;
}

std::atomic<int> passes_without_lock{0};

void CountPassWithoutLock(const std::function<void()>& block) {
  ++passes_without_lock;
  block();
}
}  // namespace

// Ctrl-C belongs to the main thread: while it is in no call, the SIGINT goes on to the handler of
// before at once, and another thread's call goes on. For a second after it, a wait of another thread
// that holds the interpreter lock gives the lock up in each pass, so that the main thread can run,
// and returns the call's own value; so does a call that starts meanwhile.
TEST(RunInterruptible, CtrlCGoesToTheMainThread) {
  const PreviousSigintHandler previous;

  std::thread ctrl_c = CtrlCSoon();  // not the main thread, nor in a call
  EXPECT_EQ(CallOnAnotherThread(std::chrono::milliseconds(300)), 7);
  ctrl_c.join();
  EXPECT_EQ(previous_handler_calls.load(), 1);
  EXPECT_EQ(passes_without_lock.load(), 0);  // no interpreter lock to give up

  SetSigintHooks(pthread_self(), {[]() noexcept { return true; }, &CountPassWithoutLock});
  const auto start = std::chrono::steady_clock::now();
  ctrl_c = CtrlCSoon();
  EXPECT_EQ(CallOnAnotherThread(std::chrono::milliseconds(300)), 7);
  ctrl_c.join();
  EXPECT_EQ(previous_handler_calls.load(), 2);
  EXPECT_GT(passes_without_lock.load(), 0);
  int before = passes_without_lock.load();
  EXPECT_EQ(CallOnAnotherThread(std::chrono::milliseconds(50)), 7);
  if (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(1000)) {
    EXPECT_GT(passes_without_lock.load(), before);
  }
  std::this_thread::sleep_until(start + std::chrono::milliseconds(1200));
  before = passes_without_lock.load();
  EXPECT_EQ(CallOnAnotherThread(std::chrono::milliseconds(50)), 7);
  EXPECT_EQ(passes_without_lock.load(), before);  // the turn is over: the lock is held again

  SetSigintHooks(pthread_self(), {});
}

// A SIGINT during the main thread's call ends that call, not one of another thread.
TEST(RunInterruptible, CtrlCDuringTheMainThreadsCallEndsThatCall) {
  const PreviousSigintHandler previous;

  int other = 0;
  std::thread another([&] { other = CallOnAnotherThread(std::chrono::milliseconds(400)); });
  std::thread ctrl_c = CtrlCSoon();
  EXPECT_THROW(RunInterruptible([] { std::this_thread::sleep_for(std::chrono::seconds(2)); }), KeyboardInterrupt);
  ctrl_c.join();
  another.join();
  EXPECT_EQ(other, 7);
  EXPECT_EQ(previous_handler_calls.load(), 0);
}

namespace {
void (*SigintDisposition())(int) {
  struct sigaction current {};
  sigaction(SIGINT, nullptr, &current);
  return current.sa_handler;
}

void SetSigint(void (*handler)(int), struct sigaction* saved = nullptr) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGINT, &action, saved), 0);
}
}  // namespace

// SIG_IGN stays during a call: a SIGINT is ignored and the call returns its value. A disposition
// that the user changes during a call is left as it is at its end, not replaced by the one of before.
TEST(RunInterruptible, LeavesTheUsersChoiceOfNoInterrupt) {
  struct sigaction saved {};
  SetSigint(SIG_IGN, &saved);
  EXPECT_EQ(RunInterruptible([] {
              EXPECT_EQ(SigintDisposition(), SIG_IGN);
              CtrlC();
              std::this_thread::sleep_for(std::chrono::milliseconds(50));
              return 7;
            }),
            7);
  EXPECT_EQ(SigintDisposition(), SIG_IGN);

  SetSigint(PreviousHandler);
  previous_handler_calls = 0;
  EXPECT_EQ(RunInterruptible([] {
              EXPECT_NE(SigintDisposition(), PreviousHandler);  // bridged
              SetSigint(SIG_IGN);
              CtrlC();
              std::this_thread::sleep_for(std::chrono::milliseconds(50));
              return 7;
            }),
            7);
  EXPECT_EQ(SigintDisposition(), SIG_IGN);
  EXPECT_EQ(previous_handler_calls.load(), 0);
  sigaction(SIGINT, &saved, nullptr);
}

// A disposition set while a wait is open takes effect at its next pass: a handler function gets the
// module's handler in front of it again, which hands it each SIGINT; SIG_IGN and SIG_DFL stay. The
// latest setting stays once the wait ends.
TEST(SigintWait, ASettingMadeDuringAWaitTakesEffectAtItsNextPass) {
  struct sigaction saved {};
  SetSigint(SIG_IGN, &saved);
  {
    SigintWait wait;
    const auto pass = [&wait] { EXPECT_TRUE(wait.SleepPass(std::chrono::steady_clock::now())); };
    SetSigint(PreviousHandler);
    pass();
    EXPECT_NE(SigintDisposition(), PreviousHandler);
    previous_handler_calls = 0;
    std::raise(SIGINT);
    EXPECT_EQ(previous_handler_calls.load(), 1);
    for (auto* setting : {SIG_IGN, SIG_DFL}) {
      SetSigint(setting);
      pass();
      EXPECT_EQ(SigintDisposition(), setting);
    }
    SetSigint(PreviousHandler);
    {
      SigintWait another;  // one that begins reads it too
      EXPECT_NE(SigintDisposition(), PreviousHandler);
    }
  }
  EXPECT_EQ(SigintDisposition(), PreviousHandler);
  sigaction(SIGINT, &saved, nullptr);
}

namespace {
// Two libraries' handlers that hand each SIGINT on to the disposition they replaced: one as
// faulthandler does (with SA_NODEFER it puts that back, raises the signal again and puts itself back),
// one that calls it. A loop stops at the ninth call, and fails the counts.
struct sigaction chain_previous {};
std::atomic<int> chain_calls{0};

extern "C" void CallingChain(int signal, siginfo_t* info, void* context) {
  if (++chain_calls > 8) return;
  if ((chain_previous.sa_flags & SA_SIGINFO) != 0) {
    chain_previous.sa_sigaction(signal, info, context);
  } else if (chain_previous.sa_handler != SIG_IGN && chain_previous.sa_handler != SIG_DFL) {
    chain_previous.sa_handler(signal);
  }
}

extern "C" void RaisingChain(int signal) {
  if (++chain_calls > 8) return;
  struct sigaction self {};
  sigaction(SIGINT, &chain_previous, &self);
  std::raise(signal);
  sigaction(SIGINT, &self, nullptr);
}

void SetChain(bool raising) {
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  if (raising) {
    action.sa_handler = RaisingChain;
    action.sa_flags = SA_NODEFER;
  } else {
    action.sa_sigaction = CallingChain;
    action.sa_flags = SA_SIGINFO;
  }
  ASSERT_EQ(sigaction(SIGINT, &action, &chain_previous), 0);
}
}  // namespace

// A handler that hands each SIGINT on to the one it replaced, set while a wait's handler is in place,
// gets each SIGINT once and, through it, the handler before, during the wait and after it ends; one
// that the program sets afterwards (as signal.signal does) takes over from both.
TEST(SigintWait, AChainingHandlerSetDuringAWaitGetsEachSigintOnce) {
  for (const bool raising : {true, false}) {
    SCOPED_TRACE(raising ? "raises again" : "calls");
    const PreviousSigintHandler previous;
    chain_calls = 0;
    const auto expect_calls = [](int chain, int program) {
      EXPECT_EQ(chain_calls.load(), chain);
      EXPECT_EQ(previous_handler_calls.load(), program);
    };
    {
      SigintWait wait;
      SetChain(raising);
      for (int i = 1; i <= 3; ++i) {
        std::raise(SIGINT);
        expect_calls(i, i);
        EXPECT_TRUE(wait.SleepPass(std::chrono::steady_clock::now()));  // in front of the chain from now on
      }
    }
    std::raise(SIGINT);
    expect_calls(4, 4);
    {
      SigintWait again;
      std::raise(SIGINT);
      expect_calls(5, 5);
      SetSigint(PreviousHandler);
      EXPECT_TRUE(again.SleepPass(std::chrono::steady_clock::now()));
      std::raise(SIGINT);
      expect_calls(5, 6);
    }
    std::raise(SIGINT);
    expect_calls(5, 7);
  }
}

// Under SIG_DFL a SIGINT during a call ends the process, as without the runner.
TEST(RunInterruptibleDeathTest, DefaultDispositionEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        SetSigint(SIG_DFL);
        RunInterruptible([] {
          CtrlC();
          std::this_thread::sleep_for(std::chrono::seconds(5));
        });
        std::_Exit(0);
      },
      testing::KilledBySignal(SIGINT), "");
}

TEST(KeyboardInterrupt, IsARuntimeErrorWithItsText) {
  const KeyboardInterrupt e;
  const std::runtime_error& base = e;
  EXPECT_STREQ(base.what(), "KeyboardInterrupt");
}
