// A folder removed or moved on one side while the other side holds work in
// it that the server has not seen: two real daemons (or one daemon and a
// second client written by hand) against the real test sync server, once per
// protocol.

#include <gtest/gtest.h>

#include <stdio.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>

#include "proto-client.h"
#include "sync-client.h"
#include "sync-server-fixture.h"
#include "test-support.h"

namespace {

constexpr int kWaitMs = 60000;

std::string ProtoConf(int version) { return "proto_version=" + std::to_string(version) + "\nnative_client=false\n"; }

// The entries of `files` below folder `dir` ("x1/"), by their full relative path.
std::map<std::string, std::string> Below(const std::map<std::string, std::string>& files, const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& [path, content] : files) {
    if (path.rfind(dir, 0) == 0) out.emplace(path, content);
  }
  return out;
}

bool Holds(SyncClientProcess& c, const std::string& rel, const std::string& content) {
  const std::string p = c.watch() + "/" + rel;
  return WaitFor([&] { return PathExists(p) && ReadFile(p) == content; }, kWaitMs);
}

bool Recorded(SyncClientProcess& c, const std::map<std::string, std::string>& tree) {
  return WaitFor([&] {
    for (const auto& [rel, content] : tree) {
      if (c.RecordedSyncId("/" + rel) == 0) return false;
    }
    return true;
  }, kWaitMs);
}

void MakeTree(const std::string& root, const std::map<std::string, std::string>& tree) {
  for (const auto& [rel, content] : tree) {
    std::filesystem::create_directories(std::filesystem::path(root + "/" + rel).parent_path());
    WriteFile(root + "/" + rel, content);
  }
}

class FolderRemovalTest : public ::testing::TestWithParam<int> {
 protected:
  const std::string kProto = ProtoConf(GetParam());
  SyncServerProcess server;

  // The other computer removes `path` as one that has seen all of it.
  uint8_t RemoveAsOtherComputer(const std::string& path) {
    uint64_t newest = 0;
    if (!ReadServerSyncId(server.db(), &newest)) return 0;
    V3Connection other(server.port());
    return other.Remove(newest, path).code;
  }

  // `b` has uploaded `tree`, the server holds what `b` holds, and `b` has
  // pulled the events of its own uploads: only what comes later is new to it.
  void SettleTree(SyncClientProcess& b, const std::map<std::string, std::string>& tree) {
    MakeTree(b.watch(), tree);
    ASSERT_TRUE(Recorded(b, tree)) << b.Log();
    ASSERT_TRUE(WaitFor([&] { return FolderContents(server.root()) == FolderContents(b.watch()); }, kWaitMs));
    uint64_t server_id = 0;
    ASSERT_TRUE(ReadServerSyncId(server.db(), &server_id));
    ASSERT_TRUE(WaitFor([&] {
      uint64_t stored = 0;
      return b.ReadStoredSyncId(&stored) && stored >= server_id;
    }, kWaitMs)) << b.Log();
  }

  // `b`'s folder and the server's tree end holding `want`, with the same
  // folders (empty ones too).
  void ExpectEndsHolding(SyncClientProcess& b, const std::map<std::string, std::string>& want) {
    EXPECT_TRUE(WaitFor([&] { return FolderContents(b.watch()) == want; }, kWaitMs))
        << ::testing::PrintToString(FolderContents(b.watch())) << "\n" << b.Log();
    EXPECT_TRUE(WaitFor([&] { return FolderContents(server.root()) == want; }, kWaitMs))
        << ::testing::PrintToString(FolderContents(server.root()));
    EXPECT_TRUE(WaitFor([&] { return FolderEntries(b.watch()) == FolderEntries(server.root()); }, kWaitMs))
        << ::testing::PrintToString(FolderEntries(b.watch())) << "\n"
        << ::testing::PrintToString(FolderEntries(server.root()));
  }

  // `b`'s folder and the server's tree are empty, and `b` carried out every
  // server event.
  bool EmptyEverywhere(SyncClientProcess& b) {
    uint64_t server_id = 0, stored = 0;
    return FolderEntries(b.watch()).empty() && FolderEntries(server.root()).empty() &&
           ReadServerSyncId(server.db(), &server_id) && b.ReadStoredSyncId(&stored) && stored >= server_id;
  }
};

}  // namespace

