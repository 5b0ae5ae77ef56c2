// Running the flashimg binary as a user would, and what a run leaves: its standard output,
// standard error, exit status and the files in its folder.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "dump_builder.h"
#include "test_dir.h"

namespace cli {

namespace fs = std::filesystem;
using dump_builder::entry;

inline std::string write_flash(const std::string& image) {
  return "./esptool.py --port \"/dev/ttyUSB0\" --baud 921600 write_flash -z --flash_mode dio "
         "--flash_freq 80m --flash_size detect 0 " + image + "\n";
}

// The dump with bytes [0, data_end), and the RF range erased.
inline std::vector<std::uint8_t> image_of(const std::vector<std::uint8_t>& dump, std::size_t data_end,
                                   std::size_t rf_offset = 0, std::size_t rf_size = 0) {
  std::vector<std::uint8_t> image(dump.begin(), dump.begin() + data_end);
  if (rf_size > 0) std::fill_n(image.begin() + rf_offset, rf_size, 0xFF);  // an empty image has no RF range
  return image;
}

// Three partitions in 128 KiB, the second one RF data; the factory app boots.
inline const std::vector<entry> small_layout = {
    {"nvs", 1, 2, 0x9000, 0x4000}, {"phy_init", 1, 1, 0xd000, 0x1000}, {"factory", 0, 0, 0x10000, 0x10000}};
inline const std::string small_listing =
    "partition 0:\n\tmagic=0x50aa\n\ttype=0x01\n\tsubtype=0x02\n"
    "\t[pos.offset=0x00009000, pos.size=0x00004000]\n\tlabel='nvs             '\n\tflags=0000000000\n\n"
    "partition 1:\n\tmagic=0x50aa\n\ttype=0x01\n\tsubtype=0x01\n"
    "\t[pos.offset=0x0000d000, pos.size=0x00001000]\n\tlabel='phy_init        '\n\tflags=0000000000\n\n"
    "partition 2:\n\tmagic=0x50aa\n\ttype=0000\n\tsubtype=0000\n"
    "\t[pos.offset=0x00010000, pos.size=0x00010000]\n\tlabel='factory         '\n\tflags=0000000000\n\n";

inline std::vector<std::uint8_t> small_dump(dump_builder::ending end = dump_builder::ending::checksum) {
  return dump_builder::dump(0x20000, dump_builder::table(small_layout, end), small_layout);
}

// How a test runs the binary; given with designated initializers: run(args, {.umask = 077}).
struct options {
  enum class stream { file, pipe, terminal, closed_pipe };  // closed_pipe: a pipe whose reader has gone
  std::string stdout_path = {};  // instead of a capture file
  stream stdout_to = stream::file;  // a pipe or a pseudo-terminal instead of a capture file
  rlim_t file_size_limit = RLIM_INFINITY;
  rlim_t address_space_limit = RLIM_INFINITY;  // ulimit -v, in bytes
  std::string locale = "C";                     // LC_ALL of the run
  mode_t umask = 022;
  bool unprivileged = false;  // run as nobody when the tests run as root
  bool sigpipe_ignored = false;  // as under a parent that ignores SIGPIPE; else its default action
  std::function<void(pid_t)> while_running = {};  // called with the run's pid before it is waited for
  rlim_t open_files = 0;  // ulimit -Sn (with open_files_hard, -Hn too); 0: as inherited
  bool open_files_hard = false;
};

// The heading of a split's list of its files (flashimg-split.list).
inline const std::string split_list_heading =
    "# flashimg --split: the files it wrote here, with their size and modification time; a later split replaces or "
    "removes only these, and only while both are as listed\n";

// A list's line for the file at path as it is now: "<size> <seconds>.<nanoseconds> <name>".
inline std::string split_list_line(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  char time[48];
  std::snprintf(time, sizeof time, "%lld.%09ld", static_cast<long long>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec);
  return std::to_string(st.st_size) + " " + time + " " + path.filename().string() + "\n";
}

// An earlier split in dir as flashimg leaves one: the files, dated back a few seconds as a
// split dates its own, and its list of them with their size and time, by which a later
// split knows its own.
inline void write_earlier_split(const fs::path& dir, const std::vector<std::pair<std::string, std::string>>& files) {
  fs::create_directories(dir);
  std::string list = split_list_heading;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  long k = 0;
  for (const auto& [name, text] : files) {
    write_text(dir / name, text);
    const timespec times[2] = {{0, UTIME_OMIT}, {now.tv_sec - 10, ++k}};
    EXPECT_EQ(utimensat(AT_FDCWD, (dir / name).c_str(), times, 0), 0) << name;
    list += split_list_line(dir / name);
  }
  write_text(dir / "flashimg-split.list", list);
}

inline void make_sample_dump(const fs::path& path) {
  ASSERT_EQ(std::system((std::string(SAMPLE_GENERATOR) + " '" + path.string() + "'").c_str()), 0);
}

class Cli : public TestDir {
 protected:
  struct result {
    int status = -1;
    std::string out;
    std::string err;
  };

