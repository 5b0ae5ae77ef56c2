// What burns the target's eFuses or binds the image to the source board's keys: secure boot
// v1 and v2, flash encryption, signed apps and anti-rollback. End-to-end runs of the binary
// on dumps built here; each case names the ESP-IDF function whose rule it follows.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "dump_cases.h"

namespace {

using namespace cli;
using namespace dump_cases;

// A bootloader with text in its data segment, as its log messages are.
std::function<made()> bootloader_saying(const std::string& text) {
  return edited(with_storage(), [text](bytes& d) {
    dump_builder::image img = dump_builder::bootloader_of(with_storage());
    std::copy(text.begin(), text.end(), img.segments[0].second.begin() + 0x40);
    dump_builder::put(d, 0x1000, dump_builder::encode(img));
  });
}

// The board with its bootloader signed with boot_keys and each app named signed with its keys
// (secure boot v2, the scheme of version), as the board's build lays them out.
std::function<made()> signed_board(board b, std::vector<std::uint8_t> boot_keys,
                                   std::map<std::string, std::vector<std::uint8_t>> app_keys, std::uint8_t version = 0x02,
                                   std::uint8_t app_version = 0x02) {
  return [=] {
    made m = of(b);
    dump_builder::sign(m.dump, b.bootloader_at, dump_builder::encode(dump_builder::bootloader_of(b)).size(), boot_keys, version);
    for (const auto& [label, keys] : app_keys) {
      for (const entry& e : b.layout) {
        if (e.label == label) {
          dump_builder::sign(m.dump, e.offset, dump_builder::encode(dump_builder::app(b.chip, 0x100, label)).size(), keys,
                             app_version);
        }
      }
    }
    return m;
  };
}

const std::string signed_bootloader =
    "the bootloader is signed (a secure boot v2 signature block follows it): on a blank board it may enable secure "
    "boot and burn eFuses for good, and on a board with another key it will not boot";
const std::string checks_every_app =
    ", and the bootloader is signed, so built to check every app's signature: it refuses the app";
const std::string untrusted =
    " is signed with none of the bootloader's keys: on a blank chip the bootloader burns its own keys' digests into "
    "eFuses and refuses the app";

// -v's line for the builder's app of a label that boots, after what.
std::string boots_app(const std::string& label, std::size_t at, const std::string& after = "") {
  char offset[16];
  std::snprintf(offset, sizeof offset, "%#zx", at);
  return "boots app partition '" + label + "' at " + offset + after + ": project '" + label +
         "', version '1.0.0', built Dec 20 2026 12:00:00, ESP-IDF v5.1.2";
}
const std::string after_factory = " (after partition 'factory' at 0x10000 fails)";

board s3_ota_1_blank() {
  board b = ota_1_blank();
  b.chip = 0x0009;
  b.bootloader_at = 0x0;
  return b;
}

board with_factory_size(board b, std::uint32_t size, const std::string& idf_ver) {
  b.layout[3].size = size;
  b.bootloader_idf_ver = idf_ver;
  return b;
}

INSTANTIATE_TEST_SUITE_P(
    SecureBootV2, DumpCase,
    testing::Values(
        // esp_secure_boot_verify_sbv2_signature_block and check_and_generate_secure_boot_keys:
        // an app signed with the bootloader's key boots.
        dump_case{"signed_bootloader_boots_an_app_signed_with_its_key",
                  signed_board(ota_1_blank(), {1}, {{"factory", {1}}, {"ota_0", {1}}}), {signed_bootloader}, {},
                  boots_app("factory", factory_at)},
        // An app signed with two keys, the second the bootloader's: s_calculate_image_public_key_digests
        // takes both, and one matches.
        dump_case{"app_signed_with_two_keys_the_second_the_bootloaders",
                  signed_board(s3_ota_1_blank(), {1}, {{"factory", {2, 1}}, {"ota_0", {1}}}),
                  {signed_bootloader}, {}, boots_app("factory", factory_at)},
        // verify_secure_boot_signature: a signed bootloader checks every app; the fallback
        // (bootloader_utility_load_boot_image) takes the next that passes.
        dump_case{"signed_bootloader_refuses_an_unsigned_app_and_falls_back",
                  signed_board(ota_1_blank(), {1}, {{"ota_0", {1}}}),
                  {"the app the bootloader selects, partition 'factory' at 0x10000, has no secure boot v2 signature "
                   "block at 0x11000, the first sector boundary past it" + checks_every_app + to_ota_0,
                   signed_bootloader},
                  {}, boots_app("ota_0", ota_0_at, after_factory)},
        dump_case{"signed_bootloader_and_no_signed_app_will_not_boot",
                  signed_board(ota_1_blank(), {1}, {}),
                  {"the app the bootloader selects, partition 'factory' at 0x10000, has no secure boot v2 signature "
                   "block at 0x11000, the first sector boundary past it" + checks_every_app + none_boots,
                   "app partition 'ota_0' at 0x20000 has no secure boot v2 signature block at 0x21000, the first "
                   "sector boundary past it" + checks_every_app + ": that app will not boot from the image",
                   signed_bootloader},
                  {}, std::nullopt},
        // The block's image digest covers the app and its padding up to the sector.
        dump_case{"signed_app_whose_padding_changed",
                  [] {
                    made m = signed_board(ota_1_blank(), {1}, {{"factory", {1}}, {"ota_0", {1}}})();
                    m.dump[factory_at + 0xF00] ^= 0x01;
                    return m;
                  },
                  {"the app the bootloader selects, partition 'factory' at 0x10000, has a secure boot v2 signature "
                   "block at 0x11000 whose image digest does not match the app's bytes" + checks_every_app + to_ota_0,
                   signed_bootloader},
                  {}, boots_app("ota_0", ota_0_at, after_factory)},
        // The bootloader's scheme is its build's: an RSA bootloader verifies no ECDSA block.
        dump_case{"rsa_bootloader_and_an_ecdsa_signed_app",
                  signed_board(s3_ota_1_blank(), {1}, {{"factory", {1}}, {"ota_0", {1}}}, 0x02, 0x03),
                  {"the app the bootloader selects, partition 'factory' at 0x10000, has no RSA signature block at "
                   "0x11000 (the scheme the bootloader's own blocks use)" + checks_every_app + none_boots,
                   "app partition 'ota_0' at 0x20000 has no RSA signature block at 0x21000 (the scheme the "
                   "bootloader's own blocks use)" + checks_every_app + ": that app will not boot from the image",
                   signed_bootloader},
                  {}, std::nullopt},
        dump_case{"ecdsa_bootloader_boots_an_ecdsa_signed_app",
                  signed_board(s3_ota_1_blank(), {1}, {{"factory", {1}}, {"ota_0", {1}}}, 0x03, 0x03),
                  {signed_bootloader}, {}, boots_app("factory", factory_at)},
        // check_and_generate_secure_boot_keys: on a blank chip only an app signed with one of
        // the bootloader's keys boots. The ESP32 reads one key digest, which the boot ROM
        // checks the bootloader with, so no board boots the app.
        dump_case{"esp32_app_signed_with_another_key",
                  signed_board(ota_1_blank(), {1}, {{"factory", {2}}, {"ota_0", {2}}}),
                  {"the app the bootloader selects, partition 'factory' at 0x10000," + untrusted + none_boots,
                   "app partition 'ota_0' at 0x20000" + untrusted + ": that app will not boot from the image",
                   signed_bootloader},
                  {}, std::nullopt},
        // The other chips have three digest slots, which may have been burnt beforehand with
        // the app's key beside the bootloader's.
        dump_case{"s3_app_signed_with_another_key",
                  signed_board(s3_ota_1_blank(), {1}, {{"factory", {2}}}),
                  {"the app the bootloader selects, partition 'factory' at 0x10000," + untrusted + none_boots +
                       " on a blank chip (a board whose eFuses already hold the digest of the key of partition "
                       "'factory' at 0x10000 may boot it)",
                   "app partition 'ota_0' at 0x20000 has no secure boot v2 signature block at 0x21000, the first "
                   "sector boundary past it" + checks_every_app + ": that app will not boot from the image",
                   signed_bootloader},
                  {}, std::nullopt},
        dump_case{"s3_app_signed_with_another_key_falls_back",
                  signed_board(s3_ota_1_blank(), {1}, {{"factory", {2}}, {"ota_0", {1}}}),
                  {"the app the bootloader selects, partition 'factory' at 0x10000," + untrusted + to_ota_0,
                   signed_bootloader},
                  {}, boots_app("ota_0", ota_0_at, after_factory)},
        // process_appended_hash_and_sig: from v4.4.3 and v5.0 the signature sector must fit in
        // the partition; before, the bootloader reads it wherever it lies.
        dump_case{"signature_sector_past_the_partition_under_a_v5_1_bootloader",
                  signed_board(with_factory_size(ota_1_blank(), 0x1800, "v5.1"), {1}, {{"factory", {1}}, {"ota_0", {1}}}),
                  {"the app the bootloader selects, partition 'factory' at 0x10000, has its signature sector at "
                   "0x11000, whose 4 KiB run past the partition's end at 0x11800, which the signed bootloader "
                   "refuses" + to_ota_0,
                   signed_bootloader},
                  {}, boots_app("ota_0", ota_0_at, after_factory)},
        dump_case{"signature_sector_past_the_partition_under_a_v4_4_bootloader",
                  signed_board(with_factory_size(ota_1_blank(), 0x1800, "v4.4"), {1}, {{"factory", {1}}, {"ota_0", {1}}}),
                  {signed_bootloader}, {}, boots_app("factory", factory_at)},
        dump_case{"signature_sector_past_the_partition_under_a_bootloader_of_no_version",
                  signed_board(with_factory_size(ota_1_blank(), 0x1800, ""), {1}, {{"factory", {1}}, {"ota_0", {1}}}),
                  {"the app the bootloader selects, partition 'factory' at 0x10000, has its signature sector at "
                   "0x11000, whose 4 KiB run past the partition's end at 0x11800: signed bootloaders from ESP-IDF "
                   "v4.4.3 and v5.0 on refuse it, and this bootloader's ESP-IDF version cannot be read, so the image "
                   "may not boot",
                   signed_bootloader},
                  {}, boots_app("factory", factory_at)}),
    [](const auto& info) { return info.param.name; });

// -v names each side's key digests, the SHA-256 of a block's key as
// s_calculate_image_public_key_digests hashes it (sha256sum's of 776 bytes of 0x01, of 0x02 and
// of 0x09; of 0x02 followed by 64 bytes of 0x01 for the ECDSA key), and what it assumes of the eFuses.
class SecureBootDetails : public Cli {};

std::vector<std::string> lines_with(const std::string& text, const std::string& part) {
  std::vector<std::string> found;
  for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    if (text.substr(at, end - at).find(part) != std::string::npos) found.push_back(text.substr(at, end - at));
  }
  return found;
}

