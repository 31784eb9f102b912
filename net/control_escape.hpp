// Text from a service on its way into a log record or an error message: control characters are
// escaped so that the text cannot start new log lines or drive a terminal.
#pragma once

#include <string>
#include <string_view>

namespace libtavo {

// "\n", "\r" and "\t" become those two-character escapes; every other C0 control and DEL becomes
// "\xHH", and a C1 control (U+0080 to U+009F, as UTF-8) becomes "\u00HH". Everything else is kept.
std::string EscapeControlCharacters(std::string_view text);

}  // namespace libtavo
