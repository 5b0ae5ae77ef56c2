#include "bootloader/idf_version.h"

#include <charconv>
#include <cctype>
#include <utility>

namespace flashimg {

std::optional<idf_version> parse_idf_version(std::string_view text) {
  const bool has_v = !text.empty() && text.front() == 'v';
  const char* at = text.data() + (has_v ? 1 : 0);
  const char* const end = text.data() + text.size();
  const auto number = [&](unsigned& out) {
    const auto [next, ec] = std::from_chars(at, end, out);
    if (ec != std::errc() || out > 999) return false;
    at = next;
    return true;
  };
  idf_version v;
  if (!number(v.major) || at == end || *at != '.' || (++at, !number(v.minor))) return std::nullopt;
  if (at != end && *at == '.' && (++at, !number(v.patch))) return std::nullopt;
  // More numbers after the patch: a builder's own stamp on a release (Tasmota's date).
  while (at != end && *at == '.') {
    const char* const digits = ++at;
    while (at != end && std::isdigit(static_cast<unsigned char>(*at)) && at - digits < 12) ++at;
    if (at == digits || (at != end && std::isdigit(static_cast<unsigned char>(*at)))) return std::nullopt;
  }
  const std::string_view rest(at, static_cast<std::size_t>(end - at));
  if (!has_v && !rest.empty() && rest.front() != '-') return std::nullopt;
  v.dev = rest.starts_with("-dev");
  if (v.major == 0) return std::nullopt;
  return v;
}

std::string version_name(const idf_version& v) {
  // Appended piece by piece: g++ 12 at -O3 misreads a literal plus a temporary as an
  // overlapping copy (-Wrestrict).
  std::string text = "v";
  text += std::to_string(v.major);
  text += '.';
  text += std::to_string(v.minor);
  if (v.patch != 0) {
    text += '.';
    text += std::to_string(v.patch);
  }
  if (v.dev) text += "-dev";
  return text;
}

follows operator!(follows f) {
  return f == follows::maybe ? f : f == follows::yes ? follows::no : follows::yes;
}

namespace {

std::size_t count_of(const idf_since& s) {
  std::size_t count = 0;
  while (count < s.firsts.size() && s.firsts[count].major != 0) ++count;
  return count;
}

}  // namespace

follows idf_since::in(const std::optional<idf_version>& v) const {
  if (never()) return follows::no;
  const std::size_t count = count_of(*this);
  const idf_version& oldest = firsts[0];
  const idf_version& newest = firsts[count - 1];
  const auto branch = [](const idf_version& a) { return std::pair(a.major, a.minor); };
  if (!v) return oldest <= idf_version{3, 3, 0} ? follows::yes : follows::maybe;
  if (v->dev) {
    // A dev version is master on the way to its branch. A rule reaches master on the way to
    // the first branch that has it from its first release: a later patch release of a branch
    // took it as a backport, once that branch had left master. Before that branch, master
    // lacks it; on the way to it, it may or may not have it yet; after, it has it.
    const idf_version* on_master = nullptr;
    for (std::size_t i = 0; i < count && !on_master; ++i) {
      if (firsts[i].patch == 0) on_master = &firsts[i];
    }
    if (on_master == nullptr) return branch(newest) < branch(*v) ? follows::maybe : follows::no;
    if (branch(*v) < branch(*on_master)) return follows::no;
    return branch(*v) == branch(*on_master) ? follows::maybe : follows::yes;
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (branch(firsts[i]) == branch(*v)) return v->patch >= firsts[i].patch ? follows::yes : follows::no;
  }
  return *v >= newest ? follows::yes : follows::no;
}

std::string idf_since::name() const {
  std::string text = "ESP-IDF ";
  const std::size_t count = count_of(*this);
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) text += i + 1 == count ? " and " : ", ";
    text += version_name(firsts[i]);
  }
  return text;
}

}  // namespace flashimg
