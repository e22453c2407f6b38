#include "agent/sandbox/sandbox_bounds.h"

#include <sys/resource.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace norva::agent {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The transient scope asked of systemd (this test machine has cgroup v1 and
// no user manager, so the request is checked here, not made): the user's
// manager for a user, the system's for root, and none where cgroup v2, the
// manager or systemd-run is missing.
TEST(SandboxBoundsTest, TheScopeRequestBoundsMemoryAndTasksWhereTheHostHasOne) {
  const ScopeHost desktop{.cgroup_v2 = true, .manager = true, .systemd_run = "/usr/bin/systemd-run", .uid = 1000};
  EXPECT_THAT(sandbox_scope_command(desktop, {}),
              ElementsAre("/usr/bin/systemd-run", "--user", "--scope", "--quiet", "--collect", "-p",
                          "MemoryMax=4294967296", "-p", "TasksMax=1024", "--"));
  ScopeHost root = desktop;
  root.uid = 0;
  EXPECT_THAT(sandbox_scope_command(root, {.processes = 64, .memory_bytes = 512}),
              ElementsAre("/usr/bin/systemd-run", "--scope", "--quiet", "--collect", "-p", "MemoryMax=512", "-p",
                          "TasksMax=64", "--"));
  ScopeHost v1 = desktop, no_manager = desktop, no_systemd_run = desktop;
  v1.cgroup_v2 = false;
  no_manager.manager = false;
  no_systemd_run.systemd_run.reset();
  for (const ScopeHost& lacking : {v1, no_manager, no_systemd_run}) {
    EXPECT_THAT(sandbox_scope_command(lacking, {}), IsEmpty());
  }
}

// No limit a command starts with counts the user's tasks: RLIMIT_NPROC is
// set on the sandbox's first process, inside its user namespace.
TEST(SandboxBoundsTest, CommandsStartWithNoProcessLimitAndTheirMemoryLimitedOnlyWithoutAGroup) {
  const auto has = [](const std::vector<std::pair<int, std::uint64_t>>& limits, int resource) {
    for (const auto& [r, value] : limits) {
      if (r == resource) return true;
    }
    return false;
  };
  for (const bool memory_bounded : {true, false}) {
    EXPECT_FALSE(has(sandbox_limits(memory_bounded), RLIMIT_NPROC));
    EXPECT_EQ(has(sandbox_limits(memory_bounded), RLIMIT_AS), !memory_bounded);
    EXPECT_FALSE(has(sandbox_limits(memory_bounded), RLIMIT_FSIZE));
  }
  EXPECT_GT(user_task_count(::getuid()), 0u);
}

}  // namespace
}  // namespace norva::agent
