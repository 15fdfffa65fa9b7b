#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorval::config {

// The program's version; the package information, the update address and the version reported to
// pages all use this one text.
inline constexpr std::string_view kVersion = "26.163.0";

// A semantic version (MAJOR.MINOR.PATCH[-PRE][+BUILD]).
struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // dot-separated pre-release identifiers, empty for a release
  std::string build;  // build metadata; ignored by comparison

  // Precedence as semantic versioning defines it: a pre-release sorts before its release, and
  // pre-release identifiers compare numerically when both are numeric.
  std::strong_ordering operator<=>(const SemVer& other) const;
  bool operator==(const SemVer& other) const { return (*this <=> other) == 0; }

  std::string to_string() const;
};

// Parses a version text; nothing when it is not a semantic version (leading zeros, missing parts
// and empty identifiers are refused).
std::optional<SemVer> parse_semver(std::string_view text);

}  // namespace quorval::config
