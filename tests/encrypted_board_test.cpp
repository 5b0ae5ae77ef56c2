// A flash-encrypted board read with its key, end to end through the binary: on the four
// encrypted dumps of tests/data/encrypted, every output reads what the plain dump holds (the
// encryption facts aside), --decrypt writes the plain dump's image, --encrypt-for writes
// espsecure's own ciphertext for a second board's key, --split --decrypt gives ESP-IDF's
// encrypted_flash_args, and NVS edits under NVS encryption are encrypted as ESP-IDF's
// NVSEncryptedPartition::write writes them; then the errors and refusals, and secure boot
// beside flash encryption.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/flash_cipher.h"
#include "cli_fixture.h"
#include "dump_cases.h"
#include "json_check.h"

namespace {

namespace fs = std::filesystem;
using namespace cli;
using bytes = std::vector<std::uint8_t>;

const fs::path data_dir = ENCRYPTED_DIR;
const fs::path answers_dir = data_dir / "known-answers";

bytes slice(const bytes& b, std::uint64_t offset, std::uint64_t length) {
  return bytes(b.begin() + static_cast<std::ptrdiff_t>(offset), b.begin() + static_cast<std::ptrdiff_t>(offset + length));
}

bool holds(const bytes& b, const std::string& text) {
  return std::search(b.begin(), b.end(), text.begin(), text.end()) != b.end();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::vector<std::string>> tsv(const fs::path& path) {
  std::vector<std::vector<std::string>> rows;
  const std::vector<std::string> lines = lines_of(read_text(path));
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::vector<std::string> cells;
    std::size_t at = 0;
    for (std::size_t tab; (tab = lines[i].find('\t', at)) != std::string::npos; at = tab + 1) cells.push_back(lines[i].substr(at, tab - at));
    cells.push_back(lines[i].substr(at));
    rows.push_back(cells);
  }
  return rows;
}

// The four boards, with what tests/data/encrypted/README.md and manifest.tsv say of each.
struct board_case {
  std::string name;
  std::string chip;
  std::string cipher;        // as -v names it
  std::string second_key;    // the known answers' key of a second board
  std::string target_config;  // the second board's FLASH_CRYPT_CONFIG, for an ESP32's
  bool nvs_encrypted;
};
void PrintTo(const board_case& c, std::ostream* os) { *os << c.name; }

const board_case boards[] = {
    {"esp32-v5.1-factory", "ESP32", "AES-256 (ESP32) with FLASH_CRYPT_CONFIG 0xf", "second-32.key", "", false},
    {"esp32-v5.1-conf3", "ESP32", "AES-256 (ESP32) with FLASH_CRYPT_CONFIG 0x3", "second-32.key", "3", false},
    {"esp32c3-v5.1-ota-nvsenc", "ESP32-C3", "XTS-AES-128", "second-32.key", "", true},
    {"esp32s3-v5.1-xts256", "ESP32-S3", "XTS-AES-256", "second-64.key", "", false},
};

// manifest.tsv's regions of a dump: "bootloader 0x0+0x5000; partition table 0x8000+0x1000; ...".
std::vector<std::pair<std::string, std::pair<std::uint64_t, std::uint64_t>>> manifest_regions(const std::string& name) {
  std::vector<std::pair<std::string, std::pair<std::uint64_t, std::uint64_t>>> out;
  for (const auto& row : tsv(data_dir / "manifest.tsv")) {
    if (row[0] != name) continue;
    std::istringstream in(row[5]);
    for (std::string item; std::getline(in, item, ';');) {
      item.erase(0, item.find_first_not_of(' '));
      const std::size_t space = item.rfind(' '), plus = item.find('+', space);
      out.push_back({item.substr(0, space), {std::stoull(item.substr(space + 1, plus - space - 1), nullptr, 16),
                                             std::stoull(item.substr(plus + 1), nullptr, 16)}});
    }
  }
  return out;
}

class EncryptedBoard : public Cli, public testing::WithParamInterface<board_case> {
 protected:
  void SetUp() override {
    Cli::SetUp();
    const board_case& c = GetParam();
    dump_ = read_bytes(data_dir / (c.name + ".bin"));
    plain_ = read_bytes(data_dir / (c.name + ".plain.bin"));
    ASSERT_EQ(dump_.size(), 0x400000u);
    fs::copy_file(data_dir / (c.name + ".key"), dir_ / "board.key");
    fs::copy_file(answers_dir / c.second_key, dir_ / "second.key");
    // The C3's NVS is under NVS encryption, which the plain dump holds too: the dump that
    // reads as the key reads it has the partition ESP-IDF's NVS generator decrypted.
    readable_ = plain_;
    if (c.nvs_encrypted) {
      const bytes nvs = read_bytes(answers_dir / (c.name + ".nvs-0x9000.decrypted.bin"));
      std::copy(nvs.begin(), nvs.end(), readable_.begin() + 0x9000);
    }
  }

