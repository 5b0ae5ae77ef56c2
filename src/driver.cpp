#include "driver.h"

#include <new>
#include <string>

#include "dump_checks.h"
#include "file_io.h"
#include "image_extract.h"
#include "partition_table.h"

namespace flashimg {

namespace {

std::string usage(const std::string& program) {
  return "Usage:\n"
         "\t" + program + " filename\n"
         "\n"
         "Example:\n"
         "\t./esptool.py --port \"/dev/ttyUSB0\" --baud 921600 read_flash 0 0x1000000 flash.bin\n"
         "\t" + program + " flash.bin\n"
         "\n";
}

// A name in a message: quoted where it holds a space, a newline or the like, so that the
// message stays one line and the name reads back as it was given.
std::string shown(const std::string& file) {
  return file == "standard output" ? file : shell_quote(file);
}

void report(std::FILE* err, const std::string& file, const std::string& what) {
  std::fprintf(err, "flashimg: %s: %s\n", shown(file).c_str(), what.c_str());
  std::fflush(err);
}

}  // namespace

int run(int argc, const char* const* argv, std::FILE* out, std::FILE* err) {
  std::string filename;
  try {
    if (argc <= 1) {
      print(out, usage(argc > 0 && argv[0] != nullptr ? argv[0] : "flashimg"));
      flush(out);
      return 1;
    }
    filename = argv[1];
    dump_file dump = open_dump(filename);
    const partition_data_t partition_data = load_partitions(dump);
    const std::vector<esp_partition_info_t> parts = partitions(partition_data);
    print_partitions(parts, out);
    for (const std::string& warning : check_dump(dump, partition_data).warnings) {
      report(err, filename, "warning: " + warning);
    }
    extract_partitions(dump, parts, out);
    if (int e = dump.fd.close(); e != 0) throw system_error(filename, e);
    flush(out);
    return 0;
  } catch (const error& e) {
    report(err, e.file(), e.what());
  } catch (const std::bad_alloc&) {
    report(err, filename, "out of memory");
  }
  return 2;
}

}  // namespace flashimg
