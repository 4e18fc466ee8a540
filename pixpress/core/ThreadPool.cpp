#include "ThreadPool.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#if defined(__i386__) || defined(__x86_64__)
#include <immintrin.h>
#endif
#if defined(__linux__)
#include <climits>
#include <ctime>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace pixpress {

namespace {

inline void Pause() {
#if defined(__i386__) || defined(__x86_64__)
  _mm_pause();
#endif
}

}  // namespace

// A pause takes 10 to 150 cycles, depending on the processor: the spin is
// measured by the clock, read every 16 pauses.
bool SpinFor(bool (*done)(const void*), const void* context, std::uint32_t micros) {
  if (done(context)) return true;
  if (micros == 0) return false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(micros);
  for (;;) {
    for (int i = 0; i < 16; ++i) {
      Pause();
      if (done(context)) return true;
    }
    if (std::chrono::steady_clock::now() >= until) return false;
  }
}

namespace {

class Standard : public ThreadSystem {
 public:
  bool Start(void (*run)(void*), void* context) override {
    try {
      std::thread([this, run, context] {
        run(context);
        ended_.fetch_add(1);
        WakeAll(ended_);
      }).detach();
      return true;
    } catch (const std::system_error&) {
      return false;
    } catch (const std::bad_alloc&) {
      return false;
    }
  }

#if defined(__linux__)
  void Wait(std::atomic<std::uint32_t>& word, std::uint32_t value, std::uint32_t timeoutMs) override {
    const timespec timeout{static_cast<time_t>(timeoutMs / 1000),
                           static_cast<long>(timeoutMs % 1000) * 1000000L};
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, value, &timeout,
            nullptr, 0);
  }
  void WakeAll(std::atomic<std::uint32_t>& word) override {
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr,
            nullptr, 0);
  }
#else
  // One condition for every word: a wake-up may be for another word, which
  // the waiter's check then shows.
  void Wait(std::atomic<std::uint32_t>& word, std::uint32_t value, std::uint32_t timeoutMs) override {
    std::unique_lock<std::mutex> lock(mutex_);
    if (word.load() == value) changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs));
  }
  void WakeAll(std::atomic<std::uint32_t>&) override {
    { std::lock_guard<std::mutex> lock(mutex_); }
    changed_.notify_all();
  }
#endif

  void AwaitEnds(std::size_t count) override {
    const std::uint32_t target = awaited_ += static_cast<std::uint32_t>(count);
    for (;;) {
      const std::uint32_t ended = ended_.load();
      if (static_cast<std::int32_t>(ended - target) >= 0) return;
      Wait(ended_, ended, 100);
    }
  }

 private:
  std::atomic<std::uint32_t> ended_{0};
  std::uint32_t awaited_ = 0;  // by the one thread that awaits ends
#if !defined(__linux__)
  std::mutex mutex_;
  std::condition_variable changed_;
#endif
};

using Clock = std::chrono::steady_clock;

}  // namespace

ThreadSystem& StandardThreads() {
  // Never destroyed: its threads may outlive the static objects at exit.
  static Standard* const system = new Standard;
  return *system;
}

ThreadPool& DefaultPool() {
  static ThreadPool* const pool = new ThreadPool(StandardThreads(), 64, 1000);
  return *pool;
}

ThreadPool::ThreadPool(ThreadSystem& system, std::size_t maxThreads, std::uint32_t idleMs)
    : system_(system), maxThreads_(maxThreads), idleMs_(idleMs) {}

ThreadPool::~ThreadPool() { Shutdown(); }

// A lock of three states on a word: a wait only when it is held.
void ThreadPool::Lock() {
  std::uint32_t state = 0;
  if (lock_.compare_exchange_strong(state, 1)) return;
  for (int i = 0; i < 50; ++i) {
    Pause();
    state = 0;
    if (lock_.compare_exchange_strong(state, 1)) return;
  }
  while (lock_.exchange(2) != 0) system_.Wait(lock_, 2, 100);
}

void ThreadPool::Unlock() {
  if (lock_.exchange(0) == 2) system_.WakeAll(lock_);
}

void ThreadPool::Offer(PoolTask& task, std::size_t seats) {
  if (seats == 0) return;
  std::size_t start = 0;
  Lock();
  for (PoolTask*& slot : tasks_) {
    if (slot == nullptr && !stop_) {
      slot = &task;
      task.posted_ = true;
      task.seats_ = seats;
      task.joined_ = 0;
      // Threads idle now may be taken by other calls' tasks: start the rest
      // of the seats' threads, as many as the pool may have.
      const std::size_t have = threads_ + starting_.load();
      const std::size_t want = seats > idle_ ? seats - idle_ : 0;
      start = have >= maxThreads_ ? 0 : std::min(want, maxThreads_ - have);
      break;
    }
  }
  const bool idle = idle_ != 0;
  idleSpin_ = task.spinMicros_;
  if (start != 0) {
    starting_.fetch_add(static_cast<std::uint32_t>(start));
    // The first thread starts the others, so that this call goes on at
    // once: a thread start costs the starter a millisecond or more under
    // Wine.
    toStart_ += start - 1;
  }
  Unlock();
  work_.fetch_add(1);
  if (idle) system_.WakeAll(work_);
  if (start != 0) StartThreads(1);
}

