#include "net/control_escape.hpp"

#include "core/runtime/utf8.hpp"

#include <cstddef>

namespace libtavo {

std::string EscapeControlCharacters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const std::size_t length = Utf8CharacterLength(text, i);
      if (length == 0) {
        AppendByteEscape(out, c);  // not UTF-8
        ++i;
      } else if (c == 0xc2 && static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
        out += "\\u00";  // a C1 control
        AppendHexByte(out, static_cast<unsigned char>(text[i + 1]));
        i += 2;
      } else {
        out.append(text.substr(i, length));
        i += length;
      }
      continue;
    }
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      AppendByteEscape(out, c);
    } else {
      out += static_cast<char>(c);
    }
    ++i;
  }
  return out;
}

std::string QuoteServiceText(std::string_view text, const SecretMask& secrets) {
  if (secrets.empty()) return EscapeControlCharacters(text);
  const std::string masked = secrets.Apply(text);
  std::string escaped = EscapeControlCharacters(masked);
  // Every escape lengthens the text. What it wrote may spell a secret that the text held otherwise
  // (a token "ab\x1bcd" that a service echoed with an escape character): masked again.
  if (escaped.size() == masked.size()) return escaped;
  return secrets.Apply(escaped);
}

}  // namespace libtavo
