// libFuzzer target: the NVS editor on arbitrary bytes in memory as one NVS partition, then
// the reader on the edited bytes. Whatever they hold: nothing throws, an edit only clears
// bits, what it erased is gone, and every item it did not pick reads back as it did. Nothing
// of a picked key is left: the entries of the items it erased are zeros, and so is every
// copy of a picked key that start-up does not read (an erased entry, one of a full page
// never written, any of a page start-up takes for corrupt). Then a value set on the erased
// partition, as nvs_set_* writes it, unless the writer refuses: the key reads back with its
// new value, and every other key as it did, also where the write took a garbage collection
// (live entries moved to the free page, the old value erased where they went); and "no
// room" only where no page in use has an entry that is not written, so that the firmware's
// own collection frees nothing either.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <span>
#include <string>
#include <vector>

#include "base/byte_source.h"
#include "base/bytes.h"
#include "base/crc32.h"
#include "formats/nvs.h"
#include "formats/nvs_edit.h"
#include "formats/nvs_write.h"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz_nvs_edit: broken promise: %s\n", what);
    std::abort();
  }
}

// An item as the reader gives it, with the name nvs_open opens its namespace by, without
// where it lies (an erase may not move it, but the copy the app reads may change where an
// older one was hidden).
std::string described(const flashimg::nvs::item& it) {
  std::string s = std::to_string(it.ns_index) + "/" + it.name_space + "/" + it.key + "/" + std::to_string(it.type) +
                  "/" + std::to_string(it.bits) + "/" + it.text + "/";
  s.append(it.value.begin(), it.value.end());
  return s;
}

// The setting the input's second and third bytes pick: a type, and an existing key of the
// partition (to replace) or a new one in a namespace it has or a new one; the value from the
// input's last bytes.
flashimg::nvs_setting setting_for(const std::vector<flashimg::nvs::item>& items, const std::uint8_t* data,
                                  std::size_t size) {
  const std::uint8_t how = size > 1 ? data[1] : 0;
  const std::uint8_t which = size > 2 ? data[2] : 0;
  flashimg::nvs_setting s;
  std::vector<const flashimg::nvs::item*> named;
  for (const flashimg::nvs::item& it : items) {
    if (!it.name_space.empty() && it.key.size() <= 15) named.push_back(&it);
  }
  if (!named.empty() && (how & 0x80) == 0) {
    const flashimg::nvs::item& it = *named[which % named.size()];
    s.name_space = it.name_space;
    s.key = it.key;
  } else {
    s.name_space = (how & 0x40) != 0 && !named.empty() ? named.front()->name_space : "fuzz";
    s.key = "k" + std::to_string(which);
  }
  static constexpr const char* encodings[] = {"u8", "i8", "u16", "i16", "u32", "i32", "u64", "i64", "string", "hex2bin"};
  static constexpr std::uint8_t types[] = {0x01, 0x11, 0x02, 0x12, 0x04, 0x14, 0x08, 0x18, 0x21, 0x41};
  const std::size_t t = how % 10;
  s.encoding = encodings[t];
  s.type = types[t];
  const std::size_t tail = std::min<std::size_t>(size, 1 + (which % 64) * 97);
  for (std::size_t i = 0; i < 8 && i < size; ++i) s.bits = (s.bits << 8) | data[size - 1 - i];
  const unsigned width = flashimg::nvs::find_type(s.type) ? flashimg::nvs::find_type(s.type)->width : 0;
  if (width > 0 && width < 8) s.bits &= (std::uint64_t{1} << (8 * width)) - 1;
  s.data.assign(data + size - tail, data + size);
  if (s.type == 0x21) {
    std::replace(s.data.begin(), s.data.end(), std::uint8_t{0}, std::uint8_t{'.'});
    if (s.data.size() > 3999) s.data.resize(3999);
  }
  return s;
}

// Whether every page in use (an active, full or freeing state whose header CRC checks out)
// holds only written entries: PageManager::requestNewPage then finds none to collect.
bool nothing_to_collect(const std::vector<std::uint8_t>& part) {
  for (std::size_t at = 0; at + flashimg::nvs::page_size <= part.size(); at += flashimg::nvs::page_size) {
    const std::uint32_t state = flashimg::le32(std::span<const std::uint8_t>(part).subspan(at, 4), 0);
    const bool in_use = state == flashimg::nvs::state_active || state == flashimg::nvs::state_full ||
                        state == flashimg::nvs::state_freeing;
    const std::uint32_t crc = flashimg::crc32(0xFFFFFFFF, std::span<const std::uint8_t>(part).subspan(at + 4, 24));
    if (!in_use || crc != flashimg::le32(std::span<const std::uint8_t>(part).subspan(at + 28, 4), 0)) continue;
    for (std::size_t i = 0; i < flashimg::nvs::entries_per_page; ++i) {
      if (((part[at + flashimg::nvs::header_bytes + i / 4] >> ((i % 4) * 2)) & 0b11) != 0b10) return false;
    }
  }
  return true;
}

