#include "image/image_file.h"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <tuple>
#include <utility>

namespace flashimg {

namespace {

// The signals that end a run by default and that a handler can clean up after.
constexpr std::array<int, 4> fatal_signals = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

sigset_t fatal_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : fatal_signals) sigaddset(&set, sig);
  return set;
}

// Holds the fatal signals back while a file is being named, linked or renamed, so that a
// handler never sees half a step; they are delivered when the step is done.
class signals_held {
 public:
  signals_held() {
    const sigset_t set = fatal_set();
    ::pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  signals_held(const signals_held&) = delete;
  signals_held& operator=(const signals_held&) = delete;
  ~signals_held() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

 private:
  sigset_t old_;
};

// The named temporary files and the new folders that a fatal signal removes (a split writes
// several files at once, an extract a folder for each of a filesystem's); only
// async-signal-safe state.
constexpr std::size_t max_pending = 4096;
struct pending_removal {
  struct slot {
    volatile std::sig_atomic_t armed = 0;
    int dir_fd = -1;
    int flags = 0;  // AT_REMOVEDIR for a folder the run made
    char name[NAME_MAX + 1] = {};
  };
  slot slots[max_pending] = {};
  std::size_t in_use = 0;
  struct sigaction previous[fatal_signals.size()] = {};
  bool installed[fatal_signals.size()] = {};
};
pending_removal removal;

extern "C" void remove_and_die(int sig) {
  // The files first, then the folders they were in, the last made first.
  for (const pending_removal::slot& s : removal.slots) {
    if (s.armed && s.flags == 0) ::unlinkat(s.dir_fd, s.name, 0);
  }
  for (std::size_t i = max_pending; i-- > 0;) {
    const pending_removal::slot& s = removal.slots[i];
    if (s.armed && s.flags != 0) ::unlinkat(s.dir_fd, s.name, s.flags);
  }
  // Die of the same signal, as the run would have without this handler.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

// Arms the removal of name in dir_fd; returns its slot. Called with the fatal signals held.
int arm_removal(int dir_fd, const std::string& name, const std::string& file, const std::string& failure, int flags = 0) {
  std::size_t at = 0;
  while (at < max_pending && removal.slots[at].armed) ++at;
  if (at == max_pending) throw system_error(file, failure, EMFILE);
  pending_removal::slot& s = removal.slots[at];
  s.dir_fd = dir_fd;
  s.flags = flags;
  std::memcpy(s.name, name.c_str(), name.size() + 1);
  s.armed = 1;
  if (removal.in_use++ > 0) return static_cast<int>(at);
  for (std::size_t i = 0; i < fatal_signals.size(); ++i) {
    struct sigaction action {};
    action.sa_handler = remove_and_die;
    sigemptyset(&action.sa_mask);
    struct sigaction previous {};
    // A signal the run ignores (nohup's SIGHUP, a parent's SIGPIPE) stays ignored.
    if (::sigaction(fatal_signals[i], nullptr, &previous) != 0 || previous.sa_handler == SIG_IGN) continue;
    if (::sigaction(fatal_signals[i], &action, nullptr) == 0) {
      removal.previous[i] = previous;
      removal.installed[i] = true;
    }
  }
  return static_cast<int>(at);
}

// Disarms a slot, and once none is armed puts the signals' previous actions back; called
// with the signals held.
void disarm_removal(int& slot) {
  if (slot < 0) return;
  removal.slots[slot].armed = 0;
  slot = -1;
  if (--removal.in_use > 0) return;
  for (std::size_t i = 0; i < fatal_signals.size(); ++i) {
    if (removal.installed[i]) ::sigaction(fatal_signals[i], &removal.previous[i], nullptr);
    removal.installed[i] = false;
  }
}

// A fresh hidden name in the image's folder.
std::string temporary_name(const std::string& image_name) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::array<std::uint8_t, 6> random{};
  if (::getrandom(random.data(), random.size(), 0) != static_cast<ssize_t>(random.size())) {
    throw system_error(image_name, "cannot name a temporary file", errno);
  }
  std::string name = ".flashimg-";
  for (std::uint8_t r : random) name += alphabet[r % (sizeof alphabet - 1)];
  return name;
}

constexpr int name_attempts = 100;

// An old image this large has its pages dropped from the page cache before the new one is
// copied (image_file::make_room); a smaller one's are not worth the system calls.
constexpr off_t drop_pages_from = 1 << 20;

// Gives back what the page cache holds of the regular file name in dir_fd, where it may be
// opened; a failure changes nothing that matters, so none is reported.
void drop_cached_pages(int dir_fd, const std::string& name) {
  const int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

// The folder of a path and its last component, as the file is made in it.
std::pair<std::string, std::string> split_path(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

std::string proc_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace

image_target image_target_of(const std::string& image_name) {
  struct stat st {};
  if (::lstat(image_name.c_str(), &st) != 0 || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) {
    // Nothing there, an old image, or a folder that placing fails on, saying so.
    return {false, image_name};
  }
  std::string path = image_name;
  if (S_ISLNK(st.st_mode)) {
    if (::stat(image_name.c_str(), &st) != 0) {
      if (errno != ENOENT) throw system_error(image_name, errno);
      // As GNU cp refuses to: a file made at the name the link holds could be anywhere.
      throw error(image_name, "is a dangling symbolic link: flashimg does not write an image through it");
    }
    if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) {
      char* real = ::realpath(image_name.c_str(), nullptr);
      if (real == nullptr) throw system_error(image_name, errno);
      path = real;
      ::free(real);
      return {false, path};
    }
  }
  if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) return {true, image_name};
  const std::string what = S_ISBLK(st.st_mode) ? ": flashimg writes no image onto a disk"
                                               : ": no image can be written into it";
  throw error(image_name, "is " + file_kind(st.st_mode) + what);
}

image_file::image_file(const std::string& image_name, naming how, role what)
    : image_name_(image_name), noun_(what == role::image || what == role::secret_image ? "image" : "file") {
  std::tie(dir_, base_) = split_path(image_name);
  const int dir_fd = ::open(dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) throw system_error(image_name, "cannot create the " + noun_, errno);
  dir_fd_ = unique_fd(dir_fd);

  // An image that is there keeps its permissions; a new one gets those of a plain create.
  // A replacing file is never readable by more users than the old one: a named one is made
  // 0600 until it has the old image's owner and bits; an unnamed one, which no other user
  // can open, is made with the old bits at once. A file of secrets is 0600 whatever was there.
  struct stat old {};
  replaces_ = ::fstatat(dir_fd, base_.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode);
  const bool secret = what == role::secret || what == role::secret_image;
  if (secret) old.st_mode = 0600;
  const mode_t mode = replaces_ || secret ? 0600 : 0666;

  // The old image's pages are of no use once the new one is in place, and a copy needs as
  // many: make_room() gives them back before it.
  room_due_ = replaces_ && old.st_size >= drop_pages_from;

  if (how == naming::unnamed_where_allowed) unnamed_ = create_unnamed(replaces_ ? old.st_mode & 0777 : mode);
  if (!unnamed_) create_named(mode);

  if (replaces_) {
    // The old image's owner and group where the run may give them, else its group alone;
    // where neither, the image is the run's own, with the old image's permission bits. Each
    // change is made only where the new file lacks it (most often it has both already, its
    // maker owning the old one too): each is a transaction of the filesystem's.
    struct stat now {};
    if (::fstat(fd_.get(), &now) != 0) {
      const int err = errno;
      discard();
      throw system_error(image_name, "cannot create the " + noun_, err);
    }
    if ((now.st_uid != old.st_uid || now.st_gid != old.st_gid) && ::fchown(fd_.get(), old.st_uid, old.st_gid) != 0 &&
        ::fchown(fd_.get(), static_cast<uid_t>(-1), old.st_gid) != 0) {
      errno = 0;
    }
    if ((now.st_mode & 0777) != (old.st_mode & 0777) && ::fchmod(fd_.get(), old.st_mode & 0777) != 0) {
      const int err = errno;
      discard();
      throw system_error(image_name, "cannot create the " + noun_, err);
    }
  }
}

void image_file::make_room() {
  if (!room_due_) return;
  room_due_ = false;
  drop_cached_pages(dir_fd_.get(), base_);
}

// The file without a name (O_TMPFILE); false where the filesystem or the kernel cannot make
// one, or where it could not be linked in later.
bool image_file::create_unnamed(mode_t mode) {
  const int fd = ::openat(dir_fd_.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
  if (fd < 0) {
    // EISDIR and EINVAL: a kernel or a filesystem without O_TMPFILE.
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return false;
    throw system_error(image_name_, "cannot create the " + noun_, errno);
  }
  fd_ = unique_fd(fd);
  // The file is linked in through /proc (linkat with AT_EMPTY_PATH needs a privilege):
  // without /proc it could not be, so it gives way to a named file. Once seen to work, /proc
  // is there for the rest of the run (a split makes a file for each part).
  static std::atomic<bool> proc_seen = false;
  struct stat self {}, linked {};
  if (proc_seen || (::fstat(fd, &self) == 0 && ::stat(proc_path(fd).c_str(), &linked) == 0 &&
                    self.st_dev == linked.st_dev && self.st_ino == linked.st_ino)) {
    proc_seen = true;
    return true;
  }
  fd_.close();
  return false;
}

void image_file::create_named(mode_t mode) {
  for (int attempt = 0; attempt < name_attempts; ++attempt) {
    std::string name = temporary_name(image_name_);
    const signals_held held;
    const int fd = ::openat(dir_fd_.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) {
      fd_ = unique_fd(fd);
      temp_name_ = std::move(name);
      removal_slot_ = arm_removal(dir_fd_.get(), temp_name_, image_name_, "cannot create the " + noun_);
      return;
    }
    if (errno != EEXIST) throw system_error(image_name_, "cannot create the " + noun_, errno);
  }
  throw system_error(image_name_, "cannot create the " + noun_, EEXIST);
}

// Links the unnamed file under a fresh hidden name; called with the fatal signals held.
std::string image_file::link_temporary() {
  for (int attempt = 0; attempt < name_attempts; ++attempt) {
    std::string name = temporary_name(image_name_);
    if (::linkat(AT_FDCWD, proc_path(fd_.get()).c_str(), dir_fd_.get(), name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      return name;
    }
    if (errno != EEXIST) throw system_error(image_name_, errno);
  }
  throw system_error(image_name_, EEXIST);
}

void image_file::discard() {
  const signals_held held;
  fd_.close();
  if (!temp_name_.empty()) {
    ::unlinkat(dir_fd_.get(), temp_name_.c_str(), 0);
    temp_name_.clear();
    disarm_removal(removal_slot_);
  }
}

image_file::~image_file() {
  if (placed_ == placed::no) {
    discard();
  } else if (!committed_) {
    roll_back();
  }
  if (signals_held_) ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
}

void image_file::place() {
  // As git's tempfile checks its state: a second place(), even after a failed first, would
  // save the held signals as the mask to restore and lose what the first kept aside.
  if (signals_held_) throw std::logic_error("image_file::place() called twice, for " + image_name_);
  const sigset_t set = fatal_set();
  ::pthread_sigmask(SIG_BLOCK, &set, &old_mask_);
  signals_held_ = true;
  // What is at the name now, not when the file was made, decides: a file that appeared
  // meanwhile is replaced as an old image is.
  struct stat st {};
  const bool taken = ::fstatat(dir_fd_.get(), base_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (taken && S_ISDIR(st.st_mode)) {
    throw error(image_name_, "cannot replace the " + noun_ + ": " + std::string(std::strerror(EISDIR)), EISDIR);
  }
  if (taken) refuse_unless_regular(st.st_mode);
  if (taken) {
    replace_old();
  } else {
    give_name();
  }
}

void image_file::refuse_unless_regular(mode_t mode) const {
  if (S_ISREG(mode)) return;
  throw error(image_name_, "is " + file_kind(mode) + ", not a regular file: flashimg does not replace it");
}

// Links the file in at a free name.
void image_file::give_name() {
  if (unnamed_) {
    if (::linkat(AT_FDCWD, proc_path(fd_.get()).c_str(), dir_fd_.get(), base_.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      placed_ = placed::linked_new;
      return;
    }
  } else if (::renameat2(dir_fd_.get(), temp_name_.c_str(), dir_fd_.get(), base_.c_str(), RENAME_NOREPLACE) == 0) {
    temp_name_.clear();
    disarm_removal(removal_slot_);
    placed_ = placed::linked_new;
    return;
  }
  // A file appeared at the name since it was looked at: it is replaced as an old image is.
  if (errno == EEXIST) return replace_old();
  throw system_error(image_name_, "cannot create the " + noun_, errno);
}

// Swaps the file with the old image (RENAME_EXCHANGE), which keeps the old one under the
// hidden name until commit; where the filesystem cannot swap, the old image gets a second
// name first, so that a roll-back can still put it back.
void image_file::replace_old() {
  if (unnamed_) temp_name_ = link_temporary();
  if (::renameat2(dir_fd_.get(), temp_name_.c_str(), dir_fd_.get(), base_.c_str(), RENAME_EXCHANGE) == 0) {
    placed_ = placed::exchanged;
    // What the swap took out of the name is looked at where it now is: anything but a
    // regular file (a FIFO made there a moment ago) goes back.
    struct stat old {};
    if (::fstatat(dir_fd_.get(), temp_name_.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(old.st_mode)) {
      ::renameat2(dir_fd_.get(), temp_name_.c_str(), dir_fd_.get(), base_.c_str(), RENAME_EXCHANGE);
      placed_ = placed::no;
      refuse_unless_regular(old.st_mode);
    }
    return;
  }
  const int err = errno;
  if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP) {
    throw error(image_name_, "cannot replace the " + noun_ + ": " + std::string(std::strerror(err)), err);
  }
  struct stat old {};
  if (::fstatat(dir_fd_.get(), base_.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0) refuse_unless_regular(old.st_mode);
  for (int attempt = 0; attempt < name_attempts && backup_name_.empty(); ++attempt) {
    std::string name = temporary_name(image_name_);
    if (::linkat(dir_fd_.get(), base_.c_str(), dir_fd_.get(), name.c_str(), 0) == 0) backup_name_ = std::move(name);
    else if (errno != EEXIST) break;
  }
  if (::renameat(dir_fd_.get(), temp_name_.c_str(), dir_fd_.get(), base_.c_str()) != 0) {
    const int rename_err = errno;
    if (!backup_name_.empty()) ::unlinkat(dir_fd_.get(), backup_name_.c_str(), 0);
    backup_name_.clear();
    throw error(image_name_, "cannot replace the " + noun_ + ": " + std::string(std::strerror(rename_err)), rename_err);
  }
  temp_name_.clear();
  if (!unnamed_) disarm_removal(removal_slot_);
  placed_ = backup_name_.empty() ? placed::renamed : placed::renamed_with_backup;
}

// Puts back what place() replaced; best effort, as it runs on the way out of a failure.
void image_file::roll_back() noexcept {
  switch (placed_) {
    case placed::no:
      break;
    case placed::linked_new:
      ::unlinkat(dir_fd_.get(), base_.c_str(), 0);
      break;
    case placed::exchanged:
      if (::renameat2(dir_fd_.get(), temp_name_.c_str(), dir_fd_.get(), base_.c_str(), RENAME_EXCHANGE) == 0) {
        ::unlinkat(dir_fd_.get(), temp_name_.c_str(), 0);
        temp_name_.clear();
        if (!unnamed_) disarm_removal(removal_slot_);
      }
      break;
    case placed::renamed_with_backup:
      ::renameat(dir_fd_.get(), backup_name_.c_str(), dir_fd_.get(), base_.c_str());
      break;
    case placed::renamed:
      // Nothing of the old image is left to put back: the new one stays rather than none.
      break;
  }
  placed_ = placed::no;
  fd_.close();
}

void image_file::drop_replaced() {
  if (placed_ == placed::exchanged) {
    // The hidden name now holds the old image. Removing it before the new one's writeback
    // starts keeps the removal from waiting behind that writeback.
    if (::unlinkat(dir_fd_.get(), temp_name_.c_str(), 0) != 0) throw system_error(image_name_, errno);
    temp_name_.clear();
    if (!unnamed_) disarm_removal(removal_slot_);
  } else if (placed_ == placed::renamed_with_backup) {
    if (::unlinkat(dir_fd_.get(), backup_name_.c_str(), 0) != 0) throw system_error(image_name_, errno);
    backup_name_.clear();
  } else {
    return;
  }
  placed_ = placed::renamed;  // nothing of the old image is left to put back
}

void image_file::commit() {
  // Committed unplaced, the file would be dropped at the end as if all were done.
  if (placed_ == placed::no) throw std::logic_error("image_file::commit() before place(), for " + image_name_);
  if (committed_) throw std::logic_error("image_file::commit() called twice, for " + image_name_);
  drop_replaced();
  committed_ = true;
  start_writeback();
  if (int err = fd_.close(); err != 0) throw system_error(image_name_, err);
}

// An image that replaced one has its blocks written soon, as ext4 does for a rename over a
// file (auto_da_alloc), so that a crash soon after does not leave an empty image.
void image_file::start_writeback() {
  if (writing_ || shared_ || placed_ == placed::no || placed_ == placed::linked_new) return;
  if (::sync_file_range(fd_.get(), 0, 0, SYNC_FILE_RANGE_WRITE) != 0) throw system_error(image_name_, errno);
  writing_ = true;
}

void (*placement_step)(const std::string& step) = nullptr;

namespace {
void step(const std::string& what) {
  if (placement_step != nullptr) placement_step(what);
}
}  // namespace

image_file& image_group::add(const std::string& name, image_file::naming how, image_file::role what) {
  files_.push_back(std::make_unique<image_file>(name, how, what));
  return *files_.back();
}

void image_group::drop(const std::string& name) {
  dropped d;
  d.name = name;
  std::string dir;
  std::tie(dir, d.base) = split_path(name);
  const int fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw system_error(name, errno);
  d.dir_fd = unique_fd(fd);
  dropped_.push_back(std::move(d));
}

void image_group::place() {
  const sigset_t set = fatal_set();
  ::pthread_sigmask(SIG_BLOCK, &set, &old_mask_);
  signals_held_ = true;
  try {
    for (const std::unique_ptr<image_file>& file : files_) {
      step("place " + file->name());
      file->place();
    }
    // Dropped files go aside only once every new file is in place, so that a roll-back has
    // the fewest steps to take back.
    for (dropped& d : dropped_) {
      step("drop " + d.name);
      for (int attempt = 0; attempt < name_attempts && d.hidden.empty(); ++attempt) {
        std::string hidden = temporary_name(d.name);
        if (::renameat2(d.dir_fd.get(), d.base.c_str(), d.dir_fd.get(), hidden.c_str(), RENAME_NOREPLACE) == 0) {
          d.hidden = std::move(hidden);
        } else if (errno != EEXIST) {
          throw system_error(d.name, "cannot remove the file of the earlier split", errno);
        }
      }
      if (d.hidden.empty()) throw system_error(d.name, "cannot remove the file of the earlier split", EEXIST);
    }
  } catch (...) {
    roll_back();
    throw;
  }
}

void image_group::commit() {
  step("commit");
  for (dropped& d : dropped_) {
    if (::unlinkat(d.dir_fd.get(), d.hidden.c_str(), 0) != 0) throw system_error(d.name, errno);
    d.hidden.clear();
  }
  // Every old file goes before any new one's writeback starts: a removal would wait behind
  // the writes of the files committed before it.
  for (const std::unique_ptr<image_file>& file : files_) file->drop_replaced();
  for (const std::unique_ptr<image_file>& file : files_) file->commit();
  committed_ = true;
}

void image_group::roll_back() noexcept {
  for (auto d = dropped_.rbegin(); d != dropped_.rend(); ++d) {
    if (d->hidden.empty()) continue;
    ::renameat2(d->dir_fd.get(), d->hidden.c_str(), d->dir_fd.get(), d->base.c_str(), RENAME_NOREPLACE);
    d->hidden.clear();
  }
  // Each file puts back what it replaced, the last placed first.
  while (!files_.empty()) files_.pop_back();
}

image_group::~image_group() {
  if (!committed_) roll_back();
  files_.clear();
  if (signals_held_) ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
}

new_folder::new_folder(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.ends_with('/')) trimmed.pop_back();
  auto [dir, base] = split_path(trimmed);
  base_ = std::move(base);
  const int fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw system_error(path, "cannot create the folder", errno);
  parent_fd_ = unique_fd(fd);
  const signals_held held;
  if (::mkdirat(parent_fd_.get(), base_.c_str(), 0777) != 0) throw system_error(path, "cannot create the folder", errno);
  try {
    removal_slot_ = arm_removal(parent_fd_.get(), base_, path, "cannot create the folder", AT_REMOVEDIR);
  } catch (...) {
    ::unlinkat(parent_fd_.get(), base_.c_str(), AT_REMOVEDIR);
    throw;
  }
}

void new_folder::keep() {
  const signals_held held;
  disarm_removal(removal_slot_);
}

new_folder::~new_folder() {
  if (removal_slot_ < 0) return;
  const signals_held held;
  ::unlinkat(parent_fd_.get(), base_.c_str(), AT_REMOVEDIR);
  disarm_removal(removal_slot_);
}

}  // namespace flashimg