// While B is down its user changes entries of three folders that A then
// removes or moves away: the edit, the new file and the file renamed inside
// the folder stay on B (with the folders above them), reach the server and
// A; what B held unchanged goes, and B's trash receives only that.
TEST_P(FolderRemovalTest, WorkInsideAFolderRemovedOnTheOtherSideStaysAndIsUploaded) {
  SyncClientProcess a{server.port(), kProto + "client=alpha\nsession=session-a\n"};
  SyncClientProcess b{server.port(), kProto + "client=beta\nsession=session-b\n"};
  a.Start();
  b.Start();
  const std::map<std::string, std::string> tree = {
      {"x1/keep.txt", "x1 keep"}, {"x1/old.txt", "x1 old"},   {"x1/sub/leaf.txt", "x1 leaf"},
      {"x2/keep.txt", "x2 keep"}, {"x2/sub/leaf.txt", "x2 leaf"},
      {"x3/keep.txt", "x3 keep"}, {"x3/a.txt", "x3 renamed"}, {"x3/sub/leaf.txt", "x3 leaf"},
  };
  MakeTree(a.watch(), tree);
  for (const auto& [rel, content] : tree) ASSERT_TRUE(Holds(b, rel, content)) << b.Log();
  ASSERT_TRUE(Recorded(b, tree)) << b.Log();

  ASSERT_EQ(b.Stop(), 0);
  const std::string edit = "beta's edit";
  const std::string fresh = "beta's new file";
  WriteFile(b.watch() + "/x1/old.txt", edit);
  WriteFile(b.watch() + "/x2/new.txt", fresh);
  ASSERT_EQ(rename((b.watch() + "/x3/a.txt").c_str(), (b.watch() + "/x3/b.txt").c_str()), 0);

  std::filesystem::remove_all(a.watch() + "/x1");
  ASSERT_EQ(rename((a.watch() + "/x2").c_str(), (a.watch() + "/x2-ren").c_str()), 0);
  std::filesystem::remove_all(a.watch() + "/x3");
  ASSERT_TRUE(WaitFor([&] {
    return !ReadServerObject(server.db(), "x1").exists && !ReadServerObject(server.db(), "x2").exists &&
           !ReadServerObject(server.db(), "x3").exists && ReadServerObject(server.db(), "x2-ren/sub/leaf.txt").exists;
  }, kWaitMs)) << a.Log();

  b.Start();
  const std::map<std::string, std::string> want_x2 = {{"x2/new.txt", fresh}};
  const std::map<std::string, std::string> want_x3 = {{"x3/b.txt", "x3 renamed"}};
  auto settled = [&](const std::string& root) {
    const auto files = FolderContents(root);
    // The edit, under its own name or (when its upload and the removal met
    // on the way) also as a conflict copy: every file left in x1 holds it.
    const auto x1 = Below(files, "x1/");
    bool only_edit = !x1.empty();
    for (const auto& [rel, content] : x1) only_edit = only_edit && content == edit;
    return only_edit && Below(files, "x2/") == want_x2 &&
           Below(files, "x3/") == want_x3 && files.count("x2-ren/keep.txt") && files.count("x2-ren/sub/leaf.txt");
  };
  EXPECT_TRUE(WaitFor([&] { return settled(b.watch()); }, kWaitMs))
      << "B's folder:\n" << ::testing::PrintToString(FolderContents(b.watch())) << "\n" << b.Log();
  EXPECT_TRUE(WaitFor([&] { return settled(server.root()); }, kWaitMs))
      << "server:\n" << ::testing::PrintToString(FolderContents(server.root()));
  EXPECT_TRUE(WaitFor([&] { return settled(a.watch()); }, kWaitMs))
      << "A's folder:\n" << ::testing::PrintToString(FolderContents(a.watch())) << "\n" << a.Log();
  EXPECT_TRUE(WaitFor([&] {
    const auto on_a = FolderContents(a.watch());
    return on_a == FolderContents(b.watch()) && on_a == FolderContents(server.root());
  }, kWaitMs));

  // B's trash holds what it had in step, never its user's work.
  for (const auto& [rel, content] : FolderContents(b.trash())) {
    EXPECT_NE(content, edit) << rel;
    EXPECT_NE(content, fresh) << rel;
    EXPECT_NE(content, "x3 renamed") << rel;
  }
  // Removals of a folder and of the entries in it meet on the same files:
  // whichever comes second finds its entry gone, which is no failure.
  for (const char* text : {"into the trash failed", "RemoveLocal: Failed to remove path"}) {
    EXPECT_EQ(b.Log().find(text), std::string::npos) << text << "\n" << b.Log();
  }
  const auto trashed = FolderContents(b.trash());
  for (const char* kept : {"x1 keep", "x1 leaf", "x3 keep", "x3 leaf"}) {
    bool found = false;
    for (const auto& [rel, content] : trashed) found = found || content == kept;
    EXPECT_TRUE(found) << kept << " not in B's trash:\n" << ::testing::PrintToString(trashed);
  }
}

