// The ESP32 family, one row per chip: every fact about a chip that the checks use, from where
// its boot ROM looks for the bootloader and what the ROM checks, through what its second-stage
// bootloader builds in (the ESP-IDF releases of its rules are rows of
// bootloader/version_rules.cpp), to its memory map and esptool.py's frequency names for it.
// Adding a chip is one row of chips.cpp.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/flash_cipher.h"

namespace flashimg {

struct address_range {
  std::uint32_t low = 0;  // [low, high)
  std::uint32_t high = 0;
  constexpr bool empty() const { return low >= high; }
  constexpr bool holds(std::uint64_t begin, std::uint64_t end) const {
    return !empty() && begin >= low && end <= high && begin <= end;
  }
  constexpr bool contains(std::uint64_t address) const { return address >= low && address < high; }
};

// A frequency as esptool.py's --flash_freq names it, and the low nibble of header byte 3 it
// writes for it.
struct flash_freq {
  const char* name = nullptr;
  std::uint8_t code = 0;
};

struct chip {
  std::uint16_t id = 0;  // header bytes 12-13
  const char* name = nullptr;

  // The boot ROM: where it reads the bootloader, and what it does with it.
  std::uint64_t bootloader_offset = 0;
  // It boots a bootloader whose appended SHA-256 does not match ("SHA-256 comparison failed
  // ... Attempting to boot anyway"); the checksum it still checks.
  bool rom_boots_bad_sha256 = false;
  // Secure boot v1: the bootloader's digest in the sector before it (the ESP32 only).
  bool secure_boot_v1 = false;
  // Secure boot v2: how many signature blocks and key digests the bootloader reads
  // (SECURE_BOOT_NUM_BLOCKS: one eFuse digest on the ESP32, three slots on the others).
  std::size_t secure_boot_v2_keys = 3;
  // Flash encryption (soc_caps.h): the ESP32's own AES-256 scheme; on the others XTS-AES-128,
  // and XTS-AES-256 too where SOC_FLASH_ENCRYPTION_XTS_AES_256 is set (on the ESP32-C5 in some
  // releases); the ESP32-C2 also takes a key of 128 eFuse bits
  // (SOC_FLASH_ENCRYPTION_XTS_AES_128_DERIVED).
  bool esp32_flash_aes = false;
  bool xts_aes_256 = false;
  bool xts_key_of_128_bits = false;

  // The MMU page is set when the app is built (SOC_MMU_PAGE_SIZE_CONFIGURABLE); elsewhere it
  // is always 64 KiB.
  bool configurable_mmu_page = false;

  // The RF partition's PHY init data: this many bytes between its two magics.
  std::size_t phy_init_data_size = 128;

  // Flash-mapped: instruction and data buses, external RAM.
  address_range irom = {}, drom = {}, ext_ram = {};
  // Loaded by the bootloader: a segment must lie inside one of these.
  address_range iram = {}, dram = {};
  std::array<address_range, 3> rtc = {};
  address_range spm = {};  // the P4's TCM, which the bootloader loads into as it does IRAM

  // esptool.py's --flash_freq names and the codes it writes for them (its target's
  // FLASH_FREQUENCY), in its order; a name past the table's end is null.
  std::array<flash_freq, 4> freqs = {};

  // esptool.py's name for a frequency code, if it has one.
  std::optional<std::string> freq_name(std::uint8_t code) const;
  // The code esptool.py writes for a frequency name, if it takes that name for this chip.
  std::optional<std::uint8_t> freq_code(const std::string& name) const;
  // Whether the frequency names are known here at all.
  bool knows_freqs() const { return freqs[0].name != nullptr; }
  // Whether its flash can be encrypted with scheme under a key file of key_bytes bytes.
  bool encrypts_with(flash_scheme scheme, std::size_t key_bytes) const;
  // Whether a segment's load addresses are mapped from flash, not loaded into RAM.
  bool is_mapped(std::uint64_t address) const;
  // Whether the bootloader loads a segment at this address (should_load on a power-on): not
  // one it maps, nor one below 0x10000000, which elf2image uses for padding.
  bool is_loaded(std::uint64_t address) const;
  // Whether [begin, end) lies inside one RAM range the bootloader loads into.
  bool is_loadable(std::uint64_t begin, std::uint64_t end) const;
};

std::span<const chip> chips();

// The row of a chip id; nullptr for one this tool does not know.
const chip* find_chip(std::uint16_t id);

// "ESP32-S3", or "chip id 0x1f" for an id this tool does not know.
std::string chip_name(std::uint16_t id);

// Every name esptool.py's --flash_freq takes for some chip, fastest first: the names it
// accepts before it knows the chip.
std::vector<std::string> flash_freq_names();
// The chips whose line cannot give a frequency of this name, in the table's order: those
// whose bootloader is where the image starts (0x0), which esptool.py rewrites the header of,
// and whose esptool.py takes no such name. Their line writes keep in its place.
std::vector<std::string> chips_refusing_freq(const std::string& name);

// The offsets where the boot ROMs look for a bootloader, ascending, each once.
std::span<const std::uint64_t> bootloader_offsets();
// "0x0, 0x1000 or 0x2000".
std::string bootloader_offsets_text();

}  // namespace flashimg
