// Flash-encrypted dumps read with their keys: the ciphers against espsecure's answers, the
// scheme found from a dump's bytes, the plain view against the plain dumps, a clone encrypted
// for a second board's key, and encrypted NVS against ESP-IDF's NVS generator. The dumps and
// the answers are in tests/data/encrypted (its README says where they come from).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/flash_cipher.h"
#include "formats/app_image.h"
#include "formats/flash_encryption.h"
#include "formats/nvs.h"
#include "formats/nvs_storage.h"
#include "formats/nvs_encryption.h"
#include "formats/nvs_write.h"
#include "formats/partition_table.h"
#include "test_dir.h"

namespace fs = std::filesystem;
using namespace flashimg;
using bytes = std::vector<std::uint8_t>;

namespace {

const fs::path data_dir = ENCRYPTED_DIR;
const fs::path answers_dir = data_dir / "known-answers";

bytes data(const std::string& name) {
  bytes b = read_bytes(data_dir / name);
  EXPECT_FALSE(b.empty()) << name;
  return b;
}

flash_key key_file(const fs::path& path) { return parse_flash_key(read_bytes(path), path.filename().string()); }

std::vector<std::vector<std::string>> tsv(const fs::path& path) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream in(read_text(path));
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::vector<std::string> cells;
    std::size_t at = 0;
    for (std::size_t tab; (tab = line.find('\t', at)) != std::string::npos; at = tab + 1) cells.push_back(line.substr(at, tab - at));
    cells.push_back(line.substr(at));
    rows.push_back(cells);
  }
  return rows;
}

bytes read_all(const byte_source& s) {
  bytes out(static_cast<std::size_t>(s.size()));
  s.read(0, out);
  return out;
}

bytes slice(const bytes& b, std::uint64_t offset, std::uint64_t length) {
  return bytes(b.begin() + static_cast<std::ptrdiff_t>(offset), b.begin() + static_cast<std::ptrdiff_t>(offset + length));
}

std::string error_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const error& e) {
    return e.what();
  }
  return "(no error)";
}

// The four dumps, with what manifest.tsv says of each.
struct dump_case {
  std::string name;
  const char* chip;
  flash_scheme scheme;
  unsigned crypt_config;
  std::uint64_t bootloader_at;
};

void PrintTo(const dump_case& c, std::ostream* os) { *os << c.name; }

const dump_case dumps[] = {
    {"esp32-v5.1-factory", "ESP32", flash_scheme::esp32_aes_256, 0xF, 0x1000},
    {"esp32-v5.1-conf3", "ESP32", flash_scheme::esp32_aes_256, 0x3, 0x1000},
    {"esp32c3-v5.1-ota-nvsenc", "ESP32-C3", flash_scheme::xts_aes_128, 0xF, 0x0},
    {"esp32s3-v5.1-xts256", "ESP32-S3", flash_scheme::xts_aes_256, 0xF, 0x0},
};

// manifest.tsv's encrypted regions of a dump: "bootloader 0x1000+0x7000; factory 0x10000+0x40000".
std::vector<std::pair<std::uint64_t, std::uint64_t>> manifest_regions(const std::string& name) {
  for (const auto& row : tsv(data_dir / "manifest.tsv")) {
    if (row[0] != name) continue;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    std::istringstream in(row[5]);
    for (std::string part; std::getline(in, part, ';');) {
      const std::size_t space = part.rfind(' '), plus = part.find('+', space);
      const std::uint64_t offset = std::stoull(part.substr(space + 1, plus - space - 1), nullptr, 16);
      out.emplace_back(offset, offset + std::stoull(part.substr(plus + 1), nullptr, 16));
    }
    return out;
  }
  ADD_FAILURE() << name << " is not in manifest.tsv";
  return {};
}

class EncryptedDump : public testing::TestWithParam<dump_case> {
 protected:
  void SetUp() override {
    dump_ = data(GetParam().name + ".bin");
    plain_ = data(GetParam().name + ".plain.bin");
    key_ = key_file(data_dir / (GetParam().name + ".key"));
    source_ = std::make_unique<memory_source>(dump_, GetParam().name + ".bin");
  }
  bytes dump_, plain_;
  flash_key key_;
  std::unique_ptr<memory_source> source_;
};

}  // namespace

