// Finding texts in any spelling that a JSON string and percent-encoding give them, in one pass over
// the text: the text is read position by position as the characters it may spell there (the
// character as UTF-8, or "\" and a JSON escape: "\uXXXX" with hex digits in either case, a surrogate
// pair beyond the basic plane, "\/", "\"", "\\", "\b", "\f", "\n", "\r", "\t"; any byte of these
// also percent-encoded, "%XX" in either case; and where a byte of the UTF-8 form or the backslash is
// "%XX", its "%" and hex digits each also as "\u00HH", the JSON escape of percent-encoded text), and
// every needle is matched as a sequence of characters by one bit-parallel automaton over them, so
// that no list of spellings is made (a needle of n characters has more than 2^n).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace libtavo {

class SpellingMatcher {
 public:
  // Adds a needle; an empty one adds nothing, one of more than 2^32 / 72 characters throws
  // std::length_error. Its characters are its well-formed UTF-8 characters, and each byte that
  // starts none stands for itself.
  void Add(std::string_view needle);

  // `text` with each occurrence of a needle, in any spelling, replaced by `replacements[needle]`:
  // the occurrence that starts first, the longest of those that start there, then the next that
  // starts after its end, and so on; occurrences that overlap one replaced are hidden with it, behind
  // its replacement. The rest of the text stays as it is.
  std::string Replace(std::string_view text, std::span<const std::string> replacements) const;

 private:
  using Word = std::uint64_t;
  static constexpr std::size_t kMostRingSlots = 128;
  struct Needle {
    std::size_t first_bit;
    std::size_t characters;
  };
  struct Row {
    char32_t code;
    std::size_t offset;  // of its words in rows_
  };

  void Index();
  template <std::size_t kSlots>
  std::string ReplaceWithRing(std::string_view text, std::span<const std::string> replacements) const;
  const Word* RowOf(char32_t code) const noexcept;

  std::vector<Needle> needles_;
  std::vector<char32_t> characters_;  // of every needle, one after another: bit i is characters_[i]
  // The automaton: bit i of a state is set where some spelling of a needle's characters up to
  // characters_[i] ends. words_ words per state.
  std::size_t words_ = 0;
  std::vector<Word> first_bits_;  // the first character of each needle
  std::vector<Word> last_bits_;   // the last character of each needle
  std::vector<std::uint32_t> needle_of_bit_;
  std::uint32_t ascii_rows_[128] = {};  // offset in rows_ of each ASCII character's row, 0 for none
  std::vector<Row> other_rows_;         // sorted by code
  std::vector<Word> rows_;              // rows_[0 .. words_) is the empty row
  bool starts_spelling_[256] = {};      // the bytes that a spelling of a needle's first character may start with
  std::size_t longest_spelling_ = 0;    // of any needle
  std::size_t shortest_needle_ = 0;     // in characters
  // The positions ahead whose states Replace keeps: more than the longest spelling of any one
  // character of a needle (64 or kMostRingSlots).
  std::size_t ring_slots_ = 64;
};

}  // namespace libtavo
