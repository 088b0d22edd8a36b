// The one-shot requests against the real test sync server on loopback.

#include <gtest/gtest.h>

#include "channel.h"
#include "error-code.h"
#include "proto-client.h"
#include "sync-server-fixture.h"

namespace {

class SyncServerTest : public ::testing::Test {
 protected:
  void SetUp() override { Channel::SetWaitSlice(100); }
  void TearDown() override {
    Channel::SetWaitSlice(3000);
    ProtoInit(3);
  }
};

TEST_F(SyncServerTest, AnswersTheConnectionTestWithItsIdentity) {
  SyncServerProcess server({"--server-id", "srv-7", "--serial", "SN-42"});
  ASSERT_TRUE(server.running()) << server.Output();
  int version = -1;
  qarnstring serial, id;
  ASSERT_EQ(0, TMAPITestConnection("127.0.0.1", server.port(), &version, serial, id));
  EXPECT_EQ(3, version);
  EXPECT_EQ(L"SN-42", serial);
  EXPECT_EQ(L"srv-7", id);
}

TEST_F(SyncServerTest, ScriptedRefusalOfTheConnectionTest) {
  SyncServerProcess server({"--result", ":test=4"});
  ASSERT_TRUE(server.running()) << server.Output();
  int version = -1;
  qarnstring serial, id;
  EXPECT_EQ(ERR_USER, TMAPITestConnection("127.0.0.1", server.port(), &version, serial, id));
  EXPECT_EQ(-1, version);
}

TEST_F(SyncServerTest, RefusesBadCommandLines) {
  const std::string bin = SyncServerProcess::Binary();
  EXPECT_EQ(2, RunProgram({bin}).exit_code);
  EXPECT_EQ(2, RunProgram({bin, "--listen", "127.0.0.1:70000", "--root", "/tmp/x"}).exit_code);
  EXPECT_EQ(2, RunProgram({bin, "--listen", "127.0.0.1:0"}).exit_code);
  EXPECT_NE(std::string::npos, RunProgram({bin}).out.find("usage: sync-server"));
}

}  // namespace
