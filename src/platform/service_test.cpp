#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/testing.h"
#include "platform/win32.h"

namespace trelvik::platform {
namespace {

using namespace std::chrono_literals;
using testing::Call;

constexpr DWORD kDataAccess = GENERIC_READ | GENERIC_WRITE;
constexpr DWORD kDataShare = FILE_SHARE_READ | FILE_SHARE_WRITE;

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::Reset();
    // Has to follow Reset, which turns network mode back on.
    testing::SetNetworkMode(false);
    auto m = OpenSCManagerW(SC_MANAGER_CONNECT);
    ASSERT_TRUE(m.has_value());
    manager_ = *m;
  }
  void TearDown() override {
    // Reset leaves open handles open, so they are closed here first. The final Reset then drops
    // scripted states and injected failures that would otherwise reach the next test.
    for (HANDLE h : opened_) (void)CloseServiceHandle(h);
    (void)CloseServiceHandle(manager_);
    testing::Reset();
  }
  // Returns 0 after a non-fatal failure, because gtest's ASSERT macros cannot be used in a
  // function that returns a value. Each call adds one to the kOpenServiceW count.
  HANDLE Open(DWORD access) {
    auto s = OpenServiceW(manager_, kVexilServiceName, access);
    EXPECT_TRUE(s.has_value());
    if (!s) return 0;
    opened_.push_back(*s);
    return *s;
  }
  // Queries through a handle of its own, so a test can check the state whatever rights its own
  // handle has. This raises the open and query counts; 0 stands for a failed query and matches no
  // service state.
  DWORD State() {
    auto st = QueryServiceStatus(Open(SERVICE_QUERY_STATUS));
    EXPECT_TRUE(st.has_value());
    return st ? st->dwCurrentState : 0;
  }
  bool DeviceOpens() {
    auto h = CreateFileW(kVexilDataDevicePath, kDataAccess, kDataShare, OPEN_EXISTING, 0);
    if (h) (void)CloseHandle(*h);
    return h.has_value();
  }

  HANDLE manager_ = 0;
  std::vector<HANDLE> opened_;
};

TEST_F(ServiceTest, StartsStoppedOnDemandAndRunsOnceStarted) {
  auto cfg = QueryServiceConfigW(Open(SERVICE_QUERY_CONFIG));
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->dwStartType, SERVICE_DEMAND_START);
  EXPECT_EQ(cfg->dwServiceType, SERVICE_KERNEL_DRIVER);
  EXPECT_EQ(State(), SERVICE_STOPPED);
  EXPECT_FALSE(DeviceOpens());

  const HANDLE svc = Open(SERVICE_QUERY_STATUS | SERVICE_START);
  ASSERT_TRUE(StartServiceW(svc, {}).has_value());
  EXPECT_EQ(State(), SERVICE_RUNNING);
  EXPECT_TRUE(DeviceOpens());
  EXPECT_EQ(CodeOf(StartServiceW(svc, {}).error()), ERROR_SERVICE_ALREADY_RUNNING);
}