void ThreadPool::StartThreads(std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    Lock();
    ++launched_;
    Unlock();
    if (!system_.Start(&ThreadPool::Main, this)) {
      // The system refuses: none of the rest is started either.
      Lock();
      --launched_;
      ++failedStarts_;
      const std::uint32_t missing = static_cast<std::uint32_t>(count - i + toStart_);
      toStart_ = 0;
      starting_.fetch_sub(missing);
      Unlock();
      system_.WakeAll(starting_);
      return;
    }
  }
}

PoolTask* ThreadPool::TakeSeat() {
  for (PoolTask* task : tasks_) {
    if (task != nullptr && task->seats_ != 0) {
      --task->seats_;
      ++task->joined_;
      task->inside_.fetch_add(1);
      return task;
    }
  }
  return nullptr;
}

void ThreadPool::Main(void* self) { static_cast<ThreadPool*>(self)->Serve(); }

void ThreadPool::Serve() {
  Lock();
  ++threads_;
  const std::size_t others = toStart_;
  toStart_ = 0;
  Unlock();
  if (starting_.fetch_sub(1) == 1) system_.WakeAll(starting_);
  StartThreads(others);

  Clock::time_point idleSince = Clock::now();
  for (;;) {
    const std::uint32_t seen = work_.load();
    Lock();
    PoolTask* task = stop_ ? nullptr : TakeSeat();
    if (task == nullptr && stop_) {
      --threads_;
      Unlock();
      return;
    }
    if (task == nullptr) ++idle_;
    Unlock();
    if (task != nullptr) {
      task->run_(task->context_);
      // The task may be gone as soon as the count reaches 0.
      const std::uint32_t before = task->inside_.fetch_sub(1);
      if (before == (PoolTask::kSleeping | 1)) system_.WakeAll(task->inside_);
      idleSince = Clock::now();
      continue;
    }
    // A little spinning first: a call that follows another soon finds the
    // thread awake.
    auto changed = [&] { return work_.load() != seen; };
    SpinUntil(changed, idleSpin_.load());
    const auto idleFor = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - idleSince);
    const bool timedOut = idleFor.count() >= idleMs_;
    if (!timedOut && work_.load() == seen) {
      system_.Wait(work_, seen, static_cast<std::uint32_t>(idleMs_ - idleFor.count()));
    }
    Lock();
    --idle_;
    if (timedOut && work_.load() == seen) {
      --threads_;
      Unlock();
      return;
    }
    Unlock();
  }
}

void ThreadPool::AwaitSeats(PoolTask& task) {
  Lock();
  const std::size_t failures = failedStarts_;
  Unlock();
  for (;;) {
    Lock();
    const bool seated = !task.posted_ || task.seats_ == 0;
    std::size_t start = 0;
    // No thread could still come (none starting, every one of the pool in
    // this task): more are started, or the seats go.
    if (!seated && starting_.load() == 0 && threads_ <= task.joined_) {
      const std::size_t room = threads_ >= maxThreads_ ? 0 : maxThreads_ - threads_;
      start = failedStarts_ != failures ? 0 : std::min(task.seats_, room);
      if (start == 0) {
        task.seats_ = 0;
      } else {
        starting_.fetch_add(static_cast<std::uint32_t>(start));
        toStart_ += start - 1;
      }
    }
    const bool done = seated || task.seats_ == 0;
    Unlock();
    if (done) return;
    if (start != 0) StartThreads(1);
    const std::uint32_t starting = starting_.load();
    system_.Wait(starting_, starting, 1);
  }
}

std::size_t ThreadPool::Withdraw(PoolTask& task) {
  Lock();
  for (PoolTask*& slot : tasks_) {
    if (slot == &task) slot = nullptr;
  }
  const std::size_t joined = task.posted_ ? task.joined_ : 0;
  task.seats_ = 0;
  task.posted_ = false;
  Unlock();
  auto left = [&] { return (task.inside_.load() & ~PoolTask::kSleeping) == 0; };
  SpinUntil(left, task.spinMicros_);
  for (;;) {
    std::uint32_t inside = task.inside_.load();
    if ((inside & ~PoolTask::kSleeping) == 0) break;
    if ((inside & PoolTask::kSleeping) == 0 &&
        !task.inside_.compare_exchange_strong(inside, inside | PoolTask::kSleeping)) {
      continue;
    }
    system_.Wait(task.inside_, inside | PoolTask::kSleeping, 100);
  }
  return joined;
}

void ThreadPool::AwaitStarts() {
  for (;;) {
    const std::uint32_t starting = starting_.load();
    if (starting == 0) return;
    system_.Wait(starting_, starting, 100);
  }
}

void ThreadPool::Shutdown() {
  Lock();
  stop_ = true;
  Unlock();
  work_.fetch_add(1);
  system_.WakeAll(work_);
  AwaitStarts();
  Lock();
  const std::size_t ends = launched_ - reaped_;
  reaped_ = launched_;
  Unlock();
  system_.AwaitEnds(ends);
  Lock();
  stop_ = false;
  Unlock();
}

std::size_t ThreadPool::threads() {
  Lock();
  const std::size_t n = threads_;
  Unlock();
  return n;
}

}  // namespace pixpress
