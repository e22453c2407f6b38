#include "platform/machine_info.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace norva::platform {
namespace {

TEST(MachineInfo, ParsesTheSystemFiles) {
  const std::string os_release =
      "# comment\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"
      "ID=debian\nQUOTED='single \\\"q\\\"'\n";
  EXPECT_EQ(os_release_value(os_release, "PRETTY_NAME"), "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(os_release_value(os_release, "ID"), "debian");
  EXPECT_EQ(os_release_value(os_release, "QUOTED"), "single \"q\"");
  EXPECT_EQ(os_release_value(os_release, "NAME_X"), "");

  EXPECT_EQ(cpuinfo_model("processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Xeon(R) CPU  \n"
                          "processor\t: 1\nmodel name\t: other\n"),
            "Intel(R) Xeon(R) CPU");
  EXPECT_EQ(cpuinfo_model("processor : 0\nHardware : BCM2835\n"), "BCM2835");
  EXPECT_EQ(cpuinfo_model("processor : 0\n"), "");

  EXPECT_EQ(meminfo_total_mb("MemTotal:       16314504 kB\nMemFree: 1 kB\n"), 15932u);
  EXPECT_EQ(meminfo_total_mb("MemFree: 1 kB\n"), std::nullopt);
  EXPECT_EQ(meminfo_total_mb("MemTotal: lots\n"), std::nullopt);
}

TEST(MachineInfo, DescribesThisMachineOnceForAllThreads) {
  std::vector<const MachineInfo*> seen(4);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = &machine_info(); });
  for (auto& t : threads) t.join();
  for (const MachineInfo* info : seen) EXPECT_EQ(info, seen[0]);

  const MachineInfo& info = *seen[0];
  EXPECT_EQ(info.os_type, "linux");
  EXPECT_FALSE(info.arch.empty());
  EXPECT_FALSE(info.os_kernel_version.empty());
  ASSERT_TRUE(info.cpu_count.has_value());
  EXPECT_GE(*info.cpu_count, 1u);
  ASSERT_TRUE(info.memory_total_mb.has_value());
  EXPECT_GT(*info.memory_total_mb, 0u);
}

}  // namespace
}  // namespace norva::platform
