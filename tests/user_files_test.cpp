// End-to-end runs for what a run leaves of the user's files: an image name that holds a FIFO,
// a socket, a device or a symbolic link (written through, refused or followed, never
// replaced), a re-split into a folder that holds the user's own files, a file of secrets
// shown in the clear, a dump cut short read by every output, and the options an output
// refuses.
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cli_fixture.h"
#include "json_check.h"
#include "real_build_dump.h"

namespace {

using namespace cli;
namespace fs = std::filesystem;
using bytes = std::vector<std::uint8_t>;

// small_dump()'s image: its 128 KiB with the RF data partition (0xd000, 4 KiB) erased.
bytes small_image() { return image_of(small_dump(), 0x20000, 0xd000, 0x1000); }

// A tmpfs that may hold device nodes (no nodev), in a mount namespace of the test's own; ""
// where it is mounted, else why not.
std::string device_tmpfs(const fs::path& at) {
  if (geteuid() != 0) return "making a device node needs root";
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("flashimg-test", at.c_str(), "tmpfs", MS_NOSUID, "size=4m,mode=0755") != 0) {
    return std::string("cannot mount a tmpfs here: ") + std::strerror(errno);
  }
  return "";
}

struct special_case {
  const char* name;
  // Lays out what the image's name holds, in the work folder; returns why the case cannot
  // run here, or "".
  std::function<std::string(const fs::path& dir)> make;
  std::string output;  // -o's value
  int status;
  std::string err;
  enum { nothing, listing, listing_and_line } out;  // what standard output holds
  // Holds the node to what it was, after the run.
  std::function<void(const fs::path& dir)> unchanged;
  options run_as = {};
};
void PrintTo(const special_case& c, std::ostream* os) { *os << c.name; }

class NodeAtTheImagesName : public Cli, public testing::WithParamInterface<special_case> {
 protected:
  void TearDown() override {
    ::umount2((dir_ / "dev").c_str(), MNT_DETACH);
    Cli::TearDown();
  }
};

