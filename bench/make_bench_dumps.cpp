// Writes the benchmark's dumps that hold firmware (bench/bench.py runs it): boards laid out
// from the real builds of tests/data/real-builds, dumps whose NVS holds thousands of keys, and
// dumps whose apps fill 8 and 16 MiB partitions.
//
//   make_bench_dumps real KIND DATA NVS OUT    KIND: app, apps, hello-twice, small
//   make_bench_dumps nvs PAGES DATA OUT        PAGES from 4 to 2048
//   make_bench_dumps big-apps KIND OUT         KIND: two-8m, one-16m
//   make_bench_dumps encrypted PLAIN KEY OUT   PLAIN: a dump, KEY: a 32-byte key file
//
// DATA is the project's tests/data; NVS the partition to put at the table's nvs (made by
// ESP-IDF's NVS generator from bench.py's values).
//
// real: what `esptool.py write_flash` leaves on a board, each file as the build made it, the
// bootloader's header given the flash size as write_flash --flash_size gives it (esptool's
// _update_image_flash_params: the size nibble, and the SHA-256 the header change breaks):
//   app          an ESP32 of 4 MB under ESP-IDF's partitions_two_ota table: the esp32-v5.1
//                build's bootloader and hello_world in factory, the largest real ESP32 app
//                (esp32-v4.2-dev's) in ota_0, which otadata boots; phy_init erased, as a build
//                that keeps its PHY init data in the app leaves it
//   apps         the same with a second real app in ota_1: tests/data holds two ESP32 apps, so
//                the largest again (a board updated twice to that build), otadata booting ota_1
//   hello-twice  hello_world in factory and in ota_0, which otadata boots
//   small        a 2 MiB ESP32-C6 (the esp32-c6-v5.2-dev build, its own table, as flashed)
// nvs: an ESP32 of 16 MB (the real esp32-v5.1 bootloader and hello_world) whose nvs partition
// is PAGES pages, one namespace of unique u32 keys filling all but the last two: the one
// before them active and half full, the last erased (the free page NVS keeps); the rest of the
// flash a storage partition, erased.
// big-apps: an ESP32-S3 of 32 MB (a v5.5.2 bootloader from the builder, which maps past
// 16 MiB) whose app partitions are filled by valid apps: two of 8 MiB in ota_0 and ota_1, or
// one of 16 MiB in factory.
// encrypted: PLAIN as its board holds it once its bootloader has encrypted it with KEY on
// first boot (flash_encrypt.c: the bootloader's stretch, from 0x0 on the ESP32, the table's
// sector, each app partition, otadata, nvs_keys and each partition flagged encrypted, every
// byte through esp_flash_encrypt_region), the ESP32's AES-256 where its bootloader is at
// 0x1000, XTS-AES-128 where at 0x0.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/flash_cipher.h"
#include "dump_builder.h"
#include "nvs_builder.h"

namespace {

using bytes = std::vector<std::uint8_t>;
using dump_builder::entry;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "make_bench_dumps: %s\n", what.c_str());
  std::exit(2);
}

bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail(path + ": " + std::strerror(errno));
  bytes out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) fail(path + ": cannot read it");
  return out;
}

void write_file(const std::string& path, const bytes& out) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) fail(path + ": " + std::strerror(errno));
  const bool written = std::fwrite(out.data(), 1, out.size(), f) == out.size();
  if (std::fclose(f) != 0 || !written) fail(path + ": " + std::strerror(errno));
}

void place(bytes& dump, std::size_t at, const bytes& part, const std::string& what) {
  if (at > dump.size() || part.size() > dump.size() - at) fail(what + " does not fit in the dump");
  std::copy(part.begin(), part.end(), dump.begin() + static_cast<std::ptrdiff_t>(at));
}

// The length of an image's header and segments with the checksum's padding: where its
// appended SHA-256 starts.
std::size_t hashed_length(const bytes& image, const std::string& what) {
  std::size_t at = 24;
  if (image.size() < at || image[0] != 0xE9) fail(what + " is not an app-format image");
  for (unsigned i = 0; i < image[1]; ++i) {
    if (image.size() < at + 8) fail(what + ": a segment header past its end");
    std::uint32_t length = 0;
    for (int b = 0; b < 4; ++b) length |= std::uint32_t{image[at + 4 + static_cast<std::size_t>(b)]} << (8 * b);
    at += 8 + length;
  }
  at = (at | 0xF) + 1;
  if (image.size() < at) fail(what + ": segments past its end");
  return at;
}

