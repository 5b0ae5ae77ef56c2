// The image's extent, its RF data partition, its name and the printed command.
#include "image/esptool_command.h"
#include "base/error.h"
#include "image/image_plan.h"
#include "base/quoting.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "dump_builder.h"
#include "parts.h"
#include "test_dir.h"

namespace {

TEST(PlanImage, EndsAtTheLargestPartitionEndInAnyOrder) {
  // Two partitions tie here: 0x200000 + 0x10000 and 0x110000 + 0x100000 both end at 0x210000.
  // last_part is 2, so on a tie the earlier table index is kept and a later equal end does not
  // replace it.
  const auto plan = flashimg::plan_image(
      {part(0, 0x10, 0x10000, 0x100000), part(1, 2, 0x9000, 0x6000), part(1, 0x82, 0x200000, 0x10000),
       part(0, 0x11, 0x110000, 0x100000)});
  EXPECT_EQ(plan.data_end, 0x210000u);
  EXPECT_EQ(plan.last_part, 2u);
  EXPECT_FALSE(plan.rf_part.has_value());
}

TEST(PlanImage, EmptyTableHasNoExtent) {
  const auto plan = flashimg::plan_image({});
  EXPECT_EQ(plan.data_end, 0u);
  EXPECT_FALSE(plan.rf_part.has_value());
}

TEST(PlanImage, EndsPast4GiBDoNotWrapAround) {
  // 0xFFFFF000 + 0x2000 is 0x100001000. A 32-bit sum would wrap to 0x1000, below the first
  // partition's end at 0xf000, and last_part would come out as 0 instead of 1.
  const auto plan = flashimg::plan_image({part(1, 2, 0x9000, 0x6000), part(1, 2, 0xFFFFF000, 0x2000)});
  EXPECT_EQ(plan.data_end, 0x100001000u);
  EXPECT_EQ(plan.last_part, 1u);
}

TEST(PlanImage, LastRfDataPartitionWinsAndCountsTowardTheEnd) {
  // Three entries have type 1, subtype 1. Index 3 wins by its place in the table, not by offset:
  // index 2 lies higher, at 0x20000. That zero-size entry still sets data_end, since the next
  // largest end is 0x13000.
  const auto plan = flashimg::plan_image(
      {part(1, 1, 0xf000, 0x1000), part(1, 2, 0x9000, 0x6000), part(1, 1, 0x20000, 0x0),
       part(1, 1, 0x10000, 0x3000)});
  ASSERT_TRUE(plan.rf_part.has_value());
  EXPECT_EQ(*plan.rf_part, 3u);
  EXPECT_EQ(plan.data_end, 0x20000u);  // an empty partition still has an end
}

TEST(ImageName, ReplacesTheExtensionOfTheLastComponentOnly) {
  // A dot counts as the start of an extension only inside the last component and not as its first
  // character, so 'dumps.d/flash' and '.hidden' gain '.img' rather than lose text. A name already
  // ending in '.img' maps to itself, so the result can equal the input.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"flash.bin", "flash.img"},
      {"dumps/flash.bin", "dumps/flash.img"},
      {"a.b.bin", "a.b.img"},
      {"flash.dump.bin", "flash.dump.img"},
      {"flash.", "flash.img"},
      {"flash", "flash.img"},
      {"dumps.d/flash", "dumps.d/flash.img"},
      {"../flash", "../flash.img"},
      {"./flash", "./flash.img"},
      {".hidden", ".hidden.img"},
      {"dumps/.hidden", "dumps/.hidden.img"},
      {"/abs/path.d/x.bin", "/abs/path.d/x.img"},
      {"flash.img", "flash.img"},
  };
  for (const auto& [dump, image] : cases) EXPECT_EQ(flashimg::image_name(dump), image) << dump;
}

TEST(CheckImageName, RefusesANameLongerThanItsFolderOrAPathAllows) {
  const std::string name_max(255, 'n');
  std::string deep;  // the current folder, named in 3842 bytes
  // The last component added to this prefix is 253 or 254 bytes, under the 255-byte limit for one
  // name, so only the whole path's length decides those two cases. 4095 bytes fit because Linux's
  // 4096-byte path limit includes the terminating NUL.
  for (int i = 0; i < 1921; ++i) deep += "./";
  const std::vector<std::pair<std::string, bool>> cases = {
      {name_max, true},
      {name_max + "n", false},
      {"./" + name_max, true},
      {"./" + name_max + "n", false},
      {deep + std::string(4095 - deep.size(), 'p'), true},
      {deep + std::string(4096 - deep.size(), 'p'), false},
  };
  for (const auto& [name, fits] : cases) {
    if (fits) {
      EXPECT_NO_THROW(flashimg::vet_image_name(name)) << name.size();
    } else {
      try {
        flashimg::vet_image_name(name);
        ADD_FAILURE() << name.size() << " bytes fit";
      } catch (const flashimg::error& e) {
        EXPECT_EQ(e.file(), name);
        EXPECT_STREQ(e.what(), "File name too long");
      }
    }
  }
}

