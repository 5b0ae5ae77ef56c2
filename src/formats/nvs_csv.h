// An NVS partition's items as the CSV that ESP-IDF's NVS partition generator
// (nvs_partition_gen.py) takes: "key,type,encoding,value", a namespace row before each run
// of a namespace's items, integers in their own encodings, strings as "string", blobs as
// "hex2bin". What the generator cannot write (floats and doubles, items of a namespace the
// table does not name, strings that are not text) and secrets left out are comment lines.
#pragma once

#include <string>

#include "formats/nvs.h"

namespace flashimg {

class nvs_csv {
 public:
  // label names the partition in the first comment line.
  nvs_csv(const std::string& label, bool show_secrets);
  void add(const nvs::item& it);
  // The whole CSV: "# partition LABEL" (and what it leaves out), the header, the rows.
  std::string text() const;

 private:
  std::string label_;
  bool show_secrets_;
  std::string rows_;
  std::string current_ns_;
  bool in_namespace_ = false;
  std::size_t secrets_left_out_ = 0;
};

}  // namespace flashimg
