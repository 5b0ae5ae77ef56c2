// A clone that forgets the source board, end to end: --forget-secrets leaves no byte of a
// credential in the image, neither the item the app reads nor an older, damaged or cut copy;
// every stack's credential keys are masked and forgotten alike; the core dump partition and
// the stacks' own storage are erased whole; -v, --json and --nvs say what the image carries.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cli_fixture.h"
#include "json_check.h"
#include "nvs_builder.h"

namespace {

using namespace cli;
using dump_builder::entry;
using bytes = std::vector<std::uint8_t>;
using nvs_builder::page;
using json_check::q;

constexpr std::uint8_t wifi = 1, storage = 2, phy = 3;

// NVS of six pages at 0x9000; the factory app boots; a core dump partition and the Zigbee
// stack's storage (ZBOSS's NVRAM, data/fat) after it.
const std::vector<entry> layout = {
    {"nvs", 1, 2, 0x9000, 0x6000},         {"phy_init", 1, 1, 0xf000, 0x1000},
    {"factory", 0, 0, 0x10000, 0x8000},    {"coredump", 1, 3, 0x18000, 0x4000},
    {"zb_storage", 1, 0x81, 0x1c000, 0x4000},
};
constexpr std::size_t dump_size = 0x20000;

// The board with nvs at 0x9000 and its app built with idf_ver: the NVS code that reads the
// partition is the app's.
bytes board(const bytes& nvs, const std::string& idf_ver = "v5.4", const bytes& coredump = {},
            const bytes& zigbee = {}) {
  dump_builder::board b;
  b.layout = layout;
  b.size = dump_size;
  dump_builder::image app = dump_builder::app_built_with(idf_ver);
  b.images["factory"] = dump_builder::encode(app);
  bytes d = dump_builder::build(b);
  bytes part = nvs;
  part.resize(0x6000, 0xFF);
  dump_builder::put(d, 0x9000, part);
  dump_builder::put(d, 0x18000, coredump);
  dump_builder::put(d, 0x1c000, zigbee);
  return d;
}

bytes text(const std::string& s, std::size_t size = 0) {
  bytes b(s.begin(), s.end());
  if (b.size() < size) b.resize(size, 0);
  return b;
}

// The Wi-Fi library's sta.ssid: the SSID's length, then 32 bytes.
bytes ssid_blob(const std::string& ssid) {
  bytes b = {static_cast<std::uint8_t>(ssid.size()), 0, 0, 0};
  b.insert(b.end(), ssid.begin(), ssid.end());
  b.resize(36, 0);
  return b;
}

// Its sta.apinfo of 700 bytes, as an ESP-IDF 5.5 board keeps it: the SSID as sta.ssid holds
// it, then the password in plain text at offset 36 (64 bytes), then the rest of the AP.
bytes apinfo(const std::string& ssid, const std::string& password) {
  bytes b = ssid_blob(ssid);
  b.insert(b.end(), password.begin(), password.end());
  b.resize(100, 0);
  for (std::size_t i = 100; i < 700; ++i) b.push_back(static_cast<std::uint8_t>(i * 7));
  return b;
}

void erase_entries(page& p, std::size_t first, std::size_t count) {
  for (std::size_t i = first; i < first + count; ++i) p.erase(i);
}

// A board's history: page 0 (full, sequence 0) holds the namespaces, erased older copies of
// sta.pswd, of sta.apinfo (its version-2 chunk and index) and of api_token, a damaged copy
// of wifi_pass (its header's CRC fails), and name and cal_mac; page 1 (active, 1) sta.ssid,
// the copies the app reads of sta.pswd, sta.apinfo (chunks numbered from 128), api_token and
// wifi_pass, boots, and an api_token whose write the power cut before its state was set
// (bytes written, its entries still empty in the bitmap); page 2 is marked corrupt and still
// holds a sta.pswd. Each planted value is unique.
bytes history() {
  page old_page(0, nvs_builder::full);
  old_page.name_space("nvs.net80211", wifi);
  old_page.name_space("storage", storage);
  old_page.name_space("phy", phy);
  erase_entries(old_page, old_page.blob(wifi, "sta.pswd", text("old-sta-pass-A", 65)), 4);
  erase_entries(old_page, old_page.chunk(wifi, "sta.apinfo", 0, apinfo("HomeNet", "old-apinfo-pass-B")), 23);
  old_page.erase(old_page.blob_index(wifi, "sta.apinfo", 700, 1, 0));
  erase_entries(old_page, old_page.string(storage, "api_token", "old-token-C"), 2);
  old_page.break_crc(old_page.string(storage, "wifi_pass", "dmg-wifi-D"));
  old_page.string(storage, "name", "kitchen");
  old_page.blob(phy, "cal_mac", {0x24, 0x0a, 0xc4, 0x12, 0x34, 0x56});
  page now(1);
  now.blob(wifi, "sta.ssid", ssid_blob("HomeNet"));
  now.blob(wifi, "sta.pswd", text("new-sta-pass-E", 65));
  now.chunk(wifi, "sta.apinfo", 128, apinfo("HomeNet", "apinfo-pass-F"));
  now.blob_index(wifi, "sta.apinfo", 700, 1, 128);
  now.string(storage, "api_token", "tok-live-G");
  now.string(storage, "wifi_pass", "wifi-live-H");
  now.integer(storage, 0x04, "boots", 17);
  const std::size_t cut = now.string(storage, "api_token", "cut-write-J");
  now.set_state(cut, 0b11);
  now.set_state(cut + 1, 0b11);
  page marked(2, nvs_builder::corrupt);
  marked.blob(wifi, "sta.pswd", text("corrupt-page-I", 65));
  return nvs_builder::partition({old_page, now, marked}, 0x6000);
}

const std::vector<std::string> history_planted = {"old-sta-pass-A", "old-apinfo-pass-B", "old-token-C", "dmg-wifi-D",
                                                  "new-sta-pass-E", "apinfo-pass-F",     "tok-live-G",  "wifi-live-H",
                                                  "corrupt-page-I", "cut-write-J"};

const std::string history_listing =
    "nvs\tstorage\tname\tstring\tkitchen\n"
    "nvs\tphy\tcal_mac\tblob\t6:240ac4123456\n"
    "nvs\tnvs.net80211\tsta.ssid\tblob\t36:07000000486f6d654e65740000000000\n"
    "nvs\tnvs.net80211\tsta.pswd\tblob\t<secret: 65 bytes>\n"
    "nvs\tnvs.net80211\tsta.apinfo\tblob\t<secret: 700 bytes>\n"
    "nvs\tstorage\tapi_token\tstring\t<secret: 10 bytes>\n"
    "nvs\tstorage\twifi_pass\tstring\t<secret: 11 bytes>\n"
    "nvs\tstorage\tboots\tu32\t17\n";

// The damaged copy and the cut write are gone with the rest; the corrupt page stays one.
const std::string history_warnings = "flashimg: flash.bin: warning: NVS partition 'nvs' at 0x9000 has 1 page marked "
                                     "corrupt: the app drops them at start-up, so settings may be lost\n";

const std::string history_kept =
    "nvs\tstorage\tname\tstring\tkitchen\n"
    "nvs\tphy\tcal_mac\tblob\t6:240ac4123456\n"
    "nvs\tnvs.net80211\tsta.ssid\tblob\t36:07000000486f6d654e65740000000000\n"
    "nvs\tstorage\tboots\tu32\t17\n";

bool generator_runs() { return std::system("python3 -c 'import cryptography' >/dev/null 2>&1") == 0; }

std::string hex(const bytes& b) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (const std::uint8_t x : b) {
    out += digits[x >> 4];
    out += digits[x & 0xF];
  }
  return out;
}

