// The sample dumps that make_sample_dump writes for the quick start and the benchmark: the
// default one stays the same bytes from one version to the next, and the two-app one is a
// clean dump whose checks find both apps valid.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli_fixture.h"
#include "base/digest.h"

namespace {

using namespace cli;

// Runs make_sample_dump with options, then the dump's path, quoted for the shell.
void make_sample(const std::string& options, const std::filesystem::path& dump) {
  std::string command = SAMPLE_GENERATOR;
  command += ' ';
  command += options;
  command += " '";
  command += dump.string();
  command += '\'';
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

std::string sha256_hex(const std::vector<std::uint8_t>& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (const std::uint8_t b : flashimg::sha256(bytes)) {
    text += digits[b >> 4];
    text += digits[b & 0xF];
  }
  return text;
}

// sha256sum of the default sample as it has been published; --apps 1 is the same dump.
TEST_F(Cli, DefaultSampleKeepsItsBytes) {
  make_sample("", dir_ / "flash.bin");
  make_sample("--apps 1", dir_ / "one.bin");
  const std::vector<std::uint8_t> dump = read_bytes(dir_ / "flash.bin");
  EXPECT_EQ(sha256_hex(dump), "305adfb9e311d43d129b7438eae7574e4d1824bd586efbde2f743703064288f3");
  EXPECT_TRUE(read_bytes(dir_ / "one.bin") == dump);
}

TEST_F(Cli, TwoAppSampleIsCleanWithBothAppsValid) {
  make_sample("--flash-size 16M --apps 2", dir_ / "flash.bin");
  const std::vector<std::uint8_t> dump = read_bytes(dir_ / "flash.bin");
  ASSERT_EQ(dump.size(), 0x1000000u);
  const result r = run({"-v", "flash.bin"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
  for (const std::string line :
       {"boots app partition 'ota_0' at 0x10000: project 'sample_ota_0', version '1.0.0', built Dec 20 2026 "
        "12:00:00, ESP-IDF v5.1.2\n",
        "app partition 'ota_1' at 0x190000: valid; "}) {
    EXPECT_NE(r.err.find("flashimg: flash.bin: " + line), std::string::npos) << line;
  }
  // Each app fills its 1.5 MiB partition but for its last few bytes: the partition's last
  // 4 KiB are nearly all app bytes, and its last byte is still erased flash.
  for (const std::size_t partition : {0x10000, 0x190000}) {
    EXPECT_EQ(dump[partition], 0xE9);
    EXPECT_EQ(dump[partition + 0x180000 - 1], 0xFF);
    EXPECT_LT(std::count(dump.begin() + partition + 0x17F000, dump.begin() + partition + 0x180000, 0xFF), 0x100);
  }
  EXPECT_TRUE(read_bytes(dir_ / "flash.img") == image_of(dump, 0x1000000, 0xf000, 0x1000));
}

}  // namespace
