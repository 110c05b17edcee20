// The drafting road under concurrent change: 20 conversations receive bursts of messages while the
// configuration is committed, the coverage changes and revokes published drafts, the user asks for drafts
// and the chat in front streams its drafts into live writes. A fixed number of rounds, driven from the
// test's thread; everything else runs on the engine's own tasks. Meant for the ThreadSanitizer build as
// much as for the ordinary one. A watchdog aborts the test when it stops making progress (a deadlock).
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>

#include "assistant/internal/trigger/road_rig.h"
#include "shared/testsupport/temp_dir.h"

namespace quornell::trigger::road {
namespace {

using namespace std::chrono_literals;

constexpr int kConversations = 20;
constexpr int kRounds = 40;

// Aborts the process when Beat has not been called for a long while: only a deadlock takes that long.
class Watchdog {
 public:
  Watchdog()
      : thread_([this] {
          std::unique_lock l(mu_);
          uint64_t seen = beats_;
          while (!done_) {
            if (!cv_.wait_for(l, 300s, [&] { return done_ || beats_ != seen; })) {
              std::fprintf(stderr, "watchdog: no progress for 300 s at step \"%s\": deadlock\n", step_.c_str());
              std::abort();
            }
            seen = beats_;
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard l(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void Beat(std::string step) {
    {
      std::lock_guard l(mu_);
      ++beats_;
      step_ = std::move(step);
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t beats_ = 0;
  bool done_ = false;
  std::string step_;
  std::thread thread_;
};

// What a generation could have known when it reached the model: every change begun before then.
struct Known {
  int64_t messages = 0;  // messages of its conversation delivered
  int64_t commits = 0;   // configuration commits begun
  int64_t coverage = 0;  // coverage changes begun
};

// Each change is counted twice: when it begins (before the engine can know of it) and when it is done
// (the engine has been told). A draft published while a change is done that its generation could not
// have known is a draft the engine should have dropped.
class Changes {
 public:
  // Runs admitted under the conversation-input protocol do not depend on the coverage record.
  explicit Changes(bool coverage_matters) : coverage_matters_(coverage_matters) {}
  void Entered(uint64_t generation, const std::string& conv) {
    std::lock_guard l(mu_);
    known_[generation] = Known{delivered_[conv], commits_begun_, coverage_begun_};
  }
  void Published(const drafts::Draft& d) {
    const std::string prefix = "draft ";
    std::lock_guard l(mu_);
    if (d.Text.rfind(prefix, 0) != 0) {
      violations_.push_back(d.ConversationID + ": a draft not made by the model: " + d.Text);
      return;
    }
    auto it = known_.find(std::stoull(d.Text.substr(prefix.size())));
    if (it == known_.end()) {
      violations_.push_back(d.ConversationID + ": a draft of no known generation: " + d.Text);
      return;
    }
    const Known& k = it->second;
    if (handled_[d.ConversationID] > k.messages) violations_.push_back(d.ConversationID + ": published after a newer message");
    if (commits_done_ > k.commits) violations_.push_back(d.ConversationID + ": published after a configuration commit");
    if (coverage_matters_ && coverage_done_ > k.coverage) violations_.push_back(d.ConversationID + ": published after a coverage change");
    ++published_[d.ConversationID];
  }

  // The map's own lookup inserts, so it is taken under the lock too.
  void DeliverBegin(const std::string& conv) { Bump(delivered_, conv); }
  void DeliverDone(const std::string& conv) { Bump(handled_, conv); }
  void CommitBegin() { Bump(commits_begun_); }
  void CommitDone() { Bump(commits_done_); }
  void CoverageBegin() { Bump(coverage_begun_); }
  void CoverageDone() { Bump(coverage_done_); }

  std::vector<std::string> Violations() {
    std::lock_guard l(mu_);
    return violations_;
  }
  bool AnyPublished() {
    std::lock_guard l(mu_);
    return !published_.empty();
  }

 private:
  void Bump(int64_t& n) {
    std::lock_guard l(mu_);
    ++n;
  }
  void Bump(std::map<std::string, int64_t>& counts, const std::string& conv) {
    std::lock_guard l(mu_);
    ++counts[conv];
  }
  const bool coverage_matters_;
  std::mutex mu_;
  std::map<std::string, int64_t> delivered_, handled_;
  int64_t commits_begun_ = 0, commits_done_ = 0, coverage_begun_ = 0, coverage_done_ = 0;
  std::map<uint64_t, Known> known_;
  std::map<std::string, int64_t> published_;
  std::vector<std::string> violations_;
};

std::string Conv(int i) { return "c" + std::to_string(100 + i); }

// The parameter: whether the data service certifies conversation input.
class RoadStress : public ::testing::TestWithParam<bool> {};

TEST_P(RoadStress, ConcurrentMessagesCommitsCoverageAndManualRequestsKeepPublicationSound) {
  const bool certified = GetParam();
  testsupport::TempDir dir("qroad-");
  ASSERT_TRUE(dir.ok()) << dir.error();
  Watchdog watchdog;
  Changes changes(!certified);
  auto road = std::make_unique<Road>(dir.path(), certified);
  road->model.Entered = [&changes](uint64_t n, const std::string& conv) { changes.Entered(n, conv); };
  road->drafts->OnPut([&changes](const drafts::Draft& d) { changes.Published(d); });
  road->model.hold = true;
  const size_t task_floor = road->engine->TaskCount();
  road->Poll();  // the store becomes known

  std::mt19937 rng(20240501);
  std::map<std::string, int64_t> next_message;
  for (int i = 0; i < kConversations; ++i) next_message[Conv(i)] = kWindow + 1;

  for (int round = 0; round < kRounds; ++round) {
    watchdog.Beat("round " + std::to_string(round));
    // A burst: every conversation gets up to three messages, some over two polls.
    std::vector<std::string> delivered;
    for (int i = 0; i < kConversations; ++i) {
      const std::string conv = Conv(i);
      const int burst = static_cast<int>(rng() % 4);
      for (int k = 0; k < burst; ++k) {
        const int64_t n = next_message[conv]++;
        if (n % 4 == 0) continue;  // the user's own messages are in the data only
        road->data.SetHead(conv, n);
        changes.DeliverBegin(conv);
        road->events.Incoming(conv, n);
        delivered.push_back(conv);
      }
      if (i == kConversations / 2) {
        road->Poll();
        for (const std::string& c : delivered) changes.DeliverDone(c);
        delivered.clear();
      }
    }
    road->Poll();
    for (const std::string& c : delivered) changes.DeliverDone(c);

    // The chat in front moves; its drafts stream.
    road->Front(round % 3 == 0 ? std::string() : Conv(static_cast<int>(rng() % kConversations)));

    // A configuration commit every other round, alternating the context budget.
    if (round % 2 == 0) {
      changes.CommitBegin();
      auto commit = road->cfg->Update([round](config::Config& c) {
        c.context.max_chars = round % 4 == 0 ? 5000 : 6000;
        return base::ok();
      });
      changes.CommitDone();
      ASSERT_TRUE(commit.status) << commit.status.error().message();
    }

    // Coverage moves on every third round; every fifth round two conversations are blocked (their
    // published drafts revoked) and then let go again.
    if (round % 3 == 1 || round % 5 == 2 || round % 5 == 3) {
      changes.CoverageBegin();
      road->SetCoverage([round](dataplanectl::GenerationCoverage& c) {
        ++c.revision;
        ++c.message_commit;
        ++c.indexed_through;
        c.blocked_conversation_ids.clear();
        if (round % 5 == 2) c.blocked_conversation_ids = {Conv(round % kConversations), Conv((round + 7) % kConversations)};
      });
      changes.CoverageDone();
    }

    // The user asks for drafts of two chats.
    for (int k = 0; k < 2; ++k) (void)road->engine->Manual(Conv(static_cast<int>(rng() % kConversations)));
    // The generations held in the model go on, past everything above.
    road->model.Release();
  }
  road->model.Release(true);

  // Let every generation end; the watchdog bounds the wait.
  watchdog.Beat("draining");
  while (road->engine->HasActiveGeneration() || road->engine->TaskCount() > task_floor) std::this_thread::yield();
  watchdog.Beat("checking");

  EXPECT_EQ(changes.Violations(), std::vector<std::string>{});
  EXPECT_TRUE(changes.AnyPublished()) << "nothing was published: the road did not run";
  EXPECT_EQ(road->model.overlapping.load(), 0) << "two live generations of one conversation reached the model at once";
  EXPECT_EQ(road->model.out_of_order.load(), 0) << "a generation answered older messages than the one before it";
  EXPECT_EQ(road->history.Refused(), std::vector<std::string>{});
  EXPECT_EQ(road->history.Unfinished(), 0u) << "history records never finished";
  EXPECT_EQ(road->data.OpenSnapshots(), 0) << "snapshots left open";
  if (certified) {
    EXPECT_GT(road->data.SnapshotsOpened(), 0) << "no draft was read in a snapshot";
  }
  EXPECT_EQ(road->live.open.load(), 0) << "live writes left open";
  EXPECT_EQ(road->live.dropped.load(), 0) << "live writes dropped without finish or abort";
  EXPECT_EQ(road->engine->TaskCount(), task_floor);
  road.reset();  // closing must not hang either
  watchdog.Beat("closed");
}

// A burst over many more chats than workers: every chat gets a message in each of three polls, with a
// configuration commit and a coverage change after the first two. The runs queue on three workers in the
// order they were started; each chat's live runs still come one at a time and in the order of its
// messages, nothing is published after a change its run could not know, and every chat ends with a draft
// of its last request.
TEST_P(RoadStress, BurstOnFewWorkersKeepsOrderAndDraftsEveryChat) {
  constexpr int kChats = 60;
  constexpr int kBurst = 3;
  constexpr size_t kWorkers = 3;
  const bool certified = GetParam();
  testsupport::TempDir dir("qburst-");
  ASSERT_TRUE(dir.ok()) << dir.error();
  Watchdog watchdog;
  Changes changes(!certified);
  auto road = std::make_unique<Road>(dir.path(), certified, kWorkers);
  ASSERT_EQ(road->engine->WorkerBound(), kWorkers);
  road->model.Entered = [&changes](uint64_t n, const std::string& conv) { changes.Entered(n, conv); };
  std::mutex put_mu;
  std::map<std::string, uint64_t> last_seq;  // by chat: the request of its last published draft
  int backwards = 0;
  road->drafts->OnPut([&](const drafts::Draft& d) {
    changes.Published(d);
    std::lock_guard l(put_mu);
    uint64_t& last = last_seq[d.ConversationID];
    if (d.RequestSeq < last) ++backwards;
    last = std::max(last, d.RequestSeq);
  });
  road->model.hold = true;
  const size_t task_floor = road->engine->TaskCount();
  road->Poll();

  for (int k = 0; k < kBurst; ++k) {
    watchdog.Beat("burst " + std::to_string(k));
    for (int i = 0; i < kChats; ++i) {
      const std::string conv = Conv(i);
      const int64_t n = kWindow + 1 + 2 * k;  // odd: never the user's own message
      road->data.SetHead(conv, n);
      changes.DeliverBegin(conv);
      road->events.Incoming(conv, n);
    }
    road->Poll();
    for (int i = 0; i < kChats; ++i) changes.DeliverDone(Conv(i));
    road->model.Release();
    if (k == kBurst - 1) break;  // the last burst's runs go on undisturbed
    changes.CommitBegin();
    auto commit = road->cfg->Update([k](config::Config& c) {
      c.context.max_chars = k % 2 == 0 ? 5000 : 6000;
      return base::ok();
    });
    changes.CommitDone();
    ASSERT_TRUE(commit.status) << commit.status.error().message();
    changes.CoverageBegin();
    road->SetCoverage([](dataplanectl::GenerationCoverage& c) {
      ++c.revision;
      ++c.message_commit;
      ++c.indexed_through;
    });
    changes.CoverageDone();
  }
  road->model.Release(true);
  watchdog.Beat("draining");
  while (road->engine->HasActiveGeneration() || road->engine->TaskCount() > task_floor) std::this_thread::yield();
  watchdog.Beat("checking");

  EXPECT_EQ(changes.Violations(), std::vector<std::string>{});
  EXPECT_EQ(road->model.overlapping.load(), 0) << "two live generations of one conversation reached the model at once";
  EXPECT_EQ(road->model.out_of_order.load(), 0) << "a generation answered older messages than the one before it";
  EXPECT_EQ(backwards, 0) << "a chat's draft of an older request was published after a newer one";
  EXPECT_LE(road->engine->PeakWorkers(), kWorkers);
  EXPECT_GT(road->engine->PeakWorkers(), 1u) << "the runs never overlapped";
  for (int i = 0; i < kChats; ++i) {
    const std::string conv = Conv(i);
    EXPECT_EQ(road->engine->GetGenerationOutcome(conv).outcome, "reply")
        << conv << ": its last run made no draft (finished " << road->history.LastFinish(conv) << ")";
    const drafts::Listing listed = road->drafts->List(conv);
    ASSERT_FALSE(listed.drafts.empty()) << conv << " was never drafted";
    EXPECT_EQ(listed.drafts.front().RequestSeq, road->engine->GetGenerationOutcome(conv).seq)
        << conv << ": its newest draft is not of its last request";
  }
  EXPECT_EQ(road->history.Unfinished(), 0u) << "history records never finished";
  EXPECT_EQ(road->live.open.load(), 0) << "live writes left open";
  road.reset();
  watchdog.Beat("closed");
}

INSTANTIATE_TEST_SUITE_P(Input, RoadStress, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Certified" : "Uncertified"; });

}  // namespace
}  // namespace quornell::trigger::road
