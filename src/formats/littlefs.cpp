// LittleFS (disk versions 2.0 and 2.1), read as littlefs's own code reads it: lfs_mount's walk
// of the tail list from the pair {0, 1} (superblock, global state), lfs_dir_fetchmatch for
// each metadata pair, lfs_dir_read for the folders, lfs_ctz_find for a file's blocks and
// lfs_fs_traverse for the blocks in use. Nothing recurses: folders wait on an explicit stack,
// and every list a hostile image can make long (tails, folders, CTZ skip-lists) is walked
// with a record of the blocks it has already met, so each ends within the block count.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/crc32.h"
#include "base/quoting.h"
#include "formats/filesystem.h"

namespace flashimg {

namespace {

constexpr std::uint32_t block_null = 0xFFFFFFFF;
constexpr const char* past_bytes = "it lies past the end of the bytes";
constexpr std::uint32_t min_block_size = 128;  // lfs_init asserts it
constexpr std::uint32_t id_none = 0x3FF;       // a tag of no file (tails, global state, CRCs)

// The tag types of lfs.h (LFS_TYPE_*).
constexpr std::uint32_t type_reg = 0x001;
constexpr std::uint32_t type_dir = 0x002;
constexpr std::uint32_t type_superblock = 0x0FF;
constexpr std::uint32_t type_dirstruct = 0x200;
constexpr std::uint32_t type_inlinestruct = 0x201;
constexpr std::uint32_t type_ctzstruct = 0x202;
constexpr std::uint32_t type_ccrc = 0x500;
constexpr std::uint32_t type_movestate = 0x7FF;
constexpr std::uint32_t group_name = 0x000, group_struct = 0x200, group_userattr = 0x300,
                        group_splice = 0x400, group_tail = 0x600;
// The user attribute ESP-IDF's littlefs component and the Arduino cores keep a file's
// modification time in (ESP_LITTLEFS_ATTR_MTIME).
constexpr std::uint32_t attr_mtime = 't';

// A metadata tag as lfs.c takes it apart (lfs_tag_*).
struct tag {
  std::uint32_t v = 0;
  bool valid() const { return (v & 0x80000000) == 0; }
  std::uint32_t type1() const { return (v & 0x70000000) >> 20; }
  std::uint32_t type2() const { return (v & 0x78000000) >> 20; }
  std::uint32_t type3() const { return (v & 0x7FF00000) >> 20; }
  std::uint32_t chunk() const { return (v & 0x0FF00000) >> 20; }
  int splice() const { return static_cast<std::int8_t>(chunk()); }
  std::uint32_t id() const { return (v & 0x000FFC00) >> 10; }
  std::uint32_t size() const { return v & 0x3FF; }
  // A size of 0x3FF marks the attribute deleted; such a tag carries no data.
  bool deleted() const { return size() == 0x3FF; }
  std::uint32_t dsize() const { return 4 + (deleted() ? 0 : size()); }
};

// Tags are the one thing littlefs stores big-endian.
std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}

std::string hex(std::uint64_t v) {
  char text[24];
  std::snprintf(text, sizeof text, "%#llx", static_cast<unsigned long long>(v));
  return v == 0 ? "0x0" : text;
}

using pair_t = std::pair<std::uint32_t, std::uint32_t>;

std::string pair_text(const pair_t& p) { return "{" + hex(p.first) + ", " + hex(p.second) + "}"; }

bool pair_null(const pair_t& p) { return p.first == block_null || p.second == block_null; }
// lfs_pair_issync: the same two blocks, in either order.
bool pair_same(const pair_t& a, const pair_t& b) {
  return (a.first == b.first && a.second == b.second) || (a.first == b.second && a.second == b.first);
}
// lfs_pair_cmp == 0: the pairs share a block.
bool pair_overlaps(const pair_t& a, const pair_t& b) {
  return a.first == b.first || a.first == b.second || a.second == b.first || a.second == b.second;
}

// What one lookup of lfs_dir_get finds for an id: the data of the newest tag it matches.
struct found_attr {
  std::uint32_t type3 = 0;
  std::uint32_t size = 0;
  std::uint32_t at = 0;  // the data's offset in the block
  std::vector<std::uint8_t> head;  // the data's first bytes, zero-filled as lfs_dir_get fills them
};

// One id of a fetched pair, as lfs_dir_get's lookups find it.
struct entry {
  std::optional<found_attr> name;        // LFS_TYPE_NAME under the mask 0x780: a file or folder
  bool superblock = false;               // a superblock name tag holding "littlefs"
  std::optional<found_attr> any_struct;  // the newest LFS_TYPE_STRUCT of any kind
  std::optional<found_attr> inline_struct;
  std::optional<found_attr> mtime;
};

struct gstate {
  std::uint32_t tag = 0;
  pair_t pair{0, 0};
};

// A metadata pair as lfs_dir_fetchmatch leaves it.
struct mdir {
  pair_t pair;  // first the block read
  std::uint32_t rev = 0;
  std::uint16_t count = 0;
  pair_t tail{block_null, block_null};
  bool split = false;
  std::vector<entry> entries;
  std::optional<found_attr> move;  // the pair's delta of the global state
  std::uint32_t other_rev = 0;
  bool newer_failed = false;  // the block of the higher revision held no commit whose CRC checks
};

struct superblock_fields {
  std::uint32_t version = 0, block_size = 0, block_count = 0, name_max = 0, file_max = 0, attr_max = 0;
};

superblock_fields superblock_of(std::span<const std::uint8_t> b) {
  return {le32(b, 0), le32(b, 4), le32(b, 8), le32(b, 12), le32(b, 16), le32(b, 20)};
}

// The block size that block 0 or block 1 gives, where one of them starts as every superblock
// commit starts: the name tag "littlefs" (offset 8), then the inline struct of its fields.
std::optional<std::uint32_t> find_block_size(const reader& in) {
  const auto superblock_at = [&](std::uint64_t at) -> std::optional<superblock_fields> {
    if (!in.holds(at, 44)) return std::nullopt;
    const std::vector<std::uint8_t> b = in.read_bytes(at, 44);
    const tag name{be32(b, 4) ^ 0xFFFFFFFF};
    const tag fields{be32(b, 16) ^ name.v};
    static constexpr std::uint8_t magic[] = {'l', 'i', 't', 't', 'l', 'e', 'f', 's'};
    if (!std::equal(std::begin(magic), std::end(magic), b.begin() + 8)) return std::nullopt;
    if (name.type3() != type_superblock || name.id() != 0 || name.size() != 8 || !fields.valid() ||
        fields.type3() != type_inlinestruct || fields.id() != 0 || fields.size() < 12) {
      return std::nullopt;
    }
    return superblock_of(std::span(b).subspan(20));
  };
  if (const auto s = superblock_at(in.begin()); s && s->block_size >= min_block_size) return s->block_size;
  for (std::uint64_t size = min_block_size; size <= 0x80000000 && in.holds(in.begin() + size, 44); size *= 2) {
    const auto s = superblock_at(in.begin() + size);
    if (s && s->block_size == size) return static_cast<std::uint32_t>(size);
  }
  return std::nullopt;
}

class littlefs_reader {
 public:
  littlefs_reader(const reader& in, std::uint32_t block_size) : in_(in), block_size_(block_size) {
    const std::uint64_t held = (in.end() - in.begin()) / block_size;
    held_blocks_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(held, block_null));
    // Until a superblock says otherwise, the blocks are those of the partition, as the
    // configuration littlefs is mounted with gives them.
    block_count_ = std::max<std::uint32_t>(held_blocks_, 2);
    used_.assign(held_blocks_, false);
  }

