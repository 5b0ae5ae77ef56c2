// Writes a value into an NVS partition's bytes as ESP-IDF's nvs_set_* writes it on flash
// after the app's start-up (whose erasures come first): Storage::writeItem puts the new item
// in the active page, or in a new page taken as PageManager::requestNewPage takes it (the
// active page marked full, the first free page given the next sequence number; where only
// one page is free, a garbage collection first moves the live entries of the page with most
// entries not in use into it and erases that page), a version-2 blob as its chunks then its
// index (Storage::writeMultiPageBlob), and only then erases the old item, wherever a
// collection moved it. A namespace the partition lacks gets its entry first, as nvs_open
// creates it.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "formats/nvs.h"

namespace flashimg {

// NAMESPACE:KEY=TYPE:VALUE: a key's new value, TYPE an encoding of ESP-IDF's NVS generator CSV.
struct nvs_setting {
  std::string name_space;
  std::string key;
  std::string encoding;            // as given: u8 ... i64, string, hex2bin, base64
  std::uint8_t type = 0;           // nvs::type_u8 ... type_i64, type_string, or type_blob for any blob
  std::uint64_t bits = 0;          // an integer's bytes, little-endian, as wide as its type
  std::vector<std::uint8_t> data;  // a string's text (without its NUL), a blob's bytes

  // NAMESPACE:KEY, as the user wrote it.
  std::string target() const {
    std::string text = name_space;
    text += ':';
    text += key;
    return text;
  }
};

// The text of --nvs-set parsed; throws std::invalid_argument with the reason where it is not
// NAMESPACE:KEY=TYPE:VALUE, names too long for NVS (15 bytes), a type the generator does not
// name, or a value the type cannot hold.
nvs_setting parse_nvs_setting(const std::string& text);

// The firmware would not write the value (no room even after a garbage collection, an
// encrypted or damaged partition, another type under the key): the reason, naming what is wrong.
class nvs_write_refused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class nvs_set_outcome {
  written,
  unchanged,  // the key already holds the value: nvs_set_* writes nothing then
};

// Sets s in part, the whole pages of one NVS partition (at offset in the dump named name), as
// an app built with code runs nvs_open and nvs_set_* after its start-up. Throws
// nvs_write_refused, part unchanged, where the firmware would fail, or would write what does
// not read back.
nvs_set_outcome set_nvs_item(std::vector<std::uint8_t>& part, std::uint64_t offset, const std::string& name,
                             const nvs::nvs_code& code, const nvs_setting& s);

}  // namespace flashimg
