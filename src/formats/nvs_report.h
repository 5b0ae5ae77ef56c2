// What an NVS partition carries, as people and scripts are told it: the lines of --verbose
// (its pages, namespaces, the source board's Wi-Fi station and RF calibration, the app's
// keys), the warnings (damaged, encrypted) and the --nvs listing, one line per item.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/byte_source.h"
#include "base/warning.h"
#include "formats/nvs.h"
#include "formats/secrets.h"

namespace flashimg {

// The nvs_flash code that reads a partition: the one built into the app that boots.
struct nvs_app {
  nvs::nvs_code code;  // the newest where no app says its version
  std::string from;    // "partition 'factory' at 0x10000"; "" where no app boots or says
};

struct nvs_findings {
  nvs_app app;
  nvs::contents contents;
  std::uint64_t floats = 0;                  // float and double items
  std::vector<std::pair<std::string, std::size_t>> keys;  // items per namespace, in the table's order
  std::optional<std::string> station_ssid;   // nvs.net80211 sta.ssid
  bool station_password = false;             // nvs.net80211 sta.pswd, set
  std::vector<std::string> credentials;      // "namespace key" of every secret that is set
  std::optional<std::string> calibration_mac;  // phy cal_mac, as aa:bb:cc:dd:ee:ff
};

// Reads the NVS partition [offset, offset + size) of dump; calls each, when given, for every
// item in the order stored.
nvs_findings survey_nvs(const byte_source& dump, std::uint64_t offset, std::uint64_t size,
                        const std::function<void(const nvs::item&)>& each = {}, const nvs_app& app = {});

// where names the partition ("partition 'nvs' at 0x9000"); each detail is one sentence.
std::vector<warning> nvs_warnings(const std::string& where, const nvs_findings& f);
std::vector<std::string> nvs_details(const std::string& where, const nvs_findings& f);

// One line of --nvs, without its newline: label, namespace, key, type and value, separated
// by tabs. Label, namespace, key and a string's text are quoted as names are; integers are
// decimal; a blob is its length, ':' and its first 16 bytes in hex; a secret is
// "<secret: N bytes>" unless show_secrets, and then whole: a blob in full hex, followed by
// " (text 'T')" where its bytes are printable text padded with NULs.
std::string nvs_line(const std::string& label, const nvs::item& it, bool show_secrets);

}  // namespace flashimg
