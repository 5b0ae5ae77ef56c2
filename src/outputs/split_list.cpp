#include "outputs/split_list.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>

#include "base/error.h"

namespace flashimg {

namespace {

constexpr std::string_view list_heading =
    "# flashimg --split: the files it wrote here, with their size and modification time; a later split replaces "
    "or removes only these, and only while both are as listed";

// How far before the run the files are dated. A later write takes its time from the kernel's
// coarse clock, which lags the clock read here by up to a tick, and a filesystem keeps times
// rounded down to its granularity, FAT's being 2 s: a time more than a tick and a granule
// before now stays earlier than any later write's once both are rounded. (A clock set back
// by more than this could give a later write the same time only to the nanosecond, or, on
// FAT, within the same 2 s.)
constexpr std::int64_t dated_back_seconds = 4;

}  // namespace

timespec split_time_now() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return now;
}

file_stamp date_split_file(int fd, std::size_t index, const timespec& now, const std::string& name, struct stat* after) {
  // A nanosecond apart, the later files the earlier times.
  const std::int64_t back = static_cast<std::int64_t>(index) + 1;
  timespec when{now.tv_sec - dated_back_seconds - back / 1000000000, now.tv_nsec - static_cast<long>(back % 1000000000)};
  if (when.tv_nsec < 0) {
    when.tv_nsec += 1000000000;
    --when.tv_sec;
  }
  const timespec times[2] = {{0, UTIME_OMIT}, when};
  if (::futimens(fd, times) != 0) throw system_error(name, "cannot set the file's time", errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw system_error(name, errno);
  if (after != nullptr) *after = st;
  return {static_cast<std::uint64_t>(st.st_size), st.st_mtim};
}

std::optional<file_stamp> stamp_of(int dir_fd, const std::string& name, const std::string& path, struct stat* found) {
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::nullopt;
    throw system_error(path, errno);
  }
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  if (found != nullptr) *found = st;
  return file_stamp{static_cast<std::uint64_t>(st.st_size), st.st_mtim};
}

std::string split_list_text(const std::vector<listed_file>& files) {
  std::string text = std::string(list_heading) + "\n";
  for (const listed_file& f : files) {
    std::string nanoseconds = std::to_string(f.stamp.modified.tv_nsec);
    nanoseconds.insert(0, 9 - std::min<std::size_t>(nanoseconds.size(), 9), '0');
    text += std::to_string(f.stamp.size) + " " + std::to_string(static_cast<std::int64_t>(f.stamp.modified.tv_sec)) +
            "." + nanoseconds + " " + f.name + "\n";
  }
  return text;
}

namespace {

// A whole number that takes up all of text; a sign only where negative is allowed.
template <typename T>
std::optional<T> whole_number(std::string_view text) {
  T value{};
  if (text.empty() || text.front() == '+') return std::nullopt;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<listed_file> listed_line(std::string_view line) {
  const std::size_t first = line.find(' ');
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t second = line.find(' ', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const std::string_view time = line.substr(first + 1, second - first - 1);
  const std::size_t dot = time.find('.');
  if (dot == std::string_view::npos || time.size() - dot - 1 != 9) return std::nullopt;
  const std::optional<std::uint64_t> size = whole_number<std::uint64_t>(line.substr(0, first));
  const std::optional<std::int64_t> seconds = whole_number<std::int64_t>(time.substr(0, dot));
  const std::optional<std::uint32_t> nanoseconds = whole_number<std::uint32_t>(time.substr(dot + 1));
  if (!size || !seconds || !nanoseconds || time[dot + 1] == '-') return std::nullopt;
  std::string name(line.substr(second + 1));
  if (name.empty() || name == "." || name == ".." || name == split_list_name || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  return listed_file{std::move(name), {*size, {static_cast<time_t>(*seconds), static_cast<long>(*nanoseconds)}}};
}

}  // namespace

std::optional<std::vector<listed_file>> read_split_list(std::string_view text) {
  if (!text.starts_with(list_heading)) return std::nullopt;
  std::vector<listed_file> files;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    if (std::optional<listed_file> f = listed_line(text.substr(at, end - at))) files.push_back(std::move(*f));
    at = end + 1;
  }
  return files;
}

}  // namespace flashimg
