// A dump taken apart: the bootloader, the table's sector and each partition that holds data,
// each in a file of its own in one folder, for esptool.py write_flash to write back at
// their addresses, with the argument file (flash_args) that an ESP-IDF build folder has.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "image/esptool_command.h"
#include "base/file_io.h"
#include "image/flash_layout.h"
#include "image/image_copy.h"
#include "image/image_file.h"
#include "image/image_plan.h"
#include "formats/partition_table.h"
#include "image/run_files.h"
#include "outputs/dump_context.h"
#include "outputs/split_list.h"

namespace flashimg {

// --split DIR: the files written and placed, their summary and write_flash line printed,
// then committed. The dump must hold every partition. With several dumps, each goes to
// DIR/<its name without the extension>/.
void write_split(dump_context& ctx);

// A label as a file name: letters, digits, '.', '_' and '-' kept, anything else as '_', no
// leading '.', so that no label names a hidden file, a folder or a path; "" for no label.
std::string label_file_stem(const std::string& label);

// Where a split's bytes come from where they are not the dump's own (an encrypted dump read
// with its key), and what the target does with them.
struct split_source {
  image_view view;  // the image's bytes (image_bytes::view); the dump's where it has none
  // Where the target encrypts what esptool.py writes (--decrypt: a board whose flash
  // encryption is on in development mode): the ranges it reads through its decryption,
  // whose files the line gives with --encrypt-files.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> encrypted_on_write;
  bool in_the_clear = false;  // the files hold what the board kept encrypted: 0600
};

class dump_split {
 public:
  // Writes every file into dir, none of them in place until place(). dir is made if missing
  // (its parent must be there); one that is there must be empty or hold an earlier split,
  // known by its list (flashimg-split.list): the files that list names, with the size and
  // modification time it gives them still, are the earlier split's, which this one replaces
  // or removes; everything else in the folder is the user's and stays. Fails before any file
  // is written where a name the split needs holds a file of the user's (one the list does
  // not name, or one changed since), anything but a regular file, a dump of the run or a
  // file the run wrote.
  // The dump holds every partition of plan. The partitions the image erases (plan.erases)
  // are left out; a partition that is all 0xFF gets no file; a stretch outside every
  // partition that holds data gets one of its own (gap-<offset>.bin) for the sectors no
  // partition's file takes. Each file holds the image's bytes over whole 4 KiB sectors, as
  // esptool.py erases them; two partitions' files over one sector fail the split, naming
  // both. Each file shares the dump's blocks where the filesystem can, else is copied, and
  // is dated back for the list (split_list.h). A dump cut while the split reads it fails the
  // split. csvs: the NVS CSV of partitions by index, each written as the partition's name
  // with .csv (not in flash_args), 0600 where secrets shows them. from: the bytes of an
  // encrypted dump's image (copied through a buffer), and the files its target encrypts as
  // they are written (after the others in flash_args and the line, after --encrypt-files);
  // a file part of whose range the target encrypts and part not fails the split.
  dump_split(const dump_file& dump, const std::string& dir, const std::vector<esp_partition_info_t>& parts,
             const image_plan& plan, const flash_layout& layout, const esptool_settings& settings,
             const run_files& files, const std::vector<std::pair<std::size_t, std::string>>& csvs = {},
             bool secrets = false, const split_source& from = {});
  dump_split(const dump_split&) = delete;
  dump_split& operator=(const dump_split&) = delete;
  // Removes every file not committed, and the folder if the split made it.
  ~dump_split() = default;

  // The files in address order, as paths under dir; flash_args is not one of them.
  const std::vector<flash_file>& files() const { return written_; }
  // Of them, those the target encrypts as they are written (split_source::encrypted_on_write),
  // in address order.
  const std::vector<flash_file>& encrypted_files() const { return encrypted_; }
  // What each file holds and which partitions got none, one line each, in address order.
  const std::string& summary() const { return summary_; }
  // The write_flash line that writes the files, with its newline: on any board, what it
  // leaves in flash equals what the image's line leaves, within the image's length.
  std::string line() const;
  // The same command as its words, unquoted.
  std::vector<std::string> arguments() const;

  // Puts every file at its name and the earlier split's other files aside, until commit.
  void place();
  // Drops the replaced and the earlier files and records the new ones in files.
  void commit(run_files& files);

 private:
  // One file of the split before it is written: a range of the image, its name, and who is
  // in it for a failure ("the partition nvs", "the bootloader").
  struct part_file {
    std::uint64_t begin, end;
    std::string name;
    std::string what;
    bool encrypted = false;  // the target encrypts it as it is written
  };

  void open_dir();
  void open_folder();
  // The files the target writes as they are, in address order.
  std::vector<flash_file> plain_files() const;
  std::vector<part_file> lay_out(const std::vector<esp_partition_info_t>& parts, const image_plan& plan,
                                 const flash_layout& layout);
  // The path of name in dir, after checking that the split may write it there.
  std::string path_of(const std::string& name, const run_files& files);
  // The file to be written at path (one of dir's), unnamed until place().
  std::unique_ptr<image_file> new_file(const std::string& path, image_file::role what) const;
  // Writes each part's range of the image (the dump, with blank as 0xFF and the patches over
  // it) at its path, unnamed until place().
  void write_parts(const std::vector<part_file>& parts, const std::vector<blank_range>& blank,
                   const std::vector<std::string>& paths);
  void write_text(const std::string& path, const std::string& text, image_file::role what);
  // Where the earlier split's file at path holds text already, byte for byte, as the file
  // that would replace it would (its bits, owner and group too), it stays as it is, listed
  // as it was: replacing it would change nothing but its time, at the cost of a file's
  // making, naming, swap, removal and writeback. False where it must be written.
  bool keep_as_written(const std::string& path, const std::string& text, image_file::role what);
  // Dates the file written back and puts it in the list.
  void list_file(const image_file& file);
  bool holds_data(std::uint64_t begin, std::uint64_t end, const std::vector<blank_range>& blank);

  const dump_file& dump_;
  image_view view_;  // what the files hold before the patches, where not the dump's own
  std::vector<std::pair<std::uint64_t, std::uint64_t>> encrypted_on_write_;
  image_file::role part_role_ = image_file::role::part;
  std::vector<flash_file> encrypted_;
  std::vector<byte_patch> patches_;  // the image's NVS edits, written over the dump's bytes
  std::string dir_;
  std::unique_ptr<new_folder> made_;
  unique_fd dir_fd_;  // dir, open while its files are: they are made and placed through it
  bool known_empty_ = false;  // dir was made by the split, or found empty
  std::set<std::string> earlier_;   // the earlier split's files in dir, unchanged, by name
  std::set<std::string> changed_;   // files the earlier split wrote that have changed since
  std::map<std::string, struct stat> looked_;  // the files the list names, as they were found
  std::pair<dev_t, ino_t> list_id_{};  // the list written: its device and inode
  timespec dated_from_;             // the split's files are dated back from this
  std::vector<listed_file> listed_;  // each file written, as the list gives it
  std::vector<std::pair<dev_t, ino_t>> ids_;  // and its device and inode
  std::vector<flash_file> written_;
  std::vector<std::string> texts_;  // the CSVs written, as paths under dir
  image_group group_;
  std::vector<std::uint8_t> buffer_;
  std::string summary_;
  bool erase_all_ = false;  // a stretch of the image is in no file
  esptool_settings settings_;
};

}  // namespace flashimg
