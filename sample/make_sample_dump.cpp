// Writes a sample whole-flash dump of an ESP32, as esptool.py read_flash would take it:
// erased flash below 0x1000, a bootloader at 0x1000, the partition table at 0x8000 with
// its checksum entry, otadata that boots ota_0, an app in ota_0, an erased ota_1, and
// random-looking data partitions.
//
//   make_sample_dump [--flash-size N] [--apps 2] OUT
//       N in bytes, or with K or M (default 4M); --apps 2 puts an app in ota_1 too, and
//       makes both apps fill their 1.5 MiB partitions (a dump whose checks hash two apps)
//   make_sample_dump --seeds DIR              small dumps for the fuzzer to start from
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dump_builder.h"
#include "nvs_builder.h"

namespace {

using dump_builder::entry;

// The two-OTA layout of ESP-IDF, with a data partition that fills the rest of the flash.
std::vector<entry> layout(std::uint32_t flash_size) {
  return {
      {"nvs", 0x01, 0x02, 0x9000, 0x4000},
      {"otadata", 0x01, 0x00, 0xd000, 0x2000},
      {"phy_init", 0x01, 0x01, 0xf000, 0x1000},
      {"ota_0", 0x00, 0x10, 0x10000, 0x180000},
      {"ota_1", 0x00, 0x11, 0x190000, 0x180000},
      {"storage", 0x01, 0x82, 0x310000, flash_size - 0x310000},
  };
}

// The same kinds of partitions in 64 KiB.
std::vector<entry> compact_layout() {
  return {
      {"nvs", 0x01, 0x02, 0x9000, 0x2000},
      {"otadata", 0x01, 0x00, 0xb000, 0x2000},
      {"phy_init", 0x01, 0x01, 0xd000, 0x1000},
      {"ota_0", 0x00, 0x10, 0xe000, 0x800},
      {"ota_1", 0x00, 0x11, 0xe800, 0x800},
      {"storage", 0x01, 0x82, 0xf000, 0x1000},
  };
}

// A dump of the layout whose otadata selects the slot of sequence number seq (ota_0 for 1,
// ota_1 for 2), with an app of app_code bytes of code in ota_0, and in ota_1 another where
// second_app, else ota_1 erased.
std::vector<std::uint8_t> sample(std::size_t size, const std::vector<entry>& entries,
                                 dump_builder::ending end = dump_builder::ending::checksum,
                                 std::uint32_t seq = 1, std::size_t app_code = 0x100, bool second_app = false) {
  std::vector<std::uint8_t> out = dump_builder::dump(size, dump_builder::table(entries, end), entries);
  for (const entry& e : entries) {
    if (e.offset >= size || e.size > size - e.offset) continue;
    const auto at = out.begin() + e.offset;
    if (e.type == 0x01 && e.subtype == 0x00 && e.size >= 0x2000) {
      const std::vector<std::uint8_t> ota = dump_builder::otadata({seq}, {});
      std::fill_n(at, e.size, 0xFF);
      std::copy(ota.begin(), ota.end(), at);
    } else if (e.type == 0x00 && (e.subtype == 0x10 || (e.subtype == 0x11 && second_app))) {
      const std::string project = e.subtype == 0x10 ? "sample_ota_0" : "sample_ota_1";
      const std::vector<std::uint8_t> app = dump_builder::encode(dump_builder::app(0x0000, app_code, project));
      if (app.size() > e.size) continue;
      std::fill_n(at, e.size, 0xFF);
      std::copy(app.begin(), app.end(), at);
    } else if (e.type == 0x00 && e.subtype == 0x11 && seq != 2) {
      std::fill_n(at, e.size, 0xFF);
    }
  }
  return out;
}

bool write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    std::fprintf(stderr, "make_sample_dump: %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  const int write_errno = errno;
  if (std::fclose(f) != 0 || !written) {
    std::fprintf(stderr, "make_sample_dump: %s: %s\n", path.c_str(),
                 std::strerror(written ? errno : write_errno));
    return false;
  }
  return true;
}

// Two NVS pages of every kind of item, a version-2 blob across both, an overwritten and an
// erased key; with scrambled entries, as NVS encryption leaves them.
std::vector<std::uint8_t> nvs_pages(bool scrambled) {
  nvs_builder::page first(0, nvs_builder::full);
  first.name_space("nvs.net80211", 1);
  first.name_space("app", 2);
  first.name_space("phy", 3);
  first.blob(1, "sta.ssid", {4, 0, 0, 0, 'h', 'o', 'm', 'e'});
  first.blob(1, "sta.pswd", {'p', 'w', 0});
  first.string(2, "text", "a string over two entries of data, and more");
  first.integer(2, 0x14, "i32", 0xFFFFFFFE);
  first.integer(2, 0x08, "u64", 0x0123456789ABCDEFull);
  first.integer(2, 0x01, "mode", 1);
  first.erase(first.integer(2, 0x02, "gone", 7));
  first.chunk(2, "big", 0, std::vector<std::uint8_t>(40, 0xAB));
  first.blob(3, "cal_mac", {0x24, 0x0a, 0xc4, 1, 2, 3});
  nvs_builder::page second(1);
  second.chunk(2, "big", 1, std::vector<std::uint8_t>(20, 0xCD));
  second.blob_index(2, "big", 60, 2);
  second.integer(2, 0x01, "mode", 2);
  if (scrambled) {
    const std::vector<std::uint8_t> noise = dump_builder::noise_bytes(32 * first.next(), 0xE5C);
    std::copy(noise.begin(), noise.end(), first.entry(0));
  }
  return nvs_builder::partition({first, second}, 0x2000);
}

bool write_seeds(const std::string& dir) {
  const std::vector<entry> compact = compact_layout();
  std::vector<entry> two_rf = compact;
  two_rf.push_back({"phy_spare", 0x01, 0x01, 0xa000, 0x800});
  std::vector<entry> beyond = compact;
  beyond.push_back({"far", 0x01, 0x82, 0xfffff000, 0x2000});  // ends past 4 GiB
  std::vector<entry> full(96, entry{"p", 0x01, 0x82, 0x8000, 0x100});
  // Another chip's bootloader where that chip keeps it, and its app in ota_0.
  const auto chip_sample = [&compact](std::uint16_t chip_id, std::size_t at, std::uint8_t size_freq) {
    std::vector<std::uint8_t> out = sample(0x10000, compact);
    std::fill_n(out.begin(), 0x8000, 0xFF);
    dump_builder::put(out, at, dump_builder::encode(dump_builder::bootloader(chip_id, 2, size_freq)));
    dump_builder::put(out, 0xe000, dump_builder::encode(dump_builder::app(chip_id)));
    return out;
  };
  // An ESP32-S3 bootloader at 0x0 at qio/40m, with a signature block after it.
  std::vector<std::uint8_t> s3 = sample(0x10000, compact);
  std::fill_n(s3.begin(), 0x8000, 0xFF);
  const std::vector<std::uint8_t> s3_bootloader = dump_builder::encode(dump_builder::bootloader(0x0009, 0, 0x00));
  dump_builder::put(s3, 0, s3_bootloader);
  dump_builder::put(s3, (s3_bootloader.size() + 0xFFF) & ~std::size_t{0xFFF}, dump_builder::signature_block());
  // The table at 0x10000, and the flash at 0x8000 encrypted-looking.
  std::vector<entry> moved = compact;
  for (entry& e : moved) e.offset += 0x8000;
  std::vector<std::uint8_t> moved_dump = sample(0x18000, moved);
  dump_builder::put(moved_dump, 0x10000, dump_builder::table(moved));
  dump_builder::put(moved_dump, 0x8000, dump_builder::noise_bytes(0xC00, 0xE4C));
  // An app image alone, and a merged image: the dump up to the end of ota_0's app.
  const std::vector<std::uint8_t> app_alone = dump_builder::encode(dump_builder::app(0x0009, 0x9000, "alone"));
  std::vector<std::uint8_t> merged = sample(0x10000, compact);
  merged.resize(0xe000 + dump_builder::encode(dump_builder::app(0x0000, 0x100, "sample_ota_0")).size());
  // An ESP8266 bootloader at 0x0: an 8-byte header, no chip id.
  std::vector<std::uint8_t> esp8266 = sample(0x10000, compact);
  std::fill_n(esp8266.begin(), 0x8000, 0xFF);
  std::vector<std::uint8_t> esp8266_boot = {0xE9, 0x01, 0x02, 0x20, 0x04, 0x00, 0x10, 0x40,
                                            0x00, 0x00, 0x10, 0x40, 0x10, 0x00, 0x00, 0x00};
  const std::vector<std::uint8_t> esp8266_code = dump_builder::noise_bytes(0x10, 0x8266);
  esp8266_boot.insert(esp8266_boot.end(), esp8266_code.begin(), esp8266_code.end());
  std::uint8_t esp8266_sum = 0xEF;
  for (const std::uint8_t b : esp8266_code) esp8266_sum ^= b;
  esp8266_boot.resize(0x2F, 0);
  esp8266_boot.push_back(esp8266_sum);
  dump_builder::put(esp8266, 0, esp8266_boot);
  // PHY init data in phy_init, zero padding after the checksum entry, a signature block after
  // ota_0's app that its partition cannot hold, and an app with a secure version.
  std::vector<std::uint8_t> rf_and_table = sample(0x10000, compact);
  std::vector<std::uint8_t> phy = {'P', 'H', 'Y', 'I', 'N', 'I', 'T', 0};
  phy.resize(136, 0x33);
  phy.insert(phy.end(), {'P', 'H', 'Y', 'I', 'N', 'I', 'T', 0});
  dump_builder::put(rf_and_table, 0xd000, phy);
  std::fill_n(rf_and_table.begin() + 0x8000 + 7 * 32, 32, 0x00);
  dump_builder::put(rf_and_table, 0xf000, dump_builder::signature_block());
  dump_builder::image versioned = dump_builder::app(0x0000, 0x100, "sample_ota_0");
  versioned.segments[0].second[4] = 3;
  dump_builder::put(rf_and_table, 0xe000, dump_builder::encode(versioned));
  // An ESP32-S3 bootloader with a 1 MB header and flash-encryption messages.
  std::vector<std::uint8_t> s3_encrypting = sample(0x10000, compact);
  std::fill_n(s3_encrypting.begin(), 0x8000, 0xFF);
  dump_builder::image encrypting = dump_builder::bootloader(0x0009, 2, 0x9F);
  const std::string message = "Enabling of Flash encryption failed (%d)";
  std::copy(message.begin(), message.end(), encrypting.segments[0].second.begin());
  dump_builder::put(s3_encrypting, 0, dump_builder::encode(encrypting));
  std::vector<std::uint8_t> nvs = sample(0x10000, compact);
  dump_builder::put(nvs, 0x9000, nvs_pages(false));
  std::vector<std::uint8_t> encrypted_nvs = sample(0x10000, compact);
  dump_builder::put(encrypted_nvs, 0x9000, nvs_pages(true));
  // The boot verdict's rules, in a layout whose apps start on 64 KiB pages as ESP-IDF's do:
  // ota_1 pending verify over a valid ota_0 (rollback), an app in ota_0 whose code segment is
  // off its MMU page and one loaded outside RAM (fallback to ota_1), a first segment too short
  // for its description, header byte 23 of 2, otadata of one sector, and C6 apps with an
  // 8 KiB page in the description and without a description.
  const std::vector<entry> paged = {
      {"nvs", 0x01, 0x02, 0x9000, 0x2000},    {"otadata", 0x01, 0x00, 0xb000, 0x2000},
      {"phy_init", 0x01, 0x01, 0xd000, 0x1000}, {"ota_0", 0x00, 0x10, 0x10000, 0x800},
      {"ota_1", 0x00, 0x11, 0x20000, 0x800},
  };
  const auto paged_sample = [](const std::vector<entry>& entries, std::uint16_t chip_id,
                               const std::vector<std::uint8_t>& ota_0, std::uint32_t seq1, std::uint32_t state1) {
    std::vector<std::uint8_t> out = sample(0x20800, entries);
    if (chip_id != 0x0000) {
      std::fill_n(out.begin(), 0x8000, 0xFF);
      dump_builder::put(out, 0, dump_builder::encode(dump_builder::bootloader(chip_id, 2, 0x00)));
    }
    std::fill_n(out.begin() + 0x10000, 0x800, 0xFF);
    dump_builder::put(out, 0x10000, ota_0);
    std::fill_n(out.begin() + 0x20000, 0x800, 0xFF);
    dump_builder::put(out, 0x20000, dump_builder::encode(dump_builder::app(chip_id, 0x100, "ota_1")));
    if (entries[1].size >= 0x2000) {
      std::vector<std::uint8_t> ota = dump_builder::otadata({1, 2}, {seq1, 2});
      if (seq1 != 0xFFFFFFFF) ota[0x1000 + 24] = static_cast<std::uint8_t>(state1);
      dump_builder::put(out, 0xb000, ota);
    }
    return out;
  };
  const std::vector<std::uint8_t> good = dump_builder::encode(dump_builder::app(0x0000, 0x100, "ota_0"));
  dump_builder::image off_page = dump_builder::app(0x0000, 0x100, "off_page");
  off_page.segments[1].first -= 0x100;
  dump_builder::image outside_ram = dump_builder::app(0x0000, 0x100, "outside_ram");
  outside_ram.segments.push_back({0x400A9F00, dump_builder::noise_bytes(0x200, 0x0A11)});
  dump_builder::image short_first = dump_builder::app(0x0000, 0x100, "short");
  short_first.segments[0].second.resize(0x80);
  std::vector<std::uint8_t> hash_2 = dump_builder::encode(dump_builder::app(0x0000, 0x100, "hash_2"));
  hash_2[23] = 2;
  std::vector<entry> small_otadata = paged;
  small_otadata[1].size = 0x1000;
  dump_builder::image c6_paged = dump_builder::app(0x000D, 0x100, "paged");
  c6_paged.segments[0].second[0xB4] = 13;
  std::vector<entry> c6_layout = paged;
  c6_layout[3].offset = 0x12000;  // on an 8 KiB page only
  std::vector<std::uint8_t> c6 = paged_sample(paged, 0x000D, {}, 2, 2);
  std::fill_n(c6.begin() + 0x8000, 0xC00, 0xFF);
  dump_builder::put(c6, 0x8000, dump_builder::table(c6_layout));
  dump_builder::put(c6, 0x12000, dump_builder::encode(c6_paged));
  dump_builder::image c6_bare = dump_builder::app(0x000D, 0x100, "bare");
  std::fill_n(c6_bare.segments[0].second.begin(), 4, 0);
  dump_builder::put(c6, 0x20000, dump_builder::encode(c6_bare));
  // The rules that follow the bootloader's own ESP-IDF version, given in its banner's text:
  // a v4.0 bootloader under an app loaded outside RAM, a padding segment at 0, an app without
  // segments, a bootloader whose SHA-256 changed, and the ESP32-C5's 256 bytes of PHY init data.
  const auto with_banner = [](std::vector<std::uint8_t> dump, const std::string& version) {
    dump_builder::image boot = dump_builder::bootloader();
    std::vector<std::uint8_t>& data = boot.segments[0].second;
    data[0x40] = 0;
    std::copy(version.begin(), version.end(), data.begin() + 0x41);
    data[0x41 + version.size()] = 0;
    dump_builder::put(dump, 0x1000, dump_builder::encode(boot));
    return dump;
  };
  dump_builder::image padded = dump_builder::app(0x0000, 0x100, "padded");
  padded.segments.push_back({0x0, dump_builder::noise_bytes(0x100, 0x0A12)});
  dump_builder::image no_segments = dump_builder::app(0x0000, 0x100, "none");
  no_segments.segments.clear();
  std::vector<std::uint8_t> changed_boot = sample(0x10000, compact);
  changed_boot[0x1000 + dump_builder::encode(dump_builder::bootloader()).size() - 1] ^= 1;
  std::vector<std::uint8_t> c5_phy = chip_sample(0x0017, 0x2000, 0x2F);
  std::vector<std::uint8_t> phy256 = {'P', 'H', 'Y', 'I', 'N', 'I', 'T', 0};
  phy256.resize(264, 0x35);
  phy256.insert(phy256.end(), {'P', 'H', 'Y', 'I', 'N', 'I', 'T', 0});
  dump_builder::put(c5_phy, 0xd000, phy256);
  // The older bootloaders: v2.1.1, which tries no other app when ota_0 fails; v3.0.9, which
  // divides by a count of no OTA apps (the table's apps made factory and test apps); and a
  // header's 32 MB, which v5.1 takes for 2 MB.
  std::vector<entry> no_ota = paged;
  no_ota[3].subtype = 0x00;
  no_ota[4].subtype = 0x20;
  std::vector<std::uint8_t> size_32mb = sample(0x10000, compact);
  {
    dump_builder::image boot = dump_builder::bootloader(0x0000, 2, 0x5F);
    std::vector<std::uint8_t>& data = boot.segments[0].second;
    const std::string version = "v5.1-dirty";
    data[0x40] = 0;
    std::copy(version.begin(), version.end(), data.begin() + 0x41);
    data[0x41 + version.size()] = 0;
    dump_builder::put(size_32mb, 0x1000, dump_builder::encode(boot));
  }
  const std::vector<std::pair<std::string, std::vector<std::uint8_t>>> seeds = {
      {"no-fallback-v2.1.bin",
       with_banner(paged_sample(paged, 0x0000, dump_builder::encode(off_page), 0xFFFFFFFF, 0), "v2.1.1")},
      {"no-ota-app-v3.0.bin", with_banner(paged_sample(no_ota, 0x0000, good, 0xFFFFFFFF, 0), "v3.0.9")},
      {"size-32mb-v5.1.bin", size_32mb},
      {"outside-ram-v4.0.bin",
       with_banner(paged_sample(paged, 0x0000, dump_builder::encode(outside_ram), 0xFFFFFFFF, 0), "v4.0.3")},
      {"padding-v5.1.bin", with_banner(paged_sample(paged, 0x0000, dump_builder::encode(padded), 0xFFFFFFFF, 0), "v5.1-dirty")},
      {"no-segments.bin", paged_sample(paged, 0x0000, dump_builder::encode(no_segments), 0xFFFFFFFF, 0)},
      {"bootloader-sha256-changed.bin", changed_boot},
      {"c5-phy-init.bin", c5_phy},
      {"app-image.bin", app_alone},
      {"merged.bin", merged},
      {"esp8266.bin", esp8266},
      {"rf-table-signed-versioned.bin", rf_and_table},
      {"s3-encrypting.bin", s3_encrypting},
      {"nvs.bin", nvs},
      {"nvs-encrypted.bin", encrypted_nvs},
      {"rollback.bin", paged_sample(paged, 0x0000, good, 2, 1)},
      {"off-page.bin", paged_sample(paged, 0x0000, dump_builder::encode(off_page), 0xFFFFFFFF, 0)},
      {"outside-ram.bin", paged_sample(paged, 0x0000, dump_builder::encode(outside_ram), 0xFFFFFFFF, 0)},
      {"short-first-segment.bin", paged_sample(paged, 0x0000, dump_builder::encode(short_first), 0xFFFFFFFF, 0)},
      {"hash-byte-2.bin", paged_sample(paged, 0x0000, hash_2, 0xFFFFFFFF, 0)},
      {"small-otadata.bin", paged_sample(small_otadata, 0x0000, good, 0xFFFFFFFF, 0)},
      {"c6-pages.bin", c6},
      {"ota-1.bin", sample(0x10000, compact, dump_builder::ending::checksum, 2)},
      {"s3-signed.bin", s3},
      {"moved-table.bin", moved_dump},
      {"c2.bin", chip_sample(0x000C, 0x0, 0x0F)},
      {"c6.bin", chip_sample(0x000D, 0x0, 0x00)},
      {"p4.bin", chip_sample(0x0012, 0x2000, 0x2F)},
      {"compact.bin", sample(0x10000, compact)},
      {"no-checksum.bin", sample(0x10000, compact, dump_builder::ending::erased)},
      {"two-rf.bin", sample(0x10000, two_rf)},
      {"past-the-end.bin", sample(0xc000, compact)},
      {"beyond-4gib.bin", sample(0x10000, beyond)},
      {"full-table.bin", sample(0x9000, full, dump_builder::ending::erased)},
      {"empty-table.bin", sample(0x9000, {})},
  };
  for (const auto& [name, bytes] : seeds) {
    if (!write_file(dir + "/" + name, bytes)) return false;
  }
  return true;
}

bool parse_size(const char* text, std::uint32_t& size) {
  char* end = nullptr;
  errno = 0;
  unsigned long long value = std::strtoull(text, &end, 0);
  if (end == text || errno != 0) return false;
  if (*end == 'K' || *end == 'M') value <<= (*end++ == 'K' ? 10 : 20);
  if (*end != '\0' || value < 0x400000 || value > 0x1000000) return false;
  size = static_cast<std::uint32_t>(value);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint32_t flash_size = 0x400000;
  unsigned apps = 1;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "--seeds") return write_seeds(args[1]) ? 0 : 1;
  bool usage = false;
  while (!usage && args.size() >= 3 && args[0].starts_with("--")) {
    if (args[0] == "--flash-size") {
      usage = !parse_size(args[1].c_str(), flash_size);
    } else if (args[0] == "--apps") {
      usage = args[1] != "1" && args[1] != "2";
      apps = args[1] == "2" ? 2 : 1;
    } else {
      usage = true;
    }
    args.erase(args.begin(), args.begin() + 2);
  }
  if (usage || args.size() != 1 || args[0].starts_with("-")) {
    std::fprintf(stderr,
                 "usage: make_sample_dump [--flash-size N] [--apps 1|2] OUT   (N from 4M to 16M)\n"
                 "       make_sample_dump --seeds DIR\n");
    return 1;
  }
  // One app of 1.3 MiB; or two that each fill their 1.5 MiB partition but for the header,
  // the description and the tail.
  const std::size_t app_code = apps == 2 ? 0x17FE00 : 0x150000;
  return write_file(args[0], sample(flash_size, layout(flash_size), dump_builder::ending::checksum, 1, app_code, apps == 2))
             ? 0
             : 1;
}
