/*
 * Parses "major.minor.patch" with an optional "-alpha", "-beta" or "-rc" tag and ".N", reading
 * left to right with one shared position. ReadNumber and Expect advance pos or call Refuse, which
 * throws std::invalid_argument, so any leftover or missing character fails the whole parse.
 */
#include "core/runtime/semantic_version.hpp"

#include <stdexcept>
#include <utility>

namespace libtavo {

namespace {

[[noreturn]] void Refuse() { throw std::invalid_argument(kInvalidSemanticVersion); }

// Reads a decimal number of at most 65535 at `pos`; refuses an empty or larger one.
std::uint16_t ReadNumber(std::string_view text, std::size_t& pos) {
  const std::size_t start = pos;
  std::uint32_t value = 0;
  // The check runs after each digit, so value never passes 655359 in 32 bits; leading zeros pass,
  // and "007" reads as 7.
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
    value = value * 10 + static_cast<std::uint32_t>(text[pos] - '0');
    if (value > 65535) Refuse();
    ++pos;
  }
  if (pos == start) Refuse();
  return static_cast<std::uint16_t>(value);
}

void Expect(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) Refuse();
  ++pos;
}

}  // namespace

SemanticVersion ParseSemanticVersion(std::string_view text) {
  SemanticVersion v;
  std::size_t pos = 0;
  v.major = ReadNumber(text, pos);
  Expect(text, pos, '.');
  v.minor = ReadNumber(text, pos);
  Expect(text, pos, '.');
  v.patch = ReadNumber(text, pos);
  if (pos == text.size()) return v;
  Expect(text, pos, '-');
  const std::string_view rest = text.substr(pos);
  // Only a prefix is matched: "1.2.3-rcx" then fails at Expect('.'), while "1.2.3-rc.4" sets Rc
  // and number 4.
  for (const auto& [name, kind] : {std::pair{std::string_view("alpha"), PreRelease::Alpha},
                                   std::pair{std::string_view("beta"), PreRelease::Beta},
                                   std::pair{std::string_view("rc"), PreRelease::Rc}}) {
    if (rest.starts_with(name)) {
      v.pre_release = kind;
      pos += name.size();
      break;
    }
  }
  if (v.pre_release == PreRelease::None) Refuse();
  if (pos == text.size()) return v;
  Expect(text, pos, '.');
  v.pre_release_number = ReadNumber(text, pos);
  if (pos != text.size()) Refuse();
  return v;
}

}  // namespace libtavo
