#include "image_extract.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <string_view>
#include <vector>

namespace flashimg {

namespace {

constexpr char image_ext[] = ".img";
constexpr std::uint8_t blank = 0xFF;

std::string hex(std::uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "%#" PRIx64, value);
  return text;
}

// A new file beside the image that becomes the image only by commit(); until then the
// destructor removes it, so a failed run leaves no partial image and keeps an old one.
class temp_file {
 public:
  explicit temp_file(const std::string& image_name) : image_name_(image_name) {
    const std::size_t slash = image_name.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : image_name.substr(0, slash + 1);
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::array<std::uint8_t, 6> random{};
      if (::getrandom(random.data(), random.size(), 0) != static_cast<ssize_t>(random.size())) {
        throw system_error(image_name, "cannot name a temporary file", errno);
      }
      std::string path = dir + ".flashimg-";
      for (std::uint8_t r : random) path += alphabet[r % (sizeof alphabet - 1)];
      // Mode 0666 less the umask, as a plain create of the image would give it.
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd >= 0) {
        fd_ = unique_fd(fd);
        path_ = std::move(path);
        return;
      }
      if (errno != EEXIST) throw system_error(image_name, "cannot create the image", errno);
    }
    throw system_error(image_name, "cannot create the image", EEXIST);
  }

  temp_file(const temp_file&) = delete;
  temp_file& operator=(const temp_file&) = delete;

  ~temp_file() {
    if (path_.empty()) return;
    fd_.close();
    ::unlink(path_.c_str());
  }

  int fd() const { return fd_.get(); }

  // Closes the file and renames it onto the image's name.
  void commit() {
    if (int err = fd_.close(); err != 0) throw system_error(image_name_, err);
    if (::rename(path_.c_str(), image_name_.c_str()) != 0) {
      throw system_error(image_name_, errno);
    }
    path_.clear();
  }

 private:
  std::string image_name_;
  std::string path_;
  unique_fd fd_;
};

constexpr std::size_t chunk_size = 1 << 20;

// A private read-only mapping of the dump's first bytes: the buffer that holds the image,
// without reading it into memory of our own.
class dump_mapping {
 public:
  dump_mapping(int fd, std::uint64_t length) : length_(length) {
    if (length == 0 || length > SIZE_MAX) return;
    void* p = ::mmap(nullptr, static_cast<std::size_t>(length), PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    if (p != MAP_FAILED) data_ = static_cast<const std::uint8_t*>(p);
  }
  dump_mapping(const dump_mapping&) = delete;
  dump_mapping& operator=(const dump_mapping&) = delete;
  ~dump_mapping() {
    if (data_ != nullptr) ::munmap(const_cast<std::uint8_t*>(data_), static_cast<std::size_t>(length_));
  }
  const std::uint8_t* data() const { return data_; }

 private:
  const std::uint8_t* data_ = nullptr;
  std::uint64_t length_;
};

error shrank(const dump_file& dump) { return error(dump.name, "shrank while being copied"); }

// Copies dump bytes [from, to) to the same offsets of out.
void copy_range(const dump_file& dump, const dump_mapping& map, int out, std::uint64_t from,
                std::uint64_t to, const std::string& out_name) {
  std::vector<std::uint8_t> buffer;
  if (map.data() == nullptr && from < to) {
    buffer.resize(static_cast<std::size_t>(std::min<std::uint64_t>(to - from, chunk_size)));
  }
  for (std::uint64_t pos = from; pos < to;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(to - pos, chunk_size));
    const std::uint8_t* bytes = buffer.data();
    if (map.data() != nullptr) {
      bytes = map.data() + pos;
    } else if (read_exact(dump.fd.get(), buffer.data(), n, pos, dump.name) != n) {
      throw shrank(dump);
    }
    try {
      write_all(out, bytes, n, pos, out_name);
    } catch (const error& e) {
      // The kernel reads the mapping; pages that vanished mean the dump was cut short.
      if (e.code() == EFAULT) throw shrank(dump);
      throw;
    }
    pos += n;
  }
}

