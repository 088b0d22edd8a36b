// The concurrent tester and the choice among its results, with scripted
// probes in place of the connection test.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "error-code.h"
#include "log.h"
#include "utility.h"
#include "pathwend-support.h"
#include "pathwend.h"

namespace {

using PW::IPPair;
using PW::SyncTester;
using Result = SyncTester::TestResult;

// Short names for the three candidate kinds and the two per-candidate results, so each table row
// below fits on one line.
const int L = PW::LAN, W = PW::WAN, Z = PW::Zentrabind;
const int OK = SyncTester::TR_SUCCESS, NO = SyncTester::TR_FAIL;

// ---- Choice -------------------------------------------------------------------

struct ChoiceCase {
  const char* name;
  std::vector<Result> results;  // finishing order
  IPPair chosen;
  // Expected return of ResultChoose; the rows set it only when a passing LAN result is among those
  // seen, and a passing LAN also becomes the choice.
  bool ends_wait;
};

// The rows spell out the rule: failures are ignored, a passing WAN replaces a relay, the first
// passing WAN is kept over later WANs, the last passing relay wins among relays, and the first
// passing LAN wins and ends the wait. For example, in "relay first, WAN later replaces it" the
// relay is chosen first, then the WAN takes its place, and the call still returns false.
TEST(ResultChoice, Table) {
  const IPPair lan("127.0.0.2", 1, L), lan2("127.0.0.3", 1, L), wan("127.0.0.4", 2, W),
      wan2("127.0.0.5", 2, W), relay("127.0.0.6", 3, Z), relay2("127.0.0.7", 3, Z);
  const ChoiceCase rows[] = {
      {"nothing finished", {}, IPPair(), false},
      {"every probe failed", {{lan, NO}, {wan, NO}, {relay, NO}}, IPPair(), false},
      {"LAN fails, WAN and relay pass", {{lan, NO}, {wan, OK}, {relay, OK}}, wan, false},
      {"relay first, WAN later replaces it", {{relay, OK}, {wan, OK}}, wan, false},
      {"WAN first stays before a later relay", {{wan, OK}, {relay, OK}}, wan, false},
      {"first of several WANs", {{wan2, OK}, {wan, OK}}, wan2, false},
      {"last of several relays", {{relay, OK}, {relay2, OK}}, relay2, false},
      {"LAN after WAN ends the wait", {{wan, OK}, {lan, OK}}, lan, true},
      {"first passing LAN ends the walk", {{lan2, OK}, {lan, OK}}, lan2, true},
      {"LAN after relay", {{relay, OK}, {lan, OK}, {wan, OK}}, lan, true},
  };
  for (const ChoiceCase& row : rows) {
    // A fresh, empty choice for each row, so no row inherits the previous row's pick.
    IPPair chosen;
    EXPECT_EQ(ResultChoose(row.results, chosen), row.ends_wait) << row.name;
    EXPECT_EQ(chosen, row.chosen) << row.name;
  }
}

// Repeated calls with one chosen value and a growing list stand for successive polls; a call that
// brings no new result must leave the earlier choice as it is.
TEST(ResultChoice, LaterPollsKeepEarlierChoice) {
  const IPPair wan("127.0.0.4", 2, W), relay("127.0.0.6", 3, Z), relay2("127.0.0.7", 3, Z);
  IPPair chosen;
  std::vector<Result> seen = {{relay, OK}};
  EXPECT_FALSE(ResultChoose(seen, chosen));
  EXPECT_EQ(chosen, relay);
  seen.push_back({relay2, OK});
  EXPECT_FALSE(ResultChoose(seen, chosen));
  EXPECT_EQ(chosen, relay2);
  seen.push_back({wan, OK});
  EXPECT_FALSE(ResultChoose(seen, chosen));
  EXPECT_EQ(chosen, wan);
  EXPECT_FALSE(ResultChoose(seen, chosen));
  EXPECT_EQ(chosen, wan);
}

// The kind word comes from the mode, and an unknown mode such as 9 gives "err:" with the address.
// For a negative first argument the word follows the error code, so -1 and -2 with the same code
// both give "errsys".
TEST(ResultLine, Words) {
  EXPECT_EQ(ResultLineGet(0, PW_RET_OK, IPPair("127.0.0.2", 6690, L)), "LAN:127.0.0.2:6690");
  EXPECT_EQ(ResultLineGet(0, PW_RET_OK, IPPair("127.0.0.4", 1, W)), "WAN:127.0.0.4:1");
  EXPECT_EQ(ResultLineGet(0, PW_RET_OK, IPPair("127.0.0.6", 7003, Z)), "Zentrabind:127.0.0.6:7003");
  EXPECT_EQ(ResultLineGet(0, PW_RET_OK, IPPair("127.0.0.6", 7, 9)), "err:127.0.0.6:7");
  EXPECT_EQ(ResultLineGet(-1, PW_RET_SYSTEMERR, IPPair()), "err:errsys");
  EXPECT_EQ(ResultLineGet(-2, PW_RET_SYSTEMERR, IPPair()), "err:errsys");
  EXPECT_EQ(ResultLineGet(-3, PW_RET_CTRLSERVERR, IPPair()), "err:errctrl");
  EXPECT_EQ(ResultLineGet(-3, PW_RET_INVALIDID, IPPair()), "err:errinvalidid");
  EXPECT_EQ(ResultLineGet(-4, PW_RET_NEWTORKERR, IPPair()), "err:errnetwork");
}

// ---- The tester with scripted probes ------------------------------------------

// What the scripted probe does for an address.
struct Script {
  std::string id;        // reported server ID
  int result = 0;        // the connection test's result
  int delay_ms = 0;      // before answering
  bool block = false;    // wait until the abort flag is raised (at most 5 s), then fail
};

// Guards scripts and probes, which the test thread and every probe thread share; aborted_probes is
// atomic and needs no lock.
std::mutex script_mutex;
std::map<std::string, Script> scripts;
std::map<std::string, int> probes;  // calls per address
std::atomic<int> aborted_probes{0};

// Copies the script under the lock so the wait runs without holding it. An address with no script
// gets the default: empty ID, result 0, no delay. A blocking script that is never aborted answers
// after 5000 ms like any other, so the tests give such scripts an empty ID that cannot match.
int ScriptedProbe(const std::string& ip, int, int* abort, qarnstring& servID) {
  Script s;
  {
    std::lock_guard<std::mutex> lock(script_mutex);
    s = scripts[ip];
    ++probes[ip];
  }
  const auto end = std::chrono::steady_clock::now() +
                   std::chrono::milliseconds(s.block ? 5000 : s.delay_ms);
  while (std::chrono::steady_clock::now() < end) {
    // The flag is a plain int that the tester raises from another thread, so each read goes
    // through atomic_ref. An abort returns before servID is set.
    if (std::atomic_ref<int>(*abort).load() != 0) {
      ++aborted_probes;
      return ERR_INT;
    }
    // Polling every 2 ms bounds how long an abort takes to be seen.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  servID = Utf8ToWide(s.id);
  return s.result;
}

class TesterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The maps and counters are globals that outlive each test, so every test starts from empty
    // ones.
    ClearScripts();
    // The notes of progress ("Try ...") too.
    WriteFile(dir / "levels.debug", "pathwend_debug=6\n");
    Logger::Initialize(Logger::FILE_LOGGER, dir / "pathwend.log", dir / "levels.debug", 20);
  }
  // Destroying the logger lets the next test's SetUp open a new log in its own directory.
  void TearDown() override { Logger::Destroy(); }
  // Forgets every script and count, for a new row of a table.
  void ClearScripts() {
    std::lock_guard<std::mutex> lock(script_mutex);
    scripts.clear();
    probes.clear();
    aborted_probes = 0;
  }
  void Set(const std::string& ip, Script s) {
    std::lock_guard<std::mutex> lock(script_mutex);
    scripts[ip] = s;
  }
  int Probes(const std::string& ip) {
    std::lock_guard<std::mutex> lock(script_mutex);
    // operator[] inserts a zero count, so an address that was never probed reads as 0.
    return probes[ip];
  }
  std::string Log() const { return ReadFile(dir / "pathwend.log"); }

