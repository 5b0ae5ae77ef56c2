#include "image/encrypted_image.h"

#include <algorithm>
#include <array>
#include <map>
#include <stdexcept>

#include "base/bytes.h"
#include "formats/nvs.h"

namespace flashimg {

namespace {

// An NVS entry, and the ESP32's unit of encryption: what the patches are taken apart in.
constexpr std::uint64_t chunk = nvs::entry_bytes;
static_assert(nvs::page_size % chunk == 0 && nvs::first_entry_at % chunk == 0);

nvs::contents read_nvs(const byte_source& source, const esp_partition_info_t& e) {
  return nvs::read(source, e.pos.offset, e.pos.size, [](const nvs::item&) {});
}

bool holds_written_entries(const nvs::contents& c) { return c.entries_good + c.entries_bad_crc > 0; }

// Runs of changed bytes as patches, in offset order.
void add_runs(std::vector<byte_patch>& out, std::uint64_t at, std::span<const std::uint8_t> before,
              std::span<const std::uint8_t> after) {
  for (std::size_t b = 0; b < after.size();) {
    if (after[b] == before[b]) {
      ++b;
      continue;
    }
    byte_patch run{at + b, {}};
    for (; b < after.size() && after[b] != before[b]; ++b) run.bytes.push_back(after[b]);
    if (!out.empty() && out.back().offset + out.back().bytes.size() == run.offset) {
      out.back().bytes.insert(out.back().bytes.end(), run.bytes.begin(), run.bytes.end());
    } else {
      out.push_back(std::move(run));
    }
  }
}

}  // namespace

decrypted_dump::decrypted_dump(const byte_source& dump, const flash_encryption& found)
    : found_(found), plain_(open_plain_view(dump, found)) {
  if (in_range(found.table_offset, table_size, dump.size())) {
    // load_partitions reads entries up to the first that is no partition's, as the plain view did.
    for (const esp_partition_info_t& e : partitions(read_partition_table(*plain_, found.table_offset))) {
      if (e.magic != magic_partition) break;
      parts_.push_back(e);
    }
  }
  const esp_partition_info_t* keys_part = nvs::find_nvs_keys(parts_);
  if (keys_part == nullptr) return;
  const nvs::keys_reading keys = nvs::read_security_cfg(*plain_, keys_part->pos.offset, keys_part->pos.size);
  keys_ = nvs_keys_found{static_cast<std::size_t>(keys_part - parts_.data()), keys.status};
  if (keys.status != nvs::keys_status::read) return;
  for (std::size_t i = 0; i < parts_.size(); ++i) {
    const esp_partition_info_t& e = parts_[i];
    if (!is_data(e, subtype_nvs) || e.pos.size == 0) continue;
    const nvs::contents raw = read_nvs(*plain_, e);
    bool encrypted = !holds_written_entries(raw) && label_text(e) == "nvs";
    if (raw.encrypted()) {
      const nvs::encrypted_nvs_view decrypted(*plain_, e.pos.offset, e.pos.size, keys.keys);
      encrypted = read_nvs(decrypted, e).entries_good > 0;
    }
    if (!encrypted) continue;
    nvs_.push_back({i, e.pos.offset, e.pos.size, keys.keys});
    const byte_source& under = views_.empty() ? static_cast<const byte_source&>(*plain_) : *views_.back();
    views_.push_back(std::make_unique<nvs::encrypted_nvs_view>(under, e.pos.offset, e.pos.size, keys.keys));
  }
}

decrypted_dump::~decrypted_dump() = default;

const byte_source& decrypted_dump::readable() const {
  return views_.empty() ? static_cast<const byte_source&>(*plain_) : *views_.back();
}

image_bytes::image_bytes(const decrypted_dump& dump, image_cipher how, std::optional<flash_cipher> target)
    : dump_(dump), how_(how), target_(how == image_cipher::reencrypted ? std::move(target) : std::nullopt) {
  if (how_ == image_cipher::reencrypted) {
    if (!target_) throw std::invalid_argument("a re-encrypted image needs the target's cipher");
    reencrypted_ = std::make_unique<reencrypted_view>(dump.plain(), *target_);
  }
}

image_bytes::~image_bytes() = default;

const byte_source& image_bytes::source() const {
  switch (how_) {
    case image_cipher::decrypted: return dump_.plain();
    case image_cipher::reencrypted: return *reencrypted_;
    case image_cipher::as_dumped: break;
  }
  return dump_.plain().dump();
}

image_view image_bytes::view() const {
  image_view v{&source(), {}};
  if (how_ == image_cipher::as_dumped) return v;
  const plain_view& plain = dump_.plain();
  const std::uint64_t unit = plain.cipher().unit();
  std::vector<blank_range> ranges;
  for (const encrypted_region& r : plain.regions()) {
    const std::uint64_t begin = r.begin / unit * unit;
    const std::uint64_t end = std::min(plain.size(), (r.end + unit - 1) / unit * unit);
    if (begin < end) ranges.push_back({begin, end});
  }
  std::sort(ranges.begin(), ranges.end(), [](const blank_range& a, const blank_range& b) { return a.begin < b.begin; });
  for (const blank_range& r : ranges) {
    if (!v.ranges.empty() && r.begin <= v.ranges.back().end) {
      v.ranges.back().end = std::max(v.ranges.back().end, r.end);
    } else {
      v.ranges.push_back(r);
    }
  }
  return v;
}

std::vector<byte_patch> image_bytes::patches(std::span<const byte_patch> made) const {
  if (made.empty()) return {};
  const byte_source& read = dump_.readable();
  const plain_view& plain = dump_.plain();
  const patched_source after(read, made);

  // Each entry-sized chunk an edit touched, as the flash decryption reads it after the edit.
  std::vector<std::uint64_t> touched;
  for (const byte_patch& p : made) {
    for (std::uint64_t at = p.offset / chunk * chunk; at < p.offset + p.bytes.size(); at += chunk) {
      if (touched.empty() || touched.back() != at) touched.push_back(at);
    }
  }
  std::map<std::uint64_t, std::array<std::uint8_t, chunk>> plain_after;  // by address
  std::map<std::uint64_t, std::vector<std::uint8_t>> encrypted_pages;   // NVS pages encrypted as written, by address
  for (const std::uint64_t at : touched) {
    if (!in_range(at, chunk, read.size())) continue;
    std::array<std::uint8_t, chunk> before{}, now{};
    read.read(at, before);
    after.read(at, now);
    if (before == now) continue;
    const auto nvs = std::find_if(dump_.nvs().begin(), dump_.nvs().end(), [&](const encrypted_nvs_part& n) {
      return at >= n.offset && at - n.offset < n.size;
    });
    if (nvs != dump_.nvs().end() && (at - nvs->offset) % nvs::page_size >= nvs::first_entry_at) {
      // NVSEncryptedPartition::write encrypts each entry; the page's header and bitmap are
      // written raw beside it.
      const std::uint64_t page = at - (at - nvs->offset) % nvs::page_size;
      auto [it, fresh] = encrypted_pages.try_emplace(page);
      if (fresh) {
        it->second.resize(nvs::page_size);
        after.read(page, it->second);
        nvs::encrypt_pages(nvs->keys, page - nvs->offset, it->second);
      }
      std::copy_n(it->second.begin() + static_cast<std::ptrdiff_t>(at - page), chunk, now.begin());
    }
    plain_after[at] = now;
  }

  std::vector<byte_patch> out;
  const flash_cipher& cipher = target_ ? *target_ : plain.cipher();
  const std::uint64_t unit = cipher.unit();
  for (auto it = plain_after.begin(); it != plain_after.end();) {
    const std::uint64_t at = it->first;
    if (how_ == image_cipher::decrypted || !plain.encrypted(at)) {
      std::array<std::uint8_t, chunk> before{};
      plain.read(at, before);
      add_runs(out, at, before, it->second);
      ++it;
      continue;
    }
    // The flash encrypts whole units: the unit the chunk is in, with every changed chunk of it.
    const std::uint64_t begin = at / unit * unit;
    if (!in_range(begin, unit, plain.size())) {
      ++it;
      continue;  // a unit the dump's end cuts, which the plain view leaves as it is
    }
    std::vector<std::uint8_t> now(static_cast<std::size_t>(unit));
    plain.read(begin, now);
    for (; it != plain_after.end() && it->first < begin + unit; ++it) {
      std::copy(it->second.begin(), it->second.end(), now.begin() + static_cast<std::ptrdiff_t>(it->first - begin));
    }
    cipher.encrypt(begin, now);
    std::vector<std::uint8_t> before(static_cast<std::size_t>(unit));
    source().read(begin, before);
    add_runs(out, begin, before, now);
  }
  return out;
}

}  // namespace flashimg
