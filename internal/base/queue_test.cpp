/*
 * Exercises the queue through the Sender and Receiver handles that MakeQueue returns: order,
 * capacity, closing, stopping and handle lifetime. Two rules run through the tests: a closed queue
 * still hands out what it holds before it ends, and Send fails once no Receiver is left. Where a
 * blocked call matters, one side runs on a second thread and blockedAs confirms the wait before
 * the test goes on.
 */
#include "internal/base/queue.hpp"

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace hovrel::base {
namespace {

using namespace std::chrono_literals;

// Waits until the queue shows the blocked calls wanted: a test acts on a
// blocked Send or Recv only once it is blocked.
template <class Handle>
bool blockedAs(const Handle& h, Waiters want) {
  // The 20 s limit turns a call that never blocks into a false result instead of an endless poll.
  for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
    if (h.Waiting() == want) return true;
    std::this_thread::yield();
  }
  return false;
}

TEST(QueueTest, SlowConsumerGetsEverythingInOrder) {
  auto [tx, rx] = MakeQueue<int>(2);
  EXPECT_EQ(rx.Capacity(), 2u);
  constexpr int kCount = 200;
  // The move makes the thread's closure the only owner of the Sender; a copy left in the test
  // would keep the queue open and the Recv loop below would never end.
  std::jthread producer([tx = std::move(tx)]() mutable {
    for (int i = 0; i < kCount; ++i) ASSERT_TRUE(tx.Send(i));
    // The Sender going away closes the queue.
  });
  std::vector<int> got;
  while (auto v = rx.Recv()) {
    got.push_back(*v);
    // Now and then the producer runs into the full queue and must wait.
    if (got.size() % 50 == 0 && got.size() + rx.Capacity() < kCount) {
      // At 150 received, 50 values remain and only 2 fit, so the producer has to block. At 200
      // nothing is left to send, and waiting for a blocked sender would time out; the size
      // condition rules that out.
      ASSERT_TRUE(blockedAs(rx, {.Senders = 1})) << "the producer never blocked";
    }
  }
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(got[i], i);
  EXPECT_TRUE(rx.Closed());
}

TEST(QueueTest, ClosedQueueDrainsThenEnds) {
  auto [tx, rx] = MakeQueue<std::string>(4);
  ASSERT_TRUE(tx.Send("a"));
  ASSERT_TRUE(tx.Send("b"));
  tx.Close();
  tx.Close();  // idempotent
  EXPECT_FALSE(tx.Send("c"));
  // Closed() on the Receiver means closed and drained, so it stays false while "a" and "b" are
  // queued.
  EXPECT_FALSE(rx.Closed());
  EXPECT_EQ(rx.Recv(), "a");
  EXPECT_EQ(rx.TryRecv(), "b");
  EXPECT_TRUE(rx.Closed());
  EXPECT_EQ(rx.Recv(), std::nullopt);
  // The long timeout shows that an ended queue answers without waiting for it.
  EXPECT_EQ(rx.RecvFor(1h), std::nullopt);
  EXPECT_EQ(rx.TryRecv(), std::nullopt);
}

TEST(QueueTest, EmptyOpenQueue) {
  auto [tx, rx] = MakeQueue<int>(1);
  EXPECT_EQ(rx.TryRecv(), std::nullopt);
  EXPECT_EQ(rx.RecvFor(1ms), std::nullopt);
  // An empty result alone does not tell an empty queue from an ended one; Closed() does.
  EXPECT_FALSE(rx.Closed());
}

TEST(QueueTest, SendAfterReceiverGoneFailsWithoutBlocking) {
  auto [tx, rx] = MakeQueue<int>(1);
  // Takes the only slot, so that a later Send would find no room.
  ASSERT_TRUE(tx.Send(1));
  { auto gone = std::move(rx); }
  // Full queue and no Receiver: must not block.
  EXPECT_FALSE(tx.Send(2));
  EXPECT_FALSE(tx.Send(3));
}

TEST(QueueTest, BlockedSendReleasedWhenReceiverGoes) {
  auto [tx, rx] = MakeQueue<int>(1);
  ASSERT_TRUE(tx.Send(1));
  // -1 means Send has not returned yet, 0 that it was refused, 1 that it was accepted.
  std::atomic<int> result{-1};
  std::jthread producer([&, tx = std::move(tx)]() mutable { result = tx.Send(2) ? 1 : 0; });
  ASSERT_TRUE(blockedAs(rx, {.Senders = 1})) << "the producer never blocked on the full queue";
  EXPECT_EQ(result.load(), -1);
  { auto gone = std::move(rx); }
  producer.join();
  EXPECT_EQ(result.load(), 0);
}

TEST(QueueTest, ReceiverCopiesKeepQueueAlive) {
  auto [tx, rx] = MakeQueue<int>(1);
  // Held in an optional so that reset() can drop this last Receiver in the middle of the test.
  std::optional<Receiver<int>> copy(rx);
  { auto gone = std::move(rx); }
  ASSERT_TRUE(tx.Send(7));
  EXPECT_EQ(copy->Recv(), 7);
  copy.reset();
  EXPECT_FALSE(tx.Send(8));
}

TEST(QueueTest, BlockedSendReleasedByClose) {
  auto [tx, rx] = MakeQueue<int>(1);
  ASSERT_TRUE(tx.Send(1));
  // The thread blocks on a copy while the test closes through tx: Close acts on the shared queue,
  // not just on one handle.
  Sender<int> other = tx;
  std::atomic<int> result{-1};
  std::jthread producer([&, other]() mutable { result = other.Send(2) ? 1 : 0; });
  ASSERT_TRUE(blockedAs(rx, {.Senders = 1})) << "the producer never blocked on the full queue";
  tx.Close();
  producer.join();
  EXPECT_EQ(result.load(), 0);
  // The 1 queued before Close is still delivered; the refused 2 never entered the queue.
  EXPECT_EQ(rx.Recv(), 1);
  EXPECT_EQ(rx.Recv(), std::nullopt);
}

TEST(QueueTest, ManyProducersDeliverEverything) {
  auto [tx, rx] = MakeQueue<int>(3);
  constexpr int kProducers = 4, kEach = 250;
  {
    std::vector<std::jthread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([p, tx = tx]() mutable {
        // Value ranges do not overlap, so dividing gives the producer back: producer 2 sends 505
        // for i = 5, and 505 / 250 is 2.
        for (int i = 0; i < kEach; ++i) ASSERT_TRUE(tx.Send(p * kEach + i));
      });
    }
    // This has to come before the Recv loop, which ends only when the last Sender is gone.
    tx = Sender<int>();  // only the producers' copies keep the queue open
    std::vector<int> got;
    std::vector<int> lastPerProducer(kProducers, -1);
    while (auto v = rx.Recv()) {
      got.push_back(*v);
      // Each producer's values arrive in the order it sent them.
      int& last = lastPerProducer[*v / kEach];
      EXPECT_LT(last, *v);
      last = *v;
    }
    std::sort(got.begin(), got.end());
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kProducers * kEach));
    // After sorting, 0 to 999 must appear once each, so a lost or repeated value shows up here.
    for (int i = 0; i < kProducers * kEach; ++i) EXPECT_EQ(got[i], i);
  }
}