TEST_F(ServiceTest, EachCallNeedsItsAccessRight) {
  // Opening with no rights succeeds; the refusal comes from each later call.
  const HANDLE none = Open(0);
  EXPECT_EQ(CodeOf(QueryServiceStatus(none).error()), ERROR_ACCESS_DENIED);
  EXPECT_EQ(CodeOf(QueryServiceConfigW(none).error()), ERROR_ACCESS_DENIED);
  EXPECT_EQ(
      CodeOf(ChangeServiceConfigW(none, SERVICE_NO_CHANGE, SERVICE_DEMAND_START, SERVICE_NO_CHANGE)
                 .error()),
      ERROR_ACCESS_DENIED);
  EXPECT_EQ(CodeOf(StartServiceW(none, {}).error()), ERROR_ACCESS_DENIED);
  // Rights of one kind do not stand in for another.
  const HANDLE config = Open(SERVICE_QUERY_CONFIG | SERVICE_CHANGE_CONFIG);
  EXPECT_EQ(CodeOf(QueryServiceStatus(config).error()), ERROR_ACCESS_DENIED);
  EXPECT_EQ(CodeOf(StartServiceW(config, {}).error()), ERROR_ACCESS_DENIED);
  EXPECT_EQ(State(), SERVICE_STOPPED);

  // A manager handle, by contrast, is already refused at opening when no access is asked for.
  EXPECT_EQ(CodeOf(OpenSCManagerW(0).error()), ERROR_ACCESS_DENIED);
  EXPECT_EQ(CodeOf(OpenServiceW(manager_, u"other", SERVICE_QUERY_STATUS).error()),
            ERROR_SERVICE_DOES_NOT_EXIST);
  EXPECT_EQ(CodeOf(OpenServiceW(0x12345, kVexilServiceName, SERVICE_QUERY_STATUS).error()),
            ERROR_INVALID_HANDLE);
  // Service names match regardless of case. This handle bypasses Open, so it is added to the close
  // list by hand.
  auto upper = OpenServiceW(manager_, u"VEXIL", SERVICE_QUERY_STATUS);
  ASSERT_TRUE(upper.has_value());
  opened_.push_back(*upper);
}