// B runs: its user writes a new file into folder x just as the removal of x
// made on A arrives. The new file's upload waits at the server until B has
// applied the removal, so the removal meets the file every time.
TEST_P(FolderRemovalTest, ANewFileWrittenAsTheRemovalArrivesStays) {
  SyncClientProcess a{server.port(), kProto + "client=alpha\nsession=session-a\n"};
  SyncClientProcess b{server.port(), kProto + "client=beta\nsession=session-b\n"};
  a.Start();
  b.Start();
  const std::map<std::string, std::string> tree = {{"x/keep.txt", "keep"}, {"x/sub/leaf.txt", "leaf"}};
  MakeTree(a.watch(), tree);
  ASSERT_TRUE(Recorded(b, tree)) << b.Log();

  const std::string pull = "pull pause request";
  const std::string upload = "upload /x/new.txt pause request";
  server.SetFaults(pull + "\n" + upload + "\n");
  ASSERT_TRUE(WaitFor([&] { return server.FaultsPlayed(pull) >= 1; }, kWaitMs)) << server.Describe();
  std::filesystem::remove_all(a.watch() + "/x");
  ASSERT_TRUE(WaitFor([&] { return !ReadServerObject(server.db(), "x").exists; }, kWaitMs)) << a.Log();
  WriteFile(b.watch() + "/x/new.txt", "beta's new file");
  ASSERT_TRUE(WaitFor([&] { return server.FaultsPlayed(upload) >= 1; }, kWaitMs)) << b.Log();
  server.SetFaults(upload + "\n");  // B's pulls go on; the upload still waits
  ASSERT_TRUE(WaitFor([&] { return !PathExists(b.watch() + "/x/keep.txt"); }, kWaitMs)) << b.Log();
  server.SetFaults("");

  const std::map<std::string, std::string> want = {{"x/new.txt", "beta's new file"}};
  EXPECT_TRUE(WaitFor([&] { return FolderContents(b.watch()) == want; }, kWaitMs))
      << ::testing::PrintToString(FolderContents(b.watch())) << "\n" << b.Log();
  EXPECT_TRUE(WaitFor([&] { return FolderContents(server.root()) == want; }, kWaitMs))
      << ::testing::PrintToString(FolderContents(server.root()));
  EXPECT_TRUE(WaitFor([&] { return FolderContents(a.watch()) == want; }, kWaitMs))
      << ::testing::PrintToString(FolderContents(a.watch())) << "\n" << a.Log();
  for (const auto& [rel, content] : FolderContents(b.trash())) EXPECT_NE(content, "beta's new file") << rel;
  for (const std::string& root : {a.watch(), b.watch(), server.root()}) {
    EXPECT_TRUE(WaitFor([&] { return !PathExists(root + "/x/sub"); }, kWaitMs)) << root;
  }
}