// The bootloader as write_flash --flash_size writes it at the bootloader's offset.
bytes with_flash_size(bytes boot, std::size_t flash_size, const std::string& what) {
  const std::size_t length = hashed_length(boot, what);
  boot[3] = static_cast<std::uint8_t>((boot[3] & 0x0F) | (dump_builder::size_code(flash_size) << 4));
  if (boot[23] == 1) {
    if (boot.size() < length + 32) fail(what + ": its SHA-256 is cut off");
    const flashimg::sha256_sum digest = flashimg::sha256(std::span(boot).first(length));
    std::copy(digest.begin(), digest.end(), boot.begin() + static_cast<std::ptrdiff_t>(length));
  }
  return boot;
}

bytes real_board(const std::string& kind, const std::string& data, const std::string& nvs_path) {
  const std::string builds = data + "/real-builds/";
  const bytes nvs = read_file(nvs_path);
  if (kind == "small") {
    const std::string c6 = builds + "esp32-c6-v5.2-dev/";
    bytes dump(0x200000, 0xFF);
    place(dump, 0x0, with_flash_size(read_file(c6 + "bootloader.bin"), dump.size(), "the C6 bootloader"), "the bootloader");
    place(dump, 0x8000, read_file(c6 + "partition-table.bin"), "the table");
    if (nvs.size() != 0x6000) fail(nvs_path + ": the C6 build's nvs partition is 0x6000 bytes");
    place(dump, 0x9000, nvs, "the NVS");
    place(dump, 0x10000, read_file(c6 + "hello_world.bin"), "the app");
    return dump;
  }
  const std::string esp32 = builds + "esp32-v5.1/";
  const bytes hello = read_file(esp32 + "hello_world.bin");
  const bytes largest = read_file(builds + "esp32-v4.2-dev/hello_world.bin");
  bytes dump(0x400000, 0xFF);
  place(dump, 0x1000, with_flash_size(read_file(esp32 + "bootloader.bin"), dump.size(), "the ESP32 bootloader"), "the bootloader");
  place(dump, 0x8000, read_file(data + "/real-tables/esp-idf__partitions_two_ota.bin"), "the table");
  if (nvs.size() != 0x4000) fail(nvs_path + ": partitions_two_ota's nvs partition is 0x4000 bytes");
  place(dump, 0x9000, nvs, "the NVS");
  place(dump, 0x10000, hello, "factory's app");
  if (kind == "app") {
    place(dump, 0x110000, largest, "ota_0's app");
    place(dump, 0xd000, dump_builder::otadata({1, dump_builder::state_valid}, {}), "otadata");
  } else if (kind == "apps") {
    place(dump, 0x110000, largest, "ota_0's app");
    place(dump, 0x210000, largest, "ota_1's app");
    place(dump, 0xd000, dump_builder::otadata({1, dump_builder::state_valid}, {2, dump_builder::state_valid}), "otadata");
  } else if (kind == "hello-twice") {
    place(dump, 0x110000, hello, "ota_0's app");
    place(dump, 0xd000, dump_builder::otadata({1, dump_builder::state_valid}, {}), "otadata");
  } else {
    fail("no real dump " + kind + " (app, apps, hello-twice, small)");
  }
  return dump;
}

bytes nvs_board(unsigned pages, const std::string& data) {
  const std::string esp32 = data + "/real-builds/esp32-v5.1/";
  constexpr std::size_t flash = 0x1000000;
  const std::uint32_t nvs_size = pages * 0x1000;
  const std::uint32_t phy_at = 0x9000 + nvs_size;
  const std::uint32_t factory_at = (phy_at + 0x1000 + 0xFFFF) & ~0xFFFFu;
  const std::uint32_t storage_at = factory_at + 0x100000;
  const std::vector<entry> layout = {
      {"nvs", 0x01, 0x02, 0x9000, nvs_size},
      {"phy_init", 0x01, 0x01, phy_at, 0x1000},
      {"factory", 0x00, 0x00, factory_at, 0x100000},
      {"storage", 0x01, 0x82, storage_at, static_cast<std::uint32_t>(flash - storage_at)},
  };
  std::vector<nvs_builder::page> written;
  std::uint32_t key = 0;
  for (unsigned p = 0; p + 1 < pages; ++p) {
    const bool last = p + 2 == pages;
    nvs_builder::page page(p, last ? nvs_builder::active : nvs_builder::full);
    if (p == 0) page.name_space("storage", 1);
    while (page.next() < (last ? 63u : 126u)) {
      char name[16];
      std::snprintf(name, sizeof name, "k%07u", static_cast<unsigned>(key));
      page.integer(1, 0x04, name, key++);
    }
    written.push_back(page);
  }
  bytes dump(flash, 0xFF);
  place(dump, 0x1000, with_flash_size(read_file(esp32 + "bootloader.bin"), flash, "the ESP32 bootloader"), "the bootloader");
  place(dump, 0x8000, dump_builder::table(layout), "the table");
  place(dump, 0x9000, nvs_builder::partition(written, nvs_size), "the NVS");
  place(dump, factory_at, read_file(esp32 + "hello_world.bin"), "the app");
  return dump;
}

