// flashimg: turns a whole-flash dump of an ESP32 into an image for write_flash.
#include <malloc.h>
#include <string.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "driver/driver.h"
#include "base/quoting.h"

namespace {

// Memory held back from the start and given back when an allocation fails, so that the
// failure can still be thrown and reported as "out of memory": with the heap exhausted,
// the C++ runtime could not even allocate the exception and would end the run itself.
void* reserve = nullptr;
constexpr std::size_t reserve_size = 64 * 1024;

void give_back_reserve() {
  std::free(reserve);
  reserve = nullptr;
  std::set_new_handler(nullptr);
  throw std::bad_alloc();
}

// Whether the locale the environment names (LC_ALL, else LC_CTYPE, else LANG) is UTF-8.
bool utf8_locale() {
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') continue;
    return ::strcasestr(value, "utf-8") != nullptr || ::strcasestr(value, "utf8") != nullptr;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // Blocks of 128 KiB and more come from maps of their own and go back to the system when
  // freed, whatever was freed before: glibc would otherwise raise that threshold to the
  // largest block freed (an NVS partition's copy, several MiB), and the blocks of the next
  // phase, taken from the heap, would stay resident after it.
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  reserve = std::malloc(reserve_size);
  if (reserve == nullptr) {
    std::fputs("flashimg: out of memory\n", stderr);
    return 2;
  }
  std::set_new_handler(give_back_reserve);
  // Past a file-size limit a write then fails with EFBIG, which is reported and cleaned up,
  // instead of the signal killing the run with a partial temporary file left behind.
  std::signal(SIGXFSZ, SIG_IGN);
  // In a UTF-8 locale names and labels show their printable UTF-8 as it is, as ls does. The
  // locale's name says its character set; loading the locale itself would cost the run more
  // than all of its own work on a small dump.
  flashimg::show_utf8(utf8_locale());
  return flashimg::run(argc, argv, stdout, stderr);
}
