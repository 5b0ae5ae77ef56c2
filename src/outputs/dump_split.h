// A dump taken apart: the bootloader, the table's sector and each partition that holds data,
// each in a file of its own in one folder, for esptool.py write_flash to write back at
// their addresses.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "image/esptool_command.h"
#include "base/file_io.h"
#include "image/flash_layout.h"
#include "image/image_file.h"
#include "image/image_plan.h"
#include "formats/partition_table.h"
#include "image/run_files.h"
#include "outputs/dump_context.h"

namespace flashimg {

// --split DIR: the files written and placed, their summary and write_flash line printed,
// then committed. The dump must hold every partition.
void write_split(dump_context& ctx);

class dump_split {
 public:
  // Writes every file into dir (made if missing, its parent must be there), none of them in
  // place until place(). The dump holds every partition of plan. Fails, writing nothing,
  // where a file would replace a dump of the run or a file it wrote. The partitions the
  // image erases (plan.erases) are left out; a partition that is all 0xFF gets no file; a
  // stretch outside every partition that holds data gets one of its own (gap-<offset>.bin).
  // Memory: one copy buffer, whatever the dump's size.
  dump_split(const dump_file& dump, const std::string& dir, const std::vector<esp_partition_info_t>& parts,
             const image_plan& plan, const flash_layout& layout, const run_files& files);
  dump_split(const dump_split&) = delete;
  dump_split& operator=(const dump_split&) = delete;
  // Removes every file not committed, and the folder if the split made it and it is empty.
  ~dump_split();

  // The files in address order, as paths under dir.
  const std::vector<flash_file>& files() const { return written_; }
  // What each file holds and which partitions got none, one line each, in address order.
  const std::string& summary() const { return summary_; }

  // Puts every file at its name, keeping the files they replace aside until commit.
  void place();
  // Drops the replaced files and records the new ones in files.
  void commit(run_files& files);

 private:
  void open_dir();
  void write_parts(const std::vector<esp_partition_info_t>& parts, const image_plan& plan,
                   const flash_layout& layout, const run_files& files);
  void discard();
  // Writes [begin, end) of the dump as name; false, with no file left, where it is all 0xFF
  // and skip_erased.
  bool write_part(std::uint64_t begin, std::uint64_t end, const std::string& name, bool skip_erased,
                  const run_files& files);

  const dump_file& dump_;
  std::string dir_;
  bool made_dir_ = false;
  std::vector<flash_file> written_;
  std::vector<std::unique_ptr<image_file>> pending_;
  std::vector<std::uint8_t> buffer_;
  std::string summary_;
  bool committed_ = false;
};

}  // namespace flashimg
