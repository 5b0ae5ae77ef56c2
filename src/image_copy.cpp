#include "image_copy.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

namespace flashimg {

namespace {

constexpr std::uint8_t blank = 0xFF;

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

}  // namespace flashimg
