// SPIFFS, as pellepl/spiffs lays it out (ESP-IDF's spiffs component, the ESP8266 and ESP32
// Arduino cores, mkspiffs and spiffsgen.py): blocks that open with object lookup pages, one
// 16-bit object id per page of the block, then pages that each open with a 5-byte header
// (object id, span index, flags). An object is its index pages (the id with the top bit set;
// span 0 is the header, with size, type and name) and its data pages (span k holds bytes
// k * 251 on).
//
// Nothing on flash records the geometry, so each layout the builds use is tried and judged by
// what its mount would make of the bytes: a wrong metadata length or table alignment still
// lists the files but every read fails, and a wrong block size sees pages where its lookup
// says there are none. Only the magic with the length in it pins the block count.
#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/quoting.h"
#include "formats/filesystem.h"

namespace flashimg {

namespace {

constexpr std::uint64_t page_size = 256;
constexpr std::uint64_t page_header_bytes = 5;
constexpr std::uint64_t data_bytes = page_size - page_header_bytes;
constexpr std::uint64_t name_length = 32;
// A page index is 16 bits and 0xFFFF means none: ESP-IDF refuses a partition of more pages.
constexpr std::uint64_t max_pages = 0xFFFF;

constexpr std::uint16_t id_free = 0xFFFF;
constexpr std::uint16_t id_deleted = 0x0000;
constexpr std::uint16_t id_index = 0x8000;  // set in the id of an index page, in its header and lookup
constexpr std::uint16_t no_page = 0xFFFF;
constexpr std::uint32_t undefined_length = 0xFFFFFFFF;  // a file created and never written
constexpr std::uint16_t magic_base = (0x20140529 ^ page_size) & 0xFFFF;

// Page header flags (SPIFFS_PH_FLAG_*): erased flash has them all set, and each is cleared
// to say yes.
constexpr std::uint8_t flag_used = 0x01;    // clear: the page is written
constexpr std::uint8_t flag_final = 0x02;   // clear: the write finished
constexpr std::uint8_t flag_index = 0x04;   // clear: an index page, set: a data page
constexpr std::uint8_t flag_ixdele = 0x40;  // clear: the object's header is being deleted
constexpr std::uint8_t flag_delet = 0x80;   // clear: the page is deleted

bool written(std::uint8_t f) { return (f & flag_used) == 0; }
bool finished(std::uint8_t f) { return (f & flag_final) == 0; }
bool deleted(std::uint8_t f) { return (f & flag_delet) == 0; }
bool index_flagged(std::uint8_t f) { return (f & flag_index) == 0; }
// SPIFFS_VALIDATE_DATA and SPIFFS_VALIDATE_OBJIX, the flags a read accepts.
bool live_data(std::uint8_t f) { return written(f) && finished(f) && !deleted(f) && !index_flagged(f); }
bool live_index(std::uint8_t f) { return written(f) && finished(f) && !deleted(f) && index_flagged(f); }

// How many problems a filesystem keeps in full; the rest are counted.
constexpr std::size_t problems_kept = 100;

struct page_entry {
  std::uint16_t lookup = id_free;  // what the block's lookup gives for the page
  std::uint16_t id = 0xFFFF;
  std::uint16_t span = 0xFFFF;
  std::uint8_t flags = 0xFF;
  bool erased = true;  // every byte 0xFF
};

// The problems of one reading. While layouts are judged only their number matters, so the
// text is made only where it is kept.
class problem_list {
 public:
  explicit problem_list(bool record) : record_(record) {}
  template <class Text>
  void add(const char* code, const Text& text) {
    ++count_;
    if (record_ && kept_.size() < problems_kept) kept_.push_back({code, text()});
  }
  std::uint64_t count() const { return count_; }
  std::vector<fs_problem> take() { return std::move(kept_); }

