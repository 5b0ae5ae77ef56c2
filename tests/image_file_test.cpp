// Putting the image in place: the image appears whole or not at all, whatever ends the run,
// an old image stays as it was until the new one replaces it, and keeps its permissions.
#include "image/image_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "cli_fixture.h"
#include "driver/driver.h"
#include "test_dir.h"

namespace {

namespace fs = std::filesystem;
using naming = flashimg::image_file::naming;
using cli::Cli;

const std::vector<std::uint8_t> old_bytes(5000, 'o');
const std::vector<std::uint8_t> new_bytes(70000, 'n');

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

void write_to(int fd, const std::vector<std::uint8_t>& bytes) {
  flashimg::write_all(fd, bytes.data(), bytes.size(), 0, "image");
}

std::string signal_name(int sig) {
  switch (sig) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    case SIGPIPE: return "SIGPIPE";
    case SIGKILL: return "SIGKILL";
  }
  return std::to_string(sig);
}

// naming x whether an image is there before.
class ImageFile : public TestDir, public testing::WithParamInterface<std::tuple<naming, bool>> {
 protected:
  void SetUp() override {
    TestDir::SetUp();
    image_ = root_ / "flash.img";
    if (std::get<1>(GetParam())) {
      write_bytes(image_, old_bytes);
      fs::permissions(image_, fs::perms(0600));
    }
  }
  void expect_as_before() {
    if (std::get<1>(GetParam())) {
      EXPECT_EQ(names_in(root_), std::set<std::string>{"flash.img"});
      EXPECT_TRUE(read_bytes(image_) == old_bytes);
      EXPECT_EQ(fs::status(image_).permissions(), fs::perms(0600));
    } else {
      EXPECT_TRUE(names_in(root_).empty());
    }
  }
  fs::path image_;
};

TEST_P(ImageFile, CommitPutsTheWholeImageInPlaceWithTheOldImagesMode) {
  const mode_t mask = umask(027);
  {
    flashimg::image_file file(image_.string(), std::get<0>(GetParam()));
    write_to(file.fd(), new_bytes);
    // Before the commit the image is as it was (a named file shows only under a hidden name).
    if (std::get<1>(GetParam())) {
      EXPECT_TRUE(read_bytes(image_) == old_bytes);
    } else {
      EXPECT_FALSE(fs::exists(image_));
    }
    file.place();
    file.commit();
  }
  umask(mask);
  EXPECT_EQ(names_in(root_), std::set<std::string>{"flash.img"});
  EXPECT_TRUE(read_bytes(image_) == new_bytes);
  EXPECT_EQ(fs::status(image_).permissions(), fs::perms(std::get<1>(GetParam()) ? 0600 : 0640));
}

TEST_P(ImageFile, WithoutCommitLeavesTheFolderAsItWas) {
  {
    flashimg::image_file file(image_.string(), std::get<0>(GetParam()));
    write_to(file.fd(), new_bytes);
  }
  expect_as_before();
}

// Placed but not committed, as when the write_flash line cannot be printed: the image that
// was there comes back, and a new one goes.
TEST_P(ImageFile, PlacedWithoutCommitPutsTheOldImageBack) {
  {
    flashimg::image_file file(image_.string(), std::get<0>(GetParam()));
    write_to(file.fd(), new_bytes);
    file.place();
    EXPECT_TRUE(read_bytes(image_) == new_bytes);
  }
  expect_as_before();
}

// A file appearing at the image's name while the image is written is replaced by it.
TEST_P(ImageFile, CommitReplacesAFileThatAppearedMeanwhile) {
  flashimg::image_file file(image_.string(), std::get<0>(GetParam()));
  write_to(file.fd(), new_bytes);
  write_bytes(root_ / "flash.img", std::vector<std::uint8_t>(10, 'x'));
  file.place();
  file.commit();
  EXPECT_EQ(names_in(root_), std::set<std::string>{"flash.img"});
  EXPECT_TRUE(read_bytes(image_) == new_bytes);
}

