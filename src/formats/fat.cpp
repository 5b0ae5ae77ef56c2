// FAT12, FAT16 and FAT32 volumes as ESP-IDF's FatFs (ff.c, R0.13c in v4.4, R0.15 in v5.x)
// mounts and reads them, with long names and UTF-8 as a project with long names enabled
// has them: in the partition as it is (a read-only raw partition), under ESP-IDF's
// wear-levelling layer, or behind an MBR at the start of either (a device a PC formatted
// over USB). The chains are read as a check would take them: a cycle, a free, bad or
// out-of-range cluster ends a file's bytes there, and chains that cross or run past their
// file's size are named.
#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <span>

#include "base/bytes.h"
#include "base/quoting.h"
#include "formats/filesystem.h"
#include "formats/wear_levelling.h"

namespace flashimg {

namespace {

constexpr std::uint32_t max_fat12 = 0xFF5;  // MAX_FAT12 and the others: FatFs's type by clusters
constexpr std::uint32_t max_fat16 = 0xFFF5;
constexpr std::uint32_t max_fat32 = 0x0FFFFFF5;
constexpr std::uint32_t max_dir_bytes = 0x200000;  // MAX_DIR: dir_next reads no further
constexpr std::size_t lfn_units = 255;             // FF_MAX_LFN, CONFIG_FATFS_MAX_LFN's default
constexpr std::size_t lfn_bytes = 255;             // FF_LFN_BUF: a UTF-8 name longer falls back to 8.3
constexpr std::size_t sfn_bytes = 12;              // FF_SFN_BUF
// Deeper folders are not read: no path a real project makes comes near it, and the walk
// stays bounded whatever an image holds.
constexpr std::size_t max_depth = 128;
// Nor paths longer than newlib's FILENAME_MAX, which ESP-IDF's VFS opens no further than, and
// no more paths than a large partition's could hold: what an image makes us keep is bounded.
constexpr std::size_t max_path = 1024;
constexpr std::uint64_t max_path_bytes = std::uint64_t{64} << 20;
constexpr std::size_t max_problems_per_code = 50;

// CP437, CONFIG_FATFS_CODEPAGE's default: the upper half of an 8.3 name's bytes as Unicode.
constexpr std::array<std::uint16_t, 128> cp437 = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};

// Where the bytes of the space a volume lies in are: the partition itself, or the
// wear-levelling layer's space over it. Offsets are the space's own.
class space {
 public:
  explicit space(const reader& partition) : partition_(&partition), size_(partition.end() - partition.begin()) {}
  space(const reader& partition, const wl_layout& layout, const wl_map& map)
      : partition_(&partition), size_(layout.space_size), layout_(layout), map_(map) {}

  const reader& partition() const { return *partition_; }
  std::uint64_t size() const { return size_; }
  bool levelled() const { return layout_.has_value(); }
  const wl_layout& layout() const { return *layout_; }
  const wl_map& map() const { return map_; }
  void set_pending(const std::optional<wl_pending_write>& pending, std::uint32_t fat_sector_size) {
    pending_ = pending;
    fat_sector_size_ = fat_sector_size;
  }

  // Appends the flash runs of [at, at + length) to out, joining runs that continue one
  // another; false where a byte lies past the space or the partition (out then unchanged).
  bool locate(std::uint64_t at, std::uint64_t length, std::vector<fs_extent>& out) const {
    if (!in_range(at, length, size_)) return false;
    const std::size_t kept = out.size();
    for (std::uint64_t done = 0; done < length;) {
      fs_extent piece{partition_->begin() + at + done, length - done};
      if (layout_) {
        const wl_run run = wl_locate(*layout_, map_, at + done, pending_, fat_sector_size_);
        piece = {run.address, std::min(run.length, length - done)};
      }
      if (!partition_->holds(piece.offset, piece.length)) {
        out.resize(kept);
        return false;
      }
      if (out.size() > kept && out.back().offset + out.back().length == piece.offset) {
        out.back().length += piece.length;
      } else {
        out.push_back(piece);
      }
      done += piece.length;
    }
    return true;
  }

  bool read(std::uint64_t at, std::span<std::uint8_t> bytes) const {
    std::vector<fs_extent> runs;
    if (!locate(at, bytes.size(), runs)) return false;
    std::size_t done = 0;
    for (const fs_extent& run : runs) {
      partition_->read(run.offset, bytes.subspan(done, static_cast<std::size_t>(run.length)));
      done += static_cast<std::size_t>(run.length);
    }
    return true;
  }

