// --files and --extract end to end, on the real and made filesystem images of
// tests/data/filesystems (each with the listing an independent reader recorded: littlefs's
// library, pellepl/spiffs, mtools): laid inside a whole dump at a partition's offset, under
// their own subtype and under another, and given alone as a build makes them; what -v, --json
// and the warnings say of damaged ones; and the extract's promises for the user's files.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/digest.h"
#include "cli_fixture.h"
#include "json_check.h"
#include "lfs_builder.h"

namespace {

using namespace cli;
using json_check::q;
namespace fs = std::filesystem;
using bytes = std::vector<std::uint8_t>;

struct image_case {
  const char* dir;     // where CMake unpacked the archive
  std::string name;    // NAME.bin beside NAME.lst
  std::uint8_t own;    // the subtype ESP-IDF gives the format
  std::uint8_t other;  // another one it is laid under (Arduino's spiffs for LittleFS)
};

// Every image of the three archives that has a listing.
std::vector<image_case> every_image() {
  std::vector<image_case> out;
  for (const auto& [dir, own, other] : {std::tuple{LITTLEFS_IMAGES_DIR, 0x83, 0x82}, std::tuple{SPIFFS_IMAGES_DIR, 0x82, 0x81},
                                        std::tuple{FAT_IMAGES_DIR, 0x81, 0x83}}) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path().extension() == ".lst") names.push_back(e.path().stem().string());
    }
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) out.push_back({dir, n, static_cast<std::uint8_t>(own), static_cast<std::uint8_t>(other)});
  }
  return out;
}

struct recorded_file {
  std::string path;
  std::uint64_t size;
  std::string sha256;
  bool operator==(const recorded_file&) const = default;
};

struct recorded {
  std::vector<recorded_file> files;  // in the listing's (path) order
  std::vector<std::string> folders;
};

// The listing's "f<TAB>path<TAB>size<TAB>sha256" and "d<TAB>path" lines; where FAT's two
// readers disagree, the unprefixed lines are mtools', which reads names as FatFs does.
recorded listing_of(const image_case& c) {
  recorded r;
  std::istringstream in(read_text(fs::path(c.dir) / (c.name + ".lst")));
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> f;
    for (std::size_t at = 0; at <= line.size();) {
      const std::size_t end = std::min(line.find('\t', at), line.size());
      f.push_back(line.substr(at, end - at));
      at = end + 1;
    }
    if (f[0] == "f" && f.size() == 4) r.files.push_back({f[1], std::stoull(f[2]), f[3]});
    if (f[0] == "d" && f.size() == 2) r.folders.push_back(f[1]);
  }
  return r;
}

bytes image_bytes(const image_case& c) { return read_bytes(fs::path(c.dir) / (c.name + ".bin")); }

std::string sha_of(const fs::path& file) { return flashimg::hex_bytes(flashimg::sha256(read_bytes(file))); }

// A board's dump with the image in partition "storage" at 0x100000 of the subtype given, after
// an NVS partition, the RF data and a factory app.
bytes dump_holding(const bytes& image, std::uint8_t subtype, std::uint32_t partition_size = 0) {
  const std::uint32_t size = partition_size != 0 ? partition_size
                                                 : static_cast<std::uint32_t>((image.size() + 0xFFF) & ~std::size_t{0xFFF});
  dump_builder::board b;
  b.layout = {{"nvs", 1, 2, 0x9000, 0x6000},
              {"phy_init", 1, 1, 0xf000, 0x1000},
              {"factory", 0, 0, 0x10000, 0xF0000},
              {"storage", 1, subtype, 0x100000, size}};
  b.size = 0x100000 + size;
  b.size_freq = 0x4F;  // 16 MB, 80m: the header's flash holds every table here
  bytes dump = dump_builder::build(b);
  dump_builder::put(dump, 0x100000, bytes(image.begin(), image.begin() + std::min<std::size_t>(image.size(), size)));
  return dump;
}

