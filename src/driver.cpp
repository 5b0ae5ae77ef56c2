#include "driver.h"

#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <future>
#include <new>
#include <optional>
#include <system_error>
#include <string>

#include "command_line.h"
#include "dump_checks.h"
#include "file_io.h"
#include "image_extract.h"
#include "partition_table.h"
#include "run_images.h"

namespace flashimg {

namespace {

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

// The checks of one dump. Where the image's bytes are copied, a copy of milliseconds, they
// run beside it, so that reading and hashing the app images costs the run no time; where
// the image shares the dump's blocks, written in a fraction of a millisecond, a thread
// would cost more than it saves, and they run when their report is asked for.
class dump_checking {
 public:
  dump_checking(const dump_file& dump, const partition_data_t& partition_data, std::uint64_t table_offset)
      : dump_(dump), partition_data_(partition_data), table_offset_(table_offset) {}

  // Starts the checks in a thread that takes no signal, so that every signal reaches the
  // thread that may have to clean up the image. Where no thread can be had, they wait.
  void start_beside() {
    sigset_t all, old;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    try {
      running_ = std::async(std::launch::async, [this] { return check(); });
    } catch (const std::system_error&) {
      // No thread: the checks run when their report is asked for.
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }

  // What the checks found, once; nullopt when it was asked for before.
  std::optional<dump_report> report() {
    if (reported_) return std::nullopt;
    reported_ = true;
    return running_.valid() ? running_.get() : check();
  }

 private:
  dump_report check() const { return check_dump(dump_, partition_data_, table_offset_); }

  const dump_file& dump_;
  const partition_data_t& partition_data_;
  const std::uint64_t table_offset_;
  std::future<dump_report> running_;
  bool reported_ = false;
};

// What the checks of the dump found: its warnings, and with --verbose what was found even
// when all is well. Once only; later calls do nothing.
void report_checks(std::FILE* err, const dump_file& dump, dump_checking& checks, const run_options& options) {
  const std::optional<dump_report> found = checks.report();
  if (!found) return;
  for (const std::string& warning : found->warnings) report(err, dump.name, "warning: " + warning);
  if (options.verbose) {
    for (const std::string& detail : found->details) report(err, dump.name, detail);
  }
}

// One dump, as a run with only that dump would handle it. Returns false after a failure,
// which is reported.
bool convert(const std::string& filename, const run_options& options, written_images& images,
             std::FILE* out, std::FILE* err) {
  try {
    dump_file dump = open_dump(filename);
    const std::string image = image_name(filename);
    check_image_name(image);
    images.check(image, filename);
    const partition_data_t partition_data = load_partitions(dump, options.table_offset);
    const std::vector<esp_partition_info_t> parts = partitions(partition_data);
    print_partitions(parts, out, labels_for(out));
    dump_checking checks(dump, partition_data, options.table_offset);
    try {
      // The warnings come before the image's line, and before the reason the image failed.
      extract_partitions(dump, parts, out,
                         {.beside_copy = [&] { checks.start_beside(); },
                          .before_line = [&] { report_checks(err, dump, checks, options); }});
    } catch (const error&) {
      try {
        report_checks(err, dump, checks, options);
      } catch (const std::exception&) {
        // The image's own failure is the one to report.
      }
      throw;
    }
    images.add(image, filename);
    if (int e = dump.fd.close(); e != 0) throw system_error(filename, e);
    flush(out);
    return true;
  } catch (const error& e) {
    report(err, e.file(), e.what());
  } catch (const std::bad_alloc&) {
    report(err, filename, "out of memory");
  }
  return false;
}

}  // namespace

int run(int argc, const char* const* argv, std::FILE* out, std::FILE* err) {
  const std::string program = argc > 0 && argv[0] != nullptr ? argv[0] : "flashimg";
  command_line cl;
  try {
    cl = parse_command_line(argc, argv);
  } catch (const usage_error& e) {
    report(err, e.argument(), e.what());
    std::fputs(usage_text(program).c_str(), err);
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

  written_images images;
  bool failed = false;
  for (const std::string& filename : cl.options.dumps) {
    if (!convert(filename, cl.options, images, out, err)) {
      failed = true;
      // Once standard output has failed, no later dump's command line could be printed.
      if (std::ferror(out)) break;
    }
  }
  return failed ? 2 : 0;
}

}  // namespace flashimg