// What the image's name holds is what place() finds, not what it held when the file was
// made: an old image removed meanwhile leaves the name free, and a folder or a FIFO put there
// meanwhile is refused and stays as it is.
TEST_P(ImageFile, PlaceTakesTheNameAsItIsThen) {
  struct meanwhile {
    const char* name;
    void (*make)(const fs::path& at);
    const char* error;  // "" where the image is placed
  };
  const meanwhile cases[] = {
      {"removed", [](const fs::path& at) { fs::remove(at); }, ""},
      {"a folder",
       [](const fs::path& at) {
         fs::remove(at);
         fs::create_directory(at);
       },
       "cannot replace the image: Is a directory"},
      {"a FIFO",
       [](const fs::path& at) {
         fs::remove(at);
         ASSERT_EQ(mkfifo(at.c_str(), 0644), 0);
       },
       "is a FIFO, not a regular file: flashimg does not replace it"},
  };
  for (const meanwhile& c : cases) {
    SCOPED_TRACE(c.name);
    {
      flashimg::image_file file(image_.string(), std::get<0>(GetParam()));
      write_to(file.fd(), new_bytes);
      c.make(image_);
      if (*c.error == '\0') {
        file.place();
        file.commit();
      } else {
        try {
          file.place();
          ADD_FAILURE() << "placed";
        } catch (const flashimg::error& e) {
          EXPECT_STREQ(e.what(), c.error);
        }
      }
    }
    EXPECT_EQ(names_in(root_), std::set<std::string>{"flash.img"});
    if (*c.error == '\0') {
      EXPECT_TRUE(read_bytes(image_) == new_bytes);
    } else {
      EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(image_)));
    }
    fs::remove(image_);
    if (std::get<1>(GetParam())) {
      write_bytes(image_, old_bytes);
      fs::permissions(image_, fs::perms(0600));
    }
  }
}

bool fatal_signals_held() {
  sigset_t now;
  sigemptyset(&now);
  pthread_sigmask(SIG_SETMASK, nullptr, &now);
  return sigismember(&now, SIGINT) == 1 || sigismember(&now, SIGTERM) == 1;
}

// Calls out of the sequence are this program's bugs, as git's tempfile takes them (BUG()):
// refused as internal faults, with the file and the folder as the sequence so far left them.
TEST_P(ImageFile, CallsOutOfSequenceAreRefused) {
  {
    SCOPED_TRACE("commit() before place()");
    flashimg::image_file file(image_.string(), std::get<0>(GetParam()));
    write_to(file.fd(), new_bytes);
    EXPECT_THROW(file.commit(), std::logic_error);
  }
  expect_as_before();
  {
    SCOPED_TRACE("place() twice");
    flashimg::image_file file(image_.string(), std::get<0>(GetParam()));
    write_to(file.fd(), new_bytes);
    file.place();
    EXPECT_THROW(file.place(), std::logic_error);
    EXPECT_TRUE(read_bytes(image_) == new_bytes);
  }
  expect_as_before();
  EXPECT_FALSE(fatal_signals_held());
  {
    SCOPED_TRACE("place() again after a place() that failed");
    const fs::path in_the_way = root_ / "sub" / "flash.img";
    fs::create_directories(in_the_way);
    flashimg::image_file file(in_the_way.string(), std::get<0>(GetParam()));
    write_to(file.fd(), new_bytes);
    EXPECT_THROW(file.place(), flashimg::error);
    EXPECT_THROW(file.place(), std::logic_error);
    EXPECT_THROW(file.commit(), std::logic_error);
  }
  EXPECT_TRUE(fs::is_directory(root_ / "sub" / "flash.img"));
  EXPECT_TRUE(fs::is_empty(root_ / "sub"/ "flash.img"));
  fs::remove_all(root_ / "sub");
  EXPECT_FALSE(fatal_signals_held());
  {
    SCOPED_TRACE("commit() twice");
    flashimg::image_file file(image_.string(), std::get<0>(GetParam()));
    write_to(file.fd(), new_bytes);
    file.place();
    file.commit();
    EXPECT_THROW(file.commit(), std::logic_error);
  }
  EXPECT_EQ(names_in(root_), std::set<std::string>{"flash.img"});
  EXPECT_TRUE(read_bytes(image_) == new_bytes);
  EXPECT_FALSE(fatal_signals_held());
}

