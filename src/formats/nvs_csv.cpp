#include "formats/nvs_csv.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/bytes.h"
#include "base/quoting.h"
#include "formats/nvs_report.h"

namespace flashimg {

namespace {

// A field as Python's csv module reads it back: quoted where it holds a comma, a quote or a
// line break, or starts with '#' (the generator drops every line that starts with one), its
// quotes doubled.
std::string field(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos && !text.starts_with('#') &&
      (text.empty() || (text.front() != ' ' && text.back() != ' '))) {
    return text;
  }
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// Whether text is UTF-8 as Python decodes it: no overlong forms, no surrogates, nothing past
// U+10FFFF.
bool is_utf8(const std::string& text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    std::size_t n = b < 0x80 ? 1 : b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
    if (n == 0 || i + n > text.size()) return false;
    std::uint32_t cp = n == 1 ? b : n == 2 ? b & 0x1F : n == 3 ? b & 0x0F : b & 0x07;
    for (std::size_t k = 1; k < n; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n;
  }
  return true;
}

// Text the generator reads back byte for byte from a CSV field: it opens the file as UTF-8
// text with universal newlines (a carriage return reads as a line feed), and drops every
// line that starts with '#' before the csv module joins a quoted field's lines. Tabs, line
// feeds and other control bytes (but NUL, which no string holds) come back as written.
bool csv_text(const std::string& text) {
  if (!is_utf8(text) || text.find('\r') != std::string::npos) return false;
  for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1)) {
    if (at + 1 < text.size() && text[at + 1] == '#') return false;
  }
  return true;
}

// A key or namespace name the generator writes as it reads it: it checks the length in
// characters but copies the UTF-8 bytes into the entry's 16, so only ASCII is safe.
bool csv_name(const std::string& name) {
  return name.size() <= 15 && csv_text(name) &&
         std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// A comment line: what it says, on one line.
std::string comment(const std::string& text) { return "# " + printable(text) + "\n"; }

std::string hex_of(const std::string& text) {
  return hex_bytes(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace

nvs_csv::nvs_csv(const std::string& label, bool show_secrets) : label_(label), show_secrets_(show_secrets) {}

// The rows of the namespace name, created in the order the namespaces come.
nvs_csv::group& nvs_csv::group_of(const std::string& name) {
  for (group& g : groups_) {
    if (g.name == name) return g;
  }
  groups_.push_back({name, {}, false});
  return groups_.back();
}

void nvs_csv::add(const nvs::item& it) {
  const std::string ns_key = it.qualified_key();
  if (it.name_space.empty()) {
    loose_ += comment(it.key + ": in namespace #" + std::to_string(it.ns_index) +
                      ", which the namespace table does not name, so no app opens it");
    return;
  }
  if (!csv_name(it.name_space)) {
    loose_ += comment(ns_key + ": in namespace " + it.name_space + " (" + hex_of(it.name_space) +
                      "), a name the generator cannot write back (more than 15 bytes, or not ASCII text)");
    return;
  }
  group& g = group_of(it.name_space);
  std::string& rows = g.rows;
  if (!csv_name(it.key)) {
    rows += comment(ns_key + ": a key (" + hex_of(it.key) +
                    ") the generator cannot write back (more than 15 bytes, or not ASCII text)");
    return;
  }
  const std::string key = field(it.key);
  // The generator writes its own blank sta.apinfo, sta.pmk and sta.apsw after the first of
  // sta.ssid and sta.pswd, and ap.pmk_info from ap.ssid, ap.passwd and ap.authmode; a copy of
  // ours would stand beside them, and the app would read one or the other. The Wi-Fi library
  // fills these caches anew from the SSID and password.
  if (it.name_space == "nvs.net80211" &&
      (it.key == "sta.apinfo" || it.key == "sta.pmk" || it.key == "sta.apsw" || it.key == "ap.pmk_info")) {
    rows += comment(ns_key + ": left out, the generator writes its own");
    return;
  }
  if (is_secret(it) && !show_secrets_) {
    ++secrets_left_out_;
    rows += comment(ns_key + ": a secret of " + std::to_string(it.size) + " bytes, left out");
    return;
  }
  if (it.is_integer()) {
    g.data = true;
    rows += key + ",data," + nvs::type_name(it.type) + "," +
            (it.is_signed() ? std::to_string(it.signed_value()) : std::to_string(it.bits)) + "\n";
  } else if (it.is_float()) {
    char bits[24];
    std::snprintf(bits, sizeof bits, "0x%0*llx", static_cast<int>(2 * it.width()),
                  static_cast<unsigned long long>(it.bits));
    rows += comment(ns_key + ": a " + nvs::type_name(it.type) + " (bits " + bits + "), which the generator cannot write");
  } else if (it.type == nvs::type_string) {
    if (!csv_text(it.text)) {
      rows += comment(ns_key + ": a string the generator cannot read back from a CSV (a carriage return, bytes that "
                               "are not UTF-8, or a line that starts with '#'): " + hex_of(it.text));
      return;
    }
    g.data = true;
    rows += key + ",data,string," + field(it.text) + "\n";
  } else {
    g.data = true;
    rows += key + ",data,hex2bin," + hex_bytes(it.value) + "\n";
  }
}

std::string nvs_csv::text() const {
  std::string head = "# partition " + printable(label_);
  if (secrets_left_out_ > 0) {
    head += " (" + std::to_string(secrets_left_out_) + (secrets_left_out_ == 1 ? " secret" : " secrets") +
            " left out: --show-secrets writes them)";
  }
  std::string out = head + "\nkey,type,encoding,value\n";
  // Each namespace once, its items under it: the generator writes every data row into the
  // namespace it created last, whatever namespace row came before.
  for (const group& g : groups_) {
    if (g.data) out += field(g.name) + ",namespace,,\n";
    out += g.rows;
  }
  return out + loose_;
}

}  // namespace flashimg