struct forget_case {
  std::string name;
  std::string idf_ver;
  std::function<std::optional<bytes>(const fs::path& dir)> make;  // the NVS partition; nullopt: skip
  std::vector<std::string> planted;        // values found nowhere in the image
  std::set<std::string> forgotten;         // "namespace\tkey" of the items --nvs no longer lists
  std::optional<std::string> listing = {};  // the dump's --nvs, where the case gives it
  std::optional<std::string> kept = {};     // the image's --nvs --show-secrets, where it does
  std::string warnings = "";                // of the image's NVS: its damage left once the copies are gone
};

void PrintTo(const forget_case& c, std::ostream* os) { *os << c.name; }

class Forget : public Cli, public testing::WithParamInterface<forget_case> {
 protected:
  std::vector<std::string> lines(const std::string& listing) {
    std::vector<std::string> out;
    for (std::size_t at = 0; at < listing.size();) {
      const std::size_t end = listing.find('\n', at);
      out.push_back(listing.substr(at, end - at));
      at = end + 1;
    }
    return out;
  }
};

// Nothing of a forgotten item is left in the image: the copy the app reads, its older and
// damaged copies, its version-2 blob's chunks, a write the power cut, a page start-up takes
// for corrupt. The entries go to zeros under their erased states (Page::load and
// PageManager::load read no entry so marked, nor any entry of a corrupt page), so flash
// bits are only cleared, and every other item reads back as it did.
TEST_P(Forget, LeavesNoCopyOfWhatItForgets) {
  const forget_case& c = GetParam();
  const std::optional<bytes> nvs = c.make(dir_);
  if (!nvs) GTEST_SKIP() << "ESP-IDF's NVS generator needs python3 and its cryptography module (python3-cryptography)";
  const bytes d = board(*nvs, c.idf_ver);
  write_bytes(dir_ / "flash.bin", d);
  const result before = run({"--nvs", "--show-secrets", "flash.bin"}, {.unprivileged = true});
  ASSERT_EQ(before.status, 0) << before.err;
  if (c.listing) {
    EXPECT_EQ(run({"--nvs", "flash.bin"}, {.unprivileged = true}).out, *c.listing);
  }
  for (const std::string& s : c.planted) {
    ASSERT_NE(std::search(d.begin(), d.end(), s.begin(), s.end()), d.end()) << s << " is not in the dump";
  }

  const result r = run({"--forget-secrets", "flash.bin"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, c.warnings);
  const bytes image = read_bytes(dir_ / "flash.img");
  ASSERT_EQ(image.size(), dump_size);
  for (const std::string& s : c.planted) {
    EXPECT_EQ(std::search(image.begin(), image.end(), s.begin(), s.end()), image.end()) << s << " is left in the image";
  }
  for (std::size_t i = 0x9000; i < 0xf000; ++i) {
    ASSERT_EQ(image[i] & ~d[i] & 0xFF, 0) << "a bit set at " << i;  // flash clears bits only
  }
  const result after = run({"--nvs", "--show-secrets", "flash.img"}, {.unprivileged = true});
  EXPECT_EQ(after.status, 0) << after.err;
  std::string expected;
  for (const std::string& line : lines(before.out)) {
    const std::size_t type = line.find('\t', line.find('\t', line.find('\t') + 1) + 1);
    if (c.forgotten.count(line.substr(4, type - 4)) == 0) expected += line + "\n";
  }
  EXPECT_EQ(after.out, expected);
  if (c.kept) {
    EXPECT_EQ(after.out, *c.kept);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Boards, Forget,
    testing::Values(
        forget_case{"history", "v5.4", [](const fs::path&) { return std::optional(history()); }, history_planted,
                    {"nvs.net80211\tsta.pswd", "nvs.net80211\tsta.apinfo", "storage\tapi_token", "storage\twifi_pass"},
                    history_listing, history_kept, history_warnings},
        // Before Item::checkHeaderConsistency: the damaged copy is read by its CRC alone.
        forget_case{"history_v4_4", "v4.4.7", [](const fs::path&) { return std::optional(history()); }, history_planted,
                    {"nvs.net80211\tsta.pswd", "nvs.net80211\tsta.apinfo", "storage\tapi_token", "storage\twifi_pass"},
                    history_listing, history_kept, history_warnings},
        // ESP-IDF's own nvs_flash (v5.5.1) wrote it over 200 boots: the station's password
        // in sta.pswd and sta.apinfo, rewritten, garbage-collected (tests/data/nvs/wear-200-boots.bin).
        forget_case{"firmware_written", "v5.5.1",
                    [](const fs::path&) {
                      return std::optional(read_bytes(fs::path(NVS_PARTITIONS_DIR) / "wear-200-boots.bin"));
                    },
                    {"correct horse battery", "LE_LOCAL_KEY_IRK"},
                    {"nvs.net80211\tsta.pswd", "nvs.net80211\tsta.pmk", "nvs.net80211\tsta.apinfo",
                     "nvs.net80211\tap.passwd", "bt_config.conf\tbt_cfg_key0"}},
        // ESP-IDF's generator made it: its blank sta.apinfo and sta.pmk beside sta.pswd, a
        // certificate of 5000 bytes in chunks over two pages.
        forget_case{"generator_made", "v5.4",
                    [](const fs::path& dir) -> std::optional<bytes> {
                      if (!generator_runs()) return std::nullopt;
                      std::string cert;
                      while (cert.size() < 5000) cert += "CERT-PLANTED-L ";
                      cert.resize(5000);
                      write_text(dir / "values.csv", "key,type,encoding,value\n"
                                                     "nvs.net80211,namespace,,\n"
                                                     "sta.ssid,data,hex2bin," + hex(ssid_blob("HomeNet")) + "\n"
                                                     "sta.pswd,data,hex2bin," + hex(text("gen-sta-pass-K", 65)) + "\n"
                                                     "storage,namespace,,\n"
                                                     "client_cert,data,hex2bin," + hex(text(cert)) + "\n"
                                                     "api_token,data,string,gen-token-M\n"
                                                     "mode,data,u8,3\n");
                      const std::string command = "cd '" + dir.string() + "' && PYTHONDONTWRITEBYTECODE=1 PYTHONPATH='" +
                                                  NVS_GENERATOR_DIR +
                                                  "' python3 -m esp_idf_nvs_partition_gen generate values.csv gen.bin "
                                                  "0x6000 >gen.log 2>&1";
                      if (std::system(command.c_str()) != 0) return bytes{};
                      bytes made = read_bytes(dir / "gen.bin");
                      std::filesystem::remove(dir / "gen.bin");
                      std::filesystem::remove(dir / "values.csv");
                      return made;
                    },
                    {"gen-sta-pass-K", "CERT-PLANTED-L", "gen-token-M"},
                    {"nvs.net80211\tsta.pswd", "nvs.net80211\tsta.pmk", "nvs.net80211\tsta.apinfo",
                     "storage\tclient_cert", "storage\tapi_token"}}),
    [](const testing::TestParamInfo<forget_case>& info) { return info.param.name; });

}  // namespace

namespace {

struct rule_case {
  std::string name;
  std::string name_space;
  std::string key;
  std::string type;  // "string", "blob" or "u32"
  std::string value;  // a string's or blob's bytes; a u32 is 1234
  bool secret;
};

void PrintTo(const rule_case& c, std::ostream* os) { *os << c.name; }

class Rules : public Cli, public testing::WithParamInterface<rule_case> {};

// Each stack's credential keys, read in its code (formats/secrets.cpp names where it writes
// each), and an app's keys whose words say secret: masked by --nvs (a masked integer shows
// its width), counted by -v, and erased by --forget-secrets; every other key stays.
TEST_P(Rules, MasksAndForgetsEachStacksCredentials) {
  const rule_case& c = GetParam();
  page p(0, nvs_builder::full);
  p.name_space(c.name_space, 1);
  std::string shown;
  std::string masked;
  if (c.type == "u32") {
    p.integer(1, 0x04, c.key, 1234);
    shown = "1234";
    masked = "<secret: 4 bytes>";
  } else if (c.type == "string") {
    p.string(1, c.key, c.value);
    shown = c.value;
    masked = "<secret: " + std::to_string(c.value.size()) + " bytes>";
  } else {
    p.blob(1, c.key, text(c.value));
    shown = std::to_string(c.value.size()) + ":" + hex(text(c.value.substr(0, 16)));
    masked = "<secret: " + std::to_string(c.value.size()) + " bytes>";
  }
  write_bytes(dir_ / "flash.bin", board(nvs_builder::partition({p}, 0x6000)));
  const std::string head = "nvs\t" + c.name_space + "\t" + c.key + "\t" + c.type + "\t";
  const result r = run({"--nvs", "flash.bin"}, {.unprivileged = true});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, head + (c.secret ? masked : shown) + "\n");
  const result v = run({"-v", "flash.bin"});
  EXPECT_EQ(v.err.find("1 credential (" + c.name_space + " " + c.key + ")") != std::string::npos, c.secret) << v.err;

  const result forgot = run({"--forget-secrets", "flash.bin"});
  EXPECT_EQ(forgot.status, 0) << forgot.err;
  const result left = run({"--nvs", "flash.img"}, {.unprivileged = true});
  EXPECT_EQ(left.out, c.secret ? "" : r.out);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, Rules,
    testing::Values(
        // The Wi-Fi library: its cache of the AP with the password at offset 36, the PMK
        // its AP derives, any other key naming a password or key; not the SSID.
        rule_case{"wifi_apinfo", "nvs.net80211", "sta.apinfo", "blob", "HomeNet and its password", true},
        rule_case{"wifi_ap_pmk_info", "nvs.net80211", "ap.pmk_info", "blob", "pmk-info-bytes", true},
        rule_case{"wifi_mesh_pswd", "nvs.net80211", "mesh.pswd", "string", "value123", true},
        rule_case{"wifi_ssid", "nvs.net80211", "sta.ssid", "blob", "HomeNet", false},
        // Bluedroid's bt_config.conf, in its namespace or another one the app named.
        rule_case{"bluedroid", "bt_config.conf", "bt_cfg_key0", "blob", "[Adapter]\nLE_LOCAL_KEY_IRK = 00", true},
        rule_case{"bluedroid_renamed", "my_bt", "bt_cfg_key1", "blob", "[aa:bb:cc:dd:ee:ff]\nLinkKey = 00", true},
        rule_case{"nimble_our_sec", "nimble_bond", "our_sec_1", "blob", "ltk-irk-csrk", true},
        rule_case{"nimble_peer_record", "nimble_bond", "p_dev_rec_1", "blob", "peer-address", true},
        rule_case{"ble_mesh", "mesh_core", "mesh/nk/0000", "blob", "network-key", true},
        rule_case{"openthread_dataset", "openthread", "OT0100", "blob", "active-dataset", true},
        rule_case{"openthread_srp_key", "openthread", "OT0b00", "blob", "ecdsa-key-pair", true},
        rule_case{"openthread_network_info", "openthread", "OT0300", "blob", "network-info", false},
        rule_case{"matter_passcode", "chip-factory", "pin-code", "u32", "", true},
        rule_case{"matter_verifier", "chip-factory", "verifier", "blob", "spake2p-verifier", true},
        rule_case{"matter_dac_key", "chip-factory", "dac-key", "blob", "attestation-key", true},
        rule_case{"matter_discriminator", "chip-factory", "discriminator", "u32", "", false},
        rule_case{"matter_fabric", "CHIP_KVS", "f/1/n", "blob", "node-operational-cert", true},
        rule_case{"homekit_ltsk", "hap_main", "ltska", "blob", "accessory-ltsk", true},
        rule_case{"homekit_pairing", "hap_ctrl", "0", "blob", "controller-ltpk", true},
        rule_case{"homekit_verifier", "hap_setup", "setup_verifier", "blob", "srp-verifier", true},
        rule_case{"rainmaker_random", "rmaker_creds", "random", "blob", "pop-random", true},
        rule_case{"rainmaker_node_id", "rmaker_creds", "node_id", "string", "node1234", false},
        // An app's keys whose words say secret.
        rule_case{"pw", "storage", "pw", "string", "value123", true},
        rule_case{"wifi_pw", "storage", "wifi_pw", "string", "value123", true},
        rule_case{"mqtt_pw", "storage", "mqtt_pw", "string", "value123", true},
        rule_case{"credentials", "storage", "credentials", "string", "value123", true},
        rule_case{"jwt", "storage", "jwt", "string", "value123", true},
        rule_case{"bearer", "storage", "bearer", "string", "value123", true},
        rule_case{"apikey", "storage", "apikey", "string", "value123", true},
        rule_case{"ca_crt", "storage", "ca_crt", "string", "value123", true},
        rule_case{"client_crt", "storage", "client_crt", "string", "value123", true},
        rule_case{"eap_identity", "storage", "eap_identity", "string", "value123", true},
        rule_case{"pin_key_u32", "storage", "pin_key", "u32", "", true},
        rule_case{"pin_count", "storage", "pin_count", "u32", "", false},
        // A PEM private key under any key; a certificate is no secret by its value.
        rule_case{"pem_private_key", "storage", "cfg", "blob", "-----BEGIN EC PRIVATE KEY-----\nMHcCAQEE", true},
        rule_case{"pem_certificate", "storage", "cfg", "blob", "-----BEGIN CERTIFICATE-----\nMIIB", false}),
    [](const testing::TestParamInfo<rule_case>& info) { return info.param.name; });

}  // namespace

