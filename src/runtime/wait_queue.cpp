#include "runtime/wait_queue.hpp"

#include <algorithm>

namespace zurno::rt::detail {

namespace {

// One per execution context: the queues its waiters have parked on.
class ParkedWaits : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit ParkedWaits(asio::execution_context& ctx) : service(ctx) {}

  void track(std::weak_ptr<void> owner, std::function<std::vector<WakeFn>()> drain) {
    std::lock_guard guard(mutex_);
    // Queues come and go with their channels: forget the gone ones as the list doubles.
    if (queues_.size() >= prune_at_) {
      std::erase_if(queues_, [](const Queue& q) { return q.owner.expired(); });
      prune_at_ = std::max<size_t>(64, 2 * queues_.size());
    }
    queues_.push_back({std::move(owner), std::move(drain)});
  }

 private:
  struct Queue {
    std::weak_ptr<void> owner;
    std::function<std::vector<WakeFn>()> drain;
  };

  void shutdown() override {
    std::vector<Queue> queues;
    {
      std::lock_guard guard(mutex_);
      queues.swap(queues_);
    }
    // Taken out under each queue's lock, destroyed outside every lock: destroying a waiter destroys
    // its coroutine, which may release other queues.
    std::vector<WakeFn> parked;
    for (auto& q : queues) {
      if (q.owner.expired()) continue;
      for (auto& w : q.drain()) parked.push_back(std::move(w));
    }
    queues.clear();
    parked.clear();
  }

  std::mutex mutex_;
  std::vector<Queue> queues_;
  size_t prune_at_ = 64;
};

}  // namespace

void track_parked(asio::execution_context& ctx, std::weak_ptr<void> owner,
                  std::function<std::vector<WakeFn>()> drain) {
  asio::use_service<ParkedWaits>(ctx).track(std::move(owner), std::move(drain));
}

}  // namespace zurno::rt::detail
