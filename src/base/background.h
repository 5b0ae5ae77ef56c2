// Work run in another thread that never takes a signal sent to the run, so that every such
// signal reaches the thread that may have to clean up the image; the faults its own accesses
// raise are its own (a SIGBUS from a dump cut short under its map is handled where it
// happens). Where no thread can be had, the work runs when its result is asked for.
#pragma once

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <cstddef>
#include <future>
#include <system_error>
#include <thread>
#include <utility>

namespace flashimg {

// Every signal but the faults a thread raises itself, which cannot be held back.
inline sigset_t signals_sent_to_the_run() {
  sigset_t set;
  ::sigfillset(&set);
  for (int fault : {SIGBUS, SIGSEGV, SIGFPE, SIGILL}) ::sigdelset(&set, fault);
  return set;
}

// The processors the run may use (as taskset sets them), at least one: one system call, where
// the count of the machine's processors took three.
inline std::size_t usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return static_cast<std::size_t>(std::max(1, CPU_COUNT(&set)));
}

template <class F>
auto in_background(F&& work) -> std::future<decltype(work())> {
  const sigset_t all = signals_sent_to_the_run();
  sigset_t old;
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  std::future<decltype(work())> result;
  try {
    result = std::async(std::launch::async, work);
  } catch (const std::system_error&) {
    result = std::async(std::launch::deferred, std::forward<F>(work));
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return result;
}

// A thread of the same kind for work whose caller learns of its end by other means than the
// thread's own, since the end of a thread (its stack given back) comes well after the end of
// its work. Not joinable where no thread can be had: the caller then does the work itself.
template <class F>
std::thread background_thread(F&& work) {
  const sigset_t all = signals_sent_to_the_run();
  sigset_t old;
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  std::thread thread;
  try {
    thread = std::thread(std::forward<F>(work));
  } catch (const std::system_error&) {
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return thread;
}

}  // namespace flashimg
