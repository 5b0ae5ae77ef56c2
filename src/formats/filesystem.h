// What a filesystem partition holds, as its own mount would read it: the files and folders
// with where their bytes lie in the dump, the geometry the bytes gave, and what is damaged.
// One shape for every format (LittleFS, SPIFFS, FAT), so that listing, checking and
// extracting never ask which format they read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/byte_source.h"

namespace flashimg {

// A run of a file's bytes: a flash address (the reader's own offsets) and a length.
struct fs_extent {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

struct fs_node {
  std::string path;  // "/dir/name", the name's bytes as stored
  bool directory = false;
  std::uint64_t size = 0;  // a file's length; 0 for a folder
  std::optional<std::int64_t> mtime;  // seconds since the epoch, where the format keeps one
  // A file's bytes in order; their lengths sum to size. Empty for a folder and an empty file.
  // Where the file cannot be read whole (a problem names it), they sum to less: the bytes
  // that can be read from its start, maybe none.
  std::vector<fs_extent> extents;
};

// Something the format's own mount or check would refuse, repair or drop.
struct fs_problem {
  std::string code;  // short and stable, for scripts: "littlefs.bad-crc", "fat.chain-cycle", ...
  std::string text;  // one line for people, naming the offset or value that is wrong
};

struct filesystem {
  std::string format;  // "littlefs", "spiffs" or "fat"
  // The geometry the bytes gave, in the order a person reads it: {"block_size", 4096},
  // {"block_count", 160}, {"name_max", 32}, ...
  std::vector<std::pair<std::string, std::uint64_t>> geometry;
  std::string version;  // the format's own version where it has one ("2.0", "FAT12"), else ""
  std::uint64_t bytes_used = 0;
  std::uint64_t bytes_free = 0;
  std::vector<fs_node> nodes;  // in path order (bytewise), folders and files
  std::vector<fs_problem> problems;
};

// Each reader takes the partition's range and gives nullopt where its bytes are not that
// format; a damaged filesystem is still read, as far as its mount would, with its problems.
// A cut dump is no failure: the reader lists what it can still read and names the cut as a
// problem ("<format>.cut"), as the files it leaves short.
std::optional<filesystem> read_littlefs(const reader& partition);
std::optional<filesystem> read_spiffs(const reader& partition);
std::optional<filesystem> read_fat(const reader& partition);

}  // namespace flashimg