  filesystem read();

 private:
  std::uint64_t address(std::uint32_t block, std::uint64_t off = 0) const {
    return in_.begin() + std::uint64_t{block} * block_size_ + off;
  }
  bool in_bytes(std::uint32_t block, std::uint64_t off, std::uint64_t length) const {
    return block < held_blocks_ || in_.holds(address(block, off), length);
  }
  void problem(std::string code, std::string text) { fs_.problems.push_back({std::move(code), std::move(text)}); }

  // A read as lfs_bd_read checks it: inside the block and the block count. A block the bytes
  // do not hold (a cut dump) fails as well, and says so once.
  bool read(std::uint32_t block, std::uint32_t off, std::span<std::uint8_t> out);
  std::optional<mdir> fetch(const pair_t& pair, std::string& why);
  std::optional<mdir> scan_block(std::uint32_t block, std::uint32_t rev, const std::vector<std::uint8_t>& bytes);
  const mdir* fetch_cached(const pair_t& pair, std::string& why);
  std::vector<const entry*> visible(const mdir& d) const;
  void mount();
  void traverse();
  void list();
  void read_file(fs_node& node, const entry& e, const mdir& d);
  bool walk_ctz(const std::string& path, std::uint32_t head, std::uint32_t size);
  bool mark(std::uint32_t block);

