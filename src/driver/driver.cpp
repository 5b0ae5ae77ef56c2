#include "driver/driver.h"

#include <new>
#include <optional>
#include <string>

#include "base/byte_source.h"
#include "base/bytes.h"
#include "base/file_io.h"
#include "base/quoting.h"
#include "cli/command_line.h"
#include "image/run_files.h"
#include "outputs/dump_context.h"
#include "outputs/json_report.h"
#include "outputs/outputs.h"

namespace flashimg {

namespace {

// What one dump's handling came to: the exit status a run with only that dump would have.
enum class outcome { done = 0, usage = 1, failed = 2, strict = 3 };

// A fault of this program's own, not of the dump: said as such, so that it gets reported.
std::string internal_fault(const std::string& what) {
  return "internal error: " + what + " (this is a bug in flashimg " FLASHIMG_VERSION "; please report it)";
}

// A failure as the --json document gives it: the file concerned and the reason.
void set_error(json::value* doc, const std::string& file, const std::string& reason) {
  if (doc == nullptr) return;
  json::value e = json::value::object();
  set_text(e, "file", file);
  e.set("message", reason);
  doc->set("error", std::move(e));
}

// One dump, as a run with only that dump would handle it. A failure or a usage error that
// only this dump's table shows (an --erase label it lacks) is reported. With --json, doc is
// the dump's object, which the outputs fill.
outcome handle(const run_options& options, std::size_t index, run_files& files, std::FILE* out, std::FILE* err,
               json::value* doc) {
  const std::string& filename = options.dumps[index];
  try {
    dump_file dump = open_dump(filename);
    files.vet_dump(dump, index);
    const output_row& row = output_for(options);
    dump_context ctx(dump, options, row, files, out, err);
    ctx.json = doc;
    if (row.vet != nullptr) row.vet(ctx);
    if (options.dumps.size() > 1 && doc == nullptr) {
      print(out, std::string(index > 0 ? "\n" : "") + "==> " + shown(filename) + " <==\n");
    }
    ctx.require_flash_dump();
    row.make(ctx);
    if (int e = dump.fd.close(); e != 0) throw system_error(filename, e);
    flush(out);
    return options.strict && ctx.strict_failed() ? outcome::strict : outcome::done;
  } catch (const usage_error& e) {
    report(err, e.argument(), e.what());
    std::fputs(try_help_text().c_str(), err);
    std::fflush(err);
    set_error(doc, e.argument(), e.what());
    return outcome::usage;
  } catch (const error& e) {
    std::fflush(out);
    report(err, e.file(), e.what());
    set_error(doc, e.file(), e.what());
  } catch (const std::bad_alloc&) {
    std::fflush(out);
    report(err, filename, "out of memory");
    set_error(doc, filename, "out of memory");
  } catch (const past_end& e) {
    // Every reader of the dump turns a read past its range into its own message; one that
    // gets here is still a read the dump could not answer, and the run says which.
    const std::string reason = "cannot read " + std::to_string(e.length) + " bytes at " + hex_0x(e.offset) +
                               ": the range read ends at " + hex_0x(e.end);
    std::fflush(out);
    report(err, filename, reason);
    set_error(doc, filename, reason);
  } catch (const std::exception& e) {
    // The files this dump was writing were rolled back as the stack unwound to here.
    const std::string reason = internal_fault(e.what());
    std::fflush(out);
    report(err, filename, reason);
    set_error(doc, filename, reason);
  } catch (...) {
    const std::string reason = internal_fault("an unknown exception");
    std::fflush(out);
    report(err, filename, reason);
    set_error(doc, filename, reason);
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
  // A usage error outweighs a failure, which outweighs a warning --strict fails: the command
  // line needs fixing first, then the dump.
  bool failed = false;
  bool misused = false;
  std::optional<json::value> document;
  if (cl.options.json) document = json_run();
  bool warned = false;
  for (std::size_t i = 0; i < cl.options.dumps.size(); ++i) {
    json::value* doc = nullptr;
    if (document) doc = &document->at("dumps").push(json_dump(cl.options.dumps[i]));
    const outcome o = handle(cl.options, i, files, out, err, doc);
    if (doc != nullptr) doc->set("status", static_cast<int>(o));
    if (o == outcome::done) continue;
    (o == outcome::usage ? misused : o == outcome::failed ? failed : warned) = true;
    // Once standard output has failed, no later dump's command line could be printed.
    if (std::ferror(out)) break;
  }
  const int status = misused ? 1 : failed ? 2 : warned ? 3 : 0;
  if (!document) return status;
  document->set("exit_status", status);
  try {
    print(out, document->text());
    flush(out);
  } catch (const error& e) {
    report(err, e.file(), e.what());
    return 2;
  }
  return status;
}

}  // namespace

int run(int argc, const char* const* argv, std::FILE* out, std::FILE* err) {
  try {
    return run_dumps(argc, argv, out, err);
  } catch (const std::bad_alloc&) {
    // Out of memory outside any dump: parsing the command line, or before the first dump.
    std::fputs("flashimg: out of memory\n", err);
    return 2;
  } catch (const std::exception& e) {
    std::fputs(("flashimg: " + internal_fault(e.what()) + "\n").c_str(), err);
    return 2;
  } catch (...) {
    std::fputs(("flashimg: " + internal_fault("an unknown exception") + "\n").c_str(), err);
    return 2;
  }
}

}  // namespace flashimg
