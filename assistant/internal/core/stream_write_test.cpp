// The stream write session: one chunk in flight, UTF-16 offsets and the acknowledgement checks.
#include "assistant/internal/core/stream_write.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quornell::core {
namespace {

// Stands in for the connection and records each message it accepts; with `up` false it refuses and
// records nothing. The function from fn() holds a pointer to this object, so a Wire must stay in
// place and outlive the session using it.
struct Wire {
  std::vector<proto::Msg> sent;
  bool up = true;
  WriteSendFn fn() {
    return [this](const proto::Msg& m) {
      if (!up) return false;
      sent.push_back(m);
      return true;
    };
  }
};

// Neighbouring fields get different values, such as revision 4 and generation 9, so that a mix-up
// in Begin would show.
StreamWriteParams params() {
  StreamWriteParams p;
  p.write_id = "w-1";
  p.grant_id = "g-1";
  p.draft_opaque = "cand";
  p.context_id = "ctx";
  p.edit_revision = 4;
  p.ime_gen = 9;
  p.mode = "live";
  p.expires_at = 123;
  return p;
}

// The ids repeat those of params(); with others HandleBegun would ignore the message and the
// session would stay in kBeginSent.
proto::Msg begun(bool ok, std::string reason = "") {
  proto::Msg m;
  m.t = "ime.write.begun";
  m.write_id = "w-1";
  m.grant_id = "g-1";
  m.ok = ok;
  m.reason = std::move(reason);
  return m;
}

// `units` is the running total since the begin. With nullopt the count is left out, which the
// session treats as a mismatch.
proto::Msg applied(uint64_t seq, std::optional<int64_t> units) {
  proto::Msg m;
  m.t = "ime.write.applied";
  m.write_id = "w-1";
  m.seq = seq;
  m.applied_utf16 = units;
  return m;
}

// A started session with the begin accepted.
struct Streaming {
  // Must be declared before the session: members are built in this order, and the session's
  // initializer calls wire.fn(). The begin is already in `sent` when a test starts, so the first
  // chunk is at index 1.
  Wire wire;
  StreamWriteSession s{params(), wire.fn()};
  Streaming() {
    EXPECT_TRUE(s.Begin());
    s.HandleBegun(begun(true));
  }
};

TEST(StreamWrite, Utf16LengthsCountAstralCodePointsTwiceAndBadBytesOnce) {
  EXPECT_EQ(utf16_length(""), 0);
  EXPECT_EQ(utf16_length("ab"), 2);
  EXPECT_EQ(utf16_length("你好"), 2);
  EXPECT_EQ(utf16_length("\xF0\x9F\x98\x80"), 2);  // U+1F600
  // The literal is split because "b" is a hex digit and would otherwise become part of the \xFF
  // escape.
  EXPECT_EQ(utf16_length("a\xFF" "b"), 3);
}

TEST(StreamWrite, BeginCarriesTheIdsAndAFailedSendEndsTheSession) {
  Wire wire;
  StreamWriteSession s(params(), wire.fn());
  ASSERT_TRUE(s.Begin());
  ASSERT_EQ(wire.sent.size(), 1u);
  const proto::Msg& b = wire.sent[0];
  EXPECT_EQ(b.t, "ime.write.begin");
  EXPECT_EQ(b.write_id, "w-1");
  EXPECT_EQ(b.grant_id, "g-1");
  EXPECT_EQ(b.context_id, "ctx");
  EXPECT_EQ(b.edit_revision, 4u);
  EXPECT_EQ(b.ime_gen, 9u);
  EXPECT_EQ(b.draft_id, "cand");
  EXPECT_EQ(b.expires_at, 123);
  EXPECT_EQ(b.mode, "live");
  EXPECT_FALSE(s.Begin());  // only once

  // With the wire down, Begin returns an error and the session is over, not left open for another
  // try.
  Wire down;
  down.up = false;
  StreamWriteSession lost(params(), down.fn());
  auto st = lost.Begin();
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::is(st.error(), kErrWriteStateInvalid));
  EXPECT_EQ(lost.Snapshot().state, StreamWriteState::kSendFailed);
  EXPECT_EQ(lost.Snapshot().stop_reason, "send_failed");
}