// What bash makes of quoted, given as one word of a command ($'...' is not in dash).
std::string read_back(const std::string& quoted) {
  // Two shells read this line: popen's sh undoes the outer shell_quote, then bash reads the quoted
  // word. The outer layer must stay readable to a plain sh, which holds while quoted is printable
  // ASCII. The %s keeps backslashes and percent signs in the text from being taken as a format.
  std::FILE* sh = popen(("bash -c " + flashimg::shell_quote("printf %s " + quoted)).c_str(), "r");
  if (sh == nullptr) return "(popen failed)";
  std::string text;
  char buf[256];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, sh)) > 0;) text.append(buf, n);
  // A failed shell gives a marker text instead of partial output, so the caller's comparison fails
  // and shows the cause.
  return pclose(sh) == 0 ? text : "(sh failed)";
}

TEST(ShellQuote, LeavesSafeNamesAndQuotesTheRestOnOneLineAsAShellReadsIt) {
  // Control and non-ASCII bytes go in $'...' runs and other text in '...' runs, set side by side
  // so that the shell joins them into one word. A single quote closes the run, stands inside
  // double quotes and reopens it, as in 'it'"'"'s.img'.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"flash.img", "flash.img"},
      {"dumps/board-1_v2.0+@%=:,.img", "dumps/board-1_v2.0+@%=:,.img"},
      {"my dump.img", "'my dump.img'"},
      {"it's.img", "'it'\"'\"'s.img'"},
      {"$(reboot).img", "'$(reboot).img'"},
      {"", "''"},
      {"no\nsuch.bin", "'no'$'\\n''such.bin'"},
      {"\nlead", "''$'\\n''lead'"},
      {"tail\n", "'tail'$'\\n'"},
      {"\a\b\t\v\f\r", "''$'\\a\\b\\t\\v\\f\\r'"},
      {"\x1b[2J", "''$'\\033''[2J'"},
      {std::string("nul\0x", 5), "'nul'$'\\000''x'"},
      {"\x7f\x80\xff", "''$'\\177\\200\\377'"},
      {"caf\xc3\xa9 it's\n", "'caf'$'\\303\\251'' it'\"'\"'s'$'\\n'"},
  };
  for (const auto& [text, quoted] : cases) {
    EXPECT_EQ(flashimg::shell_quote(text), quoted) << text;
    EXPECT_EQ(flashimg::shell_quote(text).find('\n'), std::string::npos) << text;
    // A shell cannot pass a NUL byte on.
    if (text.find('\0') == std::string::npos) {
      // This runs the expected text through bash, not shell_quote's result, so it checks the table
      // itself; the comparison above ties the function to the table.
      EXPECT_EQ(read_back(quoted), text) << quoted;
    }
  }
}

TEST(WriteFlashCommand, NamesTheImageAtAddressZero) {
  EXPECT_EQ(flashimg::write_flash_command("dumps/flash.img"),
            "./esptool.py --port \"/dev/ttyUSB0\" --baud 921600 write_flash -z --flash_mode dio "
            "--flash_freq 80m --flash_size detect 0 dumps/flash.img\n");
}

TEST(WriteFlashCommand, ImageNameWithALeadingDashIsNoOption) {
  const std::string head =
      "./esptool.py --port \"/dev/ttyUSB0\" --baud 921600 write_flash -z --flash_mode dio "
      "--flash_freq 80m --flash_size detect 0 ";
  EXPECT_EQ(flashimg::write_flash_command("-x.img"), head + "./-x.img\n");
  EXPECT_EQ(flashimg::write_flash_command("--help.img"), head + "./--help.img\n");
  // The './' is added before quoting, so it lands inside the quotes. Quotes alone would not help:
  // the shell strips them and esptool.py would still receive a word starting with a dash.
  EXPECT_EQ(flashimg::write_flash_command("-a b.img"), head + "'./-a b.img'\n");
  EXPECT_EQ(flashimg::write_flash_command("x/-y.img"), head + "x/-y.img\n");
}

}  // namespace
