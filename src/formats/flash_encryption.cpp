#include "formats/flash_encryption.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <exception>
#include <mutex>
#include <stdexcept>

#include "base/background.h"
#include "base/bytes.h"
#include "base/error.h"
#include "formats/app_image.h"

namespace flashimg {

namespace {

bool erased(std::span<const std::uint8_t> bytes) {
  // A word at a time: every unit of a region is looked at before it is decrypted.
  std::size_t at = 0;
  for (; at + 8 <= bytes.size(); at += 8) {
    std::uint64_t w;
    std::memcpy(&w, bytes.data() + at, 8);
    if (w != ~std::uint64_t{0}) return false;
  }
  return std::all_of(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.end(), [](std::uint8_t b) { return b == 0xFF; });
}

// Where the bootloader's encrypted stretch begins: on the ESP32 at the sector of secure boot
// v1's IV and digest, which encrypt_bootloader encrypts with the bootloader; where the chip
// is not known, at 0x0, where every chip's stretch starts or which holds nothing.
std::uint64_t bootloader_stretch(const chip* c) {
  return c == nullptr || c->secure_boot_v1 ? 0 : c->bootloader_offset;
}

// The chip whose bootloader the key decrypts at offset, if it does: its header first (one
// unit), then the whole image's segments and checksum, as the ROM loads it.
const chip* bootloader_decrypts(const byte_source& dump, const flash_cipher& cipher, std::size_t key_bytes,
                                std::uint64_t offset, std::uint64_t table_offset) {
  if (offset >= table_offset || !in_range(offset, cipher.unit(), dump.size())) return nullptr;
  std::array<std::uint8_t, 128> first{};
  const std::span<std::uint8_t> unit(first.data(), cipher.unit());
  dump.read(offset, unit);
  if (erased(unit)) return nullptr;
  cipher.decrypt(offset, unit);
  const app_image_header header = decode_app_image_header(std::span(first).first<app_image_header_size>());
  const chip* c = find_chip(header.chip_id);
  if (header.magic != app_image_magic || c == nullptr || c->bootloader_offset != offset ||
      !c->encrypts_with(cipher.scheme(), key_bytes)) {
    return nullptr;
  }
  const plain_view probe(dump, cipher, {{bootloader_stretch(c), table_offset, "bootloader"}});
  read_budget budget;
  budget.left = table_offset;
  const app_image_check check = check_app_image(reader(probe, offset, table_offset), budget);
  // A SHA-256 that fails is the ROM's to judge; the checksum says the key is right.
  return check.status == app_image_status::valid || check.status == app_image_status::bad_sha256 ? c : nullptr;
}

// Whole entries of a partition's magic up to the end of the table, and a checksum entry, if
// it ends with one, that matches.
bool reads_as_table(const partition_data_t& data) {
  const std::size_t end = table_end(data);
  if (end == 0 || end == max_entries) return false;
  for (std::size_t i = 0; i < end; ++i) {
    if (le16(data, i * entry_size) != magic_partition) return false;
  }
  return checksum_matches(data) != false;
}

bool table_decrypts(const byte_source& dump, const flash_cipher& cipher, std::uint64_t table_offset) {
  if (!in_range(table_offset, table_size, dump.size())) return false;
  const plain_view probe(dump, cipher, {{table_offset, table_offset + sector_size, "partition table"}});
  return reads_as_table(read_partition_table(probe, table_offset));
}

// "0x0, 0x1000 and 0x2000".
std::string offsets_text(const std::vector<std::uint64_t>& offsets) {
  std::string text;
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    if (i > 0) text += i + 1 == offsets.size() ? " and " : ", ";
    text += hex_0x(offsets[i]);
  }
  return text;
}

}  // namespace

