// The pages of one NVS partition as ESP-IDF's PageManager keeps them: the pages in use in
// sequence-number order (the last the active one), the free page list, the next sequence
// number; PageManager::load (each page's Page::load, the page order, the last item's older
// copy a power loss left, a page left freeing copied to a free page), and the pages the
// writes take (PageManager::activatePage, requestNewPage with its garbage collection).
#pragma once

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <optional>
#include <span>
#include <vector>

#include "base/byte_source.h"
#include "formats/nvs.h"
#include "formats/nvs_page.h"

namespace flashimg::nvs {

// Where the firmware's own nvs_set_* fails with ESP_ERR_NVS_NOT_ENOUGH_SPACE.
nvs_write_refused no_room(const std::string& why);

// What the writes over a partition's bytes replaced: each page they changed (by its number),
// as it was before the first of them.
using flash_journal = std::vector<std::pair<std::size_t, std::vector<std::uint8_t>>>;
// Puts back into flash what the journal kept.
void undo(std::span<std::uint8_t> flash, const flash_journal& journal);

class page_manager : public page_store {
 public:
  // Over the partition's bytes where they lie, which the writes change; entry_refs give
  // offsets in flash, messages offsets from shown on.
  page_manager(std::span<std::uint8_t> flash, std::uint64_t shown, const nvs_code& code);
  // Over what dump holds of the partition [offset, offset + size): its whole pages, each read
  // once, those in use kept (where they lie, where the dump holds them in memory, else a
  // copy; a page start-up changes is copied first); entry_refs and messages give offsets in
  // the dump.
  page_manager(const byte_source& dump, std::uint64_t offset, std::uint64_t size, const nvs_code& code);
  page_manager(const page_manager&) = delete;
  page_manager& operator=(const page_manager&) = delete;

  // Page::load for every page (each is counted, also past one that fails start-up), then
  // PageManager::load. False where start-up fails; c says why.
  bool load(contents& c);
  bool failed() const { return failed_; }
  // Throws where the pages read in place may not have been the dump's (a file cut short under
  // its map); for the reader to ask once it has read them.
  void confirm_held() const;

  const nvs_code& code() const { return code_; }
  std::vector<page>& pages() { return pages_; }
  const std::vector<page>& pages() const { return pages_; }
  // The pages in use, in PageManager's order: the last is the active one.
  const std::vector<std::size_t>& order() const { return order_; }
  // Pages neither in use nor taken: start-up fails without one (ESP_ERR_NVS_NO_FREE_PAGES).
  std::size_t free_pages() const { return free_.size(); }
  bool has_current() const { return !order_.empty(); }
  page& current() { return pages_[order_.back()]; }
  // The offset messages give the page at.
  std::uint64_t shown(const page& p) const { return shown_ + p.offset(); }
  // Changes each time the order of the pages in use changes.
  std::uint64_t order_changes() const { return order_changes_; }

  // Where an entry of a page lies in the partition's bytes as they were read: its own place,
  // or, in the copy start-up made of a page left freeing, the entry it copied.
  entry_ref origin(std::size_t page, std::size_t index, std::uint8_t span) const;

  // PageManager::activatePage: the first free page (erased where it was corrupt), with the
  // next sequence number; Page::initialize writes its header with its first item.
  void activate();
  // PageManager::requestNewPage: with two free pages or more, the first of them; with one, a
  // garbage collection first: the page in use with the most entries not in use (the first
  // of them in order; the current page, just marked full, among them) is marked freeing,
  // its written entries are copied into the new page in their order (Page::copyItems), and
  // it is erased onto the end of the free list. Throws nvs_write_refused where the firmware
  // fails.
  void request_new_page();

  // Entries to follow through the copies of pages (an old value, erased once the new one is
  // written): where each lies now.
  void track(const std::vector<entry_ref>& refs) { tracked_ = refs; }
  const std::vector<entry_ref>& tracked() const { return tracked_; }
  // The page at a flash offset.
  std::size_t page_at(std::uint64_t offset) const;

  // Over flash: what the writes replaced, for undo(); the manager keeps no more of it.
  flash_journal take_journal() { return std::exchange(undo_, {}); }

  std::uint8_t* writable(std::size_t k, const std::uint8_t* current) override;

 private:
  void fail(contents& c, const startup_failure& f);
  // A page of the copies' blocks.
  std::uint8_t* copy_slot();
  // Page::copyItems of from into to, the tracked entries followed.
  std::array<int, entries_per_page> copy(std::size_t from, std::size_t to);

  std::span<std::uint8_t> flash_;  // empty where the pages are copies
  std::uint64_t shown_ = 0;
  nvs_code code_;
  const byte_source* dump_ = nullptr;
  std::uint64_t offset_ = 0;
  std::vector<page> pages_;         // in the partition's order
  std::vector<std::size_t> order_;  // pages in use, by sequence number: the last is the active one
  std::vector<std::size_t> free_;   // the free page list: the partition's order, then pages freed
  std::uint32_t next_seq_ = 0;
  std::uint64_t order_changes_ = 0;
  // The pages' bytes, where they are copies: blocks of copies_block_ pages, the last with
  // copies_used_ taken; copies_taken_ in all.
  struct free_block {
    void operator()(std::uint8_t* p) const { std::free(p); }
  };
  std::vector<std::unique_ptr<std::uint8_t, free_block>> copies_;
  std::size_t copies_block_ = 0, copies_used_ = 0, copies_taken_ = 0;
  std::vector<std::unique_ptr<std::uint8_t[]>> own_copies_;  // the pages written where they were not copies
  std::span<const std::uint8_t> held_;  // the partition's whole pages where the dump holds them
  std::unique_ptr<byte_source> map_;    // where held_ lies in a map of the dump's file
  const byte_source* holder_ = nullptr;  // whose bytes held_ are
  // Over flash: each page the writes changed, as it was before them.
  flash_journal undo_;
  std::vector<entry_ref> tracked_;
  bool failed_ = false;
  // The page start-up copied a page left freeing into, and from where each entry came.
  struct start_up_copy {
    std::size_t page = 0;
    std::uint64_t from = 0;
    std::array<std::uint8_t, entries_per_page> index{};
  };
  std::optional<start_up_copy> copied_;
};

}  // namespace flashimg::nvs
