#include "core/runtime/spelling_matcher.hpp"

#include "core/runtime/utf8.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <memory>
#include <stdexcept>

namespace libtavo {
namespace {

// One character that text spells at a position, and the length of that spelling in bytes.
struct SpelledCharacter {
  char32_t code;
  std::uint32_t length;
};

// A byte that starts no well-formed UTF-8 character stands for itself as this plus its value.
constexpr char32_t kRawByteCode = 0x110000;

// A byte as the text spells it, and the length of that spelling; `length` 0 past the end.
struct SpelledByte {
  unsigned byte;
  std::uint32_t length;
};

// A byte of a JSON escape: "%XX" or the byte itself.
SpelledByte PercentDecodedByte(std::string_view text, std::size_t at) noexcept {
  if (at >= text.size()) return {0, 0};
  const auto c = static_cast<unsigned char>(text[at]);
  if (c == '%' && text.size() - at > 2) {
    const int high = HexDigitValue(static_cast<unsigned char>(text[at + 1]));
    const int low = HexDigitValue(static_cast<unsigned char>(text[at + 2]));
    if (high >= 0 && low >= 0) return {static_cast<unsigned>(high * 16 + low), 3};
  }
  return {c, 1};
}

// Percent-encoded text written into JSON may have the "%" and hex digits of its "%XX" escaped as
// "\u00HH" (either case). The length of the "%" that the text spells at `at` ("%", or "\u0025"), 0
// for none.
std::uint32_t PercentSignAt(std::string_view text, std::size_t at) noexcept {
  const char c = text[at];
  if (c == '%') return 1;
  const bool escaped = c == '\\' && text.size() - at >= 6 && text[at + 1] == 'u' && text[at + 2] == '0' &&
                       text[at + 3] == '0' && text[at + 4] == '2' && text[at + 5] == '5';
  return escaped ? 6 : 0;
}

// The value of the hex digit that the text spells at `at` (itself, or "\u00HH"), -1 for none.
struct SpelledHexDigit {
  int value;
  std::uint32_t length;
};

SpelledHexDigit HexDigitAt(std::string_view text, std::size_t at) noexcept {
  if (at >= text.size()) return {-1, 0};
  const auto c = static_cast<unsigned char>(text[at]);
  if (c != '\\') return {HexDigitValue(c), 1};
  if (text.size() - at < 6 || text[at + 1] != 'u' || text[at + 2] != '0' || text[at + 3] != '0') return {-1, 0};
  const int high = HexDigitValue(static_cast<unsigned char>(text[at + 4]));
  const int low = HexDigitValue(static_cast<unsigned char>(text[at + 5]));
  if (high < 0 || low < 0) return {-1, 0};
  return {HexDigitValue(static_cast<unsigned char>(high * 16 + low)), 6};
}

// A byte of a character as the text spells it: the byte itself, or "%XX" whose "%" and hex digits
// may each be written "\u00HH" (so "\u00252F", "%\u0032F" and "\u0025\u0032\u0046" spell "/" as
// "%2F" does); `length` 0 past the end.
SpelledByte EncodedByte(std::string_view text, std::size_t at) noexcept {
  if (at >= text.size()) return {0, 0};
  const auto c = static_cast<unsigned char>(text[at]);
  const std::uint32_t sign = PercentSignAt(text, at);
  if (sign == 0) return {c, 1};
  const SpelledHexDigit high = HexDigitAt(text, at + sign);
  if (high.value < 0) return {c, 1};
  const SpelledHexDigit low = HexDigitAt(text, at + sign + high.length);
  if (low.value < 0) return {c, 1};
  return {static_cast<unsigned>(high.value * 16 + low.value), sign + high.length + low.length};
}

constexpr SpelledCharacter kNone{0, 0};

// The character whose UTF-8 lead byte is `lead`, its continuation bytes spelled from `at` on.
SpelledCharacter Utf8Character(unsigned char lead, std::string_view text, std::size_t at) noexcept {
  const Utf8Lead range = Utf8LeadByte(lead);
  if (range.length == 0) return kNone;
  char32_t code = lead & (0x7fu >> range.length);
  unsigned low = range.low, high = range.high;  // of the byte after the lead byte
  std::uint32_t length = 0;
  for (std::size_t k = 1; k < range.length; ++k) {
    const SpelledByte next = EncodedByte(text, at + length);
    if (next.length == 0 || next.byte < low || next.byte > high) return kNone;
    code = (code << 6) | (next.byte & 0x3f);
    length += next.length;
    low = 0x80;
    high = 0xbf;
  }
  return {code, length};
}

// The four hex digits of "\uXXXX" spelled from `at` on; `length` 0 when they are not there.
SpelledCharacter HexUnit(std::string_view text, std::size_t at) noexcept {
  char32_t value = 0;
  std::uint32_t length = 0;
  for (int k = 0; k < 4; ++k) {
    const SpelledByte digit = PercentDecodedByte(text, at + length);
    const int v = digit.length == 0 ? -1 : HexDigitValue(static_cast<unsigned char>(digit.byte));
    if (v < 0) return kNone;
    value = value * 16 + static_cast<char32_t>(v);
    length += digit.length;
  }
  return {value, length};
}

// The character of a JSON escape whose backslash ends just before `at`; its length without the
// backslash.
SpelledCharacter JsonEscape(std::string_view text, std::size_t at) noexcept {
  const SpelledByte kind = PercentDecodedByte(text, at);
  if (kind.length == 0) return kNone;
  switch (kind.byte) {
    case '"': case '\\': case '/': return {kind.byte, kind.length};
    case 'b': return {'\b', kind.length};
    case 'f': return {'\f', kind.length};
    case 'n': return {'\n', kind.length};
    case 'r': return {'\r', kind.length};
    case 't': return {'\t', kind.length};
    case 'u': break;
    default: return kNone;
  }
  const SpelledCharacter unit = HexUnit(text, at + kind.length);
  if (unit.length == 0) return kNone;
  SpelledCharacter escape{unit.code, kind.length + unit.length};
  if (unit.code < 0xd800 || unit.code > 0xdbff) return escape;
  // A high surrogate: with the low one of a pair after it, the character beyond the basic plane.
  const std::size_t next = at + escape.length;
  const SpelledByte backslash = PercentDecodedByte(text, next);
  if (backslash.length == 0 || backslash.byte != '\\') return escape;
  const SpelledByte u = PercentDecodedByte(text, next + backslash.length);
  if (u.length == 0 || u.byte != 'u') return escape;
  const SpelledCharacter low = HexUnit(text, next + backslash.length + u.length);
  if (low.length == 0 || low.code < 0xdc00 || low.code > 0xdfff) return escape;
  return {0x10000 + ((unit.code - 0xd800) << 10) + (low.code - 0xdc00),
          escape.length + backslash.length + u.length + low.length};
}

// The longest text that spells the character: each byte of its UTF-8 form as "\u0025\u00HH\u00HH"
// (18 bytes), or its JSON escape with the backslash so and every other byte as "%XX" ("\uXXXX": 18 +
// 5 * 3; a surrogate pair: 18 + 11 * 3, less than its four UTF-8 bytes).
constexpr std::size_t LongestSpelling(char32_t code) {
  constexpr std::size_t kByte = 18;
  if (code >= kRawByteCode) return kByte;
  if (code >= 0x10000) return 4 * kByte;
  if (code >= 0x800) return 3 * kByte;
  if (code >= 0x80) return 2 * kByte;
  return kByte + 5 * 3;
}

// The byte that the plain spelling of the character starts with.
unsigned char FirstByte(char32_t code) {
  if (code >= kRawByteCode) return static_cast<unsigned char>(code - kRawByteCode);
  if (code < 0x80) return static_cast<unsigned char>(code);
  if (code < 0x800) return static_cast<unsigned char>(0xc0 | (code >> 6));
  if (code < 0x10000) return static_cast<unsigned char>(0xe0 | (code >> 12));
  return static_cast<unsigned char>(0xf0 | (code >> 18));
}

// Appends the characters that begin with `first`, a byte spelled at `at`: an ASCII character (and
// for a backslash, the JSON escape it begins), a UTF-8 character, or a byte that begins none
// (kRawByteCode plus itself).
void AppendCharacters(std::string_view text, std::size_t at, SpelledByte first, SpelledCharacter* out,
                      std::size_t& count) noexcept {
  if (first.byte < 0x80) {
    out[count++] = {first.byte, first.length};
    if (first.byte == '\\') {
      const SpelledCharacter escape = JsonEscape(text, at + first.length);
      if (escape.length != 0) out[count++] = {escape.code, first.length + escape.length};
    }
    return;
  }
  const auto lead = static_cast<unsigned char>(first.byte);
  const SpelledCharacter character = Utf8Character(lead, text, at + first.length);
  if (character.length == 0) {
    out[count++] = {kRawByteCode + first.byte, first.length};
  } else {
    out[count++] = {character.code, first.length + character.length};
  }
}

constexpr std::size_t kMostSpelledAt = 4;

// The characters that the text spells at `at`: those of its byte there, spelled plainly or
// percent-encoded; the "%" that begins a percent escape also spells itself (and "\u0025" its
// backslash alone).
std::size_t SpelledCharactersAt(std::string_view text, std::size_t at, SpelledCharacter out[kMostSpelledAt]) noexcept {
  std::size_t count = 0;
  const SpelledByte first = EncodedByte(text, at);
  if (first.length == 0) return 0;
  if (first.length > 1) {
    if (text[at] == '%') {
      out[count++] = {'%', 1};
    } else {
      out[count++] = {'\\', 1};
      out[count++] = {'%', 6};
    }
  }
  AppendCharacters(text, at, first, out, count);
  return count;
}

// The characters of a needle, a byte that starts none as kRawByteCode plus itself.
std::vector<char32_t> NeedleCharacters(std::string_view needle) {
  std::vector<char32_t> codes;
  for (std::size_t i = 0; i < needle.size();) {
    const std::size_t length = Utf8CharacterLength(needle, i);
    if (length == 0) {
      codes.push_back(kRawByteCode + static_cast<unsigned char>(needle[i]));
      ++i;
      continue;
    }
    codes.push_back(Utf8CodePoint(needle, i, length));
    i += length;
  }
  return codes;
}

}  // namespace

void SpellingMatcher::Add(std::string_view needle) {
  const std::vector<char32_t> codes = NeedleCharacters(needle);
  if (codes.empty()) return;
  // The spans of the automaton's states are 32-bit.
  if (codes.size() > std::numeric_limits<std::uint32_t>::max() / LongestSpelling(0x10000)) {
    throw std::length_error("needle too long");
  }
  needles_.push_back({characters_.size(), codes.size()});
  characters_.insert(characters_.end(), codes.begin(), codes.end());
  Index();
}

void SpellingMatcher::Index() {
  words_ = (characters_.size() + 63) / 64;
  first_bits_.assign(words_, 0);
  last_bits_.assign(words_, 0);
  needle_of_bit_.assign(characters_.size(), 0);
  std::fill(std::begin(starts_spelling_), std::end(starts_spelling_), false);
  starts_spelling_[static_cast<unsigned char>('%')] = true;
  starts_spelling_[static_cast<unsigned char>('\\')] = true;
  longest_spelling_ = 0;
  std::size_t longest_character = 0;
  shortest_needle_ = characters_.size();
  for (std::size_t k = 0; k < needles_.size(); ++k) {
    const Needle& needle = needles_[k];
    shortest_needle_ = std::min(shortest_needle_, needle.characters);
    const std::size_t last = needle.first_bit + needle.characters - 1;
    first_bits_[needle.first_bit / 64] |= Word{1} << (needle.first_bit % 64);
    last_bits_[last / 64] |= Word{1} << (last % 64);
    std::size_t longest = 0;
    for (std::size_t bit = needle.first_bit; bit <= last; ++bit) {
      needle_of_bit_[bit] = static_cast<std::uint32_t>(k);
      longest += LongestSpelling(characters_[bit]);
      longest_character = std::max(longest_character, LongestSpelling(characters_[bit]));
    }
    longest_spelling_ = std::max(longest_spelling_, longest);
    starts_spelling_[FirstByte(characters_[needle.first_bit])] = true;
  }
  static_assert(LongestSpelling(0x10000) < kMostRingSlots);
  ring_slots_ = longest_character < 64 ? 64 : kMostRingSlots;
  // One row per character: the bits where it stands.
  std::vector<char32_t> codes = characters_;
  std::sort(codes.begin(), codes.end());
  codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
  rows_.assign(words_ * (codes.size() + 1), 0);
  std::fill(std::begin(ascii_rows_), std::end(ascii_rows_), 0);
  other_rows_.clear();
  for (std::size_t r = 0; r < codes.size(); ++r) {
    const std::size_t offset = words_ * (r + 1);
    for (std::size_t bit = 0; bit < characters_.size(); ++bit) {
      if (characters_[bit] == codes[r]) rows_[offset + bit / 64] |= Word{1} << (bit % 64);
    }
    if (codes[r] < 128) {
      ascii_rows_[codes[r]] = static_cast<std::uint32_t>(offset);
    } else {
      other_rows_.push_back({codes[r], offset});
    }
  }
}

const SpellingMatcher::Word* SpellingMatcher::RowOf(char32_t code) const noexcept {
  if (code < 128) return ascii_rows_[code] == 0 ? nullptr : &rows_[ascii_rows_[code]];
  const auto it = std::lower_bound(other_rows_.begin(), other_rows_.end(), code,
                                   [](const Row& row, char32_t c) { return row.code < c; });
  return it == other_rows_.end() || it->code != code ? nullptr : &rows_[it->offset];
}

std::string SpellingMatcher::Replace(std::string_view text, std::span<const std::string> replacements) const {
  // Each character of a needle takes a byte at least.
  if (needles_.empty() || text.size() < shortest_needle_) return std::string(text);
  return ring_slots_ == 64 ? ReplaceWithRing<64>(text, replacements)
                           : ReplaceWithRing<kMostRingSlots>(text, replacements);
}

template <std::size_t kSlots>
std::string SpellingMatcher::ReplaceWithRing(std::string_view text, std::span<const std::string> replacements) const {
  // The states of the positions ahead, in a ring longer than the spelling of any one character.
  static_assert(kSlots % 64 == 0 && std::has_single_bit(kSlots));
  const std::size_t words = words_;
  const std::size_t bits = words * 64;
  // Made when a spelling first begins (most texts hold none).
  std::vector<Word> states;
  // How far back from its position the earliest spelling that a bit of a state stands for begins
  // (at most longest_spelling_); read only where the bit is set.
  std::unique_ptr<std::uint32_t[]> spans;

  struct Occurrence {
    std::size_t begin, end, needle;
  };
  // Occurrences found and not yet replaced, by where they begin, the longest first at one place.
  std::vector<Occurrence> pending;
  std::size_t next_pending = 0;
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;  // the text before it is replaced or in `out`
  const auto replace = [&](const Occurrence& o) {
    if (o.begin < copied) {
      // It overlaps one replaced, whose replacement stands for both.
      copied = std::max(copied, o.end);
      return;
    }
    out.append(text.substr(copied, o.begin - copied));
    out.append(replacements[o.needle]);
    copied = o.end;
  };
  const auto add = [&](const Occurrence& o) {
    if (o.end <= copied) return;
    std::size_t at = pending.size();
    while (at > next_pending && (pending[at - 1].begin > o.begin ||
                                 (pending[at - 1].begin == o.begin && pending[at - 1].end < o.end))) {
      --at;
    }
    pending.insert(pending.begin() + static_cast<std::ptrdiff_t>(at), o);
  };

  const std::size_t n = text.size();
  Word occupied[kSlots / 64] = {};  // bit k: the state of slot k is not empty
  const auto any_occupied = [&occupied] {
    Word any = 0;
    for (const Word w : occupied) any |= w;
    return any != 0;
  };
  // The tables in locals: the states written below cannot alias them.
  const Word* const first_bits = first_bits_.data();
  const Word* const last_bits = last_bits_.data();
  const Word* const rows = rows_.data();
  const bool* const starts_spelling = starts_spelling_;
  // Carries the spellings that the state of `i` holds (none for nullptr) over each character that the
  // text spells at `i`, and begins new ones there.
  const auto spell = [&](std::size_t i, const Word* state, const std::uint32_t* span) {
    SpelledCharacter spelled[kMostSpelledAt];
    std::size_t count = 1;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80 && c != '%' && c != '\\') {
      if (ascii_rows_[c] == 0) return;
      spelled[0] = {c, 1};
    } else {
      count = SpelledCharactersAt(text, i, spelled);
    }
    for (std::size_t s = 0; s < count; ++s) {
      const char32_t code = spelled[s].code;
      const Word* const row = code >= 128 ? RowOf(code) : ascii_rows_[code] == 0 ? nullptr : rows + ascii_rows_[code];
      if (row == nullptr) continue;
      const std::size_t to = i + spelled[s].length;
      const std::size_t slot = to % kSlots;
      Word* const target = &states[slot * words];
      std::uint32_t* const target_span = &spans[slot * bits];
      Word carry = 0, any = 0;
      for (std::size_t w = 0; w < words; ++w) {
        Word next = first_bits[w] & row[w];
        if (state != nullptr) {
          next |= ((state[w] << 1) | carry) & row[w];
          carry = state[w] >> 63;
        }
        if (next == 0) continue;
        const Word had = target[w];
        for (Word rest = next; rest != 0; rest &= rest - 1) {
          const int b = std::countr_zero(rest);
          const std::size_t bit = w * 64 + static_cast<std::size_t>(b);
          const std::uint32_t back = spelled[s].length + ((first_bits[w] >> b) & 1 ? 0 : span[bit - 1]);
          target_span[bit] = (had >> b) & 1 ? std::max(target_span[bit], back) : back;
        }
        target[w] = had | next;
        any = 1;
      }
      if (any != 0) occupied[slot / 64] |= Word{1} << (slot % 64);
    }
  };
  for (std::size_t i = 0;; ++i) {
    if (!any_occupied()) {
      // No spelling under way reaches past here: every occurrence is found that begins before, and
      // none begins before the next byte that may start one.
      while (next_pending < pending.size()) replace(pending[next_pending++]);
      pending.clear();
      next_pending = 0;
      while (i < n && !starts_spelling[static_cast<unsigned char>(text[i])]) ++i;
      if (i >= n) break;
      if (states.empty()) {
        states.assign(kSlots * words, 0);
        spans.reset(new std::uint32_t[kSlots * bits]);
      }
      spell(i, nullptr, nullptr);
      continue;
    }
    const std::size_t slot = i % kSlots;
    if (((occupied[slot / 64] >> (slot % 64)) & 1) == 0) {
      // Nothing to carry over this position, as where none is under way.
      if (i == n) break;
      if (starts_spelling[static_cast<unsigned char>(text[i])]) spell(i, nullptr, nullptr);
      continue;
    }
    Word* const state = &states[slot * words];
    const std::uint32_t* const span = &spans[slot * bits];
    for (std::size_t w = 0; w < words; ++w) {
      for (Word ends = state[w] & last_bits[w]; ends != 0; ends &= ends - 1) {
        const std::size_t bit = w * 64 + static_cast<std::size_t>(std::countr_zero(ends));
        add({i - span[bit], i, needle_of_bit_[bit]});
      }
    }
    // Those that begin so early that no occurrence found later can begin before them.
    while (next_pending < pending.size() && pending[next_pending].begin + longest_spelling_ <= i) {
      replace(pending[next_pending++]);
    }
    if (next_pending > 256 && next_pending * 2 > pending.size()) {
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(next_pending));
      next_pending = 0;
    }
    if (i == n) break;
    occupied[slot / 64] &= ~(Word{1} << (slot % 64));
    spell(i, state, span);
    for (std::size_t w = 0; w < words; ++w) state[w] = 0;
  }
  while (next_pending < pending.size()) replace(pending[next_pending++]);
  out.append(text.substr(copied));
  return out;
}

}  // namespace libtavo
