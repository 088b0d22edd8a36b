// The error policy of the one-shot protocol: the worker's action for every
// result, what reaches the user interface and when, the I/O count.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "client-task-mgr.h"
#include "error-code.h"
#include "policy-v1.h"
#include "syncer1.h"
#include "task-context.h"
#include "task-manager-fixture.h"
#include "worker1.h"
#include "worker2.h"

namespace {

struct Reports {
  std::vector<int> codes;
  ErrorPolicyV1::Reporter Sink() {
    return [this](int code) { codes.push_back(code); };
  }
};

}  // namespace

TEST(Policy1Table, EveryResultHasItsActionAndItsReport) {
  struct Row {
    int code;
    int action;
    bool reported;  // by a fresh worker policy, at once
  } rows[] = {
      {ERR_INT, ACT_REREAD, false},      {ERR_IO, ACT_RETRY, false},       {ERR_SYS, ACT_PARK, false},
      {ERR_INVAL, ACT_RETRY, false},     {ERR_PROTO, ACT_RETRY, false},    {ERR_AUTH, ACT_RETRY, true},
      {ERR_SERVER, ACT_RETRY, false},    {ERR_CONFLICT, ACT_REREAD, false}, {ERR_TIMEOUT, ACT_RETRY, false},
      {ERR_VERSION, ACT_RETRY, true},    {ERR_NOENT, ACT_RETRY, false},    {ERR_USER, ACT_RETRY, false},
      {ERR_PASSWORD, ACT_RETRY, false},  {ERR_TVMDISABLE, ACT_RETRY, true}, {ERR_QUOTA, ACT_PARK, true},
      {ERR_DISKFULL, ACT_PARK, true},    {-17, ACT_RETRY, false},          {-1000, ACT_RETRY, false},
  };
  for (const Row& row : rows) {
    Reports r;
    ErrorPolicyV1 policy(L"worker_debug", L"worker", false, r.Sink());
    EXPECT_EQ(policy.HandleError(row.code), row.action) << row.code;
    EXPECT_EQ(r.codes, row.reported ? std::vector<int>{row.code} : std::vector<int>{}) << row.code;
    // The same result again is not reported again (I/O aside).
    policy.HandleError(row.code);
    EXPECT_EQ(r.codes.size(), row.reported ? 1u : 0u) << row.code;
  }
  Reports r;
  ErrorPolicyV1 policy(L"worker_debug", L"worker", false, r.Sink());
  EXPECT_EQ(policy.HandleError(ERR_OK), ACT_DONE);
  EXPECT_TRUE(r.codes.empty()) << "no change from the start";
}

// A result about the event's own object that keeps coming (a wrong answer,
// a refusal) is retried three times, then the event is parked, so it cannot
// hold back the changes after it; the connection's and the account's
// failures are retried as before.
TEST(Policy1Table, AFailureOfTheEventsOwnIsParkedAtTheFourthInARow) {
  for (int code : {ERR_PROTO, ERR_INVAL, ERR_SERVER, ERR_NOENT, ERR_IO, ERR_TIMEOUT, ERR_AUTH, ERR_USER}) {
    const bool parks = code == ERR_PROTO || code == ERR_INVAL || code == ERR_SERVER || code == ERR_NOENT;
    Reports r;
    ErrorPolicyV1 policy(L"worker_debug", L"worker", false, r.Sink());
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(policy.HandleError(code), ACT_RETRY) << code << ", try " << i;
    EXPECT_EQ(policy.HandleError(code), parks ? ACT_PARK : ACT_RETRY) << code;
    EXPECT_EQ(policy.HandleError(ERR_OK), ACT_DONE);
    EXPECT_EQ(policy.HandleError(code), ACT_RETRY) << code << ": a success starts the count again";
  }
  Reports r;
  ErrorPolicyV1 syncer(L"syncer_debug", L"syncer", true, r.Sink());
  for (int i = 1; i <= 5; ++i) EXPECT_NE(syncer.HandleError(ERR_PROTO), ACT_PARK) << "the syncer has no event to park";
}

