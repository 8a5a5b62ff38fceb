// The service helpers against the platform's service manager stand-in, whose seams set
// the service's state, make single calls fail and count calls. The state waits poll
// every 5 ms here so that a wait-out of a stop takes milliseconds.
#include "winutil/service.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/testing.h"

namespace trelvik::winutil {
namespace {

namespace pt = platform::testing;
using pt::Call;

// The expected error texts below spell this name out, so changing it here breaks them.
constexpr std::string_view kName = "vexil";

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pt::Reset();
    // The call hands back the timing it replaces. Tests that later set their own timing drop that
    // return value, so this field keeps the timing from before the test and TearDown restores the
    // right one.
    saved_ = SetStateWaitTiming({.PollInterval = 5ms, .Limit = 2s});
  }
  void TearDown() override {
    SetStateWaitTiming(saved_);
    pt::Reset();
  }

 private:
  StateWaitTiming saved_;
};

std::string text(const Error& e) { return e.Message(); }

TEST_F(ServiceTest, RunningAndDisabledFollowTheService) {
  struct Case {
    uint32_t state;
    uint32_t startType;
    bool running;
    bool disabled;
  };
  const Case cases[] = {
      {platform::SERVICE_STOPPED, platform::SERVICE_DEMAND_START, false, false},
      {platform::SERVICE_RUNNING, platform::SERVICE_AUTO_START, true, false},
      {platform::SERVICE_START_PENDING, platform::SERVICE_DEMAND_START, false, false},
      {platform::SERVICE_STOPPED, platform::SERVICE_DISABLED, false, true},
  };
  // There is no reset between cases, so each one sets both the state and the start type and
  // inherits nothing from the case before.
  for (const Case& c : cases) {
    pt::SetServiceState(c.state);
    pt::SetServiceStartType(c.startType);
    auto running = IsServiceRunning(kName);
    // The streamed text is evaluated only when the check fails, so error() is not reached on a
    // result that holds a value.
    ASSERT_TRUE(running.has_value()) << text(running.error());
    EXPECT_EQ(*running, c.running) << c.state;
    auto disabled = IsServiceDisabled(kName);
    ASSERT_TRUE(disabled.has_value()) << text(disabled.error());
    EXPECT_EQ(*disabled, c.disabled) << c.startType;
  }
}

TEST_F(ServiceTest, StartTable) {
  struct Case {
    const char* name;
    uint32_t state;
    // Counts attempts, including refused ones: the paused case expects 1 although the start fails.
    int wantStartCalls;
    // False for start pending, because StartService reports success there without waiting for the
    // service to reach running.
    bool runningAfter;
    std::string wantErr;  // empty: success
  };
  const Case cases[] = {
      {"stopped is started", platform::SERVICE_STOPPED, 1, true, ""},
      {"running is left alone", platform::SERVICE_RUNNING, 0, true, ""},
      {"start pending counts as started", platform::SERVICE_START_PENDING, 0, false, ""},
      // Any other state goes on to the start, which the manager refuses for a service
      // that is not stopped; the state seen before the attempt is named.
      {"paused is tried", platform::SERVICE_PAUSED, 1, false,
       "could not start service vexil, preceding state 7: An instance of the service is "
       "already running."},
  };
  for (const Case& c : cases) {
    // Also zeroes the call counters, which makes the exact counts below hold per case.
    pt::Reset();
    pt::SetServiceState(c.state);
    auto r = StartService(kName);
    if (c.wantErr.empty()) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << text(r.error());
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(text(r.error()), c.wantErr);
    }
    EXPECT_EQ(pt::CallCount(Call::kStartServiceW), c.wantStartCalls) << c.name;
    // One close for the manager handle and one for the service handle, on success and failure
    // alike. This has to be read before IsServiceRunning below, which opens and closes handles of
    // its own.
    EXPECT_EQ(pt::CallCount(Call::kCloseServiceHandle), 2) << c.name;
    auto st = IsServiceRunning(kName);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(*st, c.runningAfter) << c.name;
  }
}

