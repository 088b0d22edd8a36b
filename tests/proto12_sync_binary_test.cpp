// The real daemon with protocol 1 (a connection per request) and protocol 2
// (pooled, kept-alive connections), each against the real test sync server on
// loopback: one daemon alone, and two (A and B) keeping each other in step.
// Every test runs once per protocol.

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <vector>

#include "sync-client.h"
#include "sync-server-fixture.h"
#include "test-support.h"

namespace {

constexpr int kWaitMs = 60000;
// The configuration lines that select the protocol of the test.
std::string ProtoConf(int version) { return "proto_version=" + std::to_string(version) + "\nnative_client=false\n"; }

std::vector<std::string> NamesStartingWith(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (!d) return names;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name.rfind(prefix, 0) == 0) names.push_back(name);
  }
  closedir(d);
  return names;
}

class ProtoSyncTest : public ::testing::TestWithParam<int> {
 protected:
  const std::string kProto = ProtoConf(GetParam());

  bool ServerHolds(const std::string& rel, const std::string& content) {
    const std::string p = server.root() + "/" + rel;
    return WaitFor([&] { return PathExists(p) && ReadFile(p) == content; }, kWaitMs);
  }
  static bool Holds(SyncClientProcess& c, const std::string& rel, const std::string& content) {
    const std::string p = c.watch() + "/" + rel;
    return WaitFor([&] { return PathExists(p) && ReadFile(p) == content; }, kWaitMs);
  }
  static bool LogShows(SyncClientProcess& c, const std::string& text) {
    return WaitFor([&] { return c.Log().find(text) != std::string::npos; }, kWaitMs);
  }

  SyncServerProcess server;
};

class ProtoTwoWayTest : public ProtoSyncTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.running());
    a.Start();
    b.Start();
  }
  bool InStep() {
    return WaitFor([&] {
      const auto on_a = FolderContents(a.watch());
      return on_a == FolderContents(b.watch()) && on_a == FolderContents(server.root());
    }, kWaitMs);
  }

  SyncClientProcess a{server.port(), kProto + "client=alpha\nsession=session-a\n"};
  SyncClientProcess b{server.port(), kProto + "client=beta\nsession=session-b\n"};
};

}  // namespace

TEST_P(ProtoSyncTest, UploadsAWholeFileThenADelta) {
  SyncClientProcess client(server.port(), kProto);
  const std::string v1 = RandomBytes(256 * 1024, 11);
  ASSERT_EQ(mkdir((client.watch() + "/docs").c_str(), 0700), 0);
  WriteFile(client.watch() + "/docs/big.bin", v1);
  client.Start();
  ASSERT_TRUE(ServerHolds("docs/big.bin", v1)) << client.Log();
  ASSERT_TRUE(WaitFor([&] { return client.RecordedSyncId("/docs/big.bin") != 0; }, kWaitMs)) << client.Log();
  const uint64_t first = client.RecordedSyncId("/docs/big.bin");
  EXPECT_EQ(ReadServerObject(server.db(), "docs/big.bin").hash, Md4Of(client.watch() + "/docs/big.bin"));

  std::string v2 = v1;
  v2[100000] ^= 1;
  WriteFile(client.watch() + "/docs/big.bin", v2);
  ASSERT_TRUE(ServerHolds("docs/big.bin", v2)) << client.Log();
  ASSERT_TRUE(WaitFor([&] { return client.RecordedSyncId("/docs/big.bin") > first; }, kWaitMs)) << client.Log();
  EXPECT_NE(client.Log().find("PrepareFileBlock: delta is ready"), std::string::npos) << client.Log();
  EXPECT_EQ(ReadServerObject(server.db(), "docs/big.bin").hash, Md4Of(client.watch() + "/docs/big.bin"));
  EXPECT_EQ(client.Stop(), 0);
}

// Such a daemon could never synchronise: start-up ends, naming the cause,
// instead of failing at every attempt.
TEST_P(ProtoSyncTest, NativeClientIsRefusedAtStartUpSinceItCannotReachTheServer) {
  SyncClientProcess client(server.port(), "proto_version=" + std::to_string(GetParam()) + "\n");
  client.Start();
  EXPECT_EQ(client.Wait(kWaitMs), 255) << client.Output();
  EXPECT_NE(client.Output().find("protocol " + std::to_string(GetParam()) +
                                 " cannot reach the server as a native client (no local socket on this platform): "
                                 "set native_client = false, or proto_version = 3"),
            std::string::npos)
      << client.Output();
}