flash_encryption find_flash_encryption(const byte_source& dump, const flash_key& key,
                                       std::optional<unsigned> crypt_config, std::uint64_t table_offset) {
  if (crypt_config && *crypt_config > 0xF) throw std::invalid_argument("FLASH_CRYPT_CONFIG is 4 bits");
  std::vector<unsigned> configs;
  if (crypt_config) {
    configs = {*crypt_config};
  } else {
    configs = {default_flash_crypt_config};
    for (unsigned c = 0; c < 0xF; ++c) configs.push_back(c);
  }
  std::vector<flash_cipher> ciphers;
  std::string tried;
  for (const flash_scheme scheme : schemes_for(key)) {
    const bool esp32 = scheme == flash_scheme::esp32_aes_256;
    for (const unsigned config : esp32 ? configs : std::vector<unsigned>{default_flash_crypt_config}) {
      ciphers.emplace_back(scheme, key, config);
    }
    std::vector<std::uint64_t> offsets;
    for (const chip& c : chips()) {
      if (c.encrypts_with(scheme, key.bytes.size()) &&
          std::find(offsets.begin(), offsets.end(), c.bootloader_offset) == offsets.end()) {
        offsets.push_back(c.bootloader_offset);
      }
    }
    std::sort(offsets.begin(), offsets.end());
    if (!tried.empty()) tried += "; ";
    tried += scheme_name(scheme);
    if (key.bytes.size() == 16) tried += " from its SHA-256";
    if (esp32) {
      tried += crypt_config ? " with FLASH_CRYPT_CONFIG " + hex_0x(*crypt_config)
                            : std::string(" with each FLASH_CRYPT_CONFIG, 0xf first");
    }
    tried += (offsets.size() == 1 ? ", a bootloader at " : ", bootloaders at ") + offsets_text(offsets);
  }

  for (const std::uint64_t offset : bootloader_offsets()) {
    for (const flash_cipher& cipher : ciphers) {
      if (const chip* c = bootloader_decrypts(dump, cipher, key.bytes.size(), offset, table_offset)) {
        return {cipher, c, offset, table_offset, table_decrypts(dump, cipher, table_offset)};
      }
    }
  }
  for (const flash_cipher& cipher : ciphers) {
    if (table_decrypts(dump, cipher, table_offset)) return {cipher, nullptr, 0, table_offset, true};
  }

  const std::string key_name = key.file.empty() ? "the flash encryption key" : "the flash encryption key " + key.file;
  std::string reason = key_name + " decrypts no bootloader and no partition table at " + hex_0x(table_offset) +
                       " (tried " + tried + ")";
  if (in_range(table_offset, table_size, dump.size()) && reads_as_table(read_partition_table(dump, table_offset))) {
    reason += "; the table reads without it: this dump is not encrypted";
  }
  throw error(dump.name(), reason);
}

std::vector<encrypted_region> encrypted_regions(const flash_encryption& found,
                                                const std::vector<esp_partition_info_t>& parts) {
  std::vector<encrypted_region> regions;
  const std::uint64_t boot = bootloader_stretch(found.bootloader_chip);
  if (boot < found.table_offset) regions.push_back({boot, found.table_offset, "bootloader"});
  regions.push_back({found.table_offset, found.table_offset + sector_size, "partition table"});
  for (const esp_partition_info_t& e : parts) {
    // An NVS partition flagged encrypted is read so too, but by an app built with
    // CONFIG_NVS_COMPATIBLE_PRE_V4_3_ENCRYPTION_FLAG, which no byte of the dump shows.
    const bool encrypted = is_app(e) || is_data(e, subtype_otadata) || is_data(e, subtype_nvs_keys) ||
                           (e.flags & flag_encrypted) != 0;
    if (!encrypted || e.pos.size == 0) continue;
    regions.push_back({e.pos.offset, std::uint64_t{e.pos.offset} + e.pos.size, label_text(e)});
  }
  return regions;
}

plain_view::plain_view(const byte_source& dump, flash_cipher cipher, std::vector<encrypted_region> regions)
    : dump_(dump), cipher_(std::move(cipher)), regions_(std::move(regions)) {
  // The chip decrypts whole units: a region that starts or ends inside one takes all of it.
  const std::uint64_t u = cipher_.unit();
  for (const encrypted_region& r : regions_) {
    if (r.begin >= r.end) continue;
    const std::uint64_t end = r.end / u * u + (r.end % u != 0 ? u : 0);
    spans_.emplace_back(r.begin / u * u, std::max(end, r.end));
  }
  std::sort(spans_.begin(), spans_.end());
  std::vector<std::pair<std::uint64_t, std::uint64_t>> merged;
  for (const auto& s : spans_) {
    if (!merged.empty() && s.first <= merged.back().second) {
      merged.back().second = std::max(merged.back().second, s.second);
    } else {
      merged.push_back(s);
    }
  }
  spans_ = std::move(merged);
}

bool plain_view::encrypted(std::uint64_t address) const {
  const auto it = std::upper_bound(spans_.begin(), spans_.end(), address,
                                   [](std::uint64_t a, const auto& s) { return a < s.second; });
  return it != spans_.end() && it->first <= address;
}