TEST_F(ServiceTest, DisabledServiceStartsOnlyAfterItsStartTypeChanged) {
  testing::SetServiceStartType(SERVICE_DISABLED);
  const HANDLE svc = Open(SERVICE_QUERY_CONFIG | SERVICE_CHANGE_CONFIG | SERVICE_START);
  EXPECT_EQ(QueryServiceConfigW(svc)->dwStartType, SERVICE_DISABLED);
  EXPECT_EQ(CodeOf(StartServiceW(svc, {}).error()), ERROR_SERVICE_DISABLED);
  EXPECT_EQ(State(), SERVICE_STOPPED);

  // Only the middle argument, the start type, changes; SERVICE_NO_CHANGE keeps the type and error
  // control checked below.
  ASSERT_TRUE(ChangeServiceConfigW(svc, SERVICE_NO_CHANGE, SERVICE_DEMAND_START, SERVICE_NO_CHANGE)
                  .has_value());
  auto cfg = QueryServiceConfigW(svc);
  EXPECT_EQ(cfg->dwStartType, SERVICE_DEMAND_START);
  EXPECT_EQ(cfg->dwErrorControl, SERVICE_ERROR_NORMAL);  // left as it was
  EXPECT_EQ(cfg->dwServiceType, SERVICE_KERNEL_DRIVER);
  ASSERT_TRUE(StartServiceW(svc, {}).has_value());
  EXPECT_EQ(State(), SERVICE_RUNNING);

  // 5 lies just past SERVICE_DISABLED (4), the highest start type.
  EXPECT_EQ(CodeOf(ChangeServiceConfigW(svc, SERVICE_NO_CHANGE, 5, SERVICE_NO_CHANGE).error()),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(CodeOf(ChangeServiceConfigW(svc, 0x10, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE).error()),
            ERROR_INVALID_PARAMETER);
}

TEST_F(ServiceTest, PendingStatesTurnOverAfterTheirTime) {
  // The checks before the sleep must finish within these 60 ms. The 80 ms sleep outlasts the
  // pending time by 20 ms, and oversleeping does no harm.
  testing::SetStopPendingFor(60ms);
  EXPECT_EQ(State(), SERVICE_STOP_PENDING);
  const HANDLE svc = Open(SERVICE_QUERY_STATUS | SERVICE_START);
  // A service still stopping counts as running for a start request.
  EXPECT_EQ(CodeOf(StartServiceW(svc, {}).error()), ERROR_SERVICE_ALREADY_RUNNING);
  std::this_thread::sleep_for(80ms);
  EXPECT_EQ(State(), SERVICE_STOPPED);

  testing::SetStartPendingFor(60ms);
  // The start call succeeds at once, although the service is only start pending until the delay
  // has passed.
  ASSERT_TRUE(StartServiceW(svc, {}).has_value());
  EXPECT_EQ(State(), SERVICE_START_PENDING);
  EXPECT_FALSE(DeviceOpens());
  std::this_thread::sleep_for(80ms);
  EXPECT_EQ(State(), SERVICE_RUNNING);
  EXPECT_TRUE(DeviceOpens());
}

TEST_F(ServiceTest, RefusedStartKeepsTheState) {
  testing::RefuseStart(ERROR_SERVICE_REQUEST_TIMEOUT);
  const HANDLE svc = Open(SERVICE_QUERY_STATUS | SERVICE_START);
  EXPECT_EQ(CodeOf(StartServiceW(svc, {}).error()), ERROR_SERVICE_REQUEST_TIMEOUT);
  EXPECT_EQ(State(), SERVICE_STOPPED);
  // The refusal stays in force until cleared with 0, unlike FailCall, which fails a single call.
  testing::RefuseStart(0);
  EXPECT_TRUE(StartServiceW(svc, {}).has_value());
}

TEST_F(ServiceTest, CountsCallsAndFailsTheChosenOne) {
  const HANDLE svc = Open(SERVICE_QUERY_STATUS);
  // SetUp made the one manager call and Open above the one service call. State() would add to
  // these counts, so it is not used until they are checked.
  EXPECT_EQ(testing::CallCount(Call::kOpenSCManagerW), 1);
  EXPECT_EQ(testing::CallCount(Call::kOpenServiceW), 1);
  EXPECT_EQ(testing::CallCount(Call::kQueryServiceStatus), 0);

  // With `after` at 1, the first query passes, the second fails and the third passes again; the
  // count of 3 below includes the failed one.
  testing::FailCall(Call::kQueryServiceStatus, ERROR_ACCESS_DENIED, 1);
  testing::SetServiceState(SERVICE_RUNNING);
  EXPECT_TRUE(QueryServiceStatus(svc).has_value());
  auto failed = QueryServiceStatus(svc);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(CodeOf(failed.error()), ERROR_ACCESS_DENIED);
  EXPECT_EQ(QueryServiceStatus(svc)->dwCurrentState, SERVICE_RUNNING);
  EXPECT_EQ(testing::CallCount(Call::kQueryServiceStatus), 3);
  EXPECT_EQ(testing::CallCount(Call::kStartServiceW), 0);

  // A failed call has no effect.
  testing::SetServiceState(SERVICE_STOPPED);
  const HANDLE starter = Open(SERVICE_START);
  testing::FailCall(Call::kStartServiceW, ERROR_GEN_FAILURE);
  EXPECT_EQ(CodeOf(StartServiceW(starter, {}).error()), ERROR_GEN_FAILURE);
  EXPECT_EQ(State(), SERVICE_STOPPED);
}

TEST_F(ServiceTest, ServiceHandlesCloseOnceAndOnlyThroughTheirCall) {
  // Opened without Open because the test closes the handle itself.
  auto s = OpenServiceW(manager_, kVexilServiceName, SERVICE_QUERY_STATUS);
  ASSERT_TRUE(s.has_value());
  // The refused CloseHandle leaves the handle open, as the successful close after it shows.
  EXPECT_EQ(CodeOf(CloseHandle(*s).error()), ERROR_INVALID_HANDLE);
  EXPECT_TRUE(CloseServiceHandle(*s).has_value());
  EXPECT_EQ(CodeOf(CloseServiceHandle(*s).error()), ERROR_INVALID_HANDLE);
  EXPECT_EQ(CodeOf(QueryServiceStatus(*s).error()), ERROR_INVALID_HANDLE);
}

}  // namespace
}  // namespace trelvik::platform