void fill_blank(int fd, std::uint64_t offset, std::uint64_t size, const std::string& name) {
  const std::vector<std::uint8_t> blanks(static_cast<std::size_t>(std::min<std::uint64_t>(size, chunk_size)), blank);
  while (size > 0) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, blanks.size()));
    write_all(fd, blanks.data(), n, offset, name);
    offset += n;
    size -= n;
  }
}

}  // namespace

image_plan plan_image(const std::vector<esp_partition_info_t>& parts) {
  image_plan plan;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const esp_partition_info_t& e = parts[i];
    if (e.type == 1 && e.subtype == 1) plan.rf_part = e;
    const std::uint64_t part_end = std::uint64_t{e.pos.offset} + e.pos.size;
    if (part_end > plan.data_end) {
      plan.data_end = part_end;
      plan.last_part = i;
    }
  }
  return plan;
}

std::string image_name(const std::string& filename) {
  // Only the last component can hold the extension, and a '.' that begins it does not.
  const std::size_t slash = filename.rfind('/');
  const std::size_t start = slash == std::string::npos ? 0 : slash + 1;
  const std::size_t dot = filename.rfind('.');
  const bool has_ext = dot != std::string::npos && dot > start;
  return (has_ext ? filename.substr(0, dot) : filename) + image_ext;
}

std::string shell_quote(const std::string& text) {
  const bool safe = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("@%+=:,./_-").find(c) != std::string_view::npos;
  });
  if (safe) return text;
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\"'\"'";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

std::string write_flash_command(const std::string& image_name) {
  return "./esptool.py --port \"/dev/ttyUSB0\" --baud 921600 write_flash -z --flash_mode dio "
         "--flash_freq 80m --flash_size detect 0 " +
         shell_quote(image_name) + "\n";
}

void write_image(const dump_file& dump, int out, const image_plan& plan,
                 const std::string& out_name, copy_method method) {
  const dump_mapping map(dump.fd.get(), method == copy_method::mapped ? plan.data_end : 0);
  std::uint64_t rf_begin = plan.data_end;
  std::uint64_t rf_end = plan.data_end;
  if (plan.rf_part) {
    rf_begin = plan.rf_part->pos.offset;
    rf_end = rf_begin + plan.rf_part->pos.size;
  }
  copy_range(dump, map, out, 0, rf_begin, out_name);
  fill_blank(out, rf_begin, rf_end - rf_begin, out_name);
  copy_range(dump, map, out, rf_end, plan.data_end, out_name);
  // A dump shorter than the image fails the buffered read, but within the last mapped page
  // it reads as zeros instead of failing, so its size is checked once more.
  struct stat st {};
  if (::fstat(dump.fd.get(), &st) != 0) throw system_error(dump.name, errno);
  if (static_cast<std::uint64_t>(st.st_size) < plan.data_end) throw shrank(dump);
}

void extract_partitions(const dump_file& dump, const std::vector<esp_partition_info_t>& parts,
                        std::FILE* out) {
  const image_plan plan = plan_image(parts);
  if (plan.data_end > dump.size) {
    throw error(dump.name, "partition " + std::to_string(plan.last_part) + " ends at " +
                               hex(plan.data_end) + ", past the end of the dump at " +
                               hex(dump.size));
  }
  const std::string name = image_name(dump.name);
  struct stat st {};
  if (::stat(name.c_str(), &st) == 0 && st.st_dev == dump.dev && st.st_ino == dump.ino) {
    throw error(dump.name, "the image " + shell_quote(name) +
                               " would replace the dump itself; rename the dump first");
  }

  print(out, "\n" + write_flash_command(name));
  flush(out);  // a run whose command line was lost writes no image

  temp_file image(name);
  write_image(dump, image.fd(), plan, name);
  image.commit();
}

}  // namespace flashimg