bool all_zero(const std::vector<std::uint8_t>& bytes, std::size_t at, std::size_t n) {
  return std::all_of(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin() + static_cast<std::ptrdiff_t>(at + n),
                     [](std::uint8_t b) { return b == 0; });
}

// Every entry of the edited partition whose bytes name a picked key (namespace 1 to 0xFE,
// the key up to its NUL) and that start-up never reads is zeros: in a page whose header
// checks out and is active, full or freeing, one whose state is erased (in a full or
// freeing page, never written too); in any other page that is not all 0xFF, every one. (An
// entry of namespace 0xFF begins 0xFFFFFFFF, where an active page's next write may go.)
void check_nothing_left(const std::vector<std::uint8_t>& edited, std::size_t size,
                        const std::function<bool(const std::string&)>& picked_key) {
  namespace nvs = flashimg::nvs;
  for (std::size_t page = 0; page + nvs::page_size <= size; page += nvs::page_size) {
    const std::span<const std::uint8_t> p(edited.data() + page, nvs::page_size);
    const std::uint32_t state = flashimg::le32(p, 0);
    if (std::all_of(p.begin(), p.end(), [](std::uint8_t b) { return b == 0xFF; })) continue;
    const bool header_ok = state != nvs::state_empty &&
                           flashimg::crc32(0xFFFFFFFF, p.subspan(4, 24)) == flashimg::le32(p, 28);
    const bool active = header_ok && state == nvs::state_active;
    const bool full = header_ok && (state == nvs::state_full || state == nvs::state_freeing);
    for (std::size_t i = 0; i < nvs::entries_per_page; ++i) {
      const std::size_t at = nvs::first_entry_at + i * nvs::entry_bytes;
      const std::uint8_t ns = p[at];
      const auto key = p.subspan(at + 8, 16);
      const std::string name(key.begin(), std::find(key.begin(), key.end(), std::uint8_t{0}));
      if (ns == 0 || ns == 0xFF || name.empty() || !picked_key(name)) continue;
      const unsigned entry_state = (p[nvs::header_bytes + i / 4] >> ((i % 4) * 2)) & 0b11;
      const bool unread = !(active || full) || entry_state == 0b00 || (full && entry_state == 0b11);
      if (unread) check(all_zero(edited, page + at, nvs::entry_bytes), "no copy of a picked key is left");
    }
  }
}

