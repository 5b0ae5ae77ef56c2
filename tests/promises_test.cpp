// End-to-end runs for what a user relies on beyond one dump and one image: no dump of the
// run is ever replaced, the write_flash line names only an image that is in place, an image
// can go elsewhere (--output), the line suits the board, names show as the locale allows,
// and running out of memory is one line.
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "cli_fixture.h"
#include "mounts.h"

namespace {

using namespace cli;
namespace fs = std::filesystem;
using bytes = std::vector<std::uint8_t>;

bytes small_dump_of(std::uint64_t seed) {
  return dump_builder::dump(0x20000, dump_builder::table(small_layout), small_layout, seed);
}

// Two dumps of one run where one's image would be the other dump: both are refused and both
// dumps stay as they were, whichever comes first.
TEST_F(Cli, NoImageReplacesADumpOfTheRun) {
  const bytes a = small_dump_of(1), img = small_dump_of(2);
  for (const std::vector<std::string>& args : {std::vector<std::string>{"a.bin", "a.img"}, {"a.img", "a.bin"}}) {
    write_bytes(dir_ / "a.bin", a);
    write_bytes(dir_ / "a.img", img);
    const result r = run(args);
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_EQ(r.out.find("write_flash"), std::string::npos) << args[0];
    const std::string bin = "flashimg: a.bin: the image a.img would replace a.img, a dump of this run; rename one of them\n";
    const std::string self = "flashimg: a.img: the image a.img would replace the dump itself; rename the dump first\n";
    EXPECT_EQ(r.err, args[0] == "a.bin" ? bin + self : self + bin);
    EXPECT_EQ(files(), (std::set<std::string>{"a.bin", "a.img"}));
    EXPECT_TRUE(read_bytes(dir_ / "a.bin") == a);
    EXPECT_TRUE(read_bytes(dir_ / "a.img") == img) << args[0];
  }
}

struct unplaced_case {
  const char* name;
  // Lays out what keeps the image from its place; returns why the case cannot run here, or "".
  std::function<std::string(const fs::path& dir)> make;
  std::string err;
  options run_as = {};
  bool listed = true;
};

void PrintTo(const unplaced_case& c, std::ostream* os) { *os << c.name; }

class Unplaced : public Cli, public testing::WithParamInterface<unplaced_case> {};

const bytes old_image(5000, 'o');

// The image could not take its place: no write_flash line, status 2, the old image as it was.
TEST_P(Unplaced, PrintsNoLineAndKeepsTheOldImage) {
  write_bytes(dir_ / "flash.bin", small_dump());
  if (const std::string why = GetParam().make(dir_); !why.empty()) GTEST_SKIP() << why;
  const result r = run({"flash.bin"}, GetParam().run_as);
  const std::string old = fs::is_regular_file(dir_ / "flash.img") ? read_text(dir_ / "flash.img") : "";
  if (fs::is_regular_file(dir_ / "flash.img")) {
    // Lift what the case set on the image, so that the folder can be removed.
    const int fd = open((dir_ / "flash.img").c_str(), O_RDONLY | O_CLOEXEC);
    int flags = 0;
    if (fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_IMMUTABLE_FL) != 0) {
      flags &= ~FS_IMMUTABLE_FL;
      ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
    if (fd >= 0) close(fd);
  }
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, GetParam().err);
  EXPECT_EQ(r.out.find("write_flash"), std::string::npos);
  if (GetParam().listed) {
    EXPECT_EQ(r.out, small_listing);
  }
  EXPECT_EQ(files(), (std::set<std::string>{"flash.bin", "flash.img"}));
  if (fs::is_regular_file(dir_ / "flash.img")) {
    EXPECT_EQ(old, std::string(old_image.begin(), old_image.end()));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Unplaced,
    testing::Values(
        unplaced_case{"folder_at_the_image_name",
                      [](const fs::path& d) {
                        fs::create_directory(d / "flash.img");
                        return std::string();
                      },
                      "flashimg: flash.img: cannot replace the image: Is a directory\n"},
        unplaced_case{"immutable_image",
                      [](const fs::path& d) -> std::string {
                        write_bytes(d / "flash.img", old_image);
                        const int fd = open((d / "flash.img").c_str(), O_RDONLY | O_CLOEXEC);
                        int flags = 0;
                        const bool set = fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                                         ioctl(fd, FS_IOC_SETFLAGS, &(flags |= FS_IMMUTABLE_FL)) == 0;
                        const int err = errno;
                        if (fd >= 0) close(fd);
                        return set ? "" : std::string("cannot make a file immutable here: ") + std::strerror(err);
                      },
                      "flashimg: flash.img: cannot replace the image: Operation not permitted\n"},
        unplaced_case{"another_users_image_in_a_sticky_folder",
                      [](const fs::path& d) -> std::string {
                        if (geteuid() != 0) return "giving the image to another user needs root";
                        write_bytes(d / "flash.img", old_image);
                        fs::permissions(d, fs::perms(01777));
                        return "";
                      },
                      "flashimg: flash.img: cannot replace the image: Operation not permitted\n", {.unprivileged = true}},
        unplaced_case{"line_lost_on_a_full_standard_output",
                      [](const fs::path& d) {
                        write_bytes(d / "flash.img", old_image);
                        return std::string();
                      },
                      "flashimg: standard output: No space left on device\n", {.stdout_path = "/dev/full"}, false}),
    [](const auto& info) { return info.param.name; });

#if defined(__SANITIZE_ADDRESS__)
constexpr bool sanitized = true;
#elif defined(__has_feature)
constexpr bool sanitized = __has_feature(address_sanitizer);
#else
constexpr bool sanitized = false;
#endif

// However little memory the run may have (ulimit -v), it ends in its own words: done, or
// one line. The limits step from where the binary cannot even be loaded to where it runs.
// Below the first limit it starts under, what ends it is the loader's or libc's own start:
// the dynamic loader says so and exits 127, a static binary's start is killed by SIGSEGV.
TEST_F(Cli, OutOfMemoryIsOneLine) {
  if (sanitized) GTEST_SKIP() << "AddressSanitizer cannot run under an address-space limit";
  make_sample_dump(dir_ / "flash.bin");
  bool ran_out = false;
  bool started = false;
  for (rlim_t kib = 2048; kib <= 6144; kib += 32) {
    const result r = run({"flash.bin"}, {.address_space_limit = kib << 10});
    SCOPED_TRACE(std::to_string(kib) + " KiB");
    EXPECT_EQ(r.err.find("terminate"), std::string::npos) << r.err;
    if (!started && (r.status == 127 || r.status == 126 || (r.status == 128 + SIGSEGV && r.err.empty()))) continue;
    started = true;
    if (r.status == 0) {
      fs::remove(dir_ / "flash.img");
      continue;
    }
    ran_out = true;
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(r.err == "flashimg: flash.bin: out of memory\n" || r.err == "flashimg: out of memory\n") << r.err;
    EXPECT_EQ(r.out.find("write_flash"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir_ / "flash.img"));
    fs::remove(dir_ / "flash.img");
  }
  EXPECT_TRUE(ran_out) << "no limit was tight enough";
}

// --output: the image where the user says, under every promise the image beside the dump has.
TEST_F(Cli, OutputPutsTheImageWhereItSays) {
  const bytes a = small_dump_of(1), b = small_dump_of(2);
  write_bytes(dir_ / "a.bin", a);
  write_bytes(dir_ / "b.bin", b);
  fs::create_directory(dir_ / "images");

  const result one = run({"-o", "board.img", "a.bin"});
  EXPECT_EQ(one.status, 0);
  EXPECT_EQ(one.out, small_listing + "\n" + write_flash("board.img"));
  EXPECT_TRUE(read_bytes(dir_ / "board.img") == image_of(a, 0x20000, 0xd000, 0x1000));

  const result several = run({"--output=images", "a.bin", "b.bin"});
  EXPECT_EQ(several.status, 0);
  EXPECT_EQ(several.out, "==> a.bin <==\n" + small_listing + "\n" + write_flash("images/a.img") + "\n==> b.bin <==\n" +
                             small_listing + "\n" + write_flash("images/b.img"));
  EXPECT_TRUE(read_bytes(dir_ / "images" / "a.img") == image_of(a, 0x20000, 0xd000, 0x1000));
  EXPECT_TRUE(read_bytes(dir_ / "images" / "b.img") == image_of(b, 0x20000, 0xd000, 0x1000));
  EXPECT_EQ(files(), (std::set<std::string>{"a.bin", "b.bin", "board.img", "images", "images/a.img", "images/b.img"}));

  // Never over a dump of the run.
  fs::copy_file(dir_ / "b.bin", dir_ / "images" / "a.img", fs::copy_options::overwrite_existing);
  const result over = run({"-o", "images", "a.bin", "images/a.img"});
  EXPECT_EQ(over.status, 2);
  EXPECT_EQ(over.err,
            "flashimg: a.bin: the image images/a.img would replace images/a.img, a dump of this run; rename one of them\n"
            "flashimg: images/a.img: the image images/a.img would replace the dump itself; rename the dump first\n");
  EXPECT_TRUE(read_bytes(dir_ / "images" / "a.img") == b);
}

struct output_error_case {
  const char* name;
  std::vector<std::string> args;
  int status;
  std::string err;
};

void PrintTo(const output_error_case& c, std::ostream* os) { *os << c.name; }

class OutputError : public Cli, public testing::WithParamInterface<output_error_case> {};

// A bad value fails before anything is printed or written.
TEST_P(OutputError, FailsBeforeAnythingIsWritten) {
  write_bytes(dir_ / "a.bin", small_dump());
  write_bytes(dir_ / "b.bin", small_dump());
  const result r = run(GetParam().args);
  EXPECT_EQ(r.status, GetParam().status);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, GetParam().err);
  EXPECT_EQ(files(), (std::set<std::string>{"a.bin", "b.bin"}));
}

