// The kept-alive connections and their pool, on loopback: against the test
// sync server and against scripted peers. Time comes from a test clock, so
// no test waits for a keep-alive window to pass.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "channel.h"
#include "connection-pool.h"
#include "error-code.h"
#include "proto-client.h"
#include "sync-server-fixture.h"
#include "test-support.h"
#include "wire-peer.h"

namespace {

constexpr uint32_t kStart = 1000000;

// The connection request a borrower sends, with session "s" (13 bytes), and
// the server's grant of a keep-alive window.
constexpr size_t kConnRequestSize = 13;
std::string Grant(uint32_t alive) {
  char hex[16];
  std::snprintf(hex, sizeof(hex), "%08X", alive);
  return Hex(std::string("6B0E93D1 03 0E 0000 01 01 1E ") + hex);
}

class ConnectionPoolTest : public ShortSliceTest<100> {
 protected:
  ConnectionClock Clock() {
    return [this] { return now.load(); };
  }

  // One connection request on `conn`'s channel; the grant is recorded.
  static int Exchange(Connection& conn) {
    uint32_t alive = 0;
    int rc = ProtoWriteConnRequest(conn.GetChannel(), L"s");
    if (rc == 0) rc = ProtoReadConnResponse(conn.GetChannel(), &alive);
    if (rc < 0) {
      conn.Drop();
      return rc;
    }
    conn.Update(alive);
    return alive == 0 ? ERR_IO : 0;
  }

  // The borrower's preparation: reuse a ready connection, else reconnect and
  // ask for a channel. `connects` counts the new TCP connections.
  static int MakeReady(Connection& conn, int port, std::atomic<int>* connects = nullptr) {
    if (conn.Ready()) return 0;
    if (connects) ++*connects;
    const int rc = conn.Connect("127.0.0.1", port);
    return rc != 0 ? rc : Exchange(conn);
  }

