// Files for the tests: reading and writing them, and a fresh folder for each test.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

// A whole file, or what of it can be read (nothing where it cannot be opened). Read in large
// pieces: a byte at a time, unoptimized and under the sanitizers, it was most of the suite's time.
template <class Bytes>
Bytes read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  Bytes out;
  constexpr std::size_t piece = std::size_t{1} << 20;
  while (in) {
    const std::size_t had = out.size();
    out.resize(had + piece);
    in.read(reinterpret_cast<char*>(out.data() + had), static_cast<std::streamsize>(piece));
    out.resize(had + static_cast<std::size_t>(in.gcount()));
  }
  return out;
}

inline std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path) {
  return read_whole<std::vector<std::uint8_t>>(path);
}

inline std::string read_text(const std::filesystem::path& path) { return read_whole<std::string>(path); }

inline void write_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

inline void write_text(const std::filesystem::path& path, const std::string& text) {
  write_bytes(path, std::vector<std::uint8_t>(text.begin(), text.end()));
}

class TestDir : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "flashimg-test.XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::permissions(root_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(root_, ignored);
  }

  std::filesystem::path root_;
};