template <typename F>
void plain_view::each_unit(std::uint64_t offset, std::span<std::uint8_t> out, const F& what_to_do) const {
  const std::uint64_t end = offset + out.size();
  const std::uint64_t u = cipher_.unit();
  const std::uint64_t dump_size = dump_.size();
  auto it = std::upper_bound(spans_.begin(), spans_.end(), offset,
                             [](std::uint64_t a, const auto& s) { return a < s.second; });
  for (; it != spans_.end() && it->first < end; ++it) {
    const std::uint64_t stop = std::min(it->second, end);
    for (std::uint64_t at = std::max(it->first, offset / u * u); at < stop; at += u) {
      if (!in_range(at, u, dump_size)) return;  // a unit the dump's end cuts
      if (at >= offset && at + u <= end) {
        // The whole units from here on, at once: the cipher runs many blocks together.
        const std::uint64_t run_end = at + (std::min(stop, dump_size) - at) / u * u;
        what_to_do(at, out.subspan(static_cast<std::size_t>(at - offset), static_cast<std::size_t>(run_end - at)));
        at = run_end - u;
        continue;
      }
      std::array<std::uint8_t, 128> held{};
      const std::span<std::uint8_t> unit(held.data(), static_cast<std::size_t>(u));
      dump_.read(at, unit);
      what_to_do(at, unit);
      const std::uint64_t from = std::max(at, offset), to = std::min(at + u, end);
      std::copy(unit.begin() + static_cast<std::ptrdiff_t>(from - at), unit.begin() + static_cast<std::ptrdiff_t>(to - at),
                out.begin() + static_cast<std::ptrdiff_t>(from - offset));
    }
  }
}

// Calls f(address, units) for each stretch of the units in bytes (at address) that are not
// erased.
template <typename F>
void each_written_stretch(std::uint64_t address, std::span<std::uint8_t> bytes, std::size_t unit, const F& f) {
  std::size_t from = 0;
  for (std::size_t at = 0; at <= bytes.size(); at += unit) {
    if (at < bytes.size() && !erased(bytes.subspan(at, unit))) continue;
    if (at > from) f(address + from, bytes.subspan(from, at - from));
    from = at + unit;
  }
}

void plain_view::read(std::uint64_t offset, std::span<std::uint8_t> out) const {
  dump_.read(offset, out);
  each_unit(offset, out, [this](std::uint64_t at, std::span<std::uint8_t> units) {
    each_written_stretch(at, units, cipher_.unit(), [this](std::uint64_t a, std::span<std::uint8_t> b) { cipher_.decrypt(a, b); });
  });
}

namespace {

// A scan this long through the decryption has its pieces decrypted ahead by a thread of its
// own while the caller takes each one (an app's hash): the decryption costs about what the
// hash does, and a thread's start what a few pieces' decryption does.
constexpr std::uint64_t scan_ahead_least = 512 * 1024;
// Pieces read ahead at most.
constexpr std::size_t scan_ahead_pieces = 4;
// How often the scan looks for a piece the thread is reading before it sleeps until then:
// a few times a piece's decryption.
constexpr unsigned scan_ahead_awake_looks = 4096;

// A pause between two looks at what another processor is about to write.
inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// What the scan and its thread share, which the thread holds until its own end: the pieces,
// the next piece not yet taken to read (by the thread, or by the scan where the thread is
// late), and for each slot the number of the piece it holds, plus one.
struct ahead_pieces {
  std::array<std::vector<std::uint8_t>, scan_ahead_pieces> slot;
  std::array<std::atomic<std::size_t>, scan_ahead_pieces> ready{};
  std::atomic<std::size_t> next = 0;      // of the pieces, the next to take
  std::atomic<std::size_t> consumed = 0;  // pieces the scan is done with
  std::atomic<bool> stop = false;
  std::mutex reading;  // held through each read of the thread's: the scan ends once none is
  std::array<std::exception_ptr, scan_ahead_pieces> failure;  // of the thread's read of the piece in the slot
};

}  // namespace