  // Holds the log files; it is destroyed after TearDown has closed the logger.
  TempDir dir;
};

TEST_F(TesterTest, EveryCandidateProbedOnceAndCollected) {
  std::vector<IPPair> list;
  for (int i = 2; i < 12; ++i) {
    const std::string ip = "127.0.0." + std::to_string(i);
    list.emplace_back(ip, 6690, L);
    // Odd i gets the matching ID and so passes; delays of 0, 5 or 10 ms mix the order in which
    // results finish.
    Set(ip, Script{i % 2 ? "HV" : "other", 0, 5 * (i % 3)});
  }
  SyncTester tester(list, L"HV", ScriptedProbe);
  EXPECT_EQ(tester.Test(), 0);
  std::vector<Result> results;
  ASSERT_TRUE(WaitFor([&] { return tester.ResultGet(results) == SyncTester::TR_FINISH; }, 5000));
  ASSERT_EQ(results.size(), list.size());
  for (const IPPair& c : list) {
    EXPECT_EQ(Probes(c.ip), 1) << c.ip;
    int found = 0;
    for (const Result& r : results) {
      if (r.ip == c) {
        ++found;
        const int last = c.ip.back() - '0';
        EXPECT_EQ(r.result, last % 2 ? OK : NO) << c.ip;
      }
    }
    EXPECT_EQ(found, 1) << c.ip;
  }
  // Only a candidate whose ID does not match is logged as failed; the passing .3 must not be.
  EXPECT_NE(Log().find("[ERROR] pw-utils("), std::string::npos);
  EXPECT_NE(Log().find("Try HV IP (127.0.0.2) ..."), std::string::npos) << Log();
  EXPECT_NE(Log().find("Failed to connect HV IP (127.0.0.2)!"), std::string::npos) << Log();
  EXPECT_EQ(Log().find("Failed to connect HV IP (127.0.0.3)!"), std::string::npos) << Log();
}

