#pragma once
// Items made on several threads and taken in order: the snapshot document's tasks, each written
// and read apart from the others, but placed in the document (and in the snapshot) in task order.
//
// Threads: `in_order` starts its workers and joins them before it returns. `make` runs on the
// workers, several at once, once for each index, the indices handed out in order; it must touch
// nothing another index's `make` writes. `take` runs on the calling thread only, in index order.
// Nothing spins: a waiting thread sleeps on a condition variable. A worker the system refuses
// leaves the work to those started; with none started, each item is made on the calling thread
// just before it is taken.
#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include "runtime/thread_start.hpp"

namespace zurno::upgrade {

// At most this many workers: past it the reading of the text dominates, and the machine's other
// work keeps its cores.
inline constexpr std::size_t kMaxWorkers = 8;

// The machine's cores, at most kMaxWorkers, at least one.
inline std::size_t worker_count() {
  std::size_t cores = std::thread::hardware_concurrency();
  return cores == 0 ? 1 : cores < kMaxWorkers ? cores : kMaxWorkers;
}

// Makes item i for each i in [0, count) on `workers` threads and hands each to `take(i, item)` in
// order. The indices go out `grain` at a time, made in a row by one worker and handed over
// together: a thread's wake-up costs far more than a small item's making. A worker begins no item
// more than `ahead` places beyond the next one taken, which bounds the items held at once.
// `take` returning false stops the run: no item is begun after it, and the workers are joined
// before the call returns false. An exception from `make` stops the run the same way and is
// thrown again here. The workers are started through `start`.
template <class Make, class Take>
bool in_order(std::size_t count, std::size_t workers, std::size_t grain, std::size_t ahead, Make make, Take take,
              const rt::ThreadStarter& start = rt::start_thread) {
  using Item = std::invoke_result_t<Make&, std::size_t>;
  constexpr std::size_t kNone = std::size_t(-1);
  workers = std::max<std::size_t>(workers, 1);  // none would leave the caller waiting forever
  grain = std::max<std::size_t>(grain, 1);
  ahead = std::max(ahead, grain);
  std::mutex mu;
  std::condition_variable made;   // the item the caller waits for was made, or a worker failed
  std::condition_variable taken;  // room ahead for the idle workers, or the run stopped
  std::vector<std::optional<Item>> items(count);
  std::size_t next = 0;         // the next index to hand out
  std::size_t done = 0;         // items the caller has taken
  std::size_t awaited = kNone;  // the index the caller sleeps on
  std::size_t idle = 0;         // workers asleep for want of room
  bool stopped = false;
  std::exception_ptr error;
  // The idle workers are woken once half the room is free again, not for each item taken.
  const std::size_t wake_at = (ahead + 1) / 2;

  auto work = [&] {
    std::vector<Item> batch;
    for (;;) {
      std::size_t from = 0;
      std::size_t to = 0;
      {
        std::unique_lock lock(mu);
        while (!stopped && next < count && next >= done + ahead) {
          ++idle;
          taken.wait(lock);
          --idle;
        }
        if (stopped || next >= count) return;
        from = next;
        to = next = std::min(count, next + grain);
      }
      std::exception_ptr failed;
      batch.clear();
      try {
        for (std::size_t i = from; i < to; ++i) batch.push_back(make(i));
      } catch (...) {
        failed = std::current_exception();
      }
      bool wake = false;
      {
        std::lock_guard lock(mu);
        if (failed) {
          if (!error) error = failed;
          stopped = true;
          taken.notify_all();
          wake = true;
        } else {
          for (std::size_t i = from; i < to; ++i) items[i] = std::move(batch[i - from]);
          wake = awaited >= from && awaited < to;
        }
      }
      if (wake) made.notify_one();
    }
  };

  auto stop = [&] {
    std::lock_guard lock(mu);
    stopped = true;
    taken.notify_all();
  };
  {
    std::vector<std::jthread> threads;
    // Destroyed before the threads are joined, also when `take` throws: no worker waits on.
    struct StopOnExit {
      decltype(stop)& run;
      ~StopOnExit() { run(); }
    } stop_on_exit{stop};
    threads.reserve(workers);
    for (std::size_t w = 0; w < workers; ++w) {
      auto started = start(work);
      if (!started) break;
      threads.push_back(std::move(*started));
    }
    if (threads.empty()) {
      for (std::size_t i = 0; i < count; ++i)
        if (!take(i, make(i))) return false;
      return true;
    }
    for (std::size_t i = 0; i < count; ++i) {
      std::optional<Item> item;
      bool wake = false;
      {
        std::unique_lock lock(mu);
        awaited = i;
        made.wait(lock, [&] { return items[i].has_value() || error != nullptr; });
        awaited = kNone;
        if (error) break;
        item = std::move(items[i]);
        items[i].reset();
        ++done;
        wake = idle > 0 && done + ahead >= next + wake_at;
      }
      if (wake) taken.notify_all();
      if (!take(i, std::move(*item))) return false;  // stopped and joined on the way out
    }
  }
  if (error) std::rethrow_exception(error);
  return true;
}

}  // namespace zurno::upgrade