// What is not a regular file at the image's name is never replaced: a FIFO or a character
// device is written through as cp writes into one, a socket, a block device or a dangling
// link is refused, a link to a file is followed; nothing else is made in the folder.
TEST_P(NodeAtTheImagesName, IsWrittenThroughFollowedOrRefusedNeverReplaced) {
  const special_case& c = GetParam();
  write_bytes(dir_ / "flash.bin", small_dump());
  if (const std::string why = c.make(dir_); !why.empty()) GTEST_SKIP() << why;
  const std::set<std::string> before = files();
  const result r = run({"-o", c.output, "flash.bin"}, c.run_as);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.out, c.out == special_case::listing_and_line ? small_listing + "\n" + write_flash(c.output)
                   : c.out == special_case::listing          ? small_listing
                                                              : "");
  EXPECT_EQ(files(), before);
  c.unchanged(dir_);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NodeAtTheImagesName,
    testing::Values(
        // -o /dev/null checks the dump and prints the line, and writes no file: also for a user
        // who may not create files in /dev.
        special_case{"dev_null", [](const fs::path&) { return std::string(); }, "/dev/null", 0, "", special_case::listing_and_line,
                     [](const fs::path&) { EXPECT_TRUE(fs::is_character_file("/dev/null")); }, {.unprivileged = true}},
        special_case{"dev_full", [](const fs::path&) { return std::string(); }, "/dev/full", 2,
                     "flashimg: /dev/full: No space left on device\n", special_case::listing,
                     [](const fs::path&) { EXPECT_TRUE(fs::is_character_file("/dev/full")); }},
        special_case{"socket",
                     [](const fs::path& d) {
                       const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                       sockaddr_un a{};
                       a.sun_family = AF_UNIX;
                       std::strncpy(a.sun_path, (d / "out.sock").c_str(), sizeof a.sun_path - 1);
                       const bool bound = s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
                       if (s >= 0) ::close(s);
                       return bound ? std::string() : std::string("cannot bind a socket: ") + std::strerror(errno);
                     },
                     "out.sock", 2, "flashimg: out.sock: is a socket: no image can be written into it\n", special_case::nothing,
                     [](const fs::path& d) { EXPECT_TRUE(fs::is_socket(fs::symlink_status(d / "out.sock"))); }},
        // A character device on a tmpfs of the test's own, the null device's numbers.
        special_case{"character_device",
                     [](const fs::path& d) {
                       fs::create_directory(d / "dev");
                       if (std::string why = device_tmpfs(d / "dev"); !why.empty()) return why;
                       return ::mknod((d / "dev/null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0
                                  ? std::string()
                                  : std::string("mknod: ") + std::strerror(errno);
                     },
                     "dev/null", 0, "", special_case::listing_and_line,
                     [](const fs::path& d) {
                       struct stat st {};
                       ASSERT_EQ(::lstat((d / "dev/null").c_str(), &st), 0);
                       EXPECT_TRUE(S_ISCHR(st.st_mode));
                       EXPECT_EQ(st.st_rdev, makedev(1, 3));
                     }},
        special_case{"block_device",
                     [](const fs::path& d) {
                       fs::create_directory(d / "dev");
                       if (std::string why = device_tmpfs(d / "dev"); !why.empty()) return why;
                       return ::mknod((d / "dev/disk").c_str(), S_IFBLK | 0660, makedev(7, 250)) == 0
                                  ? std::string()
                                  : std::string("mknod: ") + std::strerror(errno);
                     },
                     "dev/disk", 2, "flashimg: dev/disk: is a block device: flashimg writes no image onto a disk\n",
                     special_case::nothing,
                     [](const fs::path& d) {
                       struct stat st {};
                       ASSERT_EQ(::lstat((d / "dev/disk").c_str(), &st), 0);
                       EXPECT_TRUE(S_ISBLK(st.st_mode));
                       EXPECT_EQ(st.st_rdev, makedev(7, 250));
                     }},
        // As GNU cp refuses to write through a link that points nowhere.
        special_case{"dangling_link",
                     [](const fs::path& d) {
                       fs::create_symlink("elsewhere/board.img", d / "board.img");
                       return std::string();
                     },
                     "board.img", 2,
                     "flashimg: board.img: is a dangling symbolic link: flashimg does not write an image through it\n",
                     special_case::nothing,
                     [](const fs::path& d) {
                       EXPECT_TRUE(fs::is_symlink(d / "board.img"));
                       EXPECT_EQ(fs::read_symlink(d / "board.img"), "elsewhere/board.img");
                     }}),
    [](const testing::TestParamInfo<special_case>& p) { return std::string(p.param.name); });

// A FIFO at the image's name: the image goes through it, byte for byte, to whoever reads it,
// and the FIFO stays.
TEST_F(Cli, ImageIntoAFifoIsWrittenThroughIt) {
  write_bytes(dir_ / "flash.bin", small_dump());
  ASSERT_EQ(mkfifo((dir_ / "out.fifo").c_str(), 0644), 0);
  bytes read;
  std::thread reader([&] { read = read_bytes(dir_ / "out.fifo"); });
  const result r = run({"-o", "out.fifo", "flash.bin"});
  reader.join();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, small_listing + "\n" + write_flash("out.fifo"));
  EXPECT_TRUE(read == small_image());
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(dir_ / "out.fifo")));
  EXPECT_EQ(files(), (std::set<std::string>{"flash.bin", "out.fifo"}));
}

// A link at the image's name is followed, as cp follows it: the image replaces the file it
// names (keeping that file's permissions), and the link stays as it was. So does a link beside
// the dump, at its image's usual name.
TEST_F(Cli, ImageAtALinkReplacesTheFileItNames) {
  write_bytes(dir_ / "flash.bin", small_dump());
  fs::create_directory(dir_ / "elsewhere");
  for (const bool beside : {false, true}) {
    SCOPED_TRACE(beside ? "beside the dump" : "-o");
    const fs::path link = dir_ / (beside ? "flash.img" : "board.img");
    fs::remove(dir_ / "board.img");
    write_text(dir_ / "elsewhere/board.img", "old");
    fs::permissions(dir_ / "elsewhere/board.img", fs::perms(0600));
    fs::create_symlink("elsewhere/board.img", link);
    const result r = beside ? run({"flash.bin"}) : run({"-o", "board.img", "flash.bin"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, small_listing + "\n" + write_flash(beside ? "flash.img" : "board.img"));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link), "elsewhere/board.img");
    EXPECT_TRUE(read_bytes(dir_ / "elsewhere/board.img") == small_image());
    EXPECT_EQ(fs::status(dir_ / "elsewhere/board.img").permissions(), fs::perms(0600));
    EXPECT_EQ(files(), (std::set<std::string>{"flash.bin", link.filename().string(), "elsewhere", "elsewhere/board.img"}));
  }
}

