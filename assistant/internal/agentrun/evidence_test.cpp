/*
 * Exercises the evidence receiver over a real Unix socket, with a small client playing the
 * reporting peer. The fixture starts receivers in a temporary folder; each test sends frames,
 * reads acknowledgements where they matter, then calls finish() or close() and checks the outcome.
 * Covered are numbering across connections, protocol breaches, draining, refusing handlers, a
 * stalled reader and folder cleanup. Acknowledgements must be read in step with the frames,
 * because the client takes whatever line comes next as the answer.
 */
#include "assistant/internal/agentrun/evidence.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <filesystem>

#include "assistant/internal/agentrun/errors.h"
#include "shared/base/json.h"
#include "shared/testsupport/temp_dir.h"

namespace quornell::agentrun {
namespace {

using base::Json;
// Generous bound on each client operation, so that a hang ends as a test failure instead of
// blocking the run.
constexpr auto kWait = std::chrono::seconds(20);

// quornell-mcp's side of the socket.
class Client {
 public:
  explicit Client(const evidenceReceiver& rx) : nonce_(rx.nonce()) {
    auto fd = base::unix_connect(rx.path(), base::Context::background().with_timeout(kWait));
    EXPECT_TRUE(fd) << fd.error().message();
    if (fd) fd_ = std::move(*fd);
    // Allows lines of up to 64 MiB, twice the receiver's default limit for a frame.
    reader_ = std::make_unique<base::LineReader>(fd_.get(), 64 << 20);
  }
  Json frame(std::string kind, int64_t seq) const { return {{"nonce", nonce_}, {"kind", kind}, {"seq", seq}}; }
  void send(const Json& f) { sendRaw(base::write_canonical(f)); }
  void sendRaw(std::string_view line) {
    (void)base::write_line(fd_.get(), line, base::Context::background().with_timeout(kWait));
  }
  // The next acknowledgement, or the error that ended the connection.
  base::Result<Json> ack() {
    auto line = reader_->read_line(base::Context::background().with_timeout(kWait));
    if (!line) return base::fail(line.error());
    return base::parse_strict(*line);
  }
  void hello() {
    send(frame("hello", 0));
    ASSERT_TRUE(ack());
  }
  void call(int64_t seq, std::string name = "search_messages", Json args = Json::object()) {
    Json f = frame("call", seq);
    f["name"] = name;
    f["args"] = args;
    send(f);
  }
  void result(int64_t seq, Json payload) {
    Json f = frame("result", seq);
    f["payload"] = payload;
    send(f);
  }
  // True once the receiver has closed the connection without another acknowledgement.
  bool closedByServer() {
    // Reads a single line, so acknowledgements still pending must be consumed first; otherwise the
    // next one is taken for an answer and this returns false.
    auto a = ack();
    return !a && base::is(a.error(), base::kErrEOF);
  }
  // Closes only the sending direction. The receiver then sees the end of the stream and drops the
  // connection, while the client can still read what was sent before.
  void closeWrite() { ::shutdown(fd_.get(), SHUT_WR); }
  // Public so that a breach case can alter the nonce before the first frame is built.
  std::string nonce_;

 private:
  base::UniqueFd fd_;
  std::unique_ptr<base::LineReader> reader_;
};

class EvidenceTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir.ok()); }
  std::unique_ptr<evidenceReceiver> start(evidenceLimits limits = {}) {
    // Overrides the caller's drain value, so tests that leave a connection open wait about 200 ms
    // in finish() and not the default second.
    limits.drain = std::chrono::milliseconds(200);
    auto rx = evidenceReceiver::start(dir.path(), limits);
    EXPECT_TRUE(rx) << rx.error().message();
    return rx ? std::move(*rx) : nullptr;
  }
  // Wraps the payload as {"safe": payload}, which lets a test tell the projection in the
  // acknowledgement from the payload it sent.
  static evidenceHandlers relayNumbered() {
    return {.relay = [](const contextpack::ToolRead& r) -> base::Result<contextpack::ToolRead> {
      contextpack::ToolRead out = r;
      out.SafePayload = {{"safe", r.Payload}};
      return out;
    }};
  }
  testsupport::TempDir dir{"agentrun-ev-"};
};

