// --nvs and --nvs-csv: every item of every NVS partition on standard output.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "outputs/dump_context.h"

namespace flashimg {

// Each partition's warnings (and with --verbose its details) go to standard error. A
// partition the dump cuts is listed as far as its whole pages go, then fails the dump.
void list_nvs(dump_context& ctx);

// --nvs-csv: each NVS partition's items as the CSV of ESP-IDF's NVS partition generator on
// standard output, a "# partition LABEL" line before each, the same warnings as --nvs.
void write_nvs_csv(dump_context& ctx);

// The image's plan with --forget-secrets' and --nvs-erase's edits of each NVS partition the
// image keeps, made as nvs_erase_key makes them, then --nvs-set's as nvs_set_* makes them; -v
// says what they erase and set. A namespace or key --nvs-erase names that no NVS partition
// holds is a usage error, and a value the firmware would not write fails the dump, before
// anything is written.
image_plan nvs_edited_plan(dump_context& ctx);

// --nvs-csv with --split: the CSV of each NVS partition plan keeps, read from the image's
// bytes (plan's edits made), as partition index and text. The dump holds the partitions.
std::vector<std::pair<std::size_t, std::string>> nvs_csv_texts(dump_context& ctx, const image_plan& plan);

}  // namespace flashimg
