// What burns the target's eFuses or binds the image to the source board's keys: secure boot
// v1 and v2, flash encryption, signed apps and anti-rollback. End-to-end runs of the binary
// on dumps built here; each case names the ESP-IDF function whose rule it follows.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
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
