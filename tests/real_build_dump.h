// Espressif's own hello_world builds (tests/data/real-builds) laid out as a board's
// whole-flash dump: where esptool.py write_flash puts their files, over erased flash.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "test_dir.h"

namespace real_builds {

constexpr std::size_t dump_size = 4 << 20;
constexpr std::size_t table_at = 0x8000, app_at = 0x10000;

inline std::vector<std::uint8_t> real_dump(const std::string& folder, std::size_t bootloader_at) {
  std::vector<std::uint8_t> dump(dump_size, 0xFF);
  const std::filesystem::path dir = std::filesystem::path(REAL_BUILDS_DIR) / folder;
  for (const auto& [file, at] : {std::pair{"bootloader.bin", bootloader_at}, std::pair{"partition-table.bin", table_at},
                                 std::pair{"hello_world.bin", app_at}}) {
    const std::vector<std::uint8_t> bytes = read_bytes(dir / file);
    EXPECT_FALSE(bytes.empty()) << dir / file;
    EXPECT_LE(at + bytes.size(), dump.size());
    std::copy(bytes.begin(), bytes.end(), dump.begin() + static_cast<std::ptrdiff_t>(at));
  }
  return dump;
}

}  // namespace real_builds
