// Masking of secrets in every text form: tokens, keys and credentials in URLs, also where text from
// a service quotes them; and the check of values that become HTTP headers.
#pragma once

#include "core/runtime/spelling_matcher.hpp"

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace libtavo {

// "****" followed by the last four characters when the secret is longer than eight characters, else
// "****"; an empty secret stays empty. Characters are UTF-8 code points, never cut.
std::string MaskSecret(std::string_view secret);

// The secrets of one client (its token or key, the passwords of its URL and proxy), masked where
// text from a service, a vendor library or a package quotes them: each occurrence becomes its
// MaskSecret form. A secret is found in any spelling that a JSON string may give it (each character
// as itself or as "\uXXXX" in either case, a surrogate pair beyond the basic plane, "/" also as
// "\/", '"', "\" and control characters also as their short escapes, in any mixture), any byte of
// that spelling also percent-encoded as a URL quotes it ("%XX", either case, also where JSON escapes
// its "%" or hex digits as "\u00HH"); a URL password also as the basic credentials that carry it.
// A secret that holds a JSON escape ("ab\ncd": a backslash and an "n") is also found as JSON reading
// gives it back from a service that wrote it unescaped ("ab", a line feed, "cd"), in every spelling
// of that. The text is read once, whatever the number of spellings (SpellingMatcher).
class SecretMask {
 public:
  SecretMask() = default;
  // The secrets, and the URLs (or proxies) whose "user:password@" holds one; empty ones add nothing.
  SecretMask(std::initializer_list<std::string_view> secrets, std::initializer_list<std::string_view> urls = {});

  void AddSecret(std::string_view secret);
  void AddUrlCredentials(std::string_view url);

  // `text` with every occurrence of a secret masked: the one that starts first, the longest of those
  // that start there, and so on after its end (occurrences that overlap it are hidden behind its
  // masked form too); the text around them stays as it is.
  std::string Apply(std::string_view text) const;
  bool empty() const noexcept { return needles_.empty(); }

 private:
  void AddNeedle(std::string_view needle, const std::string& shown);

  // Each secret and what JSON reading makes of it, as the matcher's needles.
  std::vector<std::string> needles_;
  std::vector<std::string> shown_;  // MaskSecret of the secret of each
  SpellingMatcher matcher_;
};

// The URL (or proxy address) with its user information, if any, shown as "****@". The user
// information ends at the last "@" before the first "/", "?" or "#" after the scheme, or, when that
// reaches further, at the "@" of a leading "user:password@" whose parts hold no ":" or "@" (the
// form the HTTP client takes credentials from, where a password may hold "/"). Any text is
// accepted, so that errors about a URL that does not parse mask it too.
std::string MaskUrlCredentials(std::string_view url);

// Whether `text` holds a C0 control character (CR, LF, NUL, TAB, ...) or DEL.
bool HasControlCharacter(std::string_view text) noexcept;

// Refuses a value that becomes an HTTP header (a token, a key, a URL with credentials) when it
// holds a control character: std::invalid_argument "<name> must not contain control characters".
// The value itself is never quoted.
void CheckHeaderText(std::string_view name, std::string_view value);

}  // namespace libtavo