const std::string try_help = "Try 'flashimg --help' for more information.\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, OutputError,
    testing::Values(
        output_error_case{"folder_not_there", {"-o", "nowhere/x.img", "a.bin"}, 2,
                          "flashimg: nowhere/x.img: cannot create the image: No such file or directory\n"},
        output_error_case{"several_dumps_and_no_folder", {"-o", "x.img", "a.bin", "b.bin"}, 1,
                          "flashimg: --output: x.img: not a folder, and several dumps cannot have one image\n" + try_help},
        output_error_case{"empty_output", {"--output=", "a.bin"}, 1, "flashimg: --output: needs a path (an image's name, or a folder)\n" + try_help},
        output_error_case{"output_without_a_value", {"a.bin", "-o"}, 1, "flashimg: -o: needs a value\n" + try_help},
        output_error_case{"empty_port", {"--port=", "a.bin"}, 1, "flashimg: --port: needs a serial port (like /dev/ttyACM0)\n" + try_help},
        output_error_case{"baud_not_a_number", {"--baud", "fast", "a.bin"}, 1,
                          "flashimg: --baud: fast: not a number of bits per second (like 460800)\n" + try_help},
        output_error_case{"baud_zero", {"--baud=0", "a.bin"}, 1,
                          "flashimg: --baud: 0: not a number of bits per second (like 460800)\n" + try_help},
        output_error_case{"unknown_mode", {"--flash-mode", "quad", "a.bin"}, 1,
                          "flashimg: --flash-mode: quad: not a mode esptool.py takes (qio, qout, dio, dout or keep)\n" + try_help},
        output_error_case{"unknown_frequency", {"--flash-freq=100m", "a.bin"}, 1,
                          "flashimg: --flash-freq: 100m: not a frequency esptool.py takes (like 40m, 80m or keep)\n" + try_help},
        output_error_case{"unknown_size", {"--flash-size=3MB", "a.bin"}, 1,
                          "flashimg: --flash-size: 3MB: not a size esptool.py takes (like 4MB, detect or keep)\n" + try_help},
        output_error_case{"blank_esptool", {"--esptool", "  ", "a.bin"}, 1,
                          "flashimg: --esptool: needs a command (like esptool.py, or python -m esptool)\n" + try_help},
        output_error_case{"two_outputs", {"--csv", "--map", "a.bin"}, 1, "flashimg: --map: cannot be given with --csv\n" + try_help},
        output_error_case{"ambiguous_prefix", {"--fla=dio", "a.bin"}, 1, "flashimg: --fla: ambiguous option\n" + try_help}),
    [](const auto& info) { return info.param.name; });