  const reader& in_;
  std::uint32_t block_size_;
  std::uint32_t held_blocks_ = 0;
  std::uint32_t block_count_ = 0;
  filesystem fs_;
  std::optional<superblock_fields> superblock_;
  std::optional<pair_t> root_;
  gstate gdisk_;
  std::vector<pair_t> tail_list_;
  std::map<pair_t, std::optional<mdir>> fetched_;
  std::map<pair_t, std::string> fetch_failures_;
  bool cut_said_ = false;
  // The blocks met by the traversal so far; past the bytes, a set.
  std::vector<bool> used_;
  std::unordered_set<std::uint32_t> used_past_;
  std::uint64_t used_count_ = 0;
  // The blocks of the CTZ list being walked, to tell a cycle from a block another file has.
  std::unordered_set<std::uint32_t> walking_;
  // A file by its struct's place: whether its CTZ list walked clean, and its path.
  std::map<std::pair<pair_t, std::uint32_t>, bool> ctz_good_;
  std::map<std::pair<pair_t, std::uint32_t>, std::string> paths_;
  struct file_to_read {
    std::size_t node;
    const entry* e;
    const mdir* d;
  };
  std::vector<file_to_read> files_;
};

bool littlefs_reader::read(std::uint32_t block, std::uint32_t off, std::span<std::uint8_t> out) {
  if (std::uint64_t{off} + out.size() > block_size_ || block >= block_count_) return false;
  const std::uint64_t at = address(block, off);
  if (!in_.holds(at, out.size())) {
    if (!cut_said_) {
      cut_said_ = true;
      problem("littlefs.cut", "block " + hex(block) + " at " + hex(address(block)) + " lies past the end of the bytes at " +
                                  hex(in_.end()) + ": what it holds is unknown");
    }
    return false;
  }
  in_.read(at, out);
  return true;
}

