// ESP-IDF versions as bootloaders carry them, and the releases a bootloader rule came in: what
// the version rules (version_rules.h) are keyed on.
#pragma once

#include <array>
#include <compare>
#include <optional>
#include <string>
#include <string_view>

namespace flashimg {

// An ESP-IDF version as a bootloader carries it: "v5.1.2", "v5.1-dirty", "v5.2-dev-1799-g4b9f",
// PlatformIO's "5.3.0", Tasmota's "5.3.1.241024". A dev version is somewhere on the way to its
// major.minor release.
struct idf_version {
  unsigned major = 0, minor = 0, patch = 0;
  bool dev = false;
  constexpr auto operator<=>(const idf_version&) const = default;
};

// The version that text is, whole: "v" (or, as version.txt gives it, no "v"), major.minor,
// then a patch and more numbers (a builder's date stamp), then, after a "-", anything (git
// describe's "-dirty", "-rc1", "-dev-1799-g4b9f", "-282-gcfea4f7c98"). After "v" any text
// may follow the numbers, as git describe leaves it; without "v" only a "-" may.
std::optional<idf_version> parse_idf_version(std::string_view text);
// "v5.3.4", "v5.4" (no patch 0), "v5.2-dev".
std::string version_name(const idf_version& v);

// Whether a bootloader follows a rule: yes, no, or maybe where its version is not known well
// enough to tell.
enum class follows { no, yes, maybe };
follows operator!(follows f);

// A rule in ESP-IDF's bootloader from the first release of each branch that took it; a
// release of a later branch has it, one of an earlier branch does not. No release: never.
struct idf_since {
  std::array<idf_version, 4> firsts = {};  // ascending; major 0 ends the list

  constexpr bool never() const { return firsts[0].major == 0; }
  // Whether a bootloader of version v (nullopt: not known) has the rule. Every bootloader this
  // tool judges is taken to be from ESP-IDF v3.3 on where its version is not known.
  follows in(const std::optional<idf_version>& v) const;
  // "ESP-IDF v5.3.4, v5.4.2 and v5.5".
  std::string name() const;
  constexpr bool operator==(const idf_since&) const = default;
};

inline constexpr idf_since since_always = {{{{2, 0, 0}}}};
inline constexpr idf_since since_never = {};

}  // namespace flashimg
