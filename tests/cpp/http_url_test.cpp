// The splitting of URLs and redirect targets, checked against the patterns it reads as (std::regex,
// on short texts) over many random texts of the characters that matter to them.
#include "net/http_url.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

using namespace libtavo;

namespace {

using Part = std::optional<std::string>;

Part Of(std::optional<std::string_view> part) { return part ? Part(std::string(*part)) : std::nullopt; }
Part Of(const std::ssub_match& m) { return m.matched ? Part(m.str()) : std::nullopt; }

std::string Show(const Part& part) { return part ? "<" + *part + ">" : "-"; }

template <std::size_t N>
std::string Show(const std::optional<std::array<Part, N>>& parts) {
  if (!parts) return "refused";
  std::string shown;
  for (const Part& part : *parts) shown += Show(part) + " ";
  return shown;
}

// scheme, user, password, host, port, path (as captured: none for a path that is not there).
using UrlSplit = std::optional<std::array<Part, 6>>;

UrlSplit Split(std::string_view url) {
  const auto p = SplitUrl(url);
  if (!p) return std::nullopt;
  return std::array<Part, 6>{Of(p->scheme), Of(p->user),       Of(p->password),
                             Part(p->host), Of(p->port), p->path.empty() ? Part() : Part(p->path)};
}

UrlSplit SplitByPattern(const std::string& url) {
  static const std::regex pattern(
      R"(^(?:([a-z]+)://)?(?:([^:@]+?):([^:@]+?)@)?([^:/?#]+)(?::(\d+))?(/[^:?#]*[^:/?#])?/?)");
  std::smatch m;
  if (!std::regex_match(url, m, pattern)) return std::nullopt;
  return std::array<Part, 6>{Of(m[1]), Of(m[2]), Of(m[3]), Of(m[4]), Of(m[5]), Of(m[6])};
}

// scheme, authority, path, query.
using LocationSplit = std::optional<std::array<Part, 4>>;

LocationSplit Split(const LocationParts& p) {
  return std::array<Part, 4>{Of(p.scheme), Of(p.authority), Part(p.path), Of(p.query)};
}

LocationSplit SplitLocationByPattern(const std::string& location) {
  static const std::regex pattern(R"(^(?:([A-Za-z][A-Za-z0-9+.-]*):)?(?://([^/?#]*))?([^?#]*)(\?[^#]*)?(?:#.*)?$)");
  std::smatch m;
  if (!std::regex_match(location, m, pattern)) return std::nullopt;
  return std::array<Part, 4>{Of(m[1]), Of(m[2]), Of(m[3]), Of(m[4])};
}

using AuthoritySplit = std::optional<std::array<Part, 2>>;

AuthoritySplit SplitAuthorityByPattern(const std::string& authority) {
  static const std::regex pattern(R"(^([^:@\[\]]+)(?::(\d*))?$)");
  std::smatch m;
  if (!std::regex_match(authority, m, pattern)) return std::nullopt;
  return std::array<Part, 2>{Of(m[1]), Of(m[2])};
}

// The same-origin rule as it read a Location with the patterns.
std::optional<std::string> SameOriginTargetByPattern(const std::string& location, const std::string& scheme,
                                                     const std::string& host, int port,
                                                     const std::string& current_path) {
  const auto lower = [](std::string text) {
    for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return text;
  };
  const auto port_number = [](const std::string& digits) {
    long value = 0;
    for (char c : digits) {
      value = value * 10 + (c - '0');
      if (value > 65535) return -1;
    }
    return value >= 1 ? static_cast<int>(value) : -1;
  };
  const auto m = SplitLocationByPattern(location);
  if (!m) return std::nullopt;
  const auto& [m_scheme, m_authority, m_path, m_query] = *m;
  const std::string next_scheme = m_scheme ? lower(*m_scheme) : scheme;
  if (next_scheme != scheme) return std::nullopt;
  std::string path = *m_path;
  if (m_authority) {
    const auto a = SplitAuthorityByPattern(*m_authority);
    if (!a) return std::nullopt;
    const int next_port = (*a)[1] && !(*a)[1]->empty() ? port_number(*(*a)[1]) : (next_scheme == "https" ? 443 : 80);
    if (lower(*(*a)[0]) != lower(host) || next_port != port) return std::nullopt;
  } else if (m_scheme) {
    return std::nullopt;
  }
  if (path.empty()) {
    path = m_authority ? "/" : current_path;
  } else if (path.front() != '/') {
    const std::string base = current_path.substr(0, current_path.find('?'));
    path = base.substr(0, base.rfind('/') + 1) + path;
  }
  return path + m_query.value_or("");
}

// Texts of up to `most` pieces drawn from `pieces`.
class Texts {
 public:
  Texts(std::vector<std::string> pieces, std::size_t most, unsigned seed)
      : pieces_(std::move(pieces)), most_(most), random_(seed) {}