namespace {

// esp_core_dump_to_flash's header: the dump's length, then its version (the chip's id, the
// format, its revision).
bytes core_dump(std::uint32_t length, std::uint32_t version) {
  bytes b(0x4000, 0x5A);
  for (int i = 0; i < 4; ++i) {
    b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(length >> (8 * i));
    b[static_cast<std::size_t>(4 + i)] = static_cast<std::uint8_t>(version >> (8 * i));
  }
  return b;
}

struct core_case {
  std::string name;
  bytes coredump;
  std::vector<std::string> args;
  std::string line;  // -v's line about the partition
  bool erased;       // the image holds it as 0xFF
};

void PrintTo(const core_case& c, std::ostream* os) { *os << c.name; }

class CoreDump : public Cli, public testing::WithParamInterface<core_case> {};

// -v says whether the core dump partition holds a dump, as esp_core_dump_partition_and_size_get
// reads its length word (0xFFFFFFFF blank, 4 up to the partition's size a dump) and the
// version after it; --forget-secrets erases it, and the Zigbee stack's storage, in the image.
TEST_P(CoreDump, SaysWhatItHoldsAndForgetsIt) {
  const core_case& c = GetParam();
  const bytes zigbee(0x4000, 0x3C);
  const bytes d = board({}, "v5.4", c.coredump, zigbee);
  write_bytes(dir_ / "flash.bin", d);
  std::vector<std::string> args = {"-v"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  args.push_back("flash.bin");
  const result r = run(args);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("flashimg: flash.bin: " + c.line + "\n"), std::string::npos) << r.err;
  const bytes image = read_bytes(dir_ / "flash.img");
  ASSERT_EQ(image.size(), dump_size);
  EXPECT_TRUE(std::all_of(image.begin() + 0x18000, image.begin() + 0x1c000, [&](std::uint8_t b) { return b == 0xFF; }) ==
              c.erased);
  const bool forget = std::find(c.args.begin(), c.args.end(), "--forget-secrets") != c.args.end();
  EXPECT_EQ(std::all_of(image.begin() + 0x1c000, image.end(), [](std::uint8_t b) { return b == 0xFF; }), forget);
  EXPECT_EQ(r.err.find("flashimg: flash.bin: the image erases partition 'zb_storage' at 0x1c000, which holds the "
                       "Zigbee stack's network key and link keys (--forget-secrets)\n") != std::string::npos,
            forget)
      << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CoreDump,
    testing::Values(
        core_case{"blank", bytes(0x4000, 0xFF), {}, "core dump partition 'coredump' at 0x18000: blank, it holds no core dump", true},
        core_case{"elf_sha256_esp32", core_dump(0x1f24, 0x0101), {},
                  "core dump partition 'coredump' at 0x18000: holds a core dump of 7972 bytes (version 0x101, ELF with "
                  "SHA-256, ESP32): the source board's RAM at its last crash, credentials and all; --forget-secrets "
                  "erases it",
                  false},
        core_case{"elf_crc32_s3_forgotten", core_dump(0x3000, 0x00090102), {"--forget-secrets"},
                  "core dump partition 'coredump' at 0x18000: holds a core dump of 12288 bytes (version 0x90102, ELF "
                  "with CRC32, ESP32-S3): the source board's RAM at its last crash, credentials and all; the image "
                  "erases it (--forget-secrets)",
                  true},
        core_case{"binary_erased_by_label", core_dump(0x400, 0x0003), {"--erase", "coredump"},
                  "core dump partition 'coredump' at 0x18000: holds a core dump of 1024 bytes (version 0x3, binary, "
                  "ESP32): the source board's RAM at its last crash, credentials and all; the image erases it",
                  true},
        core_case{"length_too_large", core_dump(0x4001, 0x0101), {},
                  "core dump partition 'coredump' at 0x18000: holds no core dump the firmware takes (its length word "
                  "is 0x4001)",
                  false}),
    [](const testing::TestParamInfo<core_case>& info) { return info.param.name; });

// The JSON document names why the image erases the core dump partition.
TEST_F(Cli, JsonSaysTheCoreDumpIsForgotten) {
  write_bytes(dir_ / "flash.bin", board({}, "v5.4", core_dump(0x1000, 0x0101)));
  const result r = run({"--json", "--forget-secrets", "flash.bin"});
  EXPECT_EQ(r.status, 0) << r.err;
  write_text(root_ / "doc.json", r.out);
  CHECK_JSON(doc, root_ / "doc.json");
  EXPECT_EQ(doc.at.at("dumps.0.image.erased.0.label"), q("phy_init"));
  EXPECT_EQ(doc.at.at("dumps.0.image.erased.0.why"), q("rf-data"));
  EXPECT_EQ(doc.at.at("dumps.0.image.erased.1.label"), q("coredump"));
  EXPECT_EQ(doc.at.at("dumps.0.image.erased.1.why"), q("forget-secrets"));
  EXPECT_EQ(doc.at.at("dumps.0.image.erased.2.label"), q("zb_storage"));
  EXPECT_EQ(doc.at.at("dumps.0.image.erased.2.why"), q("forget-secrets"));
}

}  // namespace