void plain_view::scan(std::uint64_t offset, std::uint64_t length, const piece_fn& each) const {
  const auto it = std::upper_bound(spans_.begin(), spans_.end(), offset,
                                   [](std::uint64_t a, const auto& s) { return a < s.second; });
  if (it == spans_.end() || it->first >= offset + length) return dump_.scan(offset, length, each);
  if (!scan_ahead_ || length < scan_ahead_least) return byte_source::scan(offset, length, each);

  const std::size_t pieces = static_cast<std::size_t>((length + scan_piece - 1) / scan_piece);
  const auto piece_of = [offset, length](std::size_t i) {
    const std::uint64_t at = std::uint64_t{i} * scan_piece;
    return std::pair(offset + at, static_cast<std::size_t>(std::min<std::uint64_t>(length - at, scan_piece)));
  };
  auto shared = std::make_shared<ahead_pieces>();
  for (auto& b : shared->slot) b.resize(scan_piece);
  std::thread ahead = background_thread([shared, this, pieces, piece_of] {
    ahead_pieces& s = *shared;
    for (std::size_t i; (i = s.next.fetch_add(1)) < pieces;) {
      for (std::size_t c; (c = s.consumed.load()) + scan_ahead_pieces <= i && !s.stop.load();) s.consumed.wait(c);
      const std::lock_guard lock(s.reading);
      if (s.stop.load()) return;
      const auto [at, n] = piece_of(i);
      const std::size_t k = i % scan_ahead_pieces;
      try {
        read(at, std::span(s.slot[k]).first(n));
      } catch (...) {
        s.failure[k] = std::current_exception();
      }
      s.ready[k].store(i + 1);
      s.ready[k].notify_one();
      if (s.failure[k]) return;
    }
  });
  if (!ahead.joinable()) return byte_source::scan(offset, length, each);
  // Not waited for: its end comes after its work's, which the scan waits for below.
  ahead.detach();
  ahead_pieces& s = *shared;
  // However the scan ends, the thread reads no more of the dump after it.
  struct finish {
    ahead_pieces& s;
    ~finish() {
      s.stop.store(true);
      s.consumed.notify_all();
      const std::lock_guard lock(s.reading);
    }
  } done{s};
  // A piece read here, its failure kept for when the scan comes to it.
  const auto read_here = [&](std::size_t j) {
    const std::size_t k = j % scan_ahead_pieces;
    const auto [at, n] = piece_of(j);
    try {
      read(at, std::span(s.slot[k]).first(n));
    } catch (...) {
      s.failure[k] = std::current_exception();
    }
    s.ready[k].store(j + 1);
  };
  for (std::size_t i = 0; i < pieces; ++i) {
    const std::size_t k = i % scan_ahead_pieces;
    for (unsigned looks = 0; s.ready[k].load() != i + 1;) {
      // Rather than wait for the thread (a busy machine may not run it), the next piece that
      // nobody has taken, where its slot is free; this one too.
      if (std::size_t j = s.next.load(); j < pieces && j < i + scan_ahead_pieces) {
        if (s.next.compare_exchange_weak(j, j + 1)) read_here(j);
        continue;
      }
      // The thread reads this one: done within a piece's decryption, awaited awake first.
      if (++looks < scan_ahead_awake_looks) {
        spin_pause();
      } else if (const std::size_t r = s.ready[k].load(); r != i + 1) {
        s.ready[k].wait(r);
      }
    }
    if (s.failure[k]) std::rethrow_exception(s.failure[k]);
    each(std::span(s.slot[k]).first(piece_of(i).second));
    s.consumed.store(i + 1);
    s.consumed.notify_one();
  }
}

std::unique_ptr<byte_source> plain_view::mapped(std::uint64_t, std::uint64_t) const { return nullptr; }

std::unique_ptr<plain_view> open_plain_view(const byte_source& dump, const flash_encryption& found) {
  std::vector<esp_partition_info_t> parts;
  if (in_range(found.table_offset, table_size, dump.size())) {
    const plain_view probe(dump, found.cipher, encrypted_regions(found, {}));
    // load_partitions reads entries up to the first that is no partition's.
    for (const esp_partition_info_t& e : partitions(read_partition_table(probe, found.table_offset))) {
      if (e.magic != magic_partition) break;
      parts.push_back(e);
    }
  }
  return std::make_unique<plain_view>(dump, found.cipher, encrypted_regions(found, parts));
}

reencrypted_view::reencrypted_view(const plain_view& plain, flash_cipher target)
    : plain_(plain), target_(std::move(target)) {
  if (target_.unit() != plain_.cipher().unit()) {
    throw std::invalid_argument("the target's flash encryption works in units of another size");
  }
}

void reencrypted_view::read(std::uint64_t offset, std::span<std::uint8_t> out) const {
  plain_.dump().read(offset, out);
  plain_.each_unit(offset, out, [this](std::uint64_t at, std::span<std::uint8_t> units) {
    each_written_stretch(at, units, target_.unit(), [this](std::uint64_t a, std::span<std::uint8_t> b) {
      plain_.cipher().decrypt(a, b);
      target_.encrypt(a, b);
    });
  });
}

}  // namespace flashimg
