#include "outputs/outputs.h"

#include <array>

#include "outputs/csv_output.h"
#include "outputs/dump_split.h"
#include "outputs/flash_map.h"
#include "outputs/fs_extract.h"
#include "outputs/fs_listing.h"
#include "outputs/image_output.h"
#include "outputs/nvs_output.h"

namespace flashimg {

namespace {

constexpr unsigned image_options = takes_image_path | takes_image_ranges | takes_nvs_edits | takes_line | takes_image_cipher;

constexpr std::array rows{
    // The first row is the image's, made where no option chooses another.
    output_row{.option = "", .writes_image = true, .takes = image_options, .vet = vet_image_path, .make = write_image},
    // The NVS listings take the edits too: they list what the image's NVS would hold.
    output_row{.option = "--nvs",
               .help = "print every NVS entry, one line each (secrets hidden)",
               .takes = takes_nvs_values | takes_nvs_edits,
               .make = list_nvs},
    output_row{.option = "--nvs-csv",
               .help = "print each NVS partition as the CSV of ESP-IDF's NVS\n"
                       "partition generator (secrets left out); with\n"
                       "--split, into the split as LABEL.csv",
               .takes = takes_nvs_values | takes_nvs_edits,
               .make = write_nvs_csv},
    output_row{.option = "--csv", .help = "print the partition table as ESP-IDF's partitions.csv", .make = write_csv},
    // The split holds what the image holds, and its line is the image's.
    output_row{.option = "--split",
               .value_name = "DIR",
               .value_needs = "a folder",
               .value_to = &run_options::split_dir,
               .help = "write each part of the dump into DIR, with flash_args",
               .takes = takes_image_ranges | takes_nvs_edits | takes_line | takes_image_cipher,
               .with_option = "--nvs-csv",
               .takes_with = takes_nvs_values,
               .make = write_split},
    // The map shows what the image erases.
    output_row{.option = "--map", .help = "print a map of the flash", .takes = takes_image_ranges, .make = write_map},
    // The files of the filesystems, of a dump's partitions or of a build's image alone.
    output_row{.option = "--files",
               .help = "print every file of the LittleFS, SPIFFS and FAT\n"
                       "partitions (or of such an image alone)",
               .make = list_files,
               .reads_filesystems = true},
    output_row{.option = "--extract",
               .value_name = "DIR",
               .value_needs = "a folder",
               .value_to = &run_options::extract_dir,
               .help = "write those files into DIR, a folder for each partition",
               .make = extract_files,
               .reads_filesystems = true},
};

}  // namespace

std::span<const output_row> output_rows() { return rows; }

const output_row& output_for(const run_options& options) { return options.output != nullptr ? *options.output : rows[0]; }

}  // namespace flashimg
