#include "outputs/fs_listing.h"

#include <ctime>

#include "base/bytes.h"
#include "base/quoting.h"
#include "checks/dump_rules.h"
#include "outputs/json_report.h"

namespace flashimg {

std::string mtime_text(const std::optional<std::int64_t>& mtime) {
  if (!mtime) return "-";
  const std::time_t t = static_cast<std::time_t>(*mtime);
  std::tm tm{};
  char text[64];
  if (::gmtime_r(&t, &tm) == nullptr || std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm) == 0) {
    return std::to_string(*mtime);
  }
  return text;
}

void refuse_cut_filesystems(const dump_context& ctx, const std::vector<partition_filesystem>& found) {
  for (const partition_filesystem& p : found) {
    if (!p.cut) continue;
    const std::uint64_t end = p.offset + p.size;
    throw error(ctx.dump.path, "the " + format_title(p.fs) + " filesystem in partition '" + printable(p.label) + "' at " +
                                   hex_0x(p.offset) + " ends at " + hex_0x(end) + ", past the end of the dump at " +
                                   hex_0x(ctx.dump.length) + ": the dump is cut short; read the whole flash with "
                                   "esptool.py read_flash 0 " + hex_0x(flash_size_holding(end)) + " " +
                                   shell_quote(ctx.dump.path.starts_with('-') ? "./" + ctx.dump.path : ctx.dump.path));
  }
}

void list_files(dump_context& ctx) {
  const std::vector<partition_filesystem>& found = ctx.filesystems();
  if (ctx.json) {
    ctx.json->set("files", json_files(found));
  } else {
    std::string text;
    for (const partition_filesystem& p : found) {
      const std::string label = shell_quote(p.label);
      for (const fs_node& n : p.fs.nodes) {
        if (n.directory) continue;
        text += label + "\t" + shell_quote(n.path) + "\t" + std::to_string(n.size) + "\t" + mtime_text(n.mtime) + "\n";
      }
    }
    print(ctx.out, text);
  }
  if (found.empty() && ctx.options.verbose) ctx.detail("no data partition holds a LittleFS, SPIFFS or FAT filesystem");
  refuse_cut_filesystems(ctx, found);
}

}  // namespace flashimg
