// A map of the flash for people to look at: one row per region in address order (the
// bootloader, the table, each partition and the gaps between them) with how much of it
// holds data and what is worth knowing about it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "checks/dump_rules.h"
#include "checks/dump_survey.h"
#include "image/flash_layout.h"
#include "outputs/dump_context.h"

namespace flashimg {

struct map_style {
  bool utf8 = false;    // bars of block characters instead of '#' and '.'
  bool colour = false;  // ANSI colours
};

// How the map looks on descriptor fd: UTF-8 bars on a terminal whose locale is UTF-8,
// colours on a terminal unless NO_COLOR is set or TERM is dumb; plain ASCII elsewhere.
map_style map_style_for(int fd);

// The map of the surveyed dump, laid out as layout, at most 80 columns a line, the app that
// boots as verdict (the checks') has it. Reads the dump a bounded piece at a time.
std::string flash_map(const dump_survey& s, const flash_layout& layout, const std::optional<boot_verdict>& verdict,
                      const map_style& style = {});

// --map: the map on standard output, in the style its descriptor takes.
void write_map(dump_context& ctx);

}  // namespace flashimg
