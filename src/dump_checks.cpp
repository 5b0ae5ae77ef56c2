#include "dump_checks.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <span>

#include "app_image.h"
#include "bytes.h"
#include "crc32.h"
#include "image_extract.h"

namespace flashimg {

namespace {

constexpr std::uint8_t type_app = 0x00;
constexpr std::uint8_t type_data = 0x01;
constexpr std::uint8_t subtype_factory = 0x00;
constexpr std::uint8_t subtype_ota_0 = 0x10;
constexpr std::uint8_t subtype_otadata = 0x00;
constexpr std::uint8_t subtype_nvs_keys = 0x04;
constexpr std::uint32_t flag_encrypted = 0x1;

constexpr std::uint16_t chip_esp32 = 0x0000;
constexpr std::uint16_t chip_c2 = 0x000C;
constexpr std::uint16_t chip_h2 = 0x0010;

constexpr std::uint64_t sector = 0x1000;
constexpr std::uint64_t table_search_end = 0x20000;
constexpr std::size_t signature_block_size = 1200;  // CRC-32 of bytes 0-1195 at 1196
constexpr std::size_t data_probe_size = 0x1000;     // how much of a partition shows it holds data
// Segment bytes all image checks of a run may read together; real images total far less.
constexpr std::uint64_t image_read_budget = 64 * 1024 * 1024;

// Text from the dump as one printable line: other bytes and the backslash as \xNN.
std::string printable(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7F && b != '\\') {
      out += c;
    } else {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\x%02x", static_cast<unsigned>(b));
      out += esc;
    }
  }
  return out;
}

std::string label_of(const esp_partition_info_t& e) {
  const auto end = std::find(e.label.begin(), e.label.end(), std::uint8_t{0});
  std::string text = "'";
  text += printable(std::string(e.label.begin(), end));
  text += '\'';
  return text;
}

// "partition 'ota_0' at 0x10000"
std::string named(const esp_partition_info_t& e) {
  return "partition " + label_of(e) + " at " + hex(e.pos.offset);
}

bool is_app(const esp_partition_info_t& e) { return e.type == type_app; }
bool is_ota_app(const esp_partition_info_t& e) {
  return e.type == type_app && e.subtype >= 0x10 && e.subtype <= 0x1F;
}

// Where the bootloader of a chip sits.
std::optional<std::uint64_t> bootloader_offset(std::uint16_t chip_id) {
  switch (chip_id) {
    case 0x0000: case 0x0002:
      return 0x1000;
    case 0x0009: case 0x0005: case 0x000C: case 0x000D: case 0x0010: case 0x0014: case 0x0019:
      return 0x0;
    case 0x0012: case 0x0017: case 0x001C:
      return 0x2000;
    default:
      return std::nullopt;
  }
}

struct bootloader_info {
  std::uint64_t offset = 0;
  image_check image;
  bool signed_v2 = false;
};

struct ota_entry {
  std::uint32_t seq = 0xFFFFFFFF;
  std::uint32_t state = 0xFFFFFFFF;
  bool valid = false;
};

// One run of the checks over one dump; each step adds what it found to the report.
class checker {
 public:
  checker(const dump_file& dump, const partition_data_t& partition_data, std::uint64_t table_offset)
      : dump_(dump), data_(partition_data), table_offset_(table_offset),
        parts_(partitions(partition_data)), plan_(plan_image(parts_)) {}

  dump_report run() {
    const std::vector<std::string> table = table_warnings(data_);
    // A dump that does not hold every partition fails the run: all that helps then is the
    // table and where another one may be.
    if (plan_.data_end > dump_.size) {
      report_.warnings = table;
      find_table_elsewhere();
      return std::move(report_);
    }
    find_bootloader();
    check_apps();
    choose_boot_app();
    // The app that boots comes first: it decides whether the image boots at all.
    if (!boot_warning_.empty()) report_.warnings.push_back(boot_warning_);
    report_.warnings.insert(report_.warnings.end(), table.begin(), table.end());
    report_bootloader();
    report_apps();
    check_security();
    check_command();
    find_table_elsewhere();
    check_flash_size();
    check_image_extent();
    return std::move(report_);
  }