  std::atomic<uint32_t> now{kStart};
};

TEST_F(ConnectionPoolTest, LendsEachConnectionOnceInIndexOrder) {
  ConnectionPool pool(Clock());
  std::vector<Connection*> lent;
  for (int i = 0; i < 4; ++i) lent.push_back(pool.pop());
  for (int i = 0; i < 4; ++i) ASSERT_NE(lent[i], nullptr) << i;
  for (int i = 1; i < 4; ++i) EXPECT_EQ(lent[i], lent[0] + i) << "connection " << i << " lent out of order";
  EXPECT_EQ(pool.pop(), nullptr) << "a fifth borrower must get none";
  pool.push(nullptr);
  EXPECT_EQ(pool.Idle(), 0);
  EXPECT_EQ(pool.pop(), nullptr);

  // None of them is ready: each goes to the back, so they come out again in
  // the order they were returned.
  for (int i : {2, 0, 3, 1}) pool.push(lent[i]);
  for (int i : {2, 0, 3, 1}) EXPECT_EQ(pool.pop(), lent[i]);
}

TEST_F(ConnectionPoolTest, AConnectionIsNeverInThePoolTwice) {
  ConnectionPool pool(Clock());
  ConnectionPool other(Clock());
  Connection* a = pool.pop();
  Connection* stranger = other.pop();
  pool.push(a);
  pool.push(a);         // returned twice by mistake
  pool.push(stranger);  // not this pool's
  Connection stray;
  pool.push(&stray);
  EXPECT_EQ(pool.Idle(), 4);
  std::set<Connection*> seen;
  for (int i = 0; i < 4; ++i) seen.insert(pool.pop());
  EXPECT_EQ(seen.size(), 4u) << "one connection would be lent to two borrowers";
  EXPECT_EQ(seen.count(stranger), 0u);
  EXPECT_EQ(pool.pop(), nullptr);
  other.push(stranger);
}

TEST_F(ConnectionPoolTest, ReadinessFollowsTheKeepAliveWindow) {
  SyncServerProcess server({"--alive", "60"});
  ASSERT_TRUE(server.running()) << server.Output();
  const struct Row {
    const char* name;
    uint32_t granted;  // clock at the grant
    int64_t later;     // seconds after the grant
    bool ready;
  } rows[] = {
      {"right after the grant", kStart, 0, true},
      {"at the end of the window", kStart, 60, true},
      {"one second after the window", kStart, 61, false},
      {"clock set back before the grant", kStart, -1, false},
      {"the 32-bit clock wrapped inside the window", 0xFFFFFFF0u, 32, true},
      {"the 32-bit clock wrapped past the window", 0xFFFFFFF0u, 77, false},
  };
  for (const Row& r : rows) {
    now = r.granted;
    ConnectionPool pool(Clock());
    Connection* conn = pool.pop();
    ASSERT_EQ(MakeReady(*conn, server.port()), 0) << r.name;
    EXPECT_EQ(conn->AliveValue(), 60u);
    EXPECT_EQ(conn->LastAccess(), r.granted);
    now = static_cast<uint32_t>(r.granted + r.later);
    EXPECT_EQ(conn->Ready(), r.ready) << r.name;
    // A ready connection returns to the front, any other behind the three
    // idle ones.
    pool.push(conn);
    EXPECT_EQ(pool.pop() == conn, r.ready) << r.name;
  }
}

TEST_F(ConnectionPoolTest, NoGrantMeansNotReadyWhateverTheTime) {
  Connection conn([this] { return now.load(); });
  EXPECT_FALSE(conn.Ready()) << "a new connection";
  now = 0;
  EXPECT_FALSE(conn.Ready()) << "last access 0 at time 0";
  conn.Update(30);  // a grant without an open channel carries nothing
  EXPECT_FALSE(conn.Ready());
}

TEST_F(ConnectionPoolTest, AReadyConnectionIsUsedAgainWithoutAReconnect) {
  // The peer serves one TCP connection only: a reconnect would get no answer.
  LoopbackPeer peer([](RawEnd* c) {
    if (!c) return;
    for (int i = 0; i < 3; ++i) {
      if (c->Take(kConnRequestSize).size() != kConnRequestSize) return;
      c->Send(Grant(60));
    }
    c->Take(1);  // until the client closes
  });
  ConnectionPool pool(Clock());
  std::atomic<int> connects{0};
  Connection* first = pool.pop();
  ASSERT_EQ(MakeReady(*first, peer.port(), &connects), 0);
  ASSERT_EQ(Exchange(*first), 0);
  pool.push(first);

  now = kStart + 59;
  Connection* again = pool.pop();
  EXPECT_EQ(again, first) << "the live connection goes to the front";
  ASSERT_TRUE(again->Ready());
  ASSERT_EQ(MakeReady(*again, peer.port(), &connects), 0);
  EXPECT_EQ(Exchange(*again), 0) << "the kept-alive socket carries the next exchange";
  EXPECT_EQ(again->LastAccess(), kStart + 59) << "the answer restarts the window";
  EXPECT_EQ(connects.load(), 1);
  pool.push(again);
}

TEST_F(ConnectionPoolTest, AnExpiredConnectionIsReopened) {
  SyncServerProcess server({"--alive", "5"});
  ASSERT_TRUE(server.running()) << server.Output();
  ConnectionPool pool(Clock());
  std::atomic<int> connects{0};
  Connection* conn = pool.pop();
  ASSERT_EQ(MakeReady(*conn, server.port(), &connects), 0);
  pool.push(conn);
  now = kStart + 6;
  conn = pool.pop();
  EXPECT_FALSE(conn->Ready());
  ASSERT_EQ(MakeReady(*conn, server.port(), &connects), 0);
  EXPECT_EQ(connects.load(), 2);
  EXPECT_TRUE(conn->Ready());
  EXPECT_EQ(conn->LastAccess(), kStart + 6);
  pool.push(conn);
}

TEST_F(ConnectionPoolTest, ARefusedConnectionIsClosedAndGoesToTheBack) {
  const struct Row {
    const char* name;
    std::vector<std::string> options;
    int result;
  } rows[] = {
      {"granted no time", {"--alive", "0"}, ERR_IO},
      {"refused with a result", {"--result", ":connect=7"}, ERR_AUTH},
  };
  for (const Row& r : rows) {
    SyncServerProcess server(r.options);
    ASSERT_TRUE(server.running()) << server.Output();
    ConnectionPool pool(Clock());
    Connection* conn = pool.pop();
    EXPECT_EQ(MakeReady(*conn, server.port()), r.result) << r.name;
    EXPECT_FALSE(conn->GetChannel().IsOpen()) << r.name << ": the socket must not stay open";
    EXPECT_EQ(conn->AliveValue(), 0u) << r.name;
    EXPECT_EQ(conn->LastAccess(), 0u) << r.name;
    pool.push(conn);
    for (int i = 0; i < 3; ++i) EXPECT_NE(pool.pop(), conn) << r.name;
    EXPECT_EQ(pool.pop(), conn) << r.name;
  }
}

TEST_F(ConnectionPoolTest, AnIoFailureDropsTheConnection) {
  // Grants a channel, then closes the socket when the next request arrives.
  LoopbackPeer peer([](RawEnd* c) {
    if (!c || c->Take(kConnRequestSize).size() != kConnRequestSize) return;
    c->Send(Grant(60));
    c->Take(kConnRequestSize);
    c->Close();
  });
  ConnectionPool pool(Clock());
  Connection* conn = pool.pop();
  ASSERT_EQ(MakeReady(*conn, peer.port()), 0);
  EXPECT_EQ(Exchange(*conn), ERR_IO);
  EXPECT_FALSE(conn->Ready());
  EXPECT_FALSE(conn->GetChannel().IsOpen());
  pool.push(conn);
  EXPECT_NE(pool.pop(), conn) << "a dropped connection goes to the back";
  peer.Join();
}

TEST_F(ConnectionPoolTest, ANewConnectionStartsWithTheDefaultTimeout) {
  SyncServerProcess server({"--alive", "60"});
  ASSERT_TRUE(server.running()) << server.Output();
  Connection conn([this] { return now.load(); });
  const uint32_t initial = conn.GetChannel().GetTimeout();
  // An upload raised the wait and failed before any answer came.
  conn.GetChannel().SetTimeout(600);
  conn.Drop();
  ASSERT_EQ(MakeReady(conn, server.port()), 0);
  EXPECT_EQ(conn.GetChannel().GetTimeout(), initial) << "the next borrower's connect would wait up to 600 s";
  EXPECT_EQ(initial, 10u);
}

TEST_F(ConnectionPoolTest, AFailedConnectLeavesTheConnectionNotReady) {
  SyncServerProcess server({"--alive", "60"});
  ASSERT_TRUE(server.running()) << server.Output();
  Connection conn([this] { return now.load(); });
  ASSERT_EQ(MakeReady(conn, server.port()), 0);
  ASSERT_TRUE(conn.Ready());
  // Reconnecting ends the old grant even when the new connect fails.
  EXPECT_EQ(conn.Connect("127.0.0.1", UnusedPort()), ERR_IO);
  EXPECT_FALSE(conn.Ready());
  EXPECT_EQ(conn.AliveValue(), 0u);
  EXPECT_EQ(conn.Connect("not-an-address", 1), ERR_IO);
  EXPECT_FALSE(conn.Ready());
  // The local-socket form opens nothing: the exchange fails at once.
  EXPECT_EQ(conn.Connect(std::string("/tmp/no-such-socket")), 0);
  EXPECT_EQ(Exchange(conn), ERR_IO);
  EXPECT_FALSE(conn.Ready());
}

TEST_F(ConnectionPoolTest, ThreadsNeverShareAConnection) {
  SyncServerProcess server({"--alive", "60"});
  ASSERT_TRUE(server.running()) << server.Output();
  ConnectionPool pool(Clock());
  constexpr int kThreads = 6, kRounds = 25;
  std::atomic<bool> in_use[ConnectionPool::kSize] = {};
  Connection* base = nullptr;
  {
    // The connections lie in one array: their index identifies them.
    std::vector<Connection*> all;
    for (int i = 0; i < ConnectionPool::kSize; ++i) all.push_back(pool.pop());
    base = all[0];
    for (Connection* c : all) pool.push(c);
  }
  std::atomic<int> shared{0}, failures{0}, connects{0}, exchanges{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int done = 0; done < kRounds;) {
        Connection* conn = pool.pop();
        if (!conn) {
          std::this_thread::yield();
          continue;
        }
        const long index = conn - base;
        if (index < 0 || index >= ConnectionPool::kSize || in_use[index].exchange(true)) {
          ++shared;
        }
        int rc = MakeReady(*conn, server.port(), &connects);
        if (rc == 0) rc = Exchange(*conn);
        if (rc != 0) ++failures;
        ++exchanges;
        if (index >= 0 && index < ConnectionPool::kSize) in_use[index] = false;
        pool.push(conn);
        ++done;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(shared.load(), 0) << "a connection was lent to two borrowers at once";
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(exchanges.load(), kThreads * kRounds);
  EXPECT_LE(connects.load(), ConnectionPool::kSize) << "a live connection was reconnected";
  EXPECT_EQ(pool.Idle(), ConnectionPool::kSize);
}

TEST_F(ConnectionPoolTest, AConnectionItsServerClosedIsNotReady) {
  // The server grants a long window, then goes away (it stopped, say).
  LoopbackPeer peer([](RawEnd* c) {
    if (!c || c->Take(kConnRequestSize).size() != kConnRequestSize) return;
    c->Send(Grant(60));
  });
  ConnectionPool pool(Clock());
  Connection* conn = pool.pop();
  ASSERT_EQ(MakeReady(*conn, peer.port()), 0);
  peer.Join();  // the peer's end is closed
  EXPECT_TRUE(WaitFor([&] { return !conn->Ready(); }, 5000)) << "an exchange on it could only fail";
  pool.push(conn);
  EXPECT_NE(pool.pop(), conn) << "it goes to the back";
}

TEST_F(ConnectionPoolTest, AfterDropAllEveryConnectionConnectsAgain) {
  SyncServerProcess server({"--alive", "60"});
  ASSERT_TRUE(server.running()) << server.Output();
  ConnectionPool pool(Clock());
  std::atomic<int> connects{0};
  Connection* idle = pool.pop();
  Connection* lent = pool.pop();
  ASSERT_EQ(MakeReady(*idle, server.port(), &connects), 0);
  ASSERT_EQ(MakeReady(*lent, server.port(), &connects), 0);
  pool.push(idle);

  pool.DropAll();  // while `lent` is out
  EXPECT_FALSE(idle->Ready()) << "an idle connection is closed at once";
  EXPECT_FALSE(idle->GetChannel().IsOpen());
  EXPECT_TRUE(lent->Ready()) << "a borrower's exchange goes on";
  pool.push(lent);
  EXPECT_FALSE(lent->Ready()) << "closed when it comes back";
  EXPECT_FALSE(lent->GetChannel().IsOpen());

  // Connections opened after it are kept as before.
  Connection* fresh = pool.pop();
  ASSERT_EQ(MakeReady(*fresh, server.port(), &connects), 0);
  EXPECT_EQ(connects.load(), 3);
  pool.push(fresh);
  EXPECT_TRUE(fresh->Ready());
  EXPECT_EQ(pool.pop(), fresh);
  pool.push(fresh);
  EXPECT_EQ(pool.Idle(), ConnectionPool::kSize);
}

TEST_F(ConnectionPoolTest, DeletingThePoolClosesItsConnections) {
  std::atomic<bool> saw_rest{false}, saw_eof{false};
  LoopbackPeer peer([&](RawEnd* c) {
    if (!c || c->Take(kConnRequestSize).size() != kConnRequestSize) return;
    c->Send(Grant(60));
    // What the client queued last arrives, then the end of the stream (long
    // before the wait for more data would give up).
    saw_rest = c->Take(2, 3000) == "ab";
    const auto start = std::chrono::steady_clock::now();
    saw_eof = c->Take(1, 3000).empty() && std::chrono::steady_clock::now() - start < std::chrono::seconds(2);
  });
  auto pool = std::make_unique<ConnectionPool>(Clock());
  Connection* conn = pool->pop();
  ASSERT_EQ(MakeReady(*conn, peer.port()), 0);
  // The borrower's abort flag is gone before the pool closes the channel,
  // which flushes what is still queued: the flag must not be looked at then.
  auto flag = std::make_unique<int>(0);
  conn->GetChannel().SetFlag(flag.get());
  ASSERT_EQ(conn->GetChannel().Write("ab", 2), 0);
  pool->push(conn);
  flag.reset();
  ASSERT_EQ(pool->Idle(), 4);
  pool.reset();
  peer.Join();
  EXPECT_TRUE(saw_rest.load());
  EXPECT_TRUE(saw_eof.load()) << "the socket was left open";
}

}  // namespace