// One block of a pair, scanned as lfs_dir_fetchmatch scans it: commits whose CRC checks, up
// to the first that does not; then the ids as the commits left them.
std::optional<mdir> littlefs_reader::scan_block(std::uint32_t block, std::uint32_t rev,
                                                const std::vector<std::uint8_t>& bytes) {
  struct pending {
    tag t;
    std::uint32_t off;
  };
  std::vector<pending> tags, committed;
  mdir d;
  std::uint32_t end = 0;  // past the last good commit: dir->off
  std::uint64_t off = 0;
  tag ptag{0xFFFFFFFF};
  std::uint16_t count = 0;
  pair_t tail{block_null, block_null};
  bool split = false;
  std::uint8_t rev_bytes[4] = {static_cast<std::uint8_t>(rev), static_cast<std::uint8_t>(rev >> 8),
                               static_cast<std::uint8_t>(rev >> 16), static_cast<std::uint8_t>(rev >> 24)};
  // zlib's CRC-32 is the complement of littlefs's (lfs_crc, seeded 0xffffffff, no final xor).
  std::uint32_t crc = crc32(0, rev_bytes);
  const auto have = [&](std::uint64_t at, std::uint64_t length) { return at + length <= bytes.size(); };
  while (true) {
    off += ptag.dsize();
    if (!have(off, 4)) break;
    const std::span<const std::uint8_t> raw(bytes.data() + off, 4);
    crc = crc32(crc, raw);
    const tag t{be32(bytes, static_cast<std::size_t>(off)) ^ ptag.v};
    if (!t.valid() || off + t.dsize() > block_size_) break;
    ptag = t;
    if (t.type2() == type_ccrc) {
      if (!have(off + 4, 4) || le32(bytes, static_cast<std::size_t>(off + 4)) != ~crc) break;
      ptag.v ^= (t.chunk() & 1U) << 31;
      end = static_cast<std::uint32_t>(off + t.dsize());
      d.count = count;
      d.tail = tail;
      d.split = split;
      committed.insert(committed.end(), tags.begin(), tags.end());
      tags.clear();
      crc = 0;
      continue;
    }
    if (!have(off + 4, t.dsize() - 4)) break;
    crc = crc32(crc, std::span(bytes.data() + off + 4, t.dsize() - 4));
    if (t.type1() == group_name) {
      if (t.id() >= count) count = static_cast<std::uint16_t>(t.id() + 1);
    } else if (t.type1() == group_splice) {
      count = static_cast<std::uint16_t>(count + t.splice());
    } else if (t.type1() == group_tail) {
      split = (t.chunk() & 1) != 0;
      if (!have(off + 4, 8)) break;
      tail = {le32(bytes, static_cast<std::size_t>(off + 4)), le32(bytes, static_cast<std::size_t>(off + 8))};
    }
    tags.push_back({t, static_cast<std::uint32_t>(off)});
  }
  if (end == 0) return std::nullopt;

  // The ids as lfs_dir_getslice finds them, walking the commits backwards: a create moves the
  // ids after it up, a delete moves them down, and the newest tag of a kind stands.
  const auto attr = [&](const pending& p, std::size_t head) {
    found_attr a;
    a.type3 = p.t.type3();
    a.size = p.t.size();
    a.at = p.off + 4;
    a.head.assign(head, 0);
    std::copy_n(bytes.begin() + a.at, std::min<std::size_t>(head, a.size), a.head.begin());
    return a;
  };
  const auto set = [&](std::optional<found_attr>& slot, const pending& p, std::size_t head) {
    if (p.t.deleted()) {
      slot.reset();
    } else {
      slot = attr(p, head);
    }
  };
  for (const pending& p : committed) {
    const tag t = p.t;
    if (t.type3() == type_movestate) {
      set(d.move, p, 12);
      continue;
    }
    const std::uint32_t id = t.id();
    if (id >= id_none) continue;
    if (t.type1() == group_splice) {
      const int n = t.splice();
      if (n > 0) {
        const std::size_t at = std::min<std::size_t>(id, d.entries.size());
        d.entries.insert(d.entries.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::size_t>(n), entry{});
        if (d.entries.size() > id_none) d.entries.resize(id_none);
      } else if (n < 0 && id < d.entries.size()) {
        const std::size_t gone = std::min<std::size_t>(static_cast<std::size_t>(-n), d.entries.size() - id);
        d.entries.erase(d.entries.begin() + id, d.entries.begin() + static_cast<std::ptrdiff_t>(id + gone));
      }
      continue;
    }
    if (t.type1() != group_name && t.type1() != group_struct && t.type1() != group_userattr) continue;
    if (d.entries.size() <= id) d.entries.resize(id + 1);
    entry& e = d.entries[id];
    if (t.type1() == group_name) {
      if ((t.type3() & 0x780) == 0) set(e.name, p, t.deleted() ? 0 : t.size());
      if (t.type3() == type_superblock) {
        static constexpr std::uint8_t magic[] = {'l', 'i', 't', 't', 'l', 'e', 'f', 's'};
        e.superblock = !t.deleted() && t.size() == 8 && std::equal(std::begin(magic), std::end(magic), bytes.begin() + p.off + 4);
      }
    } else if (t.type1() == group_struct) {
      set(e.any_struct, p, 8);
      if (t.type3() == type_inlinestruct) set(e.inline_struct, p, 24);
    } else if (t.chunk() == attr_mtime) {
      set(e.mtime, p, 8);
    }
  }
  d.pair = {block, block};
  d.rev = rev;
  return d;
}

std::optional<mdir> littlefs_reader::fetch(const pair_t& pair, std::string& why) {
  if (pair.first >= block_count_ || pair.second >= block_count_) {
    why = "it points past the filesystem's " + std::to_string(block_count_) + " blocks";
    return std::nullopt;
  }
  const std::uint32_t blocks[2] = {pair.first, pair.second};
  std::uint32_t revs[2] = {0, 0};
  bool readable[2] = {false, false};
  int r = 0;
  for (int i = 0; i < 2; ++i) {
    std::uint8_t b[4];
    readable[i] = read(blocks[i], 0, b);
    if (readable[i]) revs[i] = le32(b);
    if (readable[i] && static_cast<std::int32_t>(revs[i] - revs[(i + 1) % 2]) > 0) r = i;
  }
  for (int i = 0; i < 2; ++i) {
    const int k = (r + i) % 2;
    if (!readable[k]) continue;
    const std::uint64_t length = std::min<std::uint64_t>(block_size_, in_.end() - address(blocks[k]));
    const std::vector<std::uint8_t> bytes = in_.read_bytes(address(blocks[k]), static_cast<std::size_t>(length));
    std::optional<mdir> d = scan_block(blocks[k], revs[k], bytes);
    if (!d) continue;
    d->pair = {blocks[k], blocks[(k + 1) % 2]};
    d->other_rev = revs[(k + 1) % 2];
    d->newer_failed = i == 1;
    return d;
  }
  why = !in_bytes(blocks[0], 0, 4) && !in_bytes(blocks[1], 0, 4) ? past_bytes : "neither block holds a commit whose CRC checks";
  return std::nullopt;
}

