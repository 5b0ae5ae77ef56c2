#include "formats/nvs_write.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <initializer_list>
#include <string_view>
#include <limits>
#include <optional>

#include "base/byte_source.h"
#include "base/bytes.h"
#include "base/crc32.h"
#include "formats/nvs_page_manager.h"
#include "formats/nvs_storage.h"

namespace flashimg {

namespace {

// Appended piece by piece: g++ 12 at -O3 takes a literal plus a temporary for an overlapping
// copy (-Wrestrict).
std::string join(std::initializer_list<std::string_view> pieces) {
  std::string out;
  for (const std::string_view p : pieces) out += p;
  return out;
}

constexpr std::size_t max_name = 15;        // NVS_KEY_NAME_MAX_SIZE - 1, for keys and namespaces
constexpr std::uint8_t version_offset_0 = 0x00;  // VerOffset: a blob's chunks number from 0
constexpr std::uint8_t version_offset_1 = 0x80;  // or from 128, the two alternating per rewrite

struct integer_range {
  const char* name;
  std::uint8_t type;
  std::int64_t min;
  std::uint64_t max;
};

constexpr integer_range integer_ranges[] = {
    {"u8", nvs::type_u8, 0, 0xFF},
    {"i8", nvs::type_i8, -0x80, 0x7F},
    {"u16", nvs::type_u16, 0, 0xFFFF},
    {"i16", nvs::type_i16, -0x8000, 0x7FFF},
    {"u32", nvs::type_u32, 0, 0xFFFFFFFF},
    {"i32", nvs::type_i32, -0x80000000LL, 0x7FFFFFFF},
    {"u64", nvs::type_u64, 0, std::numeric_limits<std::uint64_t>::max()},
    {"i64", nvs::type_i64, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()},
};

// Decimal, or hexadecimal after 0x, with an optional minus sign; nullopt where it is neither
// or does not fit 64 bits.
std::optional<std::pair<bool, std::uint64_t>> parse_integer(std::string_view text) {
  const bool negative = !text.empty() && text.front() == '-';
  if (negative) text.remove_prefix(1);
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return std::make_pair(negative, v);
}

std::optional<std::vector<std::uint8_t>> parse_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    std::uint8_t b = 0;
    const auto [end, ec] = std::from_chars(text.data() + i, text.data() + i + 2, b, 16);
    if (ec != std::errc{} || end != text.data() + i + 2) return std::nullopt;
    out.push_back(b);
  }
  return out;
}

// RFC 4648 base64 with its padding, as Python's base64.b64decode reads what the generator takes.
std::optional<std::vector<std::uint8_t>> parse_base64(std::string_view text) {
  static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    std::uint32_t group = 0;
    int pad = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const char c = text[i + k];
      std::size_t v = 0;
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        ++pad;
      } else if (pad > 0 || (v = alphabet.find(c)) == std::string_view::npos) {
        return std::nullopt;
      }
      group = (group << 6) | static_cast<std::uint32_t>(v);
    }
    out.push_back(static_cast<std::uint8_t>(group >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(group >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(group));
  }
  return out;
}