  void SetUp() override {
    TestDir::SetUp();
    dir_ = root_ / "work";
    fs::create_directory(dir_);
    fs::create_directory(root_ / "capture");
  }

  // Runs flashimg in the work folder with args after the program name.
  result run(const std::vector<std::string>& args, const options& opt = options()) {
    const fs::path out_path = opt.stdout_path.empty() ? root_ / "capture" / "out" : fs::path(opt.stdout_path);
    const fs::path err_path = root_ / "capture" / "err";
    std::vector<const char*> argv = {"flashimg"};
    for (const std::string& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);

    // Opened before the run drops its privileges, so that nobody can run a binary whose
    // folders only root may enter (a clone in a 0700 folder).
    const int binary = open(FLASHIMG_BINARY, O_PATH | O_CLOEXEC);
    if (binary < 0) ADD_FAILURE() << FLASHIMG_BINARY << ": " << std::strerror(errno);
    // The reading and the writing end of a pipe or a pseudo-terminal for standard output.
    int ends[2] = {-1, -1};
    if ((opt.stdout_to == options::stream::pipe || opt.stdout_to == options::stream::closed_pipe) &&
        pipe2(ends, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe";
    }
    if (opt.stdout_to == options::stream::closed_pipe) {
      close(ends[0]);
      ends[0] = -1;
    }
    if (opt.stdout_to == options::stream::terminal) {
      termios raw{};
      cfmakeraw(&raw);  // no "\r\n" for "\n": the output as the program wrote it
      if (openpty(&ends[0], &ends[1], nullptr, &raw, nullptr) != 0) ADD_FAILURE() << "openpty";
    }
    const pid_t pid = fork();
    if (pid == 0) {
      if (ends[0] >= 0) close(ends[0]);
      const int out = ends[1] >= 0 ? ends[1] : open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 || chdir(dir_.c_str()) != 0) _exit(126);
      umask(opt.umask);
      signal(SIGPIPE, opt.sigpipe_ignored ? SIG_IGN : SIG_DFL);
      const rlimit limit{opt.file_size_limit, opt.file_size_limit};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
      const rlimit memory{opt.address_space_limit, opt.address_space_limit};
      if (setrlimit(RLIMIT_AS, &memory) != 0 || setenv("LC_ALL", opt.locale.c_str(), 1) != 0) _exit(126);
      if (opt.open_files != 0) {
        rlimit files{};
        if (getrlimit(RLIMIT_NOFILE, &files) != 0) _exit(126);
        files.rlim_cur = opt.open_files;
        if (opt.open_files_hard) files.rlim_max = opt.open_files;
        if (setrlimit(RLIMIT_NOFILE, &files) != 0) _exit(126);
      }
      if (opt.unprivileged && geteuid() == 0 &&
          (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) {
        _exit(126);
      }
      execveat(binary, "", const_cast<char* const*>(argv.data()), environ, AT_EMPTY_PATH);
      _exit(127);
    }
    close(binary);
    if (opt.while_running) opt.while_running(pid);
    result r;
    if (opt.stdout_to == options::stream::closed_pipe) close(ends[1]);
    const bool streamed = ends[0] >= 0;
    if (streamed) {
      // Read until the run closes its end: end of file for a pipe, EIO for a terminal.
      close(ends[1]);
      char buf[4096];
      for (ssize_t n; (n = read(ends[0], buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        r.out.append(buf, static_cast<std::size_t>(n));
      }
      close(ends[0]);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (opt.stdout_path.empty() && !streamed) r.out = read_text(out_path);
    r.err = read_text(err_path);
    return r;
  }

  // The names in the work folder, with those of its subfolders' entries.
  std::set<std::string> files() const {
    std::set<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir_)) names.insert(e.path().lexically_relative(dir_).string());
    return names;
  }

  fs::path dir_;
};

}  // namespace cli