  // Runs flashimg on the encrypted dump with its key and args, then on the dump that holds
  // what it reads with args_plain, each as board.bin; the two results.
  std::pair<result, result> both(const std::vector<std::string>& args, const std::vector<std::string>& args_plain,
                                 const bytes& plain) {
    write_bytes(dir_ / "board.bin", dump_);
    std::vector<std::string> with_key = {"--flash-key", "board.key"};
    with_key.insert(with_key.end(), args.begin(), args.end());
    with_key.push_back("board.bin");
    const result encrypted = run(with_key);
    fs::remove(dir_ / "board.img");
    write_bytes(dir_ / "board.bin", plain);
    std::vector<std::string> without = args_plain;
    without.push_back("board.bin");
    const result decrypted = run(without);
    fs::remove(dir_ / "board.img");
    return {encrypted, decrypted};
  }

  // Standard error without the encryption facts: -v's lines of how the dump was read, the
  // NVS read with its keys, and the image's cipher. Each is checked where it is expected.
  static std::string without_facts(const std::string& err) {
    std::string out;
    for (const std::string& line : lines_of(err)) {
      if (line.find(": flash encryption: ") != std::string::npos ||
          line.find(": encrypted (NVS encryption), read with the keys in partition 'nvs_keys' at 0x12000") != std::string::npos ||
          line.find("partition 'nvs_keys' at 0x12000 holds no NVS keys") != std::string::npos ||
          line.find(": warning: the image holds the dump's own ciphertext (") != std::string::npos) {
        continue;
      }
      out += line + "\n";
    }
    return out;
  }

