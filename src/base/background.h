// Work run in another thread that never takes a signal, so that every signal reaches the
// thread that may have to clean up the image. Where no thread can be had, the work runs
// when its result is asked for.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <future>
#include <system_error>
#include <thread>
#include <utility>

namespace flashimg {

template <class F>
auto in_background(F&& work) -> std::future<decltype(work())> {
  sigset_t all, old;
  ::sigfillset(&all);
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
  sigset_t all, old;
  ::sigfillset(&all);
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