TEST_P(ImageFile, ASignalThatEndsTheRunLeavesTheFolderAsItWas) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGKILL}) {
    // Nothing can clean up after SIGKILL: only an unnamed file leaves nothing then.
    if (sig == SIGKILL && std::get<0>(GetParam()) == naming::named) continue;
    SCOPED_TRACE(signal_name(sig));
    const pid_t pid = fork();
    if (pid == 0) {
      signal(sig, SIG_DFL);
      flashimg::image_file file(image_.string(), std::get<0>(GetParam()));
      write_to(file.fd(), new_bytes);
      kill(getpid(), sig);
      _exit(0);  // survived the signal
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << "status " << status;
    expect_as_before();
  }
}

// A split writes several files at once: a signal removes every named one.
TEST(ImageFiles, ASignalRemovesEveryNamedFileOfTheRun) {
  char pattern[] = "/tmp/flashimg-test.XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path dir = pattern;
  const pid_t pid = fork();
  if (pid == 0) {
    signal(SIGTERM, SIG_DFL);
    flashimg::image_file a((dir / "a.bin").string(), naming::named);
    flashimg::image_file b((dir / "b.bin").string(), naming::named);
    flashimg::image_file c((dir / "c.bin").string(), naming::named);
    write_to(b.fd(), new_bytes);
    kill(getpid(), SIGTERM);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_TRUE(names_in(dir).empty());
  fs::remove_all(dir);
}

// Several files placed as one, as a split places its own: an old set of three (a.bin,
// b.bin, c.bin), of which the new set replaces two, drops one and adds d.bin, beside a file
// of the user's. Stopped at each step of the placement, by a signal or by a failure.
struct group_stop {
  int sig;  // 0: the step fails instead
  naming how;
};

class ImageGroup : public TestDir, public testing::WithParamInterface<group_stop> {
 protected:
  void SetUp() override {
    TestDir::SetUp();
    for (const char* name : {"a.bin", "b.bin", "c.bin"}) write_bytes(root_ / name, old_bytes);
    write_bytes(root_ / "user.txt", {'u'});
  }
  void expect_old_set() {
    EXPECT_EQ(names_in(root_), (std::set<std::string>{"a.bin", "b.bin", "c.bin", "user.txt"}));
    for (const char* name : {"a.bin", "b.bin", "c.bin"}) EXPECT_TRUE(read_bytes(root_ / name) == old_bytes) << name;
  }
  void expect_new_set() {
    EXPECT_EQ(names_in(root_), (std::set<std::string>{"a.bin", "b.bin", "d.bin", "user.txt"}));
    for (const char* name : {"a.bin", "b.bin", "d.bin"}) EXPECT_TRUE(read_bytes(root_ / name) == new_bytes) << name;
  }
  // Runs the placement in a child stopped at the step numbered stop_at (-1: while the files
  // are written); its wait status, or -1 where it ran past its last step.
  int run_stopped_at(int stop_at) {
    const pid_t pid = fork();
    if (pid == 0) {
      static int countdown;
      static int sig;
      countdown = stop_at;
      sig = GetParam().sig;
      if (sig != 0) signal(sig, SIG_DFL);
      flashimg::placement_step = [](const std::string&) {
        if (countdown-- != 0) return;
        if (sig == 0) throw flashimg::error("step", "stopped");
        kill(getpid(), sig);
      };
      try {
        flashimg::image_group group;
        for (const char* name : {"a.bin", "b.bin", "d.bin"}) {
          write_to(group.add((root_ / name).string(), GetParam().how).fd(), new_bytes);
        }
        group.drop((root_ / "c.bin").string());
        if (stop_at < 0) kill(getpid(), sig == 0 ? SIGTERM : sig);
        group.place();
        group.commit();
      } catch (const flashimg::error&) {
        _exit(3);
      }
      _exit(countdown >= 0 ? 4 : 0);
    }
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    return WIFEXITED(status) && WEXITSTATUS(status) == 4 ? -1 : status;
  }
};

TEST_P(ImageGroup, EndsWithTheOldSetOrTheWholeNewOne) {
  const int sig = GetParam().sig;
  {
    SCOPED_TRACE("while the files are written");
    const int status = run_stopped_at(-1);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == (sig == 0 ? SIGTERM : sig)) << status;
    expect_old_set();
  }
  // Place a.bin, b.bin and d.bin, drop c.bin, commit: five steps.
  int steps = 0;
  for (int stop_at = 0;; ++stop_at) {
    SCOPED_TRACE("stopped at step " + std::to_string(stop_at));
    const int status = run_stopped_at(stop_at);
    if (status == -1) break;
    ++steps;
    if (sig == 0) {
      // A failed step takes back every step before it.
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
      expect_old_set();
    } else {
      // A signal waits for the set to be whole, then ends the run.
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
      expect_new_set();
      for (const char* name : {"a.bin", "b.bin", "c.bin"}) write_bytes(root_ / name, old_bytes);
      std::filesystem::remove(root_ / "d.bin");
    }
  }
  EXPECT_EQ(steps, 5);
}

