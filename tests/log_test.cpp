#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "log.h"
#include "test-support.h"

namespace {

// Each test opens its own file log and closes it again.
class LoggerTest : public ::testing::Test {
 protected:
  void Open(const std::string& levels = "", int rotate = 20) {
    WriteFile(level_path(), levels);
    ASSERT_EQ(Logger::Initialize(Logger::FILE_LOGGER, log_path(), level_path(), rotate), 0);
  }
  void TearDown() override { Logger::Destroy(); }
  std::string log_path() const { return dir / "test.log"; }
  std::string level_path() const { return dir / "test.debug"; }
  std::string copy(int i) const { return log_path() + "_" + std::to_string(i); }

  TempDir dir;
};

const std::regex kStampedLine(R"(^[A-Z][a-z]{2} \d\d \d\d:\d\d:\d\d .*)");

}  // namespace

TEST_F(LoggerTest, LevelsPerComponent) {
  Open("worker_debug = 7\nsyncer_debug = word\nclient_debug=5\n");
  struct Row {
    const wchar_t* component;
    Logger::Level level;
    bool written;
  } rows[] = {
      {L"worker_debug", Logger::L_DEBUG, true},
      {L"expander_debug", Logger::L_WARNING, true},   // no line: up to warnings
      {L"expander_debug", Logger::L_NOTICE, false},
      {L"expander_debug", Logger::L_DEBUG, false},
      {L"syncer_debug", Logger::L_CRIT, false},       // not a number: level 0
      {L"client_debug", Logger::L_NOTICE, true},
      {L"client_debug", Logger::L_INFO, false},
  };
  int n = 0;
  for (const auto& r : rows) {
    Logger::LogMsg(r.level, r.component, L"[X] test(%d): row %d\n", __LINE__, n++);
  }
  const std::string text = ReadFile(log_path());
  n = 0;
  for (const auto& r : rows) {
    const bool found = text.find(": row " + std::to_string(n++) + "\n") != std::string::npos;
    EXPECT_EQ(found, r.written) << "row " << n - 1;
  }
  EXPECT_EQ(Logger::LevelOf(L"worker_debug"), 7);
  EXPECT_EQ(Logger::LevelOf(L"nobody_debug"), 4);
}

TEST_F(LoggerTest, LinesAreStampedAndWideStringsFormatted) {
  Open();
  const qarnstring path = L"/docs/Zoë 😀.txt";
  Logger::LogMsg(Logger::L_ERR, L"c", L"[ERROR] t(%d): '%s' |%5s|%-3s| 100%% %ls %s\n", 7,
                 path.c_str(), L"ab", L"x", L"wide", L"end");
  const std::string text = ReadFile(log_path());
  EXPECT_TRUE(std::regex_match(text.substr(0, text.find('\n')), kStampedLine)) << text;
  EXPECT_NE(text.find("[ERROR] t(7): '/docs/Zoë 😀.txt' |   ab|x  | 100% wide end\n"),
            std::string::npos)
      << text;
}

// A path is whatever the server sent: a line end or another control
// character in it must not end the log line and forge the next one. Every
// other conversion the formats use is written as the C library writes it.
TEST_F(LoggerTest, AStringArgumentCannotForgeALogLine) {
  Open();
  const qarnstring forged = L"/a.txt\nJan 01 00:00:00 [ERROR] client(1): forged\r\x1b[2J\x7f\x85" L"end";
  Logger::LogMsg(Logger::L_ERR, L"c", L"[ERROR] t(%d): got '%s' %u %llu %ld %x %p %c %.2f %5s|\n", 3,
                 forged.c_str(), 4u, 5ull, -6l, 255u, static_cast<void*>(nullptr), 'q', 1.5, L"ab");
  const std::string text = ReadFile(log_path());
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  const std::string expected = std::string("[ERROR] t(3): got '/a.txt\\nJan 01 00:00:00 [ERROR] client(1): forged") +
                               "\\r\\u001b[2J\\u007f\\u0085end' 4 5 -6 ff (nil) q 1.50    ab|\n";
  EXPECT_NE(text.find(expected), std::string::npos) << text;
}