bytes big_apps(const std::string& kind) {
  dump_builder::board b;
  b.chip = 0x0009;
  b.bootloader_at = 0x0;
  b.size = 0x2000000;
  b.size_freq = static_cast<std::uint8_t>(dump_builder::size_code(b.size) << 4 | 0x0F);  // 80m
  b.bootloader_idf_ver = "v5.5.2";
  // Each app fills its partition but for its last 4 KiB.
  const auto filling = [](std::uint32_t partition, const std::string& label) {
    return dump_builder::encode(dump_builder::app(0x0009, partition - 0x1000, label));
  };
  if (kind == "two-8m") {
    b.layout = {{"nvs", 1, 2, 0x9000, 0x4000},          {"otadata", 1, 0, 0xd000, 0x2000},
                {"phy_init", 1, 1, 0xf000, 0x1000},     {"ota_0", 0, 0x10, 0x10000, 0x800000},
                {"ota_1", 0, 0x11, 0x810000, 0x800000}};
    b.images = {{"ota_0", filling(0x800000, "ota_0")}, {"ota_1", filling(0x800000, "ota_1")}};
    b.e0 = {1, dump_builder::state_valid};
  } else if (kind == "one-16m") {
    b.layout = {{"nvs", 1, 2, 0x9000, 0x6000}, {"phy_init", 1, 1, 0xf000, 0x1000},
                {"factory", 0, 0x00, 0x10000, 0x1000000}};
    b.images = {{"factory", filling(0x1000000, "factory")}};
  } else {
    fail("no big-apps dump " + kind + " (two-8m, one-16m)");
  }
  bytes dump = dump_builder::build(b);
  std::fill_n(dump.begin() + 0x9000, b.layout[0].size, 0xFF);  // an NVS not yet written, not noise
  return dump;
}

std::uint32_t le32_at(const bytes& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (std::uint32_t{b[at + 3]} << 24);
}

bytes encrypted(bytes dump, const std::string& key_path) {
  const flashimg::flash_key key = flashimg::parse_flash_key(read_file(key_path), key_path);
  constexpr std::size_t table_at = 0x8000;
  if (dump.size() < table_at + 0x1000) fail("the dump ends before its table");
  const bool esp32 = dump[0x1000] == 0xE9;
  const flashimg::flash_cipher cipher(esp32 ? flashimg::flash_scheme::esp32_aes_256 : flashimg::flash_scheme::xts_aes_128, key);
  std::vector<std::pair<std::size_t, std::size_t>> regions = {{0, table_at}, {table_at, table_at + 0x1000}};
  for (std::size_t at = table_at; at + 32 <= table_at + 0xC00 && dump[at] == 0xAA && dump[at + 1] == 0x50; at += 32) {
    const std::uint8_t type = dump[at + 2], subtype = dump[at + 3];
    const std::size_t offset = le32_at(dump, at + 4), size = le32_at(dump, at + 8);
    if (type == 0 || (type == 1 && (subtype == 0 || subtype == 4)) || (le32_at(dump, at + 28) & 1) != 0) {
      regions.emplace_back(offset, offset + size);
    }
  }
  for (const auto& [begin, end] : regions) {
    if (end > dump.size()) fail("an encrypted partition past the dump's end");
    cipher.encrypt(begin, std::span(dump).subspan(begin, end - begin));
  }
  return dump;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 5 && args[0] == "real") {
    write_file(args[4], real_board(args[1], args[2], args[3]));
  } else if (args.size() == 4 && args[0] == "nvs") {
    const unsigned long pages = std::strtoul(args[1].c_str(), nullptr, 10);
    if (pages < 4 || pages > 2048) fail("PAGES from 4 to 2048");
    write_file(args[3], nvs_board(static_cast<unsigned>(pages), args[2]));
  } else if (args.size() == 3 && args[0] == "big-apps") {
    write_file(args[2], big_apps(args[1]));
  } else if (args.size() == 4 && args[0] == "encrypted") {
    write_file(args[3], encrypted(read_file(args[1]), args[2]));
  } else {
    std::fprintf(stderr,
                 "usage: make_bench_dumps real app|apps|hello-twice|small DATA NVS OUT\n"
                 "       make_bench_dumps nvs PAGES DATA OUT\n"
                 "       make_bench_dumps big-apps two-8m|one-16m OUT\n"
                 "       make_bench_dumps encrypted PLAIN KEY OUT\n");
    return 1;
  }
  return 0;
}
