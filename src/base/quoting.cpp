#include "base/quoting.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace flashimg {

namespace {

bool utf8_shown = false;

// Characters that print nothing or that a terminal acts on: bidirectional controls, zero
// widths, separators, tags.
bool acted_on(std::uint32_t cp) {
  return cp < 0xA0 || cp == 0x061C || (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) ||
         (cp >= 0x2060 && cp <= 0x206F) || cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB) ||
         (cp >= 0xFDD0 && cp <= 0xFDEF) || (cp & 0xFFFE) == 0xFFFE || (cp >= 0xE0000 && cp <= 0xE007F);
}

// The length of a valid UTF-8 sequence at at whose character prints, else 0.
std::size_t utf8_char(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  std::uint32_t cp = 0;
  unsigned char low = 0x80, high = 0xBF;  // the second byte's range
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, cp = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;  // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, cp = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing past U+10FFFF
  } else {
    return 0;
  }
  if (text.size() - at < length || byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i) & 0x3F);
  }
  return acted_on(cp) ? 0 : length;
}

bool shell_safe(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("@%+=:,./_-").find(c) != std::string_view::npos;
}

}  // namespace

void show_utf8(bool on) { utf8_shown = on; }
bool showing_utf8() { return utf8_shown; }

std::size_t printable_at(std::string_view text, std::size_t at) {
  if (at >= text.size()) return 0;
  const auto c = static_cast<unsigned char>(text[at]);
  if (c >= 0x20 && c <= 0x7E) return 1;
  return utf8_shown ? utf8_char(text, at) : 0;
}

std::string shell_quote(const std::string& text) {
  bool safe = !text.empty();
  for (std::size_t i = 0; safe && i < text.size();) {
    const std::size_t n = printable_at(text, i);
    safe = n > 1 || (n == 1 && shell_safe(text[i]));
    i += n;
  }
  if (safe) return text;
  // Printable bytes go in single quotes; a run of other bytes, which would break the line
  // or reach a terminal raw, goes in $'...' as C escapes, as GNU ls quotes names.
  std::string quoted = "'";
  bool in_quotes = true;
  bool in_escapes = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    const auto c = static_cast<unsigned char>(ch);
    if (const std::size_t n = printable_at(text, i); n > 0) {
      if (in_escapes) quoted += '\'';
      if (!in_quotes) quoted += '\'';
      in_escapes = false;
      in_quotes = true;
      quoted += c == '\'' ? std::string("'\"'\"'") : text.substr(i, n);
      i += n - 1;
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
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (const std::size_t n = printable_at(text, i); n > 0 && b != '\\') {
      out += text.substr(i, n);
      i += n - 1;
    } else {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\x%02x", static_cast<unsigned>(b));
      out += esc;
    }
  }
  return out;
}

std::string word_list(const std::vector<std::string>& words, std::string_view last_joint) {
  std::string text;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) text += i + 1 == words.size() ? last_joint : ", ";
    text += words[i];
  }
  return text;
}

}  // namespace flashimg
