/*
 * Checks the acceptance rule by itself and then through the matcher that feeds it. The table calls
 * the rule directly with hand-made candidates. The matcher tests replace the resolver with a
 * function that returns fixed matches, fails or blocks, and look at the decision and the
 * callbacks. The last test uses a fake clock, so the time bound is reached without real waiting.
 */
#include <gtest/gtest.h>

#include <future>

#include "assistant/internal/convmatch/accept.h"
#include "assistant/internal/convmatch/matcher.h"

namespace quornell::convmatch {
namespace {

struct AcceptCase {
  const char* name;
  const char* title;
  std::vector<Candidate> candidates;
  bool checked;  // whether a short-title check is given (it approves "c1" only)
  Decision want;
};

TEST(DecideCandidates, Table) {
  const Candidate exact1{"c1", true, 1.0};
  const Candidate exact2{"c2", true, 1.0};
  // The lead cases depend on binary rounding. In doubles 1.0 - 0.95 comes out slightly above 0.05
  // and passes, while 0.95 - 0.9 comes out slightly below and is ambiguous. Rewriting the
  // comparison can flip either one.
  const AcceptCase cases[] = {
      {"0.93 vs 0.90 is ambiguous", "Project Alpha", {{"c1", false, 0.93}, {"c2", false, 0.90}}, false, {"", "ambiguous"}},
      {"0.96 vs 0.90 is accepted", "Project Alpha", {{"c1", false, 0.96}, {"c2", false, 0.90}}, false, {"c1", "ok"}},
      {"0.89 alone is a low score", "Project Alpha", {{"c1", false, 0.89}}, false, {"", "low_score"}},
      {"0.9 exactly passes", "Project Alpha", {{"c1", false, 0.9}}, false, {"c1", "ok"}},
      {"1.0 over 0.95 passes", "Project Alpha", {{"c1", false, 1.0}, {"c2", false, 0.95}}, false, {"c1", "ok"}},
      {"0.95 over 0.9 is ambiguous", "Project Alpha", {{"c1", false, 0.95}, {"c2", false, 0.9}}, false, {"", "ambiguous"}},
      {"two exact are ambiguous", "Project Alpha", {exact1, exact2}, false, {"", "ambiguous"}},
      {"exact first beats a fuzzy second", "Project Alpha", {{"c1", true, 0.5}, {"c2", false, 0.99}}, false, {"c1", "ok"}},
      {"four letters, no candidates", "abcd", {}, false, {"", "no_match"}},
      {"short title with Checked", "\u5BB6\u4EBA", {exact1}, true, {"c1", "ok"}},
      {"short title, Checked refuses", "\u5BB6\u4EBA", {exact2}, true, {"", "too_short"}},
      {"short title without Checked", "\u5BB6\u4EBA", {exact1}, false, {"", "too_short"}},
      {"short title, two candidates", "\u5BB6\u4EBA", {exact1, {"c3", false, 0.5}}, true, {"", "too_short"}},
      {"short title, not exact", "\u5BB6\u4EBA", {{"c1", false, 1.0}}, true, {"", "too_short"}},
      {"one letter never", "a", {exact1}, true, {"", "too_short"}},
      {"two letters, no candidates", "ab", {}, true, {"", "too_short"}},
      {"only emoji", "\xF0\x9F\x98\x80\xF0\x9F\x98\x80!!", {exact1}, true, {"", "too_short"}},
  };
  ShortTitleCheck approve_c1 = [](std::string_view id) { return id == "c1"; };
  for (const AcceptCase& c : cases) {
    // Without a check an empty function is passed, which tests false, so the short-title path is
    // closed.
    Decision got = DecideCandidates(c.title, c.candidates, true, c.checked ? approve_c1 : ShortTitleCheck());
    EXPECT_EQ(got.ConversationID, c.want.ConversationID) << c.name;
    EXPECT_EQ(got.Reason, c.want.Reason) << c.name;
  }
  // Even a single exact candidate is refused while the directory is incomplete, because that test
  // comes first.
  EXPECT_EQ(DecideCandidates("Project Alpha", {{"c1", true, 1}}, false, nullptr).Reason, "directory_incomplete");
}

dataplanectl::Match M(std::string id, std::string kind, std::string match_kind, double score,
                      std::string name = "n") {
  dataplanectl::Match m;
  m.conversation_id = std::move(id);
  m.conversation_kind = std::move(kind);
  m.match_kind = std::move(match_kind);
  m.score = score;
  m.name = std::move(name);
  return m;
}

Resolver Answer(std::vector<dataplanectl::Match> matches, bool ready = true) {
  // Captures by value, since the resolver is called after Answer has returned. The limit
  // expectation pins the number of matches the matcher asks for.
  return [=](const base::Context&, std::string_view, int64_t limit) -> base::Result<dataplanectl::Matches> {
    EXPECT_EQ(limit, 8);
    return dataplanectl::Matches{"s1", ready, matches};
  };
}

TEST(Matcher, MatchUsesKindsForCheckedAndSeen) {
  std::vector<std::string> seen;
  Matcher m;
  m.Ctl = Answer({M("g1", "group", "exact", 1)});
  // The title has two characters, so acceptance depends on this check. It wants the kind as well,
  // which the matcher has to look up from the match.
  m.Checked = [](std::string_view id, std::string_view kind) { return id == "g1" && kind == "group"; };
  m.Seen = [&](std::string_view id, std::string_view kind) { seen.push_back(std::string(id) + "/" + std::string(kind)); };
  Decision d = m.Match("\u5BB6\u4EBA");
  EXPECT_EQ(d.ConversationID, "g1");
  EXPECT_EQ(d.Reason, "ok");
  EXPECT_EQ(seen, std::vector<std::string>{"g1/group"});

  m.Ctl = Answer({M("c1", "direct", "exact", 1), M("c1", "direct", "exact", 1)});
  EXPECT_EQ(m.Match("Project Alpha").Reason, "ambiguous");  // the same conversation twice
  // Seen was not called again, as the second decision was a refusal.
  EXPECT_EQ(seen.size(), 1u);
}

TEST(Matcher, UnavailableDirectoryIsIncomplete) {
  Matcher m;
  m.Ctl = Answer({M("c1", "direct", "exact", 1)}, false);
  EXPECT_EQ(m.Match("Project Alpha").Reason, "directory_incomplete");
  EXPECT_EQ(m.MatchCandidates("Project Alpha").Reason, "directory_incomplete");
  m.Ctl = [](const base::Context&, std::string_view, int64_t) -> base::Result<dataplanectl::Matches> {
    return base::fail("dataplane control: not_logged_in");
  };
  EXPECT_EQ(m.Match("Project Alpha").Reason, "directory_incomplete");
  // A matcher with no resolver gives the same reason as one whose resolver fails.
  EXPECT_EQ(Matcher{}.Match("Project Alpha").Reason, "directory_incomplete");
}

TEST(Matcher, MatchCandidatesDropsRepeatsAndEmptyIds) {
  Matcher m;
  // The first "c1" wins although the later one is exact with a higher score, so the data service's
  // order is kept. The entry without an id is dropped.
  m.Ctl = Answer({M("c1", "direct", "fuzzy", 0.7, "first"), M("", "direct", "fuzzy", 0.6),
                  M("c1", "direct", "exact", 1, "second"), M("c2", "group", "alias", 0.5, "g")});
  CandidateList got = m.MatchCandidates("whatever");
  EXPECT_EQ(got.Reason, "ok");
  ASSERT_EQ(got.Candidates.size(), 2u);
  EXPECT_EQ(got.Candidates[0].Name, "first");
  EXPECT_EQ(got.Candidates[0].Score, 0.7);
  EXPECT_EQ(got.Candidates[1].ConversationKind, "group");
  m.Ctl = Answer({});
  EXPECT_EQ(m.MatchCandidates("whatever").Reason, "no_match");
}

TEST(Matcher, ASlowResolverEndsAtTheBound) {
  base::FakeClock clock;
  const base::MonoTime start = clock.mono();  // the resolver may run only after the clock moved on
  Matcher m;
  m.clock = &clock;
  m.Ctl = [&](const base::Context& ctx, std::string_view, int64_t) -> base::Result<dataplanectl::Matches> {
    EXPECT_EQ(ctx.deadline(), start + std::chrono::milliseconds(1500));
    // Blocks until the context ends, so the matcher's deadline is what stops it.
    while (!ctx.wait_for(std::chrono::milliseconds(2))) {
    }
    return base::fail(ctx.cause());
  };
  auto result = std::async(std::launch::async, [&] { return m.Match("Project Alpha"); });
  // The deadline timer must be registered before the clock moves. If it were set after the
  // advance, the deadline would lie a further 1500 ms ahead and Match would not return.
  ASSERT_TRUE(clock.wait_pending(1));
  clock.advance(std::chrono::milliseconds(1500));
  EXPECT_EQ(result.get().Reason, "directory_incomplete");
}

}  // namespace
}  // namespace quornell::convmatch
