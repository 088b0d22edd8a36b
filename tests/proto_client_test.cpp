// Client requests and responses against a scripted peer that checks the
// request bytes and answers with literal bytes.

#include "proto-client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "error-code.h"
#include "wire-peer.h"

namespace {

const char* const kMagic = "6B0E93D1";

// A response header with `cmd` (hexadecimal) and the result byte.
std::string Response(const std::string& cmd, const std::string& result) {
  return Hex(std::string(kMagic) + " 03 " + cmd + " 0000 01 " + result);
}

class ProtoClientTest : public ::testing::Test {
 protected:
  void SetUp() override { Channel::SetWaitSlice(50); }
  void TearDown() override { Channel::SetWaitSlice(3000); }
};

// ---- The connection test ----------------------------------------------------

struct TestConnOutcome {
  int rc = 1;
  int version = -1;
  qarnstring serial = L"serial?";
  qarnstring id = L"id?";
  std::string request;
};

TestConnOutcome RunTestConnection(const std::string& answer, bool close_after = true) {
  TestConnOutcome out;
  LoopbackPeer peer([&](RawEnd* conn) {
    ASSERT_NE(nullptr, conn);
    out.request = ToHex(conn->Take(8));
    conn->Send(answer);
    if (close_after) conn->Close();
  });
  out.rc = TMAPITestConnection("127.0.0.1", peer.port(), &out.version, out.serial, out.id);
  return out;
}

TEST_F(ProtoClientTest, ConnectionTestSendsABareHeaderAndReadsTheServer) {
  const TestConnOutcome r = RunTestConnection(Response("0B", "01") + Hex("1C 02  1B 0004 534E3100  1D 0004 49443100"));
  EXPECT_EQ("6B 0E 93 D1 03 0B 00 00", r.request);
  EXPECT_EQ(0, r.rc);
  EXPECT_EQ(2, r.version);
  EXPECT_EQ(L"SN1", r.serial);
  EXPECT_EQ(L"ID1", r.id);
}

TEST_F(ProtoClientTest, ConnectionTestRefusedByTheServerStoresNothing) {
  const TestConnOutcome r = RunTestConnection(Response("0B", "04"));
  EXPECT_EQ(ERR_USER, r.rc);
  EXPECT_EQ(-1, r.version);
  EXPECT_EQ(L"serial?", r.serial);
  EXPECT_EQ(L"id?", r.id);
}

TEST_F(ProtoClientTest, ConnectionTestCutAfterTheSerialKeepsTheSerialOnly) {
  const TestConnOutcome r = RunTestConnection(Response("0B", "01") + Hex("1C 03  1B 0004 534E3100  1D 00"));
  EXPECT_EQ(ERR_IO, r.rc);
  EXPECT_EQ(L"SN1", r.serial);
  EXPECT_EQ(-1, r.version);
  EXPECT_EQ(L"id?", r.id);
}

TEST_F(ProtoClientTest, ConnectionTestAnsweredForAnotherCommandIsAProtocolError) {
  const TestConnOutcome r = RunTestConnection(Response("0E", "01"));
  EXPECT_EQ(ERR_PROTO, r.rc);
}

TEST_F(ProtoClientTest, ConnectionTestToNobodyIsAnIoError) {
  int version = -1;
  qarnstring serial, id;
  EXPECT_EQ(ERR_IO, TMAPITestConnection("127.0.0.1", UnusedPort(), &version, serial, id));
  EXPECT_EQ(ERR_IO, TMAPITestConnection("127.0.0.1", 70000, &version, serial, id));
  EXPECT_EQ(-1, version);
}

TEST_F(ProtoClientTest, ConnectionTestToASilentServerTimesOut) {
  LoopbackPeer peer([](RawEnd* conn) {
    ASSERT_NE(nullptr, conn);
    conn->Take(8);
    conn->Take(1, 1500);  // silent until the client gives up and closes
  });
  int version = -1;
  qarnstring serial, id;
  EXPECT_EQ(ERR_TIMEOUT, TMAPITestConnection("127.0.0.1", peer.port(), &version, serial, id));
}

}  // namespace
