#include "bootloader/load_rules.h"

#include "base/bytes.h"
#include "bootloader/version_rules.h"

namespace flashimg {

namespace {

// bootloader_common_check_efuse_blk_validity's IS_FIELD_SET: 0 and 0xffff set nothing.
bool revision_set(std::uint16_t full) { return full != 0 && full != 0xFFFF; }

// "v0.5 to v1.2", "v0.5 and later", "v1.2 at most".
std::string efuse_range_text(std::uint16_t min_full, std::uint16_t max_full) {
  if (revision_set(min_full) && revision_set(max_full)) return revision_name(min_full) + " to " + revision_name(max_full);
  if (revision_set(min_full)) return revision_name(min_full) + " and later";
  return revision_name(max_full) + " at most";
}

}  // namespace

std::uint64_t mmu_page(const app_image_check& app, const chip& c, const std::optional<idf_version>& bootloader) {
  constexpr std::uint64_t default_page = 0x10000;
  if (!c.configurable_mmu_page) return default_page;
  // mmu_page_size is log2 of the page, 8 KiB to 256 KiB; 0 in descriptions older than the
  // field. Otherwise the bootloader keeps the page it was built with, which follows the flash
  // size the project was built for, as the app's own header gives it (esptool rewrites the
  // size only in the bootloader's header).
  if (bootloader_has(version_rule::mmu_page_from_description, c.id, bootloader) != follows::no && app.desc &&
      app.desc->mmu_page_size >= 13 && app.desc->mmu_page_size <= 18) {
    return std::uint64_t{1} << app.desc->mmu_page_size;
  }
  switch (header_flash_size(app.header)) {
    case 0x100000: return 0x4000;
    case 0x200000: return 0x8000;
    default: return default_page;
  }
}

load_problem app_load_problem(const app_image_check& app, std::uint64_t partition_size,
                              const std::optional<idf_version>& bootloader) {
  const chip* c = find_chip(app.header.chip_id);
  if (c == nullptr) return {};
  const auto has = [&](version_rule r) { return bootloader_has(r, c->id, bootloader); };
  // The first rule the bootloader applies that refuses the app, or that may.
  std::optional<load_problem> maybe;
  const auto rule = [&](follows refuses, std::string text, std::string which,
                        caveat_untold untold = caveat_untold::bootloader_version) -> std::optional<load_problem> {
    if (refuses == follows::yes) return load_problem{std::move(text), follows::yes, "", untold, false};
    if (refuses == follows::maybe && !maybe) maybe = load_problem{std::move(text), follows::maybe, std::move(which), untold, false};
    return std::nullopt;
  };
  constexpr std::uint64_t mappable = 16 * 1024 * 1024;
  if (partition_size > mappable) {
    if (auto p = rule(!has(version_rule::maps_past_16mib),
                      "is in a partition of " + hex(partition_size) + " bytes, larger than the 16 MiB the " + c->name +
                          " bootloader loads an app from",
                      "bootloaders older than " + releases_name(version_rule::maps_past_16mib, c->id) + " refuse it")) {
      return *p;
    }
  }
  // esp_image_load passes an image without segments, and the bootloader jumps to its entry
  // point with nothing loaded (or asserts on the missing mappings): it resets, and the next
  // boot comes back to the same app, so no later app is ever tried.
  if (app.segments.empty()) {
    return {"has no segments: the bootloader loads nothing of it and jumps to its entry point", follows::yes, "",
            caveat_untold::bootloader_version, true};
  }
  if (app.segments.front().length < app_desc_size) {
    if (auto p = rule(has(version_rule::first_segment_length),
                      "has a first segment of " + hex(app.segments.front().length) +
                          " bytes, too short for the 256-byte app description the bootloader reads there",
                      bootloaders_with(version_rule::first_segment_length, c->id) + " refuse it")) {
      return *p;
    }
  }
  const std::string no_desc = "has no app description (magic 0xabcd5432 at the start of its first segment)";
  if (!app.desc) {
    if (auto p = rule(has(version_rule::app_description), no_desc + ", which the " + std::string(c->name) + " bootloader requires",
                      bootloaders_with(version_rule::app_description, c->id) + " refuse it")) {
      return *p;
    }
  }
  const std::uint64_t page = mmu_page(app, *c, bootloader);
  const follows checks_ram = has(version_rule::load_addresses);
  for (std::size_t i = 0; i < app.segments.size(); ++i) {
    const app_image_segment& seg = app.segments[i];
    const std::string segment = "segment " + std::to_string(i);
    if (c->is_mapped(seg.load_addr)) {
      if (seg.data_offset % page != seg.load_addr % page) {
        return {"has " + segment + " mapped at " + hex(seg.load_addr) + " from flash offset " + hex(seg.data_offset) +
                    ", which differ modulo its " + hex(page) + "-byte MMU page",
                follows::yes, "", caveat_untold::bootloader_version, false};
      }
    } else if (c->is_loaded(seg.load_addr) && seg.length != 0 &&
               !c->is_loadable(seg.load_addr, std::uint64_t{seg.load_addr} + seg.length)) {
      if (auto p = rule(checks_ram,
                        "has " + segment + " loaded at " + hex(seg.load_addr) + "-" +
                            hex(std::uint64_t{seg.load_addr} + seg.length) + ", outside the " + c->name +
                            "'s RAM (a bad load address range)",
                        bootloaders_with(version_rule::load_addresses, c->id) + " refuse it")) {
        return *p;
      }
    }
    // process_segment_data takes segment 0's bytes for an app description, magic or not, and
    // checks the eFuse block revision range at 0xb0 against the chip's; an app whose first
    // segment holds none has other bytes there.
    if (i == 0 && !app.desc && app.first_segment_efuse_range) {
      const auto [min_full, max_full] = *app.first_segment_efuse_range;
      const follows checks = has(version_rule::efuse_block_revision);
      const std::string read = no_desc + ", but the bootloader reads the description's eFuse block revision range there "
                               "all the same: bytes 0xb0-0xb3 give " + efuse_range_text(min_full, max_full);
      const std::string which = bootloaders_with(version_rule::efuse_block_revision, c->id) + " refuse it";
      if (revision_set(min_full) && min_full > highest_efuse_block_revision) {
        if (auto p = rule(checks, read + ", and no chip's block revision is above v3.7", which)) return *p;
      } else if (checks != follows::no &&
                 (revision_set(min_full) || (revision_set(max_full) && max_full < highest_efuse_block_revision))) {
        // Refused on a chip outside the range only, and a dump does not show the target's eFuses.
        rule(follows::maybe, read, which + " on a chip outside that range",
             checks == follows::yes ? caveat_untold::target_efuses : caveat_untold::bootloader_version);
      }
    }
  }
  return maybe.value_or(load_problem{});
}

void apply_load_rules(app_image_check& app, std::uint64_t partition_size, const std::optional<idf_version>& bootloader) {
  if (app.status != app_image_status::valid) return;
  load_problem problem = app_load_problem(app, partition_size, bootloader);
  if (problem.refused == follows::yes) {
    app.status = app_image_status::refused;
    app.problem = std::move(problem.text);
    app.ends_boot = problem.ends_boot;
  } else if (problem.refused == follows::maybe) {
    app.caveat = problem.text + ": " + problem.which;
    app.untold = problem.untold;
  }
}

}  // namespace flashimg
