/*
 * Checks the rules for fields, records and events, the state filter, and the JSON body a record is
 * encoded to and decoded from. Most tests start from reply(), a finished record that passes
 * validRecord, and change a little of it, so that a refusal can be traced to that change. ev()
 * gives the bare event to which a test adds the fields its kind needs. The tests share no state
 * and can run in any order.
 */
#include "assistant/internal/history/record_rules.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "assistant/internal/history/errors.h"
#include "assistant/internal/history/record_json.h"

namespace quornell::history {
namespace {

using std::chrono::hours;

// A fixed instant, so results do not depend on the clock. The 250000000 nanoseconds add a quarter
// of a second, so encoded times carry a fraction.
base::Time t0() { return base::Time::from_unix(1700000000, 250000000); }

// Its parts refer to each other: the attempt names candidate c1 and the outbound entry names
// conversation "conv". The table below breaks these links one at a time, so keep them matching
// here. Name and NameSource stay empty together.
Record reply() {
  Record r;
  r.ID = "run-1";
  r.Order = 3;
  r.Revision = 9;
  r.Scope = "scope";
  r.ConversationID = "conv";
  r.ConversationKind = "direct";
  r.Trigger = "auto";
  r.TriggerSource = "new_message";
  r.StartedAt = t0();
  r.FinishedAt = t0().add(hours(1));
  r.State = "reply";
  r.Candidates = {Candidate{"c1", "hello <there>", t0(), t0().add(hours(24)), ""}};
  r.Attempts = {Attempt{"a1", "c1", t0(), "accepted"}};
  OutboundEntry e;
  e.At = t0();
  e.ConversationID = "conv";
  e.Purpose = "generate";
  e.Result = "accepted";
  e.InputTokens = 12;
  r.Outbound = {e};
  return r;
}

Event ev(std::string kind) {
  Event e;
  e.Kind = std::move(kind);
  e.ID = "run-1";
  return e;
}

TEST(HistoryRecord, FieldRules) {
  EXPECT_TRUE(identifier(std::string(128, 'x')));
  EXPECT_FALSE(identifier(std::string(129, 'x')));
  EXPECT_FALSE(identifier("a\nb"));
  EXPECT_FALSE(identifier(""));
  std::string four;
  // 512 code points of four bytes meet both limits of bounded(four, 512) exactly. One more "a"
  // makes 2049 bytes and 513 code points, over both.
  for (int i = 0; i < 512; ++i) four += "\xF0\x90\x8D\x88";  // 2048 bytes
  EXPECT_TRUE(bounded(four, 512));
  EXPECT_FALSE(bounded(four + "a", 512));
  // C0 AF is an overlong spelling of '/', so it is refused as ill-formed although it is short
  // enough.
  EXPECT_FALSE(bounded("\xC0\xAF", 512));
  EXPECT_TRUE(bounded("", 1));
}

TEST(HistoryRecord, RecordRulesTable) {
  struct Case {
    const char* name;
    std::function<void(Record&)> edit;
    bool valid;
  };
  // Cases that clear the candidates clear the attempts as well; a left-over attempt would name an
  // unknown candidate and make the record invalid for a second reason.
  const std::vector<Case> cases = {
      {"reply", [](Record&) {}, true},
      {"reply without candidates", [](Record& r) { r.Candidates.clear(), r.Attempts.clear(); }, false},
      {"no_reply with candidates", [](Record& r) { r.State = "no_reply"; }, false},
      {"name without source", [](Record& r) { r.Name = "Ann"; }, false},
      {"name with manual source", [](Record& r) { r.Name = "Ann", r.NameSource = "manual"; }, true},
      {"failed with reason",
       [](Record& r) { r.State = "failed", r.FailureReason = "model_failed", r.Candidates.clear(), r.Attempts.clear(); },
       true},
      {"no_reply with reason",
       [](Record& r) { r.State = "no_reply", r.FailureReason = "model_failed", r.Candidates.clear(), r.Attempts.clear(); },
       false},
      {"attempt of unknown candidate", [](Record& r) { r.Attempts[0].CandidateID = "c9"; }, false},
      {"attempt id twice", [](Record& r) { r.Attempts.push_back(r.Attempts[0]); }, false},
      {"candidate id twice", [](Record& r) { r.Candidates.push_back(r.Candidates[0]); }, false},
      {"seven candidates",
       [](Record& r) {
         // With c1 already present, c2 to c7 make seven, one over kMaxCandidates. The ids differ,
         // so the rule against repeated ids plays no part.
         for (int i = 2; i <= 7; ++i) r.Candidates.push_back(Candidate{"c" + std::to_string(i), "t", t0(), t0(), ""});
       },
       false},
      {"outbound of another conversation", [](Record& r) { r.Outbound[0].ConversationID = "other"; }, false},
      {"negative tokens", [](Record& r) { r.Outbound[0].OutputTokens = -1; }, false},
      {"bad trigger", [](Record& r) { r.Trigger = "timer"; }, false},
      {"bad kind", [](Record& r) { r.ConversationKind = "plan"; }, false},
      {"empty scope", [](Record& r) { r.Scope.clear(); }, false},
      {"expiry before creation", [](Record& r) { r.Candidates[0].ExpiresAt = t0().add(-hours(1)); }, false},
      {"text of 4001 runes", [](Record& r) { r.Candidates[0].Text = std::string(4001, 'x'); }, false},
      {"unknown invalid reason", [](Record& r) { r.Candidates[0].InvalidReason = "gone"; }, false},
  };
  for (const auto& c : cases) {
    // A fresh record for each case, so edits do not add up.
    Record r = reply();
    c.edit(r);
    EXPECT_EQ(validRecord(r), c.valid) << c.name;
  }
}

TEST(HistoryRecord, EventRules) {
  Event start;
  start.Kind = "start";
  start.ID = "run-1";
  start.Record = reply();
  // A start event passes with both numbers at 0 and is refused below once Order is 1.
  start.Record.Order = start.Record.Revision = 0;
  start.Record.State = "preparing";
  start.Record.FinishedAt = {};
  start.Record.Candidates.clear();
  start.Record.Attempts.clear();
  start.Record.Outbound.clear();
  EXPECT_TRUE(validEvent(start));
  start.Record.Order = 1;
  EXPECT_FALSE(validEvent(start));

  Event finish;
  finish.Kind = "finish";
  finish.ID = "run-1";
  finish.State = "reply";
  // validRecord, in contrast, refuses a candidate id that occurs twice, as the table above shows.
  finish.Candidates = {reply().Candidates[0], reply().Candidates[0]};  // repeats pass here
  EXPECT_TRUE(validEvent(finish));
  finish.Reason = "model_failed";
  EXPECT_FALSE(validEvent(finish));

  Event name = ev("name");
  name.Name = "Ann";
  // The same source is valid inside a record; it is the name event that refuses "manual" and
  // accepts "late".
  name.NameSource = "manual";
  EXPECT_FALSE(validEvent(name));
  name.NameSource = "late";
  EXPECT_TRUE(validEvent(name));
  Event inval = ev("invalidate");
  inval.CandidateID = "c1";
  EXPECT_FALSE(validEvent(inval));
  inval.Reason = "expired";
  EXPECT_TRUE(validEvent(inval));
  EXPECT_FALSE(validEvent(ev("poke")));

  // Starts from the name event, valid by now, and adds a State that this kind does not use:
  // ownedEvent must drop it and keep the name.
  Event full = name;
  full.State = "agent";
  Event owned = ownedEvent(full);
  EXPECT_EQ(owned.Name, "Ann");
  EXPECT_TRUE(owned.State.empty());
}

TEST(HistoryRecord, StateFilter) {
  Record r = reply();
  EXPECT_TRUE(matchesState("", r));
  // The filters overlap: this one record is found under both "generated" and "adopted".
  EXPECT_TRUE(matchesState("generated", r));
  EXPECT_TRUE(matchesState("adopted", r));
  EXPECT_FALSE(matchesState("no_draft", r));
  EXPECT_FALSE(matchesState("running", r));
  EXPECT_FALSE(matchesState("bogus", r));
  r.State = "interrupted";
  // The attempt on c1 stays, so validRecord would refuse this record; matchesState still answers,
  // here with both "failed" and "no_draft".
  r.Candidates.clear();
  EXPECT_TRUE(matchesState("failed", r));
  EXPECT_TRUE(matchesState("no_draft", r));
}

TEST(HistoryRecord, BodyRoundTripAndRefusals) {
  Record r = reply();
  std::string body = encodeRecord(r);
  // GeneratingAt was never set. It is written as the zero time and not left out, and has to read
  // back as zero.
  EXPECT_NE(body.find(R"("generatingAt":"0001-01-01T00:00:00Z")"), std::string::npos);
  EXPECT_NE(body.find(R"("text":"hello \u003cthere\u003e")"), std::string::npos);
  auto back = decodeRecord(body);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_TRUE(back->GeneratingAt.is_zero());
  EXPECT_EQ(encodeRecord(*back), body);

  Record empty = reply();
  empty.State = "no_reply";
  empty.Candidates.clear();
  empty.Attempts.clear();
  empty.Outbound.clear();
  // Empty lists are written as null, not as [].
  EXPECT_NE(encodeRecord(empty).find(R"("candidates":null,"attempts":null,"outbound":null)"), std::string::npos);

  std::string unknown = body;
  // Position 1 is just behind the opening brace, so the body stays well-formed and the unknown key
  // alone causes the refusal.
  unknown.insert(1, R"("extra":1,)");
  EXPECT_TRUE(base::is(decodeRecord(unknown).error(), ErrUnavailable));
  EXPECT_FALSE(decodeRecord(body + " {}"));
  std::string folded = body;
  // Bytes 1 to 4 are the key "id" with its quotes; keys must match in case too.
  folded.replace(1, 4, R"("ID")");
  EXPECT_FALSE(decodeRecord(folded));
  EXPECT_FALSE(decodeRecord(std::string(kMaxBodyBytes + 1, ' ')));
}

}  // namespace
}  // namespace quornell::history
