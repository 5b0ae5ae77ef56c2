// Runs a command and prints its peak resident memory in KiB (ru_maxrss), as GNU time's %M
// does. A process inherits the peak of the one it was forked from, so the command is forked
// from this small program rather than from the benchmark's python.
//
//   peak_rss COMMAND [ARG ...]      (stdout and stderr go to /dev/null)
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: peak_rss COMMAND [ARG ...]\n");
    return 2;
  }
  const pid_t pid = fork();
  if (pid < 0) {
    std::perror("peak_rss: fork");
    return 2;
  }
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    if (null < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0) _exit(126);
    execv(argv[1], argv + 1);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) {
    std::perror("peak_rss: wait4");
    return 2;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "peak_rss: %s failed (status %d)\n", argv[1], status);
    return 2;
  }
  std::printf("%ld\n", usage.ru_maxrss);
  return 0;
}
