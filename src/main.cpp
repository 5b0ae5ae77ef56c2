// flashimg: turns a whole-flash dump of an ESP32 into an image for write_flash.
#include <csignal>
#include <cstdio>

#include "driver.h"

int main(int argc, char** argv) {
  // Past a file-size limit a write then fails with EFBIG, which is reported and cleaned up,
  // instead of the signal killing the run with a partial temporary file left behind.
  std::signal(SIGXFSZ, SIG_IGN);
  return flashimg::run(argc, argv, stdout, stderr);
}
