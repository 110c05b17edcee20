/*
 * Checks the helpers of context assembly by calling them directly on small hand-built values, with
 * no data service or client process behind them. Messages sit on a minute scale that starts at one
 * fixed instant, so expected orders and cuts can be read off the minute numbers. Where the other
 * tests state their expected results by hand, the recent-line test compares the helper with a
 * plain second implementation over random windows. Several refusal cases spoil one thing in an
 * otherwise acceptable value, so that a failure points at a single rule.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "assistant/internal/contextpack/errors.h"
#include "assistant/internal/contextpack/item_json.h"
#include "assistant/internal/contextpack/item_rules.h"
#include "assistant/internal/contextpack/pack_ops.h"
#include "assistant/internal/contextpack/recovery.h"
#include "assistant/internal/contextpack/settings.h"
#include "assistant/internal/contextpack/summary.h"

namespace quornell::contextpack {
namespace {

using namespace std::chrono_literals;

// Minute 0 is 2024-01-01T00:00:00Z and T(2) lies 120 seconds later. Equal minutes give equal
// times, which is how the ordering tests make ties.
base::Time T(int minute) { return base::Time::from_unix(1'704'067'200 + minute * 60); }

// Makes a plain text line. Tests that need a picture or voice line set `NonText` and the voice
// evidence on the result themselves.
Line L(std::string id, int minute, std::string text, bool self = false) {
  Line l;
  l.ID = std::move(id);
  l.At = T(minute);
  l.Self = self;
  l.Text = std::move(text);
  return l;
}

TEST(ContextConfigHash, DefaultsAndAbsentSwitches) {
  config::ContextSettings s;
  s.recent_messages = 20;
  s.max_chars = 6000;
  // The hash is pinned as a literal, so a change to what is hashed, or how, shows up here even
  // when it is consistent within one build.
  EXPECT_EQ(ContextConfigHash(s), "2c93e4cf939534b7");
  // An unset switch counts as switched on: setting both to true must leave the hash as it was, or
  // equal effective settings would look different.
  s.related_history = true;
  s.cross_style = true;
  EXPECT_EQ(ContextConfigHash(s), "2c93e4cf939534b7");
  s.recent_messages = 21;
  EXPECT_NE(ContextConfigHash(s), "2c93e4cf939534b7");
}

TEST(ValidateSummary, CleansListsAndBoundsSize) {
  // Validation also normalises in place: version 0 becomes 1, text is trimmed, blank list entries
  // go. Of the seven topics the blank one is dropped first and the remaining six are cut to five,
  // so "f" is lost while the blank costs no place.
  ConversationSummary s;
  s.Version = 0;
  s.AnchorMsgID = "  m1 ";
  s.AnchorSentAt = T(0);
  s.ActiveTopics = {"a", " ", "b", "c", "d", "e", "f"};
  s.UserStyle.Tone = " calm ";
  ASSERT_TRUE(ValidateSummary(s));
  EXPECT_EQ(s.Version, 1);
  EXPECT_EQ(s.AnchorMsgID, "m1");
  EXPECT_EQ(s.ActiveTopics, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  EXPECT_EQ(s.UserStyle.Tone, "calm");

  // Has a good anchor but only blank facts, so nothing is left of its content after cleaning.
  ConversationSummary blank;
  blank.AnchorMsgID = "m1";
  blank.AnchorSentAt = T(0);
  blank.KeyFacts = {" ", ""};
  // Gets a real fact, which leaves the unsupported version 2 as its only fault. The next case
  // returns to version 1 and spoils only the anchor.
  ConversationSummary v2 = blank;
  v2.Version = 2;
  v2.KeyFacts = {"x"};
  ConversationSummary no_anchor = v2;
  no_anchor.Version = 1;
  no_anchor.AnchorMsgID = " ";
  for (ConversationSummary bad : {blank, v2, no_anchor}) {
    auto st = ValidateSummary(bad);
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::is(st.error(), ErrInvalidSummary));
  }
}

TEST(TrimRecentForSummary, KeepsAtLeastTheMinimum) {
  std::vector<Line> ten;
  for (int i = 0; i < 10; ++i) ten.push_back(L("m" + std::to_string(i), i, "t"));
  // Only m8 and m9 are newer than the anchor, which is fewer than six, so four older lines stay as
  // well and the result starts at m4.
  auto kept = trimRecentForSummary(ten, T(7), 6);  // 8 lines at or before the anchor
  ASSERT_EQ(kept.size(), 6u);
  EXPECT_EQ(kept.front().ID, "m4");
  // Seven lines, m3 to m9, are newer than minute 2. That already exceeds the minimum, so the
  // anchor alone decides the cut.
  EXPECT_EQ(trimRecentForSummary(ten, T(2), 6).front().ID, "m3");
  std::vector<Line> six(ten.begin(), ten.begin() + 6);
  // The anchor covers all six lines, yet none may go because the list is already at the minimum.
  EXPECT_EQ(trimRecentForSummary(six, T(9), 6).size(), 6u);
}

TEST(Truncate, DropsInItsOrderAndNeverPending) {
  // Each section has a different share of the total, so the limits below can stop the cutting
  // inside a chosen section.
  Pack p;
  p.Profile = {"rrrr", "pppp", "tttt", "taboo"};
  p.Cross = {Pair{"c1", "c1"}, Pair{"c2", "c2"}};
  p.Related = {L("r1", 1, "rr"), L("r2", 2, "rr")};
  p.Style = {"s1", "s2"};
  p.Recent = {L("a", 1, "aaaa"), L("b", 2, "bbbb")};
  p.Pending = {L("x", 3, std::string(30, 'x'))};

  Pack cut = p;
  size_t full = chars(p);  // 17 + 8 + 4 + 4 + 8 + 30 = 71
  // The limit is 67. One cross pair counts 4 characters, both halves included, so dropping one
  // pair is exactly enough and nothing after it is touched.
  truncate(cut, full - 4);
  EXPECT_EQ(cut.Cross.size(), 1u);
  EXPECT_EQ(cut.Related.size(), 2u);

  cut = p;
  truncate(cut, full - 10);  // all cross (8), then one related line
  EXPECT_TRUE(cut.Cross.empty());
  EXPECT_EQ(cut.Related.size(), 1u);
  EXPECT_EQ(cut.Style.size(), 2u);

  cut = p;
  truncate(cut, 10);  // pending alone is over: everything else goes, profile keeps its taboo
  EXPECT_TRUE(cut.Cross.empty() && cut.Related.empty() && cut.Style.empty() && cut.Recent.empty());
  EXPECT_EQ(cut.Profile, (config::Profile{"", "", "", "taboo"}));
  EXPECT_EQ(cut.Pending.size(), 1u);

  // A manual pack has no pending lines here. Its recent lines count 8 against a limit of 5, so
  // "aaaa" goes and the remaining 4 characters fit.
  Pack manual;
  manual.Manual = true;
  manual.Recent = {L("a", 1, "aaaa"), L("own", 2, "mine", true)};
  truncate(manual, 5);
  ASSERT_EQ(manual.Recent.size(), 1u);  // the user's own last line is kept when it fits alone
  EXPECT_EQ(manual.Recent[0].ID, "own");
  // The same line of 4 characters is over a limit of 3, so being the user's own does not save it.
  truncate(manual, 3);
  EXPECT_TRUE(manual.Recent.empty());
}

// Both forms: reading a document, and taking the strings out of one of its own.
TEST(DecodeItem, ReadsFieldsAndNullMeansAbsent) {
  // The text and the hash are long enough not to fit a usual small-string buffer, so taking them
  // really moves heap storage. The null members must come out as if they were missing.
  Json v = Json::parse(R"({"text":"a text longer than a short string","sender":{"senderName":"Alice"},
    "sortSeq":7,"title":null,"fromSelf":null,"recalled":true,"messageKind":"text","conversationId":"c1",
    "ref":{"messageIdentityId":"m1","messageVersionId":"v1","contentHash":"sha256:0123456789abcdef0123456789"},
    "sentAt":"2024-01-01T00:00:00Z","media":null})");
  for (bool take : {false, true}) {
    SCOPED_TRACE(take);
    // The taking form gets a temporary copy, so `v` is still whole for the next round and for the
    // list below.
    auto it = take ? DecodeItem(Json(v)) : DecodeItem(v);
    ASSERT_TRUE(it) << it.error().message();
    EXPECT_EQ(it->text, "a text longer than a short string");
    EXPECT_EQ(it->messageKind, "text");
    EXPECT_EQ(it->conversationId, "c1");
    EXPECT_EQ(it->sender.senderName, "Alice");
    EXPECT_EQ(it->sortSeq, 7);
    EXPECT_TRUE(it->recalled);
    EXPECT_TRUE(it->title.empty());
    // Null must stay "unknown" here; reading it as false would claim that someone else sent the
    // message.
    EXPECT_FALSE(it->fromSelf.has_value());
    EXPECT_FALSE(it->media.has_value());
    EXPECT_EQ(it->sentAt, base::Time::from_unix(1'704'067'200));
    EXPECT_EQ(it->ref, (MessageRef{"m1", "v1", "sha256:0123456789abcdef0123456789"}));
  }
  auto list = DecodeItems(Json{{"items", Json::array({v, v})}});
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].text, "a text longer than a short string");
}

// The recent lines as they were first made: a line for every item kept, sorted, then cut from the front.
std::vector<Line> RecentByLines(const std::vector<Item>& window, const std::set<std::string>& pending,
                                const std::string& anchor_sender, size_t keep) {
  std::vector<Line> out;
  for (const Item& it : window) {
    if (isSystemNotice(it) || pending.contains(it.ref.messageIdentityId)) continue;
    out.push_back(LineOfItem(it, SelfOf(it, anchor_sender)));
  }
  // Stability matters: lines of equal time keep their window order, and that decides which of them
  // fall to the cut at the front.
  std::stable_sort(out.begin(), out.end(), [](const Line& a, const Line& b) { return a.At < b.At; });
  // The size test keeps the end iterator inside the vector. With `keep` 0 the whole list is
  // erased.
  if (out.size() > keep) out.erase(out.begin(), out.end() - ptrdiff_t(keep));
  return out;
}

// Flattens the compared fields into one string, so that a mismatch prints readably. A line field
// missing here is not compared by the random test.
std::string Show(const Line& l) {
  return l.ID + "|" + base::format_rfc3339(l.At) + "|" + std::to_string(l.Self) + "|" + l.Text + "|" +
         std::to_string(l.NonText) + std::to_string(l.Recalled) + "|" + l.MetaLabel;
}

TEST(RecentLines, RandomWindowsMatchLinesSortedAndCut) {
  // A fixed seed makes every run see the same windows, so a reported round number can be
  // reproduced.
  std::mt19937 rng(7);
  auto pick = [&](int n) { return int(rng() % unsigned(n)); };
  const char* kinds[] = {"text", "text", "unsupported", "file", "image"};
  const char* texts[] = {"", " ", "好 ", "x"};
  for (int round = 0; round < 300; ++round) {
    std::vector<Item> window(size_t(pick(25)));
    std::set<std::string> pending;
    for (size_t i = 0; i < window.size(); ++i) {
      Item& it = window[i];
      // Up to 24 items draw from 30 identities, so an identity can occur twice in one window.
      it.ref.messageIdentityId = "m" + std::to_string(pick(30));
      it.sentAt = T(pick(6));  // many ties, in any order
      it.messageKind = kinds[pick(5)];
      it.text = texts[pick(4)];
      it.fileName = pick(4) == 0 ? " f.txt" : "";
      it.recalled = pick(6) == 0;
      it.sender.senderName = pick(2) == 0 ? "Alice" : "Bob";
      // 0 gives false, 1 gives true, and 2 leaves the sender unknown, so that the anchor sender's
      // name comes into play.
      if (int s = pick(3); s < 2) it.fromSelf = s == 1;
      if (pick(5) == 0) pending.insert(it.ref.messageIdentityId);
    }
    // Rounds 0, 3, 6 and so on get a window already in time order; the others stay shuffled, so
    // both kinds of input are compared.
    if (round % 3 == 0) {
      std::stable_sort(window.begin(), window.end(),
                       [](const Item& a, const Item& b) { return a.sentAt < b.sentAt; });
    }
    // Ranges from 0 to 29, which covers keeping nothing as well as keeping more than the window
    // holds.
    size_t keep = size_t(pick(30));
    std::vector<std::string> want, got;
    for (const Line& l : RecentByLines(window, pending, "Alice", keep)) want.push_back(Show(l));
    for (const Line& l : RecentLinesOf(window, pending, "Alice", keep)) got.push_back(Show(l));
    EXPECT_EQ(got, want) << "round " << round;
  }
}

TEST(DecodeItem, TheFirstBadFieldInReadingOrderIsReported) {
  struct Case {
    const char* json;
    const char* error;
  };
  // Texts are compared whole, so each row fixes both the field blamed and the wording.
  // 18446744073709551615 is an integer but exceeds the signed 64-bit range, hence its own message.
  // In the nested `ref`, the identity is blamed although the hash stands first in the object.
  const Case cases[] = {
      {R"([1])", "contextpack: value is not an object"},
      // "messageKind" is read before "text", wherever the object holds them.
      {R"({"text":5,"messageKind":7})", "contextpack: field \"messageKind\" is not a string"},
      {R"({"sortSeq":1,"recalled":"yes"})", "contextpack: field \"recalled\" is not a boolean"},
      {R"({"sentAt":"yesterday"})", "contextpack: field \"sentAt\" is not an RFC 3339 time"},
      {R"({"sentAt":5})", "contextpack: field \"sentAt\" is not a string"},
      {R"({"sortSeq":"1"})", "contextpack: field \"sortSeq\" is not an integer"},
      {R"({"sortSeq":18446744073709551615})", "contextpack: field \"sortSeq\" is not a 64-bit integer"},
      {R"({"fromSelf":1})", "contextpack: field \"fromSelf\" is not a boolean"},
      {R"({"ref":3})", "contextpack: value is not an object"},
      {R"({"ref":{"contentHash":1,"messageIdentityId":2}})",
       "contextpack: field \"messageIdentityId\" is not a string"},
      {R"({"sender":{"senderName":false}})", "contextpack: field \"senderName\" is not a string"},
      {R"({"matchedEvidence":{}})", "contextpack: field \"matchedEvidence\" is not a list"},
  };
  for (const Case& c : cases) {
    auto it = DecodeItem(Json::parse(c.json));
    ASSERT_FALSE(it) << c.json;
    EXPECT_EQ(it.error().message(), c.error) << c.json;
  }
}

TEST(SupportsNoReply, PendingKinds) {
  Pack p;
  p.Pending = {L("a", 1, "ok")};
  EXPECT_TRUE(SupportsNoReply(p));
  Line image = L("i", 2, "");
  image.NonText = true;
  // One picture without text is enough to rule out the no-reply answer, even beside a readable
  // text line.
  p.Pending.push_back(image);
  EXPECT_FALSE(SupportsNoReply(p));
  Line voice = L("v", 3, "");
  voice.NonText = true;
  voice.Voice = VoiceLine{};
  voice.Voice->Texts = {"hello"};
  // Released text does not suffice while coverage is partial, since part of the message is still
  // unread. Only "complete" makes the voice line count as readable.
  voice.Voice->Coverage = "partial";
  p.Pending = {voice};
  EXPECT_FALSE(SupportsNoReply(p));
  p.Pending[0].Voice->Coverage = "complete";
  EXPECT_TRUE(SupportsNoReply(p));
  // With no pending lines, a manual pack is judged by its recent ones: none gives false, one text
  // line gives true.
  Pack manual;
  manual.Manual = true;
  EXPECT_FALSE(SupportsNoReply(manual));
  manual.Recent = {L("a", 1, "fine")};
  EXPECT_TRUE(SupportsNoReply(manual));
}

// All three reference parts are filled and derived from the id, so equal ids give equal
// references.
Item It(const std::string& id, int minute, bool self) {
  Item it;
  it.ref = {id, id + "-v", "sha256:" + id};
  it.conversationId = "c1";
  it.sentAt = T(minute);
  it.fromSelf = self;
  return it;
}

TEST(RecoveryFromContext, WindowMustProveItselfComplete) {
  MessageRef anchor{"b", "b-v", "sha256:b"};
  auto window = [&](std::vector<Item> items, std::optional<bool> before, std::optional<bool> after) {
    ContextResult w;
    w.items = std::move(items);
    w.anchor = anchor;
    w.hasMoreBefore = before;
    w.hasMoreAfter = after;
    return w;
  };
  // Asked for 5 earlier messages, the window holds just one before the anchor. It is still
  // complete because `hasMoreBefore` is false, and the evidence records the 5 asked for, not the 1
  // found.
  auto ok = recoveryFromContext(window({It("a", 1, true), It("b", 2, false)}, false, false), "c1", 5, anchor);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Anchor.IdentityID, "b");
  EXPECT_EQ(ok->Messages->size(), 2u);
  EXPECT_EQ(ok->WindowBefore, 5);

  struct Case {
    const char* name;
    ContextResult w;
    int64_t size;
  };
  Item foreign = It("a", 1, true);
  foreign.conversationId = "c2";
  // An absent flag is refused like an adverse one, since it proves nothing. In the third row only
  // one earlier message came although more exist, so there is a gap.
  std::vector<Case> bad = {
      {"hasMoreAfter absent", window({It("a", 1, true), It("b", 2, false)}, false, std::nullopt), 5},
      {"hasMoreAfter true", window({It("a", 1, true), It("b", 2, false)}, false, true), 5},
      {"short window with more before", window({It("a", 1, true), It("b", 2, false)}, true, false), 5},
      {"size over 100", window({It("b", 2, false)}, false, false), 101},
      {"repeated item", window({It("b", 2, false), It("b", 2, false)}, false, false), 5},
      {"foreign item", window({foreign, It("b", 2, false)}, false, false), 5},
      {"empty", window({}, false, false), 5},
  };
  for (const Case& c : bad) {
    auto r = recoveryFromContext(c.w, "c1", c.size, anchor);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(base::is(r.error(), errRecoveryIncomplete)) << c.name;
  }
  // The window holds the right item but names another version as its anchor, so the answer belongs
  // to a different request.
  ContextResult other = window({It("b", 2, false)}, false, false);
  other.anchor.messageVersionId = "b-v2";
  EXPECT_FALSE(recoveryFromContext(other, "c1", 5, anchor));
}

TEST(RecoveryEvidence, EqualTimesOrderByIdentity) {
  draftstate::Evidence e;
  e.Anchor = recoveryRef("c1", It("b", 2, false)).first;
  e.WindowBefore = 2;
  // Both messages are sent at minute 2, so only their identities, "a" before "b", can settle the
  // order; swapping them must fail.
  e.Messages = std::vector<draftstate::Ref>{recoveryRef("c1", It("a", 2, true)).first, e.Anchor};
  EXPECT_TRUE(validRecoveryEvidence(e));
  std::swap((*e.Messages)[0], (*e.Messages)[1]);
  EXPECT_FALSE(validRecoveryEvidence(e));
}

}  // namespace
}  // namespace quornell::contextpack