INSTANTIATE_TEST_SUITE_P(Stops, ImageGroup,
                         testing::Values(group_stop{0, naming::unnamed_where_allowed}, group_stop{0, naming::named},
                                         group_stop{SIGINT, naming::unnamed_where_allowed},
                                         group_stop{SIGPIPE, naming::unnamed_where_allowed},
                                         group_stop{SIGPIPE, naming::named}, group_stop{SIGTERM, naming::named},
                                         group_stop{SIGHUP, naming::named}),
                         [](const auto& info) {
                           return (info.param.sig == 0 ? std::string("failure") : signal_name(info.param.sig)) +
                                  (info.param.how == naming::named ? "_named" : "_unnamed");
                         });

INSTANTIATE_TEST_SUITE_P(Cases, ImageFile,
                         testing::Combine(testing::Values(naming::unnamed_where_allowed, naming::named),
                                          testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) == naming::named ? "named" : "unnamed") +
                                  (std::get<1>(info.param) ? "_replacing" : "_new");
                         });

// End to end: the real binary, interrupted while it writes the image of a large dump.
class Interrupted : public cli::Cli, public testing::WithParamInterface<std::tuple<int, bool>> {
 protected:
  // A dump of size bytes whose factory partition covers it, written a 1 MiB chunk at a time.
  void make_large_dump(const fs::path& path, std::uint32_t size) {
    const std::vector<cli::entry> layout = {{"nvs", 1, 2, 0x9000, 0x6000},
                                            {"phy_init", 1, 1, 0xf000, 0x1000},
                                            {"factory", 0, 0, 0x10000, size - 0x10000}};
    std::vector<std::uint8_t> chunk = dump_builder::dump(1 << 20, dump_builder::table(layout), {});
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (std::uint32_t at = 0; at < size; at += 1 << 20) {
      out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(chunk.size()));
      if (at == 0) std::fill(chunk.begin(), chunk.end(), 0x5A);  // only the first chunk holds the table
      chunk[at % chunk.size()] ^= 0xA5;
    }
    out.close();
    ASSERT_TRUE(out.good()) << path;
  }
};

// Whether pid has a file open in dir other than the dump: the image being written.
bool writing_into(pid_t pid, const std::string& dir, const std::string& dump) {
  const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(fds, ec)) {
    std::error_code link_ec;
    const std::string target = fs::read_symlink(e.path(), link_ec).string();
    if (!link_ec && target.rfind(dir + "/", 0) == 0 && target != dump) return true;
  }
  return false;
}