// The esptool.py line as the board needs it; each value from the user is quoted where a
// shell would split or expand it.
TEST_F(Cli, WriteFlashLineTakesTheBoardsSettings) {
  write_bytes(dir_ / "flash.bin", small_dump());
  const std::string tail = " write_flash -z --flash_mode dio --flash_freq 80m --flash_size detect 0 flash.img\n";
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, "./esptool.py --port \"/dev/ttyUSB0\" --baud 921600" + tail},
      {{"--port", "/dev/ttyACM0", "--esptool", "esptool.py", "--flash-mode", "keep", "--flash-freq", "keep"},
       "esptool.py --port \"/dev/ttyACM0\" --baud 921600 write_flash -z --flash_mode keep --flash_freq keep "
       "--flash_size detect 0 flash.img\n"},
      {{"--esptool=python -m esptool", "--baud=460800", "--flash-size=4MB", "--flash-freq=40m", "--flash-mode=qio"},
       "python -m esptool --port \"/dev/ttyUSB0\" --baud 460800 write_flash -z --flash_mode qio --flash_freq 40m "
       "--flash_size 4MB 0 flash.img\n"},
      {{"--port", "/dev/serial/by-id/usb-my board", "--esptool", "$(reboot) ./my tool.py"},
       "'$(reboot)' ./my tool.py --port '/dev/serial/by-id/usb-my board' --baud 921600" + tail},
      {{"--port=COM\"3"}, "./esptool.py --port 'COM\"3' --baud 921600" + tail},
      {{"--verb", "--por", "/dev/ttyACM1"}, "./esptool.py --port \"/dev/ttyACM1\" --baud 921600" + tail},
  };
  for (const auto& [options, line] : cases) {
    std::vector<std::string> args = options;
    args.push_back("flash.bin");
    const result r = run(args);
    EXPECT_EQ(r.status, 0) << line;
    EXPECT_EQ(r.out, small_listing + "\n" + line);
  }
}

