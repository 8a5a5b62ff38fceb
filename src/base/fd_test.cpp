/*
 * Checks ReserveDescriptorTable against the table size the kernel reports: once that it grows the
 * table far enough in advance, once that it stops at the soft limit.
 */
#include "base/fd.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <fstream>
#include <string>
#include <vector>

namespace trelvik {
namespace {

// The size of this process's descriptor table, as the kernel reports it.
int TableSize() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The number starts after the seven characters of "FDSize:"; stoi skips the blanks before it.
    if (line.rfind("FDSize:", 0) == 0) return std::stoi(line.substr(7));
  }
  return -1;
}

TEST(ReserveDescriptorTable, GrowsTheTableOnceSoThatOpeningThatManyDoesNot) {
  ASSERT_LT(TableSize(), 2048) << "the test process starts with a small table";
  EXPECT_EQ(ReserveDescriptorTable(2048), 2048);
  const int reserved = TableSize();
  EXPECT_GE(reserved, 2048);

  std::vector<UniqueFd> open;
  // 1500 files plus the few already open stay below 2048, so the table has no reason to grow.
  for (int i = 0; i < 1500; ++i) {
    open.emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(open.back().Valid());
  }
  EXPECT_EQ(TableSize(), reserved);
}

TEST(ReserveDescriptorTable, StopsAtTheSoftLimit) {
  rlimit limit{};
  // The limits are read first because setrlimit writes both, and the hard one must stay as it is.
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  limit.rlim_cur = 300;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);  // this test's process only

  EXPECT_EQ(ReserveDescriptorTable(4096), 300);
  EXPECT_GE(TableSize(), 300);
  EXPECT_LT(TableSize(), 4096);
}

}  // namespace
}  // namespace trelvik
