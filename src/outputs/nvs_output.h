// --nvs and --nvs-csv: every item of every NVS partition on standard output.
#pragma once

#include "outputs/dump_context.h"

namespace flashimg {

// Each partition's warnings (and with --verbose its details) go to standard error. A
// partition the dump cuts is listed as far as its whole pages go, then fails the dump.
void list_nvs(dump_context& ctx);

// --nvs-csv: each NVS partition's items as the CSV of ESP-IDF's NVS partition generator on
// standard output, a "# partition LABEL" line before each, the same warnings as --nvs.
void write_nvs_csv(dump_context& ctx);

}  // namespace flashimg