const mdir* littlefs_reader::fetch_cached(const pair_t& pair, std::string& why) {
  const pair_t key = std::minmax(pair.first, pair.second);
  auto it = fetched_.find(key);
  if (it == fetched_.end()) {
    std::string failure;
    it = fetched_.emplace(key, fetch(pair, failure)).first;
    if (!it->second) {
      fetch_failures_[key] = failure;
    } else if (it->second->newer_failed) {
      const mdir& d = *it->second;
      problem("littlefs.newer-copy-bad",
              "metadata pair " + pair_text(pair) + ": block " + hex(d.pair.second) + " (revision " + std::to_string(d.other_rev) +
                  ") holds no commit whose CRC checks; the mount reads block " + hex(d.pair.first) + " (revision " +
                  std::to_string(d.rev) + ")");
    }
  }
  if (!it->second) why = fetch_failures_[key];
  return it->second ? &*it->second : nullptr;
}

// The ids lfs_dir_read lists and lfs_fs_traverse walks: those below the pair's count, less
// the one a pending move has left behind (lfs_dir_getslice's synthetic move).
std::vector<const entry*> littlefs_reader::visible(const mdir& d) const {
  std::vector<const entry*> out;
  const std::size_t n = std::min<std::size_t>(d.count, d.entries.size());
  const bool move_here = tag{gdisk_.tag}.type1() != 0 && pair_overlaps(gdisk_.pair, d.pair);
  for (std::size_t id = 0; id < n; ++id) {
    if (move_here && id == tag{gdisk_.tag}.id()) continue;
    out.push_back(&d.entries[id]);
  }
  return out;
}

// lfs_mount: the tail list from {0, 1}, each pair's superblock and global-state delta.
void littlefs_reader::mount() {
  pair_t tail{0, 1};
  gstate state;
  // lfs_tortoise_detectcycles (Brent's), and beside it the blocks met: in a sound filesystem
  // no block lies in two pairs of the list, so the walk ends within the block count.
  pair_t tortoise{block_null, block_null};
  std::uint64_t steps = 1, period = 1;
  std::unordered_set<std::uint32_t> met;
  while (!pair_null(tail)) {
    if (pair_same(tail, tortoise) || met.contains(tail.first) || met.contains(tail.second)) {
      problem("littlefs.tail-cycle", "the tail list comes back to metadata pair " + pair_text(tail) +
                                         ": littlefs's mount fails (cycle detected in tail list)");
      break;
    }
    if (steps == period) {
      tortoise = tail;
      steps = 0;
      period *= 2;
    }
    ++steps;
    met.insert(tail.first);
    met.insert(tail.second);
    tail_list_.push_back(tail);
    std::string why;
    const mdir* d = fetch_cached(tail, why);
    if (d == nullptr) {
      if (why == past_bytes) {
        problem("littlefs.cut", "metadata pair " + pair_text(tail) + " lies past the end of the bytes at " + hex(in_.end()) +
                                    ": the tail list is not known past it");
      } else {
        problem("littlefs.pair-corrupt", "metadata pair " + pair_text(tail) + " at " + hex(address(tail.first)) + ": " + why +
                                             "; littlefs's mount fails (corrupted dir pair)");
      }
      break;
    }
    // No move is pending while mounting: lfs_mount looks for the superblock by the raw ids.
    if (!d->entries.empty() && d->entries[0].superblock) {
      root_ = d->pair;
      if (const entry& e = d->entries[0]; e.inline_struct) {
        const superblock_fields s = superblock_of(e.inline_struct->head);
        superblock_ = s;
        if ((s.version >> 16) != 2 || (s.version & 0xFFFF) > 1) {
          problem("littlefs.version", "the superblock's disk version is " + std::to_string(s.version >> 16) + "." +
                                          std::to_string(s.version & 0xFFFF) + ": littlefs's mount fails (it reads 2.0 and 2.1)");
        }
        if (s.block_size != block_size_) {
          problem("littlefs.superblock", "the superblock in " + pair_text(d->pair) + " gives a block size of " +
                                             std::to_string(s.block_size) + ", not the " + std::to_string(block_size_) +
                                             " its place gives: littlefs's mount fails (invalid block size)");
        }
        if (s.block_count >= 2) {
          block_count_ = s.block_count;
          if (std::uint64_t{block_count_} * block_size_ > in_.end() - in_.begin() && !cut_said_) {
            cut_said_ = true;
            problem("littlefs.cut", "the superblock's " + std::to_string(block_count_) + " blocks of " +
                                        std::to_string(block_size_) + " bytes end at " +
                                        hex(address(0) + std::uint64_t{block_count_} * block_size_) +
                                        ", past the end of the bytes at " + hex(in_.end()));
          }
        } else {
          problem("littlefs.superblock", "the superblock gives a block count of " + std::to_string(s.block_count) +
                                             ": littlefs cannot mount it");
        }
      }
    }
    if (d->move) {
      const std::vector<std::uint8_t>& m = d->move->head;
      state.tag ^= le32(m, 0);
      state.pair.first ^= le32(m, 4);
      state.pair.second ^= le32(m, 8);
    }
    tail = d->tail;
  }
  state.tag += tag{state.tag}.valid() ? 0 : 1;
  gdisk_ = state;
  if (tag{state.tag}.size() & 0x1FF) {
    problem("littlefs.orphans", "the global state counts " + std::to_string(tag{state.tag}.size() & 0x1FF) +
                                    " orphaned metadata pairs a power loss left; littlefs drops them before its next write");
  }
  if (tag{state.tag}.type1() != 0) {
    problem("littlefs.pending-move", "a move into another folder was cut short: id " + std::to_string(tag{state.tag}.id()) +
                                         " of metadata pair " + pair_text(state.pair) +
                                         " is the old place, which littlefs removes before its next write");
  }
}

