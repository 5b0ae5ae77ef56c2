// --json end to end: every document validates against docs/flashimg.schema.json and parses as
// python3 -m json.tool parses it, holds what the text output says (the same entries, warnings
// and command), and stays valid JSON for hostile labels, paths and NVS keys.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "cli_fixture.h"
#include "json_check.h"
#include "nvs_builder.h"

namespace {

using namespace cli;
using json_check::q;
using dump_builder::board;
namespace fs = std::filesystem;

class Json : public Cli {
 protected:
  // Runs flashimg with args and keeps standard output as the document to check.
  result run_json(const std::vector<std::string>& args) {
    result r = run(args);
    write_text(root_ / "doc.json", r.out);
    return r;
  }
  fs::path doc() const { return root_ / "doc.json"; }
};

// The stderr lines of a run after "flashimg: <file>: warning: ".
std::vector<std::string> warnings_of(const std::string& err) {
  std::vector<std::string> found;
  const std::string mark = ": warning: ";
  for (std::size_t at = 0; at < err.size();) {
    const std::size_t end = err.find('\n', at);
    const std::string line = err.substr(at, end - at);
    if (const std::size_t w = line.find(mark); w != std::string::npos) found.push_back(line.substr(w + mark.size()));
    at = end == std::string::npos ? err.size() : end + 1;
  }
  return found;
}

// The sample board of the README: its partitions, the app otadata boots, the image and its line.
TEST_F(Json, SampleDumpHoldsWhatTheTextSays) {
  make_sample_dump(dir_ / "flash.bin");
  const result text = run({"flash.bin"});
  ASSERT_EQ(text.status, 0);
  const result r = run_json({"--json", "flash.bin"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  CHECK_JSON(d, doc());
  const auto& at = d.at;
  EXPECT_EQ(at.at("schema"), "1");
  EXPECT_EQ(at.at("exit_status"), "0");
  EXPECT_EQ(at.at("dumps.0.path"), q("flash.bin"));
  EXPECT_EQ(at.at("dumps.0.status"), "0");
  EXPECT_EQ(at.at("dumps.0.table.md5"), q("matches"));
  // The sample's table: label, type, subtype, offset and size of each partition.
  const std::vector<std::vector<std::string>> entries = {
      {"nvs", "1", "2", "36864", "0x4000"},          {"otadata", "1", "0", "53248", "0x2000"},
      {"phy_init", "1", "1", "61440", "0x1000"},     {"ota_0", "0", "16", "65536", "0x180000"},
      {"ota_1", "0", "17", "1638400", "0x180000"},   {"storage", "1", "130", "3211264", "0xf0000"},
  };
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string e = "dumps.0.table.entries." + std::to_string(i) + ".";
    EXPECT_EQ(at.at(e + "index"), std::to_string(i));
    EXPECT_EQ(at.at(e + "magic_hex"), q("0x50aa"));
    EXPECT_EQ(at.at(e + "label"), q(entries[i][0]));
    EXPECT_EQ(at.at(e + "type"), entries[i][1]);
    EXPECT_EQ(at.at(e + "subtype"), entries[i][2]);
    EXPECT_EQ(at.at(e + "offset"), entries[i][3]);
    EXPECT_EQ(at.at(e + "size_hex"), q(entries[i][4]));
    // The listing gives the same label.
    EXPECT_NE(text.out.find("\tlabel='" + entries[i][0]), std::string::npos);
  }
  EXPECT_EQ(at.count("dumps.0.table.entries.6.index"), 0u);
  // The image: 4 MiB, phy_init erased as RF data.
  EXPECT_EQ(at.at("dumps.0.image.path"), q("flash.img"));
  EXPECT_EQ(at.at("dumps.0.image.length"), "4194304");
  EXPECT_EQ(at.at("dumps.0.image.length_hex"), q("0x400000"));
  EXPECT_EQ(at.at("dumps.0.image.erased.0.label"), q("phy_init"));
  EXPECT_EQ(at.at("dumps.0.image.erased.0.why"), q("rf-data"));
  EXPECT_EQ(read_bytes(dir_ / "flash.img").size(), 0x400000u);
  // The command: the text's last line, and its words.
  const std::string line = write_flash("flash.img");
  EXPECT_TRUE(text.out.ends_with("\n" + line));
  EXPECT_EQ(at.at("dumps.0.command.line"), json_check::q("./esptool.py --port \\\"/dev/ttyUSB0\\\" --baud 921600 "
                                                          "write_flash -z --flash_mode dio --flash_freq 80m "
                                                          "--flash_size detect 0 flash.img"));
  const std::vector<std::string> words = {"./esptool.py", "--port", "/dev/ttyUSB0", "--baud", "921600",
                                          "write_flash", "-z", "--flash_mode", "dio", "--flash_freq", "80m",
                                          "--flash_size", "detect", "0", "flash.img"};
  for (std::size_t i = 0; i < words.size(); ++i) {
    EXPECT_EQ(at.at("dumps.0.command.arguments." + std::to_string(i)), q(words[i]));
  }
  // What -v says: the chip, the bootloader, the app otadata's first entry boots.
  EXPECT_EQ(at.at("dumps.0.chip"), q("ESP32"));
  EXPECT_EQ(at.at("dumps.0.bootloader.offset_hex"), q("0x1000"));
  EXPECT_EQ(at.at("dumps.0.bootloader.flash_mode"), q("dio"));
  EXPECT_EQ(at.at("dumps.0.bootloader.flash_size"), "4194304");
  EXPECT_EQ(at.at("dumps.0.boot.label"), q("ota_0"));
  EXPECT_EQ(at.at("dumps.0.boot.reason"), q("otadata"));
  EXPECT_EQ(at.at("dumps.0.boot.otadata_entry"), "0");
  EXPECT_EQ(at.at("dumps.0.otadata.entries.0.seq"), "1");
  EXPECT_EQ(at.at("dumps.0.otadata.entries.1.erased"), "true");
  EXPECT_EQ(at.at("dumps.0.apps.0.label"), q("ota_0"));
  EXPECT_EQ(at.at("dumps.0.apps.0.status"), q("valid"));
  EXPECT_EQ(at.at("dumps.0.apps.0.project"), q("sample_ota_0"));
  EXPECT_EQ(at.at("dumps.0.apps.1.status"), q("blank"));
  EXPECT_EQ(at.at("dumps.0.warnings"), "[]");
  EXPECT_EQ(at.at("dumps.0.nvs.0.label"), q("nvs"));
}

// A board changed before it is built, and its bytes after: built in the case's own run, since
// a built dump in every case's parameter costs each test process its startup.
struct recipe {
  void (*change)(board&) = nullptr;
  void (*after)(std::vector<std::uint8_t>&) = nullptr;
};

struct warning_case {
  const char* name;
  recipe dump;
  std::vector<std::pair<std::string, std::string>> warnings;  // code and severity, in the order printed
  std::string boot_reason;                                    // "" where the boot is not judged
  std::string stopped_at = "";  // the will-not-boot warning that stops the boot before the app, if any
};

void PrintTo(const warning_case& c, std::ostream* os) { *os << c.name; }

std::vector<std::uint8_t> built(void (*change)(board&), void (*after)(std::vector<std::uint8_t>&) = nullptr) {
  board b;
  if (change != nullptr) change(b);
  std::vector<std::uint8_t> d = dump_builder::build(b);
  if (after != nullptr) after(d);
  return d;
}

class JsonWarnings : public Json, public testing::WithParamInterface<warning_case> {};

// Each warning has its code and severity, and the message standard error prints.
TEST_P(JsonWarnings, CarryCodeSeverityAndTheTextsMessage) {
  write_bytes(dir_ / "flash.bin", built(GetParam().dump.change, GetParam().dump.after));
  const result text = run({"flash.bin"});
  fs::remove(dir_ / "flash.img");
  const result r = run_json({"--json", "flash.bin"});
  EXPECT_EQ(r.status, text.status);
  EXPECT_EQ(r.err, text.err);
  CHECK_JSON(d, doc());
  const std::vector<std::string> messages = warnings_of(text.err);
  ASSERT_EQ(messages.size(), GetParam().warnings.size()) << text.err;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const std::string w = "dumps.0.warnings." + std::to_string(i) + ".";
    EXPECT_EQ(d.at.at(w + "code"), q(GetParam().warnings[i].first));
    EXPECT_EQ(d.at.at(w + "severity"), q(GetParam().warnings[i].second));
    // The stderr text with JSON's escapes: these messages hold quotes only as the label's '.
    EXPECT_EQ(d.at.at(w + "message"), q(messages[i]));
  }
  EXPECT_EQ(d.at.count("dumps.0.warnings." + std::to_string(messages.size()) + ".code"), 0u);
  EXPECT_EQ(d.at.at("dumps.0.boot.reason"), GetParam().boot_reason.empty() ? "null" : q(GetParam().boot_reason));
  EXPECT_EQ(d.at.at("dumps.0.boot.stopped_at"), GetParam().stopped_at.empty() ? "null" : q(GetParam().stopped_at));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JsonWarnings,
    testing::Values(
        warning_case{"clean_board", recipe{nullptr}, {}, "default"},
        // The MD5 digest of the checksum entry after the board's six partitions.
        warning_case{"checksum_differs", recipe{nullptr, [](std::vector<std::uint8_t>& d) { d[0x8000 + 6 * 32 + 31] ^= 1; }},
                     {{"table.checksum-mismatch", "will-not-boot"}}, "default", "table.checksum-mismatch"},
        // otadata selects ota_0 (sequence 1 of two OTA apps), which is no image: the
        // bootloader falls back to the factory app (bootloader_utility_load_boot_image).
        warning_case{"selected_app_fails",
                     recipe{[](board& b) {
                       b.e0 = {1, dump_builder::state_valid};
                       b.images["ota_0"] = std::vector<std::uint8_t>(0x100, 0x00);
                     }},
                     {{"boot.selected-app-fails.falls-back", "risk"}}, "fallback"},
        // A pending-verify entry for ota_1 that the bootloader rolls back to ota_0.
        warning_case{"pending_verify_rolled_back",
                     recipe{[](board& b) {
                       b.e0 = {1, dump_builder::state_valid};
                       b.e1 = {2, dump_builder::state_pending_verify};
                     }},
                     {{"boot.rollback.falls-back", "risk"}}, "rollback"},
        // Nothing before the table: no bootloader, and no boot judged beyond that.
        warning_case{"no_bootloader",
                     recipe{nullptr, [](std::vector<std::uint8_t>& d) { std::fill(d.begin(), d.begin() + 0x8000, 0xFF); }},
                     {{"bootloader.missing", "will-not-boot"}}, "default", "bootloader.missing"}),
    [](const auto& info) { return info.param.name; });

// Labels, paths and NVS keys with quotes, backslashes, control bytes and bytes that are no
// UTF-8: the document stays valid, and gives such text's bytes in hex too.
TEST_F(Json, HostileLabelsPathsAndKeysStayValid) {
  const std::string label = "q\"\\\n\x1b\xff\xc3\xa9";  // 71 22 5c 0a 1b ff c3 a9
  std::vector<entry> layout = small_layout;
  layout[0].label = label;
  const std::string path = std::string("dump\n\xff") + ".bin";  // 64 75 6d 70 0a ff 2e 62 69 6e
  std::vector<std::uint8_t> d = dump_builder::dump(0x20000, dump_builder::table(layout), layout);
  nvs_builder::page p(1, nvs_builder::full);
  p.name_space("st\"or\x01", 1);
  p.integer(1, 0x01, "k\xfe\\", 7);
  dump_builder::put(d, 0x9000, nvs_builder::partition({p}, 0x4000));
  write_bytes(dir_ / path, d);
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--json", path},
                                               std::vector<std::string>{"--json", "--nvs", path}}) {
    fs::remove(dir_ / (std::string("dump\n\xff") + ".img"));
    const result r = run_json(args);
    EXPECT_EQ(r.status, 0) << r.err;
    CHECK_JSON(doc_checked, doc());
    const auto& at = doc_checked.at;
    EXPECT_EQ(at.at("dumps.0.path"), "\"dump\\n\xEF\xBF\xBD.bin\"");
    EXPECT_EQ(at.at("dumps.0.path_bytes"), q("64756d700aff2e62696e"));
    EXPECT_EQ(at.at("dumps.0.table.entries.0.label"), "\"q\\\"\\\\\\n\\u001b\xEF\xBF\xBD\xC3\xA9\"");
    EXPECT_EQ(at.at("dumps.0.table.entries.0.label_bytes"), q("71225c0a1bffc3a9"));
    EXPECT_EQ(at.count("dumps.0.table.entries.1.label_bytes"), 0u);  // phy_init is plain text
    if (args[1] == "--nvs") {
      EXPECT_EQ(at.at("dumps.0.nvs_items.0.namespace"), "\"st\\\"or\\u0001\"");
      EXPECT_EQ(at.at("dumps.0.nvs_items.0.key"), "\"k\xEF\xBF\xBD\\\\\"");
      EXPECT_EQ(at.at("dumps.0.nvs_items.0.key_bytes"), q("6bfe5c"));
      EXPECT_EQ(at.at("dumps.0.nvs_items.0.type"), q("u8"));
      EXPECT_EQ(at.at("dumps.0.nvs_items.0.value"), "7");
    } else {
      EXPECT_EQ(at.at("dumps.0.image.path_bytes"), q("64756d700aff2e696d67"));
    }
  }
}