std::uint32_t get_le32(const std::uint8_t* at) {
  return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
         static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

bool is_blob(std::uint8_t type) {
  return type == nvs::type_blob || type == nvs::type_blob_index || type == nvs::type_blob_data;
}

std::string kind_of(std::uint8_t type) { return is_blob(type) ? "blob" : nvs::type_name(type); }

// Whether Storage::writeItem finds old, a blob holding the value being set, the same, and so
// writes nothing. Code with version-2 blobs looks only for a BLOB_IDX to compare with: a
// version-1 blob is written anew. From c23c21f3 on, Storage::cmpMultiPageBlob checks each
// chunk's CRC against the CRC of the value's first bytes, not of the chunk's own part of it,
// and Page::cmpItem's CRC of a chunk of no bytes is never set: such a blob differs.
bool blob_compares_equal(const std::vector<std::uint8_t>& part, const nvs::nvs_code& code, const nvs::item& old) {
  if (!code.blob_chunks) return true;
  if (old.type != nvs::type_blob_index) return false;
  if (!code.blob_compare_by_crc) return true;
  std::size_t offset = 0;
  for (std::size_t k = 1; k < old.entries.size(); ++k) {
    const std::uint8_t* e = &part[static_cast<std::size_t>(old.entries[k].page) + nvs::first_entry_at +
                                  std::size_t{old.entries[k].index} * nvs::entry_bytes];
    const std::size_t size = static_cast<std::size_t>(e[24] | (e[25] << 8));
    if (size == 0 || size > old.value.size()) return false;
    if (crc32(0xFFFFFFFF, std::span<const std::uint8_t>(old.value.data(), size)) != get_le32(e + 28)) return false;
    offset += size;
  }
  return offset == old.value.size();
}

// What the partition read before the setting, held small: the items of the key set, in any
// namespace, whole; of every other item what it reads (value_digest).
struct reading {
  std::vector<nvs::item> of_key;
  std::vector<std::uint64_t> others;
};

// Whether part, read as code reads it, starts up, holds s under namespace index ns once, and
// every other item of before as it was.
bool reads_back(const std::vector<std::uint8_t>& part, const std::string& name, const nvs::nvs_code& code,
                reading& before, std::uint8_t ns, const nvs_setting& s) {
  const auto is_set = [&](const nvs::item& it) { return it.ns_index == ns && it.key == s.key; };
  // Each item of before that reads as it did is marked off as the edited partition is read.
  std::sort(before.others.begin(), before.others.end());
  std::vector<bool> others_read(before.others.size());
  std::vector<std::uint64_t> of_key;
  for (const nvs::item& b : before.of_key) {
    if (!is_set(b)) of_key.push_back(nvs::value_digest(b));
  }
  std::vector<bool> of_key_read(of_key.size());
  std::size_t found = 0;
  bool value = true;
  const memory_source source(part, name);
  const nvs::contents c = nvs::read(source, 0, part.size(), [&](const nvs::item& it) {
    const std::uint64_t digest = nvs::value_digest(it);
    const auto [from, to] = std::equal_range(before.others.begin(), before.others.end(), digest);
    for (auto at = from; at != to; ++at) others_read[static_cast<std::size_t>(at - before.others.begin())] = true;
    for (std::size_t k = 0; k < of_key.size(); ++k) of_key_read[k] = of_key_read[k] || of_key[k] == digest;
    if (!is_set(it)) return;
    value = value && (s.type == nvs::type_string ? it.type == s.type && it.text == std::string(s.data.begin(), s.data.end())
                      : is_blob(s.type)          ? is_blob(it.type) && it.value == s.data
                                                 : it.type == s.type && it.bits == s.bits);
    // Under another name of the same index too, where two namespace entries name it.
    if (it.name_space == s.name_space) ++found;
  }, code);
  if (!c.startup_failure.empty() || !value || found != 1) return false;
  const auto all = [](const std::vector<bool>& v) { return std::all_of(v.begin(), v.end(), [](bool b) { return b; }); };
  return all(others_read) && all(of_key_read);
}

}  // namespace

nvs_setting parse_nvs_setting(const std::string& text) {
  const std::size_t colon = text.find(':');
  const std::size_t equals = text.find('=', colon == std::string::npos ? 0 : colon);
  const std::size_t type_end = equals == std::string::npos ? std::string::npos : text.find(':', equals);
  if (colon == std::string::npos || equals == std::string::npos || type_end == std::string::npos || colon == 0 ||
      equals == colon + 1) {
    throw std::invalid_argument("needs NAMESPACE:KEY=TYPE:VALUE (like storage:name=string:kitchen)");
  }
  nvs_setting s;
  s.name_space = text.substr(0, colon);
  s.key = text.substr(colon + 1, equals - colon - 1);
  s.encoding = text.substr(equals + 1, type_end - equals - 1);
  const std::string value = text.substr(type_end + 1);
  if (s.name_space.size() > max_name) throw std::invalid_argument("a namespace name is at most 15 bytes");
  if (s.key.size() > max_name) throw std::invalid_argument("a key is at most 15 bytes");
  for (const integer_range& r : integer_ranges) {
    if (s.encoding != r.name) continue;
    const auto parsed = parse_integer(value);
    if (!parsed) throw std::invalid_argument(join({"'", value, "' is not an integer (decimal, or hex after 0x)"}));
    const auto [negative, magnitude] = *parsed;
    const bool fits = negative ? r.min < 0 && magnitude <= static_cast<std::uint64_t>(-(r.min + 1)) + 1
                               : magnitude <= r.max;
    if (!fits) {
      throw std::invalid_argument(join({value, " is out of range for ", s.encoding, " (", std::to_string(r.min), " to ",
                                        std::to_string(r.max), ")"}));
    }
    s.type = r.type;
    const unsigned width = nvs::find_type(r.type)->width;
    const std::uint64_t bits = negative ? ~magnitude + 1 : magnitude;
    s.bits = width >= 8 ? bits : bits & ((std::uint64_t{1} << (8 * width)) - 1);
    return s;
  }
  if (s.encoding == "string") {
    s.type = nvs::type_string;
    s.data.assign(value.begin(), value.end());
    // Its NUL is stored too, and a string lies in one page.
    if (s.data.size() + 1 > nvs::chunk_max) throw std::invalid_argument("a string is at most 3999 bytes");
    return s;
  }
  if (s.encoding == "hex2bin" || s.encoding == "base64") {
    const auto bytes = s.encoding == "hex2bin" ? parse_hex(value) : parse_base64(value);
    if (!bytes) {
      throw std::invalid_argument(join({"'", value, s.encoding == "hex2bin" ? "' is not an even count of hex digits"
                                                                           : "' is not base64"}));
    }
    s.type = nvs::type_blob;
    s.data = *bytes;
    return s;
  }
  throw std::invalid_argument(
      join({"'", s.encoding, "' is not a type (u8, i8, u16, i16, u32, i32, u64, i64, string, hex2bin, base64)"}));
}

