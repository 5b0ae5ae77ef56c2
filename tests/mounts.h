// Filesystems made for a test: loop-mounted XFS and btrfs (whose copies can share blocks)
// and small tmpfs mounts. Mounting needs root; where a test cannot mount, it is skipped.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace mounts {

namespace fs = std::filesystem;

// A filesystem mounted at a folder until the object goes; why() says why it is not.
class scoped_mount {
 public:
  // type "xfs" or "btrfs": a file of size bytes beside at, made by mkfs (with mkfs_options)
  // and loop-mounted.
  scoped_mount(const std::string& type, const fs::path& image, const fs::path& at, std::uintmax_t size,
               const std::string& mkfs_options = "") {
    if (geteuid() != 0) {
      why_ = "mounting " + type + " needs root";
      return;
    }
    fs::create_directories(at);
    std::error_code ec;
    if (std::ofstream(image).close(), fs::resize_file(image, size, ec), ec) {
      why_ = image.string() + ": " + ec.message();
      return;
    }
    const std::string mkfs = "mkfs." + type + " -q " + mkfs_options + " '" + image.string() + "' >/dev/null 2>&1";
    if (std::system(mkfs.c_str()) != 0) {
      why_ = "mkfs." + type + " failed (apt-get install -y xfsprogs btrfs-progs)";
      return;
    }
    const std::string mount = "mount -o loop '" + image.string() + "' '" + at.string() + "' 2>/dev/null";
    if (std::system(mount.c_str()) != 0) {
      why_ = "cannot loop-mount " + type + (mkfs_options.empty() ? "" : " made with " + mkfs_options) + " here";
      return;
    }
    at_ = at;
  }

  // A tmpfs of size bytes.
  scoped_mount(const fs::path& at, std::uintmax_t size) {
    fs::create_directories(at);
    const std::string options = "size=" + std::to_string(size) + ",mode=0755";
    if (::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      why_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
      return;
    }
    at_ = at;
  }

  scoped_mount(const scoped_mount&) = delete;
  scoped_mount& operator=(const scoped_mount&) = delete;
  ~scoped_mount() {
    if (!at_.empty() && ::umount2(at_.c_str(), 0) != 0) ::umount2(at_.c_str(), MNT_DETACH);
  }

  bool mounted() const { return !at_.empty(); }
  const std::string& why() const { return why_; }

 private:
  fs::path at_;
  std::string why_;
};

// A tmpfs of size (as mount's size= option takes it: "256k", "1m") at a folder, in a mount
// namespace of the test's own, so that no other process sees it; "" where it is mounted,
// else why it is not. The test unmounts it.
inline std::string private_tmpfs(const fs::path& at, const std::string& size) {
  if (geteuid() != 0) return "mounting a tmpfs needs root";
  const std::string options = "size=" + size + ",mode=0755";
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("flashimg-test", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    return std::string("cannot mount a tmpfs here: ") + std::strerror(errno);
  }
  return "";
}

// Whether any extent of the file is shared with another file (a reflink), by FIEMAP.
inline bool shares_extents(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  constexpr std::size_t count = 256;
  std::vector<std::uint8_t> buffer(sizeof(fiemap) + count * sizeof(fiemap_extent));
  auto* map = reinterpret_cast<fiemap*>(buffer.data());
  map->fm_start = 0;
  map->fm_length = FIEMAP_MAX_OFFSET;
  map->fm_flags = FIEMAP_FLAG_SYNC;
  map->fm_extent_count = count;
  bool shared = false;
  if (::ioctl(fd, FS_IOC_FIEMAP, map) == 0) {
    for (std::uint32_t i = 0; i < map->fm_mapped_extents; ++i) {
      if (map->fm_extents[i].fe_flags & FIEMAP_EXTENT_SHARED) shared = true;
    }
  }
  ::close(fd);
  return shared;
}

}  // namespace mounts
