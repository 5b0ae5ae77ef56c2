// libFuzzer target: the NVS editor on arbitrary bytes in memory as one NVS partition, then
// the reader on the edited bytes. Whatever they hold: nothing throws, an edit only clears
// bits of page bitmaps, what it erased is gone, and every item it did not pick reads back
// as it did. Then a value set on the erased partition, as nvs_set_* writes it, unless the
// writer refuses: the key reads back with its new value, and every other key as it did, also
// where the write took a garbage collection (live entries moved to the free page, the old
// value erased where they went); and "no room" only where no page in use has an entry that
// is not written, so that the firmware's own collection frees nothing either.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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
  const auto picked = [&](const flashimg::nvs::item& it) { return !it.key.empty() && ((it.key[0] ^ data[0]) & 1) == 0; };

  std::vector<std::string> kept_before;
  flashimg::nvs::read(source, 0, size, [&](const flashimg::nvs::item& it) {
    if (!picked(it)) kept_before.push_back(described(it));
  }, code);
  const flashimg::nvs_erasure e = flashimg::erase_nvs_items(source, 0, size, code, picked);

  std::vector<std::uint8_t> edited = bytes;
  for (const flashimg::byte_patch& p : e.patches) {
    check(p.offset < size && p.bytes.size() == 1, "a patch is one byte of the partition");
    check(p.offset % flashimg::nvs::page_size >= flashimg::nvs::header_bytes &&
              p.offset % flashimg::nvs::page_size < flashimg::nvs::first_entry_at,
          "a patch lies in a page's bitmap");
    check((p.bytes[0] & ~bytes[p.offset] & 0xFF) == 0, "an erase only clears bits");
    edited[p.offset] = p.bytes[0];
  }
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