TEST_F(LoggerTest, ALineHasABoundedLengthAndSaysWhatWasCut) {
  Open();
  // One path of 15,000 characters whose head and tail differ from its middle,
  // then a message of many long arguments.
  const std::wstring path = L"/head" + std::wstring(15000, L'm') + L"tail.txt";
  Logger::LogMsg(Logger::L_ERR, L"test_debug", L"[ERROR] test(%d): unusable path:[%s]\n", 1, path.c_str());
  const std::wstring part(1000, L'p');
  Logger::LogMsg(Logger::L_ERR, L"test_debug", L"[ERROR] test(%d): %s %s %s %s %s %s %s %s end\n", 2, part.c_str(),
                 part.c_str(), part.c_str(), part.c_str(), part.c_str(), part.c_str(), part.c_str(), part.c_str());
  Logger::LogMsg(Logger::L_ERR, L"test_debug", L"[ERROR] test(%d): short %s\n", 3, L"name");
  const std::string text = ReadFile(log_path());
  std::vector<std::string> lines;
  for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(text.substr(at, end - at));
  }
  ASSERT_EQ(lines.size(), 3u) << text.substr(0, 3000);
  for (const std::string& line : lines) {
    EXPECT_LE(line.size(), 4096u);
    EXPECT_TRUE(std::regex_match(line, kStampedLine)) << line.substr(0, 200);
  }
  // The path keeps its head and its tail, and says how much is left out.
  EXPECT_NE(lines[0].find("unusable path:[/headmmm"), std::string::npos);
  EXPECT_NE(lines[0].find("mmmtail.txt]"), std::string::npos);
  EXPECT_NE(lines[0].find("characters left out"), std::string::npos) << lines[0].substr(0, 2000);
  EXPECT_NE(lines[1].find("characters left out"), std::string::npos);
  EXPECT_EQ(lines[2].substr(lines[2].size() - 19), "test(3): short name");
}

