// A few threads kept running between calls and lent to the calls that want
// them. A call offers a task with a number of seats; idle threads take the
// seats and run the task; when the call's work is done it withdraws the task
// and waits only for the threads that took a seat, so that a thread still
// starting or busy elsewhere never holds a call up. A thread idle for a while
// ends; a call that wants more threads than are idle starts them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace pixpress {

// What the pool needs of the system: threads, and waits on a 32-bit word.
class ThreadSystem {
 public:
  virtual ~ThreadSystem() = default;
  // Runs run(context) on a new thread; false when none could be started.
  virtual bool Start(void (*run)(void* context), void* context) = 0;
  // Returns once `word` may hold another value than `value`, or after about
  // `timeoutMs`; it may return sooner.
  virtual void Wait(std::atomic<std::uint32_t>& word, std::uint32_t value,
                    std::uint32_t timeoutMs) = 0;
  // Wakes every thread waiting on `word`.
  virtual void WakeAll(std::atomic<std::uint32_t>& word) = 0;
  // Returns once `count` more of the threads started have returned from
  // their run and will run none of the caller's code again.
  virtual void AwaitEnds(std::size_t count) = 0;
};

// Threads of the C++ library; waits on a futex on Linux.
ThreadSystem& StandardThreads();

// Spins until done() holds or about `micros` microseconds have passed;
// true when done() holds. A wait for another thread spins only while that
// thread may run on another processor: on the same one it cannot get on.
bool SpinFor(bool (*done)(const void*), const void* context, std::uint32_t micros);
template <class Done>
bool SpinUntil(Done& done, std::uint32_t micros) {
  return SpinFor([](const void* d) { return (*static_cast<const Done*>(d))(); }, &done, micros);
}

// Spins for a short while, then waits on `word` until done() holds. Whoever
// changes what done() looks at changes `word` afterwards and calls Announce.
class Signal {
 public:
  // A wake-up is a call to the system (under Wine, to its server), and most
  // waits here are shorter than one: they spin first, for `spinMicros`.
  Signal(ThreadSystem& system, std::uint32_t spinMicros) : system_(system), spinMicros_(spinMicros) {}
  template <class Done>
  void WaitFor(Done done) {
    if (SpinUntil(done, spinMicros_)) return;
    for (;;) {
      sleepers_.fetch_add(1);
      const std::uint32_t seen = word_.load();
      if (done()) {
        sleepers_.fetch_sub(1);
        return;
      }
      system_.Wait(word_, seen, kSleepMs);
      sleepers_.fetch_sub(1);
    }
  }
  // Wakes the waiters, if any sleep; the spinning ones see the new word.
  void Announce() {
    word_.fetch_add(1);
    if (sleepers_.load() != 0) system_.WakeAll(word_);
  }

 private:
  static constexpr std::uint32_t kSleepMs = 100;
  ThreadSystem& system_;
  const std::uint32_t spinMicros_;
  std::atomic<std::uint32_t> word_{0};
  std::atomic<int> sleepers_{0};
};

// How long the waits of a call spin: a few wake-ups' worth where the call
// has several processors, not at all on one.
constexpr std::uint32_t SpinMicros(int processors) { return processors > 1 ? 20 : 0; }

class ThreadPool;

// Work a call offers to the pool: run(context) on every thread that takes a
// seat. Lives until Withdraw has returned.
class PoolTask {
 public:
  // Withdraw spins `spinMicros` before it sleeps (SpinMicros).
  PoolTask(void (*run)(void* context), void* context, std::uint32_t spinMicros)
      : run_(run), context_(context), spinMicros_(spinMicros) {}
  PoolTask(const PoolTask&) = delete;
  PoolTask& operator=(const PoolTask&) = delete;

 private:
  friend class ThreadPool;
  void (*run_)(void*);
  void* context_;
  const std::uint32_t spinMicros_;
  // Under the pool's lock.
  std::size_t seats_ = 0;
  std::size_t joined_ = 0;
  bool posted_ = false;
  // Threads in run_ (low bits) and whether Withdraw sleeps (kSleeping).
  std::atomic<std::uint32_t> inside_{0};
  static constexpr std::uint32_t kSleeping = 0x80000000u;
};

class ThreadPool {
 public:
  // At most `maxThreads` threads; each ends after `idleMs` without work.
  ThreadPool(ThreadSystem& system, std::size_t maxThreads, std::uint32_t idleMs);
  // Ends the threads (Shutdown).
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  ThreadSystem& system() { return system_; }

  // Offers `task` to up to `seats` threads, starting threads where fewer
  // are idle. With no room for another task, offers nothing.
  void Offer(PoolTask& task, std::size_t seats);
  // Returns once every seat of the task is taken, or once no thread can
  // take the seats left (which then go).
  void AwaitSeats(PoolTask& task);
  // The seats not taken go; returns once every thread that took one has
  // returned from the task's run, with their number.
  std::size_t Withdraw(PoolTask& task);
  // Returns once no thread of the pool is still starting.
  void AwaitStarts();
  // Ends every thread and returns once each has ended; later offers start
  // new ones. Nothing may be offered meanwhile.
  void Shutdown();
  // Threads that serve the pool now, idle or busy.
  std::size_t threads();

 private:
  static constexpr std::size_t kMaxTasks = 16;
  static void Main(void* self);
  void Serve();
  void StartThreads(std::size_t count);
  PoolTask* TakeSeat();
  void Lock();
  void Unlock();

  ThreadSystem& system_;
  const std::size_t maxThreads_;
  const std::uint32_t idleMs_;
  // 0 free, 1 held, 2 held with waiters.
  std::atomic<std::uint32_t> lock_{0};
  // Under lock_.
  PoolTask* tasks_[kMaxTasks] = {};
  std::size_t threads_ = 0, idle_ = 0, toStart_ = 0, failedStarts_ = 0;
  bool stop_ = false;
  // Threads started and not yet serving; changed under lock_, waited on.
  std::atomic<std::uint32_t> starting_{0};
  // Changed with every offer and at Shutdown; idle threads wait on it,
  // after spinning as long as the last offer's task asked.
  std::atomic<std::uint32_t> work_{0};
  std::atomic<std::uint32_t> idleSpin_{0};
  // Threads begun (under lock_) and those whose end has been awaited.
  std::size_t launched_ = 0, reaped_ = 0;
};

// The pool of StandardThreads that encoders use unless told otherwise. It
// lives until the process ends.
ThreadPool& DefaultPool();

}  // namespace pixpress