// The leaves of a document under prefix.N.key, for N from 0 while there is one.
std::vector<std::map<std::string, std::string>> items(const json_check::document& d, const std::string& prefix,
                                                      const std::vector<std::string>& keys) {
  std::vector<std::map<std::string, std::string>> out;
  for (std::size_t i = 0; d.at.count(prefix + "." + std::to_string(i) + "." + keys.front()) > 0; ++i) {
    std::map<std::string, std::string> item;
    for (const std::string& k : keys) {
      const auto at = d.at.find(prefix + "." + std::to_string(i) + "." + k);
      item[k] = at == d.at.end() ? "" : at->second;
    }
    out.push_back(item);
  }
  return out;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A path made only of characters that a field shows as they are.
bool plain(const std::string& path) {
  return std::all_of(path.begin(), path.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '/' || c == '.' || c == '_' || c == '-';
  });
}

class Files : public Cli {
 protected:
  json_check::document json_of(const result& r) {
    write_text(root_ / "doc.json", r.out);
    return json_check::check(root_ / "doc.json");
  }
};

class EveryImage : public Files, public testing::WithParamInterface<image_case> {};

// The files --files lists (--json gives them, paths as stored) and their sizes are the
// recorded listing's, whichever subtype the partition has; the text lines say the same.
TEST_P(EveryImage, FilesListsTheRecordedFilesInsideADumpUnderEitherSubtype) {
  const image_case& c = GetParam();
  const recorded want = listing_of(c);
  for (const std::uint8_t subtype : {c.own, c.other}) {
    SCOPED_TRACE("subtype " + std::to_string(subtype));
    write_bytes(dir_ / "flash.bin", dump_holding(image_bytes(c), subtype));
    const result r = run({"--json", "--files", "flash.bin"});
    EXPECT_EQ(r.status, 0) << r.err;
    const json_check::document d = json_of(r);
    if (d.status == 77) GTEST_SKIP() << d.problem;
    ASSERT_EQ(d.status, 0) << d.problem;
    std::vector<recorded_file> listed;
    for (const auto& f : items(d, "dumps.0.files", {"path", "size", "label", "partition"})) {
      EXPECT_EQ(f.at("label"), q("storage"));
      EXPECT_EQ(f.at("partition"), "3");
      listed.push_back({f.at("path").substr(1, f.at("path").size() - 2), std::stoull(f.at("size")), ""});
    }
    std::vector<recorded_file> expected = want.files;
    for (recorded_file& f : expected) {
      f.sha256.clear();
      // spiffsgen.py's UTF-8 fault (tests/data/filesystems/spiffs.md): the mount lists the
      // file with its header's 24 bytes, and reads none of them; the listing has it empty.
      if (c.name == "spiffs_utf8_name_spiffsgen_bug" && f.size == 0) f.size = 24;
    }
    // JSON escapes no byte of these names but the quote and backslash, which none holds.
    EXPECT_EQ(listed, expected);
    EXPECT_EQ(d.at.at("dumps.0.filesystems.0.label"), q("storage"));

    const result text = run({"--files", "flash.bin"}, {.locale = "C.UTF-8"});
    EXPECT_EQ(text.status, 0);
    const std::vector<std::string> lines = lines_of(text.out);
    ASSERT_EQ(lines.size(), want.files.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (!plain(want.files[i].path)) continue;
      EXPECT_TRUE(lines[i].starts_with("storage\t" + want.files[i].path + "\t" + std::to_string(want.files[i].size) + "\t"))
          << lines[i];
    }
  }
}