bool littlefs_reader::mark(std::uint32_t block) {
  if (block < used_.size()) {
    if (used_[block]) return false;
    used_[block] = true;
  } else if (!used_past_.insert(block).second) {
    return false;
  }
  ++used_count_;
  return true;
}

// A CTZ skip-list walked as lfs_ctz_traverse walks it, from the last block to the first.
// Every block must be in range, readable and met once; the first that is not ends the walk.
bool littlefs_reader::walk_ctz(const std::string& path, std::uint32_t head, std::uint32_t size) {
  if (size == 0) return true;
  const std::uint64_t b = block_size_ - 8;
  auto index_of = [&](std::uint64_t off) -> std::uint64_t {  // lfs_ctz_index
    std::uint64_t i = off / b;
    if (i == 0) return 0;
    return (off - 4 * (std::popcount(i - 1) + 2)) / b;
  };
  std::uint64_t index = index_of(size - 1);
  if (index + 1 > block_count_) {
    problem("littlefs.ctz-out-of-range", printable(path) + ": its " + std::to_string(size) + " bytes would take " +
                                             std::to_string(index + 1) + " blocks, more than the filesystem's " +
                                             std::to_string(block_count_));
    return false;
  }
  walking_.clear();
  const auto visit = [&](std::uint32_t block) {
    if (block >= block_count_) {
      problem("littlefs.ctz-out-of-range", printable(path) + ": its block list points at block " + hex(block) + ", past the filesystem's " +
                                               std::to_string(block_count_) + " blocks; reading it fails");
      return false;
    }
    const bool again = walking_.contains(block);
    walking_.insert(block);
    if (!mark(block)) {
      if (again) {
        problem("littlefs.ctz-cycle", printable(path) + ": its block list comes back to block " + hex(block) + " at " + hex(address(block)));
      } else {
        problem("littlefs.block-shared", printable(path) + ": block " + hex(block) + " at " + hex(address(block)) +
                                             " of its list belongs to another file or a metadata pair");
      }
      return false;
    }
    return true;
  };
  while (true) {
    if (!visit(head)) return false;
    if (index == 0) return true;
    const int count = 2 - static_cast<int>(index & 1);
    std::uint8_t heads[8];
    if (!read(head, 0, std::span(heads, 4 * count))) {
      if (in_bytes(head, 0, 4 * count)) {
        problem("littlefs.ctz-out-of-range", printable(path) + ": block " + hex(head) + " of its list cannot be read");
      } else {
        problem("littlefs.cut", printable(path) + ": block " + hex(head) + " of its list lies past the end of the bytes");
      }
      return false;
    }
    if (count == 2 && !visit(le32(heads))) return false;
    head = le32(std::span(heads), 4 * (count - 1));
    index -= count;
  }
}