 private:
  bool record_;
  std::uint64_t count_ = 0;
  std::vector<fs_problem> kept_;
};

// How the blocks of one block size lie: the lookup pages fill as many pages as the block's
// page ids need.
struct block_shape {
  std::uint64_t block_size;
  std::uint64_t pages_per_block() const { return block_size / page_size; }
  std::uint64_t lookup_pages() const { return std::max<std::uint64_t>(1, pages_per_block() * 2 / page_size); }
  std::uint64_t entries() const { return pages_per_block() - lookup_pages(); }
  std::uint64_t slots() const { return lookup_pages() * page_size / 2; }
  // The last two slots of the lookup pages: the magic, then the erase count.
  std::uint64_t magic_at() const { return lookup_pages() * page_size - 4; }
  bool lookup_page(std::uint64_t pix) const { return pix % pages_per_block() < lookup_pages(); }
};

enum class magic_kind { none, plain, with_length };

// What the blocks of one block size hold, before any index table is read.
struct block_scan {
  block_shape shape{4096};
  std::uint64_t fs_blocks = 0;  // as the mount counts them
  std::uint64_t blocks = 0;     // of them, those the range holds
  magic_kind magic = magic_kind::none;
  std::vector<page_entry> pages;          // every page of the blocks read, lookup pages too
  std::vector<std::uint32_t> index_slot;  // for each page, its copy in index_bytes, or none
  std::vector<std::uint8_t> index_bytes;  // written, undeleted index pages
  // The first live index page of each (object id, span), in lookup order, as
  // spiffs_obj_lu_find_id_and_span finds it.
  std::map<std::uint32_t, std::uint16_t> index_of;
  std::uint64_t misfits = 0;  // blocks and pages this block size does not fit, that no check names
  std::uint64_t used = 0, deleted = 0, free = 0;
  problem_list problems{false};

  std::uint64_t fs_pages() const { return fs_blocks * shape.pages_per_block(); }
  std::uint64_t pages_read() const { return blocks * shape.pages_per_block(); }
  const std::uint8_t* index_page(std::uint64_t pix) const {
    return index_slot[pix] == no_slot ? nullptr : index_bytes.data() + std::uint64_t{index_slot[pix]} * page_size;
  }
  static constexpr std::uint32_t no_slot = 0xFFFFFFFF;
};

std::uint32_t key(std::uint16_t id, std::uint16_t span) { return (std::uint32_t{id} << 16) | span; }

std::string hex16(std::uint64_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%04x", static_cast<unsigned>(value & 0xFFFF));
  return text;
}

class page_namer {
 public:
  explicit page_namer(std::uint64_t base) : base_(base) {}
  // "page 37 (0x2500)": the page and its flash address.
  std::string operator()(std::uint64_t pix) const {
    return "page " + std::to_string(pix) + " (" + hex_0x(base_ + pix * page_size) + ")";
  }

 private:
  std::uint64_t base_;
};

std::uint16_t magic_for(magic_kind kind, std::uint64_t fs_blocks, std::uint64_t bix) {
  if (kind == magic_kind::plain) return magic_base;
  return static_cast<std::uint16_t>(magic_base ^ ((fs_blocks - bix) & 0xFFFF));
}

// spiffs_probe: the block count the first three blocks' magic gives, allowing for one of
// them caught in an erase.
std::optional<std::uint64_t> probed_blocks(const std::vector<std::uint16_t>& magic) {
  if (magic.size() < 3) return std::nullopt;
  const auto count = [&](std::size_t b) { return static_cast<std::uint16_t>(magic[b] ^ magic_base); };
  const auto step = [](std::uint16_t a, std::uint16_t b) { return static_cast<std::uint16_t>(a - b); };
  std::uint64_t blocks = 0;
  if (magic[0] == 0xFFFF && step(count(1), count(2)) == 1) {
    blocks = std::uint64_t{count(1)} + 1;
  } else if ((magic[1] == 0xFFFF && step(count(0), count(2)) == 2) ||
             (magic[2] == 0xFFFF && step(count(0), count(1)) == 1) ||
             (step(count(0), count(1)) == 1 && step(count(1), count(2)) == 1)) {
    blocks = count(0);
  }
  if (blocks < 3) return std::nullopt;
  return blocks;
}

// Whether the lookup slots past the block's entries are erased, as SPIFFS never writes them
// (the magic and the erase count aside).
bool lookup_tail_erased(const block_shape& s, std::span<const std::uint8_t> lookup) {
  const std::uint64_t end = s.magic_at();
  for (std::uint64_t at = s.entries() * 2; at < end; ++at) {
    if (lookup[at] != 0xFF) return false;
  }
  return true;
}

bool all_erased(std::span<const std::uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0xFF; });
}

