// Handles and the driver start against the platform stand-in: its seams put the vexil
// service into each state, make single calls fail and count the calls made.
#include "driver/driver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "driver/filter.h"
#include "driver/handle.h"
#include "driver/support_log.h"
#include "platform/testing.h"
#include "winutil/service.h"

namespace trelvik::driver {
namespace {

namespace pt = platform::testing;
using pt::Call;

// Captures the support logger's error lines for one test.
class LogCapture {
 public:
  // The writer captures `this`, so the object has to stay where it was built until the destructor
  // has put the old writer back. Lines arrive as Error built them, with the "error: " prefix and
  // the newline.
  LogCapture() {
    old_ = supportlog::SetErrorWriter([this](std::string_view line) { lines_.emplace_back(line); });
  }
  ~LogCapture() { supportlog::SetErrorWriter(std::move(old_)); }
  const std::vector<std::string>& Lines() const { return lines_; }

 private:
  supportlog::Writer old_;
  std::vector<std::string> lines_;
};

class DriverTest : public ::testing::Test {
 protected:
  // SetStateWaitTiming hands back the timing it replaces, which TearDown restores. Polling every 5
  // ms keeps the waiting cases short: a stop that stays pending for 30 ms is over after about six
  // polls, far below the 2 s limit.
  void SetUp() override {
    pt::Reset();
    pt::SetNetworkMode(false);
    saved_ = winutil::SetStateWaitTiming({.PollInterval = 5ms, .Limit = 2s});
  }
  void TearDown() override {
    winutil::SetStateWaitTiming(saved_);
    pt::Reset();
  }

