// Low-confidence titles.
#include "assistant/internal/core/doubles_test.h"

namespace quornell::core::testing {
namespace {

using namespace std::chrono_literals;

// Builds a match result with reason "ok" that keeps the pairs in the given order, repeats
// included, so a test can feed duplicate ids and check what the core makes of them.
convmatch::CandidateList candidates(std::vector<std::pair<std::string, std::string>> ids_names) {
  convmatch::CandidateList l;
  l.Reason = "ok";
  for (auto& [id, name] : ids_names) l.Candidates.push_back({id, "", name, "fuzzy", 0.5});
  return l;
}

class LowConfTest : public CoreTest {
 public:
  // Sends a title flagged as low confidence. The default purpose answers a chat switch; "verify"
  // answers the read that follows a pick.
  void low_title(const std::string& t, std::string purpose = "switch", int64_t re = 0) {
    proto::Msg m = title_msg(t, std::move(purpose), re);
    m.low_confidence = true;
    core_->OnScreenTitle(m);
  }
};

TEST(LowConfidenceKey, SortsAndDeduplicates) {
  // The key sorts the ids, so the same chats give the same key in whatever order the matcher lists
  // them; "b" counts once and an empty id is left out.
  EXPECT_EQ(low_confidence_key({"b", "a", "b"}), "lowconf:a,b");
  EXPECT_EQ(low_confidence_key({"", "z"}), "lowconf:z");
}

TEST_F(LowConfTest, TwoCandidatesGiveOneNamedListUnderTheManyHeader) {
  connect();
  drafts_.add("a", "for a");
  drafts_.add("b", "for b");
  // "b" comes twice and " Al " has spaces around it: the list below has one entry per chat, in the
  // matcher's order, with the name trimmed.
  matcher_.set_candidates("Blurry", candidates({{"b", "Bea"}, {"a", " Al "}, {"b", "Bea"}}));
  context();
  low_title("Blurry");
  auto shown = last_of(screen_.take(), "hint.show");
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->kind, "drafts");
  EXPECT_EQ(shown->text, "找到多个可能的会话（请核对后选稿）");
  ASSERT_EQ(shown->draft_items.size(), 2u);
  EXPECT_EQ(shown->draft_items[0].text, "for b");
  EXPECT_EQ(shown->draft_items[0].conversation_name, "Bea");
  EXPECT_EQ(shown->draft_items[1].conversation_name, "Al");
  auto arm = last_of(ime_.take(), "ime.arm");
  ASSERT_TRUE(arm);
  EXPECT_EQ(arm->count, std::optional<int64_t>(2));
  EXPECT_EQ(arm->tab, std::optional<bool>(true));
  EXPECT_TRUE(log_.has("armed_low_confidence"));
}

TEST_F(LowConfTest, AStaleCandidateTokenContributesNothing) {
  connect();
  drafts_.add("a", "for a");
  drafts_.add("b", "for b");
  // The draft for "b" stays in the store; blocking its chat is what keeps it off the list.
  coverage_.block("b");
  matcher_.set_candidates("Blurry", candidates({{"a", "Al"}, {"b", "Bea"}}));
  context();
  low_title("Blurry");
  auto shown = last_of(screen_.take(), "hint.show");
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->items, std::vector<std::string>{"for a"});

  coverage_.block("a");  // now nobody contributes: nothing shown, no draft asked for
  context();
  low_title("Blurry");
  EXPECT_FALSE(last_of(screen_.take(), "hint.show"));
  EXPECT_TRUE(log_.has("no_draft_low_confidence"));
  // Rebuilding the core joins its no-draft tasks, so a request still under way would be recorded
  // before the check.
  make();
  EXPECT_TRUE(engine_.ensured().empty());
}

TEST_F(LowConfTest, WithoutCandidateMatchingAConfidentMatchIsOneCandidateNamedAfterTheTitle) {
  with_candidates_ = false;
  // The core is rebuilt after the flag changes, so that the one under test works without candidate
  // matching.
  make();
  connect();
  drafts_.add("c1", "hello");
  matcher_.set("Blurry", "c1");
  context();
  low_title("Blurry");
  auto shown = last_of(screen_.take(), "hint.show");
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->text, "可能是这个会话（请核对后选稿）");
  ASSERT_EQ(shown->draft_items.size(), 1u);
  EXPECT_EQ(shown->draft_items[0].conversation_name, "Blurry");
}

TEST_F(LowConfTest, APickIsConfirmedAgainstFreshCandidates) {
  for (const bool among : {true, false}) {
    SCOPED_TRACE(among);
    make();
    drafts_.clear("a");
    drafts_.clear("b");
    connect();
    drafts_.add("a", "for a");
    drafts_.add("b", "for b");
    matcher_.set_candidates("Blurry", candidates({{"a", "Al"}, {"b", "Bea"}}));
    context();
    low_title("Blurry");
    proto::Msg t;
    t.t = "ime.tab";
    t.epoch = core_->Epoch();
    t.caret = proto::Caret{true, true, true};
    // Picks count from 1, so 2 selects selection_[1].
    t.index = base::Json(2);  // "for b"
    core_->OnIMETab(t);
    ime_.take();
    screen_.take();
    // The picked draft belongs to "b". The second read confirms it when "b" is among the new
    // candidates; with "a" and "c" the pick ends as a mismatch.
    matcher_.set_candidates("Blurry 2", among ? candidates({{"b", "Bea"}}) : candidates({{"a", "Al"}, {"c", "Cy"}}));
    low_title("Blurry 2", "verify");
    const auto ime = ime_.take();
    if (among) {
      auto ins = last_of(ime, "ime.insert");
      ASSERT_TRUE(ins);
      EXPECT_EQ(ins->text, "for b");
      EXPECT_TRUE(log_.has("insert_sent_low_confidence"));
    } else {
      auto c = last_of(ime, "ime.cancel");
      ASSERT_TRUE(c);
      EXPECT_EQ(c->reason, "mismatch");
    }
  }
}

TEST_F(LowConfTest, DismissingTheListRemembersItsKey) {
  connect();
  drafts_.add("a", "for a");
  drafts_.add("b", "for b");
  matcher_.set_candidates("Blurry", candidates({{"b", "Bea"}, {"a", "Al"}}));
  context();
  low_title("Blurry");
  proto::Msg d;
  d.t = "ime.dismiss";
  d.epoch = core_->Epoch();
  core_->OnIMEDismiss(d);
  EXPECT_EQ(core_->StateName(), "dismissed");
  // A new context would otherwise offer the list again; the same two chats give the same key, so
  // the state stays dismissed and nothing is shown.
  context();
  screen_.take();
  low_title("Blurry");
  EXPECT_EQ(core_->StateName(), "dismissed");
  EXPECT_FALSE(last_of(screen_.take(), "hint.show"));
}

}  // namespace
}  // namespace quornell::core::testing
