#include "outputs/image_output.h"

#include <fcntl.h>

#include <optional>

#include "image/esptool_command.h"
#include "image/image_copy.h"
#include "image/image_file.h"
#include "image/image_plan.h"
#include "outputs/json_report.h"
#include "outputs/nvs_output.h"

namespace flashimg {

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
void write_through(dump_context& ctx, const std::string& image, const image_plan& plan) {
  // A FIFO's open waits for its reader, as cp's and a shell's do.
  const int fd = ::open(image.c_str(), O_WRONLY | O_TRUNC | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) throw system_error(image, errno);
  unique_fd out(fd);
  ctx.start_checks_beside();
  stream_image(ctx.image_base(), out.get(), image, plan, ctx.parts());
  if (const int e = out.close(); e != 0) throw system_error(image, e);
}

}  // namespace

void write_image(dump_context& ctx) {
  const std::string image = image_path(ctx);
  const std::vector<esp_partition_info_t>& parts = ctx.parts();
  // The app images are hashed from here, beside the image's creation, copy and placement; the
  // rest of the checks runs beside a copy, or once the image is placed. The NVS edits read
  // the NVS as the app that boots does, and so wait for the hashes.
  ctx.start_app_checks();
  ctx.use_edits(nvs_edited_plan(ctx));
  // The image's bytes where the dump is encrypted: the dump's own, decrypted or encrypted
  // for the target, the NVS edits as that board reads them (the plan's own otherwise).
  const image_plan written = ctx.written_plan();
  const image_bytes* bytes = ctx.image_source();
  const bool in_the_clear = bytes != nullptr && bytes->how() == image_cipher::decrypted;
  if (!ctx.json) print_partitions(parts, ctx.out, ctx.labels());
  // The warnings come before the image's line, and before the reason the image failed.
  const auto tell_and_print_line = [&] {
    const esptool_settings settings = ctx.report_checks();
    const std::string line = write_flash_command(image, settings);
    if (ctx.json) {
      // The document is printed when the run ends: the image is in place before it.
      ctx.json->set("image", json_image(image, written, parts));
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
      write_through(ctx, image, written);
      tell_and_print_line();
    } else {
      // A decrypted image holds what the board kept encrypted: its owner's alone.
      image_file file(target.path, image_file::naming::unnamed_where_allowed,
                      in_the_clear ? image_file::role::secret_image : image_file::role::image);
      const image_view view = bytes != nullptr ? bytes->view() : image_view{};
      image_writer writer(ctx.dump, file.fd(), image, written, parts, copy_method::fastest, &view);
      const bool shared = writer.share();
      if (!shared) {
        ctx.start_checks_beside();
        file.make_room();
        writer.copy();
      }
      writer.finish();
      // Placed before the checks are joined, so that placing costs nothing the hashes do not
      // take anyway. The line names only an image that is in place; one whose line is lost is
      // taken back.
      file.place();
      if (shared) file.shares_its_blocks();
      tell_and_print_line();
      file.commit();
    }
  } catch (const error&) {
    ctx.report_checks_before_failure();
    throw;
  }
  ctx.files.add_image(image, ctx.dump.path);
}

}  // namespace flashimg