 private:
  winutil::StateWaitTiming saved_;
};

// The lookup compares exactly, so "data" in lower case is not a handle type.
TEST(HandleTypes, DevicePaths) {
  EXPECT_EQ(DevicePath("Data"), "\\\\.\\vexil\\transporthandle");
  EXPECT_EQ(DevicePath("Flow"), "\\\\.\\vexil\\flowstatshandle");
  EXPECT_EQ(DevicePath("Stats"), "\\\\.\\vexil\\driverstatshandle");
  EXPECT_EQ(DevicePath("data"), std::nullopt);
}

// Each pass calls Close twice and the destructor calls it a third time, yet just the first reaches
// the platform. Two flag values therefore give two CreateFileW and two CloseHandle calls.
TEST_F(DriverTest, NewHandleOpensTheDataDevice) {
  pt::SetServiceState(platform::SERVICE_RUNNING);
  for (uint32_t flags : {0u, platform::FILE_FLAG_OVERLAPPED}) {
    auto h = NewHandle(flags, kDataHandle);
    ASSERT_TRUE(h.has_value()) << h.error().Message();
    EXPECT_NE((*h)->GetWindowsHandle(), platform::INVALID_HANDLE_VALUE);
    // The handle really is a data handle: it takes a filter record.
    EXPECT_TRUE(pt::InstalledFilters((*h)->GetWindowsHandle()).empty());
    EXPECT_TRUE((*h)->Close().has_value());
    EXPECT_EQ((*h)->GetWindowsHandle(), platform::INVALID_HANDLE_VALUE);
    EXPECT_TRUE((*h)->Close().has_value());  // a second close does nothing
  }
  EXPECT_EQ(pt::CallCount(Call::kCreateFileW), 2);
  EXPECT_EQ(pt::CallCount(Call::kCloseHandle), 2);
}

// The device is made available first, so the failure can come from the type lookup alone; it
// happens before CreateFileW, hence the count of 0.
TEST_F(DriverTest, UnknownHandleTypeTouchesNothing) {
  pt::SetServiceState(platform::SERVICE_RUNNING);
  auto h = NewHandle(0, "Bogus");
  ASSERT_FALSE(h.has_value());
  EXPECT_EQ(h.error().Message(), "unknown Handle type Bogus");
  EXPECT_EQ(pt::CallCount(Call::kCreateFileW), 0);
}

// The one line the driver-access code writes: the platform error of an open that failed.
TEST_F(DriverTest, DeviceNotOpenedReturnsThePlatformErrorAndLogsIt) {
  LogCapture log;
  auto h = NewHandle(0, kDataHandle);  // the service is stopped: no device
  ASSERT_FALSE(h.has_value());
  EXPECT_EQ(platform::CodeOf(h.error()), platform::ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(h.error().Message(), "The system cannot find the file specified.");
  EXPECT_THAT(
      log.Lines(),
      ::testing::ElementsAre(
          "error: Error creating file handle The system cannot find the file specified.\n"));
}

TEST_F(DriverTest, ClosedHandleRejectsFurtherCalls) {
  pt::SetServiceState(platform::SERVICE_RUNNING);
  auto h = NewHandle(0, kDataHandle);
  ASSERT_TRUE(h.has_value());
  ASSERT_TRUE((*h)->Close().has_value());
  // The buffers have the sizes of a real filter call, 160 bytes for one encoded FilterDefinition
  // and 8 for the output, so the closed handle is what the call is refused for.
  std::array<uint8_t, 160> in{};
  std::array<uint8_t, 8> out{};
  auto r = (*h)->DeviceIoControl(kSetDataFilterIOCTL, in, out, nullptr, nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(platform::CodeOf(r.error()), platform::ERROR_INVALID_HANDLE);
}

// What starting the driver does to the service, by the state it is found in.
TEST_F(DriverTest, StartTable) {
  // One row gives the state to arrange and what one start must then do: how many config changes
  // and StartServiceW calls it makes, whether the service runs afterwards, and the error text.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    int wantChangeConfig;
    int wantStartCalls;
    bool runningAfter;
    std::string wantErr;  // empty: success
  };
  // In the disabled row the service is first switched to demand start and then started, which
  // makes one call of each kind. In the start-pending row no StartServiceW call is made and start
  // succeeds, but runningAfter is false because IsServiceRunning does not count a pending start as
  // running.
  const Case cases[] = {
      {"running: nothing to do", [] { pt::SetServiceState(platform::SERVICE_RUNNING); }, 0, 0, true,
       ""},
      {"stopped: started", [] {}, 0, 1, true, ""},
      {"disabled: enabled, then started",
       [] { pt::SetServiceStartType(platform::SERVICE_DISABLED); }, 1, 1, true, ""},
      {"stop pending: waited out, then started", [] { pt::SetStopPendingFor(30ms); }, 0, 1, true,
       ""},
      {"start pending: counts as started",
       [] { pt::SetServiceState(platform::SERVICE_START_PENDING); }, 0, 0, false, ""},
      {"start refused", [] { pt::RefuseStart(platform::ERROR_ACCESS_DENIED); }, 0, 1, false,
       "could not start service vexil, preceding state 1: Access is denied."},
  };
  for (const Case& c : cases) {
    // Reset also leaves the service stopped, which is why the "stopped" row has nothing to
    // arrange.
    pt::Reset();
    c.arrange();
    // A new Driver for each row, because an object acts on the service only at its first start.
    Driver d;
    auto r = d.start();
    if (c.wantErr.empty()) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().Message();
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().Message(), c.wantErr) << c.name;
    }
    EXPECT_EQ(pt::CallCount(Call::kChangeServiceConfigW), c.wantChangeConfig) << c.name;
    EXPECT_EQ(pt::CallCount(Call::kStartServiceW), c.wantStartCalls) << c.name;
    // This query opens handles of its own. It runs before the totals below are compared, so they
    // are part of the balance too.
    EXPECT_EQ(*winutil::IsServiceRunning(kDriverServiceName), c.runningAfter) << c.name;
    // Every manager and service handle opened on the way was closed.
    EXPECT_EQ(pt::CallCount(Call::kCloseServiceHandle),
              pt::CallCount(Call::kOpenSCManagerW) + pt::CallCount(Call::kOpenServiceW))
        << c.name;
  }
}

TEST_F(DriverTest, DisabledServiceIsSwitchedToDemandStart) {
  pt::SetServiceStartType(platform::SERVICE_DISABLED);
  ASSERT_TRUE(startDriverService(kDriverServiceName).has_value());
  EXPECT_FALSE(*winutil::IsServiceDisabled(kDriverServiceName));
  auto ms = winutil::openManagerService(kDriverServiceName, platform::SERVICE_QUERY_CONFIG);
  ASSERT_TRUE(ms.has_value());
  auto cfg = platform::QueryServiceConfigW(ms->service.Handle());
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->dwStartType, platform::SERVICE_DEMAND_START);
  EXPECT_EQ(cfg->dwServiceType, platform::SERVICE_KERNEL_DRIVER);  // left unchanged
}