TEST(QueueTest, RecvStopsOnRequest) {
  auto [tx, rx] = MakeQueue<int>(2);
  std::stop_source stop;
  // Stops only after Recv has blocked, so the test covers waking a waiting call and not just a
  // token checked on entry.
  std::jthread stopper([&] {
    EXPECT_TRUE(blockedAs(tx, {.Receivers = 1})) << "the consumer never blocked";
    stop.request_stop();
  });
  EXPECT_EQ(rx.Recv(stop.get_token()), std::nullopt);
  // A stopped consumer leaves queued values alone.
  ASSERT_TRUE(tx.Send(5));
  EXPECT_EQ(rx.Recv(stop.get_token()), std::nullopt);
  // A default stop_token can never be stopped, so this call takes the 5 that the stopped one left.
  EXPECT_EQ(rx.Recv(std::stop_token()), 5);
}

TEST(QueueTest, RecvForGetsLateValue) {
  auto [tx, rx] = MakeQueue<int>(1);
  std::jthread producer([tx = std::move(tx)]() mutable {
    EXPECT_TRUE(blockedAs(tx, {.Receivers = 1})) << "the consumer never waited";
    tx.Send(9);
  });
  EXPECT_EQ(rx.RecvFor(10s), 9);
}

TEST(QueueTest, MovedFromHandlesAreInert) {
  auto [tx, rx] = MakeQueue<int>(1);
  Sender<int> tx2 = std::move(tx);
  Receiver<int> rx2 = std::move(rx);
  EXPECT_FALSE(tx.Send(1));  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(rx.TryRecv(), std::nullopt);  // NOLINT(bugprone-use-after-move)
  // With one slot, this would block had the moved-from Send queued its 1.
  EXPECT_TRUE(tx2.Send(2));
  EXPECT_EQ(rx2.Recv(), 2);
}

}  // namespace
}  // namespace hovrel::base
