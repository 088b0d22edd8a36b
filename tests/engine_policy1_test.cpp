// The error policy of the one-shot protocol: the worker's action for every
// result, what reaches the user interface and when, the I/O count.

#include <gtest/gtest.h>

#include <vector>

#include "error-code.h"
#include "policy-v1.h"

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