// The sizes espefuse.py burn_key and espsecure's _load_hardware_key take, and what each is for.
TEST(FlashKey, SizesAndSchemes) {
  using s = flash_scheme;
  const std::map<std::size_t, std::vector<flash_scheme>> fits = {
      {16, {s::xts_aes_128}}, {24, {s::esp32_aes_256}}, {32, {s::esp32_aes_256, s::xts_aes_128}}, {64, {s::xts_aes_256}}};
  for (const auto& [size, schemes] : fits) {
    EXPECT_EQ(schemes_for(parse_flash_key(bytes(size, 0x5A), "k.bin")), schemes) << size;
  }
  for (const std::size_t size : {0, 1, 15, 31, 33, 48, 63, 65, 128}) {
    try {
      parse_flash_key(bytes(size, 0x5A), "k.bin");
      ADD_FAILURE() << size << " bytes taken";
    } catch (const error& e) {
      EXPECT_EQ(e.file(), "k.bin");
      EXPECT_EQ(std::string(e.what()),
                "a flash encryption key is 32 bytes (ESP32 AES-256 or XTS-AES-128), 64 (XTS-AES-256), 24 (ESP32 under "
                "3/4 coding) or 16 (ESP32-C2), as espefuse.py burn_key takes it; this file has " +
                    std::to_string(size));
    }
  }
}

// espsecure's encrypt_flash_data (_flash_encryption_operation_esp32, _aes_xts): every row of
// known-answers.tsv decrypts to its plaintext and encrypts to its ciphertext, at addresses up
// to the ESP32's 16 MiB and past it for XTS, FLASH_CRYPT_CONFIG 0, 3, 5, 0xA and 0xF, keys of
// all four sizes; the ESP32's on the processor's AES instructions and on nettle's, whole and
// in pieces of a few units (the AES-NI path takes eight units at a time, then one by one).
TEST(FlashCipher, EspsecureKnownAnswers) {
  const auto rows = tsv(answers_dir / "known-answers.tsv");
  ASSERT_GE(rows.size(), 30u);
  if (!flash_cipher(flash_scheme::esp32_aes_256, parse_flash_key(bytes(32), "k")).aes_instructions()) {
    std::cout << "note: no AES instructions on this processor: nettle's path only\n";
  }
  for (const auto& row : rows) {
    SCOPED_TRACE(row[0]);
    const flash_key key = key_file(answers_dir / row[2]);
    const std::uint64_t address = std::stoull(row[4], nullptr, 16);
    const bytes cipher_text = read_bytes(answers_dir / row[0]);
    bytes plain = row[5] == "sample.bin" ? read_bytes(answers_dir / row[5])
                                          : slice(data(row[5]), address, cipher_text.size());
    ASSERT_EQ(plain.size(), cipher_text.size());
    flash_scheme scheme = flash_scheme::esp32_aes_256;
    unsigned config = default_flash_crypt_config;
    if (row[1] == "xts") {
      scheme = key.bytes.size() == 64 ? flash_scheme::xts_aes_256 : flash_scheme::xts_aes_128;
    } else {
      config = static_cast<unsigned>(std::stoul(row[3], nullptr, 16));
    }
    for (const aes_engine engine : {aes_engine::fastest, aes_engine::nettle}) {
      SCOPED_TRACE(engine == aes_engine::nettle ? "nettle" : "fastest");
      const flash_cipher cipher(scheme, key, config, engine);
      bytes b = cipher_text;
      cipher.decrypt(address, b);
      EXPECT_EQ(b, plain);
      cipher.encrypt(address, b);
      EXPECT_EQ(b, cipher_text);
      // Pieces of 1, 3, 9 and 17 units in turn, each from where the last ended.
      const std::size_t counts[] = {1, 3, 9, 17};
      bytes d = cipher_text, e = plain;
      for (std::size_t at = 0, i = 0; at < d.size(); ++i) {
        const std::size_t n = std::min(counts[i % 4] * cipher.unit(), d.size() - at);
        cipher.decrypt(address + at, std::span(d).subspan(at, n));
        cipher.encrypt(address + at, std::span(e).subspan(at, n));
        at += n;
      }
      EXPECT_EQ(d, plain);
      EXPECT_EQ(e, cipher_text);
    }
  }
}