// B moves folder x away while the server holds what another computer did
// in it (an edit, and a new file in a folder below) that B has not pulled
// yet: the server refuses the removal of x. B's own entries, which the
// other computer left as B had them, are then removed on the server one by
// one, and only the other computer's work stays in x, on every side.
TEST_P(FolderRemovalTest, AFolderRemovalTheServerRefusesKeepsOnlyTheOtherComputersWork) {
  SyncClientProcess b{server.port(), kProto + "client=beta\nsession=session-b\n"};
  b.Start();
  const std::map<std::string, std::string> tree = {
      {"x/keep.txt", "keep"}, {"x/other.txt", "other v1"}, {"x/sub/leaf", "leaf"}, {"x/sub2/deep.txt", "deep"}};
  ASSERT_NO_FATAL_FAILURE(SettleTree(b, tree));

  // B's pulls wait at the server, so the other computer's work reaches B
  // only after B's removal of x was refused.
  const std::string pause = "pull pause request";
  server.SetFaults(pause + "\n");
  ASSERT_TRUE(WaitFor([&] { return server.FaultsPlayed(pause) >= 1; }, kWaitMs)) << server.Describe();
  ASSERT_EQ(WriteAsOtherClient(server, "x/other.txt", "other v2"), SPROTO_RES_OK);
  ASSERT_EQ(WriteAsOtherClient(server, "x/sub2/new.txt", "new"), SPROTO_RES_OK);
  ASSERT_EQ(rename((b.watch() + "/x").c_str(), (b.watch() + "/z").c_str()), 0);
  ASSERT_TRUE(WaitFor([&] {
    return b.Log().find("Object '/x' on the server is modified, abort anyway") != std::string::npos;
  }, kWaitMs)) << b.Log();
  server.SetFaults("");

  std::map<std::string, std::string> want = {{"x/other.txt", "other v2"}, {"x/sub2/new.txt", "new"}};
  for (const auto& [rel, content] : tree) want["z/" + rel.substr(2)] = content;
  // B's folder x/sub went with its file; the folders holding the other
  // computer's work stay.
  ExpectEndsHolding(b, want);
  EXPECT_FALSE(PathExists(server.root() + "/x/sub"));
}

// As above, but the user makes x again while the removal the server will
// refuse waits there, and writes a file into it after the refusal. What B
// had in the old x and moved away stays away; the new x keeps the user's
// file and gets the other computer's work.
TEST_P(FolderRemovalTest, AFolderMadeAgainWhileItsRefusedRemovalWaitsGetsOnlyTheOtherComputersWork) {
  SyncClientProcess b{server.port(), kProto + "client=beta\nsession=session-b\n"};
  // The task manager tells when the new folder reached the worker that
  // holds the removal; the worker, when the removal was refused.
  WriteFile(b.home() + "/state/log/tallowmere_c.debug", "client_task_mgr_debug=7\nworker_debug=7\n");
  b.Start();
  const std::map<std::string, std::string> tree = {
      {"x/keep.txt", "keep"}, {"x/other.txt", "other v1"}, {"x/sub/leaf", "leaf"}, {"x/sub2/deep.txt", "deep"}};
  ASSERT_NO_FATAL_FAILURE(SettleTree(b, tree));

  const std::string pull = "pull pause request";
  const std::string remove = "remove /x pause request";
  server.SetFaults(pull + "\n" + remove + "\n");
  ASSERT_TRUE(WaitFor([&] { return server.FaultsPlayed(pull) >= 1; }, kWaitMs)) << server.Describe();
  ASSERT_EQ(WriteAsOtherClient(server, "x/other.txt", "other v2"), SPROTO_RES_OK);
  ASSERT_EQ(WriteAsOtherClient(server, "x/sub2/new.txt", "new"), SPROTO_RES_OK);
  ASSERT_EQ(rename((b.watch() + "/x").c_str(), (b.watch() + "/z").c_str()), 0);
  ASSERT_TRUE(WaitFor([&] { return server.FaultsPlayed(remove) >= 1; }, kWaitMs)) << b.Log() << server.Describe();
  // The new folder reaches the worker that holds the removal.
  ASSERT_EQ(mkdir((b.watch() + "/x").c_str(), 0755), 0);
  ASSERT_TRUE(WaitFor([&] { return b.Log().find("registry found for '/x'") != std::string::npos; }, kWaitMs))
      << b.Log();
  server.SetFaults(pull + "\n");
  ASSERT_TRUE(WaitFor([&] {
    return b.Log().find("Object '/x' on the server is modified, abort anyway") != std::string::npos;
  }, kWaitMs)) << b.Log();
  WriteFile(b.watch() + "/x/mine.txt", "mine");
  server.SetFaults("");

  std::map<std::string, std::string> want = {{"x/other.txt", "other v2"}, {"x/sub2/new.txt", "new"},
                                             {"x/mine.txt", "mine"}};
  for (const auto& [rel, content] : tree) want["z/" + rel.substr(2)] = content;
  ExpectEndsHolding(b, want);
  EXPECT_FALSE(PathExists(b.watch() + "/x/sub"));
}