TEST_P(ProtoSyncTest, ARefusedUploadIsRetriedAndLandsOnceTheServerTakesIt) {
  server.Restart({"--result", "held.txt=7"});
  SyncClientProcess client(server.port(), kProto);
  WriteFile(client.watch() + "/held.txt", "kept safe");
  client.Start();
  ASSERT_TRUE(LogShows(client, "Retry ProcessEvent")) << client.Log();
  EXPECT_FALSE(ReadServerObject(server.db(), "held.txt").exists);
  server.Restart({});
  ASSERT_TRUE(ServerHolds("held.txt", "kept safe")) << client.Log();
  ASSERT_TRUE(WaitFor([&] { return client.RecordedSyncId("/held.txt") != 0; }, kWaitMs)) << client.Log();
  EXPECT_EQ(ReadFile(client.watch() + "/held.txt"), "kept safe");
  EXPECT_EQ(client.Stop(), 0);
}

// A link, a special file and a file over 1 GiB cannot be sent, and stay so
// at every try: each is warned of once, its later tries are notes.
TEST_P(ProtoSyncTest, APathThatCannotBeSentIsWarnedOfOnce) {
  SyncClientProcess client(server.port(), kProto);
  client.Start();
  const std::string w = client.watch();
  // Made once the watcher runs: the start-up rescan passes such paths by.
  WriteFile(w + "/watching.txt", "the watcher runs");
  ASSERT_TRUE(ServerHolds("watching.txt", "the watcher runs")) << client.Log();
  ASSERT_EQ(symlink("elsewhere", (w + "/link").c_str()), 0);
  ASSERT_EQ(mkfifo((w + "/pipe").c_str(), 0600), 0);
  // Made beside the folder and moved in whole: made in place, its empty
  // first state could be uploaded before it grows.
  const std::string made = client.home() + "/huge.bin";
  WriteFile(made, "");
  ASSERT_EQ(truncate(made.c_str(), (off_t{1} << 30) + 1), 0);  // sparse: costs no disk
  ASSERT_EQ(rename(made.c_str(), (w + "/huge.bin").c_str()), 0);
  auto lines = [&](const std::string& name, const std::string& tag) {
    const std::string what = "UploadLocal: File '" + w + "/" + name + "' cannot be uploaded";
    std::istringstream log(client.Log());
    int n = 0;
    for (std::string line; std::getline(log, line);) {
      if (line.find(what) != std::string::npos && (tag.empty() || line.find(tag) != std::string::npos)) ++n;
    }
    return n;
  };
  for (const char* name : {"link", "pipe", "huge.bin"}) {
    const std::string p = w + "/" + name;
    for (int tries = 1; tries <= 3; ++tries) {
      ASSERT_TRUE(WaitFor([&] { return lines(name, "") >= tries; }, kWaitMs)) << name << "\n" << client.Log();
      // Its times touched: the watcher reports it again, and it is tried again.
      ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), nullptr, AT_SYMLINK_NOFOLLOW), 0) << name;
    }
    EXPECT_EQ(lines(name, "[WARNING]"), 1) << name << "\n" << client.Log();
    EXPECT_GE(lines(name, "[NOTE]"), 2) << name << "\n" << client.Log();
  }
  EXPECT_FALSE(ReadServerObject(server.db(), "link").exists);
  EXPECT_FALSE(ReadServerObject(server.db(), "huge.bin").exists);
  EXPECT_EQ(client.Stop(), 0);
}

TEST_P(ProtoSyncTest, ServerDroppingMidTransferLosesNothing) {
  server.Restart({"--cut-after", "10"});
  SyncClientProcess client(server.port(), kProto);
  const std::string content = RandomBytes(64 * 1024, 12);
  WriteFile(client.watch() + "/cut.bin", content);
  client.Start();
  ASSERT_TRUE(LogShows(client, "Bad response")) << client.Log();
  EXPECT_FALSE(ReadServerObject(server.db(), "cut.bin").exists && client.RecordedSyncId("/cut.bin") != 0);
  server.Restart({});
  ASSERT_TRUE(ServerHolds("cut.bin", content)) << client.Log();
  ASSERT_TRUE(WaitFor([&] { return client.RecordedSyncId("/cut.bin") != 0; }, kWaitMs)) << client.Log();
  EXPECT_EQ(ReadFile(client.watch() + "/cut.bin"), content);
  EXPECT_EQ(client.Stop(), 0);
}

