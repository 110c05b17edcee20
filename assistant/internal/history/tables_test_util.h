// Test helpers for the tables built on the history store: a store on a fresh folder with a fake clock
// and the active/media hooks, and builders of valid candidates, dependencies and coverage.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "assistant/internal/draftstate/media.h"
#include "assistant/internal/history/active.h"
#include "assistant/internal/history/media.h"
#include "assistant/internal/history/store.h"
#include "assistant/internal/history/store_open_test_util.h"
#include "assistant/internal/history/testdir_test_util.h"
#include "shared/base/clock.h"
#include "shared/base/context.h"

namespace quornell::history::testing {

using namespace std::chrono_literals;

// Shared by the builders below, because a candidate, its dependencies and its coverage have to
// name the same scope.
inline const std::string kScope = "root/wechat/store";

inline base::Context ctx() { return base::Context::background(); }

// Turns success into "ok", so a test can compare either outcome with a single string.
inline std::string errText(const base::Status& st) { return st ? std::string("ok") : st.error().message(); }
template <class T>
std::string errText(const base::Result<T>& r) {
  return r ? std::string("ok") : r.error().message();
}

// Version and hash derive from the id: "m1" gives "v-m1" and "h-m1", so equal ids and times give
// equal refs.
inline draftstate::Ref ref(const std::string& id, base::Time at) {
  return draftstate::Ref{id, "v-" + id, "h-" + id, at, false};
}

// A valid direct-chat candidate created at `created`, living `life`, answering one message a minute older.
inline draftstate::Candidate makeCandidate(const std::string& id, const std::string& text, base::Time created,
                                           std::chrono::nanoseconds life = 1h, const std::string& conv = "conv-1") {
  draftstate::Candidate c;
  c.Scope = kScope;
  c.ConversationID = conv;
  c.HistoryID = "rec-" + id;
  c.CandidateID = id;
  c.ConfigHash = std::string(64, 'a');
  c.Text = text;
  c.CreatedAt = created;
  c.ExpiresAt = created.add(life);
  // Every candidate answers "m1". The anchor is set first because the message list on the next
  // line copies it.
  c.Evidence.Anchor = ref("m1", created.add(-60s));
  c.Evidence.Messages = std::vector<draftstate::Ref>{c.Evidence.Anchor};
  return c;
}

// Calls that differ only in `revision` describe the same message and version at different evidence
// revisions.
inline draftstate::MediaDependencyV1 dependency(const std::string& message, uint64_t revision = 1) {
  draftstate::MediaDependencyV1 d;
  d.Scope = kScope;
  d.SourceID = "src";
  d.StoreID = "store";
  d.AccountID = "acct";
  d.ConversationID = "conv-1";
  d.MessageIdentityID = message;
  d.MessageVersionID = "v-" + message;
  d.MessageContentHash = std::string(64, 'e');
  d.StateHash = std::string(64, 'f');
  d.EvidenceRevision = revision;
  d.Disposition = "unknown";
  d.Coverage = "none";
  return d;
}

// A media reply: candidate (contract version 1), its dependencies, its prepared coverage and its refs.
struct MediaReply {
  draftstate::Candidate candidate;
  std::vector<draftstate::MediaDependencyV1> deps;
  MediaCoverage coverage;
  std::vector<MediaTargetRef> refs;
  // mediaReply() copies this token into the candidate and the coverage, and save() passes it
  // separately; changing it here alone makes the three disagree.
  std::string token = std::string(64, '7');
};

// Builds a finished "no_reply" coverage that names no candidate; mediaReply() turns it into a
// prepared reply. The key takes the window's anchor and a fixed digest, so windows with the same
// anchor share one key.
inline MediaCoverage coverageFor(const draftstate::Evidence& window, std::vector<draftstate::MediaDependencyV1> deps,
                                 const std::string& requestId = "req-1") {
  MediaCoverage cov;
  cov.Key = CoverageKey{kScope, "conv-1", messageKey(window.Anchor), std::string(64, 'd')};
  // The digest is stored both in the key and beside it; copying it keeps the two equal.
  cov.Digest = cov.Key.Digest;
  cov.Phase = "completed";
  cov.Verdict = "no_reply";
  cov.RequestID = requestId;
  cov.Window = window;
  cov.Dependencies = std::move(deps);
  return cov;
}

// Keeps one ref for each distinct encoding, in order of first appearance: two dependencies whose
// refs encode alike give one entry.
inline std::vector<MediaTargetRef> refsOf(const std::vector<draftstate::MediaDependencyV1>& deps) {
  std::vector<MediaTargetRef> out;
  for (const auto& d : deps) {
    MediaTargetRef r = refOf(d);
    bool seen = false;
    for (const auto& o : out) seen = seen || encodeRef(o) == encodeRef(r);
    if (!seen) out.push_back(r);
  }
  return out;
}

// Builds the parts so that they agree: count and digest come from `deps`, and the coverage reuses
// the candidate's evidence, id and token. Editing m.deps afterwards does not update the others;
// adding a second dependency to the default reply leaves MediaDependencyCount at 1.
inline MediaReply mediaReply(const std::string& id, base::Time created,
                             std::vector<draftstate::MediaDependencyV1> deps = {dependency("s1")}) {
  MediaReply m;
  m.candidate = makeCandidate(id, "media reply " + id, created);
  m.candidate.MediaContractVersion = 1;
  m.candidate.MediaEvidence = deps;
  m.candidate.MediaDependencyCount = static_cast<int64_t>(deps.size());
  m.candidate.MediaDependencyDigest = draftstate::VoiceDependencyDigest(deps);
  m.candidate.RecoverySaveToken = m.token;
  m.deps = deps;
  m.coverage = coverageFor(m.candidate.Evidence, deps);
  // Replaces the "completed" and "no_reply" that coverageFor() filled in, since this coverage
  // belongs to a reply still to be saved.
  m.coverage.Phase = "prepared";
  m.coverage.Verdict = "reply";
  m.coverage.CandidateKey = CandidateKey{kScope, "conv-1", id};
  m.coverage.RecoverySaveToken = m.token;
  m.refs = refsOf(deps);
  return m;
}

// Tests call open() first, as the other helpers use the store it sets. Calling it again reopens
// the same folder at the same fake time, which is how a restart is played.
class TablesFixture : public ::testing::Test {
 protected:
  Store& open() {
    // The old store is closed and destroyed before the folder is opened again, so two stores never
    // hold it at once.
    if (store) store->Close();
    store.reset();
    auto opened = openOnClock(dir.path() + "/generation-history", clock, historyHooks());
    // Kept instead of asserted, so that a test can expect an opening to fail, for example after a
    // hand edit.
    openError = opened.error;
    store = std::move(opened.store);
    return *store;
  }

