// libFuzzer target: the NVS editor on arbitrary bytes in memory as one NVS partition, then
// the reader on the edited bytes. Whatever they hold: nothing throws, an edit only clears
// bits of page bitmaps, what it erased is gone, and every item it did not pick reads back
// as it did.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "base/byte_source.h"
#include "formats/nvs.h"
#include "formats/nvs_edit.h"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz_nvs_edit: broken promise: %s\n", what);
    std::abort();
  }
}

// An item as the reader gives it, without where it lies (an erase may not move it, but the
// copy the app reads may change where an older one was hidden).
std::string described(const flashimg::nvs::item& it) {
  std::string s = std::to_string(it.ns_index) + "/" + it.key + "/" + std::to_string(it.type) + "/" +
                  std::to_string(it.bits) + "/" + it.text + "/";
  s.append(it.value.begin(), it.value.end());
  return s;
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
  return 0;
}