TEST_F(ServiceTest, StopPendingIsWaitedOutThenStarted) {
  pt::SetStopPendingFor(60ms);
  const auto t0 = std::chrono::steady_clock::now();
  auto r = StartService(kName);
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(r.has_value()) << text(r.error());
  EXPECT_GE(took, 60ms);
  // The bound lies below the 2 s limit set in SetUp, so passing shows that the wait ended because
  // the state changed and not because time ran out.
  EXPECT_LT(took, 1s);
  // The first query, then one per poll until the stop is over.
  EXPECT_GE(pt::CallCount(Call::kQueryServiceStatus), 3);
  EXPECT_EQ(pt::CallCount(Call::kStartServiceW), 1);
  EXPECT_TRUE(*IsServiceRunning(kName));
}

TEST_F(ServiceTest, StopPendingBeyondTheLimitFails) {
  // The limit is far shorter than the 10 s of stop pending set next, so the wait can end only by
  // its deadline.
  SetStateWaitTiming({.PollInterval = 5ms, .Limit = 40ms});
  pt::SetStopPendingFor(10s);
  auto r = StartService(kName);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(text(r.error()),
            "failed to start service `vexil`. waiting for state 3 to be changed failed. timeout "
            "waiting to match service state: context deadline exceeded");
  // The deadline error must stay findable beneath the two layers of message text wrapped around
  // it.
  EXPECT_TRUE(errors::Is(r.error(), ErrDeadlineExceeded()));
  EXPECT_EQ(pt::CallCount(Call::kStartServiceW), 0);
}

TEST_F(ServiceTest, FailureMessages) {
  struct Case {
    const char* name;
    Call call;
    int after;  // calls of that kind that still succeed
    std::function<Result<void>()> run;
    std::string want;
  };
  // Reduces a Result<bool> to success or error so that the queries and StartService fit the same
  // function type. The error is passed on unchanged, since its text and code are both checked
  // below.
  auto dropValue = [](const Result<bool>& r) -> Result<void> {
    if (!r) return Fail(r.error());
    return {};
  };
  auto running = [&] { return dropValue(IsServiceRunning(kName)); };
  auto disabled = [&] { return dropValue(IsServiceDisabled(kName)); };
  auto start = [] { return StartService(kName); };
  const Case cases[] = {
      {"manager", Call::kOpenSCManagerW, 0, running,
       "could not open SCM for service vexil: Access is denied."},
      {"service", Call::kOpenServiceW, 0, disabled,
       "could not open service vexil: Access is denied."},
      {"status", Call::kQueryServiceStatus, 0, running,
       "could not retrieve status for vexil: Access is denied."},
      {"config", Call::kQueryServiceConfigW, 0, disabled,
       "could not retrieve config for vexil: Access is denied."},
      {"status before start", Call::kQueryServiceStatus, 0, start,
       "could not query service `vexil` to start it. Access is denied."},
      {"start refused", Call::kStartServiceW, 0, start,
       "could not start service vexil, preceding state 1: Access is denied."},
  };
  for (const Case& c : cases) {
    // Clears the failure injected by the previous case and the counters. It also leaves the
    // service stopped, which the "preceding state 1" text of the last case relies on.
    pt::Reset();
    pt::FailCall(c.call, platform::ERROR_ACCESS_DENIED, c.after);
    auto r = c.run();
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(text(r.error()), c.want) << c.name;
    // The platform's error code must survive the added message text, so that callers can still
    // test for it.
    EXPECT_EQ(platform::CodeOf(r.error()), platform::ERROR_ACCESS_DENIED) << c.name;
    // Whatever was opened got closed.
    const int opened = pt::CallCount(Call::kOpenSCManagerW) + pt::CallCount(Call::kOpenServiceW) -
                       ((c.call == Call::kOpenSCManagerW || c.call == Call::kOpenServiceW) ? 1 : 0);
    // The counters include the open that failed, hence the subtraction. A failed manager open
    // gives 1 + 0 - 1 = 0 closes, a failed service open 1 + 1 - 1 = 1, and the other cases 1 + 1 =
    // 2.
    EXPECT_EQ(pt::CallCount(Call::kCloseServiceHandle), opened) << c.name;
  }
  pt::Reset();
}