namespace {

const std::string station_with = "flashimg: flash.bin: NVS partition 'nvs' at 0x9000: the clone carries the Wi-Fi station "
                                 "'HomeNet' with its password, the RF calibration made on MAC 24:0a:c4:12:34:56, 4 "
                                 "credentials (nvs.net80211 sta.pswd, nvs.net80211 sta.apinfo, storage api_token, "
                                 "storage wifi_pass), 4 keys of app namespace storage\n";
const std::string station_without = "flashimg: flash.bin: NVS partition 'nvs' at 0x9000: the clone carries the Wi-Fi "
                                    "station 'HomeNet' without a password, the RF calibration made on MAC "
                                    "24:0a:c4:12:34:56, 2 keys of app namespace storage\n";

// With an edit, what -v, --json and --nvs say the clone carries is the image's NVS, not the
// dump's: after --forget-secrets no password, no credential; the split's checks say the same.
TEST_F(Cli, ReportsDescribeTheImagesNvs) {
  write_bytes(dir_ / "flash.bin", board(history()));
  const result plain = run({"-v", "flash.bin"});
  EXPECT_NE(plain.err.find(station_with), std::string::npos) << plain.err;
  const result forgot = run({"-v", "--forget-secrets", "flash.bin"});
  EXPECT_EQ(forgot.status, 0);
  EXPECT_NE(forgot.err.find(station_without), std::string::npos) << forgot.err;
  EXPECT_EQ(forgot.err.find("with its password"), std::string::npos) << forgot.err;
  const result split = run({"-v", "--forget-secrets", "--split", "parts", "flash.bin"});
  EXPECT_EQ(split.status, 0) << split.err;
  EXPECT_NE(split.err.find(station_without), std::string::npos) << split.err;

  const result json = run({"--json", "--forget-secrets", "flash.bin"});
  EXPECT_EQ(json.status, 0) << json.err;
  write_text(root_ / "doc.json", json.out);
  CHECK_JSON(doc, root_ / "doc.json");
  EXPECT_EQ(doc.at.at("dumps.0.nvs.0.station_ssid"), q("HomeNet"));
  EXPECT_EQ(doc.at.at("dumps.0.nvs.0.station_password"), "false");
  EXPECT_EQ(doc.at.count("dumps.0.nvs.0.credentials.0"), 0u);
  EXPECT_EQ(doc.at.at("dumps.0.nvs.0.namespaces.1.name"), q("storage"));
  EXPECT_EQ(doc.at.at("dumps.0.nvs.0.namespaces.1.items"), "2");
  const result json_plain = run({"--json", "flash.bin"});
  write_text(root_ / "plain.json", json_plain.out);
  CHECK_JSON(plain_doc, root_ / "plain.json");
  EXPECT_EQ(plain_doc.at.at("dumps.0.nvs.0.station_password"), "true");
  EXPECT_EQ(plain_doc.at.at("dumps.0.nvs.0.credentials.1"), q("nvs.net80211 sta.apinfo"));

  // --nvs with an edit lists what the image would hold, and writes none.
  std::filesystem::remove(dir_ / "flash.img");
  std::filesystem::remove_all(dir_ / "parts");
  const result listed = run({"--nvs", "--show-secrets", "--forget-secrets", "flash.bin"}, {.unprivileged = true});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out, history_kept);
  EXPECT_EQ(files(), (std::set<std::string>{"flash.bin"}));
}

}  // namespace