// Given alone, as a build writes it, the image is one partition named after its file; every
// file extracted holds the recorded bytes, every folder is there, and nothing else is.
TEST_P(EveryImage, AnImageAloneListsAndExtractsItsFiles) {
  const image_case& c = GetParam();
  const recorded want = listing_of(c);
  write_bytes(dir_ / (c.name + ".bin"), image_bytes(c));
  const result listed = run({"--files", c.name + ".bin"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(lines_of(listed.out).size(), want.files.size());
  for (const std::string& line : lines_of(listed.out)) EXPECT_TRUE(line.starts_with(c.name + "\t")) << line;

  const result r = run({"--extract", "out", c.name + ".bin"});
  ASSERT_EQ(r.status, 0) << r.err;
  const fs::path top = dir_ / "out" / c.name;
  // spiffsgen.py's UTF-8 fault (tests/data/filesystems/spiffs.md): the mount lists the file but
  // reads none of its bytes, so it is left out; its listing has it empty.
  const bool utf8_bug = c.name == "spiffs_utf8_name_spiffsgen_bug";
  std::set<std::string> expected_files = {"out", "out/flashimg.sha256", "out/" + c.name};
  for (const recorded_file& f : want.files) {
    if (utf8_bug && f.size == 0) continue;
    EXPECT_EQ(sha_of(top / f.path.substr(1)), f.sha256) << f.path;
    EXPECT_EQ(fs::status(top / f.path.substr(1)).permissions(), fs::perms(0644)) << f.path;
    // The folders of each path, SPIFFS's flat names among them.
    for (fs::path p = fs::path("out") / c.name / f.path.substr(1); p != fs::path("out") / c.name; p = p.parent_path()) {
      expected_files.insert(p.string());
    }
  }
  for (const std::string& d : want.folders) expected_files.insert("out/" + c.name + d);
  std::set<std::string> all = files();
  all.erase(c.name + ".bin");
  EXPECT_EQ(all, expected_files);
  if (utf8_bug) {
    EXPECT_NE(r.err.find("warning: the SPIFFS filesystem of the image holds the file '/"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("of 24 bytes, of which only 0 can be read (the filesystem is damaged there): it is not extracted\n"),
              std::string::npos)
        << r.err;
  } else {
    EXPECT_EQ(r.err, "");
  }
  const std::size_t written = want.files.size() - (utf8_bug ? 1 : 0);
  EXPECT_TRUE(r.out.starts_with("out/" + c.name + "/: " + std::to_string(written) + (written == 1 ? " file and " : " files and ")))
      << r.out;
  // The list is one sha256sum checks.
  if (std::system("command -v sha256sum >/dev/null") == 0) {
    EXPECT_EQ(std::system(("cd '" + (dir_ / "out").string() + "' && sha256sum --quiet -c flashimg.sha256").c_str()), 0);
  }
}

std::string case_name(const testing::TestParamInfo<image_case>& info) {
  std::string name = info.param.name;
  std::replace_if(name.begin(), name.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) == 0; }, '_');
  return name;
}

INSTANTIATE_TEST_SUITE_P(Images, EveryImage, testing::ValuesIn(every_image()), case_name);

image_case image(const char* dir, const char* name) { return {dir, name, 0, 0}; }

const image_case nested = image(LITTLEFS_IMAGES_DIR, "lfs_nested_4096");
const image_case clevercoffee = image(LITTLEFS_IMAGES_DIR, "rancilio-pid__clevercoffee-flasher__firmware_littlefs__d52b4561");

// Only -v, --json, --files and --extract read filesystems: a plain run says nothing of a
// damaged one. The newer copy of the superblock pair failing its CRC: littlefs's lfs_dir_fetch
// takes the older copy, as read_littlefs's own test shows.
TEST_F(Files, ADamagedFilesystemWarnsWithVerboseAndJsonOnly) {
  bytes img = image_bytes(clevercoffee);
  const std::uint32_t rev0 = flashimg::le32(std::span(img).subspan(0, 4));
  const std::uint32_t rev1 = flashimg::le32(std::span(img).subspan(4096, 4));
  const std::size_t current = static_cast<std::int32_t>(rev1 - rev0) > 0 ? 1 : 0;
  std::copy_n(img.begin() + static_cast<std::ptrdiff_t>(current * 4096), 4096, img.begin() + static_cast<std::ptrdiff_t>((1 - current) * 4096));
  img[21] ^= 0x01;
  const std::string revision = std::to_string(current == 1 ? rev1 : rev0);
  write_bytes(dir_ / "flash.bin", dump_holding(img, 0x82));

  const result plain_run = run({"flash.bin"});
  EXPECT_EQ(plain_run.status, 0);
  EXPECT_EQ(plain_run.err, "");

  const std::string warning =
      "flashimg: flash.bin: warning: the LittleFS 2.0 filesystem in partition 'storage' at 0x100000 is damaged: metadata "
      "pair {0x0, 0x1}: block 0x0 (revision " + revision + ") holds no commit whose CRC checks; the mount reads block 0x1 "
      "(revision " + revision + "); the firmware's mount refuses, repairs or drops what is damaged, so files may be lost\n";
  const result verbose = run({"-v", "flash.bin"});
  EXPECT_EQ(verbose.status, 0);
  EXPECT_NE(verbose.err.find(warning), std::string::npos) << verbose.err;
  EXPECT_NE(verbose.err.find("flashimg: flash.bin: LittleFS 2.0 filesystem in partition 'storage' at 0x100000: 18 files "
                             "and 6 folders, "),
            std::string::npos)
      << verbose.err;
  EXPECT_NE(verbose.err.find("flashimg: flash.bin: LittleFS 2.0 filesystem in partition 'storage' at 0x100000: "
                             "littlefs.newer-copy-bad: metadata pair {0x0, 0x1}: block 0x0"),
            std::string::npos)
      << verbose.err;

  const result j = run({"--json", "flash.bin"}, {.stdout_path = (root_ / "doc.json").string()});
  EXPECT_EQ(j.status, 0);
  EXPECT_EQ(j.err, warning);
  CHECK_JSON(d, root_ / "doc.json");
  EXPECT_EQ(d.at.at("dumps.0.filesystems.0.format"), q("littlefs"));
  EXPECT_EQ(d.at.at("dumps.0.filesystems.0.version"), q("2.0"));
  EXPECT_EQ(d.at.at("dumps.0.filesystems.0.partition"), "3");
  EXPECT_EQ(d.at.at("dumps.0.filesystems.0.offset_hex"), q("0x100000"));
  EXPECT_EQ(d.at.at("dumps.0.filesystems.0.geometry.block_count"), "160");
  EXPECT_EQ(d.at.at("dumps.0.filesystems.0.files"), "18");
  EXPECT_EQ(d.at.at("dumps.0.filesystems.0.problems.0.code"), q("littlefs.newer-copy-bad"));
  EXPECT_EQ(d.at.count("dumps.0.filesystems.0.problems.1.code"), 0u);
  bool warned = false;
  for (const auto& w : items(d, "dumps.0.warnings", {"code", "severity"})) {
    warned = warned || (w.at("code") == q("fs.damaged") && w.at("severity") == q("risk"));
  }
  EXPECT_TRUE(warned);
}

// A damaged SPIFFS image (spiffsgen.py's UTF-8 fault) and a LittleFS image cut short, given
// alone: the first problem warns, -v lists all; the files the cut leaves whole are listed.
TEST_F(Files, DamagedImagesAloneNameTheirFirstProblem) {
  const image_case bug = image(SPIFFS_IMAGES_DIR, "spiffs_utf8_name_spiffsgen_bug");
  write_bytes(dir_ / "spiffs.bin", image_bytes(bug));
  const result s = run({"-v", "--files", "spiffs.bin"});
  EXPECT_EQ(s.status, 0);
  EXPECT_NE(s.err.find("flashimg: spiffs.bin: warning: the SPIFFS filesystem of the image is damaged: "), std::string::npos)
      << s.err;
  EXPECT_NE(s.err.find("(-v lists 1 more problem)\n"), std::string::npos) << s.err;
  EXPECT_NE(s.err.find("SPIFFS filesystem of the image: spiffs.bad-reference: "), std::string::npos) << s.err;
  EXPECT_NE(s.err.find("SPIFFS filesystem of the image: spiffs.orphan-page: "), std::string::npos) << s.err;

  // 0x30000 of the 160 blocks: littlefs's mount refuses a superblock larger than its device.
  const bytes whole = image_bytes(clevercoffee);
  write_bytes(dir_ / "littlefs.bin", bytes(whole.begin(), whole.begin() + 0x30000));
  const result cut = run({"--json", "--files", "littlefs.bin"}, {.stdout_path = (root_ / "doc.json").string()});
  EXPECT_EQ(cut.status, 0);
  EXPECT_NE(cut.err.find("flashimg: littlefs.bin: warning: the LittleFS 2.0 filesystem of the image is damaged: "),
            std::string::npos)
      << cut.err;
  CHECK_JSON(d, root_ / "doc.json");
  EXPECT_EQ(d.at.at("dumps.0.filesystems.0.problems.0.code"), q("littlefs.cut"));
  EXPECT_EQ(d.at.at("dumps.0.filesystems.0.partition"), "null");
  EXPECT_EQ(d.at.at("dumps.0.filesystems.0.label"), q("littlefs"));
  EXPECT_EQ(d.at.at("dumps.0.table"), "null");
  const recorded want = listing_of(clevercoffee);
  const auto listed = items(d, "dumps.0.files", {"path", "size"});
  EXPECT_FALSE(listed.empty());
  for (const auto& f : listed) {
    const std::string path = f.at("path").substr(1, f.at("path").size() - 2);
    EXPECT_TRUE(std::any_of(want.files.begin(), want.files.end(), [&](const recorded_file& w) {
      return w.path == path && std::to_string(w.size) == f.at("size");
    })) << path;
  }
}

// A partition the dump cuts: --files lists what it reads, then fails as --nvs does on a cut
// NVS partition; --extract fails before it writes anything. No fs.damaged: the cut is the
// dump's, not the board's.
TEST_F(Files, ADumpCutInsideTheFilesystemFailsWithTheReadFlashToRun) {
  bytes dump = dump_holding(image_bytes(nested), 0x83);
  dump.resize(0x100000 + 0x20000);
  write_bytes(dir_ / "flash.bin", dump);
  const std::string failure =
      "flashimg: flash.bin: the LittleFS 2.1 filesystem in partition 'storage' at 0x100000 ends at 0x180000, past the end "
      "of the dump at 0x120000: the dump is cut short; read the whole flash with esptool.py read_flash 0 0x200000 "
      "flash.bin\n";
  const result listed = run({"--files", "flash.bin"});
  EXPECT_EQ(listed.status, 2);
  EXPECT_TRUE(listed.err.ends_with(failure)) << listed.err;
  EXPECT_EQ(listed.err.find("fs.damaged"), std::string::npos);
  EXPECT_EQ(listed.err.find("is damaged"), std::string::npos) << listed.err;

  const result extracted = run({"--extract", "out", "flash.bin"});
  EXPECT_EQ(extracted.status, 2);
  EXPECT_TRUE(extracted.err.ends_with(failure)) << extracted.err;
  EXPECT_EQ(files(), (std::set<std::string>{"flash.bin"}));
}

// What is no dump and no filesystem either fails for both; a plain run still refuses a
// filesystem image, which has no table; a dump without filesystems lists nothing and
// extracts nothing.
TEST_F(Files, InputsWithoutAFilesystem) {
  write_bytes(dir_ / "noise.bin", dump_builder::noise_bytes(0x20000, 5));
  const result noise = run({"--files", "noise.bin"});
  EXPECT_EQ(noise.status, 2);
  EXPECT_EQ(noise.err, "flashimg: noise.bin: there is no partition table at 0x8000 (its first entry has magic 0x" +
                           noise.err.substr(noise.err.find("magic 0x") + 8, 4) +
                           ", not 0x50aa); this is likely encrypted flash: flashimg reads it with its key (--flash-key "
                           "FILE); without it, the dump restores only to the board it came from, whole: ./esptool.py "
                           "--port \"/dev/ttyUSB0\" --baud 921600 write_flash -z --flash_mode keep --flash_freq keep "
                           "--flash_size keep 0 noise.bin; nor is it a LittleFS, SPIFFS or FAT image\n");

  write_bytes(dir_ / "littlefs.bin", image_bytes(nested));
  const result image_run = run({"littlefs.bin"});
  EXPECT_EQ(image_run.status, 2);
  EXPECT_TRUE(image_run.err.starts_with("flashimg: littlefs.bin: there is no partition table at 0x8000")) << image_run.err;
  EXPECT_EQ(image_run.err.find("LittleFS"), std::string::npos);

  make_sample_dump(dir_ / "flash.bin");
  const result listed = run({"--files", "flash.bin"});
  EXPECT_EQ(listed.status, 0);
  EXPECT_EQ(listed.out, "");
  const result extracted = run({"--extract", "out", "flash.bin"});
  EXPECT_EQ(extracted.status, 0);
  EXPECT_EQ(extracted.out, "nothing extracted: no data partition holds a LittleFS, SPIFFS or FAT filesystem\n");
  EXPECT_FALSE(fs::exists(dir_ / "out"));
}

// A re-extract into the folder of an earlier one: the user's files stay, and the earlier
// extract's files are replaced or removed only as it wrote them.
TEST_F(Files, AReExtractTouchesNothingOfTheUsers) {
  const image_case rewritten = image(LITTLEFS_IMAGES_DIR, "lfs_rewritten_4096");
  write_bytes(dir_ / "a.bin", dump_holding(image_bytes(nested), 0x82));
  write_bytes(dir_ / "b.bin", dump_holding(image_bytes(rewritten), 0x82));
  ASSERT_EQ(run({"--extract", "out", "a.bin"}).status, 0);
  write_text(dir_ / "out/notes.txt", "mine\n");
  write_text(dir_ / "out/storage/www/mine.html", "mine\n");
  const std::set<std::string> first = files();

  // The same again: the same files, the user's kept.
  const result again = run({"--extract", "out", "a.bin"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(files(), first);

  // An extracted file changed since is the user's: an extract that needs its name fails
  // before it writes anything.
  write_text(dir_ / "out/storage/tiny.txt", "edited\n");
  const std::set<std::string> edited = files();
  const result changed = run({"--extract", "out", "a.bin"});
  EXPECT_EQ(changed.status, 2);
  EXPECT_EQ(changed.err, "flashimg: out/storage/tiny.txt: changed since the earlier extract wrote it: flashimg does not "
                         "replace it (move it away first)\n");
  EXPECT_EQ(files(), edited);

  // A user's file at a name the other filesystem needs: nothing is written either.
  const recorded b_files = listing_of(rewritten);
  const fs::path in_the_way = dir_ / "out/storage" / b_files.files.front().path.substr(1);
  fs::create_directories(in_the_way.parent_path());
  write_text(in_the_way, "mine\n");
  const std::set<std::string> before = files();
  const result refused = run({"--extract", "out", "b.bin"});
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.err, "flashimg: out/storage" + b_files.files.front().path +
                             ": not a file of the earlier extract (flashimg.sha256 does not list it): flashimg does not "
                             "replace it\n");
  EXPECT_EQ(files(), before);
  EXPECT_EQ(read_text(in_the_way), "mine\n");

  // Once out of the way, the other filesystem replaces the earlier one: a's files and its
  // emptied folders go; the user's stay, the edited one among them, and so does the folder
  // that holds one.
  fs::remove(in_the_way);
  fs::remove(in_the_way.parent_path());
  const result other = run({"--extract", "out", "b.bin"});
  EXPECT_EQ(other.status, 0) << other.err;
  std::set<std::string> expected = {"out",         "out/flashimg.sha256", "out/notes.txt",           "out/storage",
                                    "out/storage/tiny.txt", "out/storage/www", "out/storage/www/mine.html"};
  for (const recorded_file& f : b_files.files) expected.insert("out/storage" + f.path);
  for (const std::string& d : b_files.folders) expected.insert("out/storage" + d);
  std::set<std::string> now = files();
  now.erase("a.bin");
  now.erase("b.bin");
  EXPECT_EQ(now, expected);
  for (const recorded_file& f : b_files.files) EXPECT_EQ(sha_of(dir_ / "out/storage" / f.path.substr(1)), f.sha256);
  EXPECT_EQ(read_text(dir_ / "out/notes.txt"), "mine\n");
  EXPECT_EQ(read_text(dir_ / "out/storage/tiny.txt"), "edited\n");

  // A folder of the user's, with no list, is never written into.
  fs::create_directory(dir_ / "mine");
  write_text(dir_ / "mine/keep.txt", "mine\n");
  const result foreign = run({"--extract", "mine", "a.bin"});
  EXPECT_EQ(foreign.status, 2);
  EXPECT_EQ(foreign.err, "flashimg: mine: not empty, and no earlier extract (no flashimg.sha256): give a new or an empty folder\n");
}

// Names no file here may have are made safe and said; nothing is written outside the
// folder; a file whose name or bytes say secret is 0600. A LittleFS image made in the test
// (lfs_builder.h), names as stored bytes.
TEST_F(Files, HostileNamesAreMadeSafeAndSecretsAre0600) {
  using namespace lfs_builder;
  lfs_image img(4096, 16);
  const std::string long_name = std::string(296, 'n') + ".txt";
  const std::string pem = "-----BEGIN EC PRIVATE KEY-----\nMHcCAQEEIA==\n-----END EC PRIVATE KEY-----\n";
  const std::vector<std::pair<std::string, std::string>> named = {
      {"..", "dots"},
      {std::string("a\x01" "b\nc", 5), "control"},
      {"x/../../y", "slashes"},
      {long_name, "long"},
      {"README", "upper"},
      {"Readme", "mixed"},
      {std::string("nul\0byte", 8), "nul"},
      {"wifi_pass.txt", "hunter2"},
      {"data.bin", pem},
      {"index.html", "<html></html>"},
  };
  lfs_image::commit root = img.superblock(16, 1022);
  std::uint32_t id = 1;
  for (const auto& [name, text] : named) {
    root.insert(root.end(), {{create, id, {}}, {reg, id, lfs_image::text(name)}, {inline_struct, id, lfs_image::text(text)}});
    ++id;
  }
  img.metadata(0, 1, {root});
  write_bytes(dir_ / "hostile.bin", img.image());

  const result r = run({"--extract", "out", "hostile.bin"}, {.umask = 022});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string top = "out/hostile/";
  const std::string cut_name = std::string(251, 'n') + ".txt";
  std::set<std::string> expected = {"out", "out/flashimg.sha256", "out/hostile"};
  for (const char* f : {"_..", "a_b_c", "x", "x/_..", "x/_../_..", "x/_../_../y", "README", "Readme-2", "nul_byte",
                        "wifi_pass.txt", "data.bin", "index.html"}) {
    expected.insert(top + f);
  }
  expected.insert(top + cut_name);
  std::set<std::string> all = files();
  all.erase("hostile.bin");
  EXPECT_EQ(all, expected);
  EXPECT_EQ(read_text(dir_ / top / "_.."), "dots");
  EXPECT_EQ(read_text(dir_ / top / "x/_../_../y"), "slashes");
  EXPECT_EQ(read_text(dir_ / top / cut_name), "long");
  EXPECT_EQ(read_text(dir_ / top / "Readme-2"), "mixed");
  EXPECT_EQ(fs::status(dir_ / top / "wifi_pass.txt").permissions(), fs::perms(0600));
  EXPECT_EQ(fs::status(dir_ / top / "data.bin").permissions(), fs::perms(0600));
  EXPECT_EQ(fs::status(dir_ / top / "index.html").permissions(), fs::perms(0644));
  EXPECT_EQ(fs::status(dir_ / top / "README").permissions(), fs::perms(0644));

  const std::string fs_named = "flashimg: hostile.bin: warning: the LittleFS 2.0 filesystem of the image holds the ";
  // In path order; each name as messages quote one.
  const std::vector<std::string> said = lines_of(r.err);
  EXPECT_EQ(said, (std::vector<std::string>{
                      fs_named + "file /.., whose name would name a folder above its own: it is extracted as out/hostile/_..",
                      fs_named + "file /Readme, whose name another name takes already: it is extracted as "
                                 "out/hostile/Readme-2",
                      fs_named + "file '/a'$'\\001''b'$'\\n''c', whose name holds control bytes: it is extracted as "
                                 "out/hostile/a_b_c",
                      fs_named + "file /" + long_name + ", whose name is longer than the 255 bytes a file name can be: "
                                 "it is extracted as out/hostile/" + cut_name,
                      fs_named + "file '/nul'$'\\000''byte', whose name holds control bytes: it is extracted as "
                                 "out/hostile/nul_byte",
                      fs_named + "file /x/../../y, whose name would name a folder above its own: its folder is extracted as "
                                 "out/hostile/x/_..",
                      fs_named + "file /x/../../y, whose name would name a folder above its own: its folder is extracted as "
                                 "out/hostile/x/_../_..",
                  }));

  // --json names each file written, where it went, and whether it was made 0600.
  const result j = run({"--json", "--extract", "again", "hostile.bin"}, {.stdout_path = (root_ / "doc.json").string()});
  EXPECT_EQ(j.status, 0) << j.err;
  CHECK_JSON(d, root_ / "doc.json");
  EXPECT_EQ(d.at.at("dumps.0.extract.folder"), q("again"));
  std::map<std::string, std::pair<std::string, std::string>> written;  // path -> file, secret
  for (const auto& f : items(d, "dumps.0.extract.files", {"path", "file", "secret", "partition", "label"})) {
    EXPECT_EQ(f.at("partition"), "null");
    EXPECT_EQ(f.at("label"), q("hostile"));
    written[f.at("path")] = {f.at("file"), f.at("secret")};
  }
  EXPECT_EQ(written.size(), named.size());
  EXPECT_EQ(written.at(q("/wifi_pass.txt")), std::pair(q("again/hostile/wifi_pass.txt"), std::string("true")));
  EXPECT_EQ(written.at(q("/data.bin")), std::pair(q("again/hostile/data.bin"), std::string("true")));
  EXPECT_EQ(written.at(q("/index.html")), std::pair(q("again/hostile/index.html"), std::string("false")));
  EXPECT_EQ(written.at(q("/Readme")), std::pair(q("again/hostile/Readme-2"), std::string("false")));
}

// An extract holds a descriptor or two per file until it places them all: it raises the
// open-file limit as far as the hard limit lets it, and fails before writing anything where
// that is not enough.
TEST_F(Files, ManyFilesRaiseTheOpenFileLimitOrFailBeforeWriting) {
  using namespace lfs_builder;
  lfs_image img(4096, 16);
  lfs_image::commit root = img.superblock(16);
  constexpr std::uint32_t count = 120;
  for (std::uint32_t id = 1; id <= count; ++id) {
    char name[8];
    std::snprintf(name, sizeof name, "f%03u", id);
    root.insert(root.end(), {{create, id, {}}, {reg, id, lfs_image::text(name)}, {inline_struct, id, lfs_image::text("x")}});
  }
  img.metadata(0, 1, {root});
  write_bytes(dir_ / "many.bin", img.image());

  const result raised = run({"--extract", "out", "many.bin"}, {.open_files = 100});
  EXPECT_EQ(raised.status, 0) << raised.err;
  EXPECT_EQ(raised.out, "out/many/: 120 files and 0 folders of the LittleFS 2.0 filesystem of the image\n");
  EXPECT_EQ(read_text(dir_ / "out/many/f120"), "x");

  const result refused = run({"--extract", "again", "many.bin"}, {.open_files = 100, .open_files_hard = true});
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.err, "flashimg: again: 120 files to extract need 307 open files until they are placed, and the hard "
                         "limit of this run is 100 (ulimit -Hn)\n");
  EXPECT_FALSE(fs::exists(dir_ / "again"));
}

}  // namespace