TEST_P(ProtoSyncTest, ConflictAnswerMakesAConflictCopyThatIsUploaded) {
  server.Restart({"--result", "clash.txt=9"});
  SyncClientProcess client(server.port(), kProto + "client=laptop\n");
  WriteFile(client.watch() + "/clash.txt", "my version");
  client.Start();
  ASSERT_TRUE(WaitFor([&] { return NamesStartingWith(client.watch(), "clash_laptop_").size() == 1; }, kWaitMs))
      << client.Log();
  const std::string copy = NamesStartingWith(client.watch(), "clash_laptop_")[0];
  EXPECT_EQ(ReadFile(client.watch() + "/" + copy), "my version");
  ASSERT_TRUE(ServerHolds(copy, "my version")) << client.Log();
  EXPECT_EQ(client.Stop(), 0);
}

TEST_P(ProtoTwoWayTest, ANewFileAndANewVersionReachTheOtherSide) {
  const std::string v1 = RandomBytes(200 * 1024, 13);
  ASSERT_EQ(mkdir((a.watch() + "/sub").c_str(), 0700), 0);
  WriteFile(a.watch() + "/sub/plan.bin", v1);
  ASSERT_TRUE(Holds(b, "sub/plan.bin", v1)) << b.Log();
  ASSERT_TRUE(WaitFor([&] { return a.RecordedSyncId("/sub/plan.bin") != 0; }, kWaitMs));
  std::string v2 = v1;
  v2[5000] ^= 1;
  WriteFile(a.watch() + "/sub/plan.bin", v2);
  ASSERT_TRUE(Holds(b, "sub/plan.bin", v2)) << b.Log();
  EXPECT_TRUE(InStep()) << a.Log() << b.Log();
}

TEST_P(ProtoTwoWayTest, RemovalsGoBothWays) {
  WriteFile(a.watch() + "/one.txt", "from a");
  WriteFile(b.watch() + "/two.txt", "from b");
  ASSERT_TRUE(Holds(b, "one.txt", "from a")) << b.Log();
  ASSERT_TRUE(Holds(a, "two.txt", "from b")) << a.Log();
  ASSERT_TRUE(WaitFor([&] { return a.RecordedSyncId("/two.txt") != 0 && b.RecordedSyncId("/one.txt") != 0; }, kWaitMs));
  ASSERT_EQ(unlink((a.watch() + "/one.txt").c_str()), 0);
  ASSERT_EQ(unlink((b.watch() + "/two.txt").c_str()), 0);
  ASSERT_TRUE(WaitFor([&] { return !PathExists(b.watch() + "/one.txt"); }, kWaitMs)) << b.Log();
  ASSERT_TRUE(WaitFor([&] { return !PathExists(a.watch() + "/two.txt"); }, kWaitMs)) << a.Log();
  EXPECT_EQ(ReadFile(b.trash() + "/one.txt"), "from a");
  EXPECT_EQ(ReadFile(a.trash() + "/two.txt"), "from b");
  EXPECT_TRUE(InStep());
  EXPECT_FALSE(ReadServerObject(server.db(), "one.txt").exists);
  EXPECT_FALSE(ReadServerObject(server.db(), "two.txt").exists);
}

TEST_P(ProtoTwoWayTest, EditsOnBothSidesKeepBothContents) {
  WriteFile(a.watch() + "/shared.txt", "first");
  ASSERT_TRUE(Holds(b, "shared.txt", "first")) << b.Log();
  ASSERT_TRUE(WaitFor([&] { return b.RecordedSyncId("/shared.txt") != 0; }, kWaitMs));
  ASSERT_EQ(b.Stop(), 0);
  WriteFile(b.watch() + "/shared.txt", "beta's edit");
  WriteFile(a.watch() + "/shared.txt", "alpha's edit");
  ASSERT_TRUE(ServerHolds("shared.txt", "alpha's edit")) << a.Log();
  b.Start();
  ASSERT_TRUE(InStep()) << b.Log();
  const auto files = FolderContents(a.watch());
  EXPECT_EQ(files.at("shared.txt"), "alpha's edit");
  EXPECT_EQ(ContentsStartingWith(files, "shared_beta_"), std::vector<std::string>{"beta's edit"})
      << "one conflict copy of B's edit";
}