TEST_F(EvidenceTest, ReadsOfTwoConnectionsFormOneList) {
  auto rx = start();
  ASSERT_TRUE(rx);
  struct stat st {};
  ASSERT_EQ(::lstat(rx->path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(std::filesystem::path(rx->dir()).filename().string().starts_with("evidence-"));
  // 32 random bytes written as hexadecimal give 64 characters.
  EXPECT_EQ(rx->nonce().size(), 64u);
  int guarded = 0;
  evidenceHandlers h = relayNumbered();
  // Counts its runs and lets every step through. Hello, call and seal frames bypass the guard, so
  // the total at the end equals the three results.
  h.guard = [&guarded](const contextpack::ReleaseStep& step) {
    ++guarded;
    return step();
  };
  rx->setHandlers(h);
  {
    Client c(*rx);
    c.send(c.frame("hello", 0));
    auto hello = c.ack();
    ASSERT_TRUE(hello);
    EXPECT_EQ(base::write_canonical(*hello), R"({"nonce":")" + rx->nonce() + R"(","kind":"ack","seq":0})");
    for (int seq = 1; seq <= 2; ++seq) {
      c.call(seq);
      auto callAck = c.ack();
      ASSERT_TRUE(callAck);
      // A call's acknowledgement carries no payload; the projection comes only with the result.
      EXPECT_FALSE(callAck->contains("payload"));
      c.result(seq, {{"n", seq}});
      auto resultAck = c.ack();
      ASSERT_TRUE(resultAck);
      EXPECT_EQ((*resultAck)["payload"], Json({{"safe", {{"n", seq}}}}));
    }
  }
  {
    // The first client left without a seal, which the receiver treats as an ordinary end of
    // connection. This one starts again at seq 1, yet its read becomes the third in the list.
    Client c(*rx);
    c.hello();
    c.call(1, "get_message_context", {{"id", "m"}});
    ASSERT_TRUE(c.ack());
    c.result(1, {{"n", 3}});
    ASSERT_TRUE(c.ack());
    Json seal = c.frame("seal", 0);
    // A seal is matched by its calls count, so it is accepted without a seq.
    seal.erase("seq");
    seal["calls"] = 1;
    c.send(seal);
    // Without this the receiver would keep waiting for more lines after the seal, and the check
    // below would run into the client's timeout.
    c.closeWrite();
    EXPECT_TRUE(c.closedByServer());  // the seal gets no acknowledgement
  }
  auto reads = rx->finish();
  ASSERT_TRUE(reads) << reads.error().message();
  ASSERT_EQ(reads->size(), 3u);
  EXPECT_EQ((*reads)[0].Name, "search_messages");
  EXPECT_EQ((*reads)[2].Name, "get_message_context");
  EXPECT_EQ((*reads)[2].Args, Json({{"id", "m"}}));
  EXPECT_EQ((*reads)[1].Payload, Json({{"n", 2}}));
  EXPECT_EQ(guarded, 3);
}

TEST_F(EvidenceTest, BreachesEndTheReceiver) {
  struct Case {
    const char* what;
    std::function<void(Client&)> run;  // after the hello unless said otherwise
  } cases[] = {
      {"nonce one digit off",
       [](Client& c) {
         // Swaps the digit for a different one whatever it was, so the nonce is wrong in every
         // run.
         c.nonce_[5] = c.nonce_[5] == '0' ? '1' : '0';
         c.send(c.frame("hello", 0));
       }},
      {"nonce in upper case",
       [](Client& c) {
         for (char& ch : c.nonce_) ch = char(std::toupper(static_cast<unsigned char>(ch)));
         // A nonce made of decimal digits alone would be unchanged by upper-casing, so it is
         // spoiled another way to keep the case a real mismatch.
         if (c.nonce_.find_first_of("ABCDEF") == std::string::npos) c.nonce_[0] = 'G';
         c.send(c.frame("hello", 0));
       }},
      {"call before hello", [](Client& c) { c.call(1); }},
      {"hello with seq 1", [](Client& c) { c.send(c.frame("hello", 1)); }},
      {"first call seq 2",
       [](Client& c) {
         c.hello();
         c.call(2);
       }},
      {"long tool name",
       [](Client& c) {
         c.hello();
         // The receiver adds the prefix itself, so a name that already has it ends up with the
         // prefix twice and matches no allowed tool.
         c.call(1, "mcp__quornell__search_messages");
       }},
      {"unknown tool",
       [](Client& c) {
         c.hello();
         c.call(1, "delete_messages");
       }},
      {"call without args",
       [](Client& c) {
         c.hello();
         // The frame is built by hand because the call() helper fills in args on its own.
         Json f = c.frame("call", 1);
         f["name"] = "search_messages";
         c.send(f);
       }},
      {"repeated result",
       [](Client& c) {
         c.hello();
         c.call(1);
         (void)c.ack();
         c.result(1, 1);
         (void)c.ack();
         // Same number and payload as the accepted result; it is refused because that read is
         // already answered.
         c.result(1, 1);
       }},
      {"result without a call",
       [](Client& c) {
         c.hello();
         // No call was made, so connNext_ is still 1 and seq 1 lies outside the range that can be
         // answered.
         c.result(1, 1);
       }},
      {"second hello",
       [](Client& c) {
         c.hello();
         // Once the connection has had its hello, this kind matches no later branch of
         // acceptFrame() and falls through to the final refusal.
         c.send(c.frame("hello", 0));
       }},
      {"seal with an open call",
       [](Client& c) {
         c.hello();
         c.call(1);
         (void)c.ack();
         Json seal = c.frame("seal", 0);
         // The count is right, since one call was made, so the refusal comes from the missing
         // result and not from the number.
         seal["calls"] = 1;
         c.send(seal);
       }},
      {"frame after the seal",
       [](Client& c) {
         c.hello();
         Json seal = c.frame("seal", 0);
         seal["calls"] = 0;
         c.send(seal);
         // The seal is never acknowledged, so the next thing the client can read is the close
         // caused by this call.
         c.call(1);
       }},
      {"unknown kind",
       [](Client& c) {
         c.hello();
         c.send(c.frame("ping", 1));
       }},
      {"undecodable line",
       [](Client& c) {
         c.hello();
         c.sendRaw("not json");
       }},
      {"empty line",
       [](Client& c) {
         c.hello();
         c.sendRaw("");
       }},
  };
  for (const auto& tc : cases) {
    // Each case gets its own receiver, because one breach ends serving for good.
    auto rx = start();
    ASSERT_TRUE(rx);
    rx->setHandlers(relayNumbered());
    Client c(*rx);
    tc.run(c);
    // Waiting for the close also ensures that the breach was handled before finish() starts to
    // stop the receiver.
    EXPECT_TRUE(c.closedByServer()) << tc.what;
    auto reads = rx->finish();
    ASSERT_FALSE(reads) << tc.what;
    EXPECT_TRUE(base::is(reads.error(), ErrProtocol)) << tc.what;
  }
}

TEST_F(EvidenceTest, FinishNeedsAHelloAndEveryResult) {
  auto never = start();
  ASSERT_TRUE(never);
  // No client ever connects, so cancelling the accept ends the serving task, and the missing hello
  // alone makes this fail.
  auto none = never->finish();
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::is(none.error(), ErrProtocol));

  auto rx = start();
  ASSERT_TRUE(rx);
  Client c(*rx);
  c.hello();
  c.call(1);
  ASSERT_TRUE(c.ack());
  auto missing = rx->finish();  // the open connection is drained, then the read lacks its result
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::is(missing.error(), ErrProtocol));
}