// --nvs-erase changes the image's bytes: the document names where. The item is entry 1 of the
// page at 0x9000, whose two state bits lie in byte 32 + 1 * 2 / 8 of its entry bitmap, and
// whose bytes (0x9060-0x907f) are cleared where they are not zero already.
TEST_F(Json, ImageNamesTheBytesAnNvsEditChanges) {
  std::vector<std::uint8_t> d = small_dump();
  nvs_builder::page p(1, nvs_builder::full);
  p.name_space("storage", 1);
  p.integer(1, 0x01, "keep", 7);
  dump_builder::put(d, 0x9000, nvs_builder::partition({p}, 0x4000));
  write_bytes(dir_ / "flash.bin", d);
  const result r = run_json({"--json", "--nvs-erase=storage:keep", "flash.bin"});
  EXPECT_EQ(r.status, 0) << r.err;
  CHECK_JSON(doc_checked, doc());
  EXPECT_EQ(doc_checked.at.at("dumps.0.image.patched.0.offset_hex"), q("0x9020"));
  EXPECT_EQ(doc_checked.at.at("dumps.0.image.patched.0.length"), "1");
  EXPECT_EQ(doc_checked.at.at("dumps.0.image.patched.1.offset_hex"), q("0x9060"));  // its namespace index, 1
  std::size_t k = 1;
  for (; doc_checked.at.count("dumps.0.image.patched." + std::to_string(k) + ".offset") != 0; ++k) {
    const std::string at = "dumps.0.image.patched." + std::to_string(k);
    const std::uint64_t begin = std::stoull(doc_checked.at.at(at + ".offset"));
    EXPECT_LE(begin + std::stoull(doc_checked.at.at(at + ".length")), 0x9080u) << at;
  }
  EXPECT_GT(k, 2u);
}