TEST_P(Interrupted, LeavesNothingButTheDumpAndTheOldImage) {
  const int sig = std::get<0>(GetParam());
  const bool replacing = std::get<1>(GetParam());
  make_large_dump(dir_ / "flash.bin", 256 << 20);
  std::set<std::string> expected = {"flash.bin"};
  if (replacing) {
    write_bytes(dir_ / "flash.img", old_bytes);
    fs::permissions(dir_ / "flash.img", fs::perms(0600));
    expected.insert("flash.img");
  }
  const std::string dir = fs::canonical(dir_).string();
  const std::string dump = dir + "/flash.bin";

  cli::options opt;
  bool caught = false;
  opt.while_running = [&](pid_t pid) {
    // Stopped as soon as the image's file is open, the run gets the signal mid-write.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!writing_into(pid, dir, dump)) {
      siginfo_t info{};  // WNOWAIT: a run that ended first is left for run() to reap
      if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) return;
      if (std::chrono::steady_clock::now() > deadline) return;
    }
    if (sig != SIGKILL) kill(pid, SIGSTOP);
    caught = true;
    kill(pid, sig);
    if (sig != SIGKILL) kill(pid, SIGCONT);
  };
  // A fast filesystem can finish the image before it is caught open; then it is tried again.
  result r;
  for (int attempt = 0; attempt < 5; ++attempt) {
    caught = false;
    r = run({"flash.bin"}, opt);
    if (caught && r.status == 128 + sig) break;
    fs::remove(dir_ / "flash.img");
    if (replacing) {
      write_bytes(dir_ / "flash.img", old_bytes);
      fs::permissions(dir_ / "flash.img", fs::perms(0600));
    }
  }
  EXPECT_TRUE(caught) << "the run was never seen writing its image";
  EXPECT_EQ(r.status, 128 + sig);
  EXPECT_EQ(files(), expected);
  if (replacing) {
    EXPECT_TRUE(read_bytes(dir_ / "flash.img") == old_bytes);
    EXPECT_EQ(fs::status(dir_ / "flash.img").permissions(), fs::perms(0600));
  }
}

// The same for a split, into a new folder or over an earlier split: the folder ends as it
// was. SIGKILL can leave only a folder the split made, empty: its files had no names yet.
TEST_P(Interrupted, SplitLeavesTheFolderAsItWas) {
  const int sig = std::get<0>(GetParam());
  const bool replacing = std::get<1>(GetParam());
  make_large_dump(dir_ / "flash.bin", 256 << 20);
  const std::string earlier = "--flash_mode dio --flash_freq 80m --flash_size 4MB\n0x9000 nvs.bin";
  const auto prepare = [&] {
    fs::remove_all(dir_ / "parts");
    if (!replacing) return;
    cli::write_earlier_split(dir_ / "parts", {{"flash_args", earlier}, {"nvs.bin", std::string(old_bytes.begin(), old_bytes.end())}});
  };
  prepare();
  std::set<std::string> expected = files();
  const std::string dir = fs::canonical(dir_).string();
  const std::string dump = dir + "/flash.bin";
  cli::options opt;
  bool caught = false;
  opt.while_running = [&](pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!writing_into(pid, dir, dump)) {
      siginfo_t info{};
      if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) return;
      if (std::chrono::steady_clock::now() > deadline) return;
    }
    if (sig != SIGKILL) kill(pid, SIGSTOP);
    caught = true;
    kill(pid, sig);
    if (sig != SIGKILL) kill(pid, SIGCONT);
  };
  result r;
  for (int attempt = 0; attempt < 5; ++attempt) {
    caught = false;
    r = run({"--split", "parts", "flash.bin"}, opt);
    if (caught && r.status == 128 + sig) break;
    prepare();
  }
  EXPECT_TRUE(caught) << "the run was never seen writing its files";
  EXPECT_EQ(r.status, 128 + sig);
  if (sig == SIGKILL && !replacing && fs::exists(dir_ / "parts")) {
    EXPECT_TRUE(fs::is_empty(dir_ / "parts"));
    expected.insert("parts");
  }
  EXPECT_EQ(files(), expected);
  if (replacing) {
    EXPECT_TRUE(read_bytes(dir_ / "parts/nvs.bin") == old_bytes);
    EXPECT_TRUE(read_bytes(dir_ / "parts/flash_args") == std::vector<std::uint8_t>(earlier.begin(), earlier.end()));
  }
}

