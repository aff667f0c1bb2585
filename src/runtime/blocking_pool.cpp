#include "runtime/blocking_pool.hpp"

#include "logging/logging.hpp"

namespace zurno::rt {

namespace {

constexpr const char* kPoolLog = "lib::runtime";

// A job's exception has nobody to go to (a `run` job hands its own back): it is logged.
void run_job(std::move_only_function<void()>& job) {
  try {
    job();
  } catch (const std::exception& e) {
    ZLOG_ERROR(kPoolLog, "A blocking job ended with an exception: {}", e.what());
  } catch (...) {
    ZLOG_ERROR(kPoolLog, "A blocking job ended with an exception");
  }
}

}  // namespace

BlockingPool::BlockingPool(size_t threads, ThreadStarter start) : cap_(threads), start_(std::move(start)) {
  workers_.reserve(cap_);
}

void BlockingPool::submit(Job job) {
  std::optional<Error> refused;
  size_t running = 0;
  {
    std::unique_lock lock(mu_);
    if (stopped_) return;  // never run; dropped once the lock is let go
    if (idle_ <= queue_.size() && workers_.size() < cap_) {
      // Started under the lock: the new worker's first look at the queue finds this job.
      auto started = start_([this] { work(); });
      if (started) {
        workers_.push_back(std::move(*started));
      } else {
        running = workers_.size();
        if (!std::exchange(refusal_logged_, true)) refused = std::move(started.error());
      }
    }
    if (!workers_.empty()) {
      queue_.push_back(std::move(job));
      lock.unlock();
      wake_.notify_one();
      job = nullptr;
    }
  }
  if (refused)
    ZLOG_WARN(kPoolLog, "Cannot start a thread for blocking work ({}); it runs on {}", *refused,
              running == 0 ? std::string("the thread that asks for it") : fmt::format("{} thread(s)", running));
  if (job) run_job(job);
}

void BlockingPool::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (queue_.empty()) {
      if (stopped_) return;
      ++idle_;
      wake_.wait(lock, [this] { return stopped_ || !queue_.empty(); });
      --idle_;
      continue;
    }
    Job job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    run_job(job);
    job = nullptr;  // what the job owns goes before the lock is taken again
    lock.lock();
  }
}

void BlockingPool::shutdown() {
  std::vector<std::jthread> workers;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    workers.swap(workers_);
  }
  wake_.notify_all();
  workers.clear();  // joined once the queue is empty
}

size_t BlockingPool::workers() const {
  std::lock_guard lock(mu_);
  return workers_.size();
}

}  // namespace zurno::rt