// lfs_fs_traverse: the blocks of every pair on the tail list, and of every file's CTZ list.
void littlefs_reader::traverse() {
  for (const pair_t& p : tail_list_) {
    mark(p.first);
    mark(p.second);
  }
  for (const pair_t& p : tail_list_) {
    std::string why;
    const mdir* d = fetch_cached(p, why);
    if (d == nullptr) continue;
    const std::vector<const entry*> ids = visible(*d);
    for (std::size_t id = 0; id < ids.size(); ++id) {
      const entry& e = *ids[id];
      if (!e.any_struct || e.any_struct->type3 != type_ctzstruct) continue;
      const std::pair<pair_t, std::uint32_t> key{std::minmax(p.first, p.second), e.any_struct->at};
      const auto known = paths_.find(key);
      const std::string path = known != paths_.end() ? known->second
                                                     : "id " + std::to_string(id) + " of metadata pair " + pair_text(p) +
                                                           " (in no folder)";
      ctz_good_[key] = walk_ctz(path, le32(e.any_struct->head, 0), le32(e.any_struct->head, 4));
    }
  }
}

// lfs_file_read's bytes: an inline file's data in its tag, a CTZ file's each block's data
// after its pointers, each block found as lfs_ctz_find finds it from the head.
void littlefs_reader::read_file(fs_node& node, const entry& e, const mdir& d) {
  if (!e.any_struct) {
    problem("littlefs.no-struct", printable(node.path) + ": no struct says where its bytes lie; opening it fails");
    return;
  }
  const found_attr& s = *e.any_struct;
  if (s.type3 == type_inlinestruct) {
    node.size = s.size;
    if (s.size > 0) node.extents.push_back({address(d.pair.first, s.at), s.size});
    return;
  }
  if (s.type3 != type_ctzstruct) return;
  const std::uint32_t head = le32(s.head, 0);
  const std::uint32_t size = le32(s.head, 4);
  node.size = size;
  const std::pair<pair_t, std::uint32_t> key{std::minmax(d.pair.first, d.pair.second), s.at};
  auto good = ctz_good_.find(key);
  if (good == ctz_good_.end()) good = ctz_good_.emplace(key, walk_ctz(node.path, head, size)).first;
  if (!good->second || size == 0) return;

  const std::uint64_t b = block_size_ - 8;
  const auto index_of = [&](std::uint64_t& off) -> std::uint64_t {  // lfs_ctz_index
    const std::uint64_t size_ = off;
    std::uint64_t i = size_ / b;
    if (i == 0) return 0;
    i = (size_ - 4 * (std::popcount(i - 1) + 2)) / b;
    off = size_ - b * i - 4 * std::popcount(i);
    return i;
  };
  std::uint64_t last = size - 1;
  const std::uint64_t top = index_of(last);
  for (std::uint64_t pos = 0; pos < size;) {
    std::uint64_t off = pos;
    const std::uint64_t target = index_of(off);
    std::uint64_t current = top;
    std::uint32_t block = head;
    while (current > target) {  // lfs_ctz_find
      const std::uint64_t skip = std::min<std::uint64_t>(std::bit_width(current - target) - 1, std::countr_zero(current));
      std::uint8_t ptr[4];
      if (!read(block, static_cast<std::uint32_t>(4 * skip), ptr)) {
        problem("littlefs.ctz-out-of-range", printable(node.path) + ": a skip pointer of block " + hex(block) + " cannot be read");
        return;
      }
      block = le32(ptr);
      current -= std::uint64_t{1} << skip;
    }
    if (block >= block_count_) {
      problem("littlefs.ctz-out-of-range", printable(node.path) + ": a skip pointer leads to block " + hex(block) + ", past the filesystem's " +
                                               std::to_string(block_count_) + " blocks; reading it fails");
      return;
    }
    const std::uint64_t length = std::min<std::uint64_t>(size - pos, block_size_ - off);
    if (!in_bytes(block, off, length)) {
      problem("littlefs.cut", printable(node.path) + ": block " + hex(block) + " of its list lies past the end of the bytes");
      return;
    }
    node.extents.push_back({address(block, off), length});
    pos += length;
  }
}