INSTANTIATE_TEST_SUITE_P(Signals, Interrupted,
                         testing::Combine(testing::Values(SIGINT, SIGTERM, SIGHUP, SIGKILL), testing::Bool()),
                         [](const auto& info) {
                           return signal_name(std::get<0>(info.param)) +
                                  (std::get<1>(info.param) ? "_replacing" : "_new");
                         });

TEST_F(Cli, ReplacingAnImageKeepsItsPermissions) {
  write_bytes(dir_ / "flash.bin", cli::small_dump());
  write_bytes(dir_ / "flash.img", old_bytes);
  fs::permissions(dir_ / "flash.img", fs::perms(0600));
  ASSERT_EQ(run({"flash.bin"}).status, 0);
  EXPECT_EQ(fs::status(dir_ / "flash.img").permissions(), fs::perms(0600));
  EXPECT_EQ(fs::file_size(dir_ / "flash.img"), 0x20000u);
}

TEST_F(Cli, ReplacingAnImageKeepsItsOwnerAndGroupWhereTheRunMaySetThem) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a file to another owner needs root";
  write_bytes(dir_ / "flash.bin", cli::small_dump());
  write_bytes(dir_ / "flash.img", old_bytes);
  ASSERT_EQ(chown((dir_ / "flash.img").c_str(), 65534, 65534), 0);
  fs::permissions(dir_ / "flash.img", fs::perms(0640));
  ASSERT_EQ(run({"flash.bin"}).status, 0);
  struct stat st {};
  ASSERT_EQ(stat((dir_ / "flash.img").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_size, 0x20000);
}

std::string text_of(std::FILE* f) {
  std::rewind(f);
  std::string text;
  for (int c; (c = std::fgetc(f)) != EOF;) text += static_cast<char>(c);
  return text;
}

// A fault of the program's own in the middle of placing a split's files (a logic_error from
// a step, as a call out of sequence throws): the run unwinds, every file goes back, and the
// fault is one line that asks for a report, with status 2. In process, since only a test can
// make the program fail so.
TEST_F(Cli, AnInternalFaultUnwindsTheRunAndAsksForAReport) {
  write_bytes(dir_ / "flash.bin", cli::small_dump());
  // The step that fails: placing a file (before the line), or the commit (after it).
  const std::pair<const char*, bool> cases[] = {{"/partition-table.bin", false}, {"commit", true}};
  for (const auto& [failing, line_printed] : cases) {
    SCOPED_TRACE(failing);
    static std::string at;
    at = failing;
    flashimg::placement_step = [](const std::string& step) {
      if (step == at || (step.starts_with("place ") && step.ends_with(at))) throw std::logic_error("a step out of sequence");
    };
    const std::string dump = (dir_ / "flash.bin").string();
    const std::string parts = (dir_ / "parts").string();
    const char* argv[] = {"flashimg", "--split", parts.c_str(), dump.c_str()};
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    ASSERT_TRUE(out != nullptr && err != nullptr);
    const int status = flashimg::run(4, argv, out, err);
    flashimg::placement_step = nullptr;
    EXPECT_EQ(status, 2);
    EXPECT_EQ(text_of(out).find("write_flash") != std::string::npos, line_printed);
    EXPECT_EQ(text_of(err), "flashimg: " + dump + ": internal error: a step out of sequence (this is a bug in flashimg " +
                                FLASHIMG_VERSION + "; please report it)\n");
    std::fclose(out);
    std::fclose(err);
    EXPECT_EQ(names_in(dir_), std::set<std::string>{"flash.bin"});
  }
}

}  // namespace
