// The connection's outgoing side: lines written at once when nothing waits, batches held and written
// together, the queue limit, and order across threads.
#include "assistant/internal/server/client.h"

#include <poll.h>
#include <sys/socket.h>

#include <map>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "assistant/internal/server/fakes_test.h"

namespace quornell::server::testing {
namespace {

// A client on one end of a socket pair; the test holds the other end. No writer task runs unless a test
// starts one, so what arrives was written by the thread that queued it.
class ClientFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    client_ = std::make_unique<Client>(Kind::kIME, base::UniqueFd(fds[0]), ctx_);
    peer_ = base::UniqueFd(fds[1]);
  }

  // Everything the socket holds now, without waiting.
  std::string available() {
    std::string out;
    char chunk[65536];
    for (;;) {
      ssize_t n = ::recv(peer_.get(), chunk, sizeof chunk, MSG_DONTWAIT);
      if (n <= 0) return out;
      out.append(chunk, size_t(n));
    }
  }

  base::Context ctx_ = base::Context::background().child();
  std::unique_ptr<Client> client_;
  base::UniqueFd peer_;
};

TEST_F(ClientFixture, LoneLineIsWrittenByTheQueuingThread) {
  client_->enqueue(R"({"t":"a"})");
  EXPECT_EQ(available(), "{\"t\":\"a\"}\n");
  client_->begin_batch();
  client_->end_batch();  // an empty batch writes nothing and leaves no batch open
  client_->enqueue(R"({"t":"b"})");
  EXPECT_EQ(available(), "{\"t\":\"b\"}\n");
}

TEST_F(ClientFixture, BatchHoldsLinesUntilItEndsOrIsFull) {
  client_->begin_batch();
  client_->enqueue("1");
  client_->enqueue("2");
  EXPECT_EQ(available(), "") << "held while the batch is open";
  client_->end_batch();
  EXPECT_EQ(available(), "1\n2\n");

  client_->begin_batch();
  std::string want;
  for (size_t i = 0; i + 1 < Client::kBatchLines; ++i) {
    client_->enqueue(std::to_string(i));
    want += std::to_string(i) + "\n";
  }
  EXPECT_EQ(available(), "");
  client_->enqueue("last");  // the batch is full: written without waiting for its end
  EXPECT_EQ(available(), want + "last\n");
  client_->enqueue("after");
  EXPECT_EQ(available(), "") << "the batch is still open";
  client_->end_batch();
  EXPECT_EQ(available(), "after\n");
  client_->end_batch();  // a second end does nothing
  client_->enqueue("alone");
  EXPECT_EQ(available(), "alone\n");
}

// A peer that reads nothing: the line that fills the socket is in flight, kQueueLines more wait, and the
// next one closes the client, with or without a batch open.
TEST_F(ClientFixture, QueueLimitIsTheSameInABatch) {
  for (bool batch : {false, true}) {
    SetUp();
    if (batch) client_->begin_batch();
    client_->enqueue(std::string(4 << 20, 'x'));  // more than the socket buffer takes
    for (size_t i = 0; i < Client::kQueueLines; ++i) client_->enqueue("w");
    EXPECT_FALSE(client_->closed()) << "batch " << batch;
    client_->enqueue("one too many");
    EXPECT_TRUE(client_->closed()) << "batch " << batch;
  }
}

// Two threads queue lines while a batch is open, some larger than the socket takes at once; the writer
// task and the queuing threads share the writing. Every line arrives whole and each thread's in order.
TEST_F(ClientFixture, BatchKeepsEachThreadsOrderAcrossWriters) {
  std::thread writer([this] { client_->run_writer(); });
  struct Stop {
    Client& client;
    std::thread& writer;
    ~Stop() {
      client.close();
      writer.join();
    }
  } stop{*client_, writer};
  constexpr int kEach = 24;  // both together stay below the queue's limit
  client_->begin_batch();
  auto sender = [&](char tag, size_t size) {
    for (int i = 0; i < kEach; ++i) client_->enqueue(tag + std::to_string(i) + ":" + std::string(size, tag));
  };
  std::thread small(sender, 's', 8);
  std::thread large(sender, 'l', 48 * 1024);
  small.join();  // queuing never waits for the peer, so both finish before anything is read
  large.join();
  client_->end_batch();
  base::LineReader reader(peer_.get(), 1 << 20);
  std::map<char, int> next = {{'s', 0}, {'l', 0}};
  for (int got = 0; got < 2 * kEach; ++got) {
    auto line = reader.read_line(base::Context::background().with_timeout(kPatience));
    ASSERT_TRUE(line.has_value()) << line.error().message();
    const char tag = line->front();
    const std::string head = tag + std::to_string(next[tag]++) + ":";
    EXPECT_EQ(*line, head + std::string(tag == 'l' ? 48 * 1024 : 8, tag));
  }
  EXPECT_FALSE(client_->closed());
}

}  // namespace
}  // namespace quornell::server::testing
