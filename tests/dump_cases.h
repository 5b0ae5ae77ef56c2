// One end-to-end case of the checks: a dump built to show one finding, the warnings a run
// prints for it, and what else a run must show, whatever rule group the case belongs to.
// DumpCase's test (dump_checks_test.cpp) holds every case to the same promises; each rule
// group's test file instantiates it with its own cases.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli_fixture.h"

namespace dump_cases {

using dump_builder::board;
using dump_builder::entry;
using bytes = std::vector<std::uint8_t>;

// A dump and the table it holds, as the test built them: what the listing and the image
// must show is taken from these entries, not from the library's reading of the bytes.
struct made {
  bytes dump;
  std::vector<entry> table;
};

inline made of(const board& b) { return {dump_builder::build(b), b.layout}; }

struct blank {
  std::size_t offset;
  std::size_t size;
};

// The image where the case states it: the dump's first end bytes, with these erased.
struct image_shape {
  std::size_t end;
  std::vector<blank> erased;
};

struct dump_case {
  std::string name;
  std::function<made()> make;
  std::vector<std::string> warnings;      // exactly these, in this order
  std::vector<std::string> args = {};     // before the dump
  std::optional<std::string> boots = {};  // -v's line that says which app boots, where the case shows it
  std::optional<image_shape> image = {};  // else the table's: up to its end, its last RF partition erased
  std::string command = cli::write_flash("flash.img");  // the line the run prints last
};

inline void PrintTo(const dump_case& c, std::ostream* os) { *os << c.name; }

class DumpCase : public cli::Cli, public testing::WithParamInterface<dump_case> {};

// The write_flash line with the mode, frequency and size given.
inline std::string write_flash_with(const std::string& mode, const std::string& freq, const std::string& size) {
  return "./esptool.py --port \"/dev/ttyUSB0\" --baud 921600 write_flash -z --flash_mode " + mode +
         " --flash_freq " + freq + " --flash_size " + size + " 0 flash.img\n";
}

// One block per entry as docs/usage.md shows the listing: printf's %#06x, %#04x and %#010x, the
// label's bytes up to its first NUL padded to 16, an empty line after each.
inline std::string listing_of(const std::vector<entry>& table) {
  std::string out;
  for (std::size_t i = 0; i < table.size(); ++i) {
    const entry& e = table[i];
    const std::string label = e.label.substr(0, std::min(e.label.find('\0'), std::size_t{16}));
    char block[256];
    std::snprintf(block, sizeof block,
                  "partition %zu:\n\tmagic=%#06x\n\ttype=%#04x\n\tsubtype=%#04x\n"
                  "\t[pos.offset=%#010x, pos.size=%#010x]\n\tlabel='%-16s'\n\tflags=%#010x\n\n",
                  i, unsigned{e.magic}, unsigned{e.type}, unsigned{e.subtype}, unsigned{e.offset}, unsigned{e.size},
                  label.c_str(), unsigned{e.flags});
    out += block;
  }
  return out;
}

// The dump up to the largest end of an entry, the last RF data entry's range 0xFF unless
// the run keeps it.
inline bytes image_from(const made& m, bool keep_rf) {
  std::uint64_t end = 0;
  const entry* rf = nullptr;
  for (const entry& e : m.table) {
    end = std::max(end, std::uint64_t{e.offset} + e.size);
    if (e.type == 1 && e.subtype == 1) rf = &e;
  }
  if (keep_rf) rf = nullptr;
  return cli::image_of(m.dump, end, rf ? rf->offset : 0, rf ? rf->size : 0);
}

inline bytes image_from(const bytes& dump, const image_shape& shape) {
  bytes image(dump.begin(), dump.begin() + static_cast<std::ptrdiff_t>(shape.end));
  for (const blank& b : shape.erased) std::fill_n(image.begin() + static_cast<std::ptrdiff_t>(b.offset), b.size, 0xFF);
  return image;
}

// The board changed, then built.
template <typename F>
std::function<made()> with(board b, F change) {
  return [b, change]() mutable {
    change(b);
    return of(b);
  };
}

// The builder's board changed, then built.
template <typename F>
std::function<made()> with(F change) {
  return with(board(), change);
}

// The board built, then its bytes changed.
template <typename F>
std::function<made()> edited(board b, F change) {
  return [b, change]() {
    made m = of(b);
    change(m.dump);
    return m;
  };
}

inline std::function<made()> as_built(board b) {
  return [b] { return of(b); };
}

// The builder's board with ota_1 left blank: otadata that selects it shows the fallback.
inline board ota_1_blank() {
  board b;
  b.images["ota_1"] = {};
  return b;
}

// The same board of another chip, its bootloader at the offset given.
inline board chip(std::uint16_t id, std::uint64_t at) {
  board b = ota_1_blank();
  b.chip = id;
  b.bootloader_at = at;
  return b;
}

// The builder's board with data in place of ota_1: one app slot, storage up to 0x40000.
inline board with_storage() {
  board b;
  b.layout[5] = {"storage", 1, 0x82, 0x30000, 0x10000};
  return b;
}

inline board s3_with_storage() {
  board b = with_storage();
  b.chip = 0x0009;
  b.bootloader_at = 0x0;
  return b;
}

constexpr std::size_t factory_at = 0x10000;
constexpr std::size_t ota_0_at = 0x20000;

// bootloader_utility_load_boot_image: when the app it selects fails, the board's ota_0 loads.
inline const std::string to_ota_0 =
    ": the bootloader falls back to partition 'ota_0' at 0x20000, so the image boots that app instead";
inline const std::string none_boots = ": no other app passes the bootloader's checks, so the image will not boot";
inline const std::string refused = ": the bootloader will refuse this table, so the image will not boot";
inline const std::string no_bootloader =
    "there is no bootloader at 0x0, 0x1000 or 0x2000: this is not a whole-flash dump (but a merged or app-only "
    "image) or its flash is encrypted, so the image will not boot";

}  // namespace dump_cases
