// A reload names another server while the daemon keeps connections open to
// the first: the next exchange goes to the new one.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sync-client.h"
#include "sync-server-fixture.h"
#include "test-support.h"

namespace {

// Upper bound for every WaitFor below; each wait ends as soon as its condition holds.
constexpr int kWaitMs = 60000;
// The control tool is used to listen for the daemon, request the reload and stop the daemon.
const std::string kClientctl = std::string(TOOLS_BIN_DIR) + "/clientctl/clientctl";

}  // namespace

TEST(ReloadBinaryTest, TheNextUploadAfterAReloadGoesToTheNewServer) {
  // Both grant a window far longer than the test.
  SyncServerProcess first({"--alive", "600"});
  SyncServerProcess second({"--alive", "600"});
  ASSERT_TRUE(first.running() && second.running());
  SyncClientProcess client(first.port(), "native_client=false\n");
  // Written before Start, so the daemon reads it when it starts.
  WriteFile(client.home() + "/state/log/tallowmere_c.debug", "sysinfo_mgr=7\n");
  // clientctl and the daemon get the same pipe directory and user, so they meet on the same
  // socket.
  const std::vector<std::string> env{"TALLOWMERE_PIPE_DIR=" + client.home() + "/state", "USERNAME=tester"};
  // listen keeps running; its output shows when it is ready and when the daemon has connected.
  Child listen({kClientctl, "listen"}, env);
  ASSERT_TRUE(WaitFor([&] { return listen.Output().find("listening on") != std::string::npos; }, kWaitMs))
      << listen.Output();
  client.Start(env);
  ASSERT_TRUE(WaitFor([&] { return listen.Output().find("daemon connected") != std::string::npos; }, kWaitMs))
      << client.Log();

  // This upload must reach the first server, so a connection to it is open before the reload.
  WriteFile(client.watch() + "/before.txt", "to the first server");
  ASSERT_TRUE(WaitFor([&] { return PathExists(first.root() + "/before.txt"); }, kWaitMs)) << client.Log();

  // Only `server` and `port` are read again.
  WriteFile(client.home() + "/client.conf", "watch=\"" + client.watch() + "\"\ndb_loc=\"" + client.db() +
                                                "\"\nserver=127.0.0.1\nport=" + std::to_string(second.port()) +
                                                "\nsession=test-session\nnative_client=false\n");
  // An exit code of 0 only shows the request was taken; the log line with the second port shows it
  // took effect.
  ASSERT_EQ(RunProgram({kClientctl, "reload"}, env).exit_code, 0);
  ASSERT_TRUE(WaitFor([&] { return client.Log().find("port: " + std::to_string(second.port())) != std::string::npos; },
                      kWaitMs))
      << client.Log();
  WriteFile(client.watch() + "/after.txt", "to the second server");
  // Waiting for the file on either server lets a wrong upload fail promptly instead of running out
  // the full wait.
  ASSERT_TRUE(WaitFor([&] { return PathExists(second.root() + "/after.txt") || PathExists(first.root() + "/after.txt"); },
                      kWaitMs))
      << client.Log();
  EXPECT_TRUE(PathExists(second.root() + "/after.txt")) << client.Log();
  EXPECT_FALSE(PathExists(first.root() + "/after.txt")) << "a connection kept from before the reload";
  // Stop through the control tool first; client.Stop then collects the daemon's exit code.
  EXPECT_EQ(RunProgram({kClientctl, "stop"}, env).exit_code, 0);
  EXPECT_EQ(client.Stop(), 0);
}
