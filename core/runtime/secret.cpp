#include "core/runtime/secret.hpp"

#include <algorithm>

namespace libtavo {

std::string MaskSecret(std::string_view secret) {
  if (secret.empty()) return {};
  std::string masked = "****";
  if (secret.size() > 8) masked.append(secret.substr(secret.size() - 4));
  return masked;
}

std::string MaskUrlCredentials(std::string_view url) {
  const std::size_t scheme = url.find("://");
  const std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  const std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const std::size_t at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string masked(url.substr(0, start));
  masked.append("****");
  masked.append(url.substr(start + at));
  return masked;
}

}  // namespace libtavo