// Reads the blocks of one block size, or nullopt where they cannot be SPIFFS of that size:
// more than one block whose lookup is written past its entries (one may be caught in an
// erase, as the mount allows). The first blocks are looked at before the rest are read.
std::optional<block_scan> scan_blocks(const reader& r, std::uint64_t block_size, bool record) {
  block_scan s;
  s.shape = {block_size};
  s.problems = problem_list(record);
  const block_shape& shape = s.shape;
  const std::uint64_t range_blocks = (r.end() - r.begin()) / block_size;
  if (range_blocks < 2 || range_blocks * shape.pages_per_block() > max_pages) return std::nullopt;
  const std::uint64_t lookup_bytes = shape.lookup_pages() * page_size;

  std::vector<std::uint8_t> lookup(lookup_bytes);
  std::uint64_t untidy = 0;
  for (std::uint64_t b = 0; b < std::min<std::uint64_t>(range_blocks, 4); ++b) {
    r.read(r.begin() + b * block_size, lookup);
    if (!lookup_tail_erased(shape, lookup) && ++untidy > 1) return std::nullopt;
  }

  // The lookups alone first: erased flash, or anything else with no magic and no page in
  // use, needs no more reading.
  std::vector<std::uint16_t> magic(range_blocks);
  bool in_use = false;
  for (std::uint64_t b = 0; b < range_blocks; ++b) {
    r.read(r.begin() + b * block_size, lookup);
    magic[b] = le16(lookup, shape.magic_at());
    for (std::uint64_t e = 0; e < shape.entries() && !in_use; ++e) {
      const std::uint16_t id = le16(lookup, 2 * e);
      in_use = id != id_free && id != id_deleted;
    }
  }
  const auto fits = [&](magic_kind kind, std::uint64_t fs_blocks) {
    std::uint64_t missing = 0;
    for (std::uint64_t b = 0; b < std::min(fs_blocks, range_blocks); ++b) {
      if (magic[b] != magic_for(kind, fs_blocks, b) && ++missing > 1) return false;
    }
    return true;
  };
  s.fs_blocks = range_blocks;
  if (fits(magic_kind::with_length, range_blocks)) {
    s.magic = magic_kind::with_length;
  } else if (const auto probed = probed_blocks(magic);
             probed && *probed * shape.pages_per_block() <= max_pages && fits(magic_kind::with_length, *probed)) {
    s.magic = magic_kind::with_length;
    s.fs_blocks = *probed;
  } else if (fits(magic_kind::plain, range_blocks)) {
    s.magic = magic_kind::plain;
  }
  s.blocks = std::min(s.fs_blocks, range_blocks);
  if (s.magic == magic_kind::none && !in_use) return std::nullopt;

  const page_namer name(r.begin());
  if (s.fs_blocks > range_blocks) {
    s.problems.add("spiffs.cut", [&] {
      return "the blocks' magic gives " + std::to_string(s.fs_blocks) + " blocks of " + std::to_string(block_size) +
             " bytes (" + hex_0x(s.fs_blocks * block_size) + "), the range holds " +
             hex_0x(r.end() - r.begin()) + ": what lies past " + hex_0x(r.begin() + s.blocks * block_size) +
             " is not read";
    });
  } else if (s.fs_blocks < range_blocks) {
    s.problems.add("spiffs.size-mismatch", [&] {
      return "the blocks' magic gives " + std::to_string(s.fs_blocks) + " blocks of " + std::to_string(block_size) +
             " bytes (" + hex_0x(s.fs_blocks * block_size) + ") in a range of " + hex_0x(r.end() - r.begin()) +
             ": a mount of the whole partition finds no filesystem (and formats it where asked to)";
    });
  }
  const std::uint64_t ppb = shape.pages_per_block();
  s.pages.resize(s.pages_read());
  s.index_slot.assign(s.pages_read(), block_scan::no_slot);
  std::vector<std::uint8_t> block(block_size);
  untidy = 0;
  for (std::uint64_t b = 0; b < s.blocks; ++b) {
    r.read(r.begin() + b * block_size, block);
    if (!lookup_tail_erased(shape, block)) ++untidy;
    for (std::uint64_t e = 0; e < shape.entries(); ++e) {
      const std::uint64_t pix = b * ppb + shape.lookup_pages() + e;
      const std::span<const std::uint8_t> bytes(block.data() + (pix - b * ppb) * page_size, page_size);
      page_entry& p = s.pages[pix];
      p.lookup = le16(block, 2 * e);
      p.id = le16(bytes, 0);
      p.span = le16(bytes, 2);
      p.flags = bytes[4];
      p.erased = p.id == 0xFFFF && p.span == 0xFFFF && p.flags == 0xFF && all_erased(bytes.subspan(5));
      if (written(p.flags) && !deleted(p.flags) && index_flagged(p.flags)) {
        s.index_slot[pix] = static_cast<std::uint32_t>(s.index_bytes.size() / page_size);
        s.index_bytes.insert(s.index_bytes.end(), bytes.begin(), bytes.end());
      }
    }
  }
  if (untidy > 1) return std::nullopt;
  s.misfits += untidy;

  if (s.magic == magic_kind::none) {
    // Most blocks carry a magic that two or more lack: built with the magic, then damaged.
    for (const magic_kind kind : {magic_kind::with_length, magic_kind::plain}) {
      std::uint64_t carry = 0;
      for (std::uint64_t b = 0; b < s.blocks; ++b) carry += magic[b] == magic_for(kind, s.fs_blocks, b) ? 1 : 0;
      if (carry < 2 || carry * 2 < s.blocks) continue;
      s.problems.add("spiffs.magic-missing", [&] {
        return std::to_string(s.blocks - carry) + " of the " + std::to_string(s.blocks) +
               " blocks lack the magic the others carry: a mount that checks it finds no filesystem "
               "(and formats it where asked to)";
      });
      break;
    }
  } else {
    for (std::uint64_t b = 0; b < s.blocks; ++b) {
      if (magic[b] == magic_for(s.magic, s.fs_blocks, b)) continue;
      s.problems.add("spiffs.block-without-magic", [&, b] {
        std::uint64_t pages_in_use = 0;
        for (std::uint64_t e = 0; e < shape.entries(); ++e) {
          const std::uint16_t id = s.pages[b * ppb + shape.lookup_pages() + e].lookup;
          pages_in_use += id != id_free && id != id_deleted ? 1 : 0;
        }
        return "block " + std::to_string(b) + " (" + hex_0x(r.begin() + b * block_size) +
               ") lacks the magic: the mount takes it for an erase cut short and erases it, with the " +
               std::to_string(pages_in_use) + " pages in use there";
      });
    }
  }


  // spiffs_lookup_consistency_check: each lookup entry against its page's header.
  for (std::uint64_t pix = 0; pix < s.pages_read(); ++pix) {
    if (shape.lookup_page(pix)) continue;
    const page_entry& p = s.pages[pix];
    // The header as the lookup entry's disagreement shows it.
    const auto header = [&] {
      return "object " + hex16(p.id) + ", span " + std::to_string(p.span) + ", flags " + hex_0x(p.flags);
    };
    const auto mismatch = [&](const auto& says) {
      s.problems.add("spiffs.lookup-mismatch", [&] { return name(pix) + ": " + says() + ": the check deletes the page"; });
    };
    if (p.lookup == id_free) {
      ++s.free;
      if (written(p.flags)) {
        mismatch([&] { return "the lookup gives it free, its header is written (" + header() + ")"; });
      } else if (!p.erased) {
        ++s.misfits;  // SPIFFS would write over it
      }
    } else if (p.lookup == id_deleted) {
      ++s.deleted;
      if (!deleted(p.flags)) {
        mismatch([&] { return "the lookup gives it deleted, its header does not (" + header() + ")"; });
      }
    } else {
      ++s.used;
      if ((p.id | id_index) != (p.lookup | id_index)) {
        mismatch([&] { return "the lookup gives object " + hex16(p.lookup) + ", its header " + header(); });
      } else if (((p.lookup & id_index) != 0) != index_flagged(p.flags)) {
        mismatch([&] {
          return std::string("the lookup gives ") + ((p.lookup & id_index) != 0 ? "an index" : "a data") +
                 " page, its header " + (index_flagged(p.flags) ? "an index" : "a data") + " page (" + header() + ")";
        });
      } else if (deleted(p.flags)) {
        mismatch([&] { return "the lookup gives object " + hex16(p.lookup) + ", its header is deleted (" + header() + ")"; });
      } else if (!finished(p.flags)) {
        s.problems.add("spiffs.unfinished-page", [&] {
          return name(pix) + " of object " + hex16(p.id) + ", span " + std::to_string(p.span) +
                 ", was never finished: the check keeps it only where an index refers to it";
        });
      }
    }
  }

  // The index pages a read finds by object id and span; spiffs_object_index_consistency_check's
  // headers left half deleted; and index pages whose object has no header.
  std::map<std::uint16_t, std::pair<std::uint64_t, std::uint64_t>> orphans;  // id: first page, pages
  for (std::uint64_t pix = 0; pix < s.pages_read(); ++pix) {
    const page_entry& p = s.pages[pix];
    if (shape.lookup_page(pix) || p.lookup == id_free || p.lookup == id_deleted || (p.lookup & id_index) == 0) continue;
    if (p.id != p.lookup || !written(p.flags) || !finished(p.flags) || deleted(p.flags)) continue;
    if (p.span == 0 && (p.flags & flag_ixdele) == 0) {
      s.problems.add("spiffs.half-deleted", [&] {
        return name(pix) + ": the header of object " + hex16(p.id & ~id_index) +
               " was being deleted when the writes stopped: the check finishes deleting it";
      });
      continue;
    }
    const auto placed = s.index_of.emplace(key(p.id, p.span), static_cast<std::uint16_t>(pix));
    if (!placed.second) {
      s.problems.add("spiffs.duplicate-index", [&] {
        return name(pix) + ": a second index page of object " + hex16(p.id & ~id_index) + ", span " +
               std::to_string(p.span) + ": a read takes the one at " + name(placed.first->second);
      });
    }
  }
  for (const auto& [k, pix] : s.index_of) {
    const std::uint16_t span = k & 0xFFFF;
    const std::uint16_t id = static_cast<std::uint16_t>(k >> 16);
    if (span == 0 || s.index_of.contains(key(id, 0))) continue;
    auto& [first, count] = orphans[id];
    if (count++ == 0 || pix < first) first = pix;
  }
  for (const auto& orphan : orphans) {
    const std::uint16_t id = orphan.first;
    const auto& found = orphan.second;
    s.problems.add("spiffs.orphan-index", [&] {
      return "object " + hex16(id & ~id_index) + " has " + std::to_string(found.second) +
             " index page(s), the first at " + name(found.first) +
             ", and no header: no name reaches them or their data";
    });
  }
  return s;
}