 private:
  void warn(std::string text) { report_.warnings.push_back(std::move(text)); }
  void detail(std::string text) { report_.details.push_back(std::move(text)); }

  // Reads out.size() bytes at offset when they lie inside the dump; false when they do not.
  bool read_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
    if (offset > dump_.size || out.size() > dump_.size - offset) return false;
    return read_exact(dump_.fd.get(), out.data(), out.size(), offset, dump_.name) == out.size();
  }

  // Whether the first bytes of [offset, offset + size) hold anything but erased flash.
  bool holds_data(std::uint64_t offset, std::uint64_t size) const {
    const std::uint64_t end = std::min(offset + std::min<std::uint64_t>(size, data_probe_size), dump_.size);
    if (offset >= end) return false;
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(end - offset));
    if (!read_at(offset, bytes)) return false;
    return std::any_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b != 0xFF; });
  }

  void find_bootloader() {
    const std::uint64_t limit = std::min(table_offset_, dump_.size);
    for (const std::uint64_t offset : {0x0ull, 0x1000ull, 0x2000ull}) {
      std::array<std::uint8_t, image_header_size> bytes;
      if (offset + bytes.size() > limit || !read_at(offset, bytes)) continue;
      const image_header header = decode_image_header(bytes);
      if (header.magic != image_magic || bootloader_offset(header.chip_id) != offset) continue;
      bootloader_ = bootloader_info{offset, check_image(dump_, offset, limit, budget_), false};
      bootloader_->image.header = header;
      if (bootloader_->image.status == image_status::valid) bootloader_->signed_v2 = signed_v2();
      const image_header& h = header;
      const std::uint64_t size = header_flash_size(h);
      detail("chip " + chip_name(h.chip_id) + ", bootloader at " + hex(offset) + ": " + mode_name(h.flash_mode) +
             " " + freq_name(h.chip_id, h.flash_size_freq) + ", " +
             (size ? std::to_string(size >> 20) + " MB" : "unknown size") + ", " +
             (bootloader_->image.status == image_status::valid ? "valid" : bootloader_->image.problem) +
             (bootloader_->signed_v2 ? ", signed (secure boot v2)" : ""));
      return;
    }
    detail("no bootloader at 0x0, 0x1000 or 0x2000");
  }

  // A secure boot v2 signature block in the sector after the bootloader image.
  bool signed_v2() const {
    const std::uint64_t length = (bootloader_->image.length + sector - 1) / sector * sector;
    std::array<std::uint8_t, signature_block_size> block;
    if (!read_at(bootloader_->offset + length, block)) return false;
    return block[0] == 0xE7 && (block[1] == 0x02 || block[1] == 0x03) &&
           crc32(0, std::span(block).first(1196)) == le32(block.data() + 1196);
  }

  void check_apps() {
    apps_.resize(parts_.size());
    for (std::size_t i = 0; i < parts_.size(); ++i) {
      if (!is_app(parts_[i])) continue;
      const std::uint64_t offset = parts_[i].pos.offset;
      apps_[i] = check_image(dump_, offset, offset + parts_[i].pos.size, budget_);
    }
  }

  // What is wrong with app i, or "" when it is fine (or could not be checked).
  std::string app_problem(std::size_t i) const {
    const image_check& app = *apps_[i];
    if (app.status == image_status::valid && bootloader_ &&
        app.header.chip_id != bootloader_->image.header.chip_id) {
      return "is built for " + chip_name(app.header.chip_id) + ", but the bootloader is for " +
             chip_name(bootloader_->image.header.chip_id);
    }
    if (app.status == image_status::valid || app.status == image_status::unchecked) return "";
    return app.problem;
  }

  std::optional<ota_entry> read_ota_entry(const esp_partition_info_t& otadata, std::uint64_t at) const {
    std::array<std::uint8_t, 32> bytes;
    if (at + bytes.size() > otadata.pos.size || !read_at(otadata.pos.offset + at, bytes)) return std::nullopt;
    ota_entry e;
    e.seq = le32(bytes.data());
    e.state = le32(bytes.data() + 24);
    const std::uint32_t crc = le32(bytes.data() + 28);
    e.valid = e.seq != 0xFFFFFFFF && e.state != 3 && e.state != 4 &&
              crc == crc32(0xFFFFFFFF, std::span(bytes).first(4));
    return e;
  }

  static std::string describe(const std::optional<ota_entry>& e) {
    if (!e) return "missing";
    if (e->seq == 0xFFFFFFFF) return "erased";
    return "seq " + std::to_string(e->seq) + " state " + hex(e->state) + (e->valid ? " valid" : " invalid");
  }

  // The last partition that matches, as the bootloader takes it when the table has two.
  std::optional<std::size_t> find_part(bool (*match)(const esp_partition_info_t&, std::uint8_t),
                                       std::uint8_t subtype) const {
    std::optional<std::size_t> found;
    for (std::size_t i = 0; i < parts_.size(); ++i) {
      if (match(parts_[i], subtype)) found = i;
    }
    return found;
  }

  static bool app_with(const esp_partition_info_t& e, std::uint8_t subtype) {
    return e.type == type_app && e.subtype == subtype;
  }
  static bool data_with(const esp_partition_info_t& e, std::uint8_t subtype) {
    return e.type == type_data && e.subtype == subtype;
  }

  void choose_boot_app() {
    const std::size_t ota_count = static_cast<std::size_t>(std::count_if(parts_.begin(), parts_.end(), is_ota_app));
    std::optional<ota_entry> chosen;
    if (const auto otadata = find_part(data_with, subtype_otadata)) {
      const esp_partition_info_t& p = parts_[*otadata];
      const std::optional<ota_entry> a = read_ota_entry(p, 0);
      const std::optional<ota_entry> b = read_ota_entry(p, sector);
      if (a && a->valid) chosen = a;
      if (b && b->valid && (!chosen || b->seq > chosen->seq)) chosen = b;
      detail("otadata at " + hex(p.pos.offset) + ": entry 0 " + describe(a) + ", entry 1 " + describe(b));
    }
    if (chosen && ota_count > 0) {
      const std::uint32_t slot = static_cast<std::uint32_t>((chosen->seq - 1u) % ota_count);
      boot_ = find_part(app_with, static_cast<std::uint8_t>(subtype_ota_0 + slot));
      if (!boot_) {
        boot_warning_ = "otadata selects OTA slot " + std::to_string(slot) + ", but the table has no app "
                        "partition of subtype " + hex(subtype_ota_0 + slot) +
                        ": the image may not boot the app the source board ran";
        return;
      }
    } else {
      boot_ = find_part(app_with, subtype_factory);
      if (!boot_) boot_ = find_part(app_with, subtype_ota_0);
    }
    if (!boot_) {
      detail("no app partition boots: the table has no factory or ota_0 app");
      return;
    }
    const esp_partition_info_t& p = parts_[*boot_];
    const image_check& app = *apps_[*boot_];
    if (const std::string problem = app_problem(*boot_); !problem.empty()) {
      boot_warning_ = "the app that boots, " + named(p) + ", " + problem + ": the image will not boot that app";
    }
    std::string line = "boots app " + named(p);
    if (app.status == image_status::unchecked) line += " (not checked: other images used the reading budget)";
    if (app.desc) {
      line += ": project '" + printable(app.desc->project_name) + "', version '" + printable(app.desc->version) +
              "', built " + printable(app.desc->date) + " " + printable(app.desc->time) + ", ESP-IDF " +
              printable(app.desc->idf_ver);
    }
    detail(line);
  }

  void report_bootloader() {
    if (!bootloader_) {
      warn("there is no bootloader at 0x0, 0x1000 or 0x2000: this is not a whole-flash dump (but a "
           "merged or app-only image) or its flash is encrypted, so the image will not boot");
      return;
    }
    const bootloader_info& b = *bootloader_;
    const image_header& h = b.image.header;
    const std::string where = "the " + chip_name(h.chip_id) + " bootloader at " + hex(b.offset);
    if (b.image.status != image_status::valid && b.image.status != image_status::unchecked) {
      warn(where + " " + b.image.problem + ": the image will not boot");
    }
  }

  void report_apps() {
    for (std::size_t i = 0; i < parts_.size(); ++i) {
      if (!apps_[i]) continue;
      const image_check& app = *apps_[i];
      const std::string problem = app_problem(i);
      if (i != boot_ && !problem.empty() && app.status != image_status::blank) {
        warn("app " + named(parts_[i]) + " " + problem + ": that app will not boot from the image");
      }
      if (i != boot_) {
        detail("app " + named(parts_[i]) + ": " +
               (app.status == image_status::valid && problem.empty() ? "valid" : problem.empty() ? app.problem : problem));
      }
    }
  }

  void check_security() {
    if (bootloader_ && bootloader_->signed_v2) {
      warn("the bootloader is signed (a secure boot v2 signature block follows it): on a blank board "
           "it may enable secure boot and burn eFuses for good, and on a board with another key it "
           "will not boot");
    }
    if (bootloader_ && bootloader_->offset == 0x1000 && bootloader_->image.header.chip_id == chip_esp32 &&
        holds_data(0, sector)) {
      warn("flash 0x0-0xfff before the ESP32 bootloader is not erased: it likely holds a secure boot "
           "v1 digest bound to the source chip, so the image will not boot on another board");
    }
    for (const esp_partition_info_t& e : parts_) {
      if ((e.flags & flag_encrypted) != 0 && holds_data(e.pos.offset, e.pos.size)) {
        warn(named(e) + " is flagged encrypted and holds data: that data is bound to the source "
             "board's flash encryption key and will read as garbage on another board");
      } else if (data_with(e, subtype_nvs_keys) && holds_data(e.pos.offset, e.pos.size)) {
        warn("the nvs_keys " + named(e) + " holds keys bound to the source board's flash encryption "
             "key: encrypted NVS will not be readable on another board");
      }
    }
  }

  // esptool.py rewrites a bootloader's mode and frequency where it writes at its offset,
  // which for these chips is where the image starts.
  void check_command() {
    if (!bootloader_ || bootloader_->offset != 0) return;
    const image_header& h = bootloader_->image.header;
    const std::string chip = chip_name(h.chip_id);
    const std::string signature =
        bootloader_->signed_v2 ? " (and a rewritten header breaks the bootloader's signature)" : "";
    if (h.chip_id == chip_c2 || h.chip_id == chip_h2) {
      warn("esptool.py does not accept the printed command's --flash_freq 80m for the " + chip +
           ": use --flash_mode keep --flash_freq keep instead to write the image with its bootloader's "
           "own settings" + signature);
    } else if (const auto code = freq_80m_code(h.chip_id);
               h.flash_mode != mode_dio || (code && (h.flash_size_freq & 0xF) != *code)) {
      warn("the printed command makes esptool.py rewrite the " + chip + " bootloader's header from " +
           mode_name(h.flash_mode) + " " + freq_name(h.chip_id, h.flash_size_freq) +
           " to dio 80m, which this board's flash may not run: add --flash_mode keep --flash_freq keep "
           "to keep the dump's settings" + signature);
    }
  }

  // A table whose entries are partitions followed by a matching checksum entry.
  static bool is_checked_table(const partition_data_t& bytes) {
    const std::size_t end = table_end(bytes);
    if (end == 0) return false;
    for (std::size_t i = 0; i < end; ++i) {
      if (le16(bytes.data() + i * entry_size) != magic_partition) return false;
    }
    return checksum_matches(bytes) == true;
  }

  void find_table_elsewhere() {
    if (table_end(data_) != 0 && le16(data_.data()) == magic_partition) return;
    partition_data_t bytes;
    for (std::uint64_t offset = 0; offset <= table_search_end; offset += sector) {
      if (offset == table_offset_ || !read_at(offset, bytes) || !is_checked_table(bytes)) continue;
      warn("a partition table with a matching checksum is at " + hex(offset) + ", not at " +
           hex(table_offset_) + ": run flashimg with --partition-table-offset " + hex(offset) +
           " to read that one");
      return;
    }
  }

  void check_flash_size() {
    if (!bootloader_) return;
    const std::uint64_t size = header_flash_size(bootloader_->image.header);
    if (size != 0 && plan_.data_end > size) {
      warn("the last partition ends at " + hex(plan_.data_end) + ", past the " + std::to_string(size >> 20) +
           " MB flash size in the bootloader's header: the bootloader will refuse this table, so the "
           "image will not boot");
    }
  }

  // The RF partition the image erases: the last one in the table, as plan_image has it.
  std::size_t rf_index() const {
    std::size_t found = parts_.size();
    for (std::size_t i = 0; i < parts_.size(); ++i) {
      if (data_with(parts_[i], 0x01)) found = i;
    }
    return found;
  }

  void check_image_extent() {
    if (plan_.rf_part && plan_.rf_part->pos.size != 0) {
      const esp_partition_info_t& rf = *plan_.rf_part;
      const std::uint64_t begin = rf.pos.offset;
      const std::uint64_t end = begin + rf.pos.size;
      const auto overlaps = [&](std::uint64_t b, std::uint64_t e) { return begin < e && b < end; };
      const std::string what = "the RF data " + named(rf) + " overlaps ";
      const std::string erases = ": its 0xFF fill erases ";
      if (bootloader_) {
        const std::uint64_t bl_end = bootloader_->image.status == image_status::valid
                                         ? bootloader_->offset + bootloader_->image.length
                                         : table_offset_;
        if (overlaps(bootloader_->offset, bl_end)) {
          warn(what + "the bootloader" + erases + "it in the image, so the image will not boot");
        }
      }
      if (overlaps(table_offset_, table_offset_ + table_size)) {
        warn(what + "the partition table" + erases + "it in the image, so the image will not boot");
      }
      const std::size_t rf_at = rf_index();
      for (std::size_t i = 0; i < parts_.size(); ++i) {
        const esp_partition_info_t& e = parts_[i];
        if (e.pos.size == 0 || i == rf_at) continue;
        if (overlaps(e.pos.offset, std::uint64_t{e.pos.offset} + e.pos.size)) {
          warn(what + named(e) + erases + "part of it in the image");
        }
      }
    }
    if (plan_.data_end == 0 && !parts_.empty()) {
      warn("the table lists " + std::to_string(parts_.size()) + (parts_.size() == 1 ? " partition" : " partitions") +
           ", but none ends past 0x0: the image will be empty");
    }
  }

  const dump_file& dump_;
  const partition_data_t& data_;
  const std::uint64_t table_offset_;
  const std::vector<esp_partition_info_t> parts_;
  const image_plan plan_;
  read_budget budget_{image_read_budget};
  std::optional<bootloader_info> bootloader_;
  std::vector<std::optional<image_check>> apps_;
  std::optional<std::size_t> boot_;
  std::string boot_warning_;
  dump_report report_;
};

}  // namespace

dump_report check_dump(const dump_file& dump, const partition_data_t& partition_data,
                       std::uint64_t table_offset) {
  return checker(dump, partition_data, table_offset).run();
}

}  // namespace flashimg