// The value set on the partition's whole pages reads back, and nothing else changes.
void set_one(const std::vector<std::uint8_t>& edited, const std::uint8_t* data, std::size_t size,
             const flashimg::nvs::nvs_code& code) {
  std::vector<std::uint8_t> part(edited.begin(),
                                 edited.begin() + static_cast<std::ptrdiff_t>(size / flashimg::nvs::page_size *
                                                                              flashimg::nvs::page_size));
  if (part.empty()) return;
  std::vector<flashimg::nvs::item> before;
  {
    const flashimg::memory_source source(part, "nvs.bin");
    flashimg::nvs::read(source, 0, part.size(), [&](const flashimg::nvs::item& it) { before.push_back(it); }, code);
  }
  const flashimg::nvs_setting s = setting_for(before, data, size);
  const auto is_set_key = [&](const flashimg::nvs::item& it) { return it.name_space == s.name_space && it.key == s.key; };
  const std::vector<std::uint8_t> dumped = part;
  try {
    flashimg::set_nvs_item(part, 0, "nvs.bin", code, s);
  } catch (const flashimg::nvs_write_refused& why) {
    check(part == dumped, "a refused setting changes nothing");
    if (std::string(why.what()).find("no garbage collection frees one") != std::string::npos) {
      check(nothing_to_collect(part), "no room to collect only where every page in use is all written");
    }
    return;
  }
  std::vector<std::string> after;
  bool found = false;
  std::uint8_t set_index = 0;
  const flashimg::memory_source source(part, "nvs.bin");
  flashimg::nvs::read(source, 0, part.size(), [&](const flashimg::nvs::item& it) {
    if (!is_set_key(it)) {
      after.push_back(described(it));
      return;
    }
    set_index = it.ns_index;
    const bool blob = it.type == 0x41 || it.type == 0x48;
    const bool same = s.type == 0x41 ? blob && it.value == s.data
                      : s.type == 0x21 ? it.type == 0x21 && it.text == std::string(s.data.begin(), s.data.end())
                                       : it.type == s.type && it.bits == s.bits;
    check(!found && same, "the key set reads back once, with its new value");
    found = true;
  }, code);
  check(found, "the key set is there");
  const bool new_namespace = std::none_of(before.begin(), before.end(), [&](const flashimg::nvs::item& it) {
    return it.name_space == s.name_space;
  });
  for (const flashimg::nvs::item& it : before) {
    // The key set, also under another name of its index (two namespace entries naming one).
    if (is_set_key(it) || (it.ns_index == set_index && it.key == s.key)) continue;
    // Storage::init marks used only the indices that have a namespace entry, and
    // createOrOpenNamespace takes the first free one: a new namespace given the index of items
    // whose own entry is gone takes them, on the board as here.
    flashimg::nvs::item expected = it;
    if (new_namespace && it.name_space.empty() && it.ns_index == set_index) expected.name_space = s.name_space;
    const std::string k = described(expected);
    check(std::find(after.begin(), after.end(), k) != after.end(), "every other key reads back as it did");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::vector<std::uint8_t> bytes(data, data + size);
  const flashimg::memory_source source(bytes, "nvs.bin");
  // The first byte picks the code and which keys go: those whose first letter has that
  // byte's low bit.
  const flashimg::nvs::nvs_code code = data[0] & 0x80 ? flashimg::nvs::code_for("v4.4.7") : flashimg::nvs::nvs_code{};
  const auto picked_key = [&](const std::string& key) { return !key.empty() && ((key[0] ^ data[0]) & 1) == 0; };
  const auto picked = [&](const flashimg::nvs::item& it) { return picked_key(it.key); };

  std::vector<std::string> kept_before;
  std::vector<flashimg::nvs::entry_ref> erased_entries;
  flashimg::nvs::read(source, 0, size, [&](const flashimg::nvs::item& it) {
    if (!picked(it)) kept_before.push_back(described(it));
    if (picked(it)) erased_entries.insert(erased_entries.end(), it.entries.begin(), it.entries.end());
  }, code);
  const flashimg::nvs_erasure e = flashimg::erase_nvs_items(source, 0, size, code, picked);

  std::vector<std::uint8_t> edited = bytes;
  std::uint64_t after_last = 0;
  for (const flashimg::byte_patch& p : e.patches) {
    check(p.offset < size && p.bytes.size() <= size - p.offset && !p.bytes.empty(), "a patch lies in the partition");
    check(p.offset >= after_last, "patches lie in order, apart");
    after_last = p.offset + p.bytes.size();
    check(p.offset % flashimg::nvs::page_size >= flashimg::nvs::header_bytes, "a patch leaves the page headers");
    for (std::size_t k = 0; k < p.bytes.size(); ++k) {
      check((p.bytes[k] & ~bytes[p.offset + k] & 0xFF) == 0, "an erase only clears bits");
      edited[p.offset + k] = p.bytes[k];
    }
  }
  // The items erased, their version-2 chunks too, are zeros.
  for (const flashimg::nvs::entry_ref& r : erased_entries) {
    check(all_zero(edited, r.page + flashimg::nvs::first_entry_at + std::size_t{r.index} * flashimg::nvs::entry_bytes,
                   std::size_t{r.span} * flashimg::nvs::entry_bytes),
          "an erased item's entries are zeros");
  }
  check_nothing_left(edited, size, picked_key);
  const flashimg::memory_source after(edited, "nvs.bin");
  std::vector<std::string> kept_after;
  flashimg::nvs::read(after, 0, size, [&](const flashimg::nvs::item& it) {
    check(!picked(it), "an erased item is gone");
    kept_after.push_back(described(it));
  }, code);
  // An untouched item reads back the same; an older copy of an erased key was erased too.
  for (const std::string& k : kept_before) {
    bool found = false;
    for (const std::string& a : kept_after) found = found || a == k;
    check(found, "every item not picked reads back as it did");
  }
  set_one(edited, data, size, code);
  return 0;
}