TEST_F(TesterTest, ServerIdMustMatchExactly) {
  const std::vector<IPPair> list = {IPPair("127.0.0.2", 1, L), IPPair("127.0.0.3", 1, L),
                                    IPPair("127.0.0.4", 1, L), IPPair("127.0.0.5", 1, L)};
  // Case, a trailing space and a failing result code each make a candidate fail, even when the ID
  // otherwise matches.
  Set("127.0.0.2", Script{"HV-01"});
  Set("127.0.0.3", Script{"hv-01"});
  Set("127.0.0.4", Script{"HV-01 "});
  Set("127.0.0.5", Script{"HV-01", -2});  // the test itself failed
  SyncTester tester(list, L"HV-01", ScriptedProbe);
  tester.Test();
  std::vector<Result> results;
  ASSERT_TRUE(WaitFor([&] { return tester.ResultGet(results) == SyncTester::TR_FINISH; }, 5000));
  for (const Result& r : results) EXPECT_EQ(r.result, r.ip.ip == "127.0.0.2" ? OK : NO) << r.ip.ip;
}

TEST_F(TesterTest, EmptyListFinishesAtOnce) {
  SyncTester tester({}, L"HV", ScriptedProbe);
  tester.Test();
  // Prefilled with one entry to show that ResultGet replaces the contents rather than appending.
  std::vector<Result> results = {Result{}};
  EXPECT_EQ(tester.ResultGet(results), SyncTester::TR_FINISH);
  EXPECT_TRUE(results.empty());
  const auto t0 = std::chrono::steady_clock::now();
  // The arguments are the poll interval in ms and the poll count. With 1000 ms polls, returning
  // under 500 ms shows the wait ends without a full poll once nothing is left to report.
  EXPECT_EQ(ResultWait(tester, 1000, 60), IPPair());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
}