TEST(Policy1Table, AnExchangeThatBreaksOnATakenConnectionIsParkedAtTheFourthAndAParkedEventAtItsFirst) {
  for (int code : {ERR_IO, ERR_TIMEOUT}) {
    Reports r;
    ErrorPolicyV1 policy(L"worker_debug", L"worker", false, r.Sink());
    policy.StartEvent(false);
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(policy.HandleError(code, true), ACT_RETRY) << code << ", try " << i;
    EXPECT_EQ(policy.HandleError(code, true), ACT_PARK) << code;
    policy.StartEvent(false);
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(policy.HandleError(code, true), ACT_RETRY) << code << ", next event " << i;
    EXPECT_EQ(policy.HandleError(code, false), ACT_RETRY) << code << ": an outage starts the count again";
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(policy.HandleError(code, true), ACT_RETRY) << code;
    policy.StartEvent(true);
    EXPECT_EQ(policy.HandleError(code, true), ACT_PARK) << code << ": a parked event goes back at its first";
  }
}

TEST(Policy1Table, ABreakOnAKeptConnectionNeitherCountsNorStartsTheCountAgain) {
  for (int code : {ERR_IO, ERR_TIMEOUT}) {
    Reports r;
    ErrorPolicyV1 policy(L"worker_debug", L"worker", false, r.Sink());
    policy.StartEvent(false);
    for (int i = 1; i <= 8; ++i) EXPECT_EQ(policy.HandleError(code, false, true), ACT_RETRY) << code << ", kept " << i;
    for (int i = 1; i <= 2; ++i) EXPECT_EQ(policy.HandleError(code, true), ACT_RETRY) << code;
    EXPECT_EQ(policy.HandleError(code, false, true), ACT_RETRY) << code;
    EXPECT_EQ(policy.HandleError(code, true), ACT_RETRY) << code << ": the third own failure";
    EXPECT_EQ(policy.HandleError(code, true), ACT_PARK) << code << ": the fourth, with a kept one between";
  }
}

TEST(Policy1Table, TheSyncerReportsNoQuotaOrDiskFull) {
  for (int code : {ERR_QUOTA, ERR_DISKFULL, ERR_SYS, ERR_INT}) {
    Reports r;
    ErrorPolicyV1 policy(L"syncer_debug", L"syncer", true, r.Sink());
    policy.HandleError(code);
    EXPECT_TRUE(r.codes.empty()) << code;
  }
  Reports r;
  ErrorPolicyV1 policy(L"syncer_debug", L"syncer", true, r.Sink());
  policy.HandleError(ERR_AUTH);
  EXPECT_EQ(r.codes, std::vector<int>{ERR_AUTH});
}

TEST(Policy1Io, RepeatedIoFailuresAreReportedFromTheTwelfthForAWorkerAndTheEighthForTheSyncer) {
  struct Row {
    bool syncer;
    int code;
    int first_reported;  // the attempt (1-based) that first reports
  } rows[] = {{false, ERR_IO, 12}, {false, ERR_TIMEOUT, 12}, {true, ERR_IO, 8}, {true, ERR_TIMEOUT, 8}};
  for (const Row& row : rows) {
    Reports r;
    ErrorPolicyV1 policy(L"x", row.syncer ? L"syncer" : L"worker", row.syncer, r.Sink());
    policy.HandleError(ERR_AUTH);  // something else first: a success then reports OK
    policy.HandleError(ERR_OK);
    ASSERT_EQ(r.codes, (std::vector<int>{ERR_AUTH, ERR_OK}));
    r.codes.clear();
    for (int attempt = 1; attempt < row.first_reported; ++attempt) {
      policy.HandleError(row.code);
      EXPECT_TRUE(r.codes.empty()) << attempt;
      EXPECT_EQ(policy.IoCount(), attempt - 1);
    }
    policy.HandleError(row.code);
    EXPECT_EQ(r.codes, std::vector<int>{row.code});
    policy.HandleError(row.code);
    EXPECT_EQ(r.codes.size(), 2u) << "every later repetition is reported";
    // A success resets the count and is reported.
    policy.HandleError(ERR_OK);
    EXPECT_EQ(policy.IoCount(), 0);
    EXPECT_EQ(r.codes.back(), ERR_OK);
  }
}

