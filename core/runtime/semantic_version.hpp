// Semantic versions of servers and libraries: "major.minor.patch" with an optional pre-release tag
// "-alpha", "-beta" or "-rc", which may carry ".N". Each number is at most 65535.
#pragma once

#include <compare>
#include <cstdint>
#include <string_view>

namespace libtavo {

inline constexpr const char* kInvalidSemanticVersion = "semver::version::from_string invalid version.";

enum class PreRelease : std::uint8_t { Alpha = 0, Beta = 1, Rc = 2, None = 3 };

struct SemanticVersion {
  std::uint16_t major = 0;
  std::uint16_t minor = 0;
  std::uint16_t patch = 0;
  // None: a release, which is newer than every pre-release of the same numbers.
  PreRelease pre_release = PreRelease::None;
  std::uint16_t pre_release_number = 0;

  // Major, minor, patch, then the pre-release kind (alpha < beta < rc < release), then its number.
  friend constexpr auto operator<=>(const SemanticVersion&, const SemanticVersion&) = default;
};

// The whole text must be a version (no blanks or line breaks around it); anything else throws
// std::invalid_argument(kInvalidSemanticVersion).
SemanticVersion ParseSemanticVersion(std::string_view text);

}  // namespace libtavo