// Two dumps, the second cut short: one document, the second dump's error as stderr says it,
// and the run's exit status.
TEST_F(Json, SeveralDumpsOneDocumentWithEachOutcome) {
  write_bytes(dir_ / "a.bin", small_dump());
  std::vector<std::uint8_t> cut = small_dump();
  cut.resize(0x18000);
  write_bytes(dir_ / "b.bin", cut);
  const result r = run_json({"--json", "a.bin", "b.bin"});
  EXPECT_EQ(r.status, 2);
  CHECK_JSON(d, doc());
  EXPECT_EQ(d.at.at("exit_status"), "2");
  EXPECT_EQ(d.at.at("dumps.0.path"), q("a.bin"));
  EXPECT_EQ(d.at.at("dumps.0.status"), "0");
  EXPECT_EQ(d.at.at("dumps.0.error"), "null");
  EXPECT_EQ(d.at.at("dumps.1.path"), q("b.bin"));
  EXPECT_EQ(d.at.at("dumps.1.status"), "2");
  EXPECT_EQ(d.at.at("dumps.1.image"), "null");
  EXPECT_EQ(d.at.at("dumps.1.error.file"), q("b.bin"));
  const std::string reason = "partition 2 'factory' ends at 0x20000, past the end of the dump at 0x18000";
  EXPECT_TRUE(d.at.at("dumps.1.error.message").starts_with(q(reason).substr(0, reason.size() + 1)))
      << d.at.at("dumps.1.error.message");
  EXPECT_NE(r.err.find("flashimg: b.bin: " + reason), std::string::npos) << r.err;
  // No header lines: the document is all of standard output.
  EXPECT_EQ(r.out.find("==>"), std::string::npos);
}