// Pieces queued behind a chunk in flight go together as the next chunk at the applied offset; an emoji
// counts two units; the finish follows the last acknowledgement.
TEST(StreamWrite, QueuedPiecesGoAsOneChunkAtTheAppliedOffset) {
  Streaming w;
  // "ab" finds nothing in flight and leaves at once as chunk 1; the three pieces after it must
  // wait for its acknowledgement.
  w.s.EnqueueText("ab");
  w.s.EnqueueText("c");
  w.s.EnqueueText("\xF0\x9F\x98\x80");
  w.s.EnqueueText("d");
  ASSERT_EQ(w.wire.sent.size(), 2u);  // begin, first chunk
  EXPECT_EQ(w.wire.sent[1].text, "ab");
  EXPECT_EQ(w.wire.sent[1].seq, 1u);
  EXPECT_EQ(w.wire.sent[1].offset_utf16, 0);
  w.s.HandleApplied(applied(1, 2));
  ASSERT_EQ(w.wire.sent.size(), 3u);
  EXPECT_EQ(w.wire.sent[2].t, "ime.write.append");
  EXPECT_EQ(w.wire.sent[2].text, "c\xF0\x9F\x98\x80" "d");
  EXPECT_EQ(w.wire.sent[2].seq, 2u);
  EXPECT_EQ(w.wire.sent[2].offset_utf16, 2);
  w.s.MarkSourceFinished("partial");
  EXPECT_EQ(w.wire.sent.size(), 3u);  // waits for the acknowledgement
  // Total 6 is the 2 units of "ab" plus 1 for "c", 2 for the emoji and 1 for "d".
  w.s.HandleApplied(applied(2, 6));
  ASSERT_EQ(w.wire.sent.size(), 4u);
  EXPECT_EQ(w.wire.sent[3].t, "ime.write.finish");
  EXPECT_EQ(w.wire.sent[3].seq, 2u);
  EXPECT_EQ(w.wire.sent[3].applied_utf16, 6);
  EXPECT_EQ(w.wire.sent[3].source_final, "partial");
  EXPECT_EQ(w.s.Snapshot().state, StreamWriteState::kFinished);
  EXPECT_EQ(w.s.Snapshot().applied_utf16, 6);
}

TEST(StreamWrite, FinishBeforeBegunSendsOneChunkThenFinishesAfterItsAck) {
  Wire wire;
  StreamWriteSession s(params(), wire.fn());
  ASSERT_TRUE(s.Begin());
  s.EnqueueText("he");
  s.EnqueueText("llo");
  s.MarkSourceFinished("complete");
  // The text and the end mark both wait, as the begin has no answer yet. Once it is accepted the
  // text goes first, and the finish needs the acknowledgement of all 5 units.
  ASSERT_EQ(wire.sent.size(), 1u);
  s.HandleBegun(begun(true));
  ASSERT_EQ(wire.sent.size(), 2u);
  EXPECT_EQ(wire.sent[1].text, "hello");
  s.HandleApplied(applied(1, 5));
  ASSERT_EQ(wire.sent.size(), 3u);
  EXPECT_EQ(wire.sent[2].t, "ime.write.finish");
  EXPECT_EQ(wire.sent[2].seq, 1u);
  EXPECT_EQ(wire.sent[2].source_final, "complete");
}

TEST(StreamWrite, AnEmptyFinishCarriesSequenceAndUnitsZero) {
  Streaming w;
  w.s.MarkSourceFinished("complete");
  ASSERT_EQ(w.wire.sent.size(), 2u);
  EXPECT_EQ(w.wire.sent[1].t, "ime.write.finish");
  EXPECT_EQ(w.wire.sent[1].seq, 0u);
  // Tells a count that was sent as zero from one that was left out.
  ASSERT_TRUE(w.wire.sent[1].applied_utf16.has_value());
  EXPECT_EQ(*w.wire.sent[1].applied_utf16, 0);
  // Nothing more happens once finished.
  w.s.EnqueueText("late");
  EXPECT_EQ(w.wire.sent.size(), 2u);
}