// Another computer makes F/sub/s2.txt; B fetches the file (making F and
// F/sub for it) while its fetch of F itself waits at the server; F is then
// removed on the server. F goes from B with the file it was made for: no
// copy of it is kept aside, or sent back to the server.
TEST_P(FolderRemovalTest, AFolderMadeForAFetchedFileGoesWithItWhenRemovedBeforeItsOwnFetch) {
  SyncClientProcess b{server.port(), kProto + "client=beta\nsession=session-b\n"};
  const std::string hold = "download /F pause request";
  server.SetFaults(hold + "\n");
  b.Start();
  ASSERT_EQ(WriteAsOtherClient(server, "F/sub/s2.txt", "two"), SPROTO_RES_OK);
  ASSERT_TRUE(WaitFor([&] { return server.FaultsPlayed(hold) >= 1 && b.RecordedSyncId("/F/sub/s2.txt") != 0; },
                      kWaitMs))
      << b.Log() << server.Describe();

  ASSERT_EQ(RemoveAsOtherComputer("/F"), SPROTO_RES_OK);
  ASSERT_FALSE(ReadServerObject(server.db(), "F").exists);
  server.SetFaults("");

  EXPECT_TRUE(WaitFor([&] { return EmptyEverywhere(b); }, kWaitMs)) << ::testing::PrintToString(FolderEntries(b.watch())) << "\n"
               << ::testing::PrintToString(FolderEntries(server.root())) << "\n" << b.Log();
}

// Another computer makes F/sub/s2.txt. B fetches F, then its fetch of
// F/sub waits at the server, and so does the content of the file. Meanwhile
// F is removed on the server: the fetch of F/sub finds it gone while the
// file is still on its way, and the file's folder is made here only after
// that. The folder B made for the file is not sent back to the server as
// the user's own: F ends gone everywhere.
TEST_P(FolderRemovalTest, AFolderMadeForAFetchedFileIsNotSentBackAfterTheServerRemovedIt) {
  SyncClientProcess b{server.port(), kProto + "client=beta\nsession=session-b\n"};
  const std::string hold_folder = "download /F/sub pause request";
  const std::string hold_file = "download /F/sub/s2.txt pause content";
  server.SetFaults(hold_folder + "\n" + hold_file + "\n");
  b.Start();
  ASSERT_EQ(WriteAsOtherClient(server, "F/sub/s2.txt", std::string(64 * 1024, 'x')), SPROTO_RES_OK);
  ASSERT_TRUE(WaitFor([&] { return server.FaultsPlayed(hold_folder) >= 1 && server.FaultsPlayed(hold_file) >= 1; },
                      kWaitMs))
      << b.Log() << server.Describe();

  ASSERT_EQ(RemoveAsOtherComputer("/F"), SPROTO_RES_OK);
  // The fetch of F/sub finds it gone; only then does the file arrive.
  server.SetFaults(hold_file + "\n");
  ASSERT_TRUE(WaitFor([&] { return b.Log().find("Object /F/sub is removed") != std::string::npos; }, kWaitMs))
      << b.Log();
  server.SetFaults("");

  EXPECT_TRUE(WaitFor([&] { return EmptyEverywhere(b) && b.RecordedSyncId("/F/sub") == 0; }, kWaitMs)) << ::testing::PrintToString(FolderEntries(b.watch())) << "\n"
               << ::testing::PrintToString(FolderEntries(server.root())) << "\n" << b.Log() << server.Describe();
}

