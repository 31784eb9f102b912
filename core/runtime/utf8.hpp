// UTF-8 as Python reads it: which bytes form well-formed characters, how text that is not UTF-8 is
// shown, and counting by characters.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace libtavo {

// The length (1 to 4) of the well-formed UTF-8 character that starts at text[at], or 0 when the
// byte there starts none: a stray continuation byte, a cut sequence, an overlong form, a surrogate
// or a code point above U+10FFFF (what Python's strict decoder refuses).
std::size_t Utf8CharacterLength(std::string_view text, std::size_t at) noexcept;

bool IsValidUtf8(std::string_view text) noexcept;

// The code point of the well-formed character of `length` bytes (as Utf8CharacterLength gives it)
// that starts at text[at].
char32_t Utf8CodePoint(std::string_view text, std::size_t at, std::size_t length) noexcept;

// What a byte at or above 0x80 starts: a character of `length` bytes (2 to 4) whose second byte
// falls in [low, high], a range that excludes overlong forms, surrogates and code points above
// U+10FFFF (the others are continuation bytes, 0x80 to 0xBF); length 0 for a byte that starts none.
struct Utf8Lead {
  std::size_t length;
  unsigned char low, high;
};
Utf8Lead Utf8LeadByte(unsigned char lead) noexcept;

// Appends the UTF-8 form of the code point; one above U+10FFFF or a surrogate as U+FFFD.
void AppendUtf8(std::string& out, char32_t code);

// Appends "\x" and the byte as two lower-case hex digits.
void AppendByteEscape(std::string& out, unsigned char byte);
// Appends the byte as two lower-case hex digits.
void AppendHexByte(std::string& out, unsigned char byte);
// The value of a hex digit in either case, or -1.
inline int HexDigitValue(unsigned char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The text with every byte that is not part of a well-formed character shown as "\xHH", as Python's
// "backslashreplace" shows it; well-formed text is returned unchanged.
std::string EscapeInvalidUtf8(std::string_view text);

// JSON text whose strings were written byte for byte from text that need not be UTF-8, with each
// byte that is not part of a well-formed character written as the JSON form of "\xHH" (the
// backslash escaped): each string then reads back as EscapeInvalidUtf8 shows its text. Bytes
// outside strings are ASCII in JSON, so only the strings change.
std::string EscapeInvalidUtf8InJson(std::string_view json);

// The number of characters: the bytes that are not UTF-8 continuation bytes.
std::size_t Utf8CharacterCount(std::string_view text) noexcept;

// The last `n` characters of the text (all of it when it has no more).
std::string_view LastUtf8Characters(std::string_view text, std::size_t n) noexcept;

}  // namespace libtavo
