// The protocol-3 error policy: the action for every error code, which codes
// reach the user interface, the 30-second rule for I/O failures (on a test
// clock), the count of system errors and the connection state.

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <vector>

#include "error-code.h"
#include "policy-v3.h"

namespace {

class PolicyTest : public ::testing::Test {
 protected:
  ErrorPolicyV3 policy{L"worker-v3", 7, [this](int code) { reported.push_back(code); }, [this] { return now; }};
  std::vector<int> reported;
  uint32_t now = 100000;
};

TEST(PolicyTable, EveryCodeHasItsActionAndOnlyLastingFailuresAreReported) {
  // A fresh policy per code: nothing was reported before.
  struct Row {
    int code;
    int action;
    bool reported;
  } rows[] = {
      {ERR_OK, ACT_DONE, false},  // equal to the "nothing reported yet" state
      {ERR_INT, ACT_REREAD, false},
      {ERR_IO, ACT_RETRY, false},  // the first failure of a run only stamps the time
      {ERR_SYS, ACT_RETRY, false},
      {ERR_INVAL, ACT_UNEXPECTED, false},
      {ERR_PROTO, ACT_UNEXPECTED, false},
      {ERR_AUTH, ACT_RETRY_LONG, true},
      {ERR_SERVER, ACT_RETRY, false},
      {ERR_CONFLICT, ACT_UNEXPECTED, false},
      {ERR_TIMEOUT, ACT_RETRY, false},
      {ERR_VERSION, ACT_RETRY_LONG, true},
      {ERR_NOENT, ACT_UNEXPECTED, false},
      {ERR_USER, ACT_UNEXPECTED, false},
      {ERR_PASSWORD, ACT_UNEXPECTED, false},
      {ERR_TVMDISABLE, ACT_RETRY_LONG, true},
      {ERR_QUOTA, ACT_PARK, true},
      {ERR_DISKFULL, ACT_PARK, true},
      {ERR_TALLOWMERE_MISS, ACT_UNEXPECTED, false},
      {1, ACT_UNEXPECTED, false},
      {INT_MAX, ACT_UNEXPECTED, false},
      {INT_MIN, ACT_UNEXPECTED, false},
  };
  for (const Row& r : rows) {
    std::vector<int> reported;
    ErrorPolicyV3 policy(L"worker-v3", 1, [&](int code) { reported.push_back(code); }, [] { return 5000u; });
    EXPECT_EQ(policy.HandleError(r.code), r.action) << "code " << r.code;
    EXPECT_EQ(reported, r.reported ? std::vector<int>{r.code} : std::vector<int>{}) << "code " << r.code;
  }
}

TEST_F(PolicyTest, AnIoFailureIsReportedOnceItHasLastedThirtySeconds) {
  policy.SetConnectionState(ErrorPolicyV3::CONNECTED);
  EXPECT_EQ(policy.HandleError(ERR_IO), ACT_RETRY);  // stamps the start of the run
  for (uint32_t passed = 3; passed <= 29; passed += 3) {
    now = 100000 + passed;
    EXPECT_EQ(policy.HandleError(ERR_IO), ACT_RETRY) << passed << " s";
  }
  now = 100029;
  EXPECT_EQ(policy.HandleError(ERR_IO), ACT_RETRY);
  EXPECT_TRUE(reported.empty()) << "reported within 29 seconds";
  EXPECT_TRUE(policy.IsConnected());

  now = 100030;
  EXPECT_EQ(policy.HandleError(ERR_IO), ACT_RETRY_LONG);
  EXPECT_EQ(reported, std::vector<int>{ERR_IO});
  EXPECT_EQ(policy.GetConnectionState(), ErrorPolicyV3::DISCONNECTED);

  now = 100150;
  EXPECT_EQ(policy.HandleError(ERR_IO), ACT_RETRY_LONG) << "the run goes on: every later failure reports again";
  EXPECT_EQ(reported, (std::vector<int>{ERR_IO, ERR_IO}));
}

TEST_F(PolicyTest, ATimeoutAndAnIoFailureAreOneRun) {
  EXPECT_EQ(policy.HandleError(ERR_TIMEOUT), ACT_RETRY);
  now += 30;
  EXPECT_EQ(policy.HandleError(ERR_IO), ACT_RETRY_LONG);
  EXPECT_EQ(reported, std::vector<int>{ERR_IO});
  now += 3;
  EXPECT_EQ(policy.HandleError(ERR_TIMEOUT), ACT_RETRY) << "a timeout always waits the short pause";
  EXPECT_EQ(reported, (std::vector<int>{ERR_IO, ERR_IO})) << "reported as the I/O failure it counts as";
}

TEST_F(PolicyTest, ASuccessEndsTheRunAndTheNextFailureStartsANewOne) {
  EXPECT_EQ(policy.HandleError(ERR_IO), ACT_RETRY);
  now += 10;
  EXPECT_EQ(policy.HandleError(ERR_OK), ACT_DONE);
  now += 30;
  EXPECT_EQ(policy.HandleError(ERR_IO), ACT_RETRY) << "forty seconds after the first failure, but a new run";
  now += 29;
  EXPECT_EQ(policy.HandleError(ERR_IO), ACT_RETRY);
  now += 1;
  EXPECT_EQ(policy.HandleError(ERR_IO), ACT_RETRY_LONG);
  EXPECT_EQ(reported, (std::vector<int>{ERR_OK, ERR_IO}));
}

TEST_F(PolicyTest, TheFourthSystemErrorInARowParksUntilAnotherCodePasses) {
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(policy.HandleError(ERR_SYS), ACT_RETRY) << "attempt " << i;
  EXPECT_EQ(policy.HandleError(ERR_SYS), ACT_PARK);
  EXPECT_EQ(policy.HandleError(ERR_SYS), ACT_PARK) << "stays parked";
  EXPECT_EQ(policy.HandleError(ERR_CONFLICT), ACT_PARK) << "a wrong answer about the object counts as well";
  EXPECT_EQ(policy.HandleError(ERR_INT), ACT_REREAD);
  EXPECT_EQ(policy.HandleError(ERR_SYS), ACT_RETRY) << "another code passed: counting starts again";
  EXPECT_EQ(policy.HandleError(ERR_OK), ACT_DONE);
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(policy.HandleError(ERR_SYS), ACT_RETRY) << "after a success, attempt " << i;
  EXPECT_EQ(policy.HandleError(ERR_SYS), ACT_PARK);
  EXPECT_TRUE(reported.empty()) << "system errors are never reported";
}

// A server that keeps answering wrongly about one object must not hold the
// worker, and with it every change after that object, for ever: a failure of
// the event's own is tried three times, then the event is parked. Failures
// every event meets alike (the connection, the account) are not.
TEST_F(PolicyTest, AFailureOfTheEventsOwnIsParkedAtTheFourthInARow) {
  const struct {
    int code;
    int first;   // the action for the first three
    bool parks;  // the fourth
  } rows[] = {
      {ERR_PROTO, ACT_UNEXPECTED, true}, {ERR_INVAL, ACT_UNEXPECTED, true}, {ERR_NOENT, ACT_UNEXPECTED, true},
      {ERR_CONFLICT, ACT_UNEXPECTED, true}, {ERR_SERVER, ACT_RETRY, true}, {ERR_SYS, ACT_RETRY, true},
      {ERR_USER, ACT_UNEXPECTED, false}, {ERR_PASSWORD, ACT_UNEXPECTED, false}, {ERR_TIMEOUT, ACT_RETRY, false},
  };
  for (const auto& r : rows) {
    ErrorPolicyV3 fresh(L"worker-v3", 1, [](int) {}, [this] { return now; });
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(fresh.HandleError(r.code), r.first) << "code " << r.code << ", try " << i;
    EXPECT_EQ(fresh.HandleError(r.code) == ACT_PARK, r.parks) << "code " << r.code;
  }
  ErrorPolicyV3 syncer(TaskVoice{L"syncer_debug", L"syncer-v3", L"Syncer"}, true, [](int) {}, [this] { return now; });
  for (int i = 1; i <= 5; ++i) EXPECT_NE(syncer.HandleError(ERR_PROTO), ACT_PARK) << "the syncer has no event to park";
}

TEST_F(PolicyTest, AnExchangeThatBreaksOnATakenConnectionIsParkedAtTheFourthAndAParkedEventAtItsFirst) {
  for (int code : {ERR_IO, ERR_TIMEOUT}) {
    ErrorPolicyV3 fresh(L"worker-v3", 1, [](int) {}, [this] { return now; });
    fresh.StartEvent(false);
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(fresh.HandleError(code, true), ACT_RETRY) << code << ", try " << i;
    EXPECT_EQ(fresh.HandleError(code, true), ACT_PARK) << code;
    // The next event starts its own count; the connection failing to open
    // (an outage) never parks and starts the count again.
    fresh.StartEvent(false);
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(fresh.HandleError(code, true), ACT_RETRY) << code << ", next event " << i;
    EXPECT_EQ(fresh.HandleError(code, false), ACT_RETRY) << code;
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(fresh.HandleError(code, true), ACT_RETRY) << code << ", after the outage";
    for (int i = 1; i <= 6; ++i) EXPECT_NE(fresh.HandleError(code, false), ACT_PARK) << code;
    // An event parked before goes back at its first failure of its own.
    fresh.StartEvent(true);
    EXPECT_EQ(fresh.HandleError(code, true), ACT_PARK) << code;
    fresh.StartEvent(true);
    EXPECT_EQ(fresh.HandleError(ERR_PROTO), ACT_PARK);
  }
}

// A break on a connection kept from before may be a server that restarted
// meanwhile: it neither counts toward parking nor starts the count again.
TEST_F(PolicyTest, ABreakOnAKeptConnectionNeitherCountsNorStartsTheCountAgain) {
  for (int code : {ERR_IO, ERR_TIMEOUT}) {
    ErrorPolicyV3 fresh(L"worker-v3", 1, [](int) {}, [this] { return now; });
    fresh.StartEvent(false);
    for (int i = 1; i <= 8; ++i) EXPECT_NE(fresh.HandleError(code, false, true), ACT_PARK) << code << ", kept " << i;
    for (int i = 1; i <= 2; ++i) EXPECT_NE(fresh.HandleError(code, true), ACT_PARK) << code;
    EXPECT_NE(fresh.HandleError(code, false, true), ACT_PARK) << code;
    EXPECT_NE(fresh.HandleError(code, true), ACT_PARK) << code << ": the third own failure";
    EXPECT_EQ(fresh.HandleError(code, true), ACT_PARK) << code << ": the fourth, with a kept one between";
  }
}

TEST_F(PolicyTest, AReportedCodeIsReportedAgainOnlyAfterAReset) {
  EXPECT_EQ(policy.HandleError(ERR_QUOTA), ACT_PARK);
  EXPECT_EQ(policy.HandleError(ERR_QUOTA), ACT_PARK);
  EXPECT_EQ(reported, std::vector<int>{ERR_QUOTA});
  policy.ResetNotified();
  EXPECT_EQ(policy.HandleError(ERR_QUOTA), ACT_PARK);
  EXPECT_EQ(reported, (std::vector<int>{ERR_QUOTA, ERR_QUOTA}));
  EXPECT_EQ(policy.HandleError(ERR_AUTH), ACT_RETRY_LONG);
  EXPECT_EQ(policy.HandleError(ERR_QUOTA), ACT_PARK) << "another code came between";
  EXPECT_EQ(reported, (std::vector<int>{ERR_QUOTA, ERR_QUOTA, ERR_AUTH, ERR_QUOTA}));
}

TEST_F(PolicyTest, ConnectionStateIsSetAndRead) {
  EXPECT_EQ(policy.GetConnectionState(), ErrorPolicyV3::IDLE) << "a new policy is idle";
  EXPECT_FALSE(policy.IsConnected());
  policy.SetConnectionState(ErrorPolicyV3::CONNECTED);
  EXPECT_TRUE(policy.IsConnected());
  policy.SetConnectionState(ErrorPolicyV3::DISCONNECTED);
  EXPECT_FALSE(policy.IsConnected());
  policy.SetConnectionState(ErrorPolicyV3::IDLE);
  EXPECT_FALSE(policy.IsConnected());
}

}  // namespace