// The run: a split, the user's CSV of the table and a hand-edited NVS CSV put into its
// folder, then the split again: the user's files stay as they were; a split that needs a name
// the user's file holds fails before it writes anything, naming it.
TEST_F(Cli, ResplitKeepsTheUsersFiles) {
  make_sample_dump(dir_ / "flash.bin");
  ASSERT_EQ(run({"--split", "parts", "--nvs-csv", "flash.bin"}).status, 0);
  const result csv = run({"--csv", "flash.bin"});
  ASSERT_EQ(csv.status, 0);
  write_text(dir_ / "parts/partition-table.csv", csv.out);
  write_text(dir_ / "parts/factory.csv", "mine");
  write_text(dir_ / "parts/nvs.csv", read_text(dir_ / "parts/nvs.csv") + "wifi_ssid,data,string,home\n");
  const std::string edited = read_text(dir_ / "parts/nvs.csv");
  const std::set<std::string> before = files();

  const result again = run({"--split", "parts", "flash.bin"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(files(), before);
  EXPECT_EQ(read_text(dir_ / "parts/partition-table.csv"), csv.out);
  EXPECT_EQ(read_text(dir_ / "parts/factory.csv"), "mine");
  EXPECT_EQ(read_text(dir_ / "parts/nvs.csv"), edited);

  const bytes nvs = read_bytes(dir_ / "parts/nvs.bin");
  const result refused = run({"--split", "parts", "--nvs-csv", "flash.bin"});
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "flashimg: parts/nvs.csv: not a file of the earlier split (flashimg-split.list does not list it): "
                         "flashimg does not replace it\n");
  EXPECT_EQ(files(), before);
  EXPECT_EQ(read_text(dir_ / "parts/nvs.csv"), edited);
  EXPECT_TRUE(read_bytes(dir_ / "parts/nvs.bin") == nvs);
}

// A file that holds secrets in the clear is created 0600, whatever the umask lets others read.
TEST_F(Cli, SplitsCsvOfShownSecretsIsTheOwnersAlone) {
  make_sample_dump(dir_ / "flash.bin");
  ASSERT_EQ(run({"--split", "masked", "--nvs-csv", "flash.bin"}).status, 0);
  EXPECT_EQ(fs::status(dir_ / "masked/nvs.csv").permissions(), fs::perms(0644));
  ASSERT_EQ(run({"--split", "shown", "--nvs-csv", "--show-secrets", "flash.bin"}).status, 0);
  EXPECT_EQ(fs::status(dir_ / "shown/nvs.csv").permissions(), fs::perms(0600));
  EXPECT_EQ(fs::status(dir_ / "shown/nvs.bin").permissions(), fs::perms(0644));
}

// A real dump cut short (Espressif's ESP32 hello_world, its app whole, the factory partition
// not): every output reads the bootloader and the app that the dump holds, as the checks of
// the whole dump do.
class CutRealDump : public Cli {
 protected:
  void SetUp() override {
    Cli::SetUp();
    bytes dump = real_builds::real_dump("esp32-v5.1", 0x1000);
    dump.resize(0x80000);
    write_bytes(dir_ / "cut.bin", dump);
  }
};

const std::string cut_map =
    "offset  size label      type        data            note\n"
    "0x0       4K (gap)      -           [........]   0%\n"
    "0x1000   28K bootloader -           [#######.]  83% ESP32, valid\n"
    "0x8000    4K table      -           [#.......]   2% 3 partitions, MD5 ok\n"
    "0x9000   24K nvs        data/nvs    [........]   0%\n"
    "0xf000    4K phy_init   data/phy    [........]   0% erased in the image\n"
    "0x10000   1M factory    app/factory [##......]  12% boots: hello_world 1, pas...\n";
const std::string cut_csv =
    "# ESP-IDF Partition Table\n# Name, Type, SubType, Offset, Size, Flags\n"
    "nvs,data,nvs,0x9000,24K,\nphy_init,data,phy,0xf000,4K,\nfactory,app,factory,0x10000,1M,\n";

TEST_F(CutRealDump, MapCsvAndJsonShowItsBootloaderAndApp) {
  const result map = run({"--map", "--strict", "cut.bin"});
  EXPECT_EQ(map.status, 0) << map.err;
  EXPECT_EQ(map.err, "");
  EXPECT_EQ(map.out, cut_map);

  const result csv = run({"--csv", "--strict", "cut.bin"});
  EXPECT_EQ(csv.status, 0) << csv.err;
  EXPECT_EQ(csv.err, "");
  EXPECT_EQ(csv.out, cut_csv);

  for (const char* output : {"--csv", "--map"}) {
    SCOPED_TRACE(output);
    const result r = run({"--json", output, "cut.bin"});
    EXPECT_EQ(r.status, 0) << r.err;
    write_text(root_ / "doc.json", r.out);
    CHECK_JSON(doc, root_ / "doc.json");
    EXPECT_EQ(doc.at.at("dumps.0.bootloader.offset"), "4096");
    EXPECT_EQ(doc.at.at("dumps.0.bootloader.chip"), json_check::q("ESP32"));
    EXPECT_EQ(doc.at.at("dumps.0.bootloader.status"), json_check::q("valid"));
    EXPECT_EQ(doc.at.at("dumps.0.boot.app"), "2");
    EXPECT_EQ(doc.at.at("dumps.0.boot.label"), json_check::q("factory"));
    EXPECT_EQ(doc.at.at("dumps.0.apps.0.status"), json_check::q("valid"));
    EXPECT_EQ(doc.at.at("dumps.0.apps.0.project"), json_check::q("hello_world"));
  }
}

// Cut inside its app: the app is not judged on the bytes the dump lacks, and a warning says
// what the checks could not read, and how to read it all.
TEST_F(CutRealDump, CutInsideTheAppSaysWhatWasNotChecked) {
  bytes dump = read_bytes(dir_ / "cut.bin");
  dump.resize(0x20000);
  write_bytes(dir_ / "cut.bin", dump);
  const std::string warning =
      "flashimg: cut.bin: warning: the dump ends at 0x20000, short of its partitions' end at 0x110000: the checks "
      "could not read the app in partition 'factory' at 0x10000 (the one the bootloader would boot), past its end; "
      "read the whole flash with esptool.py read_flash 0 0x200000 cut.bin\n";
  for (const char* output : {"--csv", "--map"}) {
    const result r = run({output, "--strict", "cut.bin"});
    EXPECT_EQ(r.status, 0) << output;
    EXPECT_EQ(r.err, warning) << output;
  }
  const result r = run({"--json", "--csv", "cut.bin"});
  write_text(root_ / "doc.json", r.out);
  {
    CHECK_JSON(doc, root_ / "doc.json");
    EXPECT_EQ(doc.at.at("dumps.0.apps.0.status"), json_check::q("unchecked"));
    EXPECT_EQ(doc.at.at("dumps.0.apps.0.problem"), json_check::q("runs past the end of the dump at 0x20000"));
    EXPECT_EQ(doc.at.at("dumps.0.warnings.0.code"), json_check::q("input.cut-short"));
    EXPECT_EQ(doc.at.at("dumps.0.warnings.0.severity"), json_check::q("risk"));
  }
  // The image run fails for the cut, which its error says: the warning is not said twice.
  const result image = run({"cut.bin"});
  EXPECT_EQ(image.status, 2);
  EXPECT_EQ(image.err, "flashimg: cut.bin: partition 2 'factory' ends at 0x110000, past the end of the dump at 0x20000: "
                       "the dump is cut short; read the whole flash with esptool.py read_flash 0 0x200000 cut.bin\n");
}

// What the checks of the padded dump say, the cut one says too: a bootloader whose checksum
// fails will not boot, and --strict fails every output on it.
TEST_F(CutRealDump, BootloaderThatWillNotBootFailsStrict) {
  bytes dump = read_bytes(dir_ / "cut.bin");
  dump[0x1000 + 24 + 8] ^= 0x01;  // the first byte of the bootloader's first segment
  write_bytes(dir_ / "cut.bin", dump);
  for (const char* output : {"--csv", "--map", "--nvs"}) {
    const result r = run({output, "--strict", "cut.bin"});
    EXPECT_EQ(r.status, 3) << output << r.err;
    EXPECT_NE(r.err.find("warning: the ESP32 bootloader at 0x1000 has a bad checksum"), std::string::npos) << r.err;
  }
}

}  // namespace
