// libFuzzer target: the NVS reader on arbitrary bytes in memory, as one NVS partition, and
// what it promises whatever they hold: it never throws, every item's sizes fit the
// partition, a blob holds as many bytes as its size says, and its counts add up to its pages.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "base/byte_source.h"
#include "formats/nvs.h"
#include "formats/nvs_storage.h"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz_nvs: broken promise: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const flashimg::memory_source source(std::span<const std::uint8_t>(data, size), "nvs.bin");
  std::uint64_t items = 0;
  // The partition as the table gives it: one byte past the bytes there are, so a cut one too.
  for (const std::uint64_t part_size : {std::uint64_t{size}, std::uint64_t{size} + 1}) {
    const flashimg::nvs::contents c = flashimg::nvs::read(source, 0, part_size, [&](const flashimg::nvs::item& it) {
      ++items;
      check(it.key.size() <= 16, "a key has at most 16 bytes");
      check(it.type == flashimg::nvs::type_string || it.is_integer() || it.value.size() == it.size,
            "a blob's bytes are as many as its size");
      check(it.text.size() < flashimg::nvs::page_size, "a string lies in one page");
      check(it.type != flashimg::nvs::type_blob_index || it.size <= part_size, "a blob's chunks are in the partition");
    });
    check(c.pages == size / flashimg::nvs::page_size, "every whole page is read");
    check(c.pages_in_use + c.pages_empty + c.pages_marked_corrupt + c.pages_not_nvs == c.pages, "each page has one kind");
    check(c.cut == (part_size > size), "a partition past the bytes is cut");
    check(c.entries_good + c.entries_bad_crc <= c.pages_in_use * flashimg::nvs::entries_per_page,
          "no more entries than the pages hold");
  }
  (void)items;
  return 0;
}