  bytes dump_, plain_, readable_;
};

// The listing is the decrypted table's, byte for byte, and the line the image's; -v says the
// same as on the plain dump (whose line keeps the bootloader's settings as the encrypted
// image's does), plus how the dump was read: the chip, the scheme, the key and every region
// the bootloader encrypted.
TEST_P(EncryptedBoard, ListingAndVerboseAreThePlainDumps) {
  const board_case& c = GetParam();
  const auto [encrypted, plain] = both({"-v"}, {"-v", "--flash-mode", "keep", "--flash-freq", "keep", "--flash-size", "keep"}, readable_);
  ASSERT_EQ(encrypted.status, 0) << encrypted.err;
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(encrypted.out, plain.out);
  EXPECT_NE(encrypted.out.find("write_flash -z --flash_mode keep --flash_freq keep --flash_size keep 0 board.img\n"),
            std::string::npos);
  EXPECT_EQ(without_facts(encrypted.err), plain.err);

  const std::string read_with = "flashimg: board.bin: flash encryption: " + c.chip + ", " + c.cipher +
                                ", the key in board.key (it decrypts the bootloader at " +
                                (c.chip == "ESP32" ? "0x1000" : "0x0") + "); read through the decryption: ";
  EXPECT_NE(encrypted.err.find(read_with), std::string::npos) << encrypted.err;
  for (const auto& [what, range] : manifest_regions(c.name)) {
    if (what == "bootloader" || what == "partition table") continue;
    char text[96];
    std::snprintf(text, sizeof text, "partition '%s' %#llx-%#llx", what.c_str(), static_cast<unsigned long long>(range.first),
                  static_cast<unsigned long long>(range.first + range.second - 1));
    EXPECT_NE(encrypted.err.find(text), std::string::npos) << text;
  }
  EXPECT_NE(encrypted.err.find("flashimg: board.bin: warning: the image holds the dump's own ciphertext (" + c.chip +
                               " flash encryption, " + c.cipher + "): it boots on the board it came from"),
            std::string::npos);
  const std::string nvs_keys = c.nvs_encrypted
                                   ? "NVS partition 'nvs' at 0x9000: encrypted (NVS encryption), read with the keys in partition 'nvs_keys' at 0x12000"
                                   : "partition 'nvs_keys' at 0x12000 holds no NVS keys";
  EXPECT_EQ(encrypted.err.find(nvs_keys) != std::string::npos, c.chip != "ESP32") << encrypted.err;
}

// --nvs, --csv and --map print what they print of the plain dump; --nvs on the C3 what ESP-IDF's
// NVS generator decrypts.
TEST_P(EncryptedBoard, OutputsAreThePlainDumps) {
  for (const std::string output : {"--nvs", "--csv", "--map", "--nvs-csv"}) {
    const auto [encrypted, plain] = both({"-v", output}, {"-v", output}, readable_);
    EXPECT_EQ(encrypted.status, 0) << output << ": " << encrypted.err;
    EXPECT_EQ(encrypted.out, plain.out) << output;
    EXPECT_EQ(without_facts(encrypted.err), plain.err) << output;
  }
  if (GetParam().nvs_encrypted) {
    const auto [encrypted, plain] = both({"--nvs"}, {"--nvs"}, readable_);
    EXPECT_NE(encrypted.out.find("nvs\tstorage\tserial\tstring\tSN-000417\n"), std::string::npos) << encrypted.out;
    EXPECT_NE(encrypted.out.find("nvs\tstorage\tboots\tu32\t12\n"), std::string::npos);
  }
}

// --json holds what it holds of the plain dump, and its encryption object says how the dump
// was read, its partitions the ones manifest.tsv lists.
TEST_P(EncryptedBoard, JsonIsThePlainDumpsWithItsEncryption) {
  const board_case& c = GetParam();
  const auto [encrypted, plain] = both({"--json", "--nvs"}, {"--json", "--nvs"}, readable_);
  ASSERT_EQ(encrypted.status, 0) << encrypted.err;
  write_text(root_ / "encrypted.json", encrypted.out);
  write_text(root_ / "plain.json", plain.out);
  CHECK_JSON(with_key, root_ / "encrypted.json");
  CHECK_JSON(without, root_ / "plain.json");
  std::map<std::string, std::string> rest;
  for (const auto& [path, value] : with_key.at) {
    if (!path.starts_with("dumps.0.encryption")) rest[path] = value;
  }
  auto plain_leaves = without.at;
  EXPECT_EQ(plain_leaves.at("dumps.0.encryption"), "null");
  plain_leaves.erase("dumps.0.encryption");
  EXPECT_EQ(rest, plain_leaves);

  const auto& at = with_key.at;
  EXPECT_EQ(at.at("dumps.0.encryption.chip"), json_check::q(c.chip));
  EXPECT_EQ(at.at("dumps.0.encryption.scheme"), json_check::q(c.cipher.substr(0, c.cipher.find(" with"))));
  EXPECT_EQ(at.at("dumps.0.encryption.flash_crypt_config"), c.chip != "ESP32" ? "null" : c.target_config == "3" ? "3" : "15");
  EXPECT_EQ(at.at("dumps.0.encryption.key_file"), json_check::q("board.key"));
  EXPECT_EQ(at.at("dumps.0.encryption.regions.0.what"), json_check::q("bootloader"));
  EXPECT_EQ(at.at("dumps.0.encryption.regions.1.offset"), "32768");
  std::size_t k = 2;
  for (const auto& [what, range] : manifest_regions(c.name)) {
    if (what == "bootloader" || what == "partition table") continue;
    const std::string region = "dumps.0.encryption.regions." + std::to_string(k++);
    EXPECT_EQ(at.at(region + ".what"), json_check::q(what));
    EXPECT_EQ(at.at(region + ".offset"), std::to_string(range.first));
    EXPECT_EQ(at.at(region + ".size"), std::to_string(range.second));
  }
  EXPECT_EQ(at.count("dumps.0.encryption.regions." + std::to_string(k) + ".what"), 0u);
  EXPECT_EQ(at.count("dumps.0.encryption.nvs.0.label"), c.nvs_encrypted ? 1u : 0u);
}

// --decrypt: the plain dump's image, for the owner alone.
TEST_P(EncryptedBoard, DecryptWritesThePlainDumpsImage) {
  write_bytes(dir_ / "plain.bin", plain_);
  const result p = run({"plain.bin"});
  ASSERT_EQ(p.status, 0) << p.err;
  write_bytes(dir_ / "board.bin", dump_);
  const result r = run({"--flash-key", "board.key", "--decrypt", "board.bin"}, {.umask = 022});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_bytes(dir_ / "board.img"), read_bytes(dir_ / "plain.img"));
  struct stat st {};
  ASSERT_EQ(stat((dir_ / "board.img").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(r.err.find("flashimg: board.bin: warning: the image is decrypted (--decrypt): it holds in the clear what "
                       "the board kept encrypted, so it is written for its owner alone (mode 0600)"),
            std::string::npos)
      << r.err;
  // The plain image's line is the plain dump's.
  EXPECT_EQ(r.out, p.out.substr(0, p.out.rfind("plain.img")) + "board.img\n");
}

// --encrypt-for: at each sector espsecure encrypted for the second board, its ciphertext; the
// first key decrypts it no more, the second decrypts it to the plain dump's image.
TEST_P(EncryptedBoard, EncryptForASecondBoardGivesEspsecuresCiphertext) {
  const board_case& c = GetParam();
  write_bytes(dir_ / "board.bin", dump_);
  std::vector<std::string> args = {"--flash-key", "board.key", "--encrypt-for", "second.key", "-o", "clone.bin"};
  if (!c.target_config.empty()) args.insert(args.end(), {"--target-crypt-config", c.target_config});
  args.push_back("board.bin");
  const result r = run(args);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("flashimg: board.bin: warning: the image is encrypted again, with the key in second.key (" +
                       c.chip + " flash encryption, "),
            std::string::npos)
      << r.err;
  const bytes clone = read_bytes(dir_ / "clone.bin");
  std::size_t answers = 0;
  for (const auto& row : tsv(answers_dir / "known-answers.tsv")) {
    if (row[5] != c.name + ".plain.bin") continue;
    const std::uint64_t address = std::stoull(row[4], nullptr, 16);
    const bytes expected = read_bytes(answers_dir / row[0]);
    ASSERT_LE(address + expected.size(), clone.size()) << row[0];
    EXPECT_EQ(slice(clone, address, expected.size()), expected) << row[0];
    EXPECT_NE(slice(dump_, address, expected.size()), expected) << row[0];
    ++answers;
  }
  EXPECT_GE(answers, 4u);

  const result first = run({"--flash-key", "board.key", "clone.bin"});
  EXPECT_EQ(first.status, 2);
  EXPECT_NE(first.err.find("flashimg: clone.bin: the flash encryption key board.key decrypts no bootloader and no "
                           "partition table at 0x8000 (tried "),
            std::string::npos)
      << first.err;
  write_bytes(dir_ / "plain.bin", plain_);
  ASSERT_EQ(run({"plain.bin"}).status, 0);
  const result second = run({"--flash-key", "second.key", "--decrypt", "-o", "back.img", "clone.bin"});
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(read_bytes(dir_ / "back.img"), read_bytes(dir_ / "plain.img"));
}

INSTANTIATE_TEST_SUITE_P(Dumps, EncryptedBoard, testing::ValuesIn(boards), [](const auto& info) {
  std::string name = info.param.name;
  std::replace_if(name.begin(), name.end(), [](char ch) { return !std::isalnum(static_cast<unsigned char>(ch)); }, '_');
  return name;
});

class EncryptedRun : public Cli {
 protected:
  void SetUp() override {
    Cli::SetUp();
    for (const std::string name : {"esp32-v5.1-factory", "esp32c3-v5.1-ota-nvsenc", "esp32s3-v5.1-xts256"}) {
      fs::copy_file(data_dir / (name + ".bin"), dir_ / (name + ".bin"));
      fs::copy_file(data_dir / (name + ".key"), dir_ / (name + ".key"));
    }
    fs::copy_file(answers_dir / "second-32.key", dir_ / "second-32.key");
    fs::copy_file(answers_dir / "second-64.key", dir_ / "second-64.key");
  }
};

// --split --decrypt: each part decrypted (0600), and the line and flash_args in the form of
// ESP-IDF's encrypted_flash_args (esptool_py_flash_target): the files the chip reads
// through its decryption after --encrypt-files, for esptool.py to encrypt as it writes them.
TEST_F(EncryptedRun, SplitDecryptedGivesTheEncryptedFilesAfterEncryptFiles) {
  const bytes plain = read_bytes(data_dir / "esp32c3-v5.1-ota-nvsenc.plain.bin");
  const result r = run({"--flash-key", "esp32c3-v5.1-ota-nvsenc.key", "--decrypt", "--split", "parts", "esp32c3-v5.1-ota-nvsenc.bin"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_text(dir_ / "parts" / "flash_args"),
            "--flash_mode dio --flash_freq 80m --flash_size keep\n"
            "0x9000 nvs.bin\n"
            "--encrypt-files\n"
            "0x0 bootloader.bin\n"
            "0x8000 partition-table.bin\n"
            "0xf000 otadata.bin\n"
            "0x12000 nvs_keys.bin\n"
            "0x20000 ota_0.bin\n"
            "0x60000 ota_1.bin");
  EXPECT_NE(r.out.find("write_flash -z --flash_mode dio --flash_freq 80m --flash_size detect --erase-all 0x9000 "
                       "parts/nvs.bin --encrypt-files 0x0 parts/bootloader.bin 0x8000 parts/partition-table.bin 0xf000 "
                       "parts/otadata.bin 0x12000 parts/nvs_keys.bin 0x20000 parts/ota_0.bin 0x60000 parts/ota_1.bin\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("0x20000   ota_0.bin (encrypted as written)\n"), std::string::npos) << r.out;
  for (const auto& [name, at] : std::vector<std::pair<std::string, std::uint64_t>>{{"ota_0.bin", 0x20000}, {"nvs_keys.bin", 0x12000}, {"nvs.bin", 0x9000}}) {
    const bytes part = read_bytes(dir_ / "parts" / name);
    EXPECT_EQ(part, slice(plain, at, part.size())) << name;
    struct stat st {};
    ASSERT_EQ(stat((dir_ / "parts" / name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  EXPECT_NE(r.err.find("warning: the split is decrypted (--decrypt)"), std::string::npos) << r.err;

  // As dumped, the split's files are the dump's ciphertext, and the line the plain one.
  const result as_dumped = run({"--flash-key", "esp32c3-v5.1-ota-nvsenc.key", "--split", "cipher", "esp32c3-v5.1-ota-nvsenc.bin"});
  ASSERT_EQ(as_dumped.status, 0) << as_dumped.err;
  EXPECT_EQ(read_bytes(dir_ / "cipher" / "ota_0.bin"), slice(read_bytes(dir_ / "esp32c3-v5.1-ota-nvsenc.bin"), 0x20000, 0x40000));
  EXPECT_EQ(as_dumped.out.find("--encrypt"), std::string::npos);
}

// --forget-secrets and --nvs-set on NVS under NVS encryption: the image's NVS is what ESP-IDF's
// NVS generator decrypts to the edit, its headers and bitmaps plain; the password is gone from
// it, the cleared entries encrypted zeros, and what ESP-IDF's own nvs_flash reads of it
// (NVSEncryptedPartition over the image, v5.1.6, built for the host) is what --nvs lists:
//   nvs.net80211 sta.ssid, nvs.net80211 sta.apsw, storage serial, storage boots 13, storage note.
TEST_F(EncryptedRun, NvsEditsAreEncryptedWithTheBoardsNvsKeys) {
  const std::string c3 = "esp32c3-v5.1-ota-nvsenc";
  const result r = run({"--flash-key", c3 + ".key", "--forget-secrets", "--nvs-set", "storage:boots=u32:13", "--nvs-set",
                        "storage:note=string:hello", "-o", "edited.bin", c3 + ".bin"});
  ASSERT_EQ(r.status, 0) << r.err;
  const bytes image = read_bytes(dir_ / "edited.bin");
  const bytes dump = read_bytes(dir_ / (c3 + ".bin"));
  EXPECT_NE(slice(image, 0x9000, 0x6000), slice(dump, 0x9000, 0x6000));
  EXPECT_EQ(slice(image, 0, 0x9000), slice(dump, 0, 0x9000));
  const result listed = run({"--flash-key", c3 + ".key", "--nvs", "--show-secrets", "edited.bin"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out,
            "nvs\tnvs.net80211\tsta.ssid\tblob\t36:0900000053686f70466c6f6f72000000\n"
            "nvs\tnvs.net80211\tsta.apsw\tblob\t2:0000\n"
            "nvs\tstorage\tserial\tstring\tSN-000417\n"
            "nvs\tstorage\tboots\tu32\t13\n"
            "nvs\tstorage\tnote\tstring\thello\n");

  if (std::system("python3 -c 'import cryptography' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "ESP-IDF's NVS generator needs python3 and its cryptography module (python3-cryptography)";
  }
  const bytes plain = read_bytes(data_dir / (c3 + ".plain.bin"));
  write_bytes(root_ / "nvs.bin", slice(image, 0x9000, 0x6000));
  write_bytes(root_ / "keys.bin", slice(plain, 0x12000, 0x1000));
  const std::string command = "cd '" + root_.string() + "' && PYTHONDONTWRITEBYTECODE=1 PYTHONPATH='" + NVS_GENERATOR_DIR +
                              "' python3 -m esp_idf_nvs_partition_gen decrypt nvs.bin keys.bin out.bin >gen.log 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << read_text(root_ / "gen.log");
  const bytes decrypted = read_bytes(root_ / "out.bin");
  EXPECT_FALSE(holds(decrypted, "encrypted board pass"));
  EXPECT_TRUE(holds(decrypted, "hello"));
  for (std::uint64_t page = 0; page < 0x6000; page += 0x1000) {
    EXPECT_EQ(slice(decrypted, page, 64), slice(image, 0x9000 + page, 64)) << "the header and bitmap of page " << page;
  }
  // Read as a plain dump would hold it, the decrypted partition lists as the image does.
  bytes readable = plain;
  std::copy(decrypted.begin(), decrypted.end(), readable.begin() + 0x9000);
  write_bytes(dir_ / "readable.bin", readable);
  const result again = run({"--nvs", "--show-secrets", "readable.bin"});
  EXPECT_EQ(again.out, listed.out);
}

// Without the key, an NVS edit on NVS under NVS encryption fails as it did; with the key, the
// S3's erased nvs_keys leave its plain NVS plain.
TEST_F(EncryptedRun, NvsWithoutItsKeys) {
  const result plain = run({"--flash-key", "esp32s3-v5.1-xts256.key", "--nvs", "esp32s3-v5.1-xts256.bin"});
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_NE(plain.out.find("nvs\tstorage\tserial\tstring\tSN-000417\n"), std::string::npos);
  write_bytes(dir_ / "c3.bin", read_bytes(data_dir / "esp32c3-v5.1-ota-nvsenc.plain.bin"));
  const result refused = run({"--forget-secrets", "c3.bin"});
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.err.find("flashimg: c3.bin: NVS partition 'nvs' at 0x9000: --forget-secrets: it is encrypted (NVS "
                             "encryption)"),
            std::string::npos)
      << refused.err;
}

// The key's failures: each fails the dump (status 2) in one line naming what is wrong, and
// writes nothing.
TEST_F(EncryptedRun, KeyFailures) {
  write_bytes(dir_ / "short.key", bytes(10, 0x11));
  // A board whose table was written in the clear after its bootloader encrypted the flash.
  bytes table_plain = read_bytes(dir_ / "esp32c3-v5.1-ota-nvsenc.bin");
  const bytes c3_plain = read_bytes(data_dir / "esp32c3-v5.1-ota-nvsenc.plain.bin");
  std::copy_n(c3_plain.begin() + 0x8000, 0x1000, table_plain.begin() + 0x8000);
  write_bytes(dir_ / "table-plain.bin", table_plain);
  write_bytes(dir_ / "long.key", bytes(1 << 20, 0x22));
  fs::create_directory(dir_ / "folder.key");
  const std::string sizes = "a flash encryption key is 32 bytes (ESP32 AES-256 or XTS-AES-128), 64 (XTS-AES-256), 24 "
                            "(ESP32 under 3/4 coding) or 16 (ESP32-C2), as espefuse.py burn_key takes it; this file has ";
  struct key_case {
    std::vector<std::string> args;
    std::string error;  // the whole message, or its start where it ends with "..."
  };
  const key_case cases[] = {
      {{"--flash-key", "second-32.key", "esp32-v5.1-factory.bin"},
       "flashimg: esp32-v5.1-factory.bin: the flash encryption key second-32.key decrypts no bootloader and no partition "
       "table at 0x8000 (tried AES-256 (ESP32) with each FLASH_CRYPT_CONFIG, 0xf first, ..."},
      {{"--flash-key", "esp32-v5.1-factory.key", "--flash-crypt-config", "3", "esp32-v5.1-factory.bin"},
       "flashimg: esp32-v5.1-factory.bin: the flash encryption key esp32-v5.1-factory.key decrypts no bootloader and no "
       "partition table at 0x8000 (tried AES-256 (ESP32) with FLASH_CRYPT_CONFIG 0x3, ..."},
      {{"--flash-key", "esp32c3-v5.1-ota-nvsenc.key", "table-plain.bin"},
       "flashimg: table-plain.bin: the flash encryption key esp32c3-v5.1-ota-nvsenc.key decrypts the ESP32-C3 "
       "bootloader at 0x0 (XTS-AES-128), but not the partition table at 0x8000"},
      {{"--flash-key", "short.key", "esp32-v5.1-factory.bin"}, "flashimg: short.key: " + sizes + "10"},
      {{"--flash-key", "long.key", "esp32-v5.1-factory.bin"}, "flashimg: long.key: " + sizes + "1048576"},
      {{"--flash-key", "none.key", "esp32-v5.1-factory.bin"}, "flashimg: none.key: No such file or directory"},
      {{"--flash-key", "folder.key", "esp32-v5.1-factory.bin"}, "flashimg: folder.key: Is a directory"},
      // The target of another scheme's key.
      {{"--flash-key", "esp32c3-v5.1-ota-nvsenc.key", "--encrypt-for", "second-64.key", "esp32c3-v5.1-ota-nvsenc.bin"},
       "flashimg: second-64.key: a key of 64 bytes is no XTS-AES-128 key of the ESP32-C3, the scheme "
       "esp32c3-v5.1-ota-nvsenc.bin is encrypted with, which the target uses too"},
      // Without the key: the dump goes back whole, to its own board.
      {{"esp32s3-v5.1-xts256.bin"},
       "flashimg: esp32s3-v5.1-xts256.bin: there is no partition table at 0x8000 (its first entry has magic ..."},
  };
  for (const key_case& c : cases) {
    const result r = run(c.args);
    EXPECT_EQ(r.status, 2) << c.error;
    const bool prefix = c.error.ends_with("...");
    const std::string want = prefix ? c.error.substr(0, c.error.size() - 3) : c.error + "\n";
    EXPECT_EQ(prefix ? r.err.substr(0, want.size()) : r.err, want);
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.out, "");
    for (const std::string& name : files()) EXPECT_FALSE(name.ends_with(".img")) << name;
  }
  const result none = run({"esp32s3-v5.1-xts256.bin"});
  EXPECT_TRUE(none.err.ends_with("; this is likely encrypted flash: flashimg reads it with its key (--flash-key FILE); "
                                 "without it, the dump restores only to the board it came from, whole: ./esptool.py "
                                 "--port \"/dev/ttyUSB0\" --baud 921600 write_flash -z --flash_mode keep --flash_freq keep "
                                 "--flash_size keep 0 esp32s3-v5.1-xts256.bin\n"))
      << none.err;
  // The FLASH_CRYPT_CONFIG that decrypts, given: the same run as without it.
  fs::copy_file(data_dir / "esp32-v5.1-conf3.bin", dir_ / "conf3.bin");
  fs::copy_file(data_dir / "esp32-v5.1-conf3.key", dir_ / "conf3.key");
  const result given = run({"--flash-key", "conf3.key", "--flash-crypt-config", "0x3", "-o", "given.img", "conf3.bin"});
  const result found = run({"--flash-key", "conf3.key", "-o", "found.img", "conf3.bin"});
  EXPECT_EQ(given.status, 0) << given.err;
  EXPECT_EQ(read_bytes(dir_ / "given.img"), read_bytes(dir_ / "found.img"));
}

// What the encryption options need, and what they cannot be given with: usage errors (status 1).
TEST_F(EncryptedRun, UsageErrors) {
  const std::string dump = "esp32-v5.1-factory.bin";
  const std::string key = "esp32-v5.1-factory.key";
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--decrypt", dump}, "flashimg: --decrypt: needs --flash-key, the key the dump is encrypted with"},
      {{"--encrypt-for", "second-32.key", dump}, "flashimg: --encrypt-for: needs --flash-key, the key the dump is encrypted with"},
      {{"--flash-key", key, "--decrypt", "--encrypt-for", "second-32.key", dump},
       "flashimg: --encrypt-for: cannot be given with --decrypt: the image is either decrypted or encrypted for the target"},
      {{"--flash-crypt-config", "3", dump}, "flashimg: --flash-crypt-config: does nothing without --flash-key, the dump's flash encryption key"},
      {{"--flash-key", key, "--flash-crypt-config", "16", dump},
       "flashimg: --flash-crypt-config: 16: not a FLASH_CRYPT_CONFIG (0 to 15, or 0x0 to 0xf)"},
      {{"--flash-key", key, "--target-crypt-config", "3", dump},
       "flashimg: --target-crypt-config: does nothing without --encrypt-for, the target board's key"},
      {{"--flash-key", key, "--flash-mode", "qio", dump},
       "flashimg: --flash-mode: does nothing with an encrypted image: esptool.py leaves the header of an encrypted "
       "bootloader as it is (--decrypt writes a plain one)"},
      {{"--flash-key", key, "--decrypt", "--csv", dump}, "flashimg: --decrypt: does nothing with --csv, which writes no image"},
      {{"--flash-key", "esp32s3-v5.1-xts256.key", "--flash-crypt-config", "0xf", "esp32s3-v5.1-xts256.bin"},
       "flashimg: --flash-crypt-config: esp32s3-v5.1-xts256.bin is encrypted with XTS-AES-256 (the ESP32-S3 bootloader at "
       "0x0), which has no FLASH_CRYPT_CONFIG (the ESP32's eFuse)"},
  };
  for (const auto& [args, error] : cases) {
    const result r = run(args);
    EXPECT_EQ(r.status, 1) << error;
    EXPECT_EQ(r.err, error + "\nTry 'flashimg --help' for more information.\n");
  }
  // With --decrypt the line is a plain image's, whose settings esptool.py writes as for any.
  const result plain = run({"--flash-key", key, "--decrypt", "--flash-mode", "qio", dump});
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_NE(plain.out.find("--flash_mode qio"), std::string::npos);
}

// Secure boot and a bootloader built with flash encryption, beside flash encryption: a board
// built here, encrypted with a key as its bootloader's first boot would (flash_encrypt.c:
// the bootloader's stretch from 0x0 on the ESP32, the table, otadata and the apps), read with
// that key as dumped and decrypted.
class EncryptedSecurity : public EncryptedRun {
 protected:
  bytes encrypted(const dump_cases::made& m) {
    bytes d = m.dump;
    const flashimg::flash_cipher cipher(flashimg::flash_scheme::esp32_aes_256, key_);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> regions = {{0x0, 0x8000}, {0x8000, 0x9000}};
    for (const dump_builder::entry& e : m.table) {
      if (e.type == 0 || (e.type == 1 && e.subtype == 0)) regions.emplace_back(e.offset, e.offset + e.size);
    }
    for (const auto& [begin, end] : regions) cipher.encrypt(begin, std::span(d).subspan(begin, end - begin));
    return d;
  }
  std::string run_on(const bytes& d, const std::vector<std::string>& args) {
    write_bytes(dir_ / "built.bin", d);
    std::vector<std::string> all = {"--flash-key", "built.key"};
    all.insert(all.end(), args.begin(), args.end());
    all.push_back("built.bin");
    const result r = run(all);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.err;
  }
  void SetUp() override {
    EncryptedRun::SetUp();
    write_bytes(dir_ / "built.key", key_.bytes);
  }
  const flashimg::flash_key key_{bytes(32, 0x5A), "built.key"};
};

TEST_F(EncryptedSecurity, SecureBootAndFlashEncryptionBesideTheKey) {
  using namespace dump_cases;
  const std::string w = "flashimg: built.bin: warning: ";
  const std::size_t boot_length = dump_builder::encode(dump_builder::bootloader_of(ota_1_blank())).size();
  const made signed_board = edited(ota_1_blank(), [&](bytes& d) {
    dump_builder::put(d, 0x1000 + (boot_length + 0xFFF) / 0x1000 * 0x1000, dump_builder::signature_block(3));
  })();
  const made v1_board = edited(ota_1_blank(), [](bytes& d) { dump_builder::put(d, 0x0, dump_builder::noise_bytes(64, 9)); })();
  const made fe_board = edited(ota_1_blank(), [](bytes& d) {
    dump_builder::image img = dump_builder::bootloader_of(ota_1_blank());
    const std::string text = "Enabling of Flash encryption failed (%d)";
    std::copy(text.begin(), text.end(), img.segments[0].second.begin() + 0x40);
    dump_builder::put(d, 0x1000, dump_builder::encode(img));
  })();
  const std::string v2_same_key =
      "the bootloader is signed (a secure boot v2 signature block follows it) and the image encrypted: a board whose "
      "flash encryption is on burned its secure boot key digests at the same first boot, so the image boots only on one "
      "whose eFuses hold the same key digest as the source board's";
  const std::string v2_blank =
      "the bootloader is signed (a secure boot v2 signature block follows it): on a blank board it may enable secure "
      "boot and burn eFuses for good, and on a board with another key it will not boot";
  const std::string v1_own =
      "flash 0x0-0xfff before the ESP32 bootloader is not erased: it likely holds a secure boot v1 digest, made with the "
      "source board's own secure boot key, which no other board has: the encrypted image boots on a board whose secure "
      "boot is on only if it is the board it came from";
  const std::string v1_blank =
      "flash 0x0-0xfff before the ESP32 bootloader is not erased: it likely holds a secure boot v1 digest, so on a blank "
      "board the bootloader makes a new key, burns eFuses, rewrites the digest and turns secure boot on for good, and on "
      "a board whose secure boot is already on it will not boot";
  const std::string fe_blank =
      "the bootloader is built with flash encryption (its messages say so): on a blank board's first boot it encrypts "
      "the flash and burns eFuses, for good, and on a board whose flash encryption is already on the image will not boot";
  struct security_case {
    const char* what;
    const made* board;
    std::vector<std::string> args;
    std::vector<std::string> warned;
    std::vector<std::string> not_warned;
  };
  const security_case cases[] = {
      // verify_secure_boot_signature, check_and_generate_secure_boot_keys
      {"signed, as dumped", &signed_board, {}, {v2_same_key}, {v2_blank}},
      {"signed, for a second board", &signed_board, {"--encrypt-for", "second-32.key"}, {v2_same_key}, {v2_blank}},
      {"signed, decrypted", &signed_board, {"--decrypt"}, {v2_blank}, {v2_same_key}},
      // secure_boot_generate (secure boot v1): the digest is the device's own key's.
      {"v1 digest, as dumped", &v1_board, {}, {v1_own}, {v1_blank}},
      {"v1 digest, decrypted", &v1_board, {"--decrypt"}, {v1_blank}, {v1_own}},
      // esp_flash_encrypt_contents: on an encrypted board it encrypts nothing again.
      {"flash encryption, as dumped", &fe_board, {}, {"the image holds the dump's own ciphertext (ESP32 flash encryption, "
                                                      "AES-256 (ESP32) with FLASH_CRYPT_CONFIG 0xf)"},
       {fe_blank}},
      {"flash encryption, decrypted", &fe_board, {"--decrypt"}, {fe_blank, "the image is decrypted (--decrypt)"}, {}},
  };
  for (const security_case& c : cases) {
    const std::string err = run_on(encrypted(*c.board), c.args);
    for (const std::string& text : c.warned) EXPECT_NE(err.find(w + text), std::string::npos) << c.what << "\n" << err;
    for (const std::string& text : c.not_warned) EXPECT_EQ(err.find(text), std::string::npos) << c.what << "\n" << err;
    fs::remove(dir_ / "built.img");
  }
}

}  // namespace