// Two status queries succeed and the third fails. By then StartService is inside its wait, so the
// error carries the wait's wording and not the "could not query service" text of a failing first
// query.
TEST_F(ServiceTest, StatusFailureDuringTheWait) {
  pt::SetStopPendingFor(10s);
  // The first query sees stop pending, the one after the first poll fails.
  pt::FailCall(Call::kQueryServiceStatus, platform::ERROR_ACCESS_DENIED, 2);
  auto r = StartService(kName);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(text(r.error()),
            "failed to start service `vexil`. waiting for state 3 to be changed failed. could not "
            "retrieve service status: Access is denied.");
}

TEST_F(ServiceTest, WaitForStateMatchQueriesOnceMoreWhenTheContextEnds) {
  auto ms = openManagerService(kName, platform::SERVICE_QUERY_STATUS);
  ASSERT_TRUE(ms.has_value());
  // With a 10 s interval no poll comes due within the 50 ms context, so a match can come only from
  // the query made when the context ends.
  SetStateWaitTiming({.PollInterval = 10s, .Limit = 30s});
  // The context ends long before the first poll; the service has stopped by then.
  pt::SetStopPendingFor(20ms);
  // The opening query sees stop pending, the service stops at about 20 ms, and the second query at
  // about 50 ms finds it stopped. That gives the count of 2 checked below.
  auto [ctx, cancel] = WithTimeout(Background(), 50ms);
  CancelGuard guard(cancel);
  const auto t0 = std::chrono::steady_clock::now();
  auto w = waitForStateMatch(ctx, ms->service,
                             [](uint32_t s) { return s == platform::SERVICE_STOPPED; });
  // Staying well below the 10 s interval shows that the end of the context interrupts the sleep
  // between polls.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  // A match found by that last query wins over the expired context, so no deadline error is
  // reported.
  EXPECT_FALSE(w.Err.has_value()) << text(*w.Err);
  EXPECT_EQ(w.State, platform::SERVICE_STOPPED);
  EXPECT_EQ(pt::CallCount(Call::kQueryServiceStatus), 2);

  // Still pending when the context ends: the last state comes back with the error.
  pt::SetStopPendingFor(10s);
  auto [ctx2, cancel2] = WithTimeout(Background(), 20ms);
  CancelGuard guard2(cancel2);
  auto w2 = waitForStateMatch(ctx2, ms->service,
                              [](uint32_t s) { return s == platform::SERVICE_STOPPED; });
  ASSERT_TRUE(w2.Err.has_value());
  EXPECT_EQ(text(*w2.Err), "timeout waiting to match service state: context deadline exceeded");
  EXPECT_EQ(w2.State, platform::SERVICE_STOP_PENDING);
  closeManagerService(*ms);
}

TEST_F(ServiceTest, PendingStateChangeReturnsOtherStatesAtOnce) {
  auto ms = openManagerService(kName, platform::SERVICE_QUERY_STATUS);
  ASSERT_TRUE(ms.has_value());
  for (uint32_t s :
       {platform::SERVICE_STOPPED, platform::SERVICE_RUNNING, platform::SERVICE_PAUSED}) {
    // The state passed in decides the result, not the service's real one: running and paused come
    // back as given although the service was never put in those states. The zero query count below
    // confirms it.
    auto w = waitForPendingStateChange(Background(), ms->service, s);
    EXPECT_EQ(w.State, s);
    EXPECT_FALSE(w.Err.has_value());
  }
  EXPECT_EQ(pt::CallCount(Call::kQueryServiceStatus), 0);
  closeManagerService(*ms);
  closeManagerService(*ms);  // a second close finds nothing open
}

}  // namespace
}  // namespace trelvik::winutil