  std::string Next() {
    std::string text;
    const std::size_t n = random_() % (most_ + 1);
    for (std::size_t i = 0; i < n; ++i) text += pieces_[random_() % pieces_.size()];
    return text;
  }

 private:
  std::vector<std::string> pieces_;
  std::size_t most_;
  std::mt19937 random_;
};

// Single characters that matter to the patterns (and some that do not), and a few runs that make
// schemes, credentials, ports and paths come up often.
const std::vector<std::string> kCharacters = {
    "a", "z", "A", "Z", "0", "7", ":", "/", "@", "?", "#", "[", "]", ".", "%", "+", "-", " ",
    "\r", "\n", "\t", std::string(1, '\0'), "\x80", "\xc3\xa9", "\xff"};

std::vector<std::string> With(std::vector<std::string> pieces) {
  pieces.insert(pieces.begin(), kCharacters.begin(), kCharacters.end());
  return pieces;
}

}  // namespace

TEST(SplitUrl, ReadsAsThePattern) {
  // The examples where the pattern backtracks out of a scheme or credentials that looked present.
  EXPECT_EQ(Show(Split("http://x?@y")), Show(UrlSplit({{{}, "http", "//x?", "y", {}, {}}})));
  EXPECT_EQ(Show(Split("u:12/x@/abc")), Show(UrlSplit({{{}, {}, {}, "u", "12", "/x@/abc"}})));
  EXPECT_EQ(Show(Split("https://a:b@h:8/p/")), Show(UrlSplit({{"https", "a", "b", "h", "8", "/p"}})));

  Texts texts(With({"http", "https", "HTTP", "://", "//", "u:p@", "host", ":80", ":0", "/api", "/"}), 10, 1);
  bool seen[4] = {};  // with a scheme and credentials, a port, a path; refused
  for (int i = 0; i < 100000; ++i) {
    const std::string url = texts.Next();
    const UrlSplit expected = SplitByPattern(url);
    ASSERT_EQ(Show(Split(url)), Show(expected)) << "url: " << url;
    seen[0] |= expected && (*expected)[0] && (*expected)[1];
    seen[1] |= expected && (*expected)[4];
    seen[2] |= expected && (*expected)[5];
    seen[3] |= !expected;
  }
  EXPECT_TRUE(seen[0] && seen[1] && seen[2] && seen[3]);  // the texts reach every part
}

TEST(SplitLocation, ReadsAsThePatterns) {
  Texts texts(With({"http:", "HTTPS:", "h+t.t-p:", "//", "//host", "//HOST:", "80", "443", "?q=1", "#f", "/a/",
                    "b", ".."}),
              8, 2);
  const std::string contexts[][4] = {
      {"http", "host", "80", "/a/b?q"}, {"https", "HOST", "443", "/x"}, {"http", "7", "8", ""}};
  bool seen[3] = {};  // an authority with a port, a query; refused
  for (int i = 0; i < 100000; ++i) {
    const std::string location = texts.Next();
    const LocationSplit expected = SplitLocationByPattern(location);
    const auto parts = SplitLocation(location);
    ASSERT_EQ(Show(parts ? Split(*parts) : LocationSplit()), Show(expected)) << "location: " << location;
    if (expected && (*expected)[1]) {
      const AuthoritySplit authority = SplitAuthorityByPattern(*(*expected)[1]);
      const auto split = SplitAuthority(*(*expected)[1]);
      ASSERT_EQ(Show(split ? AuthoritySplit({{Part(split->host), Of(split->port)}}) : AuthoritySplit()),
                Show(authority))
          << "authority: " << *(*expected)[1];
      seen[0] |= authority && (*authority)[1];
    }
    seen[1] |= expected && (*expected)[3];
    seen[2] |= !expected;
    for (const auto& [scheme, host, port, path] : contexts) {
      ASSERT_EQ(SameOriginTarget(location, scheme, host, std::stoi(port), path),
                SameOriginTargetByPattern(location, scheme, host, std::stoi(port), path))
          << "location: " << location << ", from " << scheme << "://" << host << ":" << port << path;
    }
  }
  EXPECT_TRUE(seen[0] && seen[1] && seen[2]);  // the texts reach every part
}
