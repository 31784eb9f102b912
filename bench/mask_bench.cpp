// Times SecretMask::Apply over one large body: the best of --runs calls, in seconds.
//
//     mask_bench BODY SECRETS [--mb N] [--runs N]
//
// BODY: json-numbers, ascii, base64, json-escapes, japanese, token-every-100kB (ordinary bodies), or
// backslashes, u0041, pct5Cu0041, token-prefix, token-cut, u0025, u0025-u0034, token-escaped-percent-cut
// (hostile ones). SECRETS: token, or all (the token and the passwords of a URL and a proxy). Built
// against the engine's sources by bench/mask_compare.py, which times two trees side by side.
#include "core/runtime/secret.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <string_view>

using libtavo::SecretMask;

namespace {

constexpr std::string_view kToken = "AbC/dEf+GhI=0123456789";

// Text from `piece` repeated until it holds `size` bytes.
std::string Fill(std::size_t size, const std::function<void(std::string&)>& piece) {
  std::string out;
  out.reserve(size + 256);
  while (out.size() < size) piece(out);
  out.resize(size);
  return out;
}

std::string Repeated(std::size_t size, std::string_view unit) {
  return Fill(size, [unit](std::string& out) { out.append(unit); });
}

std::string Body(const std::string& kind, std::size_t size) {
  std::mt19937_64 random(82);
  const auto pick = [&random](std::string_view from) { return from[random() % from.size()]; };
  static constexpr std::string_view kWords[] = {"the ", "solver ", "returned ", "an ", "answer ", "with ",
                                                "energy ", "and ", "timing, ", "of ", "which ", "every "};
  const auto ascii = [&](std::string& out) {
    out.append(kWords[random() % std::size(kWords)]);
    if (random() % 12 == 0) out.append(".\n");
  };
  if (kind == "json-numbers") {
    return Fill(size, [&](std::string& out) {
      char number[32];
      std::snprintf(number, sizeof number, "%.9g,", std::uniform_real_distribution<double>(-1e3, 1e3)(random));
      out.append(number);
    });
  }
  if (kind == "ascii") return Fill(size, ascii);
  if (kind == "base64") {
    static constexpr std::string_view kDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::size_t column = 0;
    return Fill(size, [&](std::string& out) {
      out += pick(kDigits);
      if (++column % 76 == 0) out += '\n';
    });
  }
  if (kind == "json-escapes") {
    static constexpr std::string_view kPieces[] = {R"(caf\u00e9 )", R"(\"quoted\" )", R"(path\/to\\file )",
                                                   R"(line\n)", R"(\u65e5\u672c )", "plain text "};
    return Fill(size, [&](std::string& out) { out.append(kPieces[random() % std::size(kPieces)]); });
  }
  if (kind == "japanese") {
    static constexpr std::string_view kCharacters[] = {"\xe6\x97\xa5", "\xe6\x9c\xac", "\xe8\xaa\x9e", "\xe3\x81\x82",
                                                       "\xe3\x81\x84", "\xe3\x80\x82", "\xe3\x82\xa2"};
    return Fill(size, [&](std::string& out) { out.append(kCharacters[random() % std::size(kCharacters)]); });
  }
  if (kind == "token-every-100kB") {
    std::size_t next = 100 * 1024;
    return Fill(size, [&](std::string& out) {
      ascii(out);
      if (out.size() >= next) {
        out.append(kToken);
        next += 100 * 1024;
      }
    });
  }
  if (kind == "backslashes") return Repeated(size, "\\");
  if (kind == "u0041") return Repeated(size, "\\u0041");
  if (kind == "pct5Cu0041") return Repeated(size, "%5Cu0041");
  if (kind == "token-prefix") return Repeated(size, kToken.substr(0, 11));
  if (kind == "token-cut") return Repeated(size, kToken.substr(0, kToken.size() - 1));
  if (kind == "u0025") return Repeated(size, "\\u0025");
  if (kind == "u0025-u0034") return Repeated(size, "\\u0025\\u0034");
  if (kind == "token-escaped-percent-cut") {
    std::string unit;
    char escaped[16];
    for (const char c : kToken.substr(0, kToken.size() - 1)) {
      std::snprintf(escaped, sizeof escaped, "\\u0025%02X", static_cast<unsigned char>(c));
      unit += escaped;
    }
    return Repeated(size, unit);
  }
  std::fprintf(stderr, "unknown body %s\n", kind.c_str());
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: mask_bench BODY SECRETS [--mb N] [--runs N]\n");
    return 2;
  }
  const std::string kind = argv[1], which = argv[2];
  std::size_t mb = 200;
  int runs = 3;
  for (int i = 3; i + 1 < argc; i += 2) {
    if (std::string_view(argv[i]) == "--mb") mb = std::strtoul(argv[i + 1], nullptr, 10);
    if (std::string_view(argv[i]) == "--runs") runs = std::atoi(argv[i + 1]);
  }
  SecretMask secrets({kToken});
  if (which == "all") {
    secrets.AddUrlCredentials("https://alice:pa55-word-0123@host/v1");
    secrets.AddUrlCredentials("http://bob:proxy-pass-4567@proxy:3128");
  }
  const std::string body = Body(kind, mb * 1000 * 1000);
  double best = 1e300;
  std::size_t length = 0;
  for (int run = 0; run < runs; ++run) {
    const auto start = std::chrono::steady_clock::now();
    const std::string masked = secrets.Apply(body);
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    length = masked.size();
  }
  std::printf("%s %s %.3f %zu\n", kind.c_str(), which.c_str(), best, length);
  return 0;
}