TEST_F(TesterTest, WaitEndsAfterEveryProbeReported) {
  const std::vector<IPPair> list = {IPPair("127.0.0.2", 1, L), IPPair("127.0.0.4", 2, W),
                                    IPPair("127.0.0.6", 3, Z)};
  Set("127.0.0.2", Script{"bad"});
  Set("127.0.0.4", Script{"HV", 0, 30});
  Set("127.0.0.6", Script{"HV"});
  SyncTester tester(list, L"HV", ScriptedProbe);
  tester.Test();
  // The relay passes at once and the WAN after 30 ms; the wait does not settle on the relay but
  // lasts until every probe has reported, then prefers the WAN.
  EXPECT_EQ(ResultWait(tester, 10, 500), list[1]);
  std::vector<Result> results;
  EXPECT_EQ(tester.ResultGet(results), SyncTester::TR_FINISH);
}

TEST_F(TesterTest, PassingLanEndsTheWaitAndStopsOtherProbes) {
  const std::vector<IPPair> list = {IPPair("127.0.0.3", 1, W), IPPair("127.0.0.2", 1, L),
                                    IPPair("127.0.0.5", 1, L)};
  Set("127.0.0.3", Script{"", 0, 0, true});
  Set("127.0.0.5", Script{"", 0, 0, true});
  Set("127.0.0.2", Script{"HV", 0, 20});
  const auto t0 = std::chrono::steady_clock::now();
  {
    SyncTester tester(list, L"HV", ScriptedProbe);
    tester.Test();
    // The passing LAN ends the wait even though the two blocked probes are still running, which
    // the TR_TESTING below confirms.
    EXPECT_EQ(ResultWait(tester, 10, 6000), list[1]);
    std::vector<Result> results;
    EXPECT_EQ(tester.ResultGet(results), SyncTester::TR_TESTING);
    // On a busy machine a thread may come to its probe only now.
    EXPECT_TRUE(WaitFor([&] { return Probes("127.0.0.3") == 1 && Probes("127.0.0.5") == 1; }, 5000));
  }
  // The destructor raised the flag and joined both blocked probes.
  EXPECT_EQ(aborted_probes.load(), 2);
  // Staying well under the blocked probes' 5 s shows they were aborted rather than left to time
  // out.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
}