TEST(FlashCipher, KeyMustFitTheScheme) {
  EXPECT_THROW(flash_cipher(flash_scheme::xts_aes_256, parse_flash_key(bytes(32), "k"), 0xF), std::invalid_argument);
  EXPECT_THROW(flash_cipher(flash_scheme::esp32_aes_256, parse_flash_key(bytes(64), "k"), 0xF), std::invalid_argument);
  EXPECT_THROW(flash_cipher(flash_scheme::esp32_aes_256, parse_flash_key(bytes(16), "k"), 0xF), std::invalid_argument);
  EXPECT_THROW(flash_cipher(flash_scheme::esp32_aes_256, parse_flash_key(bytes(32), "k"), 0x10), std::invalid_argument);
}

// From the bytes alone: the chip, the scheme, the ESP32's FLASH_CRYPT_CONFIG (0xF first, then
// any other), where the bootloader lies, and that the table decrypts.
TEST_P(EncryptedDump, FoundFromItsBytes) {
  const flash_encryption found = find_flash_encryption(*source_, key_);
  ASSERT_NE(found.bootloader_chip, nullptr);
  EXPECT_STREQ(found.bootloader_chip->name, GetParam().chip);
  EXPECT_EQ(found.cipher.scheme(), GetParam().scheme);
  if (GetParam().scheme == flash_scheme::esp32_aes_256) {
    EXPECT_EQ(found.cipher.crypt_config(), GetParam().crypt_config);
  }
  EXPECT_EQ(found.bootloader_offset, GetParam().bootloader_at);
  EXPECT_EQ(found.table_offset, 0x8000u);
  EXPECT_TRUE(found.table_decrypts);
}

// The plain view is the plain dump: read whole, scanned, and read in small pieces that start
// and end inside units at each region's edges. It covers every region the bootloader
// encrypted, and where it decrypts past them the dump holds erased flash.
TEST_P(EncryptedDump, PlainViewIsThePlainDump) {
  const auto view = open_plain_view(*source_, find_flash_encryption(*source_, key_));
  EXPECT_EQ(read_all(*view), plain_);
  bytes scanned;
  view->scan(0, view->size(), [&](std::span<const std::uint8_t> piece) { scanned.insert(scanned.end(), piece.begin(), piece.end()); });
  EXPECT_EQ(scanned, plain_);
  for (const encrypted_region& r : view->regions()) {
    for (const std::uint64_t edge : {r.begin, r.end}) {
      for (const auto& [from, length] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{{edge - 3, 7}, {edge + 5, 1}, {edge - 200, 300}}) {
        if (from > edge + 1024 || !in_range(from, length, plain_.size())) continue;
        bytes piece(length);
        view->read(from, piece);
        EXPECT_EQ(piece, slice(plain_, from, length)) << r.what << " at " << hex(from);
      }
    }
  }
  for (const auto& [begin, end] : manifest_regions(GetParam().name)) {
    for (std::uint64_t at = begin; at < end; at += 16) ASSERT_TRUE(view->encrypted(at)) << hex(at);
  }
  const auto regions = manifest_regions(GetParam().name);
  for (std::uint64_t at = 0; at < dump_.size(); ++at) {
    if (!view->encrypted(at)) continue;
    const bool by_bootloader = std::any_of(regions.begin(), regions.end(), [&](const auto& r) { return at >= r.first && at < r.second; });
    if (!by_bootloader) {
      ASSERT_EQ(dump_[at], 0xFF) << hex(at);
    }
  }
}

// A long scan through the decryption, whose pieces are decrypted ahead, ends as a scan of
// the dump's own bytes does: where its taker throws, with that, and the view scans again;
// where it runs past the dump's end, with the pieces before it handed on and then the reader's
// past_end.
TEST_P(EncryptedDump, LongScanEndsAsItsTakerOrTheDumpEnds) {
  const auto view = open_plain_view(*source_, find_flash_encryption(*source_, key_));
  struct stop {};
  std::size_t taken = 0;
  EXPECT_THROW(view->scan(0, view->size(), [&](std::span<const std::uint8_t>) {
    if (++taken == 3) throw stop{};
  }), stop);
  EXPECT_EQ(taken, 3u);
  bytes scanned;
  const std::uint64_t from = view->regions().back().begin + 100;
  EXPECT_THROW(view->scan(from, view->size() - from + (1 << 20), [&](std::span<const std::uint8_t> piece) {
    scanned.insert(scanned.end(), piece.begin(), piece.end());
  }), past_end);
  EXPECT_EQ(scanned.size(), (view->size() - from) / byte_source::scan_piece * byte_source::scan_piece);
  EXPECT_EQ(scanned, slice(plain_, from, scanned.size()));
  scanned.clear();
  view->scan(0, view->size(), [&](std::span<const std::uint8_t> piece) { scanned.insert(scanned.end(), piece.begin(), piece.end()); });
  EXPECT_EQ(scanned, plain_);
}