// After Reset the service is stopped again, but the second start still succeeds without a single
// call: the object's counter decides, not the state of the service.
TEST_F(DriverTest, SecondStartRequestMakesNoQueryAtAll) {
  Driver d;
  ASSERT_TRUE(d.start().has_value());
  pt::Reset();  // counts back to zero, service stopped again
  ASSERT_TRUE(d.start().has_value());
  EXPECT_EQ(pt::CallCount(Call::kOpenSCManagerW), 0);
  EXPECT_EQ(pt::CallCount(Call::kQueryServiceStatus), 0);
  EXPECT_EQ(d.InUse(), 2u);
}

// RefuseStart(0) lifts the refusal, so a second attempt would succeed and raise the count to 2. A
// count of 1 shows that the second success came from the counter alone.
TEST_F(DriverTest, FailedStartIsNotRetried) {
  pt::RefuseStart(platform::ERROR_ACCESS_DENIED);
  Driver d;
  EXPECT_FALSE(d.start().has_value());
  pt::RefuseStart(0);
  EXPECT_TRUE(d.start().has_value());
  EXPECT_EQ(pt::CallCount(Call::kStartServiceW), 1);
}

TEST_F(DriverTest, ConcurrentStartRequestsStartOnce) {
  Driver d;
  std::vector<std::jthread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&d] { EXPECT_TRUE(d.start().has_value()); });
  }
  // Destroying a jthread joins it, so all eight requests have finished before the counts are read.
  threads.clear();
  EXPECT_EQ(pt::CallCount(Call::kStartServiceW), 1);
  EXPECT_EQ(pt::CallCount(Call::kQueryServiceStatus), 2);  // running? then the start's own
  EXPECT_EQ(d.InUse(), 8u);
}

// `after` is the number of calls of that kind that still succeed before one fails. The running
// check opens the manager first, the disabled check second and enableDriverService third, so 2
// hits the enabling. Status is queried by the running check and then by the start, so 1 hits the
// start.
TEST_F(DriverTest, StartFailureMessages) {
  struct Case {
    const char* name;
    Call call;
    int after;
    std::string want;
  };
  const Case cases[] = {
      {"manager for the running check", Call::kOpenSCManagerW, 0,
       "could not open SCM for service vexil: Access is denied."},
      {"status", Call::kQueryServiceStatus, 0,
       "could not retrieve status for vexil: Access is denied."},
      {"config", Call::kQueryServiceConfigW, 0,
       "could not retrieve config for vexil: Access is denied."},
      // enableDriverService returns the manager's error as it is.
      {"manager for the enabling", Call::kOpenSCManagerW, 2, "Access is denied."},
      {"service for the enabling", Call::kOpenServiceW, 2, "Access is denied."},
      {"config change", Call::kChangeServiceConfigW, 0,
       "Unable to update config: Access is denied."},
      {"status before the start", Call::kQueryServiceStatus, 1,
       "could not query service `vexil` to start it. Access is denied."},
  };
  for (const Case& c : cases) {
    pt::Reset();
    // Only a disabled service takes the path through enableDriverService, so this state lets a row
    // reach each step.
    pt::SetServiceStartType(platform::SERVICE_DISABLED);
    pt::FailCall(c.call, platform::ERROR_ACCESS_DENIED, c.after);
    auto r = startDriverService(kDriverServiceName);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().Message(), c.want) << c.name;
    // The platform code must survive the wrapping: callers can test for it whatever text was put
    // in front.
    EXPECT_EQ(platform::CodeOf(r.error()), platform::ERROR_ACCESS_DENIED) << c.name;
    // A failed open is counted as a call but leaves no handle to close. When the manager fails for
    // the enabling, there are 3 manager opens and 2 service opens, so 3 + 2 - 1 = 4 closes are
    // due.
    const int failedOpens =
        (c.call == Call::kOpenSCManagerW || c.call == Call::kOpenServiceW) ? 1 : 0;
    EXPECT_EQ(
        pt::CallCount(Call::kCloseServiceHandle),
        pt::CallCount(Call::kOpenSCManagerW) + pt::CallCount(Call::kOpenServiceW) - failedOpens)
        << c.name;
  }
}

// The object belongs to the whole process and outlives the test, so the check is that four further
// concurrent Init calls leave the pointer as it was.
TEST(DriverInit, CreatesOneObjectOnce) {
  ASSERT_TRUE(Init().has_value());
  Driver* first = Get();
  ASSERT_NE(first, nullptr);
  std::vector<std::jthread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([] { (void)Init(); });
  threads.clear();
  EXPECT_EQ(Get(), first);
}

}  // namespace
}  // namespace trelvik::driver