// A download that finds the user's edit must keep it aside first; when that
// cannot be done, the event stops with the system error and the edit stays
// where it is, never replaced by the server's version. Two causes: a folder
// that takes no new names from the daemon (the download waits before it
// fetches anything, the folder and the reason named), and a name whose
// conflict copy would be too long (the rename fails; placing alone would
// succeed).
TEST_P(ProtoTwoWayTest, AnEditThatCannotBeRenamedAsideIsLeftInPlace) {
  struct Case {
    std::string dir;
    std::string name;
    bool lock;
  };
  const std::vector<Case> cases = {
      {"sub", "f.txt", true},
      {"long", std::string(240, 'n') + ".txt", false},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(mkdir((a.watch() + "/" + c.dir).c_str(), 0700), 0);
    WriteFile(a.watch() + "/" + c.dir + "/" + c.name, "v1");
  }
  for (const Case& c : cases) {
    const std::string rel = c.dir + "/" + c.name;
    ASSERT_TRUE(Holds(b, rel, "v1")) << b.Log();
    ASSERT_TRUE(WaitFor([&] { return b.RecordedSyncId("/" + rel) != 0; }, kWaitMs)) << b.Log();
  }
  ASSERT_EQ(b.Stop(), 0);
  for (const Case& c : cases) {
    WriteFile(b.watch() + "/" + c.dir + "/" + c.name, "b-edit");
    WriteFile(a.watch() + "/" + c.dir + "/" + c.name, "v2");
  }
  for (const Case& c : cases) ASSERT_TRUE(ServerHolds(c.dir + "/" + c.name, "v2")) << a.Log();

  // A line of B's log naming `name` and holding `text`.
  auto log_line = [&](const std::string& name, const char* text) {
    std::istringstream lines(b.Log());
    for (std::string line; std::getline(lines, line);) {
      if (line.find(name) != std::string::npos && line.find(text) != std::string::npos) return true;
    }
    return false;
  };
  // B runs as an ordinary user over its whole folder, which becomes that
  // user's own (a working folder of another user would not be used); a
  // locked folder takes no new names from it.
  const std::string b_home = b.watch().substr(0, b.watch().rfind('/'));
  auto lock = [&] {
    if (geteuid() == 0) {
      lchown(b_home.c_str(), 65534, 65534);
      for (const auto& e : std::filesystem::recursive_directory_iterator(b_home)) {
        lchown(e.path().c_str(), 65534, 65534);
      }
    }
    for (const Case& c : cases) {
      if (c.lock) chmod((b.watch() + "/" + c.dir).c_str(), 0555);
    }
    // A configuration file others may write is refused: root's, read-only.
    chmod((b.home() + "/client.conf").c_str(), 0644);
  };
  const int outcome = AsOrdinaryUser(b_home, lock, [&] {
    b.Start();
    int code = 0;
    for (size_t i = 0; i < cases.size() && code == 0; ++i) {
      const std::string& name = cases[i].name;
      const std::string full = b.watch() + "/" + cases[i].dir + "/" + name;
      const int base = 10 * static_cast<int>(i + 1);
      const char* named = cases[i].lock ? "Permission denied" : "rename failed";
      if (!WaitFor([&] { return log_line(name, named); }, kWaitMs)) {
        code = base + 1;
      } else if (!WaitFor([&] {
                   return ReadFile(full) != "b-edit" || log_line(name, "not yet done EXCEPTION... System error");
                 }, kWaitMs)) {
        code = base + 2;
      } else if (ReadFile(full) != "b-edit") {
        code = base + 3;
      }
    }
    if (b.Stop() != 0 && code == 0) code = 4;
    return code;
  });
  for (const Case& c : cases) {
    if (c.lock) chmod((b.watch() + "/" + c.dir).c_str(), 0700);
  }
  ASSERT_EQ(outcome, 0) << "case 10*(n+1) + 1: no failed rename or named cause, + 2: not stopped with the system error, "
                           "+ 3: edit replaced; 4: unclean stop\n"
                        << b.Log();
  for (const Case& c : cases) {
    EXPECT_EQ(FolderContents(b.watch() + "/" + c.dir), (std::map<std::string, std::string>{{c.name, "b-edit"}}));
    EXPECT_EQ(ReadFile(server.root() + "/" + c.dir + "/" + c.name), "v2");
    EXPECT_EQ(ReadFile(a.watch() + "/" + c.dir + "/" + c.name), "v2");
  }
}

INSTANTIATE_TEST_SUITE_P(Protocols, ProtoSyncTest, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int>& p) { return "v" + std::to_string(p.param); });
INSTANTIATE_TEST_SUITE_P(Protocols, ProtoTwoWayTest, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int>& p) { return "v" + std::to_string(p.param); });
