#include "outputs/flash_map.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "base/data_count.h"
#include "formats/chips.h"
#include "checks/dump_rules.h"
#include "checks/dump_survey.h"
#include "outputs/json_report.h"
#include "base/quoting.h"
#include "image/image_plan.h"
#include "formats/nvs_report.h"
#include "formats/partition_csv.h"
#include "base/quoting.h"

namespace flashimg {

namespace {

constexpr std::size_t columns = 80;
constexpr std::size_t bar_cells = 8;

const char* const green = "\033[32m";
const char* const yellow = "\033[33m";
const char* const red = "\033[31m";
const char* const dim = "\033[2m";
const char* const reset = "\033[0m";

// One line of the map before formatting. end is exclusive, and note collects what add_note joins
// to it.
struct row {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  std::string label;
  std::string type;
  std::string note;
  const char* note_colour = nullptr;  // where the note deserves one
};

// A region's size as the CSV writes it; an empty one as 0x0, which says nothing is there.
std::string region_size(std::uint64_t size) { return size == 0 ? hex_0x(0) : size_text(size); }

// ESP-IDF's names where it has them, else both numbers as "0x40/0x08", "0x2a/0x00".
std::string type_text(const esp_partition_info_t& e) {
  const auto number = [](std::uint8_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02x", static_cast<unsigned>(value));
    return std::string(text);
  };
  const std::string type = type_name(e.type);
  const std::string subtype = subtype_name(e.type, e.subtype);
  // Each half falls back by itself, so a named type with an unnamed subtype reads as the name, a
  // slash and the number.
  return (type.empty() ? number(e.type) : type) + "/" + (subtype.empty() ? number(e.subtype) : subtype);
}

// "project version" of an app's description, each where it is not empty; "" for none.
std::string described(const app_image_check& app) {
  if (!app.desc) return "";
  const std::string project = printable(app.desc->project_name);
  const std::string version = printable(app.desc->version);
  return project + (project.empty() || version.empty() ? "" : " ") + version;
}

std::string app_note(const app_image_check& app) {
  switch (app.status) {
    case app_image_status::valid: {
      const std::string what = described(app);
      return what.empty() ? "valid" : "valid: " + what;
    }
    case app_image_status::blank:
      return "";
    case app_image_status::bad_header:
      return "not an app image";
    case app_image_status::bad_segment:
      return "app with a bad segment";
    case app_image_status::truncated:
      return "truncated app";
    case app_image_status::bad_checksum:
      return "app with a bad checksum";
    case app_image_status::bad_sha256:
      return "app with a bad SHA-256";
    case app_image_status::refused:
      return "app the bootloader refuses";
    case app_image_status::unchecked:
      return "app not checked";
  }
  return "";
}

// Joins notes with ", ". A note has one colour for its whole length: the first one given stays,
// except that red replaces it. A row noted green for "boots" and then yellow for "erased in the
// image" stays green, and "past the end of the dump" would turn it red. An empty note leaves the
// colour alone too.
void add_note(row& r, const std::string& note, const char* colour = nullptr) {
  if (note.empty()) return;
  r.note += (r.note.empty() ? "" : ", ") + note;
  if (colour != nullptr && (r.note_colour == nullptr || colour == red)) r.note_colour = colour;
}

// Text longer than width comes back whole, not cut; the test keeps the unsigned subtraction from
// wrapping.
std::string padded(const std::string& text, std::size_t width, bool right = false) {
  const std::string pad(width > text.size() ? width - text.size() : 0, ' ');
  return right ? pad + text : text + pad;
}

// What an NVS partition holds, in a few words: its namespaces, or that it is encrypted.
std::string nvs_note(const byte_source& dump, const esp_partition_info_t& e) {
  const nvs_findings found = survey_nvs(dump, e.pos.offset, e.pos.size);
  // Tested before the keys, so that unformatted or encrypted contents are not reported as "NVS:
  // empty".
  if (!found.contents.formatted()) return "";
  if (found.contents.encrypted()) return "NVS: encrypted";
  std::string note = "NVS:";
  for (const auto& [name, keys] : found.keys) {
    note += ' ';
    note += printable(name);
  }
  return found.keys.empty() ? "NVS: empty" : note;
}

}  // namespace

// Anything but a terminal keeps the defaults, both false. An empty NO_COLOR counts as unset, and a
// missing TERM does not turn colours off. Neither variable changes the choice of UTF-8 bars.
map_style map_style_for(int fd) {
  map_style style;
  if (::isatty(fd) != 1) return style;
  style.utf8 = showing_utf8();
  const char* no_colour = std::getenv("NO_COLOR");
  const char* term = std::getenv("TERM");
  style.colour = (no_colour == nullptr || *no_colour == '\0') && !(term != nullptr && std::string(term) == "dumb");
  return style;
}

std::string flash_map(const dump_survey& s, const flash_layout& layout, const std::optional<boot_verdict>& verdict,
                      const map_style& style) {
  const byte_source& dump = s.dump;
  const std::vector<esp_partition_info_t>& parts = s.parts;
  const image_plan& plan = s.plan;
  // The app the bootloader chooses; where a warning stops the boot before it (the bootloader,
  // the table, the flash size), that app does not boot, and its row says what stops it.
  std::optional<std::size_t> boots;
  std::optional<std::string> stopped_at;
  if (verdict) {
    boots = verdict->boot;
    stopped_at = verdict->stopped_at;
  }

  std::vector<row> rows;
  for (const layout_region& region : layout.regions()) {
    const char* const name = region.names().map;
    switch (region.kind) {
      case region_kind::bootloader: {
        if (!s.bootloader) break;  // a layout of another survey's
        row r{region.begin, region.end, name, "-", "", nullptr};
        const app_image_check& b = s.bootloader->image;
        add_note(r, chip_name(b.header.chip_id));
        if (b.status == app_image_status::valid) {
          add_note(r, s.bootloader->signed_v2 ? "valid, signed" : "valid");
        } else {
          add_note(r, app_note(b).empty() ? "erased" : app_note(b), red);
        }
        rows.push_back(r);
        break;
      }
      case region_kind::table: {
        row r{region.begin, region.end, name, "-", "", nullptr};
        add_note(r, std::to_string(parts.size()) + (parts.size() == 1 ? " partition" : " partitions"));
        const std::optional<bool> md5 = checksum_matches(s.partition_data);
        add_note(r, !md5 ? "no MD5" : *md5 ? "MD5 ok" : "MD5 mismatch", md5 == false ? red : nullptr);
        rows.push_back(r);
        break;
      }
      case region_kind::partition: {
        const std::size_t i = region.part;
        const esp_partition_info_t& e = parts[i];
        row r{region.begin, region.end, shown_label(e, label_bytes::ascii), type_text(e), "", nullptr};
        const app_image_check* app = i < s.apps.size() && s.apps[i] ? &*s.apps[i] : nullptr;
        if (i == boots && !stopped_at && app != nullptr && app->status == app_image_status::valid && app->desc) {
          // The app that boots is the one worth the room: "boots: project version".
          const std::string what = described(*app);
          add_note(r, what.empty() ? "boots" : "boots: " + what, green);
        } else {
          if (i == boots && stopped_at) {
            add_note(r, "stopped at " + *stopped_at, red);
          } else if (i == boots) {
            add_note(r, "boots", green);
          }
          if (app != nullptr) add_note(r, app_note(*app), app->status == app_image_status::valid ? nullptr : red);
        }
        const bool erased = plan.erases(i);
        if (is_data(e, subtype_nvs) && r.end <= dump.size()) add_note(r, nvs_note(dump, e));
        if (erased) add_note(r, "erased in the image", yellow);
        if (r.end > dump.size()) add_note(r, "past the end of the dump", red);
        rows.push_back(r);
        break;
      }
      case region_kind::gap: {
        row g{region.begin, region.end, name, "-", "", nullptr};
        if (region.begin >= plan.data_end) add_note(g, "not in the image");
        rows.push_back(g);
        break;
      }
    }
  }

  std::size_t offset_w = 6, size_w = 4, label_w = 5, type_w = 4;
  for (const row& r : rows) {
    offset_w = std::max(offset_w, hex_0x(r.begin).size());
    size_w = std::max(size_w, region_size(r.end - r.begin).size());
    label_w = std::max(label_w, r.label.size());
    type_w = std::max(type_w, r.type.size());
  }
  const std::size_t fixed = offset_w + 1 + size_w + 1 + label_w + 1 + type_w + 1 + (bar_cells + 2) + 5;
  // The notes' heading only where a note has room: a line stays within 80 columns.
  std::string out = padded("offset", offset_w) + " " + padded("size", size_w, true) + " " + padded("label", label_w) +
                    " " + padded("type", type_w) + " " + padded("data", bar_cells + 2 + 5) +
                    (fixed + 5 <= columns ? " note\n" : "\n");
  for (const row& r : rows) {
    const std::uint64_t size = r.end - r.begin;
    const std::uint64_t data = find_data(reader(dump), r.begin, r.end).bytes;
    // Any data shows as a cell and at least 1%, and only a region that is all data as 100%.
    std::uint64_t cells = size == 0 ? 0 : (data * bar_cells + size - 1) / size;
    std::uint64_t percent = size == 0 ? 0 : data * 100 / size;
    if (data > 0 && percent == 0) percent = 1;
    if (data < size && percent == 100) percent = 99;
    cells = std::min<std::uint64_t>(cells, bar_cells);
    std::string bar;
    const std::string full = style.utf8 ? "\u2588" : "#";
    const std::string empty = style.utf8 ? "\u00b7" : ".";
    for (std::size_t c = 0; c < bar_cells; ++c) bar += c < cells ? full : empty;
    if (style.colour && cells > 0) {
      const std::size_t split = static_cast<std::size_t>(cells) * full.size();
      bar = std::string(green) + bar.substr(0, split) + reset + dim + bar.substr(split) + reset;
    }
    std::string line = padded(hex_0x(r.begin), offset_w) + " " + padded(region_size(size), size_w, true) + " " +
                       padded(r.label, label_w) + " " + padded(r.type, type_w) + " [" + bar + "] " +
                       padded(std::to_string(percent) + "%", 4, true);
    std::string note = r.note;
    const std::size_t room = columns > fixed + 1 ? columns - fixed - 1 : 0;
    if (note.size() > room) {
      // Cut where the line would pass 80 columns; --verbose says it all.
      note = room >= 3 ? note.substr(0, room - 3) + "..." : "";
    }
    if (!note.empty()) {
      line += ' ';
      line += style.colour && r.note_colour ? std::string(r.note_colour) + note + reset : note;
    }
    out += line + "\n";
  }
  return out;
}

// The checks are reported first in both modes. With a JSON document the map becomes its "map"
// member and no text is printed here.
void write_map(dump_context& ctx) {
  ctx.report_checks();
  if (ctx.json) {
    ctx.json->set("map", json_map(ctx.layout(), ctx.parts()));
    return;
  }
  // The style is taken from the descriptor the map is printed to, so redirected output gets plain
  // ASCII.
  print(ctx.out, flash_map(ctx.survey(), ctx.layout(), ctx.verdict(), map_style_for(::fileno(ctx.out))));
}

}  // namespace flashimg
