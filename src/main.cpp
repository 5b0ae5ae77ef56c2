// flashimg: turns a whole-flash dump of an ESP32 into an image for write_flash.
#include <langinfo.h>

#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "driver.h"
#include "quoting.h"

int main(int argc, char** argv) {
  // Past a file-size limit a write then fails with EFBIG, which is reported and cleaned up,
  // instead of the signal killing the run with a partial temporary file left behind.
  std::signal(SIGXFSZ, SIG_IGN);
  // In a UTF-8 locale names and labels show their printable UTF-8 as it is, as ls does.
  std::setlocale(LC_CTYPE, "");
  flashimg::show_utf8(std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0);
  return flashimg::run(argc, argv, stdout, stderr);
}