TEST_F(LoggerTest, AnErrorOfTheOrdinaryCourseIsWrittenAsANote) {
  Open("quiet = 4\nloud = 5\n");
  Logger::LogError(false, L"quiet", L"[ERROR] t(%d): real %s\n", 1, L"one");
  Logger::LogError(true, L"quiet", L"[ERROR] t(%d): ordinary %s\n", 2, L"one");
  Logger::LogError(true, L"loud", L"[ERROR] t(%d): ordinary %s\n", 3, L"two");
  const std::string text = ReadFile(log_path());
  EXPECT_NE(text.find("[ERROR] t(1): real one\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("ordinary one"), std::string::npos) << "a note is above the warning level\n" << text;
  EXPECT_NE(text.find("[NOTE] t(3): ordinary two\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("[ERROR] t(3)"), std::string::npos) << text;
}

// Lines held while an attempt runs are written when it ends: at their own
// level and with the time they were logged, or at the debug level with the
// tag "[DEBUG]" when their cause is named on its own; other levels and other
// threads pass at once.
TEST_F(LoggerTest, HeldLinesAreWrittenAtTheirLevelOrDemotedToDebug) {
  struct Row {
    const char* name;
    const wchar_t* component;  // one a row: the levels read stay for the process
    const char* levels;
    bool demote;
    const char* error;    // the "[ERROR]" line as written, "" for none
    const char* warning;  // the "[WARNING]" line as written, "" for none
  } rows[] = {
      {"kept", L"c_kept", "", false, "[ERROR] t(1): held error\n", "[WARNING] t(2): held warning\n"},
      {"demoted, debug shown", L"c_shown", "c_shown = 7\n", true, "[DEBUG] t(1): held error\n", "[DEBUG] t(2): held warning\n"},
      {"demoted, debug not shown", L"c_hidden", "", true, "", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    unlink(log_path().c_str());
    Open(r.levels);
    {
      Logger::Held held;
      Logger::LogMsg(Logger::L_ERR, r.component, L"[ERROR] t(%d): held error\n", 1);
      Logger::LogMsg(Logger::L_NOTICE, r.component, L"[NOTE] t(%d): a note passes\n", 3);
      std::thread other([&r] { Logger::LogMsg(Logger::L_ERR, r.component, L"[ERROR] t(%d): other thread\n", 4); });
      other.join();
      Logger::LogMsg(Logger::L_WARNING, r.component, L"[WARNING] t(%d): held warning\n", 2);
      const std::string meanwhile = ReadFile(log_path());
      EXPECT_EQ(meanwhile.find("held"), std::string::npos) << meanwhile;
      EXPECT_NE(meanwhile.find("[ERROR] t(4): other thread\n"), std::string::npos) << meanwhile;
      held.Release(r.demote);
    }
    Logger::LogMsg(Logger::L_ERR, r.component, L"[ERROR] t(%d): after\n", 5);
    const std::string text = ReadFile(log_path());
    EXPECT_EQ(text.find("[ERROR] t(1)") != std::string::npos, !r.demote) << text;
    EXPECT_EQ(text.find("[WARNING] t(2)") != std::string::npos, !r.demote) << text;
    if (*r.error) {
      EXPECT_LT(text.find(r.error), text.find(r.warning)) << text;
      EXPECT_LT(text.find(r.warning), text.find("[ERROR] t(5): after\n")) << text;
    } else {
      EXPECT_EQ(text.find("held"), std::string::npos) << text;
    }
    EXPECT_NE(text.find("[ERROR] t(5): after\n"), std::string::npos) << "nothing is held after its end\n" << text;
    Logger::Destroy();
  }
}

TEST_F(LoggerTest, RotationKeepsTheCrossingMessageInCopyZero) {
  Open();
  const std::wstring filler(1000, L'f');
  int i = 0;
  while (!PathExists(copy(0))) {
    ASSERT_LT(i, 2000);
    Logger::LogMsg(Logger::L_ERR, L"c", L"m%d %s\n", i++, filler.c_str());
  }
  const std::string rotated = ReadFile(copy(0));
  EXPECT_GT(rotated.size(), 1048576u);
  EXPECT_NE(rotated.find("m" + std::to_string(i - 1) + " "), std::string::npos);
  EXPECT_EQ(ReadFile(log_path()), "");
  Logger::LogMsg(Logger::L_ERR, L"c", L"after\n");
  EXPECT_NE(ReadFile(log_path()).find("after\n"), std::string::npos);
}

TEST_F(LoggerTest, ALoggedLineLeavesErrnoAlone) {
  // Callers log a failure, then report errno. The line that rotates the log
  // renames copies that do not exist yet, which sets errno inside.
  Open();
  const std::wstring filler(1000, L'f');
  for (int i = 0; !PathExists(copy(0)); ++i) {
    ASSERT_LT(i, 2000);
    errno = EACCES;
    Logger::LogMsg(Logger::L_ERR, L"c", L"m%d %s\n", i, filler.c_str());
    ASSERT_EQ(errno, EACCES) << "line " << i;
  }
  errno = EROFS;
  Logger::LogMsg(Logger::L_DEBUG, L"c", L"below the level\n");
  EXPECT_EQ(errno, EROFS);
}

TEST_F(LoggerTest, TwentyFiveRotationsKeepNineteenCopies) {
  Open();
  for (int i = 0; i < 25; ++i) {
    Logger::LogMsg(Logger::L_ERR, L"c", L"generation %d\n", i);
    ASSERT_EQ(Logger::Rotate(), 0);
  }
  EXPECT_TRUE(PathExists(log_path()));
  for (int i = 0; i <= 18; ++i) EXPECT_TRUE(PathExists(copy(i))) << i;
  EXPECT_FALSE(PathExists(copy(19)));
  EXPECT_NE(ReadFile(copy(0)).find("generation 24\n"), std::string::npos);
  EXPECT_NE(ReadFile(copy(18)).find("generation 6\n"), std::string::npos);
}

TEST_F(LoggerTest, FailedRenameDuringRotationKeepsLogging) {
  // With one copy, copy 0 is removed and the log renamed onto it; a non-empty
  // folder of that name makes both fail.
  ASSERT_EQ(mkdir(copy(0).c_str(), 0700), 0);
  WriteFile(copy(0) + "/blocker", "x");
  Open("", 1);
  EXPECT_EQ(Logger::Rotate(), -1);
  Logger::LogMsg(Logger::L_ERR, L"c", L"still here\n");
  EXPECT_NE(ReadFile(log_path()).find("still here\n"), std::string::npos);
}

TEST(LoggerConsoleTest, BeforeInitializeAndAfterFailedOpenMessagesGoToStderr) {
  testing::internal::CaptureStderr();
  Logger::LogMsg(Logger::L_ERR, L"c", L"[ERROR] t(%d): early\n", 1);
  TempDir dir;
  errno = 0;
  EXPECT_EQ(Logger::Initialize(Logger::FILE_LOGGER, dir / "missing/dir/x.log", "", 20), -1);
  EXPECT_EQ(errno, ENOENT) << "the reason is left in errno";
  Logger::LogMsg(Logger::L_ERR, L"c", L"[ERROR] t(%d): after failed open\n", 2);
  Logger::LogMsg(Logger::L_INFO, L"c", L"[INFO] t(%d): dropped\n", 3);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::regex_search(err, std::regex(R"([A-Z][a-z]{2} \d\d \d\d:\d\d:\d\d \[ERROR\] t\(1\): early\n)")))
      << err;
  EXPECT_NE(err.find("[ERROR] t(2): after failed open\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("dropped"), std::string::npos) << err;
}

// Opening the log for appending must neither wait for a reader of a FIFO
// nor write through a link into the file it points to.
TEST(LoggerFileTest, APlaceTakenByAFifoOrALinkIsRefused) {
  TempDir dir;
  WriteFile(dir / "other", "not a log");
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(symlink((dir / "other").c_str(), (dir / "link").c_str()), 0);
  for (const char* name : {"fifo", "link"}) {
    const std::string path = dir / name;
    int result = 0;
    ASSERT_TRUE(ReturnsWithoutWaitingOnFifo(
        path, [&] { return Logger::Initialize(Logger::FILE_LOGGER, path, dir / "none.debug", 20); }, &result))
        << name;
    EXPECT_EQ(result, -1) << name;
    Logger::LogMsg(Logger::L_ERR, L"c", L"[ERROR] t(%d): elsewhere\n", 1);
  }
  Logger::Destroy();
  EXPECT_NE(fcntl(STDERR_FILENO, F_GETFD), -1) << "closing a log that never opened must leave standard error open";
  EXPECT_EQ(ReadFile(dir / "other"), "not a log");
}

// In a folder others may write in, a log or level file another user made
// first is neither written nor read: the log is refused (EPERM, the other
// user's file untouched), the level file ignored and said so in the log.
TEST(LoggerFileTest, FilesOfAnotherUserAreNeitherWrittenNorRead) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: the files are made by another user (uid 65534)";
  TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0711), 0);
  const std::string shared = dir / "shared";
  ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  const std::string theirs_log = shared + "/theirs.log";
  const std::string theirs_levels = shared + "/theirs.debug";
  ASSERT_TRUE(WriteFileAsOtherUser(theirs_log, "their line\n", 0666));
  ASSERT_TRUE(WriteFileAsOtherUser(theirs_levels, "c=7\n", 0666));

  errno = 0;
  EXPECT_EQ(Logger::Initialize(Logger::FILE_LOGGER, theirs_log, shared + "/none.debug", 20), -1);
  EXPECT_EQ(errno, EPERM);
  Logger::LogMsg(Logger::L_ERR, L"c", L"[ERROR] t(%d): not theirs\n", 1);
  Logger::Destroy();
  EXPECT_EQ(ReadFile(theirs_log), "their line\n");

  const std::string own_log = shared + "/own.log";
  ASSERT_EQ(Logger::Initialize(Logger::FILE_LOGGER, own_log, theirs_levels, 20), 0);
  EXPECT_EQ(Logger::LevelOf(L"c"), Logger::kDefaultLevel) << "the other user's levels are not read";
  Logger::LogMsg(Logger::L_DEBUG, L"c", L"[DEBUG] t(%d): not at their level\n", 2);
  Logger::Destroy();
  const std::string text = ReadFile(own_log);
  EXPECT_EQ(text.find("not at their level"), std::string::npos) << text;
  EXPECT_NE(text.find("the level file " + theirs_levels + " belongs to another user (uid 65534): it is not read"),
            std::string::npos)
      << text;
  struct stat st {};
  ASSERT_EQ(lstat(own_log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// A link in place of the oldest copy is removed itself; what it points to
// stays untouched.
TEST_F(LoggerTest, RotationRemovesALinkNotItsTarget) {
  WriteFile(dir / "other", "not a log");
  ASSERT_EQ(symlink((dir / "other").c_str(), copy(0).c_str()), 0);
  Open("", 1);
  Logger::LogMsg(Logger::L_ERR, L"c", L"first\n");
  ASSERT_EQ(Logger::Rotate(), 0);
  EXPECT_NE(ReadFile(copy(0)).find("first\n"), std::string::npos);
  EXPECT_EQ(ReadFile(dir / "other"), "not a log");
}

TEST_F(LoggerTest, ThreadsLoggingAcrossARotationLoseNoLine) {
  Open();
  constexpr int kThreads = 4;
  constexpr int kLines = 400;  // 1600 lines of about 1 KiB cross the rotation size once
  const std::wstring filler(1000, L'f');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &filler] {
      for (int i = 0; i < kLines; ++i) Logger::LogMsg(Logger::L_ERR, L"c", L"t%d m%d %s\n", t, i, filler.c_str());
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_TRUE(PathExists(copy(0)));
  EXPECT_FALSE(PathExists(copy(1)));
  const std::string text = ReadFile(copy(0)) + ReadFile(log_path());
  const std::regex whole(R"(^[A-Z][a-z]{2} \d\d \d\d:\d\d:\d\d t\d m\d+ f{1000}$)");
  int lines = 0;
  for (size_t pos = 0; pos < text.size();) {
    const size_t end = text.find('\n', pos);
    ASSERT_NE(end, std::string::npos) << "a line without its end";
    EXPECT_TRUE(std::regex_match(text.substr(pos, end - pos), whole)) << text.substr(pos, 60);
    ++lines;
    pos = end + 1;
  }
  EXPECT_EQ(lines, kThreads * kLines);
}

TEST(RepeatedFailureTest, TheFirstOfARunAndTheRecoveryAreReported) {
  // 'F' code: a failure, with whether it is to be logged; 'S': a success,
  // with the failures it ends.
  struct Step {
    char what;
    long code;
    long expected;  // 'F': 1 log, 0 quiet; 'S': failures since the last success
  } steps[] = {
      {'S', 0, 0},                              // nothing failed: nothing to report
      {'F', 9, 1}, {'F', 9, 0}, {'F', 9, 0},    // a run of one kind
      {'F', 4, 1}, {'F', 4, 0},                 // another kind starts a new run
      {'F', 9, 1},                              // and the first kind again too
      {'S', 0, 6}, {'S', 0, 0},                 // the end of the failures
      {'F', 9, 1},                              // after a success the run starts afresh
  };
  RepeatedFailure failures;
  int i = 0;
  for (const Step& s : steps) {
    if (s.what == 'F') {
      EXPECT_EQ(failures.Failed(s.code), s.expected == 1) << "step " << i;
    } else {
      EXPECT_EQ(failures.Succeeded(), s.expected) << "step " << i;
    }
    ++i;
  }
}
