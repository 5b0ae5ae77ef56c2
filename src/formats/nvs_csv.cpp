#include "formats/nvs_csv.h"

#include <cstdio>
#include <cstring>

#include "base/bytes.h"
#include "base/quoting.h"
#include "formats/nvs_report.h"

namespace flashimg {

namespace {

// A field as Python's csv module reads it back: quoted where it holds a comma, a quote or a
// line break, its quotes doubled.
std::string field(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos && (text.empty() || (text.front() != ' ' && text.back() != ' '))) {
    return text;
  }
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// Text the generator writes back byte for byte: UTF-8 without control bytes, nothing that
// could start a comment line.
bool writable_text(const std::string& text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7F) return false;
    std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > text.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

// A comment line: what it says, on one line.
std::string comment(const std::string& text) { return "# " + printable(text) + "\n"; }

}  // namespace

nvs_csv::nvs_csv(const std::string& label, bool show_secrets) : label_(label), show_secrets_(show_secrets) {}

void nvs_csv::add(const nvs::item& it) {
  const std::string key = field(it.key);
  // The generator takes a line that starts with '#' for a comment.
  if (it.key.starts_with("#") || it.name_space.starts_with("#")) {
    rows_ += comment(it.name_space + " " + it.key + ": a name that starts with '#', which the generator reads as a comment");
    return;
  }
  if (it.name_space.empty()) {
    rows_ += comment(it.key + ": in namespace #" + std::to_string(it.ns_index) +
                     ", which the namespace table does not name, so no app opens it");
    return;
  }
  // The generator writes its own blank sta.apinfo, sta.pmk and sta.apsw after the first of
  // sta.ssid and sta.pswd, and ap.pmk_info from ap.ssid, ap.passwd and ap.authmode; a copy of
  // ours would stand beside them, and the app would read one or the other. The Wi-Fi library
  // fills these caches anew from the SSID and password.
  if (it.name_space == "nvs.net80211" &&
      (it.key == "sta.apinfo" || it.key == "sta.pmk" || it.key == "sta.apsw" || it.key == "ap.pmk_info")) {
    rows_ += comment(it.name_space + " " + it.key + ": left out, the generator writes its own");
    return;
  }
  if (is_secret(it) && !show_secrets_) {
    ++secrets_left_out_;
    rows_ += comment(it.name_space + " " + it.key + ": a secret of " + std::to_string(it.size) + " bytes, left out");
    return;
  }
  std::string row;
  if (it.is_integer()) {
    row = key + ",data," + nvs::type_name(it.type) + "," +
          (it.is_signed() ? std::to_string(it.signed_value()) : std::to_string(it.bits));
  } else if (it.is_float()) {
    char bits[24];
    std::snprintf(bits, sizeof bits, "0x%0*llx", static_cast<int>(2 * it.width()),
                  static_cast<unsigned long long>(it.bits));
    rows_ += comment(it.name_space + " " + it.key + ": a " + nvs::type_name(it.type) + " (bits " + bits +
                     "), which the generator cannot write");
    return;
  } else if (it.type == nvs::type_string) {
    if (!writable_text(it.text)) {
      rows_ += comment(it.name_space + " " + it.key + ": a string that is not text the generator writes back (" +
                       hex_bytes(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(it.text.data()),
                                                               it.text.size())) +
                       ")");
      return;
    }
    row = key + ",data,string," + field(it.text);
  } else {
    row = key + ",data,hex2bin," + hex_bytes(it.value);
  }
  if (!in_namespace_ || current_ns_ != it.name_space) {
    rows_ += field(it.name_space) + ",namespace,,\n";
    current_ns_ = it.name_space;
    in_namespace_ = true;
  }
  rows_ += row + "\n";
}

std::string nvs_csv::text() const {
  std::string head = "# partition " + printable(label_);
  if (secrets_left_out_ > 0) {
    head += " (" + std::to_string(secrets_left_out_) + (secrets_left_out_ == 1 ? " secret" : " secrets") +
            " left out: --show-secrets writes them)";
  }
  return head + "\nkey,type,encoding,value\n" + rows_;
}

}  // namespace flashimg