// --csv, --split and --map: the same document, and that output's data in it.
TEST_F(Json, OtherOutputsAddTheirData) {
  write_bytes(dir_ / "flash.bin", small_dump());
  const result csv_text = run({"--csv", "flash.bin"});
  const result csv = run_json({"--json", "--csv", "flash.bin"});
  EXPECT_EQ(csv.status, 0);
  {
    CHECK_JSON(d, doc());
    EXPECT_EQ(d.at.at("dumps.0.table.entries.2.label"), q("factory"));
    const std::string expected = flashimg::json::quoted(csv_text.out);
    EXPECT_EQ(d.at.at("dumps.0.csv"), expected);
  }
  const result split_text = run({"--split", "parts", "flash.bin"});
  ASSERT_EQ(split_text.status, 0) << split_text.err;
  const std::string split_line = split_text.out.substr(split_text.out.rfind('\n', split_text.out.size() - 2) + 1);
  const result split = run_json({"--json", "--split", "parts", "flash.bin"});
  EXPECT_EQ(split.status, 0) << split.err;
  {
    CHECK_JSON(d, doc());
    EXPECT_EQ(d.at.at("dumps.0.split.folder"), q("parts"));
    EXPECT_EQ(d.at.at("dumps.0.split.files.0.offset_hex"), q("0x1000"));
    EXPECT_EQ(d.at.at("dumps.0.split.files.0.path"), q("parts/bootloader.bin"));
    EXPECT_TRUE(fs::exists(dir_ / "parts" / "bootloader.bin"));
    // The line the text prints, and among its words the bootloader's address and file.
    EXPECT_EQ(d.at.at("dumps.0.command.line"), flashimg::json::quoted(split_line.substr(0, split_line.size() - 1)));
    bool bootloader_words = false;
    for (std::size_t i = 0; d.at.count("dumps.0.command.arguments." + std::to_string(i + 1)) != 0; ++i) {
      bootloader_words = bootloader_words || (d.at.at("dumps.0.command.arguments." + std::to_string(i)) == q("0x1000") &&
                                              d.at.at("dumps.0.command.arguments." + std::to_string(i + 1)) ==
                                                  q("parts/bootloader.bin"));
    }
    EXPECT_TRUE(bootloader_words);
  }
  const result map = run_json({"--json", "--map", "flash.bin"});
  EXPECT_EQ(map.status, 0);
  {
    CHECK_JSON(d, doc());
    // The erased sector before the ESP32's bootloader at 0x1000, the bootloader, the table.
    const std::vector<std::pair<std::string, std::string>> regions = {
        {"gap", "0x0"}, {"bootloader", "0x1000"}, {"table", "0x8000"}, {"partition", "0x9000"}};
    for (std::size_t i = 0; i < regions.size(); ++i) {
      const std::string r = "dumps.0.map.regions." + std::to_string(i) + ".";
      EXPECT_EQ(d.at.at(r + "kind"), q(regions[i].first));
      EXPECT_EQ(d.at.at(r + "begin_hex"), q(regions[i].second));
    }
    EXPECT_EQ(d.at.at("dumps.0.map.regions.3.label"), q("nvs"));
  }
}