// The user makes folder F and removes it while the server has made it but
// its answer is held: the creation is not cut short by the removal (the
// folder would stay on the server unrecorded here, and come back at its
// report); F ends gone on both sides.
TEST_P(FolderRemovalTest, AFolderRemovedWhileTheAnswerToItsCreationWaitsEndsGone) {
  SyncClientProcess b{server.port(), kProto + "client=beta\nsession=session-b\n"};
  // The task manager tells when the removal reached the worker that holds F.
  WriteFile(b.home() + "/state/log/tallowmere_c.debug", "worker_debug=7\nclient_debug=7\nclient_task_mgr_debug=7\n");
  const std::string hold = "upload /F pause answer";
  server.SetFaults(hold + "\n");
  b.Start();
  ASSERT_TRUE(WaitFor([&] { return b.Log().find("main thread starts receiving events") != std::string::npos; },
                      kWaitMs))
      << b.Log();
  ASSERT_EQ(mkdir((b.watch() + "/F").c_str(), 0755), 0);
  ASSERT_TRUE(WaitFor([&] { return server.FaultsPlayed(hold) >= 1; }, kWaitMs)) << b.Log() << server.Describe();
  ASSERT_EQ(rmdir((b.watch() + "/F").c_str()), 0);
  ASSERT_TRUE(WaitFor([&] { return b.Log().find("registry found for '/F'") != std::string::npos; }, kWaitMs))
      << b.Log();
  server.SetFaults("");

  EXPECT_TRUE(WaitFor([&] { return EmptyEverywhere(b); }, kWaitMs))
      << ::testing::PrintToString(FolderEntries(b.watch())) << "\n"
      << ::testing::PrintToString(FolderEntries(server.root())) << "\n" << b.Log() << server.Describe();
}

// The user removes folder G; while the server's answer to that removal is
// held, the user makes G again with a new file, whose upload is answered
// (the server makes G again for it), and removes G once more. The records
// of that upload are not taken by the first removal's end: the second
// removal takes G and its file from the server, and nothing comes back.
TEST_P(FolderRemovalTest, AFolderRemovedAgainAfterAnUploadAnsweredWhileItsFirstRemovalWaitsEndsGone) {
  SyncClientProcess b{server.port(), kProto + "client=beta\nsession=session-b\n"};
  b.Start();
  const std::map<std::string, std::string> tree = {{"G/a.txt", "first"}};
  MakeTree(b.watch(), tree);
  ASSERT_TRUE(Recorded(b, tree)) << b.Log();
  ASSERT_TRUE(Recorded(b, {{"G", ""}})) << b.Log();

  const std::string hold = "remove /G pause answer";
  server.SetFaults(hold + "\n");
  std::filesystem::create_directories(b.home() + "/removed");
  ASSERT_EQ(rename((b.watch() + "/G").c_str(), (b.home() + "/removed/1").c_str()), 0);
  ASSERT_TRUE(WaitFor([&] { return server.FaultsPlayed(hold) >= 1; }, kWaitMs)) << b.Log() << server.Describe();
  MakeTree(b.watch(), {{"G/b.txt", "second"}});
  ASSERT_TRUE(Recorded(b, {{"G/b.txt", "second"}})) << b.Log() << server.Describe();
  ASSERT_EQ(rename((b.watch() + "/G").c_str(), (b.home() + "/removed/2").c_str()), 0);
  server.SetFaults("");

  EXPECT_TRUE(WaitFor([&] { return EmptyEverywhere(b) && b.RecordedSyncId("/G/b.txt") == 0; }, kWaitMs))
      << ::testing::PrintToString(FolderEntries(b.watch())) << "\n"
      << ::testing::PrintToString(FolderEntries(server.root())) << "\n" << b.Log() << server.Describe();
}

INSTANTIATE_TEST_SUITE_P(Protocols, FolderRemovalTest, ::testing::Values(1, 2, 3),
                         [](const ::testing::TestParamInfo<int>& p) { return "v" + std::to_string(p.param); });
