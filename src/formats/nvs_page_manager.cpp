#include "formats/nvs_page_manager.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include <sys/mman.h>

#include "base/bytes.h"

namespace flashimg::nvs {

nvs_write_refused no_room(const std::string& why) {
  return nvs_write_refused("no room: " + why + "; the firmware's own nvs_set_* fails too (ESP_ERR_NVS_NOT_ENOUGH_SPACE)");
}

namespace {

// What Page::initialize writes where the page's header gives no version: the code's own.
std::uint8_t own_version(const nvs_code& code) { return code.blob_chunks ? version_2 : version_1; }

}  // namespace

page_manager::page_manager(std::span<std::uint8_t> flash, std::uint64_t shown, const nvs_code& code)
    : flash_(flash), shown_(shown), code_(code) {
  const std::size_t count = flash.size() / page_size;
  pages_.reserve(count);
  for (std::size_t k = 0; k < count; ++k) pages_.emplace_back(k * page_size, own_version(code), *this, k);
}

page_manager::page_manager(const byte_source& dump, std::uint64_t offset, std::uint64_t size, const nvs_code& code)
    : code_(code), dump_(&dump), offset_(offset) {
  const std::uint64_t held = dump.size() > offset ? dump.size() - offset : 0;
  const std::uint64_t count = std::min(held, size) / page_size;
  pages_.reserve(static_cast<std::size_t>(count));
  for (std::uint64_t k = 0; k < count; ++k) {
    pages_.emplace_back(offset + k * page_size, own_version(code), *this, static_cast<std::size_t>(k));
  }
  if (count == 0) return;
  held_ = dump.held(offset, count * page_size);
  holder_ = &dump;
  if (!held_.empty()) return;
  // A dump's file is read where it lies in the page cache: a copy of a large partition's pages
  // in use cost more in fresh memory than their whole reading did.
  map_ = dump.mapped(offset, count * page_size);
  if (map_) held_ = map_->held(offset, count * page_size);
  if (held_.empty()) {
    map_.reset();
    holder_ = nullptr;
  } else if (map_) {
    holder_ = map_.get();
  }
}

void page_manager::confirm_held() const {
  if (holder_) holder_->confirm_held();
}

std::uint8_t* page_manager::copy_slot() {
  // The copies of a dump's pages in use lie one after another in blocks, each a run of pages
  // of the partition's length at most: a block of 2 MiB is backed by one huge page where the kernel can, which
  // spares a large partition's copy thousands of page faults.
  constexpr std::size_t huge = 0x200000;
  if (copies_.empty() || copies_used_ == copies_block_) {
    const std::size_t pages_left = pages_.size() - std::min(pages_.size(), copies_taken_);
    copies_block_ = std::max<std::size_t>(1, std::min(pages_left, huge / page_size));
    const std::size_t bytes = copies_block_ * page_size;
    void* block = bytes == huge ? std::aligned_alloc(huge, huge) : std::malloc(bytes);
    if (block == nullptr) throw std::bad_alloc();
    if (bytes == huge) ::madvise(block, huge, MADV_HUGEPAGE);
    copies_.emplace_back(static_cast<std::uint8_t*>(block));
    copies_used_ = 0;
  }
  ++copies_taken_;
  return copies_.back().get() + page_size * copies_used_++;
}

std::uint8_t* page_manager::writable(std::size_t k, const std::uint8_t* current) {
  if (!flash_.empty()) {
    std::uint8_t* at = flash_.data() + k * page_size;
    if (std::none_of(undo_.begin(), undo_.end(), [&](const auto& u) { return u.first == k; })) {
      undo_.emplace_back(k, std::vector<std::uint8_t>(at, at + page_size));
    }
    return at;
  }
  // A page start-up writes is rare (a few of a partition at most): it has a copy of its own.
  std::uint8_t* to = own_copies_.emplace_back(std::make_unique<std::uint8_t[]>(page_size)).get();
  if (current != nullptr) {
    std::memcpy(to, current, page_size);
  } else {
    std::memset(to, 0xFF, page_size);
  }
  return to;
}

void undo(std::span<std::uint8_t> flash, const flash_journal& journal) {
  for (const auto& [k, bytes] : journal) {
    std::copy(bytes.begin(), bytes.end(), flash.begin() + static_cast<std::ptrdiff_t>(k * page_size));
  }
}

void page_manager::fail(contents& c, const startup_failure& f) {
  c.startup_failure = f.error;
  if (failed_) return;
  failed_ = true;
  c.startup_failure_why = f.why;
}

std::size_t page_manager::page_at(std::uint64_t offset) const {
  const auto at = std::find_if(pages_.begin(), pages_.end(), [&](const page& p) { return p.offset() == offset; });
  return at == pages_.end() ? pages_.size() : static_cast<std::size_t>(at - pages_.begin());
}

entry_ref page_manager::origin(std::size_t k, std::size_t index, std::uint8_t span) const {
  if (copied_ && copied_->page == k) return {copied_->from, copied_->index[index], span};
  return {pages_[k].offset(), static_cast<std::uint8_t>(index), span};
}

bool page_manager::load(contents& c) {
  // Each page read once: where the partition's bytes are copies, the dump is read a piece at
  // a time and only the pages in use kept.
  // Where a page in use reads its bytes: where they lie, where they stay there (flash, or a
  // dump held in memory); else a copy, its own to write.
  const auto load_page = [&](std::size_t k, std::span<const std::uint8_t> bytes, bool stay) {
    const auto kept = [&]() -> page::kept_bytes {
      if (stay) return {bytes.data(), nullptr};
      std::uint8_t* to = copy_slot();
      std::memcpy(to, bytes.data(), page_size);
      return {to, to};
    };
    if (const auto f = pages_[k].load(bytes, kept, c, code_)) fail(c, *f);
  };
  if (!held_.empty()) {
    for (std::size_t k = 0; k < pages_.size(); ++k) load_page(k, held_.subspan(k * page_size, page_size), true);
    // Only the pages in use are read again: the others' memory goes back (a map's pages).
    for (std::size_t k = 0; k < pages_.size();) {
      std::size_t end = k;
      while (end < pages_.size() && !pages_[end].holds_bytes()) ++end;
      if (end > k) holder_->release(offset_ + k * page_size, (end - k) * page_size);
      k = end + 1;
    }
  } else if (dump_) {
    const reader part(*dump_, offset_, offset_ + pages_.size() * page_size);
    std::vector<std::uint8_t> straddling;
    std::size_t k = 0;
    part.scan(offset_, pages_.size() * page_size, [&](std::span<const std::uint8_t> piece) {
      while (!piece.empty()) {
        if (straddling.empty() && piece.size() >= page_size) {
          load_page(k++, piece.first(page_size), false);
          piece = piece.subspan(page_size);
          continue;
        }
        const std::size_t take = std::min(piece.size(), page_size - straddling.size());
        straddling.insert(straddling.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(take));
        piece = piece.subspan(take);
        if (straddling.size() == page_size) {
          load_page(k++, straddling, false);
          straddling.clear();
        }
      }
    });
  } else {
    for (std::size_t k = 0; k < pages_.size(); ++k) load_page(k, flash_.subspan(k * page_size, page_size), true);
  }
  if (failed_) return false;

  // PageManager::load: pages with a sequence number in its order, each inserted before the
  // first with a greater one, which is a stable sort by sequence number; the others are free.
  for (std::size_t i = 0; i < pages_.size(); ++i) (pages_[i].in_use() ? order_ : free_).push_back(i);
  std::stable_sort(order_.begin(), order_.end(), [&](std::size_t a, std::size_t b) { return pages_[a].seq() < pages_[b].seq(); });
  ++order_changes_;
  if (order_.empty()) {
    if (free_.empty()) {
      fail(c, {"ESP_ERR_NVS_NOT_ENOUGH_SPACE", "it holds no whole page"});
      return false;
    }
    // An erased partition: its first page is the active one at once, sequence number 0; its
    // header is written with the first item.
    next_seq_ = 0;
    activate();
    return true;
  }
  next_seq_ = pages_[order_.back()].seq() + 1;

  // A new value written, the old one not yet erased when the power went: the last item of
  // the last page is looked for in the pages before it (once, in the first that has it).
  {
    page& last_page = pages_[order_.back()];
    std::size_t at = 0;
    entry e;
    bool any = false;
    entry last;
    while (last_page.find_item(query{}, at, e, code_) == found::ok) {
      if (e.span == 0) {
        // PageManager::load steps on by the span, so it never gets past this entry.
        fail(c, {never_returns, "entry " + std::to_string(at) + " of the last page, at " + hex_0x(last_page.offset()) +
                                    ", has a span of 0, and PageManager::load's search for the last item never steps past it"});
        break;
      }
      last = e;
      any = true;
      c.last_item = {last_page.offset(), static_cast<std::uint8_t>(at), e.span};
      at += e.span;
    }
    if (any) {
      c.last_item_ns = last.ns;
      c.last_item_key = c_string(last.key);
      bool erased = false;
      for (std::size_t k = 0; k + 1 < order_.size() && !erased; ++k) {
        page& p = pages_[order_[k]];
        if (p.state() == page_state::freeing) continue;
        erased = p.erase_item(query{last.ns, last.type, c_string(last.key), last.chunk, ver_any}, code_);
      }
      if (!erased && last.type == type_blob_index) {
        for (std::size_t k = 0; k + 1 < order_.size() && !erased; ++k) {
          page& p = pages_[order_[k]];
          if (p.state() == page_state::freeing) continue;
          erased = p.erase_item(query{last.ns, type_blob, c_string(last.key), last.chunk, ver_any}, code_);
        }
      }
      if (erased) ++c.entries_dropped_by_startup;
    }
  }

  // A page left freeing: an active last page is erased to make room, the page's written
  // entries are copied into the first free page, which becomes the active one, and it is
  // erased onto the free list.
  for (std::size_t k = 0; k < order_.size(); ++k) {
    if (pages_[order_[k]].state() != page_state::freeing) continue;
    const std::size_t freeing = order_[k];
    if (pages_[order_.back()].state() == page_state::active) {
      c.active_page_lost = true;
      const std::size_t lost = order_.back();
      pages_[lost].erase();
      order_.pop_back();
      free_.push_back(lost);
    }
    if (free_.empty()) {
      fail(c, {"ESP_ERR_NVS_NOT_ENOUGH_SPACE",
               "a page is left freeing at " + hex_0x(pages_[freeing].offset()) + " and no page is free to copy it to"});
      return false;
    }
    activate();
    const std::size_t to = order_.back();
    const std::array<int, entries_per_page> moved = copy(freeing, to);
    // The copy stands for the page it copies: its entries are that page's in the dump.
    start_up_copy made;
    made.page = to;
    made.from = pages_[freeing].offset();
    for (std::size_t i = 0; i < entries_per_page; ++i) {
      if (moved[i] >= 0) made.index[static_cast<std::size_t>(moved[i])] = static_cast<std::uint8_t>(i);
    }
    copied_ = made;
    pages_[freeing].erase();
    order_.erase(std::find(order_.begin(), order_.end(), freeing));
    free_.push_back(freeing);
    ++order_changes_;
    break;
  }
  // A partition the dump cuts may have free pages past the cut.
  if (free_.empty() && !c.cut) {
    fail(c, {"ESP_ERR_NVS_NO_FREE_PAGES", "no page of it is free"});
    return false;
  }
  return true;
}

std::array<int, entries_per_page> page_manager::copy(std::size_t from, std::size_t to) {
  page& source = pages_[from];
  const std::array<int, entries_per_page> moved = source.copy_items(pages_[to], shown(source));
  for (entry_ref& t : tracked_) {
    if (t.page == source.offset() && moved[t.index] >= 0) {
      t.page = pages_[to].offset();
      t.index = static_cast<std::uint8_t>(moved[t.index]);
    }
  }
  if (copied_ && copied_->page == from) copied_.reset();
  return moved;
}

void page_manager::activate() {
  if (free_.empty()) throw no_room("no page of it is free");
  const std::size_t k = free_.front();
  page& p = pages_[k];
  if (p.state() == page_state::corrupt || !p.holds_bytes()) p.erase();
  order_.push_back(k);
  free_.erase(free_.begin());
  p.set_seq(next_seq_++);
  ++order_changes_;
}

void page_manager::request_new_page() {
  if (free_.empty()) throw nvs_write_refused("no page of it is free to write into (ESP_ERR_NVS_INVALID_STATE)");
  if (free_.size() >= 2) {
    activate();
    return;
  }
  std::size_t victim = order_.size();
  std::size_t most_unused = 0;
  for (std::size_t k = 0; k < order_.size(); ++k) {
    const std::size_t unused = entries_per_page - pages_[order_[k]].used_entries();
    if (unused > most_unused) {
      victim = k;
      most_unused = unused;
    }
  }
  if (victim == order_.size()) throw no_room("every entry of every page in use holds a live item, so no garbage collection frees one");
  const std::size_t from_index = order_[victim];
  activate();
  page& from = pages_[from_index];
  if (from.state() != page_state::full && from.state() != page_state::active) {
    throw nvs_write_refused("the page at " + hex(shown(from)) + " cannot be collected (ESP_ERR_NVS_INVALID_STATE)");
  }
  const std::size_t used = from.used_entries();
  from.mark_freeing();
  copy(from_index, order_.back());
  // An assertion of the firmware's own (NDEBUG is off in its default build): ESP_FAIL.
  if (current().used_entries() != used) {
    throw nvs_write_refused("the firmware's own garbage collection of the page at " + hex(shown(from)) +
                            " fails (ESP_FAIL): its copy holds another count of entries than the page");
  }
  from.erase();
  order_.erase(order_.begin() + static_cast<std::ptrdiff_t>(victim));
  free_.push_back(from_index);
  ++order_changes_;
}

}  // namespace flashimg::nvs
