// Work run in another thread that never takes a signal sent to the run, so that every such
// signal reaches the thread that may have to clean up the image; the faults its own accesses
// raise are its own (a SIGBUS from a dump cut short under its map is handled where it
// happens). Where no thread can be had, the work runs when its result is asked for.
#pragma once

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <future>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>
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

namespace detail {

// The processors a new thread may start on: those the run may use, but the one the creating
// thread runs on. A scheduler that packs work onto few processors queues a new thread behind
// the one that made it, which does not wait for it and so keeps that processor for as long
// as its own work lasts (docs/performance.md); anywhere else it starts at once. The thread
// may use them all again as soon as it runs. False where the run has only the one processor.
inline bool start_elsewhere(cpu_set_t& away, cpu_set_t& all) {
  CPU_ZERO(&all);
  if (::sched_getaffinity(0, sizeof all, &all) != 0) return false;
  away = all;
  const int here = ::sched_getcpu();
  if (here < 0 || here >= CPU_SETSIZE || !CPU_ISSET(here, &away)) return false;
  CPU_CLR(here, &away);
  return CPU_COUNT(&away) > 0;
}

}  // namespace detail

// A thread of that kind for work whose caller learns of its end by other means than the
// thread's own, since the end of a thread (its stack given back) comes well after the end of
// its work. Not joinable where no thread can be had: the caller then does the work itself.
template <class F>
std::thread background_thread(F&& work) {
  const sigset_t all = signals_sent_to_the_run();
  sigset_t old;
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  cpu_set_t away, usable;
  const bool elsewhere = detail::start_elsewhere(away, usable);
  std::thread thread;
  try {
    thread = std::thread([usable, elsewhere, work = std::forward<F>(work)]() mutable {
      if (elsewhere) ::sched_setaffinity(0, sizeof usable, &usable);
      work();
    });
  } catch (const std::system_error&) {
  }
  // Set once the thread exists, before it runs where the scheduler leaves it; a thread that
  // has run already keeps to the other processors, which costs it nothing.
  if (elsewhere && thread.joinable()) ::pthread_setaffinity_np(thread.native_handle(), sizeof away, &away);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return thread;
}

// work's result, for the future's get(): run in a thread of that kind, or by get() itself
// where that thread has not started it yet (a busy machine may leave a new thread waiting for
// a processor longer than the work takes). A future let go before its result waits for the
// work's end where the thread has started it, as std::async's does, and otherwise sees that
// it is never started; the thread's own end is not waited for.
template <class F>
auto in_background(F&& work) -> std::future<decltype(work())> {
  using result = decltype(work());
  struct shared {
    explicit shared(F&& f) : task(std::forward<F>(f)) {}
    std::optional<std::decay_t<F>> task;
    std::atomic<bool> taken = false;  // by the thread or by get()
    std::promise<result> promise;
  };
  auto state = std::make_shared<shared>(std::forward<F>(work));
  std::future<result> done = state->promise.get_future();
  std::thread thread = background_thread([state] {
    if (state->taken.exchange(true)) return;
    try {
      if constexpr (std::is_void_v<result>) {
        (*state->task)();
        state->task.reset();
        state->promise.set_value();
      } else {
        result r = (*state->task)();
        // Gone before the result is told, so that nothing of the caller's is touched after.
        state->task.reset();
        state->promise.set_value(std::move(r));
      }
    } catch (...) {
      state->task.reset();
      state->promise.set_exception(std::current_exception());
    }
  });
  if (thread.joinable()) thread.detach();
  struct awaited {
    std::shared_ptr<shared> state;
    std::future<result> done;
    awaited(std::shared_ptr<shared> s, std::future<result> d) : state(std::move(s)), done(std::move(d)) {}
    awaited(awaited&&) = default;
    ~awaited() {
      if (state && done.valid() && state->taken.exchange(true)) done.wait();
    }
    result get() {
      if (!state->taken.exchange(true)) {
        done = {};
        return (*state->task)();
      }
      return done.get();
    }
  };
  return std::async(std::launch::deferred,
                    [w = awaited(std::move(state), std::move(done))]() mutable { return w.get(); });
}

}  // namespace flashimg