// What ESP-IDF's checks read through the view reads as the builds: each app checks out.
TEST_P(EncryptedDump, AppsCheckOutThroughTheView) {
  const auto view = open_plain_view(*source_, find_flash_encryption(*source_, key_));
  std::size_t apps = 0;
  for (const esp_partition_info_t& e : partitions(read_partition_table(*view))) {
    if (!is_app(e) || plain_[e.pos.offset] != app_image_magic) continue;  // an empty slot
    read_budget budget;
    budget.left = 1 << 24;
    const app_image_check check = check_app_image(reader(*view, e.pos.offset, std::uint64_t{e.pos.offset} + e.pos.size), budget);
    EXPECT_EQ(check.status, app_image_status::valid) << label_text(e) << ": " << check.problem;
    ++apps;
  }
  EXPECT_GE(apps, 1u);
}

// The clone for a second board: each encrypted unit decrypted and encrypted again under the
// second board's key gives espsecure's own ciphertext for that board; the first key no longer
// decrypts it, the second gives back the plain dump; units the dump holds erased stay erased.
TEST_P(EncryptedDump, ReencryptedForASecondKey) {
  const flash_encryption found = find_flash_encryption(*source_, key_);
  const auto view = open_plain_view(*source_, found);
  const flash_key second = key_file(answers_dir / (key_.bytes.size() == 64 ? "second-64.key" : "second-32.key"));
  const reencrypted_view clone(*view, flash_cipher(found.cipher.scheme(), second, found.cipher.crypt_config()));
  const bytes cloned = read_all(clone);

  std::size_t answers = 0;
  for (const auto& row : tsv(answers_dir / "known-answers.tsv")) {
    if (row[5] != GetParam().name + ".plain.bin") continue;
    const std::uint64_t address = std::stoull(row[4], nullptr, 16);
    const bytes expected = read_bytes(answers_dir / row[0]);
    EXPECT_EQ(slice(cloned, address, expected.size()), expected) << row[0];
    ++answers;
  }
  EXPECT_GE(answers, 4u);
  for (std::uint64_t at = 0; at < dump_.size(); ++at) {
    if (!view->encrypted(at)) {
      ASSERT_EQ(cloned[at], dump_[at]) << hex(at);
    }
  }
  // The bootloader's stretch past its image, never encrypted: erased, and left so.
  const std::uint64_t past_image = manifest_regions(GetParam().name)[0].second;
  for (std::uint64_t at = past_image; at < 0x8000; ++at) ASSERT_EQ(cloned[at], 0xFF) << hex(at);

  const memory_source cloned_source(cloned, "clone.bin");
  const std::string refused = error_text([&] { find_flash_encryption(cloned_source, key_); });
  EXPECT_NE(refused.find("decrypts no bootloader and no partition table at 0x8000"), std::string::npos) << refused;
  const flash_encryption again = find_flash_encryption(cloned_source, parse_flash_key(second.bytes, "second.key"));
  EXPECT_EQ(again.cipher.scheme(), found.cipher.scheme());
  EXPECT_EQ(read_all(*open_plain_view(cloned_source, again)), plain_);
}

