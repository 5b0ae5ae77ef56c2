/*
 * Builds JSON values as a tree in memory and writes them out recursively as indented text. An
 * object keeps keys and values in two vectors that share one index, so both must grow together.
 * Strings and keys go through the same quoting, which finds bad bytes with the helper that the
 * validity check also uses, so the two agree on what is valid.
 */
#include "base/json.h"

#include <stdexcept>

namespace flashimg::json {

namespace {

// The length of the valid UTF-8 sequence at text[at], or 0 where none starts there.
std::size_t utf8_length(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return 1;
  std::size_t n = 0;
  std::uint32_t code = 0;
  // C0 and C1 could only start overlong two-byte forms, so leads begin at C2; a stray continuation
  // byte, 80 to BF, ends in the final else.
  if (lead >= 0xC2 && lead <= 0xDF) {
    n = 2;
    code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    n = 3;
    code = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    n = 4;
    code = lead & 0x07;
  } else {
    return 0;
  }
  // Callers keep at below text.size(), so the subtraction cannot wrap; a sequence cut off by the
  // end is refused before its missing bytes are read.
  if (text.size() - at < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
    code = code << 6 | (byte(at + i) & 0x3F);
  }
  // E0 80 80 decodes to 0 and is overlong; ED A0 80 decodes to D800, a surrogate.
  const bool overlong = (n == 3 && code < 0x800) || (n == 4 && code < 0x10000);
  const bool surrogate = code >= 0xD800 && code <= 0xDFFF;
  if (overlong || surrogate || code > 0x10FFFF) return 0;
  return n;
}

void indent(std::string& out, int depth) {
  out += '\n';
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

}  // namespace

bool valid_utf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t n = utf8_length(text, at);
    if (n == 0) return false;
    at += n;
  }
  return true;
}

std::string quoted(std::string_view text) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t at = 0; at < text.size();) {
    const auto c = static_cast<unsigned char>(text[at]);
    const std::size_t n = utf8_length(text, at);
    if (n == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD, for a byte that is no character
      // Skipping a single byte lets decoding resume at the next one: C3 28 becomes U+FFFD and then
      // a plain parenthesis.
      ++at;
      continue;
    }
    if (n > 1) {
      // U+2028 and U+2029 are valid JSON, but end a line for JavaScript and some viewers.
      const std::string_view seq = text.substr(at, n);
      out += seq == "\xE2\x80\xA8" ? "\\u2028" : seq == "\xE2\x80\xA9" ? "\\u2029" : std::string(seq);
      at += n;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u00";
          out += digits[c >> 4];
          out += digits[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++at;
  }
  return out + "\"";
}

// A key already present keeps its place and gets the new value. The returned reference holds until
// a later set or push makes items_ reallocate.
value& value::set(const std::string& key, value v) {
  if (kind_ != kind::object) throw std::logic_error("json: set on a value that is no object");
  for (std::size_t i = 0; i < keys_.size(); ++i) {
    if (keys_[i] == key) return items_[i] = std::move(v);
  }
  keys_.push_back(key);
  items_.push_back(std::move(v));
  return items_.back();
}

value& value::push(value v) {
  if (kind_ != kind::array) throw std::logic_error("json: push on a value that is no array");
  items_.push_back(std::move(v));
  return items_.back();
}

const value& value::operator[](const std::string& key) const {
  // Being static, the shared null outlives the call, and looking up a key in it gives null again,
  // so lookups can be chained through absent members.
  static const value none;
  for (std::size_t i = 0; i < keys_.size() && kind_ == kind::object; ++i) {
    if (keys_[i] == key) return items_[i];
  }
  return none;
}

value& value::at(const std::string& key) {
  for (std::size_t i = 0; i < keys_.size() && kind_ == kind::object; ++i) {
    if (keys_[i] == key) return items_[i];
  }
  throw std::logic_error("json: no member " + key);
}

std::string value::text() const {
  std::string out;
  write(out, 0);
  return out + "\n";
}

void value::write(std::string& out, int depth) const {
  switch (kind_) {
    case kind::null: out += "null"; return;
    case kind::boolean: out += boolean_ ? "true" : "false"; return;
    case kind::number:
      // number_ holds the magnitude, so -5 is stored as 5 with negative_ set, and the lowest int64
      // fits too.
      if (negative_) out += '-';
      out += std::to_string(number_);
      return;
    case kind::string: out += quoted(text_); return;
    case kind::array:
    case kind::object: break;
  }
  const bool object = kind_ == kind::object;
  if (items_.empty()) {
    out += object ? "{}" : "[]";
    return;
  }
  out += object ? '{' : '[';
  for (std::size_t i = 0; i < items_.size(); ++i) {
    if (i > 0) out += ',';
    indent(out, depth + 1);
    if (object) {
      out += quoted(keys_[i]);
      out += ": ";
    }
    items_[i].write(out, depth + 1);
  }
  // The closing bracket lines up with the line that opened it, one level left of the items.
  indent(out, depth);
  out += object ? '}' : ']';
}

}  // namespace flashimg::json