TEST_F(SecureBootDetails, NameTheKeysOfEachSideAndTheBlankChipAssumed) {
  const made m = signed_board(s3_ota_1_blank(), {1, 2}, {{"factory", {9}}, {"ota_0", {2}}})();
  write_bytes(dir_ / "flash.bin", m.dump);
  const result r = run({"-v", "flash.bin"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find(": secure boot v2: the bootloader's signature sector at 0x"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(" holds RSA keys fed57662ee581ebf, 64c9b5a60d6e6742, so it checks the signature of every app it "
                       "loads; the checks take the target for a blank chip (a dump does not show eFuses), on which the "
                       "bootloader burns these keys' digests and boots only an app signed with one of them\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("app partition 'factory' at 0x10000: signed (secure boot v2 signature block at 0x11000), key "
                       "dcce881dcf448590\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("app partition 'ota_0' at 0x20000: signed (secure boot v2 signature block at 0x21000), key "
                       "64c9b5a60d6e6742\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find(boots_app("ota_0", ota_0_at, after_factory)), std::string::npos) << r.err;
}

TEST_F(SecureBootDetails, NameAnEcdsaKey) {
  const made m = signed_board(s3_ota_1_blank(), {1}, {{"factory", {1}}}, 0x03, 0x03)();
  write_bytes(dir_ / "flash.bin", m.dump);
  const result r = run({"-v", "flash.bin"});
  EXPECT_NE(r.err.find(" holds ECDSA key 62d3564abdc2a441, so it checks"), std::string::npos) << r.err;
}

// A block whose image digest is not the bootloader's bytes' does not make it one that checks
// apps: the unsigned apps still boot, and -v says why.
TEST_F(SecureBootDetails, BootloaderWhoseBlockDoesNotMatchItsBytes) {
  const board b = ota_1_blank();
  made m = signed_board(b, {1}, {})();
  const std::size_t length = dump_builder::encode(dump_builder::bootloader_of(b)).size();
  m.dump[0x1000 + (length + 0xFFF) / 0x1000 * 0x1000 - 1] = 0x00;  // the padding's last byte, under the digest
  write_bytes(dir_ / "flash.bin", m.dump);
  const result r = run({"-v", "flash.bin"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(lines_with(r.err, ": warning: "), std::vector<std::string>{"flashimg: flash.bin: warning: " + signed_bootloader});
  EXPECT_NE(r.err.find(" does not match its bytes (no leading block's image digest does), so the checks do not take "
                       "it for one that checks apps\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find(boots_app("factory", factory_at)), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Security, DumpCase,
    testing::Values(
        dump_case{"signed_bootloader",
                  edited(ota_1_blank(), [](bytes& d) {
                    const std::size_t length = dump_builder::encode(dump_builder::bootloader_of(ota_1_blank())).size();
                    dump_builder::put(d, 0x1000 + (length + 0xFFF) / 0x1000 * 0x1000, dump_builder::signature_block(3));
                  }),
                  {"the bootloader is signed (a secure boot v2 signature block follows it): on a blank board "
                   "it may enable secure boot and burn eFuses for good, and on a board with another key it "
                   "will not boot"}},
        dump_case{"signature_block_with_a_bad_crc_is_not_one",
                  edited(ota_1_blank(), [](bytes& d) {
                    const std::size_t length = dump_builder::encode(dump_builder::bootloader_of(ota_1_blank())).size();
                    bytes block = dump_builder::signature_block();
                    block[1196] ^= 1;
                    dump_builder::put(d, 0x1000 + (length + 0xFFF) / 0x1000 * 0x1000, block);
                  }),
                  {}},
        dump_case{"secure_boot_v1_digest_before_an_esp32_bootloader",
                  edited(ota_1_blank(), [](bytes& d) { dump_builder::put(d, 0x0, dump_builder::noise_bytes(64, 9)); }),
                  {"flash 0x0-0xfff before the ESP32 bootloader is not erased: it likely holds a secure boot v1 "
                   "digest, so on a blank board the bootloader makes a new key, burns eFuses, rewrites the digest "
                   "and turns secure boot on for good, and on a board whose secure boot is already on it will not "
                   "boot"}},

        // A readable table was not encrypted, and is_partition_encrypted honours the flag only
        // with flash encryption on: the flag binds nothing.
        dump_case{"encrypted_partition_with_data_in_plaintext_flash",
                  with(ota_1_blank(), [](board& b) { b.layout[0].flags = 1; }),
                  {}},
        dump_case{"encrypted_partition_still_erased",
                  with(ota_1_blank(), [](board& b) { b.layout.push_back({"spare", 1, 0x81, 0x40000 - 0x1000, 0x1000, 1}); }),
                  {}},
        dump_case{"nvs_keys_with_keys_in_plaintext_flash",
                  [] {
                    board b = ota_1_blank();
                    b.layout.push_back({"nvs_keys", 1, 4, 0x3f000, 0x1000});
                    made m = of(b);
                    dump_builder::put(m.dump, 0x3f000, dump_builder::noise_bytes(64, 4));
                    return m;
                  },
                  {}},

        // bootloader_utility_load_boot_image: a bootloader built with flash encryption encrypts
        // the flash on its first boot (esp_flash_encrypt_contents, esp_flash_encrypt_enable).
        dump_case{"bootloader_built_with_flash_encryption",
                  bootloader_saying("Enabling of Flash encryption failed (%d)"),
                  {"the bootloader is built with flash encryption (its messages say so): on a blank board's first "
                   "boot it encrypts the flash and burns eFuses, for good, and on a board whose flash encryption is "
                   "already on the image will not boot"}, {}},
        dump_case{"bootloader_that_encrypts_the_contents",
                  bootloader_saying("Encryption flash contents failed (%d)"),
                  {"the bootloader is built with flash encryption (its messages say so): on a blank board's first "
                   "boot it encrypts the flash and burns eFuses, for good, and on a board whose flash encryption is "
                   "already on the image will not boot"}, {}},

        // process_appended_hash_and_sig: the signature sector at the next 4 KiB must fit.
        dump_case{"signed_app_whose_signature_fits",
                  edited(with_storage(), [](bytes& d) { dump_builder::put(d, factory_at + 0x1000, dump_builder::signature_block()); }),
                  {}, {}},
        dump_case{"signed_app_whose_signature_sector_runs_past_its_partition",
                  [] {
                    board b = with_storage();
                    b.layout[3].size = 0x1800;
                    made m = of(b);
                    dump_builder::put(m.dump, factory_at + 0x1000, dump_builder::signature_block(3));
                    return m;
                  },
                  {"app partition 'factory' at 0x10000 has its signature block at 0x11000, and its 4 KiB sector runs "
                   "past the partition's end at 0x11800: a bootloader that checks signatures refuses that app"}, {}},

        // update_anti_rollback: the secure version of the app that boots goes into eFuses.
        dump_case{"app_that_boots_with_a_secure_version",
                  edited(with_storage(), [](bytes& d) {
                    dump_builder::image app = dump_builder::app(0x0000, 0x100, "factory");
                    app.segments[0].second[4] = 2;
                    dump_builder::put(d, factory_at, dump_builder::encode(app));
                  }),
                  {"the app that boots, partition 'factory' at 0x10000, has secure version 2: a bootloader with "
                   "anti-rollback burns it into the target's eFuses on the app's first valid boot, after which no app "
                   "of a lower secure version boots on that board"}, {}},
        dump_case{"app_that_does_not_boot_with_a_secure_version",
                  edited(with_storage(), [](bytes& d) {
                    dump_builder::image app = dump_builder::app(0x0000, 0x100, "ota_0");
                    app.segments[0].second[4] = 2;
                    dump_builder::put(d, 0x20000, dump_builder::encode(app));
                  }),
                  {}, {}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
