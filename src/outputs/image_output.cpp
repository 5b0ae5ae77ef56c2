#include "outputs/image_output.h"


#include <fcntl.h>

#include <future>
#include <optional>

#include "base/background.h"
#include "checks/app_checks.h"
#include "checks/dump_checks.h"
#include "checks/dump_survey.h"
#include "image/esptool_command.h"
#include "image/image_copy.h"
#include "image/image_file.h"
#include "image/image_plan.h"
#include "outputs/json_report.h"
#include "outputs/nvs_output.h"

namespace flashimg {

namespace {

// The checks of one dump. The app images, most of their work, are hashed in threads of their
// own from the moment the table is read, beside the image's creation, copy and placement; the
// rest runs beside a copy, or once the image is placed.
class dump_checking {
 public:
  dump_checking(const dump_file& dump, const partition_data_t& partition_data,
                const std::vector<esp_partition_info_t>& parts, const image_plan& plan, const run_options& options)
      : dump_(dump), partition_data_(partition_data), plan_(plan), options_(options), apps_(dump, parts, plan) {}

  void start_beside() {
    running_ = in_background([this] { return check(); });
  }

  // What the checks found, once; nullopt when it was asked for before.
  std::optional<dump_findings> join() {
    if (joined_) return std::nullopt;
    joined_ = true;
    return running_.valid() ? running_.get() : check();
  }

 private:
  dump_findings check() {
    return find_in_dump(dump_, partition_data_, options_.table_offset, plan_, options_.esptool, apps_);
  }

  const dump_file& dump_;
  const partition_data_t& partition_data_;
  const image_plan& plan_;
  const run_options& options_;
  app_checks apps_;
  std::future<dump_findings> running_;
  bool joined_ = false;
};

// The warnings of the dump, and with --verbose what was found even when all is well; with
// --json, what the checks read and judged too; the settings the line is written with. Once
// only; later calls do nothing.
esptool_settings report_checks(dump_context& ctx, dump_checking& checks) {
  const std::optional<dump_findings> found = checks.join();
  if (!found) return ctx.options.esptool;
  const esptool_settings line = ctx.tell(found->report);
  if (ctx.json && found->survey) {
    set_checks(*ctx.json, *found->survey, found->verdict);
    if (found->verdict) ctx.json->set("nvs", json_nvs_summary(*found->survey, nvs_app_of(*found->survey, *found->verdict)));
  }
  return line;
}

}  // namespace

std::string image_path(const dump_context& ctx) {
  const std::string beside = image_name(ctx.dump.path);
  const std::optional<std::string>& output = ctx.options.output_path;
  if (!output) return beside;
  if (!is_directory(*output)) return *output;
  const std::size_t slash = beside.rfind('/');
  const std::string base = slash == std::string::npos ? beside : beside.substr(slash + 1);
  std::string dir = *output;
  if (!dir.ends_with('/')) dir += '/';
  return dir + base;
}

void vet_image_path(dump_context& ctx) {
  const std::string image = image_path(ctx);
  vet_image_name(image);
  ctx.files.vet_image(image, ctx.dump);
  image_target_of(image);
}

namespace {

// The image written through its name (a FIFO, /dev/null), as cp writes into one: nothing to
// place or take back, so the line follows the last byte's write.
void write_through(dump_context& ctx, const std::string& image, const image_plan& plan, dump_checking& checks) {
  // A FIFO's open waits for its reader, as cp's and a shell's do.
  const int fd = ::open(image.c_str(), O_WRONLY | O_TRUNC | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) throw system_error(image, errno);
  unique_fd out(fd);
  checks.start_beside();
  stream_image(ctx.dump, out.get(), image, plan, ctx.parts());
  if (const int e = out.close(); e != 0) throw system_error(image, e);
}

}  // namespace

void write_image(dump_context& ctx) {
  const std::string image = image_path(ctx);
  const partition_data_t& partition_data = ctx.table();
  const std::vector<esp_partition_info_t>& parts = ctx.parts();
  const image_plan plan = nvs_edited_plan(ctx);
  dump_checking checks(ctx.dump, partition_data, parts, plan, ctx.options);
  if (!ctx.json) print_partitions(parts, ctx.out, ctx.labels());
  // The warnings come before the image's line, and before the reason the image failed.
  const auto tell_and_print_line = [&] {
    const esptool_settings settings = report_checks(ctx, checks);
    const std::string line = write_flash_command(image, settings);
    if (ctx.json) {
      // The document is printed when the run ends: the image is in place before it.
      ctx.json->set("image", json_image(image, plan, parts));
      ctx.json->set("command", json_command(write_flash_arguments(image, settings), line.substr(0, line.size() - 1)));
    } else {
      print(ctx.out, "\n" + line);
      flush(ctx.out);
    }
  };
  try {
    ctx.require_whole();
    const image_target target = image_target_of(image);
    if (target.through) {
      write_through(ctx, image, plan, checks);
      tell_and_print_line();
    } else {
      image_file file(target.path);
      image_writer writer(ctx.dump, file.fd(), image, plan, parts);
      const bool shared = writer.share();
      if (!shared) {
        checks.start_beside();
        writer.copy();
      }
      writer.finish();
      // Placed before the checks are joined, so that placing costs nothing the hashes do not
      // take anyway. The line names only an image that is in place; one whose line is lost is
      // taken back.
      file.place();
      if (shared) file.start_writeback();
      tell_and_print_line();
      file.commit();
    }
  } catch (const error&) {
    try {
      report_checks(ctx, checks);
    } catch (const std::exception&) {
      // The image's own failure is the one to report.
    }
    throw;
  }
  ctx.files.add_image(image, ctx.dump.path);
}

}  // namespace flashimg