// The checks' keys of a document: every leaf under warnings, boot and nvs.
std::map<std::string, std::string> checks_of(const json_check::document& d) {
  std::map<std::string, std::string> keys;
  for (const auto& [path, value] : d.at) {
    for (const char* key : {"dumps.0.warnings", "dumps.0.boot", "dumps.0.nvs."}) {
      if (path == key || path.starts_with(std::string(key) + (std::string(key).ends_with('.') ? "" : "."))) {
        keys[path] = value;
      }
    }
  }
  return keys;
}

// Every output runs the same checks on the same dump (dump_context's), so each document says
// the same of it: the warnings, the boot and what each NVS partition the image keeps carries;
// with --forget-secrets, the NVS of the image. The board: otadata selects ota_0, which is no
// image, and the bootloader falls back to the factory app (bootloader_utility_load_boot_image);
// its NVS holds a namespace with a counter and a token.
TEST_F(Json, EveryOutputSaysTheSameOfTheDump) {
  std::vector<std::uint8_t> d = built([](board& b) {
    b.e0 = {1, dump_builder::state_valid};
    b.images["ota_0"] = std::vector<std::uint8_t>(0x100, 0x00);
  });
  nvs_builder::page p(1, nvs_builder::full);
  p.name_space("storage", 1);
  p.integer(1, 0x04, "boots", 41);
  p.string(1, "api_token", "s3cr3t");
  dump_builder::put(d, 0x9000, nvs_builder::partition({p}, 0x4000));
  write_bytes(dir_ / "flash.bin", d);
  const std::vector<std::vector<std::string>> outputs = {
      {}, {"--csv"}, {"--nvs"}, {"--nvs-csv"}, {"--map"}, {"--split", "parts"}, {"--split", "parts-csv", "--nvs-csv"}};
  for (const bool forget : {false, true}) {
    std::map<std::string, std::string> image;
    for (const std::vector<std::string>& output : outputs) {
      // --csv and --map change no image, so they take no edit.
      if (forget && (output == std::vector<std::string>{"--csv"} || output == std::vector<std::string>{"--map"})) continue;
      std::vector<std::string> args = {"--json"};
      if (forget) args.push_back("--forget-secrets");
      args.insert(args.end(), output.begin(), output.end());
      args.push_back("flash.bin");
      std::string shown;
      for (const std::string& a : args) shown += " " + a;
      SCOPED_TRACE(shown);
      fs::remove(dir_ / "flash.img");
      for (const char* folder : {"parts", "parts-csv"}) fs::remove_all(dir_ / folder);
      const result r = run_json(args);
      ASSERT_EQ(r.status, 0) << r.err;
      CHECK_JSON(doc_checked, doc());
      const std::map<std::string, std::string> checks = checks_of(doc_checked);
      if (output.empty()) {
        image = checks;
        // What there is to hold equal: the fallback's warning, the boot, and the NVS partition's
        // namespace, with its token until it is forgotten.
        EXPECT_EQ(image.at("dumps.0.warnings.0.code"), q("boot.selected-app-fails.falls-back"));
        EXPECT_EQ(image.at("dumps.0.boot.reason"), q("fallback"));
        EXPECT_EQ(image.at("dumps.0.nvs.0.label"), q("nvs"));
        EXPECT_EQ(image.at("dumps.0.nvs.0.namespaces.0.name"), q("storage"));
        EXPECT_EQ(image.count("dumps.0.nvs.0.credentials.0"), forget ? 0u : 1u);
      } else {
        EXPECT_EQ(checks, image);
      }
    }
  }
}

// The writer's escapes, for any bytes: known answers from RFC 8259's grammar.
TEST(JsonText, EscapesWhatJsonMustAndReplacesBytesThatAreNoUtf8) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\t\r\x01\x1f\x7f", "\"\\n\\t\\r\\u0001\\u001f\\u007f\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xff", "\"\xEF\xBF\xBD\""},
      {"\xc0\xaf", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},        // an overlong '/'
      {"\xed\xa0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // a surrogate
      {"\xe2\x80\xa8", "\"\\u2028\""},
      {std::string("a\0b", 3), "\"a\\u0000b\""},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(flashimg::json::quoted(text), expected);
}

}  // namespace
