#include "image/image_plan.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "base/error.h"

namespace flashimg {

namespace {

constexpr char image_ext[] = ".img";

}  // namespace

image_plan plan_image(const std::vector<esp_partition_info_t>& parts, bool keep_rf,
                      std::span<const std::size_t> also_erase) {
  image_plan plan;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const esp_partition_info_t& e = parts[i];
    if (is_rf_data(e)) plan.rf_part = i;
    const std::uint64_t part_end = std::uint64_t{e.pos.offset} + e.pos.size;
    if (part_end > plan.data_end) {
      plan.data_end = part_end;
      plan.last_part = i;
    }
  }
  plan.rf_kept = keep_rf && plan.rf_part.has_value();
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const bool rf = i == plan.rf_part && !keep_rf;
    if (rf || std::find(also_erase.begin(), also_erase.end(), i) != also_erase.end()) plan.erased.push_back(i);
  }
  return plan;
}

std::vector<blank_range> image_plan::blank_ranges(const std::vector<esp_partition_info_t>& parts) const {
  std::vector<blank_range> ranges;
  for (const std::size_t i : erased) {
    const std::uint64_t begin = parts[i].pos.offset;
    const std::uint64_t end = std::min(begin + parts[i].pos.size, data_end);
    if (begin < end) ranges.push_back({begin, end});
  }
  std::sort(ranges.begin(), ranges.end(), [](const blank_range& a, const blank_range& b) { return a.begin < b.begin; });
  std::vector<blank_range> merged;
  for (const blank_range& r : ranges) {
    if (!merged.empty() && r.begin <= merged.back().end) {
      merged.back().end = std::max(merged.back().end, r.end);
    } else {
      merged.push_back(r);
    }
  }
  return merged;
}

std::string image_name(const std::string& filename) {
  // Only the last component can hold the extension, and a '.' that begins it does not.
  const std::size_t slash = filename.rfind('/');
  const std::size_t start = slash == std::string::npos ? 0 : slash + 1;
  const std::size_t dot = filename.rfind('.');
  const bool has_ext = dot != std::string::npos && dot > start;
  return (has_ext ? filename.substr(0, dot) : filename) + image_ext;
}

void vet_image_name(const std::string& image_name) {
  // Looking the name up finds it as creating it would: the kernel refuses a path longer than
  // PATH_MAX, and the folder's filesystem a name longer than it holds. (pathconf would ask
  // statfs, which is slow on some filesystems.)
  struct stat st {};
  if (::lstat(image_name.c_str(), &st) != 0 && errno == ENAMETOOLONG) {
    throw system_error(image_name, ENAMETOOLONG);
  }
  // A folder that is not there (a mistyped --output) fails before anything is printed.
  const std::size_t slash = image_name.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : image_name.substr(0, slash);
  if (::stat(dir.c_str(), &st) != 0) throw system_error(image_name, "cannot create the image", errno);
  if (!S_ISDIR(st.st_mode)) throw system_error(image_name, "cannot create the image", ENOTDIR);
}

}  // namespace flashimg
