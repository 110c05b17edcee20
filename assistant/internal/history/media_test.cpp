/*
 * Runs the media calls of the history store against a real store opened by the fixture, and
 * compares their results as error text. A test usually builds a valid reply with mediaReply, saves
 * it, then changes one thing in a copy and expects "invalid_request" for a malformed request or
 * "history_conflict" for one that contradicts stored rows. States the calls would not produce are
 * written with raw SQL and must read as "history_unavailable", also when the store is opened
 * again. Expiry is tested by advancing the fixture's clock.
 */
#include "assistant/internal/history/media.h"

#include <gtest/gtest.h>

#include <functional>

#include "assistant/internal/history/tables_test_util.h"

namespace quornell::history::testing {
namespace {

// Every test starts with an open store. The key helper fixes scope and conversation, so tests tell
// candidates apart by id alone.
class HistoryMedia : public TablesFixture {
 protected:
  void SetUp() override { open(); }
  CandidateKey key(const std::string& id) { return CandidateKey{kScope, "conv-1", id}; }
};

TEST_F(HistoryMedia, SaveIsIdempotentAlsoAfterFinalising) {
  auto m = mediaReply("a", now().add(-1s));
  ASSERT_EQ(errText(save(m)), "ok");
  // The write count must not move on the second save: a repeat has to be recognised by comparison
  // and not stored over the first.
  uint64_t before = writes();
  EXPECT_EQ(errText(save(m)), "ok");
  EXPECT_EQ(writes(), before);
  ASSERT_EQ(errText(FinalizeMediaReplyCoverage(*store, ctx(), key("a"), m.token, m.coverage.Digest)), "ok");
  EXPECT_EQ(errText(FinalizeMediaReplyCoverage(*store, ctx(), key("a"), m.token, m.coverage.Digest)), "ok");
  // The reply object has not changed since before finalising, yet saving it again succeeds. The
  // "completed" phase read back below shows that this late save did not set the coverage back.
  EXPECT_EQ(errText(save(m)), "ok");

  auto read = ReadMediaCandidate(*store, ctx(), key("a"));
  ASSERT_TRUE(read) << errText(read);
  ASSERT_TRUE(read->found);
  EXPECT_EQ(read->value.Candidate.Text, m.candidate.Text);
  ASSERT_TRUE(read->value.Coverage);
  EXPECT_EQ(read->value.Coverage->Phase, "completed");
  EXPECT_EQ(encodeDependencies(read->value.Dependencies), encodeDependencies(m.deps));
  // Active returns media candidates too.
  auto active = Active(*store, ctx(), kScope, "conv-1");
  ASSERT_TRUE(active) << errText(active);
  EXPECT_EQ(active->size(), 1u);
}

TEST_F(HistoryMedia, ContradictingSavesConflict) {
  auto m = mediaReply("a", now().add(-1s));
  ASSERT_TRUE(save(m));
  auto otherText = m;
  otherText.candidate.Text = "something else";
  EXPECT_EQ(errText(save(otherText)), "history_conflict");
  auto otherCoverage = m;
  // Both digests change together because a coverage must carry its key's digest. Changing one
  // alone would make the record malformed, and the conflict would not be reached.
  otherCoverage.coverage.Digest = otherCoverage.coverage.Key.Digest = std::string(64, '9');
  EXPECT_EQ(errText(save(otherCoverage)), "history_conflict");  // the candidate id is named by a coverage row
  auto fresh = mediaReply("b", now().add(-1s));
  fresh.coverage.CandidateKey = key("b");
  fresh.candidate.Text = "another";
  EXPECT_EQ(errText(save(fresh)), "history_conflict");  // coverage key and request id already stored
}

TEST_F(HistoryMedia, ArgumentRules) {
  base::Time t = now().add(-1s);
  auto base = mediaReply("a", t);
  auto completed = coverageFor(base.candidate.Evidence, base.deps);
  struct Case {
    const char* name;
    std::function<base::Status()> call;
  };
  // The returned call holds its own copy of the valid reply and edits another copy when it runs,
  // so no case sees the edits of another.
  auto withSave = [&](std::function<void(MediaReply&)> edit) {
    return [this, base, edit] {
      MediaReply m = base;
      edit(m);
      return save(m);
    };
  };
  // Same scheme for finished verdicts, with the source refs editable as well, since they must
  // match the coverage's dependencies exactly.
  auto withComplete = [&](std::function<void(MediaCoverage&, std::vector<MediaTargetRef>&)> edit) {
    return [this, completed, base, edit] {
      MediaCoverage c = completed;
      auto refs = base.refs;
      edit(c, refs);
      return CompleteMediaVerdict(*store, ctx(), c, refs);
    };
  };
  // Each case breaks a rule in an otherwise valid request. Where one edit would break a second
  // rule too, the case repairs that: the ordering case widens the window so that its additional
  // message fits.
  const std::vector<Case> cases = {
      {"no_reply prepared", withComplete([](MediaCoverage& c, auto&) { c.Phase = "prepared"; })},
      {"no_reply with candidate key",
       withComplete([this](MediaCoverage& c, auto&) { c.CandidateKey = key("a"); })},
      {"window 101", withComplete([](MediaCoverage& c, auto&) { c.Window.WindowBefore = 101; })},
      {"too many messages",
       withComplete([](MediaCoverage& c, auto&) { c.Window.Messages->push_back(ref("m2", c.Window.Anchor.At)); })},
      {"equal times, ids descending",
       withComplete([](MediaCoverage& c, auto&) {
         // Makes room for one message before the anchor. The inserted "z9" has the anchor's time,
         // so what is left to reject is the order of the ids.
         c.Window.WindowBefore = 1;
         c.Window.Messages->insert(c.Window.Messages->begin(), ref("z9", c.Window.Anchor.At));
       })},
      {"anchor missing", withComplete([](MediaCoverage& c, auto&) { c.Window.Anchor = ref("m7", c.Window.Anchor.At); })},
      {"message key", withComplete([](MediaCoverage& c, auto&) { c.Key.MessageKey = std::string(64, '0'); })},
      {"empty request id", withComplete([](MediaCoverage& c, auto&) { c.RequestID.clear(); })},
      {"blank request id", withComplete([](MediaCoverage& c, auto&) { c.RequestID = "  "; })},
      {"request id with line feed", withComplete([](MediaCoverage& c, auto&) { c.RequestID = "req\n1"; })},
      {"save empty request id", withSave([](MediaReply& m) { m.coverage.RequestID.clear(); })},
      {"ref twice", withComplete([](MediaCoverage&, auto& refs) { refs.push_back(refs[0]); })},
      {"ref missing", withComplete([](MediaCoverage&, auto& refs) { refs.clear(); })},
      {"save other token", withSave([](MediaReply& m) { m.coverage.RecoverySaveToken = std::string(64, '1'); })},
      {"save contract 0", withSave([](MediaReply& m) {
         // Clears the other media fields along with the version, so that the candidate is a
         // consistent one without media and the refusal does not come from a leftover count or
         // digest.
         m.candidate.MediaContractVersion = 0;
         m.candidate.MediaDependencyCount = 0;
         m.candidate.MediaDependencyDigest.clear();
         m.candidate.MediaEvidence.clear();
       })},
      {"save count differs", withSave([](MediaReply& m) { m.candidate.MediaDependencyCount = 2; })},
      {"save digest differs", withSave([](MediaReply& m) { m.candidate.MediaDependencyDigest = std::string(64, '2'); })},
      {"save other window", withSave([](MediaReply& m) { m.coverage.Window.Anchor.Self = true; })},
  };
  for (const auto& tc : cases) EXPECT_EQ(errText(tc.call()), "invalid_request") << tc.name;
  // The unedited request passes, which shows that the refusals above came from the edits and not
  // from the shared base.
  EXPECT_EQ(errText(withComplete([](MediaCoverage&, auto&) {})()), "ok");
  EXPECT_EQ(errText(withComplete([](MediaCoverage&, auto&) {})()), "ok");  // the same again
  // Key and request id are the stored ones but the verdict is another, and a stored verdict may
  // not be replaced.
  EXPECT_EQ(errText(withComplete([](MediaCoverage& c, auto&) { c.Verdict = "rule_skip"; })()), "history_conflict");
  // The values just outside the permitted range of 1 to kMaxRecheckPage, which is 128.
  for (int64_t limit : {0, 129}) {
    EXPECT_EQ(errText(ListMediaRecheckTargets(*store, ctx(), kScope, "", limit)), "invalid_request") << limit;
  }
}

TEST_F(HistoryMedia, RecheckTargetsOfLiveCandidates) {
  // Two dependencies on one source message give one target with the greater observed revision.
  auto m = mediaReply("a", now().add(-1s), {dependency("s1", 4), dependency("s1", 9), dependency("s2", 1)});
  m.deps[1].Disposition = m.candidate.MediaEvidence[1].Disposition;
  ASSERT_EQ(errText(save(m)), "ok");
  auto page = ListMediaRecheckTargets(*store, ctx(), kScope, "", 1);
  ASSERT_TRUE(page) << errText(page);
  ASSERT_EQ(page->size(), 1u);
  // The key of the last target serves as the cursor and is itself excluded. One target on each
  // page makes two for three dependencies, so the pair on "s1" was merged.
  auto rest = ListMediaRecheckTargets(*store, ctx(), kScope, page->front().Key, 128);
  ASSERT_TRUE(rest) << errText(rest);
  ASSERT_EQ(rest->size(), 1u);
  for (const auto& t : {page->front(), rest->front()}) {
    EXPECT_TRUE(t.Dirty);
    // Targets are ordered by a hash, so either source may come first; the expected revision is
    // chosen by identity id. For "s1" it is the greater of 4 and 9.
    EXPECT_EQ(t.ObservedRevision, t.Ref.MessageIdentityID == "s1" ? 9u : 1u);
  }
  // A ref carries no revision, so a dependency built with the default one still names the same
  // source message.
  auto sources = MediaCandidatesForSource(*store, ctx(), refOf(dependency("s2")));
  ASSERT_TRUE(sources) << errText(sources);
  EXPECT_EQ(sources->size(), 1u);

  clock.advance(2h);  // the only candidate expired
  // The target rows hang on live candidates: once the last one has expired, the list is empty.
  // Finalising then conflicts, whereas reading is a success that finds nothing.
  auto none = ListMediaRecheckTargets(*store, ctx(), kScope, "", 128);
  ASSERT_TRUE(none) << errText(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(errText(FinalizeMediaReplyCoverage(*store, ctx(), key("a"), m.token, m.coverage.Digest)),
            "history_conflict");
  auto read = ReadMediaCandidate(*store, ctx(), key("a"));
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->found);
}

TEST_F(HistoryMedia, FinaliseWithAnotherTokenConflicts) {
  auto m = mediaReply("a", now().add(-1s));
  ASSERT_TRUE(save(m));
  // The two calls each get one argument wrong, first the token and then the digest, so both are
  // shown to be checked.
  EXPECT_EQ(errText(FinalizeMediaReplyCoverage(*store, ctx(), key("a"), std::string(64, '3'), m.coverage.Digest)),
            "history_conflict");
  EXPECT_EQ(errText(FinalizeMediaReplyCoverage(*store, ctx(), key("a"), m.token, std::string(64, '4'))),
            "history_conflict");
}

TEST_F(HistoryMedia, ReadCoverageFindsTheBestRow) {
  auto m = mediaReply("a", now().add(-1s));
  auto cov = coverageFor(m.candidate.Evidence, m.deps, "req-2");
  ASSERT_TRUE(CompleteMediaVerdict(*store, ctx(), cov, m.refs));
  auto got = ReadCoverage(*store, ctx(), cov.Key);
  ASSERT_TRUE(got) << errText(got);
  ASSERT_TRUE(got->found);
  EXPECT_EQ(got->value.RequestID, "req-2");
  CoverageKey other = cov.Key;
  // A digest without a row is an ordinary answer, a success with found unset, and not an error.
  other.Digest = std::string(64, '8');
  auto missing = ReadCoverage(*store, ctx(), other);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->found);
}

TEST_F(HistoryMedia, TwoReplyRowsForOneCandidateAreDamage) {
  auto m = mediaReply("a", now().add(-1s));
  ASSERT_TRUE(save(m));
  // The request id is part of the table's conflict key, so changing it lets a second row exist for
  // the same candidate. The columns below repeat the body's values to keep the row sound in
  // itself, which leaves the duplicate as the damage.
  auto second = m.coverage;
  second.RequestID = "req-other";
  execSQL("INSERT INTO media_completed_coverage VALUES(?,?,?,?,?,?,?,?,?,?)",
          {kScope, "conv-1", second.Key.MessageKey, second.Digest, "prepared", "reply", "a", m.token, "req-other",
           encodeCoverage(second)});
  EXPECT_EQ(errText(ReadMediaCandidate(*store, ctx(), key("a"))), "history_unavailable");
  // One damaged candidate fails the whole list; it is not left out silently.
  EXPECT_EQ(errText(Active(*store, ctx(), kScope, "conv-1")), "history_unavailable");
  open();
  EXPECT_FALSE(openError.empty());
}

TEST_F(HistoryMedia, HandEditedBodiesAreDamage) {
  struct Case {
    const char* name;
    std::string sql;
  };
  // Extra keys break the strict decoding. Added white space and reordered keys still parse to the
  // same values, and are caught because the record must encode back to the stored bytes. The
  // reordering statement cuts out the sourceId member, drops the opening brace with substr from
  // position 2, and puts both back in front.
  const std::vector<Case> cases = {
      {"coverage extra key", "UPDATE media_completed_coverage SET body=replace(body,'{\"key\"','{\"x\":1,\"key\"')"},
      {"coverage white space", "UPDATE media_completed_coverage SET body=replace(body,'\"phase\":','\"phase\": ')"},
      {"target keys reordered",
       "UPDATE media_recheck_targets SET body='{\"sourceId\":\"src\",' || substr(replace(body,'\"sourceId\":\"src\",',''),2)"},
      {"dependency extra key", "UPDATE active_media_dependencies SET body=replace(body,'{\"scope\"','{\"zz\":0,\"scope\"')"},
  };
  for (const auto& tc : cases) {
    open();
    ASSERT_TRUE(openError.empty()) << tc.name << ": " << openError.message();
    ASSERT_TRUE(DeleteActive(*store, ctx(), kScope, "", ""));
    execSQL("DELETE FROM media_completed_coverage");
    auto m = mediaReply("a", now().add(-1s));
    ASSERT_TRUE(save(m)) << tc.name;
    execSQL(tc.sql);
    EXPECT_EQ(errText(ReadMediaCandidate(*store, ctx(), key("a"))), "history_unavailable") << tc.name;
    open();
    EXPECT_FALSE(openError.empty()) << tc.name;
    // Repair the folder for the next case: start over in a new one.
    store->Close();
    // The store is closed and released before its folder goes. Without the removal, the next case
    // would open the damaged data and stop at its first assertion.
    store.reset();
    std::filesystem::remove_all(dir.path() + "/generation-history");
  }
}

}  // namespace
}  // namespace quornell::history::testing
