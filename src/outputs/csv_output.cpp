#include "outputs/csv_output.h"

#include "formats/partition_csv.h"

namespace flashimg {

void write_csv(dump_context& ctx) {
  // A table no CSV rebuilds fails before the checks say what else they found.
  const partition_csv csv = table_csv(ctx.table(), ctx.options.table_offset, ctx.dump.path);
  ctx.report_checks();
  if (!csv.has_checksum) {
    ctx.warn({"csv.no-checksum", "the table has no MD5 checksum entry: ESP-IDF rebuilds it from this CSV only with "
                                 "CONFIG_PARTITION_TABLE_MD5 off (gen_esp32part.py --disable-md5sum)"});
  }
  if (!csv.tool_options.empty()) {
    ctx.warn({"csv.tool-options", "the table has entries that ESP-IDF's gen_esp32part.py places from its options, "
                                  "not from the CSV: it rebuilds the table from this CSV with " + csv.tool_options});
  }
  for (const std::string& rule : csv.build_refusals) {
    ctx.warn({"csv.build-refuses", "ESP-IDF's build refuses the table this CSV gives (gen_esp32part.py's checks): " +
                                       rule + "; gen_esp32part.py --no-verify rebuilds it from this CSV"});
  }
  if (ctx.json) {
    ctx.json->set("csv", csv.text);
  } else {
    print(ctx.out, csv.text);
  }
}

}  // namespace flashimg