TEST_F(EvidenceTest, IdleConnectionIsDrainedWithoutFailure) {
  auto rx = start();
  ASSERT_TRUE(rx);
  Client c(*rx);
  c.hello();
  c.call(1, "hybrid_search");
  ASSERT_TRUE(c.ack());
  // An empty array is still a payload; only an absent field would be refused.
  c.result(1, Json::array());
  ASSERT_TRUE(c.ack());
  // The read is cut off by the drain deadline, which is not recorded as a failure, so the answered
  // call is returned.
  auto reads = rx->finish();  // the client keeps its connection open
  ASSERT_TRUE(reads) << reads.error().message();
  EXPECT_EQ(reads->size(), 1u);
}

TEST_F(EvidenceTest, RefusalsOfVerifyAndGuardAndAStalledReaderFail) {
  struct Case {
    const char* what;
    evidenceHandlers handlers;
  } cases[] = {
      {"verify refuses", {.verify = [](const contextpack::ToolRead&) { return base::fail("contextpack: unproved"); }}},
      {"guard refuses",
       {.guard = [](const contextpack::ReleaseStep&) { return base::fail("contextpack: input changed"); }}},
      {"reader stalls",
       {.relay = [](const contextpack::ToolRead& r) -> base::Result<contextpack::ToolRead> {
         contextpack::ToolRead out = r;
         out.SafePayload = std::string(4 << 20, 'x');  // far beyond the socket's buffer
         return out;
       }}},
  };
  for (const auto& tc : cases) {
    // Shortens the wait for the stalled reader, whose 4 MiB acknowledgement cannot be written
    // while the client reads nothing.
    auto rx = start({.ackTimeout = std::chrono::milliseconds(200)});
    ASSERT_TRUE(rx);
    rx->setHandlers(tc.handlers);
    Client c(*rx);
    c.hello();
    c.call(1);
    ASSERT_TRUE(c.ack());
    c.result(1, 1);  // not read any further by the client
    // The result may still be unprocessed at this point; the drain time gives the receiver the
    // chance to read it and reach the handler.
    auto reads = rx->finish();
    ASSERT_FALSE(reads) << tc.what;
    EXPECT_TRUE(base::is(reads.error(), ErrProtocol)) << tc.what;
  }
}

TEST_F(EvidenceTest, CloseRemovesTheFolderAndLongPathsAreIsolation) {
  auto rx = start();
  ASSERT_TRUE(rx);
  const std::string folder = rx->dir();
  rx->close();
  // The second call finds closed_ set and returns, as does the one made later by the destructor.
  rx->close();
  EXPECT_FALSE(std::filesystem::exists(folder));

  // 90 characters plus 16 for the evidence folder and 10 for the socket name make 116 before the
  // parent path is counted, more than the 108 bytes a Linux socket address holds.
  const std::string deep = dir.file(std::string(90, 'd'));
  std::filesystem::create_directory(deep);
  auto tooLong = evidenceReceiver::start(deep);
  ASSERT_FALSE(tooLong);
  EXPECT_TRUE(base::is(tooLong.error(), ErrIsolation)) << tooLong.error().message();
  // The evidence folder is made before the path length is checked, so an empty parent shows that
  // start() removed it again.
  EXPECT_TRUE(std::filesystem::is_empty(deep));
}

}  // namespace
}  // namespace quornell::agentrun
