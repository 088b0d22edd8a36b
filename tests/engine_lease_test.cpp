// The connection lease: waiting for a connection while all are lent out,
// giving up when the borrower is stopped, returning the connection ready
// only after a complete exchange, and setting the channel's idle budget back
// on every way out. Real pool, real loopback connections, a test clock.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "connection-pool.h"
#include "lease.h"
#include "test-support.h"
#include "wire-peer.h"

namespace {

class LeaseTest : public ::testing::Test {
 protected:
  void SetUp() override { Lease::SetPollMs(2); }
  void TearDown() override { Lease::SetPollMs(50); }

  // Makes the pool's front connection an open one inside its keep-alive
  // window, as a completed exchange leaves it.
  Connection* ReadyFront(LoopbackPeer& peer) {
    Connection* conn = pool.pop();
    EXPECT_EQ(conn->Connect("127.0.0.1", peer.port()), 0);
    conn->Update(60);
    EXPECT_TRUE(conn->Ready());
    pool.push(conn);
    return conn;
  }

  std::atomic<uint32_t> now{5000000};
  ConnectionPool pool{[this] { return now.load(); }};
};

// A peer that holds the connection until the client closes it.
void HoldUntilClosed(RawEnd* end) {
  if (end) end->Take(1, 10000);
}

TEST_F(LeaseTest, WaitsWhileEveryConnectionIsLentAndTakesTheOneReturned) {
  std::vector<Connection*> lent;
  for (int i = 0; i < ConnectionPool::kSize; ++i) lent.push_back(pool.pop());
  int flag = 0;
  std::atomic<bool> started{false};
  std::atomic<Connection*> got{nullptr};
  std::thread borrower([&] {
    started = true;
    Lease lease(&pool, &flag);
    got = lease.get();
  });
  ASSERT_TRUE(WaitFor([&] { return started.load(); }, 5000));
  pool.push(lent[2]);
  borrower.join();
  EXPECT_EQ(got.load(), lent[2]) << "the borrower gave up instead of waiting for a connection";
  EXPECT_EQ(pool.Idle(), 1) << "the lease returned what it borrowed";
  for (Connection* c : lent) {
    if (c != lent[2]) pool.push(c);
  }
}

TEST_F(LeaseTest, GivesUpPromptlyWhenTheAbortFlagIsRaisedWhileWaiting) {
  std::vector<Connection*> lent;
  for (int i = 0; i < ConnectionPool::kSize; ++i) lent.push_back(pool.pop());
  int flag = 0;
  std::atomic<bool> started{false}, done{false};
  std::atomic<bool> got_one{true};
  std::thread borrower([&] {
    started = true;
    Lease lease(&pool, &flag);
    got_one = lease.get() != nullptr;
    done = true;
  });
  ASSERT_TRUE(WaitFor([&] { return started.load(); }, 5000));
  __atomic_store_n(&flag, 1, __ATOMIC_RELAXED);
  const bool gave_up = WaitFor([&] { return done.load(); }, 5000);
  EXPECT_TRUE(gave_up) << "the lease kept waiting after the abort flag was raised";
  if (!gave_up) pool.push(lent[0]);  // let the borrower finish
  borrower.join();
  EXPECT_FALSE(got_one.load());
  for (Connection* c : lent) {
    if (!gave_up && c == lent[0]) continue;
    pool.push(c);
  }
  EXPECT_EQ(pool.Idle(), ConnectionPool::kSize);
}

TEST_F(LeaseTest, OnlyAKeptExchangeReturnsTheConnectionReady) {
  struct Row {
    const char* name;
    bool keep;
    uint32_t alive;
    bool ready_after;
  } rows[] = {
      {"complete exchange, window granted", true, 30, true},
      {"complete exchange, the server closes", true, 0, false},
      {"an early return or a half-read message", false, 0, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    LoopbackPeer peer(HoldUntilClosed);
    Connection* conn = ReadyFront(peer);
    const uint32_t default_timeout = conn->GetChannel().GetTimeout();
    int flag = 0;
    {
      Lease lease(&pool, &flag);
      ASSERT_EQ(lease.get(), conn) << "the ready connection is lent first";
      EXPECT_EQ(conn->GetChannel().GetTimeout(), default_timeout);
      lease.channel().SetTimeout(600);  // raised for a long upload
      now += 5;
      if (r.keep) lease.Keep(r.alive);
    }
    EXPECT_EQ(conn->Ready(), r.ready_after);
    EXPECT_EQ(conn->GetChannel().IsOpen(), r.ready_after) << "a connection not kept must be closed";
    EXPECT_EQ(conn->GetChannel().GetTimeout(), default_timeout) << "the raised budget outlived the lease";
    EXPECT_EQ(pool.Idle(), ConnectionPool::kSize);
    Connection* next = pool.pop();
    EXPECT_EQ(next == conn, r.ready_after) << "only a ready connection goes to the front";
    pool.push(next);
    conn->Drop();
  }
}

}  // namespace