  base::Status save(const MediaReply& m) {
    return SaveMediaReply(*store, ctx(), m.candidate, m.token, m.deps, m.coverage, m.refs);
  }

  // Runs SQL on the owner thread (hand edits of stored rows).
  void execSQL(const std::string& sql, std::vector<Arg> args = {}) {
    // The SQL and its arguments are captured by value, as the operation runs on another thread.
    auto st = store->run(ctx(), Operation{"custom", false, [sql, args](Owner& o) { return o.db().exec(sql, args); }});
    ASSERT_TRUE(st) << st.error().message();
  }
  // For queries that give a row with an integer in the first column, such as SELECT COUNT(*). A
  // failed call fails the test and gives -1, which no count can equal.
  int64_t count(const std::string& sql) {
    auto r = store->call<int64_t>(ctx(), "custom", [sql](Owner& o) -> base::Result<int64_t> {
      auto stmt = o.db().prepare(sql);
      if (!stmt) return base::fail(stmt.error());
      auto row = stmt->step();
      if (!row) return base::fail(row.error());
      return stmt->integer(0);
    });
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : -1;
  }
  // Meant for comparing two readings around a call; a failed call reads as 0.
  uint64_t writes() {
    auto r = store->call<uint64_t>(ctx(), "custom", [](Owner& o) -> base::Result<uint64_t> { return o.db().writes(); });
    return r ? *r : 0;
  }
  // Waits until every request and event queued before has been served.
  void sync() { ASSERT_TRUE(store->run(ctx(), Operation{"custom", false, [](Owner&) { return base::ok(); }})); }

  // The fake wall clock, not the store clock, which can be later when the wall clock has been set
  // back.
  base::Time now() const { return clock.now().utc(); }

  TempDir dir;
  base::FakeClock clock{base::Time::from_unix(1'760'000'000)};
  // Declared after the folder and the clock, so it is destroyed before them; the store uses the
  // clock until it is gone.
  std::unique_ptr<Store> store;
  base::Error openError;
};

}  // namespace quornell::history::testing