 private:
  const reader* partition_;
  std::uint64_t size_;
  std::optional<wl_layout> layout_;
  wl_map map_;
  std::optional<wl_pending_write> pending_;
  std::uint32_t fat_sector_size_ = 4096;
};

enum class sector_kind { fat, boot_sector, other };

// check_fs: a FAT boot sector by its jump and the properness of its BPB (early MS-DOS
// volumes lack the signature), else a boot sector by its signature alone (an MBR).
sector_kind check_fs(std::span<const std::uint8_t, 512> b) {
  const bool signed_ = le16(b, 510) == 0xAA55;
  if (b[0] == 0xEB || b[0] == 0xE9 || b[0] == 0xE8) {
    if (signed_ && std::equal(b.begin() + 82, b.begin() + 90, "FAT32   ")) return sector_kind::fat;
    const std::uint32_t bps = le16(b, 11);
    const std::uint32_t spc = b[13];
    if ((bps & (bps - 1)) == 0 && bps >= 512 && bps <= 4096 && spc != 0 && (spc & (spc - 1)) == 0 &&
        le16(b, 14) != 0 && b[16] - 1u <= 1 && le16(b, 17) != 0 && (le16(b, 19) >= 128 || le32(b, 32) >= 0x10000) &&
        le16(b, 22) != 0) {
      return sector_kind::fat;
    }
  }
  return signed_ ? sector_kind::boot_sector : sector_kind::other;
}

struct volume {
  std::uint64_t base = 0;  // where its boot sector is in the space
  int mbr_partition = 0;   // 1 to 4 where an MBR placed it
  bool signed_ = false;    // the boot sector ends in 55 AA
  std::uint32_t ss = 0, csize = 0, n_fats = 0, n_rootdir = 0, fsize = 0, nrsv = 0;
  std::uint64_t tsect = 0;
  std::uint32_t n_fatent = 0;  // clusters + 2
  int type = 0;                // 12, 16, 32
  std::uint64_t fatbase = 0, database = 0;  // sectors from base
  std::uint64_t dirbase = 0;  // the root's first sector (FAT12/16) or cluster (FAT32)
  std::uint64_t cluster_bytes() const { return std::uint64_t{csize} * ss; }
  std::uint64_t end() const { return base + tsect * ss; }
};

// mount_volume's checks of the BPB; the reason it refuses, or "" with v filled in.
std::string mount(std::span<const std::uint8_t, 512> b, std::uint32_t ss, volume& v) {
  v.ss = ss;
  if (le16(b, 11) != ss) return "its sector size " + std::to_string(le16(b, 11)) + " is not the disk's " + std::to_string(ss);
  std::uint64_t fasize = le16(b, 22);
  if (fasize == 0) fasize = le32(b, 36);
  v.fsize = static_cast<std::uint32_t>(fasize);
  v.n_fats = b[16];
  if (v.n_fats != 1 && v.n_fats != 2) return "it has " + std::to_string(v.n_fats) + " FATs, not 1 or 2";
  fasize *= v.n_fats;
  v.csize = b[13];
  if (v.csize == 0 || (v.csize & (v.csize - 1)) != 0) return std::to_string(v.csize) + " sectors a cluster is no power of 2";
  v.n_rootdir = le16(b, 17);
  if (v.n_rootdir % (ss / 32) != 0) return std::to_string(v.n_rootdir) + " root entries do not fill whole sectors";
  v.tsect = le16(b, 19);
  if (v.tsect == 0) v.tsect = le32(b, 32);
  v.nrsv = le16(b, 14);
  if (v.nrsv == 0) return "it has no reserved sector";
  const std::uint64_t sysect = v.nrsv + fasize + v.n_rootdir / (ss / 32);
  if (v.tsect < sysect) {
    return "its " + std::to_string(v.tsect) + " sectors do not hold the " + std::to_string(sysect) + " before the data";
  }
  const std::uint64_t nclst = (v.tsect - sysect) / v.csize;
  if (nclst == 0) return "it has no cluster";
  if (nclst > max_fat32) return std::to_string(nclst) + " clusters are too many for FAT32";
  v.type = nclst <= max_fat12 ? 12 : nclst <= max_fat16 ? 16 : 32;
  v.n_fatent = static_cast<std::uint32_t>(nclst + 2);
  v.fatbase = v.nrsv;
  v.database = sysect;
  std::uint64_t szbfat = 0;
  if (v.type == 32) {
    if (le16(b, 42) != 0) return "its FAT32 version " + hex_0x(le16(b, 42)) + " is not 0.0";
    if (v.n_rootdir != 0) return "a FAT32 volume has " + std::to_string(v.n_rootdir) + " root entries, not 0";
    v.dirbase = le32(b, 44);
    szbfat = std::uint64_t{v.n_fatent} * 4;
  } else {
    if (v.n_rootdir == 0) return "a FAT" + std::to_string(v.type) + " volume has no root entry";
    v.dirbase = v.fatbase + fasize;
    szbfat = v.type == 16 ? std::uint64_t{v.n_fatent} * 2 : std::uint64_t{v.n_fatent} * 3 / 2 + (v.n_fatent & 1);
  }
  if (v.fsize < (szbfat + ss - 1) / ss) {
    return "its FAT of " + std::to_string(v.fsize) + " sectors cannot hold " + std::to_string(v.n_fatent) + " entries";
  }
  return "";
}

// A volume found by find_volume: the boot sector, and what the mount made of it.
struct found_volume {
  volume v;
  std::string refusal;  // why the mount refuses it, "" where it mounts
};

// find_volume: a FAT boot sector at the start of the space, else the first of an MBR's
// four partitions that starts with one. The MBR counts in the disk's sectors, which the
// volume's own sector size must equal: 512 or 4096 (the layer's CONFIG_WL_SECTOR_SIZE).
std::optional<found_volume> find_volume(const space& s) {
  std::array<std::uint8_t, 512> b;
  if (!s.read(0, b)) return std::nullopt;
  auto try_at = [&](std::uint64_t at, int part, std::optional<std::uint32_t> unit) -> std::optional<found_volume> {
    std::array<std::uint8_t, 512> vbr;
    if (!s.read(at, vbr) || check_fs(vbr) != sector_kind::fat) return std::nullopt;
    found_volume f;
    f.v.base = at;
    f.v.mbr_partition = part;
    f.v.signed_ = le16(vbr, 510) == 0xAA55;
    const std::uint32_t bps = le16(vbr, 11);
    if (unit && bps != *unit) return std::nullopt;
    // The disk's sector: the layer's 512 or 4096, else (diskio_rawflash) the boot sector's own.
    const bool proper = (bps & (bps - 1)) == 0 && bps >= 512 && bps <= 4096;
    const std::uint32_t ss = s.levelled() && bps != 512 && bps != 4096 ? 4096 : bps;
    f.refusal = proper || s.levelled() ? mount(vbr, ss, f.v)
                                       : "its sector size " + std::to_string(bps) + " is no power of 2 from 512 to 4096";
    return f;
  };
  const sector_kind kind = check_fs(b);
  if (kind == sector_kind::fat) return try_at(0, 0, std::nullopt);
  if (kind != sector_kind::boot_sector) return std::nullopt;
  for (int i = 0; i < 4; ++i) {
    const std::uint32_t lba = le32(b, 446 + 16 * i + 8);
    if (lba == 0) continue;
    for (const std::uint32_t unit : {512u, 4096u}) {
      if (auto f = try_at(std::uint64_t{lba} * unit, i + 1, unit)) return f;
    }
  }
  return std::nullopt;
}

// Seconds since the epoch of a FAT date and time, taken as UTC: FAT keeps local time
// without its zone. nullopt for a date or time no clock gives (a month 0, hour 24, ...).
std::optional<std::int64_t> fat_time(std::uint16_t date, std::uint16_t time) {
  const int year = 1980 + (date >> 9), month = (date >> 5) & 15, day = date & 31;
  const int hour = time >> 11, minute = (time >> 5) & 63, second = (time & 31) * 2;
  static constexpr int days_in[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  if (month < 1 || month > 12 || day < 1 || day > days_in[month - 1] + (month == 2 && leap ? 1 : 0) || hour > 23 ||
      minute > 59 || second > 59) {
    return std::nullopt;
  }
  // Days from 1970-01-01 to the date (the civil-from-days algorithm run backwards).
  const int y = year - (month <= 2 ? 1 : 0);
  const int era = y / 400;
  const int yoe = y - era * 400;
  const int doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const std::int64_t days = std::int64_t{era} * 146097 + doe - 719468;
  return days * 86400 + hour * 3600 + minute * 60 + second;
}

// put_utf: one UTF-16 unit, or a surrogate pair in hs << 16 | wc, as UTF-8 into out, which
// may grow to limit bytes; false for a broken pair or no room.
bool put_utf8(std::uint32_t chr, std::string& out, std::size_t limit) {
  auto room = [&](std::size_t n) { return out.size() + n <= limit; };
  if (chr < 0x80) {
    if (!room(1)) return false;
    out += static_cast<char>(chr);
  } else if (chr < 0x800) {
    if (!room(2)) return false;
    out += static_cast<char>(0xC0 | (chr >> 6));
    out += static_cast<char>(0x80 | (chr & 0x3F));
  } else if (chr < 0x10000) {
    if (!room(3) || (chr >= 0xD800 && chr <= 0xDFFF)) return false;
    out += static_cast<char>(0xE0 | (chr >> 12));
    out += static_cast<char>(0x80 | ((chr >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (chr & 0x3F));
  } else {
    if (!room(4)) return false;
    const std::uint32_t hi = (chr >> 16) - 0xD800;
    const std::uint32_t lo = (chr & 0xFFFF) - 0xDC00;
    if (hi >= 0x400 || lo >= 0x400) return false;
    const std::uint32_t c = (hi << 10 | lo) + 0x10000;
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return true;
}

bool is_surrogate(std::uint16_t c) { return c >= 0xD800 && c <= 0xDFFF; }

// get_fileinfo's name of an entry: its long name where a valid one came before it and
// converts, else the 8.3 name with its case flags (DIR_NTres 0x08 the body, 0x10 the
// extension in lower case). "" where neither gives a name (FatFs shows such an entry as "?").
std::string entry_name(std::span<const std::uint8_t> e, const std::uint16_t* lfn) {
  if (lfn != nullptr) {
    std::string name;
    std::uint16_t hs = 0;
    bool ok = true;
    for (std::size_t i = 0; i <= lfn_units && lfn[i] != 0; ++i) {
      const std::uint16_t wc = lfn[i];
      if (hs == 0 && is_surrogate(wc)) {
        hs = wc;
        continue;
      }
      if (!put_utf8(std::uint32_t{hs} << 16 | wc, name, lfn_bytes)) {
        ok = false;
        break;
      }
      hs = 0;
    }
    if (ok && hs == 0 && !name.empty()) return name;
  }
  std::string alt;
  for (std::size_t si = 0; si < 11;) {
    std::uint8_t c = e[si++];
    if (c == ' ') continue;
    if (c == 0x05) c = 0xE5;  // RDDEM: a name that starts with E5 keeps it as 05
    if (si == 9 && alt.size() < sfn_bytes) alt += '.';
    const std::uint16_t wc = c < 0x80 ? c : cp437[c - 0x80];
    if (wc == 0 || !put_utf8(wc, alt, sfn_bytes)) return "";
  }
  std::uint8_t lower = 0x08;
  for (char& c : alt) {
    if (c == '.') lower = 0x10;
    if (c >= 'A' && c <= 'Z' && (e[12] & lower) != 0) c = static_cast<char>(c + 0x20);
  }
  return alt;
}

std::uint8_t sum_sfn(std::span<const std::uint8_t> e) {
  std::uint8_t sum = 0;
  for (std::size_t i = 0; i < 11; ++i) sum = static_cast<std::uint8_t>((sum >> 1) + (sum << 7) + e[i]);
  return sum;
}

// pick_lfn: an LFN entry's 13 units into their place in the name; false where it is no
// valid part of one.
bool pick_lfn(std::uint16_t* lfn, std::span<const std::uint8_t> e) {
  static constexpr std::size_t at[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
  if (le16(e, 26) != 0) return false;
  const int order = (e[0] & ~0x40) - 1;
  if (order < 0) return false;
  std::size_t i = static_cast<std::size_t>(order) * 13;
  std::uint16_t wc = 1;
  for (const std::size_t offset : at) {
    const std::uint16_t uc = le16(e, offset);
    if (wc != 0) {
      if (i >= lfn_units + 1) return false;
      lfn[i++] = wc = uc;
    } else if (uc != 0xFFFF) {
      return false;
    }
  }
  if ((e[0] & 0x40) != 0 && wc != 0) {
    if (i >= lfn_units + 1) return false;
    lfn[i] = 0;
  }
  return true;
}

struct dir_entry {
  std::string name;
  bool directory = false;
  std::uint32_t cluster = 0;
  std::uint32_t size = 0;
  std::optional<std::int64_t> mtime;
};

// dir_read and get_fileinfo over a folder's bytes: its files and folders in order, up to
// the first entry that starts with 0; deleted entries (E5), dot entries and volume labels
// skipped, with any long-name entries before them.
std::vector<dir_entry> read_entries(std::span<const std::uint8_t> bytes, bool fat32, std::size_t& nameless) {
  std::vector<dir_entry> out;
  std::array<std::uint16_t, lfn_units + 2> lfn{};
  std::uint8_t ord = 0xFF, sum = 0xFF;
  for (std::size_t at = 0; at + 32 <= bytes.size(); at += 32) {
    const std::span<const std::uint8_t> e = bytes.subspan(at, 32);
    std::uint8_t b = e[0];
    if (b == 0) break;
    const std::uint8_t attr = e[11] & 0x3F;
    if (b == 0xE5 || b == '.' || (attr & ~0x20) == 0x08) {
      ord = 0xFF;
      continue;
    }
    if (attr == 0x0F) {
      if ((b & 0x40) != 0) {
        sum = e[13];
        b = static_cast<std::uint8_t>(b & ~0x40);
        ord = b;
      }
      ord = b == ord && sum == e[13] && pick_lfn(lfn.data(), e) ? static_cast<std::uint8_t>(ord - 1) : 0xFF;
      continue;
    }
    const bool has_lfn = ord == 0 && sum == sum_sfn(e);
    ord = 0xFF;
    sum = 0xFF;
    dir_entry d;
    d.name = entry_name(e, has_lfn ? lfn.data() : nullptr);
    if (d.name.empty()) {
      ++nameless;
      continue;
    }
    d.directory = (attr & 0x10) != 0;
    d.cluster = le16(e, 26) | (fat32 ? std::uint32_t{le16(e, 20)} << 16 : 0);
    d.size = d.directory ? 0 : le32(e, 28);
    d.mtime = fat_time(le16(e, 24), le16(e, 22));
    out.push_back(std::move(d));
  }
  return out;
}

// Reads one volume's folders and files through its FAT.
class volume_reader {
 public:
  volume_reader(const space& s, const volume& v, filesystem& fs) : s_(s), v_(v), fs_(fs) {}

  void run() {
    load_fat();
    count_free();
    if (s_.size() < v_.end()) {
      problem("fat.cut", "the volume ends at " + hex_0x(v_.end()) + " of the " + space_name() + ", which holds " +
                             hex_0x(s_.size()) + " bytes");
    }
    budget_ = 2 * std::uint64_t{v_.n_fatent} + 1024;
    read_tree();
    std::sort(fs_.nodes.begin(), fs_.nodes.end(), [](const fs_node& a, const fs_node& b) { return a.path < b.path; });
    for (const auto& [code, more] : suppressed_) {
      fs_.problems.push_back({code, std::to_string(more) + " more like the above"});
    }
  }

 private:
  enum class link { next, end, free, reserved, bad, out_of_range, unreadable };

  std::string space_name() const { return s_.levelled() ? "wear-levelled space" : "partition"; }

  void problem(const std::string& code, std::string text) {
    if (++per_code_[code] > max_problems_per_code) {
      ++suppressed_[code];
      return;
    }
    fs_.problems.push_back({code, std::move(text)});
  }

  // The first FAT, as far as the space holds it: FatFs reads no other.
  void load_fat() {
    const std::uint64_t entries = v_.n_fatent;
    const std::uint64_t needed = v_.type == 32 ? entries * 4 : v_.type == 16 ? entries * 2 : entries * 3 / 2 + (entries & 1);
    const std::uint64_t at = v_.base + v_.fatbase * v_.ss;
    const std::uint64_t can = at < s_.size() ? std::min(needed, s_.size() - at) : 0;
    fat_.resize(static_cast<std::size_t>(can));
    std::size_t loaded = 0;
    while (loaded < fat_.size()) {
      const std::size_t piece = std::min<std::size_t>(fat_.size() - loaded, 0x10000);
      if (!s_.read(at + loaded, std::span(fat_).subspan(loaded, piece))) break;
      loaded += piece;
    }
    fat_.resize(loaded);
    const std::uint64_t known = v_.type == 32 ? loaded / 4 : v_.type == 16 ? loaded / 2 : loaded * 2 / 3;
    known_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(known, entries));
    stamp_.assign(known_, 0);
    owner_.assign(known_, 0);
  }

  // get_fat: the entry of cluster c, 2 <= c < n_fatent.
  std::uint32_t entry(std::uint32_t c) const {
    if (v_.type == 32) return le32(fat_, std::size_t{c} * 4) & 0x0FFFFFFF;
    if (v_.type == 16) return le16(fat_, std::size_t{c} * 2);
    const std::uint16_t w = le16(fat_, std::size_t{c} + c / 2);
    return (c & 1) != 0 ? w >> 4 : w & 0xFFF;
  }

  link follow(std::uint32_t c, std::uint32_t& next) const {
    if (c >= known_) return link::unreadable;
    next = entry(c);
    const std::uint32_t eoc = v_.type == 32 ? 0x0FFFFFF8 : v_.type == 16 ? 0xFFF8 : 0xFF8;
    if (next == 0) return link::free;
    if (next == 1) return link::reserved;
    if (next >= eoc) return link::end;
    if (next == eoc - 1) return link::bad;
    if (next >= v_.n_fatent) return link::out_of_range;
    return link::next;
  }

  void count_free() {
    std::uint64_t free = 0, known = 0;
    for (std::uint32_t c = 2; c < known_; ++c) {
      ++known;
      if (entry(c) == 0) ++free;
    }
    fs_.bytes_free = free * v_.cluster_bytes();
    fs_.bytes_used = (known - free) * v_.cluster_bytes();
  }

  std::uint64_t cluster_at(std::uint32_t c) const { return v_.base + (v_.database + std::uint64_t{c - 2} * v_.csize) * v_.ss; }

  // One chain from first: the runs of its first `wanted` bytes (a folder's: all of its
  // clusters', up to MAX_DIR), marking its clusters as this chain's, and what is wrong with it.
  struct chain {
    std::vector<fs_extent> extents;
    std::uint64_t bytes = 0;  // in extents
  };

  chain walk(std::uint32_t first, std::optional<std::uint64_t> wanted, const std::string& name) {
    chain ch;
    const std::string path = printable(name);  // as problems show it
    const std::uint32_t id = static_cast<std::uint32_t>(paths_.size() + 1);
    paths_.push_back(path);
    const std::uint64_t cbytes = v_.cluster_bytes();
    const std::uint64_t limit = wanted ? *wanted : max_dir_bytes;
    // Where the bytes stop short of wanted, said with the problem that stops them.
    auto short_of = [&]() { return wanted && ch.bytes < *wanted ? truncated(ch.bytes, *wanted) : std::string(); };
    if (first == 0) {
      if (wanted && *wanted > 0) problem("fat.chain-short", path + ": has no cluster" + short_of());
      return ch;
    }
    if (first < 2 || first >= v_.n_fatent) {
      problem("fat.cluster-out-of-range", path + ": starts at cluster " + std::to_string(first) + ", not in 2 to " +
                                              std::to_string(v_.n_fatent - 1) + short_of());
      return ch;
    }
    bool said = false;  // a problem of this chain was named
    bool crossed = false;
    std::uint64_t clusters = 0;
    for (std::uint32_t c = first;;) {
      if (budget_ == 0) {
        out_of_budget();
        return ch;
      }
      --budget_;
      if (c < known_) {
        if (stamp_[c] == id) {
          problem("fat.chain-cycle", path + ": its chain comes back to cluster " + std::to_string(c) + short_of());
          said = true;
          break;
        }
        stamp_[c] = id;
        if (owner_[c] == 0) {
          owner_[c] = id;
        } else if (!crossed) {
          crossed = true;
          problem("fat.crossed-chains", path + ": cluster " + std::to_string(c) + " is also in the chain of " +
                                            paths_[owner_[c] - 1]);
        }
      }
      ++clusters;
      if (ch.bytes < limit) {
        const std::uint64_t take = std::min(cbytes, limit - ch.bytes);
        if (!s_.locate(cluster_at(c), take, ch.extents)) {
          problem("fat.cut", path + ": cluster " + std::to_string(c) + " at " + hex_0x(cluster_at(c)) + " of the " +
                                 space_name() + " lies past its end" + short_of());
          return ch;
        }
        ch.bytes += take;
      } else if (!wanted) {
        break;  // a folder is read no further than MAX_DIR, nor its chain followed
      }
      std::uint32_t next = 0;
      const link l = follow(c, next);
      if (l == link::next) {
        c = next;
        continue;
      }
      if (l == link::end) break;
      const bool past = wanted && ch.bytes >= *wanted;
      const std::string why = l == link::unreadable ? "lies past the " + space_name() + "'s end"
                              : l == link::free     ? "is marked free"
                              : l == link::reserved ? "holds the reserved value 1"
                              : l == link::bad      ? "is marked bad"
                                                    : "points to cluster " + std::to_string(next) + ", not in 2 to " +
                                                      std::to_string(v_.n_fatent - 1);
      const std::string code = l == link::unreadable     ? "fat.cut"
                               : l == link::out_of_range ? "fat.cluster-out-of-range"
                               : past                    ? "fat.chain-long"
                                                         : "fat.chain-short";
      problem(code, path + ": the FAT entry of cluster " + std::to_string(c) + " " + why +
                        (past ? ", past its " + std::to_string(*wanted) + " bytes, where the chain should end" : short_of()));
      said = true;
      break;
    }
    if (said || !wanted) return ch;
    if (ch.bytes < *wanted) {
      problem("fat.chain-short", path + ": its chain ends after " + std::to_string(clusters) + " clusters" + short_of());
    } else if (clusters > (*wanted + cbytes - 1) / cbytes) {
      problem("fat.chain-long", path + ": its chain has " + std::to_string(clusters) + " clusters for " +
                                    std::to_string(*wanted) + " bytes");
    }
    return ch;
  }

  std::string truncated(std::uint64_t have, std::uint64_t size) const {
    return ": read as its first " + std::to_string(have) + " of " + std::to_string(size) + " bytes";
  }

  void out_of_budget() {
    if (budget_spent_) return;
    budget_spent_ = true;
    problem("fat.crossed-chains", "the chains cross so often that no more are followed");
  }

  // A folder's bytes: the root's fixed sectors on FAT12 and FAT16, else its chain.
  std::vector<std::uint8_t> folder_bytes(std::optional<std::uint32_t> cluster, const std::string& path) {
    std::vector<fs_extent> runs;
    if (!cluster) {
      const std::uint64_t at = v_.base + v_.dirbase * v_.ss;
      for (std::uint64_t done = 0; done < std::uint64_t{v_.n_rootdir} * 32; done += v_.ss) {
        if (!s_.locate(at + done, v_.ss, runs)) {
          problem("fat.cut", "the root folder's sector at " + hex_0x(at + done) + " lies past the " + space_name() + "'s end");
          break;
        }
      }
    } else {
      runs = walk(*cluster, std::nullopt, path.empty() ? "/" : path).extents;
    }
    std::uint64_t total = 0;
    for (const fs_extent& r : runs) total += r.length;
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(total));
    std::size_t done = 0;
    for (const fs_extent& r : runs) {
      s_.partition().read(r.offset, std::span(bytes).subspan(done, static_cast<std::size_t>(r.length)));
      done += static_cast<std::size_t>(r.length);
    }
    return bytes;
  }

  // The tree from the root, a folder at a time from an explicit stack, each folder's
  // subfolders read in their order after it.
  void read_tree() {
    struct pending {
      std::string path;  // "" for the root
      std::optional<std::uint32_t> cluster;
      std::size_t depth;
    };
    std::vector<pending> stack;
    std::set<std::uint32_t> folders;
    if (v_.type == 32) {
      stack.push_back({"", static_cast<std::uint32_t>(v_.dirbase), 0});
      folders.insert(static_cast<std::uint32_t>(v_.dirbase));
    } else {
      stack.push_back({"", std::nullopt, 0});
    }
    while (!stack.empty() && !budget_spent_) {
      const pending p = std::move(stack.back());
      stack.pop_back();
      const std::string shown = printable(p.path.empty() ? "/" : p.path);
      std::size_t nameless = 0;
      const std::vector<dir_entry> entries = read_entries(folder_bytes(p.cluster, p.path), v_.type == 32, nameless);
      if (nameless > 0) {
        problem("fat.bad-name", shown + ": " + std::to_string(nameless) + " entries have no name FatFs can give");
      }
      std::vector<pending> subfolders;
      std::set<std::string> names;
      for (const dir_entry& d : entries) {
        const std::string path = p.path + "/" + d.name;
        if (d.name == "." || d.name == ".." || d.name.find('/') != std::string::npos) {
          problem("fat.bad-name", shown + ": the name \"" + printable(d.name) + "\" is no file name");
          continue;
        }
        if (!names.insert(d.name).second) {
          problem("fat.duplicate-name", printable(path) + ": a second entry of this name, left out");
          continue;
        }
        if (path.size() > max_path || path_bytes_ + path.size() > max_path_bytes) {
          problem("fat.too-deep", printable(path.substr(0, 64)) + "...: paths longer than " + std::to_string(max_path) +
                                      " bytes, or past " + std::to_string(max_path_bytes) + " bytes of them, are not read");
          continue;
        }
        path_bytes_ += path.size();
        fs_node n;
        n.path = path;
        n.directory = d.directory;
        n.mtime = d.mtime;
        if (d.directory) {
          fs_.nodes.push_back(std::move(n));
          if (d.cluster < 2 || d.cluster >= v_.n_fatent) {
            problem("fat.cluster-out-of-range", printable(path) + ": the folder starts at cluster " +
                                                    std::to_string(d.cluster) + ", not in 2 to " +
                                                    std::to_string(v_.n_fatent - 1));
          } else if (!folders.insert(d.cluster).second) {
            problem("fat.dir-cycle", printable(path) + ": its cluster " + std::to_string(d.cluster) +
                                         " is a folder already read");
          } else if (p.depth + 1 >= max_depth) {
            problem("fat.too-deep", printable(path) + ": folders deeper than " + std::to_string(max_depth) +
                                        " are not read");
          } else {
            subfolders.push_back({path, d.cluster, p.depth + 1});
          }
          continue;
        }
        // A file whose chain breaks keeps its size, its extents the bytes read up to the break.
        n.size = d.size;
        n.extents = walk(d.cluster, d.size, path).extents;
        fs_.nodes.push_back(std::move(n));
        if (budget_spent_) break;
      }
      stack.insert(stack.end(), std::make_move_iterator(subfolders.rbegin()), std::make_move_iterator(subfolders.rend()));
    }
  }

  const space& s_;
  const volume& v_;
  filesystem& fs_;
  std::vector<std::uint8_t> fat_;
  std::uint32_t known_ = 0;  // clusters whose FAT entry was read
  std::vector<std::uint32_t> stamp_;  // the last chain that passed each cluster
  std::vector<std::uint32_t> owner_;  // the first chain that passed it
  std::vector<std::string> paths_;    // each chain's path
  std::uint64_t budget_ = 0;          // clusters left to follow
  bool budget_spent_ = false;
  std::uint64_t path_bytes_ = 0;      // in the nodes' paths
  std::map<std::string, std::size_t> per_code_;
  std::map<std::string, std::size_t> suppressed_;
};

}  // namespace

namespace {

std::string map_text(const std::pair<wl_map, std::string>& m) {
  return "(" + m.second + ": dummy page " + std::to_string(m.first.dummy_page) + ", move count " +
         std::to_string(m.first.move_count) + ")";
}

// The filesystem of a volume found in s; wl and map_index say which of the layer's maps.
filesystem describe(space s, const found_volume& f, const wear_levelling* wl, std::size_t map_index) {
  filesystem fs;
  fs.format = "fat";
  const volume& v = f.v;
  if (wl != nullptr) {
    fs.problems = wl->problems;
    if (map_index > 0) {
      fs.problems.push_back({"fat.wl-map", "the mount's map " + map_text(wl->maps[0]) +
                                               " finds no FAT boot sector; read with the map " + map_text(wl->maps[map_index])});
    }
  }
  std::vector<fs_extent> at;
  s.locate(v.base, 1, at);
  if (!f.refusal.empty()) {
    fs.problems.push_back({"fat.bad-boot-sector", "the boot sector at " + hex_0x(at.empty() ? 0 : at.front().offset) +
                                                      " does not add up, and FatFs mounts no volume: " + f.refusal});
    return fs;
  }
  fs.version = "FAT" + std::to_string(v.type);
  fs.geometry = {{"bytes_per_sector", v.ss},    {"sectors_per_cluster", v.csize}, {"reserved_sectors", v.nrsv},
                 {"fats", v.n_fats},            {"sectors_per_fat", v.fsize},     {"root_entries", v.n_rootdir},
                 {"total_sectors", v.tsect},    {"clusters", v.n_fatent - 2}};
  if (v.mbr_partition != 0) {
    fs.geometry.emplace_back("mbr_partition", v.mbr_partition);
    fs.geometry.emplace_back("volume_offset", v.base);
  }
  if (s.levelled()) {
    const wl_layout& l = s.layout();
    // Safe mode (CONFIG_WL_SECTOR_MODE_SAFE, 512-byte sectors) keeps its last two sectors
    // from the volume that FatFs formats over the rest.
    const bool safe = v.ss == 512 && v.end() + std::uint64_t{wl_safe_sectors} * l.page_size <= l.space_size;
    fs.geometry.insert(fs.geometry.end(), {{"wl_size", l.space_size},
                                           {"wl_page_size", l.page_size},
                                           {"wl_dummy_page", s.map().dummy_page},
                                           {"wl_move_count", s.map().move_count},
                                           {"wl_safe_mode", safe ? 1 : 0}});
    if (safe) {
      const auto pending = read_wl_pending_write(s.partition(), l, s.map(), v.ss);
      if (pending) {
        fs.problems.push_back(
            {"fat.wl-pending-write",
             "a write to sector " + std::to_string(pending->sector) + " of the wear-levelled space was cut: the mount restores " +
                 std::to_string(l.page_size / v.ss - pending->count) + " of its FAT sectors from the dump sector and erases " +
                 std::to_string(pending->count) + " from " + std::to_string(pending->first)});
        s.set_pending(pending, v.ss);
      }
    }
  }
  volume_reader(s, v, fs).run();
  return fs;
}

// A volume that FatFs would mount, or a signed boot sector it refuses: an unsigned one that
// does not add up is taken for other bytes.
std::optional<found_volume> fat_in(const space& s) {
  std::optional<found_volume> f = find_volume(s);
  if (f && !f->refusal.empty() && !f->v.signed_) return std::nullopt;
  return f;
}

}  // namespace

std::optional<filesystem> read_fat(const reader& partition) {
  const std::optional<wl_layout> layout = wl_layout_of(partition);
  std::optional<wear_levelling> wl;
  if (layout) {
    wl = read_wear_levelling(partition, *layout);
    if (wl->state_found) {
      for (std::size_t i = 0; i < wl->maps.size(); ++i) {
        const space s(partition, *layout, wl->maps[i].first);
        if (const auto f = fat_in(s)) return describe(s, *f, &*wl, i);
      }
    }
  }
  const space raw(partition);
  if (const auto f = fat_in(raw)) return describe(raw, *f, nullptr, 0);
  if (wl && !wl->state_found) {
    const space s(partition, *layout, wl->maps.front().first);
    if (const auto f = fat_in(s)) return describe(s, *f, &*wl, 0);
  }
  return std::nullopt;
}

}  // namespace flashimg
