/*
 * Tests in_order, which makes each index's value on the worker threads the starter grants and
 * hands each value to the consumer in index order. Every case runs with a refusing starter
 * rationed to zero, one or all four requested workers. The first test checks that all 200 items
 * arrive in order, and that the calling thread makes items exactly when no worker is granted. The
 * second checks that a consumer returning false, or a maker that throws, ends the run early.
 */
#include "upgrade/in_order.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/refusing_starter.hpp"

namespace zurno::upgrade {
namespace {

// How many of the four workers asked for the system grants.
struct Granted {
  std::string name;
  int threads;
};

const std::vector<Granted> kGranted = {{"none", 0}, {"one", 1}, {"all", 4}};

TEST(InOrder, TakesEveryItemInOrderWithTheWorkersItGets) {
  for (const auto& c : kGranted) {
    SCOPED_TRACE(c.name);
    auto threads = testing::rationed_threads(c.threads);
    std::mutex mu;
    std::set<std::thread::id> makers;
    std::vector<size_t> taken;
    bool whole = in_order(
        200, 4, 3, 8,
        [&](size_t i) {
          // Makers may run on several threads at once, so the set of their thread ids is guarded.
          std::lock_guard lock(mu);
          makers.insert(std::this_thread::get_id());
          return i * i;
        },
        [&](size_t i, size_t&& square) {
          EXPECT_EQ(square, i * i);
          taken.push_back(i);
          return true;
        },
        threads.starter);
    EXPECT_TRUE(whole);
    ASSERT_EQ(taken.size(), 200u);
    for (size_t i = 0; i < taken.size(); ++i) EXPECT_EQ(taken[i], i);
    // With no worker granted, the calling thread must make items; with any worker granted, it
    // makes none.
    EXPECT_EQ(makers.contains(std::this_thread::get_id()), c.threads == 0);
    // At most max(threads, 1) distinct threads make items: 0 grants gives 1 (the caller), 4 grants
    // gives at most 4.
    EXPECT_LE(makers.size(), size_t(std::max(c.threads, 1)));
  }
}

TEST(InOrder, AStopOrAFailureEndsTheRunWithTheWorkersItGets) {
  for (const auto& c : kGranted) {
    SCOPED_TRACE(c.name);
    auto threads = testing::rationed_threads(c.threads);
    std::vector<size_t> taken;
    bool whole = in_order(
        50, 4, 1, 4, [](size_t i) { return i; },
        [&](size_t i, size_t&&) {
          taken.push_back(i);
          // Item 5 is the first refused, so items 0 through 5 are taken (5 included) and in_order
          // returns false.
          return i < 5;
        },
        threads.starter);
    EXPECT_FALSE(whole);
    EXPECT_EQ(taken, (std::vector<size_t>{0, 1, 2, 3, 4, 5}));

    taken.clear();
    auto failing = [](size_t i) -> size_t {
      if (i == 7) throw std::runtime_error("bad task");
      return i;
    };
    auto keep = [&](size_t i, size_t&&) {
      taken.push_back(i);
      return true;
    };
    EXPECT_THROW(in_order(50, 4, 1, 4, failing, keep, threads.starter), std::runtime_error);
    // Workers may fail before the items ahead of the failure are taken; made here, each is.
    EXPECT_LE(taken.size(), 7u);
    // With no workers the caller makes items one by one in order, so items 0 to 6 are all taken
    // before item 7 throws.
    if (c.threads == 0) {
      EXPECT_EQ(taken.size(), 7u);
    }
    for (size_t i = 0; i < taken.size(); ++i) EXPECT_EQ(taken[i], i);
  }
}

}  // namespace
}  // namespace zurno::upgrade
