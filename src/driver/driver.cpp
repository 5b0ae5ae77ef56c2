#include "driver/driver.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <new>
#include <optional>
#include <string>

#include "base/background.h"
#include "base/bytes.h"
#include "cli/command_line.h"
#include "checks/dump_checks.h"
#include "checks/dump_rules.h"
#include "outputs/dump_split.h"
#include "checks/dump_survey.h"
#include "image/esptool_command.h"
#include "base/file_io.h"
#include "outputs/flash_map.h"
#include "image/image_copy.h"
#include "image/image_file.h"
#include "image/image_plan.h"
#include "formats/partition_csv.h"
#include "formats/nvs_report.h"
#include "formats/partition_table.h"
#include "base/quoting.h"
#include "image/run_files.h"

namespace flashimg {

namespace {

// The largest flash esptool.py knows a size for.
constexpr std::uint64_t largest_flash = 128 * 1024 * 1024;

// A name in a message: quoted where it holds a space, a newline or the like, so that the
// message stays one line and the name reads back as it was given.
std::string shown(const std::string& file) {
  return file == "standard output" ? file : shell_quote(file);
}

void report(std::FILE* err, const std::string& file, const std::string& what) {
  std::fprintf(err, "flashimg: %s: %s\n", shown(file).c_str(), what.c_str());
  std::fflush(err);
}

// A terminal obeys escape sequences, so labels reach it only as printable bytes.
label_bytes labels_for(std::FILE* out) {
  const int fd = ::fileno(out);
  return fd >= 0 && ::isatty(fd) == 1 ? label_bytes::printable : label_bytes::raw;
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Where a dump's image goes: beside it, or where --output says.
std::string image_path(const std::string& filename, const run_options& options) {
  const std::string beside = image_name(filename);
  if (!options.output_path) return beside;
  if (!is_directory(*options.output_path)) return *options.output_path;
  const std::size_t slash = beside.rfind('/');
  const std::string base = slash == std::string::npos ? beside : beside.substr(slash + 1);
  std::string dir = *options.output_path;
  if (!dir.ends_with('/')) dir += '/';
  return dir + base;
}

// The checks of one dump, run beside the image's copy or in line.
class dump_checking {
 public:
  dump_checking(const dump_file& dump, const partition_data_t& partition_data, const image_plan& plan,
                const run_options& options)
      : dump_(dump), partition_data_(partition_data), plan_(plan), options_(options) {}

  void start_beside() {
    running_ = in_background([this] { return check(); });
  }

  // What the checks found, once; nullopt when it was asked for before.
  std::optional<dump_report> join() {
    if (joined_) return std::nullopt;
    joined_ = true;
    return running_.valid() ? running_.get() : check();
  }

 private:
  dump_report check() const {
    return check_dump(dump_, partition_data_, options_.table_offset, plan_, options_.esptool);
  }

  const dump_file& dump_;
  const partition_data_t& partition_data_;
  const image_plan& plan_;
  const run_options& options_;
  std::future<dump_report> running_;
  bool joined_ = false;
};

// The warnings of the dump, and with --verbose what was found even when all is well. Once
// only; later calls do nothing.
void report_checks(std::FILE* err, const dump_file& dump, dump_checking& checks, const run_options& options) {
  const std::optional<dump_report> found = checks.join();
  if (!found) return;
  for (const std::string& warning : found->warnings) report(err, dump.path, "warning: " + warning);
  if (options.verbose) {
    for (const std::string& detail : found->details) report(err, dump.path, detail);
  }
}

// The table of the dump, which must be there: a table whose first entry is the end of the
// table, or one at an offset the user gave whose first entry is no partition, is no table,
// and nothing is made of it.
partition_data_t read_table(const dump_file& dump, const run_options& options) {
  const partition_data_t partition_data = read_partition_table(dump, options.table_offset);
  const std::uint16_t magic = le16(partition_data);
  if (table_end(partition_data) != 0 && (magic == magic_partition || !options.table_offset_given)) {
    return partition_data;
  }
  std::string reason = "there is no partition table at " + hex(options.table_offset) + " (its first entry " +
                       (magic == magic_erased     ? std::string("is erased")
                        : magic == magic_checksum ? std::string("is the checksum entry")
                                                  : "has magic " + hex(magic) + ", not 0x50aa") +
                       ")";
  if (const std::optional<std::uint64_t> at = find_checked_table(dump, options.table_offset)) {
    reason += "; a partition table with a matching checksum is at " + hex(*at) + ": run flashimg " +
              (*at == table_offset ? std::string("without --partition-table-offset")
                                   : "with --partition-table-offset " + hex(*at));
  }
  throw error(dump.path, reason);
}

// Why a dump that does not hold its last partition fails, and how to read the whole flash.
std::string cut_short(const dump_file& dump, const std::vector<esp_partition_info_t>& parts, const image_plan& plan) {
  const std::string where = "partition " + std::to_string(plan.last_part) + " '" +
                            printable(label_text(parts[plan.last_part])) + "' ends at " + hex(plan.data_end) +
                            ", past the end of the dump at " + hex(dump.length);
  const std::uint64_t flash = flash_size_holding(plan.data_end);
  if (flash > largest_flash) return where + ", and no flash is that large: the table is likely corrupt";
  return where + ": the dump is cut short; read the whole flash with esptool.py read_flash 0 " + hex(flash) + " " +
         shell_quote(dump.path.starts_with('-') ? "./" + dump.path : dump.path);
}

// The partitions --erase names, by index: every partition with each label. A label the
// table lacks is a usage error for this dump, which names the labels there are.
std::vector<std::size_t> erase_indices(const std::vector<esp_partition_info_t>& parts, const run_options& options,
                                       const std::string& filename) {
  std::vector<std::size_t> indices;
  for (const std::string& label : options.erase_labels) {
    bool found = false;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (label_text(parts[i]) != label) continue;
      found = true;
      if (std::find(indices.begin(), indices.end(), i) == indices.end()) indices.push_back(i);
    }
    if (found) continue;
    std::string labels;
    for (const esp_partition_info_t& e : parts) labels += (labels.empty() ? "" : ", ") + shell_quote(label_text(e));
    throw usage_error("--erase", shell_quote(label) + ": no partition of " + shown(filename) + " has this label (" +
                                     (labels.empty() ? "its table lists none" : "its labels: " + labels) + ")");
  }
  return indices;
}

// The image the options make of a dump: its RF partition kept or erased, and --erase's.
image_plan plan_for(const dump_file& dump, const std::vector<esp_partition_info_t>& parts, const run_options& options) {
  return plan_image(parts, options.keep_rf, erase_indices(parts, options, dump.path));
}

// One dump made into its image. The calling sequence: create the image file, share or copy
// its bytes (the checks run beside a copy), report the checks, place the image, print the
// line, commit.
void convert(const dump_file& dump, const std::string& image, const run_options& options, std::FILE* out,
             std::FILE* err) {
  const partition_data_t partition_data = read_table(dump, options);
  const std::vector<esp_partition_info_t> parts = partitions(partition_data);
  const image_plan plan = plan_for(dump, parts, options);
  print_partitions(parts, out, labels_for(out));
  dump_checking checks(dump, partition_data, plan, options);
  try {
    if (plan.data_end > dump.length) {
      throw error(dump.path, cut_short(dump, parts, plan));
    }
    image_file file(image);
    image_writer writer(dump, file.fd(), image, plan, parts);
    if (!writer.share()) {
      checks.start_beside();
      writer.copy();
    }
    writer.finish();
    // The warnings come before the image's line, and before the reason the image failed.
    report_checks(err, dump, checks, options);
    // The line names only an image that is in place; one whose line is lost is taken back.
    file.place();
    std::string line = "\n";
    line += write_flash_command(image, options.esptool);
    print(out, line);
    flush(out);
    file.commit();
  } catch (const error&) {
    try {
      report_checks(err, dump, checks, options);
    } catch (const std::exception&) {
      // The image's own failure is the one to report.
    }
    throw;
  }
}

// --nvs: every item of every NVS partition on standard output, its warnings (and with
// --verbose its details) on standard error. A partition the dump cuts is listed as far as
// its whole pages go, then fails the dump.
void list_nvs(const dump_file& dump, const run_options& options, std::FILE* out, std::FILE* err) {
  const std::vector<esp_partition_info_t> parts = partitions(read_table(dump, options));
  bool any = false;
  for (const esp_partition_info_t& e : parts) {
    if (!is_data(e, subtype_nvs) || e.pos.size == 0) continue;
    any = true;
    const std::string label = label_text(e);
    const nvs_findings f = survey_nvs(dump, e.pos.offset, e.pos.size, [&](const nvs::item& it) {
      print(out, nvs_line(label, it, options.show_secrets) + "\n");
    });
    for (const std::string& w : nvs_warnings(named(e), f)) report(err, dump.path, "warning: " + w);
    if (options.verbose) {
      for (const std::string& d : nvs_details(named(e), f)) report(err, dump.path, d);
    }
    if (f.contents.cut) {
      throw error(dump.path, "NVS " + named(e) + " ends at " + hex(std::uint64_t{e.pos.offset} + e.pos.size) +
                                 ", past the end of the dump at " + hex(dump.length));
    }
  }
  if (!any && options.verbose) report(err, dump.path, "the table has no NVS partition");
}

// What one dump's handling came to: the exit status a run with only that dump would have.
enum class outcome { done = 0, usage = 1, failed = 2 };

// One dump, as a run with only that dump would handle it. A failure or a usage error that
// only this dump's table shows (an --erase label it lacks) is reported.
outcome handle(const run_options& options, std::size_t index, run_files& files, std::FILE* out, std::FILE* err) {
  const std::string& filename = options.dumps[index];
  try {
    dump_file dump = open_dump(filename);
    files.check_dump(dump, index);
    // Only an image run writes the image, so only it must find its name usable.
    const std::string image = image_path(filename, options);
    if (options.output == output_kind::image) {
      check_image_name(image);
      files.check_image(image, dump);
    }
    if (options.dumps.size() > 1) print(out, std::string(index > 0 ? "\n" : "") + "==> " + shown(filename) + " <==\n");
    switch (options.output) {
      case output_kind::image:
        convert(dump, image, options, out, err);
        files.add_image(image, filename);
        break;
      case output_kind::nvs:
        list_nvs(dump, options, out, err);
        break;
      case output_kind::csv: {
        const partition_csv csv = table_csv(read_table(dump, options), options.table_offset,
                                            filename);
        if (!csv.has_checksum) {
          report(err, filename,
                 "warning: the table has no MD5 checksum entry: ESP-IDF rebuilds it from this CSV only with "
                 "CONFIG_PARTITION_TABLE_MD5 off (gen_esp32part.py --disable-md5sum)");
        }
        print(out, csv.text);
        break;
      }
      case output_kind::split: {
        const partition_data_t partition_data = read_table(dump, options);
        const std::vector<esp_partition_info_t> parts = partitions(partition_data);
        const image_plan plan = plan_for(dump, parts, options);
        if (plan.data_end > dump.length) throw error(dump.path, cut_short(dump, parts, plan));
        dump_split split(dump, options.split_dir, partition_data, options.table_offset, plan, files);
        split.place();
        print(out, split.summary() + "\n" + write_flash_command(split.files(), options.esptool));
        flush(out);
        split.commit(files);
        break;
      }
      case output_kind::map: {
        const partition_data_t partition_data = read_table(dump, options);
        print(out, flash_map(dump, partition_data, options.table_offset,
                             plan_for(dump, partitions(partition_data), options), map_style_for(::fileno(out))));
        break;
      }
    }
    if (int e = dump.fd.close(); e != 0) throw system_error(filename, e);
    flush(out);
    return outcome::done;
  } catch (const usage_error& e) {
    report(err, e.argument(), e.what());
    std::fputs(try_help_text().c_str(), err);
    std::fflush(err);
    return outcome::usage;
  } catch (const error& e) {
    std::fflush(out);
    report(err, e.file(), e.what());
  } catch (const std::bad_alloc&) {
    std::fflush(out);
    report(err, filename, "out of memory");
  }
  return outcome::failed;
}

int run_dumps(int argc, const char* const* argv, std::FILE* out, std::FILE* err) {
  const std::string program = argc > 0 && argv[0] != nullptr ? argv[0] : "flashimg";
  command_line cl;
  try {
    cl = parse_command_line(argc, argv);
    if (cl.what == command_line::action::convert && cl.options.output_path && cl.options.dumps.size() > 1 &&
        !is_directory(*cl.options.output_path)) {
      throw usage_error("--output", shell_quote(*cl.options.output_path) +
                                        ": not a folder, and several dumps cannot have one image");
    }
  } catch (const usage_error& e) {
    report(err, e.argument(), e.what());
    std::fputs(try_help_text().c_str(), err);
    std::fflush(err);
    return 1;
  }

  try {
    switch (cl.what) {
      case command_line::action::help:
        print(out, help_text(program));
        flush(out);
        return 0;
      case command_line::action::version:
        print(out, version_text());
        flush(out);
        return 0;
      case command_line::action::convert:
        break;
    }
    if (cl.options.dumps.empty()) {
      print(out, usage_text(program));
      flush(out);
      return 1;
    }
  } catch (const error& e) {
    report(err, e.file(), e.what());
    return 2;
  }

  run_files files(cl.options.dumps);
  // A usage error outweighs a failure: the command line needs fixing first.
  bool failed = false;
  bool misused = false;
  for (std::size_t i = 0; i < cl.options.dumps.size(); ++i) {
    const outcome o = handle(cl.options, i, files, out, err);
    if (o == outcome::done) continue;
    (o == outcome::usage ? misused : failed) = true;
    // Once standard output has failed, no later dump's command line could be printed.
    if (std::ferror(out)) break;
  }
  return misused ? 1 : failed ? 2 : 0;
}

}  // namespace

int run(int argc, const char* const* argv, std::FILE* out, std::FILE* err) {
  try {
    return run_dumps(argc, argv, out, err);
  } catch (const std::bad_alloc&) {
    // Out of memory outside any dump: parsing the command line, or before the first dump.
    std::fputs("flashimg: out of memory\n", err);
    return 2;
  }
}

}  // namespace flashimg
