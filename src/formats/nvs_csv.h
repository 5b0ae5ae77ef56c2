// An NVS partition's items as the CSV that ESP-IDF's NVS partition generator
// (nvs_partition_gen.py) takes and rebuilds: "key,type,encoding,value", each namespace once
// with its items under it, integers in their own encodings, strings as "string", blobs as
// "hex2bin". What the generator cannot write back (floats and doubles, items of a namespace
// the table does not name, names that are not ASCII, strings it would not read back) and
// secrets left out are comment lines.
#pragma once

#include <string>
#include <vector>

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
  struct group {
    std::string name;  // the namespace
    std::string rows;  // its data rows and comment lines
    bool data;         // some row is not a comment: the namespace row goes before them
  };
  group& group_of(const std::string& name);

  std::vector<group> groups_;  // in the order the namespaces come
  std::string loose_;          // comments of items no namespace row could stand before
  std::size_t secrets_left_out_ = 0;
};

}  // namespace flashimg
