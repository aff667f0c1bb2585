/*
 * Checks the kernel's answers to queries: the order and reach of listings across spaces and
 * pathless tasks, and why reports on deps, dependents and pins.
 */
#include <gtest/gtest.h>

#include "kernel_harness.hpp"

namespace zurno::kernel::testing {
namespace {

using V = std::vector<std::string>;

TEST(KernelQuery, ListingFollowsTreeOrderThenSpacesThenPathless) {
  KernelHarness h;
  h.add("web/api");
  h.add("db");
  h.add("web/ui");
  h.add("zeta", {.space = "ops"});
  h.add("alpha", {.space = "ab"});
  h.add("console", {.space = "zurno"});
  h.add("anon1", {.no_path = true});
  h.add("anon2", {.no_path = true});
  h.run();
  EXPECT_EQ(h.ls("**"), (V{"web/api", "web/ui", "db"}));
  const auto anon2 = fmt::format("<task:{}>", h["anon2"].id.value);
  // Pathless tasks are reached only by id.
  auto by_id = h.query(KernelQuery::Kind::Ls, "**").ls;
  EXPECT_EQ(by_id.size(), 3u);
  auto [tx, rx] = rt::oneshot<QueryAnswer>();
  h.send(KernelMsg::Query{KernelQuery{KernelQuery::Kind::Ls, LocalTarget::of_id(h["anon2"].id)}, std::move(tx)});
  EXPECT_EQ(rx.try_recv()->ls.at(0).display_name(), anon2);
  EXPECT_EQ(h.ls("@*/**"), (V{"web/api", "web/ui", "db", "@ab/alpha", "@ops/zeta", "@zurno/console"}));
}

TEST(KernelQuery, ListingOrderIgnoresIdOrder) {
  KernelHarness h;
  std::vector<TaskAdd> items;
  // Ids taken in reverse of the file order.
  auto c = h.item("c");
  auto b = h.item("b");
  auto a = h.item("a");
  items.push_back(std::move(a));
  items.push_back(std::move(b));
  items.push_back(std::move(c));
  h.kernel().add_tasks(std::move(items));
  h.run();
  EXPECT_EQ(h.ls("**"), (V{"a", "b", "c"}));
}

// db is not pinned, but it is wanted because pinned api needs it. Its required_by lists api then
// admin.
TEST(KernelQuery, WhyExplainsDepsDependentsAndPins) {
  KernelHarness h;
  h.add("migrate", {.job = true});
  h.add("db");
  h.add("api", {.deps = {"db", "migrate"}, .pinned = true});
  h.add("admin", {.deps = {"db"}});
  h.run();
  h["migrate"].started();
  h["migrate"].exited(0);
  h["db"].started();
  h.pump();
  auto why = h.query(KernelQuery::Kind::Why, "db").why;
  ASSERT_EQ(why.size(), 1u);
  EXPECT_EQ(why[0].name, "db");
  EXPECT_EQ(why[0].required_by, (V{"api", "admin"}));
  EXPECT_FALSE(why[0].pinned);
  EXPECT_TRUE(why[0].wanted);

  auto api = h.query(KernelQuery::Kind::Why, "api").why.at(0);
  EXPECT_TRUE(api.pinned);
  EXPECT_EQ(api.required_by, V{});
  ASSERT_EQ(api.deps.size(), 2u);
  EXPECT_EQ(api.deps[0].name, "migrate");
  // Migrate exited with code 0 before pump and counts as satisfied.
  EXPECT_TRUE(api.deps[0].satisfied) << "a job that finished cleanly";
  EXPECT_EQ(api.deps[1].name, "db");
  EXPECT_TRUE(api.deps[1].satisfied);
  h.stop("db");
  api = h.query(KernelQuery::Kind::Why, "api").why.at(0);
  // Once db is stopped it is no longer satisfied, and api is reported unsupported.
  EXPECT_FALSE(api.deps[1].satisfied) << "a service is satisfied only while ready";
  EXPECT_FALSE(api.supported);

  // No match gives an empty answer, while * matches all four top-level tasks.
  EXPECT_TRUE(h.query(KernelQuery::Kind::Why, "nope").why.empty());
  EXPECT_EQ(h.query(KernelQuery::Kind::Why, "*").why.size(), 4u);
}

}  // namespace
}  // namespace zurno::kernel::testing