// Where an object's index table starts in its header page: after the page header, its
// padding to 4 bytes, the size, the type, the name and the metadata; with aligned tables
// (SPIFFS_ALIGNED_OBJECT_INDEX_TABLES) on a 2-byte boundary.
struct table_shape {
  std::uint64_t meta_length;
  bool aligned;
  std::uint64_t header_bytes() const {
    const std::uint64_t packed = 8 + 4 + 1 + name_length + meta_length;
    return aligned ? (packed + 1) & ~std::uint64_t{1} : packed;
  }
  std::uint64_t header_entries() const { return (page_size - header_bytes()) / 2; }
  static constexpr std::uint64_t index_entries = (page_size - 8) / 2;
  static constexpr std::uint64_t index_table_at = 8;
};

struct reading {
  std::vector<fs_node> nodes;
  problem_list problems{false};
  std::uint64_t files = 0;
  std::uint64_t files_read = 0;  // whole, every page checked
};

// What the mount lists and reads with one index table layout (SPIFFS_readdir, then
// spiffs_object_read for each file), and spiffs_page_consistency_check's view of every
// index page's references.
reading read_objects(const block_scan& s, const table_shape& t, const reader& r, bool record) {
  reading out;
  out.problems = problem_list(record);
  const page_namer name(r.begin());
  const block_shape& shape = s.shape;
  const std::uint64_t pages = s.pages_read();
  std::vector<bool> taken(pages, false);              // a page some file's read has used
  std::vector<bool> referenced(pages, false);         // by the index pages' consistent entries
  std::vector<bool> read_failed_on(pages, false);     // index pages where a file's read stopped
  std::map<std::string, std::uint64_t> first_named;   // path: its header page

  const auto entry_of = [&](const std::uint8_t* index, std::uint16_t span, std::uint64_t i) {
    const std::uint64_t at = (span == 0 ? t.header_bytes() : table_shape::index_table_at) + 2 * i;
    return static_cast<std::uint16_t>(index[at] | (index[at + 1] << 8));
  };
  // Whether the page an index entry gives holds data span data_span of object id, as the
  // read's page check and the consistency check's cross-reference take it.
  const auto holds = [&](std::uint16_t pix, std::uint16_t id, std::uint16_t data_span) {
    if (pix >= pages || shape.lookup_page(pix)) return false;
    const page_entry& p = s.pages[pix];
    return live_data(p.flags) && p.id == id && p.span == data_span;
  };
  const auto code_of = [&](std::uint16_t pix) {
    return pix >= s.fs_pages() || shape.lookup_page(pix) ? "spiffs.bad-reference"
           : pix >= pages                                ? "spiffs.cut"
                                                         : "spiffs.page-mismatch";
  };
  // What the page is instead.
  const auto refusal = [&](std::uint16_t pix) -> std::string {
    if (pix >= s.fs_pages()) return "page " + std::to_string(pix) + ", past the filesystem's " + std::to_string(s.fs_pages());
    if (shape.lookup_page(pix)) return name(pix) + ", a lookup page";
    if (pix >= pages) return name(pix) + ", past the range's end";
    const page_entry& p = s.pages[pix];
    if (live_data(p.flags)) return name(pix) + ", which holds object " + hex16(p.id) + "'s span " + std::to_string(p.span);
    return name(pix) + ", " +
           (p.flags == 0xFF            ? std::string("a free page")
            : deleted(p.flags)         ? std::string("a deleted page")
            : !finished(p.flags)       ? std::string("a page never finished")
            : index_flagged(p.flags)   ? "an index page of object " + hex16(p.id & ~id_index)
                                       : "a page of flags " + hex_0x(p.flags));
  };

  for (std::uint64_t hix = 0; hix < pages; ++hix) {
    const page_entry& h = s.pages[hix];
    if (shape.lookup_page(hix) || h.lookup == id_free || h.lookup == id_deleted || (h.lookup & id_index) == 0) continue;
    if (h.span != 0 || (h.flags & (flag_delet | flag_final | flag_ixdele)) != (flag_delet | flag_ixdele)) continue;
    const std::uint8_t* header = s.index_page(hix);
    if (header == nullptr) continue;  // never written: no name to list
    ++out.files;
    const std::uint16_t id = h.lookup & ~id_index;
    std::string stored(reinterpret_cast<const char*>(header + 13), name_length);
    stored.resize(std::min(stored.find('\0'), stored.size()));  // an old spiffsgen left no NUL at 32 bytes
    fs_node node;
    node.path = stored.starts_with('/') ? stored : "/" + stored;
    if (const auto [at, added] = first_named.emplace(node.path, hix); !added) {
      out.problems.add("spiffs.duplicate-name", [&, at = at] {
        return name(hix) + ": a second object named " + printable(node.path) + " (" + hex16(id) +
               "): the mount opens the one at " + name(at->second);
      });
      continue;
    }
    const std::uint32_t size_field = le32(std::span(header, page_size), 8);
    const std::uint64_t size = size_field == undefined_length ? 0 : size_field;
    if (t.meta_length >= 4) {
      // ESP-IDF keeps the modification time there (CONFIG_SPIFFS_USE_MTIME); spiffsgen
      // writes 0, a SPIFFS that never set it leaves it erased.
      const std::uint32_t mtime = le32(std::span(header, page_size), 13 + name_length);
      if (mtime != 0 && mtime != 0xFFFFFFFF) node.mtime = mtime;
    }

    // spiffs_object_read, span by span; it stops at the first page it cannot take.
    std::uint64_t done = 0;
    std::uint16_t index_span = 0;
    std::uint64_t index_pix = hix;
    const std::uint8_t* index = header;
    std::string failure;
    const char* failure_code = "";
    if (!live_index(h.flags)) {
      failure_code = "spiffs.page-mismatch";
      failure = "its header at " + name(hix) + " is not a written index page (flags " + hex_0x(h.flags) + ")";
    }
    for (std::uint64_t k = 0; failure.empty() && done < size; ++k) {
      const std::uint64_t want_span =
          k < t.header_entries() ? 0 : 1 + (k - t.header_entries()) / table_shape::index_entries;
      if (want_span > 0xFFFF || k > 0xFFFF) {
        failure_code = "spiffs.short-index";
        failure = "its size passes the 65535 spans a file can have";
        break;
      }
      if (want_span != index_span) {
        index_span = static_cast<std::uint16_t>(want_span);
        const auto found = s.index_of.find(key(h.lookup, index_span));
        if (found == s.index_of.end()) {
          failure_code = "spiffs.missing-index";
          failure = "no index page of span " + std::to_string(index_span) + " gives its data span " + std::to_string(k);
          break;
        }
        index_pix = found->second;
        index = s.index_page(index_pix);
        if (index == nullptr || !live_index(s.pages[index_pix].flags)) {
          failure_code = "spiffs.page-mismatch";
          failure = "its index page of span " + std::to_string(index_span) + " at " + name(index_pix) +
                    " is not a written index page";
          break;
        }
      }
      const std::uint64_t entry =
          index_span == 0 ? k : (k - t.header_entries()) % table_shape::index_entries;
      const std::uint16_t pix = entry_of(index, index_span, entry);
      if (pix == no_page) {
        failure_code = "spiffs.short-index";
        failure = "its index gives no page for data span " + std::to_string(k);
      } else if (!holds(pix, id, static_cast<std::uint16_t>(k))) {
        failure_code = code_of(pix);
        failure = "data span " + std::to_string(k) + " refers to " + refusal(pix);
      } else if (taken[pix]) {
        failure_code = "spiffs.multiply-referenced";
        failure = "data span " + std::to_string(k) + " refers to " + name(pix) + ", which another file's index gives too";
      }
      if (!failure.empty()) {
        read_failed_on[index_pix] = true;
        break;
      }
      taken[pix] = true;
      const std::uint64_t length = std::min(data_bytes, size - done);
      node.extents.push_back({r.begin() + pix * page_size + page_header_bytes, length});
      done += length;
    }
    node.size = size;
    if (failure.empty()) {
      ++out.files_read;
    } else {
      out.problems.add(failure_code, [&] {
        return printable(node.path) + " (object " + hex16(id) + "): " + failure + ": " +
               (failure_code == std::string("spiffs.cut") ? "the range holds " : "the mount reads ") +
               std::to_string(done) + " of its " + std::to_string(size) + " bytes";
      });
    }
    out.nodes.push_back(std::move(node));
  }

  // Every undeleted index page's entries, files' or not, beyond each file's size too; at most
  // one problem an index page, as the check mends it at the first and starts again.
  for (std::uint64_t ix = 0; ix < pages; ++ix) {
    const page_entry& p = s.pages[ix];
    const std::uint8_t* index = s.index_page(ix);
    if (index == nullptr || (p.flags & flag_ixdele) == 0) continue;
    const std::uint64_t entries = p.span == 0 ? t.header_entries() : table_shape::index_entries;
    const std::uint64_t first_span = p.span == 0 ? 0 : t.header_entries() + table_shape::index_entries * (p.span - 1);
    const std::uint16_t id = p.id & ~id_index;
    bool said = read_failed_on[ix];
    for (std::uint64_t i = 0; i < entries; ++i) {
      const std::uint16_t pix = entry_of(index, p.span, i);
      if (pix == no_page) continue;
      if (pix >= s.fs_pages() || shape.lookup_page(pix)) {
        if (!said) {
          out.problems.add("spiffs.bad-reference", [&] {
            return name(ix) + ": entry " + std::to_string(i) + " of object " + hex16(id) + "'s index (span " +
                   std::to_string(p.span) + ") refers to " + refusal(pix);
          });
        }
        said = true;
        continue;
      }
      if (pix >= pages) continue;  // past a cut range: said once already
      const std::uint16_t data_span = static_cast<std::uint16_t>(first_span + i);
      if (!holds(pix, id, data_span)) {
        if (!said) {
          out.problems.add("spiffs.page-mismatch", [&] {
            return name(ix) + ": object " + hex16(id) + "'s data span " + std::to_string(data_span) + " refers to " +
                   refusal(pix);
          });
        }
        said = true;
        continue;
      }
      if (referenced[pix] && !said) {
        out.problems.add("spiffs.multiply-referenced", [&] {
          return name(ix) + ": object " + hex16(id) + "'s data span " + std::to_string(data_span) + " refers to " +
                 name(pix) + ", which an earlier index page gives too: the check deletes the object";
        });
        said = true;
      }
      referenced[pix] = true;
    }
  }

  // Data pages no index entry refers to, an object at a time.
  std::map<std::uint16_t, std::pair<std::uint64_t, std::uint64_t>> orphans;  // id: first page, pages
  for (std::uint64_t pix = 0; pix < pages; ++pix) {
    const page_entry& p = s.pages[pix];
    if (shape.lookup_page(pix) || p.lookup != p.id || p.lookup == id_free || p.lookup == id_deleted) continue;
    if (!live_data(p.flags) || referenced[pix]) continue;
    auto& [first, count] = orphans[p.id];
    if (count++ == 0) first = pix;
  }
  for (const auto& orphan : orphans) {
    const std::uint16_t id = orphan.first;
    const auto& found = orphan.second;
    out.problems.add("spiffs.orphan-page", [&] {
      return "object " + hex16(id) + " has " + std::to_string(found.second) +
             " data page(s) that no index entry of their span refers to, the first at " + name(found.first) +
             ": the check deletes them or points the index at them";
    });
  }

  std::sort(out.nodes.begin(), out.nodes.end(), [](const fs_node& a, const fs_node& b) { return a.path < b.path; });
  return out;
}