INSTANTIATE_TEST_SUITE_P(Dumps, EncryptedDump, testing::ValuesIn(dumps),
                         [](const auto& info) {
                           std::string name = info.param.name;
                           std::replace_if(name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
                           return name;
                         });

// A key that decrypts nothing: the message names each scheme tried, with its FLASH_CRYPT_CONFIG
// and the offsets where that scheme's chips have their bootloader, and the table's offset; a
// dump that is not encrypted at all says so.
TEST(EncryptedDumpErrors, KeyThatDecryptsNothing) {
  const bytes factory = data("esp32-v5.1-factory.bin");
  const bytes c3 = data("esp32c3-v5.1-ota-nvsenc.bin");
  const bytes factory_plain = data("esp32-v5.1-factory.plain.bin");
  const flash_key factory_key = key_file(data_dir / "esp32-v5.1-factory.key");
  const auto wrong = [](std::size_t size) { return parse_flash_key(bytes(size, 0xA5), "wrong.key"); };
  const std::string head = "the flash encryption key ";
  const std::string esp32_any = "AES-256 (ESP32) with each FLASH_CRYPT_CONFIG, 0xf first, a bootloader at 0x1000";
  const std::string xts128 = "XTS-AES-128, bootloaders at 0x0, 0x1000 and 0x2000";
  struct error_case {
    const bytes* dump;
    flash_key key;
    std::optional<unsigned> config;
    std::string reason;
  };
  const error_case cases[] = {
      {&factory, wrong(32), std::nullopt,
       head + "wrong.key decrypts no bootloader and no partition table at 0x8000 (tried " + esp32_any + "; " + xts128 + ")"},
      {&factory, factory_key, 0x3,
       head + "esp32-v5.1-factory.key decrypts no bootloader and no partition table at 0x8000 (tried AES-256 (ESP32) "
              "with FLASH_CRYPT_CONFIG 0x3, a bootloader at 0x1000; " + xts128 + ")"},
      {&c3, wrong(64), std::nullopt,
       head + "wrong.key decrypts no bootloader and no partition table at 0x8000 (tried XTS-AES-256, bootloaders at 0x0, "
              "0x1000 and 0x2000)"},
      {&c3, wrong(24), std::nullopt,
       head + "wrong.key decrypts no bootloader and no partition table at 0x8000 (tried " + esp32_any + ")"},
      {&c3, wrong(16), std::nullopt,
       head + "wrong.key decrypts no bootloader and no partition table at 0x8000 (tried XTS-AES-128 from its SHA-256, a "
              "bootloader at 0x0)"},
      {&factory_plain, factory_key, std::nullopt,
       head + "esp32-v5.1-factory.key decrypts no bootloader and no partition table at 0x8000 (tried " + esp32_any + "; " +
           xts128 + "); the table reads without it: this dump is not encrypted"},
  };
  for (const error_case& c : cases) {
    const memory_source source(*c.dump, "dump.bin");
    try {
      find_flash_encryption(source, c.key, c.config);
      ADD_FAILURE() << c.reason;
    } catch (const error& e) {
      EXPECT_EQ(e.file(), "dump.bin");
      EXPECT_EQ(std::string(e.what()), c.reason);
    }
  }
}

// Erased flash inside an encrypted region (what an erase leaves after the board encrypted) is
// not ciphertext: a whole erased unit reads 0xFF, a unit erased in part is ciphertext all the
// same, and a unit the dump's end cuts is left as the dump holds it.
TEST(EncryptedDumpErrors, ErasedUnitsAndCutUnits) {
  struct unit_case {
    std::string name;
    std::uint64_t at;      // inside an app partition
    std::uint64_t erased;  // bytes set to 0xFF from at
    bool reads_erased;
  };
  const unit_case cases[] = {
      {"esp32-v5.1-factory", 0x10040, 32, true},
      {"esp32-v5.1-factory", 0x10040, 16, false},
      {"esp32c3-v5.1-ota-nvsenc", 0x20080, 128, true},
      {"esp32c3-v5.1-ota-nvsenc", 0x20080, 64, false},
  };
  for (const unit_case& c : cases) {
    SCOPED_TRACE(c.name + " " + std::to_string(c.erased));
    bytes dump = data(c.name + ".bin");
    const bytes plain = data(c.name + ".plain.bin");
    std::fill_n(dump.begin() + static_cast<std::ptrdiff_t>(c.at), c.erased, 0xFF);
    const memory_source source(dump, "dump.bin");
    const auto view = open_plain_view(source, find_flash_encryption(source, key_file(data_dir / (c.name + ".key"))));
    const bytes all = read_all(*view);
    const bytes got = slice(all, c.at, c.erased);
    EXPECT_EQ(got == bytes(c.erased, 0xFF), c.reads_erased);
    EXPECT_EQ(got == slice(plain, c.at, c.erased), false);
    EXPECT_EQ(slice(all, 0, c.at), slice(plain, 0, c.at));
    const std::uint64_t unit = view->cipher().unit();
    EXPECT_EQ(slice(all, c.at + unit, 0x1000), slice(plain, c.at + unit, 0x1000));

    // Cut inside the unit at c.at: the bytes of that unit stay as the dump holds them.
    const bytes cut(dump.begin(), dump.begin() + static_cast<std::ptrdiff_t>(c.at + unit / 2));
    const memory_source cut_source(cut, "cut.bin");
    const plain_view cut_view(cut_source, view->cipher(), view->regions());
    EXPECT_EQ(slice(read_all(cut_view), c.at, unit / 2), slice(cut, c.at, unit / 2));
  }
}

namespace {

constexpr std::uint64_t nvs_offset = 0x9000, nvs_size = 0x6000, keys_offset = 0x12000;

class EncryptedNvs : public TestDir {
 protected:
  void SetUp() override {
    TestDir::SetUp();
    dump_ = data("esp32c3-v5.1-ota-nvsenc.bin");
    plain_ = data("esp32c3-v5.1-ota-nvsenc.plain.bin");
  }
  std::unique_ptr<plain_view> view(const bytes& dump) {
    source_ = std::make_unique<memory_source>(dump, "dump.bin");
    return open_plain_view(*source_, find_flash_encryption(*source_, key_file(data_dir / "esp32c3-v5.1-ota-nvsenc.key")));
  }
  std::map<std::string, nvs::item> items(const byte_source& source) {
    std::map<std::string, nvs::item> out;
    contents_ = nvs::read(source, nvs_offset, nvs_size, [&](const nvs::item& i) { out[i.qualified_key()] = i; });
    return out;
  }
  bytes dump_, plain_;
  std::unique_ptr<memory_source> source_;
  nvs::contents contents_;
};

bool holds(const bytes& b, const std::string& text) {
  return std::search(b.begin(), b.end(), text.begin(), text.end()) != b.end();
}

}  // namespace

// nvs_flash_read_security_cfg: the keys are the plain nvs_keys partition's eky and tky; the
// NVS read through them is what ESP-IDF's NVS generator decrypts, and its items read plain.
TEST_F(EncryptedNvs, ItemsReadPlainThroughTheKeys) {
  const auto flash = view(dump_);
  const auto parts = partitions(read_partition_table(*flash));
  const esp_partition_info_t* keys_part = nvs::find_nvs_keys(parts);
  ASSERT_NE(keys_part, nullptr);
  EXPECT_EQ(keys_part->pos.offset, keys_offset);
  const nvs::keys_reading keys = nvs::read_security_cfg(*flash, keys_part->pos.offset, keys_part->pos.size);
  ASSERT_EQ(keys.status, nvs::keys_status::read);
  EXPECT_EQ(bytes(keys.keys.eky.begin(), keys.keys.eky.end()), slice(plain_, keys_offset, 32));
  EXPECT_EQ(bytes(keys.keys.tky.begin(), keys.keys.tky.end()), slice(plain_, keys_offset + 32, 32));

  const nvs::encrypted_nvs_view nvs_view(*flash, nvs_offset, nvs_size, keys.keys);
  bytes part(nvs_size);
  nvs_view.read(nvs_offset, part);
  EXPECT_EQ(part, read_bytes(answers_dir / "esp32c3-v5.1-ota-nvsenc.nvs-0x9000.decrypted.bin"));
  bytes odd(45);  // across a page's bitmap and its first entries
  nvs_view.read(nvs_offset + 0x1000 + 40, odd);
  EXPECT_EQ(odd, slice(part, 0x1000 + 40, 45));

  const auto found = items(nvs_view);
  EXPECT_EQ(contents_.entries_bad_crc, 0u);
  ASSERT_TRUE(found.count("storage serial"));
  EXPECT_EQ(found.at("storage serial").text, "SN-000417");
  ASSERT_TRUE(found.count("storage boots"));
  EXPECT_EQ(found.at("storage boots").type, nvs::type_u32);
  EXPECT_EQ(found.at("storage boots").bits, 12u);
  ASSERT_TRUE(found.count("nvs.net80211 sta.ssid"));
  EXPECT_TRUE(holds(found.at("nvs.net80211 sta.ssid").value, "ShopFloor"));
  ASSERT_TRUE(found.count("nvs.net80211 sta.pswd"));
  EXPECT_TRUE(holds(found.at("nvs.net80211 sta.pswd").value, "encrypted board pass"));

  // Without the keys, every entry fails its CRC, as today's reader says of encrypted NVS.
  items(*flash);
  EXPECT_TRUE(contents_.encrypted());
}

// What nvs_flash_read_security_cfg returns: erased raw (ESP_ERR_NVS_KEYS_NOT_INITIALIZED, also
// where it decrypts to 0xFF), a CRC that fails (ESP_ERR_NVS_CORRUPT_KEY_PART), a dump cut short.
TEST_F(EncryptedNvs, KeysPartitionStates) {
  struct keys_case {
    const char* what;
    std::function<void(bytes&)> change;
    nvs::keys_status status;
  };
  const flash_cipher cipher = view(dump_)->cipher();
  const keys_case cases[] = {
      {"as made", [](bytes&) {}, nvs::keys_status::read},
      {"erased", [](bytes& d) { std::fill_n(d.begin() + keys_offset, 0x1000, 0xFF); }, nvs::keys_status::not_initialized},
      {"0xFF encrypted", [&](bytes& d) {
         std::fill_n(d.begin() + keys_offset, 0x1000, 0xFF);
         cipher.encrypt(keys_offset, std::span(d).subspan(keys_offset, 128));
       }, nvs::keys_status::not_initialized},
      {"a byte flipped", [](bytes& d) { d[keys_offset + 5] ^= 1; }, nvs::keys_status::corrupt},
      {"cut", [](bytes& d) { d.resize(keys_offset + 40); }, nvs::keys_status::cut},
  };
  for (const keys_case& c : cases) {
    bytes d = dump_;
    c.change(d);
    const auto flash = view(d);
    EXPECT_EQ(nvs::read_security_cfg(*flash, keys_offset, 0x1000).status, c.status) << c.what;
  }
}

// NVSEncryptedPartition::write: the plain pages encrypted again are the generator's own bytes;
// an edit (nvs_set_*) encrypted so reads back through the keys, its headers and bitmaps plain,
// and ESP-IDF's NVS generator decrypts it to the edited pages.
TEST_F(EncryptedNvs, EditsAreEncryptedWithTheSameKeys) {
  const auto flash = view(dump_);
  const nvs::keys_reading keys = nvs::read_security_cfg(*flash, keys_offset, 0x1000);
  ASSERT_EQ(keys.status, nvs::keys_status::read);
  const nvs::encrypted_nvs_view nvs_view(*flash, nvs_offset, nvs_size, keys.keys);
  bytes pages(nvs_size);
  nvs_view.read(nvs_offset, pages);
  bytes again = pages;
  nvs::encrypt_pages(keys.keys, 0, again);
  EXPECT_EQ(again, slice(dump_, nvs_offset, nvs_size));

  bytes edited = pages;
  ASSERT_EQ(set_nvs_item(edited, nvs_offset, "dump.bin", nvs::code_for("v5.1"), parse_nvs_setting("storage:boots=u32:13")),
            nvs_set_outcome::written);
  ASSERT_EQ(set_nvs_item(edited, nvs_offset, "dump.bin", nvs::code_for("v5.1"), parse_nvs_setting("storage:serial=string:SN-000999")),
            nvs_set_outcome::written);
  bytes raw = edited;
  nvs::encrypt_pages(keys.keys, 0, raw);
  for (std::uint64_t page = 0; page < nvs_size; page += nvs::page_size) {
    EXPECT_EQ(slice(raw, page, nvs::first_entry_at), slice(edited, page, nvs::first_entry_at)) << "page " << page;
  }
  EXPECT_FALSE(holds(raw, "SN-000999"));
  bytes board = dump_;
  std::copy(raw.begin(), raw.end(), board.begin() + nvs_offset);
  const auto board_flash = view(board);
  const auto found = items(nvs::encrypted_nvs_view(*board_flash, nvs_offset, nvs_size, keys.keys));
  EXPECT_EQ(contents_.entries_bad_crc, 0u);
  EXPECT_EQ(found.at("storage boots").bits, 13u);
  EXPECT_EQ(found.at("storage serial").text, "SN-000999");

  if (std::system("python3 -c 'import cryptography' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "ESP-IDF's NVS generator needs python3 and its cryptography module (python3-cryptography)";
  }
  write_bytes(root_ / "nvs.bin", raw);
  write_bytes(root_ / "keys.bin", slice(plain_, keys_offset, 0x1000));
  const std::string command = "cd '" + root_.string() + "' && PYTHONDONTWRITEBYTECODE=1 PYTHONPATH='" + NVS_GENERATOR_DIR +
                              "' python3 -m esp_idf_nvs_partition_gen decrypt nvs.bin keys.bin out.bin >gen.log 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << read_text(root_ / "gen.log");
  EXPECT_EQ(read_bytes(root_ / "out.bin"), edited);
}
