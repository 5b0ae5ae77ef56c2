#include "quoting.h"

#include <algorithm>
#include <cstdio>

namespace flashimg {

std::string shell_quote(const std::string& text) {
  const bool safe = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("@%+=:,./_-").find(c) != std::string_view::npos;
  });
  if (safe) return text;
  // Printable bytes go in single quotes; a run of other bytes, which would break the line
  // or reach a terminal raw, goes in $'...' as C escapes, as GNU ls quotes names.
  std::string quoted = "'";
  bool in_quotes = true;
  bool in_escapes = false;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c <= 0x7E) {
      if (in_escapes) quoted += '\'';
      if (!in_quotes) quoted += '\'';
      in_escapes = false;
      in_quotes = true;
      quoted += c == '\'' ? std::string("'\"'\"'") : std::string(1, ch);
      continue;
    }
    if (in_quotes) quoted += '\'';
    if (!in_escapes) quoted += "$'";
    in_quotes = false;
    in_escapes = true;
    static constexpr char named[] = "abtnvfr";  // the escapes of bytes 7 to 13
    if (c >= 7 && c <= 13) {
      quoted += '\\';
      quoted += named[c - 7];
    } else {
      const char octal[] = {'\\', static_cast<char>('0' + (c >> 6)), static_cast<char>('0' + ((c >> 3) & 7)),
                            static_cast<char>('0' + (c & 7)), '\0'};
      quoted += octal;
    }
  }
  return quoted + "'";
}

std::string printable(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7F && b != '\\') {
      out += c;
    } else {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\x%02x", static_cast<unsigned>(b));
      out += esc;
    }
  }
  return out;
}

}  // namespace flashimg
