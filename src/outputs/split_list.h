// A split's own list of the files it wrote into its folder (flashimg-split.list), by which a
// later split knows which files there are its own to replace or remove: those the list
// names, as long as their size and modification time are still those it gives. The list
// holds no digest, so that knowing the folder costs a stat per file, not a read of its bytes.
//
// Why size and modification time, and why they are enough: each file of a split is dated
// back, before it is placed, to a moment a few seconds before the split (see date_split_file).
// Every later change of a file's bytes, a write in place, a truncation, a reflink into it, an
// editor's new file renamed over it, gives it the time of that change, which is later than
// any time the split gave, however soon after the run and whatever the filesystem's clock
// granularity. A touch does too: the file then counts as changed, although its bytes are the
// same (nothing tells the two apart without reading it). The inode and the change time are
// left out: neither tells more of the bytes, the change time moves when the file is linked in
// and renamed into place, and neither survives a copy of the folder that keeps times
// (cp -a, rsync -a, tar, a FAT stick, where inode numbers are made up at each mount), which
// is as much the earlier split as the folder it was made from. Each file gets a time of its
// own (a nanosecond apart), so that one file of the split copied over another of the same
// size with its time (cp -p) is not taken for the other. Only a tool that changes a file and
// then sets its time back to the listed one (touch -d, touch -r) makes it look unchanged.
#pragma once

#include <sys/stat.h>

#include <ctime>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace flashimg {

inline constexpr const char* split_list_name = "flashimg-split.list";

// What a regular file's metadata says of its bytes.
struct file_stamp {
  std::uint64_t size = 0;
  timespec modified{};
  bool operator==(const file_stamp& other) const {
    return size == other.size && modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec;
  }
};

struct listed_file {
  std::string name;  // a plain name in the split's folder
  file_stamp stamp;
};

// The moment the files of a split are dated back from, taken once every file is written.
timespec split_time_now();

// Dates the file written at fd (the index-th of its split, named name for errors) back to a
// moment before now, one that no later change of it can give it, and returns its stamp as
// the filesystem keeps it (rounded to its granularity), and in *after, where given, all the
// file's status. Fails, naming name, where the time cannot be set.
file_stamp date_split_file(int fd, std::size_t index, const timespec& now, const std::string& name,
                           struct stat* after = nullptr);

// The stamp of the regular file name in dir_fd, and in *found, where given, all its status;
// nullopt where there is none or it is anything else. Fails, naming path, where it cannot be
// looked up.
std::optional<file_stamp> stamp_of(int dir_fd, const std::string& name, const std::string& path,
                                   struct stat* found = nullptr);

// The list's text: its heading, then a "<size> <seconds>.<nanoseconds> <name>" line a file.
std::string split_list_text(const std::vector<listed_file>& files);

// The files a list names, or nullopt where the text is not a split's list (no heading). A
// line that is not one of a file, or a name that is not a plain one of the folder's own,
// names nothing.
std::optional<std::vector<listed_file>> read_split_list(std::string_view text);

}  // namespace flashimg