TEST_F(TesterTest, ThreadThatCannotStartCountsAsFailedAtOnce) {
  // Two passing external candidates and a passing relay; the rows say which
  // thread starts fail. A failed start must count one candidate as failed,
  // so the wait ends once the rest have reported instead of after its 60
  // polls (6 s here).
  const std::vector<IPPair> list = {IPPair("127.0.0.4", 1, W), IPPair("127.0.0.5", 1, W),
                                    IPPair("127.0.0.6", 1, Z)};
  struct Case {
    const char* name;
    std::vector<int> failing_starts;  // 1-based numbers of the starts that fail
  } cases[] = {
      {"no thread starts", {1, 2, 3}},
      {"the second start fails", {2}},
      {"the first and last starts fail", {1, 3}},
  };
  for (const Case& c : cases) {
    ClearScripts();
    const size_t log_start = Log().size();
    for (const IPPair& candidate : list) Set(candidate.ip, Script{"HV"});
    std::atomic<int> starts{0};
    // Stands in for thread creation: it numbers each start, returns EAGAIN for the listed numbers
    // and hands the rest to the real StartThread.
    auto starter = [&](pthread_t* thread, void* (*entry)(void*), void* arg) {
      const int number = ++starts;
      for (int failing : c.failing_starts) {
        if (failing == number) return EAGAIN;
      }
      return SyncTester::StartThread(thread, entry, arg);
    };
    SyncTester tester(list, L"HV", ScriptedProbe, starter);
    EXPECT_EQ(tester.Test(), 0) << c.name;
    const auto t0 = std::chrono::steady_clock::now();
    const IPPair chosen = ResultWait(tester, 100, 60);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3))
        << c.name << ": the wait outlasted the testers";

    std::vector<Result> results;
    EXPECT_EQ(tester.ResultGet(results), SyncTester::TR_FINISH) << c.name;
    ASSERT_EQ(results.size(), list.size()) << c.name;
    size_t failed = 0;
    int probed = 0;
    int best_probed = 0;  // the kind of the best candidate that was probed (all pass): 0 for none
    for (const IPPair& candidate : list) {
      int reported = 0;
      for (const Result& r : results) {
        if (!(r.ip == candidate)) continue;
        ++reported;
        // A candidate probed exactly once must pass; one whose thread never started is never
        // probed and must be reported as failed.
        EXPECT_EQ(r.result, Probes(candidate.ip) == 1 ? OK : NO) << c.name << " " << candidate.ip;
        if (r.result == NO) {
          ++failed;
          const std::string log = Log().substr(log_start);
          EXPECT_NE(log.find("Cannot start a test of HV IP (" + candidate.ip + ")!"), std::string::npos)
              << c.name << "\n" << log;
        }
      }
      EXPECT_EQ(reported, 1) << c.name << " " << candidate.ip;
      probed += Probes(candidate.ip);
      // The lowest mode value among probed candidates is taken as the preferred kind. With "the
      // first and last starts fail" only .5 is probed, so the WAN mode is expected; with "no
      // thread starts" nothing is probed and the choice must stay empty.
      if (Probes(candidate.ip) == 1 && (best_probed == 0 || candidate.mode < best_probed)) best_probed = candidate.mode;
    }
    EXPECT_EQ(failed, c.failing_starts.size()) << c.name;
    EXPECT_EQ(probed, static_cast<int>(list.size() - c.failing_starts.size())) << c.name;
    EXPECT_EQ(chosen.ip.empty(), best_probed == 0) << c.name;
    if (best_probed != 0) {
      EXPECT_EQ(chosen.mode, best_probed) << c.name;
    }
  }
}

TEST_F(TesterTest, WaitGivesUpAfterItsPolls) {
  const std::vector<IPPair> list = {IPPair("127.0.0.4", 1, W), IPPair("127.0.0.5", 1, W)};
  Set("127.0.0.4", Script{"HV"});
  Set("127.0.0.5", Script{"", 0, 0, true});
  SyncTester tester(list, L"HV", ScriptedProbe);
  tester.Test();
  // The passing candidate has reported (on a busy machine that may take longer than the polls).
  std::vector<Result> results;
  // The comma operator refreshes results first and then tests how many have arrived.
  ASSERT_TRUE(WaitFor([&] { return tester.ResultGet(results), results.size() == 1; }, 5000));
  const auto t0 = std::chrono::steady_clock::now();
  // The passing WAN candidate is kept although the other never reports.
  EXPECT_EQ(ResultWait(tester, 20, 5), list[0]);
  const auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, std::chrono::milliseconds(100));
  EXPECT_LT(waited, std::chrono::seconds(2));
}

}  // namespace

// ---- The production probe ---------------------------------------------------------

TEST(ConnectionTestProbe, ReportsTheServerId) {
  // The ID holds a non-ASCII character, so the probe must convert it from UTF-8 to the wide string
  // exactly.
  SyncServer server("127.0.0.2", "HV-ü");
  int abort = 0;
  qarnstring id;
  EXPECT_EQ(SyncTester::ConnectionTestProbe("127.0.0.2", server.port(), &abort, id), 0);
  EXPECT_EQ(id, L"HV-ü");
  qarnstring untouched = L"x";
  // A port that accepts no connection makes the probe return ERR_IO.
  EXPECT_EQ(SyncTester::ConnectionTestProbe("127.0.0.2", ClosedLoopbackPort(), &abort, untouched),
            ERR_IO);
}