// Short options combine, long ones may be cut short, and -- ends them, as getopt_long has it.
TEST_F(Cli, OptionsReadAsGetoptLongReadsThem) {
  write_bytes(dir_ / "flash.bin", small_dump());
  const result combined = run({"-vV"});
  EXPECT_EQ(combined.status, 0);
  EXPECT_EQ(combined.out, std::string("flashimg ") + FLASHIMG_VERSION + "\n");
  const result prefix = run({"--vers"});
  EXPECT_EQ(prefix.out, combined.out);
  const result help = run({"--he"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Exit status:\n"), std::string::npos);
  EXPECT_NE(help.out.find("Usage: flashimg [OPTION]... DUMP...\n"), std::string::npos);
}

// A name in a UTF-8 locale: printable UTF-8 as it is, on stdout and stderr alike; what a
// terminal would act on stays escaped. In the C locale every such byte is escaped.
TEST_F(Cli, NamesShowPrintableUtf8InAUtf8Locale) {
  const std::string name = "h\xc3\xa9llo";  // héllo
  write_bytes(dir_ / (name + ".bin"), small_dump());
  const result utf8 = run({name + ".bin", "missing\xe2\x80\xae.bin"}, {.locale = "C.UTF-8"});
  EXPECT_EQ(utf8.out, "==> " + name + ".bin <==\n" + small_listing + "\n" + write_flash(name + ".img"));
  EXPECT_EQ(utf8.err, "flashimg: 'missing'$'\\342\\200\\256''.bin': No such file or directory\n");

  const result c = run({name + ".bin"}, {.locale = "C"});
  EXPECT_EQ(c.out, small_listing + "\n" + write_flash("'h'$'\\303\\251''llo.img'"));
}

// Labels on a terminal in a UTF-8 locale keep their printable UTF-8.
TEST_F(Cli, LabelsOnAUtf8TerminalKeepPrintableUtf8) {
  const std::vector<entry> layout = {{"caf\xc3\xa9\x1b[1m", 1, 2, 0x9000, 0x4000}};
  write_bytes(dir_ / "flash.bin", dump_builder::dump(0x10000, dump_builder::table(layout), layout));
  const result r = run({"flash.bin"}, {.stdout_to = options::stream::terminal, .locale = "C.UTF-8"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("\tlabel='caf\xc3\xa9?[1m       '\n"), std::string::npos) << r.out;
}

// --output into another filesystem, and into one that is read-only.
class OtherFilesystem : public Cli {
 protected:
  void SetUp() override {
    Cli::SetUp();
    target_ = root_ / "target";
    fs::create_directory(target_);
    if (const std::string why = mounts::private_tmpfs(target_, "1m"); !why.empty()) GTEST_SKIP() << why;
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) umount2(target_.c_str(), MNT_DETACH);
    Cli::TearDown();
  }
  fs::path target_;
  bool mounted_ = false;
};

TEST_F(OtherFilesystem, OutputIntoItIsPlacedThereOrNotAtAll) {
  const bytes dump = small_dump();
  write_bytes(dir_ / "flash.bin", dump);
  const std::string image = (target_ / "flash.img").string();
  const result r = run({"-o", target_.string(), "flash.bin"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, small_listing + "\n" + write_flash(image));
  EXPECT_TRUE(read_bytes(image) == image_of(dump, 0x20000, 0xd000, 0x1000));

  write_bytes(image, old_image);
  ASSERT_EQ(mount(nullptr, target_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr), 0);
  const result ro = run({"-o", image, "flash.bin"});
  EXPECT_EQ(ro.status, 2);
  EXPECT_EQ(ro.out, small_listing);
  EXPECT_NE(ro.err.find(std::strerror(EROFS)), std::string::npos) << ro.err;
  EXPECT_TRUE(read_bytes(image) == old_image);
  EXPECT_EQ(std::distance(fs::directory_iterator(target_), fs::directory_iterator()), 1);
}

}  // namespace