// lfs_dir_read from the root down: each folder's pairs (its hard tails), its ids in order.
void littlefs_reader::list() {
  if (!root_) return;
  struct folder {
    pair_t pair;
    std::string path;  // "" for the root
  };
  std::vector<folder> stack{{*root_, ""}};
  std::unordered_set<std::uint32_t> met;  // the blocks of the folders' pairs
  while (!stack.empty()) {
    folder f = std::move(stack.back());
    stack.pop_back();
    pair_t at = f.pair;
    while (true) {
      if (met.contains(at.first) || met.contains(at.second)) {
        problem("littlefs.dir-cycle", printable(f.path.empty() ? "/" : f.path) + ": metadata pair " + pair_text(at) +
                                          " is already part of the tree; lfs_dir_read would go round for ever");
        break;
      }
      met.insert(at.first);
      met.insert(at.second);
      std::string why;
      const mdir* d = fetch_cached(at, why);
      if (d == nullptr) {
        const std::string folder_path = printable(f.path.empty() ? "/" : f.path);
        const bool on_tail = std::any_of(tail_list_.begin(), tail_list_.end(), [&](const pair_t& p) { return pair_same(p, at); });
        if (why == past_bytes) {
          problem("littlefs.cut", folder_path + ": metadata pair " + pair_text(at) +
                                      " lies past the end of the bytes: what the folder holds is unknown");
        } else if (!on_tail) {
          problem("littlefs.pair-corrupt", folder_path + ": metadata pair " + pair_text(at) + ": " + why +
                                               "; the folder cannot be read");
        }
        break;
      }
      for (const entry* e : visible(*d)) {
        if (!e->name || (e->name->type3 != type_reg && e->name->type3 != type_dir)) continue;
        fs_node node;
        node.path = f.path + "/" + std::string(e->name->head.begin(), e->name->head.end());
        node.directory = e->name->type3 == type_dir;
        if (e->mtime && e->mtime->size == 8) {
          node.mtime = static_cast<std::int64_t>(le64(e->mtime->head));
        } else if (e->mtime && e->mtime->size == 4) {
          node.mtime = static_cast<std::int32_t>(le32(e->mtime->head));
        }
        if (node.directory) {
          if (e->any_struct && e->any_struct->type3 == type_dirstruct) {
            stack.push_back({{le32(e->any_struct->head, 0), le32(e->any_struct->head, 4)}, node.path});
          } else {
            problem("littlefs.no-struct", printable(node.path) + ": no folder struct says where the folder lies; opening it fails");
          }
        } else {
          paths_[{std::minmax(d->pair.first, d->pair.second), e->any_struct ? e->any_struct->at : 0}] = node.path;
          files_.push_back({fs_.nodes.size(), e, d});
        }
        fs_.nodes.push_back(std::move(node));
      }
      if (!d->split || pair_null(d->tail)) break;
      at = d->tail;
    }
  }
}

filesystem littlefs_reader::read() {
  fs_.format = "littlefs";
  mount();
  const std::uint32_t count = superblock_ ? block_count_ : held_blocks_;
  fs_.geometry = {{"block_size", block_size_}, {"block_count", count}};
  if (superblock_) {
    fs_.version = std::to_string(superblock_->version >> 16) + "." + std::to_string(superblock_->version & 0xFFFF);
    fs_.geometry.push_back({"name_max", superblock_->name_max});
    fs_.geometry.push_back({"file_max", superblock_->file_max});
    fs_.geometry.push_back({"attr_max", superblock_->attr_max});
  } else if (fs_.problems.empty()) {
    problem("littlefs.no-superblock", "metadata pair {0x0, 0x1} holds no superblock: littlefs's mount fails");
  }
  list();
  traverse();
  const std::uint64_t used = used_count_;  // lfs_fs_size's count; what only the tree reaches is not
  for (const file_to_read& f : files_) read_file(fs_.nodes[f.node], *f.e, *f.d);
  std::sort(fs_.nodes.begin(), fs_.nodes.end(), [](const fs_node& a, const fs_node& b) { return a.path < b.path; });
  fs_.bytes_used = used * block_size_;
  fs_.bytes_free = used < count ? (count - used) * std::uint64_t{block_size_} : 0;
  return std::move(fs_);
}

}  // namespace

std::optional<filesystem> read_littlefs(const reader& partition) {
  const std::optional<std::uint32_t> block_size = find_block_size(partition);
  if (!block_size) return std::nullopt;
  littlefs_reader r(partition, *block_size);
  return r.read();
}

}  // namespace flashimg