constexpr std::uint64_t block_sizes[] = {4096, 8192};

// The table layouts in the order a tie is settled, the builds' own first: ESP-IDF and the
// ESP32 Arduino core (metadata 4, packed, magic with length), the ESP8266 Arduino core
// (metadata 0, aligned, magic without it).
std::array<table_shape, 4> tables_for(magic_kind magic) {
  const table_shape idf{4, false}, esp8266{0, true}, m0_packed{0, false}, m4_aligned{4, true};
  if (magic == magic_kind::plain) return {esp8266, idf, m0_packed, m4_aligned};
  return {idf, esp8266, m0_packed, m4_aligned};
}

}  // namespace

std::optional<filesystem> read_spiffs(const reader& partition) {
  // Each layout in counting mode; the best is read again to say its problems.
  struct candidate {
    std::uint64_t block_size;
    table_shape table;
    magic_kind magic;
    std::uint64_t faults;
    std::uint64_t files_read;
    std::uint64_t files;
    std::size_t order;
    std::uint64_t used;
  };
  std::optional<candidate> best;
  const auto better = [](const candidate& a, const candidate& b) {
    return std::make_tuple(-static_cast<int>(a.magic), a.faults, ~a.files_read, ~a.files, a.order) <
           std::make_tuple(-static_cast<int>(b.magic), b.faults, ~b.files_read, ~b.files, b.order);
  };
  std::size_t order = 0;
  for (const std::uint64_t block_size : block_sizes) {
    const std::optional<block_scan> s = scan_blocks(partition, block_size, false);
    if (!s) {
      order += 4;
      continue;
    }
    for (const table_shape& t : tables_for(s->magic)) {
      const reading objects = read_objects(*s, t, partition, false);
      const candidate c{block_size, t, s->magic, s->problems.count() + objects.problems.count() + s->misfits,
                        objects.files_read, objects.files, order++, s->used};
      if (!best || better(c, *best)) best = c;
    }
  }
  if (!best) return std::nullopt;
  // Without a magic only the structure says SPIFFS: a file read whole and most pages in order.
  if (best->magic == magic_kind::none && (best->files_read == 0 || best->faults * 2 > best->used)) return std::nullopt;

  block_scan s = *scan_blocks(partition, best->block_size, true);
  reading objects = read_objects(s, best->table, partition, true);
  filesystem fs;
  fs.format = "spiffs";
  fs.geometry = {{"page_size", page_size},
                 {"block_size", best->block_size},
                 {"block_count", s.fs_blocks},
                 {"name_length", name_length},
                 {"meta_length", best->table.meta_length},
                 {"aligned_index_tables", best->table.aligned ? 1 : 0},
                 {"magic", s.magic == magic_kind::none ? 0 : 1},
                 {"magic_length", s.magic == magic_kind::with_length ? 1 : 0}};
  // As SPIFFS_info counts them: two blocks kept spare and one page for emergencies.
  const std::uint64_t capacity = (s.fs_blocks - 2) * s.shape.entries() + 1;
  fs.bytes_used = s.used * data_bytes;
  fs.bytes_free = (capacity > s.used ? capacity - s.used : 0) * data_bytes;
  fs.nodes = std::move(objects.nodes);
  fs.problems = s.problems.take();
  for (fs_problem& p : objects.problems.take()) {
    if (fs.problems.size() < problems_kept) fs.problems.push_back(std::move(p));
  }
  const std::uint64_t problems = s.problems.count() + objects.problems.count();
  if (problems > fs.problems.size()) {
    fs.problems.push_back({"spiffs.problems-left-out",
                           "and " + std::to_string(problems - fs.problems.size()) + " more problems"});
  }
  return fs;
}

}  // namespace flashimg