// Every acknowledgement that disagrees stops the write and tells the input method what was confirmed.
TEST(StreamWrite, DisagreeingAcknowledgementsStopTheWrite) {
  // The acknowledgements arrive while "ab" is in flight as chunk 1 with 2 units. `confirmed` is
  // the total the stop message must report, which leaves out the chunk in flight.
  struct Case {
    const char* name;
    std::vector<proto::Msg> acks;
    std::string reason;
    int64_t confirmed;
  };
  // A total of 3 fails because 0 + 2 was expected. In the repeated case the first acknowledgement
  // is right and confirms 2 units, so the second finds nothing in flight and the stop still
  // reports 2.
  const std::vector<Case> cases = {
      {"wrong total", {applied(1, 3)}, "offset_mismatch", 0},
      {"repeated ack", {applied(1, 2), applied(1, 2)}, "applied_mismatch", 2},
      {"other sequence", {applied(2, 2)}, "applied_mismatch", 0},
      {"no units", {applied(1, std::nullopt)}, "applied_mismatch", 0},
  };
  for (const Case& c : cases) {
    Streaming w;
    w.s.EnqueueText("ab");
    for (const auto& a : c.acks) w.s.HandleApplied(a);
    const auto snap = w.s.Snapshot();
    EXPECT_EQ(snap.state, StreamWriteState::kStopped) << c.name;
    EXPECT_EQ(snap.stop_reason, c.reason) << c.name;
    ASSERT_EQ(w.wire.sent.back().t, "ime.write.stop") << c.name;
    EXPECT_EQ(w.wire.sent.back().reason, c.reason) << c.name;
    EXPECT_EQ(w.wire.sent.back().applied_utf16, c.confirmed) << c.name;
  }
}

TEST(StreamWrite, RefusalsAndStopsWithoutAReasonGetTheirOwn) {
  {
    Wire wire;
    StreamWriteSession s(params(), wire.fn());
    ASSERT_TRUE(s.Begin());
    // Queued before the answer, so the refusal has text to discard; only the begin may have
    // reached the wire.
    s.EnqueueText("x");
    s.HandleBegun(begun(false));
    EXPECT_EQ(s.Snapshot().state, StreamWriteState::kStopped);
    EXPECT_EQ(s.Snapshot().stop_reason, "begin_rejected");
    EXPECT_EQ(wire.sent.size(), 1u);  // nothing sent after the refusal
  }
  {
    Streaming w;
    w.s.EnqueueText("abc");
    proto::Msg stop;
    stop.t = "ime.write.stop";
    stop.write_id = "w-1";
    // One of the three units of "abc" was applied, and the snapshot takes over this partial count.
    stop.applied_utf16 = 1;
    w.s.HandleStop(stop);
    const auto snap = w.s.Snapshot();
    EXPECT_EQ(snap.stop_reason, "ime_stopped");
    EXPECT_EQ(snap.applied_utf16, 1);
    EXPECT_EQ(w.wire.sent.size(), 2u);  // a stop from the input method is not answered
    w.s.HandleApplied(applied(1, 3));   // ended: unchanged
    EXPECT_EQ(w.s.Snapshot().stop_reason, "ime_stopped");
  }
  {
    Streaming w;
    w.s.EnqueueText("a");
    w.s.HandleApplied(applied(1, 1));
    // The connection drops only after a confirmed chunk, so the failure comes from sending an
    // append and not from Begin.
    w.wire.up = false;
    w.s.EnqueueText("b");
    EXPECT_EQ(w.s.Snapshot().state, StreamWriteState::kSendFailed);
    EXPECT_EQ(w.s.Snapshot().stop_reason, "send_failed");
  }
}

}  // namespace
}  // namespace quornell::core
