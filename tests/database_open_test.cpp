// The daemon's three databases refuse to start on a file they cannot keep,
// and say why.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <sqlite3.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "file-event-db.h"
#include "file-status-db.h"
#include "test-support.h"
#include "utility.h"
#include "watch-info-db.h"

namespace {

struct Database {
  const char* name;
  const char* file;
  std::function<int(const qarnstring&, std::string*)> initialize;
};

const Database kDatabases[] = {
    {"file-status", "file-status.sqlite", [](const qarnstring& p, std::string* r) { return FileStatusDB::initialize(p, r); }},
    {"watch-info", "watch-info.sqlite", [](const qarnstring& p, std::string* r) { return WatchInfoDB::initialize(p, r); }},
    {"event", "event-db.sqlite",
     [](const qarnstring& p, std::string* r) {
       const int rc = FileEventDB::initialize(p, r);
       FileEventDB::destroy();  // the next open starts afresh
       return rc;
     }},
};

TEST(DatabaseOpenTest, AFolderInThePlaceOfTheFileIsRefusedWithSqlitesReason) {
  for (const Database& d : kDatabases) {
    TempDir dir;
    ASSERT_EQ(mkdir((dir / d.file).c_str(), 0700), 0);
    std::string reason;
    EXPECT_EQ(d.initialize(Utf8ToWide(dir / d.file), &reason), -1) << d.name;
    EXPECT_EQ(reason, "unable to open database file") << d.name;
    // The caller need not ask for the reason.
    EXPECT_EQ(d.initialize(Utf8ToWide(dir / d.file), nullptr), -1) << d.name;
  }
}

TEST(DatabaseOpenTest, AFileTheDaemonMayNotWriteIsRefused) {
  for (const Database& d : kDatabases) {
    TempDir dir;
    const std::string file = dir / d.file;
    ASSERT_EQ(d.initialize(Utf8ToWide(file), nullptr), 0) << d.name;
    // 0: refused as read-only; 1: opened; 2: refused for another reason;
    // 3: the file was still writable.
    const int outcome = AsOrdinaryUser(
        dir.path(), [&] { chmod(file.c_str(), 0444); },
        [&] {
          if (access(file.c_str(), W_OK) == 0) return 3;
          std::string reason;
          if (d.initialize(Utf8ToWide(file), &reason) == 0) return 1;
          return reason == "attempt to write a readonly database" ? 0 : 2;
        });
    EXPECT_EQ(outcome, 0) << d.name;
  }
}

}  // namespace

// A user interface (or any reader) that happens to read a database while the
// daemon starts holds it only for a moment: the start waits for it instead
// of ending with "database is locked".
TEST(DatabaseOpenTest, AReaderHoldingTheFileForAMomentDoesNotStopTheStart) {
  for (const Database& d : kDatabases) {
    TempDir dir;
    const std::string file = dir / d.file;
    sqlite3* reader = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &reader), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(reader, "CREATE TABLE IF NOT EXISTS other(x); BEGIN; SELECT * FROM other;", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    std::thread release([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      sqlite3_exec(reader, "COMMIT;", nullptr, nullptr, nullptr);
    });
    std::string reason;
    EXPECT_EQ(d.initialize(Utf8ToWide(file), &reason), 0) << d.name << ": " << reason;
    release.join();
    sqlite3_close(reader);
  }
}
