#include "formats/secrets.h"

#include <string.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <string_view>
#include <utility>
#include <vector>

#include "formats/core_dump.h"

namespace flashimg {

namespace {

// Each row read in the stack's own code.
constexpr nvs_secret_rule rules[] = {
    // The Wi-Fi library (libnet80211) keeps esp_wifi_set_config's station and access point
    // in nvs.net80211: the passwords as 65-byte blobs, the PMKs derived from them, and
    // sta.apinfo, its cache of the station's AP (700 bytes on ESP-IDF 5.5), which holds the
    // password in plain text at offset 36, after the SSID's length and 32 bytes.
    {"the Wi-Fi library", "nvs.net80211", "sta.pswd", "esp_wifi_set_config (libnet80211)"},
    {"the Wi-Fi library", "nvs.net80211", "sta.pmk", "esp_wifi_set_config (libnet80211)"},
    {"the Wi-Fi library", "nvs.net80211", "sta.apinfo", "libnet80211, its cache of the AP it joins"},
    {"the Wi-Fi library", "nvs.net80211", "ap.passwd", "esp_wifi_set_config (libnet80211)"},
    {"the Wi-Fi library", "nvs.net80211", "ap.pmk", "esp_wifi_set_config (libnet80211)"},
    {"the Wi-Fi library", "nvs.net80211", "ap.pmk_info", "esp_wifi_set_config (libnet80211)"},
    // Any other key of the library's that names a password, PSK, PMK, key or certificate:
    // the mesh library's and those of later versions, whatever their prefix.
    {"the Wi-Fi library", "nvs.net80211", "*pass*", "libnet80211, libmesh"},
    {"the Wi-Fi library", "nvs.net80211", "*pswd*", "libnet80211, libmesh"},
    {"the Wi-Fi library", "nvs.net80211", "*psk*", "libnet80211, libmesh"},
    {"the Wi-Fi library", "nvs.net80211", "*pmk*", "libnet80211, libmesh"},
    {"the Wi-Fi library", "nvs.net80211", "*key*", "libnet80211, libmesh"},
    {"the Wi-Fi library", "nvs.net80211", "*cert*", "libnet80211, libmesh"},
    // Bluedroid's bt_config.conf, an INI text in blobs of 1536 bytes, bt_cfg_key0 on: each
    // bonded device's LinkKey and LE_KEY_PENC, PID, PCSRK, LENC, LID, LCSRK, and the
    // adapter's LE_LOCAL_KEY_IRK, IR, DHK and ER. The namespace is the file's path, which
    // esp_bt_config_file_path_update can change, so the keys count in any namespace.
    {"Bluedroid", "bt_config.conf", "*", "config_save (components/bt/common/osi/config.c)"},
    {"Bluedroid", nullptr, "bt_cfg_key*", "config_save (components/bt/common/osi/config.c)"},
    // NimBLE's bond store: our_sec_N and peer_sec_N (LTK, IRK, CSRK), local_irk_N, ead_sec_N,
    // the peers' records (p_dev_rec_N, rpa_rec_N, cccd_sec_N).
    {"NimBLE", "nimble_bond", "*", "ble_store_nvs.c (esp-nimble, nimble/host/store/config)"},
    // ESP-BLE-MESH: mesh/net holds the device key, mesh/nk/ and mesh/ak/ the network and
    // application keys, mesh/p_* a provisioner's; every key of the node's mesh state.
    {"ESP-BLE-MESH", "mesh_core", "*", "bt_mesh_store_* (components/bt/esp_ble_mesh/core/storage/settings.c)"},
    {"ESP-BLE-MESH", "mesh_core_*", "*", "bt_mesh_store_* (components/bt/esp_ble_mesh/core/storage/settings.c)"},
    // OpenThread's settings, keys "OT%02x%02x" (settings key, index): the active and
    // pending operational datasets (network key, PSKc), the SLAAC IID secret key and the SRP
    // client's ECDSA key pair, the keys OpenThread itself counts sensitive.
    {"OpenThread", "openthread", "OT01*", "otPlatSettingsSet (components/openthread/src/port/esp_openthread_settings.c)"},
    {"OpenThread", "openthread", "OT02*", "otPlatSettingsSet (components/openthread/src/port/esp_openthread_settings.c)"},
    {"OpenThread", "openthread", "OT07*", "otPlatSettingsSet (components/openthread/src/port/esp_openthread_settings.c)"},
    {"OpenThread", "openthread", "OT0b*", "otPlatSettingsSet (components/openthread/src/port/esp_openthread_settings.c)"},
    // Matter's factory data: the setup passcode, the SPAKE2+ verifier and salt, the
    // attestation key, the rotating device id's unique id.
    {"Matter", "chip-factory", "pin-code", "ESP32Config (connectedhomeip src/platform/ESP32), esp-matter-mfg-tool"},
    {"Matter", "chip-factory", "verifier", "ESP32Config (connectedhomeip src/platform/ESP32), esp-matter-mfg-tool"},
    {"Matter", "chip-factory", "salt", "ESP32Config (connectedhomeip src/platform/ESP32), esp-matter-mfg-tool"},
    {"Matter", "chip-factory", "dac-key", "ESP32Config (connectedhomeip src/platform/ESP32), esp-matter-mfg-tool"},
    {"Matter", "chip-factory", "device-key", "ESP32Config (connectedhomeip src/platform/ESP32), esp-matter-mfg-tool"},
    {"Matter", "chip-factory", "rd-id-uid", "ESP32Config (connectedhomeip src/platform/ESP32), esp-matter-mfg-tool"},
    // Matter's key-value store: the fabric table (operational keys, NOC chains), group
    // keys, access control, sessions to resume; keys of 15 bytes or more hashed.
    {"Matter", "CHIP_KVS", "*", "KeyValueStoreManagerImpl (connectedhomeip src/platform/ESP32)"},
    // HomeKit: the accessory's long-term Ed25519 key pair and the id it goes with (made anew
    // where acc_id is missing), the paired controllers, the setup code's SRP salt and verifier.
    {"HomeKit", "hap_main", "ltska", "esp_hap_database.c (esp-homekit-sdk)"},
    {"HomeKit", "hap_main", "ltpka", "esp_hap_database.c (esp-homekit-sdk)"},
    {"HomeKit", "hap_main", "acc_id", "esp_hap_database.c (esp-homekit-sdk)"},
    {"HomeKit", "hap_ctrl", "*", "esp_hap_controllers.c (esp-homekit-sdk)"},
    {"HomeKit", "hap_setup", "setup_salt", "the factory NVS, read by esp_hap_database.c (esp-homekit-sdk)"},
    {"HomeKit", "hap_setup", "setup_verifier", "the factory NVS, read by esp_hap_database.c (esp-homekit-sdk)"},
    // RainMaker's node credentials in the factory partition: the MQTT client key and
    // certificate, and the random bytes its proof of possession is made from.
    {"RainMaker", "rmaker_creds", "client_key", "esp_rmaker_claim.c, esp_rmaker_client_data.c (esp-rainmaker)"},
    {"RainMaker", "rmaker_creds", "client_cert", "esp_rmaker_claim.c, esp_rmaker_client_data.c (esp-rainmaker)"},
    {"RainMaker", "rmaker_creds", "random", "esp_rmaker_claim.c, app_wifi.c (esp-rainmaker)"},
};

// Partitions that are a credential or RAM whole, whatever their bytes.
struct partition_rule {
  std::uint8_t type;
  int subtype;              // -1: any
  const char* label;        // nullptr: any
  bool not_nvs;             // only where the partition is not an NVS one
  secret_partition what;
};

constexpr std::uint8_t type_secure_cert = 0x3F;

constexpr partition_rule partition_rules[] = {
    {type_data, subtype_coredump, nullptr, false,
     {"the RAM of the source board at its last crash", "esp_core_dump_to_flash (components/espcoredump)"}},
    // Before ESP-IDF 5.2 OpenThread kept its settings in a partition of its own, in its own
    // flash format (the examples' ot_storage, subtype 0x3a); from 5.2 on in NVS.
    {type_data, -1, "ot_storage", true,
     {"OpenThread's settings, its dataset with the network key", "esp_openthread_flash.c (ESP-IDF before 5.2)"}},
    // The Zigbee stack's own storage, ZBOSS's NVRAM (data/fat) before SDK 2.0, NVS after,
    // in the lib's own namespaces: its network key and link keys.
    {type_data, -1, "zb_storage", false,
     {"the Zigbee stack's network key and link keys", "esp-zigbee-lib (esp-zigbee-sdk)"}},
    {type_data, -1, "zb_fct", false, {"the Zigbee install code and MAC address", "esp_zb_mfg_tool (esp-zigbee-sdk)"}},
    // esp_secure_cert_mgr's device certificate and private key (or the DS peripheral's
    // ciphertext of it), which Matter's attestation and RainMaker's node read.
    {type_secure_cert, -1, "esp_secure_cert", false,
     {"the device's certificate and private key", "esp_secure_cert_mgr (configure_esp_secure_cert.py)"}},
    {type_data, subtype_nvs, "esp_secure_cert", false,
     {"the device's certificate and private key", "esp_secure_cert_mgr (configure_esp_secure_cert.py)"}},
    {type_secure_cert, -1, "pre_prov", false,
     {"the device's certificate and private key", "esp_secure_cert_mgr (its legacy partition)"}},
};

// Whether text matches pattern whole, '*' standing for any run of characters.
bool matches(std::string_view pattern, std::string_view text) {
  const std::size_t star = pattern.find('*');
  if (star == std::string_view::npos) return pattern == text;
  if (text.substr(0, star) != pattern.substr(0, star)) return false;
  const std::string_view rest = pattern.substr(star + 1);
  for (std::size_t from = star; from <= text.size(); ++from) {
    if (matches(rest, text.substr(from))) return true;
  }
  return false;
}

// A key's words: runs of letters and digits, a capital after a small letter starting a new
// one, so that "wifi_pass", "api-token" and "apiKey" each end in a word of their own; each
// of 32 characters at most given to each, lowercase, until it returns true (a longer one is
// no secret word). The characters are the C locale's, as the run's are.
template <class F>
bool any_word(std::string_view key, F each) {
  const auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  const auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  std::array<char, 32> word;
  std::size_t length = 0;
  const auto given = [&] { return length <= word.size() && each(std::string_view(word.data(), length)); };
  char last = 0;
  for (const char c : key) {
    const bool alnum = lower(c) || upper(c) || (c >= '0' && c <= '9');
    const bool starts = alnum && upper(c) && lower(last);
    if ((!alnum || starts) && length > 0) {
      if (given()) return true;
      length = 0;
    }
    if (alnum) {
      if (length < word.size()) word[length] = upper(c) ? static_cast<char>(c - 'A' + 'a') : c;
      ++length;
    }
    last = c;
  }
  return length > 0 && given();
}

// A rule's pattern, where its first '*' is known without a look: every item of every NVS
// partition a run reads is matched against all of them.
struct pattern {
  std::string_view text;
  std::size_t star = std::string_view::npos;
  constexpr pattern() = default;
  constexpr pattern(const char* p) : text(p == nullptr ? "" : p), star(text.find('*')) {}
  bool matches(std::string_view s) const {
    if (star == std::string_view::npos) return text == s;
    return s.substr(0, star) == text.substr(0, star) && flashimg::matches(text.substr(star), s.substr(star));
  }
};

struct rule_patterns {
  bool any_namespace = false;
  pattern name_space, key;
};

constexpr std::array<rule_patterns, std::size(rules)> patterns = [] {
  std::array<rule_patterns, std::size(rules)> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = {rules[i].name_space == nullptr, rules[i].name_space, rules[i].key};
  return out;
}();

// The rules of each namespace named whole, so that an item is held only to its own
// namespace's; then the others (a namespace pattern, or any namespace). Built once.
struct rules_by_namespace {
  std::vector<std::pair<std::string_view, std::vector<const rule_patterns*>>> named;
  std::vector<const rule_patterns*> others;
};

const rules_by_namespace& by_namespace() {
  static const rules_by_namespace index = [] {
    rules_by_namespace out;
    for (const rule_patterns& r : patterns) {
      if (r.any_namespace || r.name_space.star != std::string_view::npos) {
        out.others.push_back(&r);
        continue;
      }
      auto at = std::find_if(out.named.begin(), out.named.end(), [&](const auto& n) { return n.first == r.name_space.text; });
      if (at == out.named.end()) at = out.named.insert(out.named.end(), {r.name_space.text, {}});
      at->second.push_back(&r);
    }
    return out;
  }();
  return index;
}

// An app's keys say what they hold in a word of their own: api_token, wifi_pw, but not
// keyboard_map or passive.
constexpr std::string_view secret_words[] = {
    "pass",     "passwd",  "password", "passwords", "passphrase", "passkey",     "passcode",     "pwd",
    "pswd",     "pw",      "psk",      "pmk",       "secret",     "secrets",     "token",        "tokens",
    "key",      "keys",    "apikey",   "apikeys",   "privkey",    "cert",        "certs",        "certificate",
    "certificates", "crt", "priv",     "private",   "credential", "credentials", "creds",        "jwt",
    "bearer",   "eap"};

// A PEM private key, whatever the key it is kept under: "-----BEGIN PRIVATE KEY-----", or
// RSA, EC, ENCRYPTED, OPENSSH.
constexpr std::string_view private_key_marker = " PRIVATE KEY-----";
static_assert(private_key_marker.size() == private_key_marker_size);

bool item_holds_private_key(const nvs::item& it) {
  if (it.type == nvs::type_string) return it.text.find(private_key_marker) != std::string::npos;
  if (it.is_integer() || it.is_float()) return false;
  return holds_private_key(it.value);
}

}  // namespace

bool holds_private_key(std::span<const std::uint8_t> bytes) {
  // glibc's memmem: a file is looked through at memory's speed. It takes no null pointer,
  // which an empty span may hold.
  if (bytes.size() < private_key_marker.size()) return false;
  return ::memmem(bytes.data(), bytes.size(), private_key_marker.data(), private_key_marker.size()) != nullptr;
}

bool names_secret(std::string_view name) {
  // The secret words by their length, so that a word is compared with those of its own only,
  // and the letters they start with by length: most words of most keys (every item of a
  // partition is asked about) start with none of them.
  struct words_by_length {
    std::vector<std::vector<std::string_view>> words;
    std::vector<std::uint32_t> first_letters;  // bit c - 'a'
  };
  static const words_by_length by_length = [] {
    words_by_length out;
    for (const std::string_view w : secret_words) {
      if (out.words.size() <= w.size()) {
        out.words.resize(w.size() + 1);
        out.first_letters.resize(w.size() + 1);
      }
      out.words[w.size()].push_back(w);
      out.first_letters[w.size()] |= std::uint32_t{1} << (w[0] - 'a');
    }
    return out;
  }();
  return any_word(name, [](std::string_view w) {
    if (w.size() >= by_length.words.size() || w[0] < 'a' || w[0] > 'z' ||
        (by_length.first_letters[w.size()] >> (w[0] - 'a') & 1) == 0) {
      return false;
    }
    const std::vector<std::string_view>& same = by_length.words[w.size()];
    return std::find(same.begin(), same.end(), w) != same.end();
  });
}

std::span<const nvs_secret_rule> nvs_secret_rules() { return rules; }

bool is_secret(const nvs::item& it) {
  const rules_by_namespace& index = by_namespace();
  for (const auto& [name, named] : index.named) {
    if (name != it.name_space) continue;
    for (const rule_patterns* r : named) {
      if (r->key.matches(it.key)) return true;
    }
  }
  for (const rule_patterns* r : index.others) {
    if (!r->any_namespace && (it.name_space.empty() || !r->name_space.matches(it.name_space))) continue;
    if (r->key.matches(it.key)) return true;
  }
  return names_secret(it.key) || item_holds_private_key(it);
}

namespace_secrets::namespace_secrets(std::string name_space) : name_space_(std::move(name_space)) {
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    const rule_patterns& r = patterns[i];
    if (r.any_namespace || (!name_space_.empty() && r.name_space.matches(name_space_))) rules_.push_back(i);
  }
}

bool namespace_secrets::holds(const nvs::item& it) const {
  for (const std::size_t i : rules_) {
    if (patterns[i].key.matches(it.key)) return true;
  }
  return names_secret(it.key) || item_holds_private_key(it);
}

const secret_partition* find_secret_partition(const esp_partition_info_t& e) {
  for (const partition_rule& r : partition_rules) {
    if (e.type != r.type || (r.subtype >= 0 && e.subtype != r.subtype)) continue;
    if (r.label != nullptr && label_text(e) != r.label) continue;
    if (r.not_nvs && e.type == type_data && e.subtype == subtype_nvs) continue;
    return &r.what;
  }
  return nullptr;
}

}  // namespace flashimg
