/*
 * Classifies UTF-8 bytes by the rules Utf8LeadByte encodes, and builds on Utf8CharacterLength to
 * validate text, decode one character, encode code points and replace malformed bytes with hex
 * escapes. Utf8CodePoint trusts a length that Utf8CharacterLength has already accepted. The
 * counting and trimming functions look only at continuation bytes and validate nothing.
 */
#include "core/runtime/utf8.hpp"

namespace libtavo {
namespace {

constexpr char kHex[] = "0123456789abcdef";

bool IsContinuation(unsigned char byte) noexcept { return (byte & 0xc0) == 0x80; }

}  // namespace

Utf8Lead Utf8LeadByte(unsigned char lead) noexcept {
  // Length 0 stays for 0x80 to 0xC1 (continuation bytes and the overlong two-byte leads C0 and C1)
  // and for F5 to FF. Only E0, ED, F0 and F4 narrow the second byte's range.
  Utf8Lead range{0, 0x80, 0xbf};
  if (lead >= 0xc2 && lead <= 0xdf) {
    range.length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    range.length = 3;
    if (lead == 0xe0) range.low = 0xa0;
    if (lead == 0xed) range.high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    range.length = 4;
    if (lead == 0xf0) range.low = 0x90;
    if (lead == 0xf4) range.high = 0x8f;
  }
  return range;
}

std::size_t Utf8CharacterLength(std::string_view text, std::size_t at) noexcept {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  if (byte(0) < 0x80) return 1;
  const Utf8Lead lead = Utf8LeadByte(byte(0));
  // A sequence cut off by the end of the text is malformed. Only the second byte is held to the
  // lead's range; the later ones need only be continuation bytes.
  if (lead.length == 0 || text.size() - at < lead.length) return 0;
  if (byte(1) < lead.low || byte(1) > lead.high) return 0;
  for (std::size_t i = 2; i < lead.length; ++i)
    if (!IsContinuation(byte(i))) return 0;
  return lead.length;
}

char32_t Utf8CodePoint(std::string_view text, std::size_t at, std::size_t length) noexcept {
  const auto lead = static_cast<unsigned char>(text[at]);
  if (length <= 1) return lead;
  // 0x7f >> length keeps the lead's payload bits: 0x1f for 2 bytes, 0x0f for 3, 0x07 for 4. For C3
  // A9, 0xC3 & 0x1f = 3, then (3 << 6) | 0x29 = 0xE9.
  char32_t code = lead & (0x7fu >> length);
  for (std::size_t k = 1; k < length; ++k) code = (code << 6) | (static_cast<unsigned char>(text[at + k]) & 0x3fu);
  return code;
}

bool IsValidUtf8(std::string_view text) noexcept {
  for (std::size_t i = 0; i < text.size();) {
    // ASCII runs are the common case.
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t length = Utf8CharacterLength(text, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

void AppendUtf8(std::string& out, char32_t code) {
  if (code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) code = 0xfffd;
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xc0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3f));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xe0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (code & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (code & 0x3f));
  }
}

void AppendHexByte(std::string& out, unsigned char byte) {
  out += kHex[byte >> 4];
  out += kHex[byte & 15];
}

void AppendByteEscape(std::string& out, unsigned char byte) {
  out += "\\x";
  AppendHexByte(out, byte);
}

namespace {

// `text` with every byte that is not part of a well-formed character written as `escape` and its
// two hex digits.
std::string ReplaceInvalidUtf8(std::string_view text, std::string_view escape) {
  // Well-formed text is copied without the per-character pass. Otherwise each rejected byte is
  // replaced on its own, so a lone 0xFF between a and b becomes the escape followed by "ff".
  if (IsValidUtf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = Utf8CharacterLength(text, i);
    if (length == 0) {
      out += escape;
      AppendHexByte(out, static_cast<unsigned char>(text[i]));
      ++i;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  return out;
}

}  // namespace

std::string EscapeInvalidUtf8(std::string_view text) { return ReplaceInvalidUtf8(text, "\\x"); }

std::string EscapeInvalidUtf8InJson(std::string_view json) { return ReplaceInvalidUtf8(json, "\\\\x"); }

std::size_t Utf8CharacterCount(std::string_view text) noexcept {
  std::size_t count = 0;
  // Every byte that is not a continuation byte counts, stray lead bytes included; C3 A9 counts
  // once.
  for (const char c : text) count += !IsContinuation(static_cast<unsigned char>(c));
  return count;
}

std::string_view LastUtf8Characters(std::string_view text, std::size_t n) noexcept {
  std::size_t start = text.size();
  while (n > 0 && start > 0) {
    --start;
    // Walks back until n lead bytes are passed: for 61 C3 A9 and n = 1, start stops at the C3.
    if (!IsContinuation(static_cast<unsigned char>(text[start]))) --n;
  }
  return text.substr(start);
}

}  // namespace libtavo