TEST(Policy1Io, AChangeFromIoToTimeOutDoesNotCount) {
  Reports r;
  ErrorPolicyV1 policy(L"worker_debug", L"worker", false, r.Sink());
  policy.HandleError(ERR_IO);
  policy.HandleError(ERR_IO);
  EXPECT_EQ(policy.IoCount(), 1);
  policy.HandleError(ERR_TIMEOUT);
  EXPECT_EQ(policy.IoCount(), 1);
  policy.HandleError(ERR_TIMEOUT);
  EXPECT_EQ(policy.IoCount(), 2);
  // After a resume the same code counts as new.
  policy.Reset();
  policy.HandleError(ERR_TIMEOUT);
  EXPECT_EQ(policy.IoCount(), 2);
}

namespace {

// A task manager of protocol 1 with no task of its own: the tests make the
// worker or syncer whose reports the user interface receives.
// A syncer whose pulls give the scripted results, then nothing new.
class ScriptedSyncer : public Syncer {
 public:
  ScriptedSyncer(TaskManager* owner, TMSysInfo& info, std::vector<int> results)
      : Syncer(owner, info), results_(std::move(results)) {
    SetWaitSlice(5);
  }
  ~ScriptedSyncer() override { Stop(); }
  int PullEvent(uint64_t base, uint64_t* to_id, EventVector&, RefusedVector&) override {
    const size_t n = pulls_++;
    *to_id = base;
    return n < results_.size() ? results_[n] : 0;
  }
  size_t Pulls() const { return pulls_; }

 private:
  std::vector<int> results_;
  std::atomic<size_t> pulls_{0};
};

class Policy1ReportTest : public TaskManagerFixture {
 protected:
  void TearDown() override {
    mgr.reset();
    TaskManagerFixture::TearDown();
  }
  TaskManager& Make(int version) {
    mgr = std::make_unique<TaskManager>(0, version, factory, *info);
    return *mgr;
  }

  NoTasks factory;
  std::unique_ptr<TaskManager> mgr;
};

}  // namespace

// A failure that ends and comes back is the user's news again: the worker's
// success in between clears the error shown, and the failure is sent anew.
TEST_F(Policy1ReportTest, AWorkersFailureThatReturnsAfterARecoveryIsSentAgain) {
  for (int version : {1, 2}) {
    SCOPED_TRACE(version);
    Make(version);
    TaskContext ctx;
    std::unique_ptr<Worker> worker(version == 1 ? new Worker(mgr.get(), &ctx, *info)
                                                : new Worker2(mgr.get(), &ctx, *info));
    for (int code : {ERR_AUTH, ERR_OK, ERR_AUTH, ERR_QUOTA, ERR_OK, ERR_QUOTA}) worker->Policy().HandleError(code);
    EXPECT_EQ(peer.Values(), (std::vector<int32_t>{ERR_AUTH, ERR_AUTH, ERR_QUOTA, ERR_QUOTA}));
    worker.reset();
    mgr.reset();
  }
}

TEST_F(Policy1ReportTest, ASyncersFailureThatReturnsAfterARecoveryIsSentAgain) {
  Make(1);
  ScriptedSyncer syncer(mgr.get(), *info, {ERR_AUTH, ERR_OK, ERR_AUTH, ERR_OK});
  ASSERT_EQ(syncer.Run(), 0);
  std::vector<int32_t> sent;
  EXPECT_TRUE(WaitFor([&] {
    for (int32_t v : peer.Values(20)) {
      if (v < 0) sent.push_back(v);
    }
    return sent.size() >= 2 || syncer.Pulls() > 8;
  }, 20000));
  EXPECT_EQ(sent, (std::vector<int32_t>{ERR_AUTH, ERR_AUTH}));
}
