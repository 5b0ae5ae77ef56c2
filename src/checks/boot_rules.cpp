#include <algorithm>
#include <array>

#include "base/bytes.h"
#include "bootloader/version_rules.h"
#include "formats/chips.h"
#include "checks/dump_rules.h"
#include "base/quoting.h"

namespace flashimg {

namespace {

// The bootloader's numbering of the apps it may boot (bootloader_utility.c): OTA slots from 0,
// the factory app just below them, then the test app; none where it has nothing to load.
constexpr long factory_index = -1;
constexpr long test_index = -2;
constexpr long no_index = -99;
constexpr std::size_t ota_slots = 16;
constexpr std::uint32_t erased_seq = 0xFFFFFFFF;
constexpr std::uint32_t state_new = 0;
constexpr std::uint32_t state_pending_verify = 1;
constexpr std::uint32_t state_valid = 2;
constexpr std::uint32_t state_invalid = 3;
constexpr std::uint32_t state_aborted = 4;
constexpr std::uint32_t state_undefined = 0xFFFFFFFF;
// bootloader_common_read_otadata reads two entries a sector apart.
constexpr std::uint64_t otadata_min_size = 2 * sector_size;

}  // namespace

std::string ota_state_name(std::uint32_t state) {
  switch (state) {
    case state_new: return "new";
    case state_pending_verify: return "pending verify";
    case state_valid: return "valid";
    case state_invalid: return "invalid";
    case state_aborted: return "aborted";
    case state_undefined: return "undefined";
    default: return "state " + hex_0x(state);
  }
}

namespace {

// The bootloader's chip: the bootloader's own, else (none found) the ESP32, whose rules by
// version are every chip's where they are the same.
std::uint16_t bootloader_chip(const dump_survey& s) { return s.bootloader ? s.bootloader->image.header.chip_id : 0; }

// Whether the bootloader has a rule of a later release; where its version is not known, or
// does not tell, the later rule.
bool has_later_rule(const dump_survey& s, version_rule r) {
  const std::optional<idf_version> version = s.bootloader ? s.bootloader->idf_ver() : std::nullopt;
  return bootloader_has(r, bootloader_chip(s), version) != follows::no;
}

// Whether the bootloader reads an otadata entry's state: bootloader_common_ota_select_valid
// up to v3.2.5 takes any entry with a sequence number and its CRC, invalid and aborted ones
// too, and rolls nothing back.
bool reads_ota_state(const dump_survey& s) { return has_later_rule(s, version_rule::otadata_state); }

// bootloader_common_ota_select_invalid; a pending-verify entry counts as aborted once the
// bootloader has rolled it back.
bool entry_invalid(const ota_entry& e, bool rolled_back, bool reads_state) {
  if (!reads_state) return e.seq == erased_seq;
  return e.seq == erased_seq || e.state == state_invalid || e.state == state_aborted ||
         (rolled_back && e.state == state_pending_verify);
}

// bootloader_common_ota_select_valid: not invalid, and its CRC matches.
bool entry_valid(const ota_entry& e, bool rolled_back, bool reads_state) {
  return !entry_invalid(e, rolled_back, reads_state) && e.crc_ok;
}

std::string describe(const std::optional<ota_entry>& e, bool reads_state) {
  if (!e) return "missing";
  if (e->seq == erased_seq) return "erased";
  std::string text = "seq " + std::to_string(e->seq) + " (" + ota_state_name(e->state);
  if (!e->crc_ok) {
    text += ", bad CRC: ignored";
  } else if (!reads_state && (e->state == state_invalid || e->state == state_aborted || e->state == state_pending_verify)) {
    text += ": taken, as bootloaders before ESP-IDF v3.3 take every state";
  } else if (e->state == state_pending_verify) {
    text += ": rolled back to aborted";
  } else if (entry_invalid(*e, false, true)) {
    text += ": ignored";
  }
  return text + ")";
}

// bootloader_state_t as bootloader_utility_load_partition_table fills it: the last app of
// each kind the table lists, and how many OTA apps it lists (a slot listed twice counts twice).
struct boot_table {
  std::optional<std::size_t> factory;
  std::optional<std::size_t> test;
  std::array<std::optional<std::size_t>, ota_slots> ota{};
  long app_count = 0;
};

boot_table boot_table_of(const dump_survey& s) {
  boot_table t;
  for (std::size_t i = 0; i < s.parts.size(); ++i) {
    const esp_partition_info_t& e = s.parts[i];
    if (!is_app(e)) continue;
    if (e.subtype == subtype_factory) {
      t.factory = i;
    } else if (e.subtype == subtype_test) {
      t.test = i;
    } else if (is_ota_app(e)) {
      t.ota[e.subtype - subtype_ota_0] = i;
      ++t.app_count;
    }
  }
  return t;
}

// index_to_partition, with a partition of size 0 taken for none, as load_boot_image skips it.
std::optional<std::size_t> partition_at(const dump_survey& s, const boot_table& t, long index) {
  std::optional<std::size_t> at;
  if (index == factory_index) at = t.factory;
  if (index == test_index) at = t.test;
  if (index >= 0 && index < static_cast<long>(ota_slots)) at = t.ota[static_cast<std::size_t>(index)];
  if (at && s.parts[*at].pos.size == 0) return std::nullopt;
  return at;
}

// Where bootloader_utility_get_selected_boot_partition starts, for otadata's entries as the
// bootloader reads them (rolled_back: after it turned pending-verify entries into aborted).
struct selection {
  long start = factory_index;
  std::optional<std::size_t> entry;  // the otadata entry that selects start
};

selection select_start(const boot_table& t, const ota_entry& e0, const ota_entry& e1, bool rolled_back, bool reads_state) {
  const bool factory = t.factory.has_value();
  if ((entry_invalid(e0, rolled_back, reads_state) && entry_invalid(e1, rolled_back, reads_state)) || t.app_count == 0) {
    return {factory ? factory_index : 0, std::nullopt};
  }
  // bootloader_common_get_active_otadata: the valid entry with the larger sequence number.
  const bool v0 = entry_valid(e0, rolled_back, reads_state);
  const bool v1 = entry_valid(e1, rolled_back, reads_state);
  std::optional<std::size_t> active;
  if (v0 && v1) {
    active = e0.seq >= e1.seq ? 0 : 1;
  } else if (v0 || v1) {
    active = v0 ? 0 : 1;
  }
  if (!active) return {factory_index, std::nullopt};
  const ota_entry& e = *active == 0 ? e0 : e1;
  return {static_cast<long>((e.seq - 1u) % static_cast<std::uint32_t>(t.app_count)), active};
}

// bootloader_main before v3.0 (bootloader_start.c), which boots the one app it picks: with
// otadata, both entries erased pick the factory app, else ota_0; a valid entry (its sequence
// number and CRC: no state is read) picks its slot; with neither, the factory app or nothing.
// Without otadata, the factory app, else the test app, else nothing. tries says what it tries
// for the warning that it finds none.
struct single_pick {
  selection chosen;
  std::string tries;
};

single_pick pick_without_fallback(const boot_table& t, const std::optional<std::array<ota_entry, 2>>& entries) {
  const bool factory = t.factory.has_value();
  if (!entries) {
    return {{factory ? factory_index : t.test ? test_index : no_index, std::nullopt},
            "without otadata it boots the factory app, else the test app"};
  }
  const ota_entry& e0 = (*entries)[0];
  const ota_entry& e1 = (*entries)[1];
  if (e0.seq == erased_seq && e1.seq == erased_seq) {
    return {{factory ? factory_index : 0, std::nullopt}, "with both otadata entries erased it boots the factory app, else ota_0"};
  }
  const bool v0 = entry_valid(e0, false, false);
  const bool v1 = entry_valid(e1, false, false);
  if (!v0 && !v1) {
    return {{factory ? factory_index : no_index, std::nullopt},
            "with no valid otadata entry it boots the factory app, and nothing else"};
  }
  const std::size_t active = v0 && v1 ? (e0.seq >= e1.seq ? 0 : 1) : v0 ? 0 : 1;
  const ota_entry& e = active == 0 ? e0 : e1;
  // Without an OTA app the bootloader divides by zero here; decide_boot stops before.
  if (t.app_count == 0) return {{no_index, active}, ""};
  return {{static_cast<long>((e.seq - 1u) % static_cast<std::uint32_t>(t.app_count)), active}, ""};
}

// The apps in the order bootloader_utility_load_boot_image tries them from start: down to the
// factory app, then the OTA slots above start up to the count of OTA apps, then the test app.
std::vector<std::size_t> load_order(const dump_survey& s, const boot_table& t, long start) {
  std::vector<std::size_t> order;
  for (long index = start; index >= factory_index; --index) {
    if (const auto at = partition_at(s, t, index)) order.push_back(*at);
  }
  for (long index = start + 1; index < t.app_count; ++index) {
    if (const auto at = partition_at(s, t, index)) order.push_back(*at);
  }
  if (t.test && s.parts[*t.test].pos.size != 0) order.push_back(*t.test);
  return order;
}

// The erased partition of the image that covers part of [begin, end), if one does.
std::optional<std::size_t> erased_over(const dump_survey& s, std::uint64_t begin, std::uint64_t end) {
  for (const std::size_t i : s.plan.erased) {
    const esp_partition_info_t& e = s.parts[i];
    const std::uint64_t e_end = std::min<std::uint64_t>(std::uint64_t{e.pos.offset} + e.pos.size, s.plan.data_end);
    if (e.pos.offset < end && begin < e_end) return i;
  }
  return std::nullopt;
}

}  // namespace

std::optional<warning> app_problem(const dump_survey& s, std::size_t i) {
  const app_image_check& app = *s.apps[i];
  // bootloader_common_check_chip_validity runs on the header, before any segment is read.
  if (app.header.magic == app_image_magic && app.status != app_image_status::blank && s.bootloader &&
      app.header.chip_id != s.bootloader->image.header.chip_id) {
    return warning{"app.wrong-chip", "is built for " + chip_name(app.header.chip_id) + ", but the bootloader is for " +
                                         chip_name(s.bootloader->image.header.chip_id)};
  }
  if (app.status == app_image_status::valid) {
    const std::uint64_t begin = s.parts[i].pos.offset;
    if (const auto over = erased_over(s, begin, begin + app.length)) {
      const bool rf = s.plan.rf_part == over;
      return warning{"app.erased-in-image",
                     "is erased in the image from " +
                         hex_0x(std::max<std::uint64_t>(begin, s.parts[*over].pos.offset)) +
                         ", where the image holds the " + (rf ? "RF data " : "") + named(s.parts[*over]) + " as 0xFF"};
    }
  }
  switch (app.status) {
    case app_image_status::valid:
    case app_image_status::unchecked: return std::nullopt;
    case app_image_status::blank:
    case app_image_status::bad_header: return warning{"app.bad-header", app.problem};
    case app_image_status::bad_segment: return warning{"app.bad-segment", app.problem};
    case app_image_status::truncated: return warning{"app.truncated", app.problem};
    case app_image_status::bad_checksum: return warning{"app.bad-checksum", app.problem};
    case app_image_status::bad_sha256: return warning{"app.bad-sha256", app.problem};
    case app_image_status::refused:
      if (i < s.signature_refusals.size() && s.signature_refusals[i]) return *s.signature_refusals[i];
      return warning{"app.refused", app.problem};
  }
  return warning{"app.bad-header", app.problem};
}

namespace {

// Images older than the revision fields of bytes 15-18 (built before ESP-IDF v5.0.1, v4.4.5
// and v4.3.5) leave them 0 and give their minimum chip revision in byte 14, as a plain
// revision number; "" for the others.
std::string min_revision(const app_image_header& h) {
  if (h.min_chip_rev_full == 0 && h.max_chip_rev_full == 0 && h.min_chip_rev != 0) {
    return "chip revision " + std::to_string(h.min_chip_rev) + " and later (header byte 14, the field of images "
           "before ESP-IDF v5.0.1, v4.4.5 and v4.3.5)";
  }
  return "";
}

std::string revisions(const char* what, std::uint16_t min_full, std::uint16_t max_full) {
  // IS_MAX_REV_SET: 0 and 0xffff set no maximum.
  const bool has_max = max_full != 0 && max_full != 0xFFFF;
  return std::string(what) + " " + revision_name(min_full) + (has_max ? " to " + revision_name(max_full) : " and later");
}

bool has_header(const app_image_check& image) {
  return image.status != app_image_status::blank && image.status != app_image_status::bad_header &&
         image.header.magic == app_image_magic;
}

}  // namespace

void describe_bootloader(const dump_survey& s, dump_report& r) {
  if (!s.bootloader) {
    r.detail("no bootloader at " + bootloader_offsets_text());
    return;
  }
  const bootloader_info& b = *s.bootloader;
  const app_image_header& h = b.image.header;
  const std::uint64_t size = header_flash_size(h);
  std::string line = "chip " + chip_name(h.chip_id) + ", bootloader at " + hex_0x(b.offset) + ": " +
                     flash_mode_name(h.flash_mode) + " " + flash_freq_name(h.chip_id, h.flash_size_freq) + ", " +
                     (size ? std::to_string(size >> 20) + " MB" : "unknown size") + ", " +
                     (b.image.status == app_image_status::valid ? "valid" : b.image.problem) +
                     (b.signed_v2 ? ", signed (secure boot v2)" : "") + ", " +
                     // bootloader_common_check_chip_validity checks a bootloader's minimum only.
                     (min_revision(h).empty() ? revisions("chip revision", h.min_chip_rev_full, 0) : min_revision(h));
  // The boot checks apply the rules of the version read here; without one, a refusal is
  // certain only where every bootloader from v3.3 on makes it.
  const std::string any_from_v3_3 = "the boot checks take any bootloader from v3.3 on";
  if (b.idf_ver()) {
    line += ", ESP-IDF " + printable(*b.idf_ver_text()) + " (the boot checks follow its rules)";
  } else if (b.idf_ver_text()) {
    line += ", ESP-IDF " + printable(*b.idf_ver_text()) + ", which names no release (" + any_from_v3_3 + ")";
  } else {
    line += ", ESP-IDF version not found (" + any_from_v3_3 + ")";
  }
  r.detail(line);
  if (b.idf_ver()) r.detail(version_rules_text(h.chip_id, b.idf_ver()));
}

boot_verdict decide_boot(const dump_survey& s) {
  boot_verdict v;
  const auto nothing_boots = [&](const std::string& why, const char* reason, warning_kind kind, std::string text) {
    v.none_because = why;
    v.reason = reason;
    v.warning = warning{kind, std::move(text)};
    return v;
  };
  if (std::none_of(s.parts.begin(), s.parts.end(), is_app)) {
    return nothing_boots("the table has no app partition", "no-app-partition", "boot.no-app-partition",
                         "the table has no app partition, so nothing can boot from the image");
  }
  const boot_table t = boot_table_of(s);
  // The older rule only where the version says so: a dev version between the two boots as
  // the later one, which stops less often. load_boot_image, which tries the other apps when
  // the selected one fails, came with v3.0; get_selected_boot_partition takes a valid
  // otadata entry's slot as "ota_seq % app_count", and up to v3.0.9 nothing before it asks
  // whether the table has an OTA app at all.
  const bool falls_back = has_later_rule(s, version_rule::fallback);
  const bool guards = has_later_rule(s, version_rule::no_ota_app_guard);
  const std::string this_one = s.bootloader && s.bootloader->idf_ver_text()
                                   ? "this bootloader (ESP-IDF " + printable(*s.bootloader->idf_ver_text()) + ")"
                                   : "this bootloader";
  selection chosen;
  std::string single_tries;
  std::optional<std::array<ota_entry, 2>> entries;
  if (s.otadata && s.parts[s.otadata->part].pos.offset != 0) {
    const esp_partition_info_t& part = s.parts[s.otadata->part];
    const std::optional<ota_entry>& a = s.otadata->entries[0];
    const std::optional<ota_entry>& b = s.otadata->entries[1];
    if (part.pos.size < otadata_min_size || !a || !b) {
      return nothing_boots("otadata is smaller than 0x2000 bytes", "otadata-too-small", "boot.otadata-too-small",
                           "the otadata " + named(part) + " is " + hex_0x(part.pos.size) +
                               " bytes, smaller than the 0x2000 its two entries take: the bootloader refuses it and "
                               "resets in a loop, so the image will not boot");
    }
    entries = std::array<ota_entry, 2>{*a, *b};
    const bool reads_state = reads_ota_state(s);
    if (!guards && t.app_count == 0 && (entry_valid(*a, false, reads_state) || entry_valid(*b, false, reads_state))) {
      return nothing_boots("a valid otadata entry selects an OTA slot, and the table has no OTA app", "no-app-tried",
                           "boot.otadata-without-ota-app",
                           "a valid otadata entry selects an OTA slot, but the table has no OTA app partition: " +
                               this_one + " takes the slot as the entry's sequence number modulo the count of OTA "
                               "apps, 0, and stops on the division by zero (from ESP-IDF v3.1 it boots the factory "
                               "app), so the image will not boot");
    }
    if (!falls_back) {
      const single_pick pick = pick_without_fallback(t, entries);
      chosen = pick.chosen;
      single_tries = pick.tries;
    } else {
      // A pending-verify entry is written only by a bootloader built with app rollback, which
      // turns it into aborted on its next boot.
      chosen = select_start(t, *a, *b, reads_state, reads_state);
      const selection unconfirmed = select_start(t, *a, *b, false, reads_state);
      if (unconfirmed.entry && (unconfirmed.entry == std::optional<std::size_t>(0) ? *a : *b).state == state_pending_verify &&
          unconfirmed.start != chosen.start) {
        v.rolled_back = partition_at(s, t, unconfirmed.start);
      }
    }
  } else if (!falls_back) {
    const single_pick pick = pick_without_fallback(t, std::nullopt);
    chosen = pick.chosen;
    single_tries = pick.tries;
  } else {
    chosen.start = t.factory ? factory_index : 0;
  }
  std::vector<std::size_t> order;
  if (falls_back) {
    order = load_order(s, t, chosen.start);
  } else if (const auto at = partition_at(s, t, chosen.start)) {
    order.push_back(*at);
  }
  // The search ends at the first app that passes, or at one that the bootloader loads and
  // jumps to without ever coming back (no segments).
  const auto ends_boot = [&](std::size_t i) {
    const std::optional<warning> problem = app_problem(s, i);
    return problem && s.apps[i]->ends_boot && problem->text == s.apps[i]->problem;
  };
  const auto reached =
      std::find_if(order.begin(), order.end(), [&](std::size_t i) { return !app_problem(s, i) || ends_boot(i); });
  std::optional<std::size_t>& stuck = v.stuck;
  if (reached != order.end()) (ends_boot(*reached) ? stuck : v.boot) = *reached;
  if (!order.empty()) v.first = order.front();
  const std::optional<std::size_t> first = v.first;
  const std::string no_other = ": " + this_one + " tries no other app (the fallback to the others came in "
                               "ESP-IDF v3.0), so the image will not boot";
  const std::string stuck_there =
      stuck ? ": the bootloader falls back to " + named(s.parts[*stuck]) + ", which " + app_problem(s, *stuck)->text +
                  ", and tries no other app, so the image will not boot"
            : "";
  const std::string then = v.boot      ? ": the bootloader boots " + named(s.parts[*v.boot]) + " instead"
                           : stuck      ? stuck_there
                           : falls_back ? ": no other app passes the bootloader's checks, so the image will not boot"
                                        : no_other;
  const bool slot_missing = chosen.entry && !partition_at(s, t, chosen.start);
  v.otadata_entry = chosen.entry;
  v.reason = v.rolled_back      ? "rollback"
             : slot_missing     ? "ota-slot-missing"
             : !first           ? "no-app-tried"
             : first != v.boot  ? (v.boot ? "fallback" : "none-passes")
             : chosen.entry     ? "otadata"
                                : "default";
  if (v.rolled_back) {
    v.warning = warning{v.boot ? warning_kind("boot.rollback.falls-back") : warning_kind("boot.rollback.nothing-boots"),
                        "otadata selects " + named(s.parts[*v.rolled_back]) +
                            ", but its entry is pending verify (an OTA update that its app never confirmed): the "
                            "bootloader rolls it back" +
                            (v.boot  ? " and boots " + named(s.parts[*v.boot]) + " instead"
                             : stuck ? stuck_there
                                     : ", and no other app passes its checks, so the image will not boot")};
  } else if (slot_missing) {
    const auto subtype = static_cast<std::uint8_t>(subtype_ota_0 + chosen.start);
    v.warning = warning{v.boot ? warning_kind("boot.ota-slot-missing.falls-back")
                               : warning_kind("boot.ota-slot-missing.nothing-boots"),
                        "otadata selects OTA slot " + std::to_string(chosen.start) +
                            ", but the table has no app partition of subtype " + hex(subtype) + then};
  } else if (!first && !falls_back) {
    v.warning = warning{"boot.no-app-tried", "the bootloader finds no app to try: " + this_one + " boots the one app "
                                             "it picks, and " + single_tries + ", which the table does not hold, so "
                                             "the image will not boot"};
  } else if (!first) {
    v.warning = warning{"boot.no-app-tried",
                        "the bootloader finds no app to try: without an otadata entry that selects one it tries the "
                        "factory app and the OTA slots from ota_0 up to the table's count of OTA apps, and the "
                        "table's apps are none of these, so the image will not boot"};
  } else if (first != v.boot) {
    v.failed = first;
    v.warning = warning{v.boot ? warning_kind("boot.selected-app-fails.falls-back")
                               : warning_kind("boot.selected-app-fails.nothing-boots"),
                        "the app the bootloader selects, " + named(s.parts[*first]) + ", " +
                            app_problem(s, *first)->text +
                            (v.boot            ? ": the bootloader falls back to " + named(s.parts[*v.boot]) +
                                                         ", so the image boots that app instead"
                             : stuck == first ? ", and tries no other app, so the image will not boot"
                                                : then)};
  }
  if (v.boot && !v.warning && !s.apps[*v.boot]->caveat.empty()) {
    const app_image_check& app = *s.apps[*v.boot];
    const std::string untold =
        app.untold == caveat_untold::target_efuses ? "the dump does not show the target's eFuses"
        : s.bootloader && s.bootloader->idf_ver_text()
            ? "this bootloader's ESP-IDF version (" + printable(*s.bootloader->idf_ver_text()) + ") does not tell"
            : "this bootloader's ESP-IDF version cannot be read";
    v.warning = warning{"boot.selected-app-may-be-refused", "the app the bootloader selects, " + named(s.parts[*v.boot]) +
                                                                ", " + app.caveat + ", and " + untold +
                                                                ", so the image may not boot"};
  }
  // Refused for its key only on a blank chip: a chip with several key slots whose eFuses
  // were burnt beforehand with that key's digest beside the bootloader's boots the app.
  // Only the apps tried count: none past one that ends the search.
  const auto tried_end = stuck ? std::find(order.begin(), order.end(), *stuck) : order.end();
  const auto untrusted = std::find_if(order.begin(), tried_end, [&](std::size_t i) {
    const std::optional<warning> p = app_problem(s, i);
    return p && p->kind.code() == "app.untrusted-key";
  });
  const chip* c = s.bootloader ? find_chip(s.bootloader->image.header.chip_id) : nullptr;
  if (!v.boot && v.warning && v.warning->kind.severity() == severity::will_not_boot && untrusted != tried_end &&
      c != nullptr && c->secure_boot_v2_keys > 1) {
    v.warning = warning{"boot.untrusted-key", v.warning->text + " on a blank chip (a board whose eFuses already hold the "
                                              "digest of the key of " + named(s.parts[*untrusted]) + " may boot it)"};
  }
  if (stuck) {
    v.none_because = named(s.parts[*stuck]) + " " + app_problem(s, *stuck)->text;
  } else if (!v.boot) {
    v.none_because = first ? "none of those the bootloader tries passes its checks"
                           : "the bootloader tries none of the table's apps";
  }
  return v;
}

namespace {

// Why app i was not checked: the reading budget, or a dump cut short inside it.
std::string unchecked_why(const dump_survey& s, std::size_t i) {
  const esp_partition_info_t& e = s.parts[i];
  if (std::uint64_t{e.pos.offset} + e.pos.size > s.dump.size()) return "it " + s.apps[i]->problem;
  return "other images used the reading budget";
}

}  // namespace

void describe_boot(const dump_survey& s, const boot_verdict& v, dump_report& r) {
  if (s.otadata && s.parts[s.otadata->part].pos.offset != 0 && std::any_of(s.parts.begin(), s.parts.end(), is_app)) {
    r.detail("otadata at " + hex_0x(s.parts[s.otadata->part].pos.offset) + ": entry 0 " +
             describe(s.otadata->entries[0], reads_ota_state(s)) + ", entry 1 " + describe(s.otadata->entries[1], reads_ota_state(s)));
  }
  if (!v.boot) {
    r.detail("boots no app: " + v.none_because);
    return;
  }
  const app_image_check& app = *s.apps[*v.boot];
  std::string line = "boots app " + named(s.parts[*v.boot]);
  if (v.rolled_back) line += " (after rolling back " + named(s.parts[*v.rolled_back]) + ")";
  if (v.first && v.first != v.boot) line += " (after " + named(s.parts[*v.first]) + " fails)";
  if (app.status == app_image_status::unchecked) line += " (not checked: " + unchecked_why(s, *v.boot) + ")";
  if (app.desc) {
    // A description's texts may be empty: an empty one is left out rather than shown as a gap.
    const std::string date = printable(app.desc->date);
    const std::string time = printable(app.desc->time);
    const std::string built = date + (date.empty() || time.empty() ? "" : " ") + time;
    line += ": project '" + printable(app.desc->project_name) + "', version '" + printable(app.desc->version) + "'" +
            (built.empty() ? "" : ", built " + built) + ", ESP-IDF " + printable(app.desc->idf_ver);
  }
  r.detail(line);
}

void describe_boot_stopped(boot_verdict& v, std::size_t boot_line, dump_report& r) {
  if (!v.boot || boot_line >= r.details.size()) return;
  const auto stop = std::find_if(r.warnings.begin(), r.warnings.end(),
                                 [](const warning& w) { return w.kind.severity() == severity::will_not_boot; });
  if (stop == r.warnings.end()) return;
  v.stopped_at = std::string(stop->kind.code());
  const std::string_view chosen = "boots app ";
  if (!r.details[boot_line].starts_with(chosen)) return;
  std::string line = "boots no app: the boot stops at the warning ";
  line += stop->kind.code();
  line += "; without that, the bootloader would boot ";
  line += r.details[boot_line].substr(chosen.size());
  r.details[boot_line] = std::move(line);
}

void report_bootloader(const dump_survey& s, dump_report& r) {
  if (!s.bootloader) {
    r.warn("bootloader.missing", "there is no bootloader at " + bootloader_offsets_text() +
           ": this is not a whole-flash dump (but a merged or app-only image) or its flash is encrypted, so the "
           "image will not boot");
    return;
  }
  const bootloader_info& b = *s.bootloader;
  // The second stage never checks its own SHA-256, and the boot ROMs that do say so and boot it
  // anyway; its checksum they still refuse.
  if (b.image.status == app_image_status::bad_sha256) {
    const chip* c = find_chip(b.image.header.chip_id);
    r.warn("bootloader.sha256-mismatch",
           "the " + chip_name(b.image.header.chip_id) + " bootloader at " + hex_0x(b.offset) + " " + b.image.problem +
               ": its bytes changed since it was built" +
               (c != nullptr && c->rom_boots_bad_sha256
                    ? " (the boot ROM prints \"SHA-256 comparison failed\" and boots it anyway)"
                    : ", but the boot ROM boots it as it is"));
    return;
  }
  if (b.image.status != app_image_status::valid && b.image.status != app_image_status::unchecked) {
    r.warn("bootloader.invalid", "the " + chip_name(b.image.header.chip_id) + " bootloader at " + hex_0x(b.offset) + " " + b.image.problem +
           ": the image will not boot");
  }
}

namespace {

// Whether the bootloader could come to try another app than the one that boots. Where a
// valid otadata entry selects an app that passes on the first try, no other slot is read, so
// what the others hold is for -v only: a dump's unused slot often holds an older or partial
// image. A new or pending-verify entry is one a bootloader built with app rollback aborts when
// the app does not confirm itself, and then the others are tried.
bool may_fall_back(const dump_survey& s, const boot_verdict& v) {
  if (!v.boot || v.failed || v.rolled_back || v.first != v.boot || !v.otadata_entry || !s.otadata) return true;
  const std::optional<ota_entry>& e = s.otadata->entries[*v.otadata_entry];
  return !e || e->state == state_new || e->state == state_pending_verify;
}

}  // namespace

void report_other_apps(const dump_survey& s, const boot_verdict& v, dump_report& r) {
  const bool warn_others = may_fall_back(s, v);
  for (std::size_t i = 0; i < s.parts.size(); ++i) {
    if (!s.apps[i]) continue;
    const app_image_check& app = *s.apps[i];
    const std::optional<warning> problem = app_problem(s, i);
    // An app partition the user had erased (--erase) is meant to be gone: no warning.
    const bool erased_on_purpose = i != s.plan.rf_part && s.plan.erases(i);
    if (warn_others && i != v.boot && i != v.failed && i != v.stuck && problem && app.status != app_image_status::blank && !erased_on_purpose) {
      r.warn(problem->kind, "app " + named(s.parts[i]) + " " + problem->text + ": that app will not boot from the image");
    }
    std::string line = "app " + named(s.parts[i]) + ": " + (problem ? problem->text : "valid");
    if (app.status == app_image_status::unchecked) {
      const esp_partition_info_t& e = s.parts[i];
      const bool cut = std::uint64_t{e.pos.offset} + e.pos.size > s.dump.size();
      line = "app " + named(e) + ": not checked" + (cut ? " (" + unchecked_why(s, i) + ")" : "");
    }
    if (has_header(app)) {
      line += "; " + (min_revision(app.header).empty()
                          ? revisions("chip revision", app.header.min_chip_rev_full, app.header.max_chip_rev_full)
                          : min_revision(app.header));
    }
    if (app.desc) {
      line += "; ELF SHA-256 " + hex_bytes(app.desc->app_elf_sha256);
      if (app.desc->min_efuse_blk_rev_full != 0 || app.desc->max_efuse_blk_rev_full != 0) {
        line += "; " + revisions("eFuse block revision", app.desc->min_efuse_blk_rev_full, app.desc->max_efuse_blk_rev_full);
      }
    }
    r.detail(line);
  }
}

}  // namespace flashimg
