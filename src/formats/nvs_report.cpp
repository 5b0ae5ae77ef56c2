#include "formats/nvs_report.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>
#include <cstdio>

#include "base/bytes.h"
#include "base/quoting.h"
#include "formats/nvs_storage.h"
#include "formats/secrets.h"

namespace flashimg {

namespace {

constexpr std::string_view wifi_namespace = "nvs.net80211";
constexpr std::string_view phy_namespace = "phy";
// Bytes of a blob that nvs_line prints when the key is not a secret. The length in front of the
// colon is still the full one, so a reader can tell that a longer blob was cut.
constexpr std::size_t listed_head = 16;
constexpr std::size_t ssid_blob_size = 36;  // u32 length, then 32 bytes of SSID

// "#3": a namespace the table does not name.
std::string index_name(unsigned index) {
  std::string name = "#";
  name += std::to_string(index);
  return name;
}

std::string counted(std::uint64_t n, const std::string& one, const std::string& many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Gives the SSID up to its first NUL, whichever way it is stored. A blob of 36 bytes starts with
// its length, which is capped at 32 and at the bytes really held, so a wild length cannot reach
// past the value: length 5, "hello" and 27 zero bytes give "hello". A blob of another size is
// taken as bare SSID bytes.
std::string ssid_of(const nvs::item& it) {
  if (it.type == nvs::type_string) return it.text;
  std::span<const std::uint8_t> bytes = it.value;
  if (it.size == ssid_blob_size && bytes.size() >= 4) {
    const std::uint32_t length = le32(bytes, 0);
    bytes = bytes.subspan(4, std::min<std::size_t>({length, 32, bytes.size() - 4}));
  }
  const auto nul = std::find(bytes.begin(), bytes.end(), std::uint8_t{0});
  return std::string(bytes.begin(), nul);
}

// A value that holds something: a blank board's Wi-Fi keys are there, all 0x00 or all 0xFF.
bool is_set(const nvs::item& it) {
  // An integer counts as set whatever its value, 0 included; the filler test below is for strings
  // and blobs.
  if (it.is_integer()) return true;
  const std::span<const std::uint8_t> bytes =
      it.type == nvs::type_string ? std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(it.text.data()),
                                                                 it.text.size())
                                  : std::span<const std::uint8_t>(it.value);
  const auto all = [&](std::uint8_t b) { return std::all_of(bytes.begin(), bytes.end(), [b](std::uint8_t x) { return x == b; }); };
  // The whole value has to be one filler byte to count as blank: 00 00 is not set, while 00 FF is.
  return !bytes.empty() && !all(0x00) && !all(0xFF);
}

// What the survey keeps from one item to the next: the items come a namespace at a time,
// so what it takes of their namespace is worked out again only where that changes.
struct last_namespace {
  bool known = false;
  std::uint8_t index = 0;
  std::string name;      // the items' name_space
  std::size_t keys = 0;  // its place in f.keys
  bool wifi = false, phy = false;
  std::optional<namespace_secrets> secrets;
};

// A name of a few bytes compared in place: a call to memcmp for each item cost more.
bool same_name(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

void note(nvs_findings& f, const nvs::item& it, last_namespace& last) {
  if (!last.known || last.index != it.ns_index || !same_name(last.name, it.name_space)) {
    const std::string ns = it.name_space.empty() ? index_name(it.ns_index) : it.name_space;
    const auto at = std::find_if(f.keys.begin(), f.keys.end(), [&](const auto& k) { return k.first == ns; });
    last.keys = static_cast<std::size_t>(at - f.keys.begin());
    if (last.keys == f.keys.size()) f.keys.emplace_back(ns, 0);
    last.known = true;
    last.index = it.ns_index;
    last.name = it.name_space;
    last.wifi = it.name_space == wifi_namespace;
    last.phy = it.name_space == phy_namespace;
    last.secrets.emplace(it.name_space);
  }
  ++f.keys[last.keys].second;
  if (last.wifi && it.key == "sta.ssid" && is_set(it)) f.station_ssid = ssid_of(it);
  if (last.wifi && it.key == "sta.pswd") f.station_password = is_set(it);
  if (last.phy && it.key == "cal_mac" && it.value.size() >= 6) {
    f.calibration_mac = hex_bytes(std::span<const std::uint8_t>(it.value).first(6), ":");
  }
  if (last.secrets->holds(it) && is_set(it)) f.credentials.push_back(f.keys[last.keys].first + " " + it.key);
}

// Namespaces whose contents nvs_details describes in words of their own; the keys of the others
// are reported as an app's.
bool known_namespace(const std::string& ns) { return ns == wifi_namespace || ns == phy_namespace; }

}  // namespace

nvs_findings survey_nvs(const byte_source& dump, std::uint64_t offset, std::uint64_t size,
                        const std::function<void(const nvs::item&)>& each, const nvs_app& app) {
  nvs_findings f;
  f.app = app;
  // Namespaces without an item still show, in the table's order.
  last_namespace last;
  f.contents = nvs::read(
      dump, offset, size,
      [&](const nvs::item& it) {
        note(f, it, last);
        if (it.is_float()) ++f.floats;
        if (each) each(it);
      },
      app.code);
  std::vector<std::pair<std::string, std::size_t>> ordered;
  for (const auto& entry : f.contents.namespaces) {
    const std::string& name = entry.first;
    if (std::any_of(ordered.begin(), ordered.end(), [&](const auto& k) { return k.first == name; })) continue;
    const auto found = std::find_if(f.keys.begin(), f.keys.end(), [&](const auto& k) { return k.first == name; });
    ordered.emplace_back(name, found == f.keys.end() ? 0 : found->second);
  }
  for (const auto& k : f.keys) {
    if (std::none_of(ordered.begin(), ordered.end(), [&](const auto& o) { return o.first == k.first; })) {
      ordered.push_back(k);
    }
  }
  f.keys = std::move(ordered);
  return f;
}

std::vector<warning> nvs_warnings(const std::string& where, const nvs_findings& f) {
  const nvs::contents& c = f.contents;
  std::vector<warning> out;
  if (c.startup_failure == nvs::never_returns && !c.encrypted()) {
    out.push_back({"nvs.startup-fails", "NVS " + where + " makes the app's nvs_flash_init never return (" +
                                            c.startup_failure_why + "): the app hangs at start-up until a "
                                            "watchdog, if any, resets it"});
    return out;
  }
  if (!c.startup_failure.empty() && !c.encrypted()) {
    out.push_back({"nvs.startup-fails", "NVS " + where + " makes the app's nvs_flash_init fail with " +
                                            c.startup_failure + " (" + c.startup_failure_why +
                                            "): the usual app then erases the whole partition (nvs_flash_erase), "
                                            "so the clone starts with none of its settings"});
    return out;
  }
  if (!c.formatted()) return out;
  if (c.encrypted()) {
    out.push_back({"nvs.encrypted", "NVS " + where + " is encrypted (its page headers check out, none of its " +
                  counted(c.entries_bad_crc, "written entry", "written entries") +
                  " does): its keys are in the nvs_keys partition and the source board's eFuses, so "
                  "the target reads nothing of it"});
    return out;
  }
  std::vector<std::string> faults;
  if (c.entries_bad_crc) faults.push_back(counted(c.entries_bad_crc, "entry", "entries") + " whose CRC fails");
  if (c.entries_bad_span) {
    faults.push_back(counted(c.entries_bad_span, "entry", "entries") + " whose type, span or size start-up refuses");
  }
  if (c.entries_hidden) {
    faults.push_back(counted(c.entries_hidden, "entry", "entries") + " that an integer's span hides");
  }
  if (c.values_lost) {
    faults.push_back(counted(c.values_lost, "value", "values") + " whose data fails its CRC or misses chunks");
  }
  if (c.pages_marked_corrupt) faults.push_back(counted(c.pages_marked_corrupt, "page", "pages") + " marked corrupt");
  if (c.pages_not_nvs) {
    faults.push_back(counted(c.pages_not_nvs, "page", "pages") + " that " +
                     (c.pages_not_nvs == 1 ? "is neither erased nor an NVS page" : "are neither erased nor NVS pages"));
  }
  if (c.active_page_lost) {
    out.push_back({"nvs.active-page-lost", "NVS " + where +
                                               " has a page left freeing by a cut write: start-up copies it anew over "
                                               "the active page, so the items of the active page are lost"});
  }
  for (const std::string& key : c.blobs_lost) {
    out.push_back({"nvs.blob-lost", "NVS " + where + " holds the blob " + printable(key) +
                                        " whose chunks do not add up to its index (a rewrite cut short): start-up "
                                        "erases it, so the app reads no value for it"});
  }
  for (const std::string& key : c.blobs_unreadable) {
    out.push_back({"nvs.blob-unreadable",
                   "NVS " + where + " holds the blob " + printable(key) +
                       " in both formats, a version-1 blob of another size after the version-2 one: the app's ESP-IDF " +
                       printable(f.app.code.version) +
                       " sizes it by the version-1 blob and fails its nvs_get_blob (ESP_FAIL), so it reads no value "
                       "for it (5.1.7, 5.2.7, 5.3.5, 5.4.4, 5.5.2 and 6.0 read the version-2 one)"});
  }
  for (const std::string& key : c.first_reads_fail) {
    out.push_back({"nvs.first-read-fails",
                   "NVS " + where + " holds " + printable(key) +
                       " whose copy the app reads first fails its data CRC: the app's first read of it gets nothing "
                       "(ESP_ERR_NVS_NOT_FOUND, and that copy is erased), a later one an older copy"});
  }
  if (f.floats + c.floats_erased > 0 && !f.app.code.floats) {
    out.push_back({"nvs.float-unknown",
                   "NVS " + where + " holds " +
                       counted(f.floats + c.floats_erased, "float or double entry", "float or double entries") +
                       ", which the app's ESP-IDF " + f.app.code.version + " does not know: " +
                       (f.app.code.header_checks ? "its start-up erases them" : "it cannot read them")});
  }
  if (faults.empty()) return out;
  std::string list;
  for (std::size_t i = 0; i < faults.size(); ++i) {
    list += (i == 0 ? "" : i + 1 == faults.size() ? " and " : ", ") + faults[i];
  }
  out.push_back({"nvs.damaged", "NVS " + where + " has " + list + ": the app drops them at start-up, so settings may be lost"});
  return out;
}

std::vector<std::string> nvs_details(const std::string& where, const nvs_findings& f) {
  const nvs::contents& c = f.contents;
  const std::string head = "NVS " + where + ": ";
  if (!c.formatted()) {
    if (c.pages_not_nvs == 0) return {head + "erased (" + counted(c.pages, "page", "pages") + "): it holds nothing"};
    if (c.pages_newer_version > 0) {
      return {head + counted(c.pages_newer_version, "page", "pages") + " of an NVS version newer than the app's " +
              "ESP-IDF reads: its nvs_flash_init fails (ESP_ERR_NVS_NEW_VERSION_FOUND)"};
    }
    return {head + "not NVS-formatted (no page has an NVS header): ESP-IDF takes its pages for free ones, so the "
                   "app starts with it empty"};
  }
  std::string pages = counted(c.pages_in_use, "page", "pages") + " of " + std::to_string(c.pages) + " in use (" +
                      (c.version_1_pages && c.version_2_pages ? "versions 1 and 2"
                       : c.version_1_pages                    ? "version 1"
                                                              : "version 2") +
                      ")";
  if (c.encrypted()) return {head + pages + ", encrypted: nothing of it reads without the source board's keys"};
  std::string spaces;
  for (const auto& [name, n] : f.keys) {
    spaces += (spaces.empty() ? "" : ", ") + printable(name) + " (" + counted(n, "key", "keys") + ")";
  }
  std::vector<std::string> out = {head + pages + "; namespaces: " + (spaces.empty() ? "none" : spaces)};
  if (!c.unreadable_keys.empty()) {
    std::string keys;
    for (const std::string& k : c.unreadable_keys) keys += (keys.empty() ? "" : ", ") + printable(k);
    out.push_back(head + counted(c.unreadable_keys.size(), "key", "keys") +
                  " that no app can read (bytes after the key's NUL, which the lookup's hash covers): " + keys);
  }
  std::vector<std::string> carried;
  if (f.station_ssid) {
    carried.push_back("the Wi-Fi station '" + printable(*f.station_ssid) + "' " +
                      (f.station_password ? "with its password" : "without a password"));
  }
  if (f.calibration_mac) carried.push_back("the RF calibration made on MAC " + *f.calibration_mac);
  if (!f.credentials.empty()) {
    std::string names;
    for (const std::string& c : f.credentials) names += (names.empty() ? "" : ", ") + printable(c);
    carried.push_back(counted(f.credentials.size(), "credential", "credentials") + " (" + names + ")");
  }
  for (const auto& [name, n] : f.keys) {
    // A namespace whose keys were all erased carries nothing.
    if (!known_namespace(name) && n > 0) carried.push_back(counted(n, "key", "keys") + " of app namespace " + printable(name));
  }
  std::string text;
  for (const std::string& s : carried) text += (text.empty() ? "" : ", ") + s;
  out.push_back(head + "the clone carries " + (text.empty() ? "no Wi-Fi station, RF calibration or app keys" : text));
  out.push_back(head + "read as " +
                (f.app.from.empty() ? std::string("the newest ESP-IDF's nvs_flash reads it (no app that boots says its version)")
                                    : "ESP-IDF " + printable(f.app.code.version) + "'s nvs_flash reads it (the app in " +
                                          f.app.from + ")") +
                ", which " + (f.app.code.header_checks ? "checks each entry's type, span and size" : "checks each entry's CRC only") +
                (f.app.code.blob_checks ? " and each blob index against its chunks" : "") +
                (f.app.code.floats ? ", and reads float and double entries" : ""));

  return out;
}

std::string nvs_line(const std::string& label, const nvs::item& it, bool show_secrets) {
  std::string value;
  const bool secret = is_secret(it);
  if (secret && !show_secrets) {
    value = "<secret: " + counted(it.value_size(), "byte", "bytes") + ">";
  } else if (it.is_integer()) {
    value = it.is_signed() ? std::to_string(it.signed_value()) : std::to_string(it.bits);
  } else if (it.is_float()) {
    // As many digits as bring the same value back.
    char text[40];
    if (it.width() == sizeof(float)) {
      float f = 0;
      const std::uint32_t b = static_cast<std::uint32_t>(it.bits);
      std::memcpy(&f, &b, sizeof f);
      std::snprintf(text, sizeof text, "%.9g", static_cast<double>(f));
    } else {
      double d = 0;
      std::memcpy(&d, &it.bits, sizeof d);
      std::snprintf(text, sizeof text, "%.17g", d);
    }
    value = text;
  } else if (it.type == nvs::type_string) {
    value = shell_quote(it.text);
  } else if (secret) {
    // A secret shown is shown whole; a password blob is text padded with NULs.
    value = std::to_string(it.size) + ":" + hex_bytes(it.value);
    const auto end = std::find(it.value.begin(), it.value.end(), std::uint8_t{0});
    const bool padded = std::all_of(end, it.value.end(), [](std::uint8_t b) { return b == 0; });
    const bool printable_text = end != it.value.begin() && std::all_of(it.value.begin(), end, [](std::uint8_t b) {
      return b >= 0x20 && b <= 0x7E;
    });
    if (padded && printable_text) value += " (text " + shell_quote(std::string(it.value.begin(), end)) + ")";
  } else {
    const std::span<const std::uint8_t> bytes = it.value;
    value = std::to_string(it.size) + ":" + hex_bytes(bytes.first(std::min(bytes.size(), listed_head)));
  }
  const std::string ns = it.name_space.empty() ? index_name(it.ns_index) : shell_quote(it.name_space);
  return shell_quote(label) + "\t" + ns + "\t" + shell_quote(it.key) + "\t" + nvs::type_name(it.type) + "\t" + value;
}

}  // namespace flashimg