nvs_set_outcome set_nvs_item(std::vector<std::uint8_t>& part, std::uint64_t offset, const std::string& name,
                             const nvs::nvs_code& code, const nvs_setting& s) {
  reading before;
  // As many as the partition has entries, about: what is not written to stays unmapped, and
  // a large partition's are not copied as they grow.
  before.others.reserve(part.size() / nvs::entry_bytes);
  const memory_source source(part, name);
  const nvs::contents c = nvs::read(source, 0, part.size(), [&](const nvs::item& it) {
    if (it.key == s.key) {
      before.of_key.push_back(it);
    } else {
      before.others.push_back(nvs::value_digest(it));
    }
  }, code);
  if (c.encrypted()) {
    throw nvs_write_refused("it is encrypted: the entries are written with the source board's NVS keys");
  }
  if (!c.startup_failure.empty()) {
    throw nvs_write_refused(join({"the app's start-up fails on it (", c.startup_failure, "), so it writes nothing"}));
  }
  if (!c.formatted() && c.pages_empty != c.pages) {
    throw nvs_write_refused("it is not NVS-formatted: its bytes may be another use of the space");
  }
  std::optional<std::uint8_t> ns;
  std::vector<bool> used(256, false);
  used[0] = used[255] = true;
  for (const auto& [n, index] : c.namespaces) {
    used[index] = true;
    if (!ns && n == s.name_space) ns = index;
  }
  // nvs_open creates a namespace the partition lacks with the lowest index no namespace entry
  // has; items an older namespace of that index left are then its items.
  const bool new_namespace = !ns;
  if (new_namespace) {
    const auto free = std::find(used.begin(), used.end(), false);
    if (free == used.end()) throw nvs_write_refused("every namespace index is taken");
    ns = static_cast<std::uint8_t>(free - used.begin());
  }
  // The copy the app reads of the key under the type nvs_set_* looks it up with; a version-2
  // blob first, as Storage::writeItem looks for its index before a version-1 blob.
  const nvs::item* old = nullptr;
  {
    for (const std::uint8_t type : is_blob(s.type) ? std::vector<std::uint8_t>{nvs::type_blob_index, nvs::type_blob}
                                                   : std::vector<std::uint8_t>{s.type}) {
      for (const nvs::item& it : before.of_key) {
        if (!old && it.ns_index == *ns && it.type == type) old = &it;
      }
    }
    // ESP-IDF before 5.2, or built with CONFIG_NVS_LEGACY_DUP_KEYS_COMPATIBILITY, keeps the
    // old value under its own type beside the new one, and the app reads the one its
    // nvs_get_* asks for: the clone would hold two values. Only an erase of the key is sure.
    for (const nvs::item& it : before.of_key) {
      if (it.ns_index == *ns && kind_of(it.type) != kind_of(s.type)) {
        throw nvs_write_refused(join({"key ", s.key, " holds a ", kind_of(it.type), ", not a ", kind_of(s.type),
                                      " (erase it first with --nvs-erase ", s.target(), ")"}));
      }
    }
  }
  std::array<std::uint8_t, 8> integer{};
  std::vector<std::uint8_t> text;
  std::span<const std::uint8_t> value;
  if (s.type == nvs::type_string) {
    text = s.data;
    text.push_back(0);
    value = text;
  } else if (!is_blob(s.type)) {
    const unsigned width = nvs::find_type(s.type)->width;
    for (unsigned i = 0; i < width; ++i) integer[i] = static_cast<std::uint8_t>(s.bits >> (8 * i));
    value = std::span<const std::uint8_t>(integer.data(), width);
  }
  // Page::cmpItem and Storage::cmpMultiPageBlob: a key that already holds the value is not written.
  const bool same = old && (s.type == nvs::type_string ? old->text == std::string(s.data.begin(), s.data.end())
                            : is_blob(s.type)          ? old->value == s.data && blob_compares_equal(part, code, *old)
                                                       : old->bits == s.bits);
  if (same && !new_namespace) return nvs_set_outcome::unchanged;
  // The chunk start of the blob's index, read before anything is written over it.
  std::uint8_t old_start = 0;
  if (old && old->type == nvs::type_blob_index) {
    const nvs::entry_ref& at = old->entries.front();
    old_start = part[static_cast<std::size_t>(at.page) + nvs::first_entry_at + std::size_t{at.index} * nvs::entry_bytes + 24 + 5];
  }
  // Written where it lies, each page a write changes kept as it was, so that a refusal
  // half-way leaves part as it was. The app's start-up first, as nvs_set_* runs after it: the
  // entries it erases (duplicates a cut write left, blobs whose chunks do not add up, chunks
  // without an index, entries it refuses), and a page a power loss left freeing copied into
  // a free page. The copy the app reads of the key is followed through the copies.
  nvs::flash_journal journal;
  try {
    {
      nvs::storage w(part, offset, code);
      // Taken before anything can throw past it, so that a refusal can undo every write.
      struct keep_journal {
        nvs::storage& w;
        nvs::flash_journal& journal;
        ~keep_journal() { journal = w.pages().take_journal(); }
      } keep{w, journal};
      if (old) w.pages().track(old->entries);
      nvs::contents started;
      started.cut = c.cut;
      if (!w.init(started)) throw nvs_write_refused(join({"the app's start-up fails on it (", started.startup_failure, ")"}));
      if (!w.pages().has_current()) throw nvs_write_refused("it has no page to write into");
      if (new_namespace) {
        const std::uint8_t index = *ns;
        w.write_item(nvs::ns_table, nvs::type_u8, s.name_space, std::span<const std::uint8_t>(&index, 1));
      }
      if (same) {
        // nvs_open wrote the namespace's entry; nvs_set_* writes nothing.
      } else if (is_blob(s.type) && code.blob_chunks) {
        // Each rewrite numbers its chunks from the other offset (the index's chunk start), so
        // the old chunks and the new never mix.
        std::uint8_t start = version_offset_0;
        if (old && old->type == nvs::type_blob_index) start = old_start == version_offset_1 ? version_offset_0 : version_offset_1;
        w.write_blob(*ns, s.key, s.data, start);
      } else if (is_blob(s.type)) {
        w.write_item(*ns, nvs::type_blob, s.key, s.data);
      } else {
        w.write_item(*ns, s.type, s.key, value);
      }
      // The old value where a garbage collection may have moved it: Storage::writeItem finds
      // it again where its page was collected (eraseMultiPageBlob finds a blob's anew).
      if (old && !same) {
        for (const nvs::entry_ref& e : w.pages().tracked()) w.erase(e);
      }
      // PageManager::load activates an erased partition's only page without asking for a free
      // one, but once that page holds an item every start-up fails.
      if (w.pages().free_pages() == 0) throw nvs_write_refused("no room: it would be left without the free page its start-up needs");
    }
    // On a damaged partition the firmware's own write may not read back (an integer's span
    // that hides the entries after it from older code, say): such a clone is refused.
    if (!reads_back(part, name, code, before, *ns, s)) {
      throw nvs_write_refused("it is damaged where the firmware writes: the value would not read back as written");
    }
  } catch (...) {
    nvs::undo(part, journal);
    throw;
  }
  return nvs_set_outcome::written;
}

}  // namespace flashimg
