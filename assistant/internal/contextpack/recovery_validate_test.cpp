/*
 * Drives Assembler::ValidateRecovery against scripted answers of the data tools and a fixed clock.
 * The fixture stores evidence over two messages, and each test sets the search and context answers
 * before it calls the validation. The results tell three outcomes apart: valid, not valid, and
 * errRecoveryIncomplete when the answers do not allow a judgement. The scripted caller also counts
 * snapshots, so the tests can check that those opened are closed again.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "assistant/internal/contextpack/assembler.h"
#include "assistant/internal/contextpack/recovery.h"
#include "shared/base/clock.h"

namespace quornell::contextpack {
namespace {

using Json = base::Json;

// A whole second, as are the times derived from it by minutes, so they survive the trip through
// RFC 3339 text and the references still compare equal.
base::Time ValidateNow() { return base::Time::from_unix(1'704'067'200); }
base::Time Ago(int minutes) { return ValidateNow().add(-std::chrono::minutes(minutes)); }

// An empty version gives the id plus "-v1", so m2 gets m2-v1. Passing m2-v2 instead makes an
// edited m2 that differs in its version id alone, because the content hash depends only on the id.
Json ValidateMsg(const std::string& id, base::Time at, bool self, const std::string& version = "") {
  Json m = Json::object();
  m["ref"] = Json{{"messageIdentityId", id}, {"messageVersionId", version.empty() ? id + "-v1" : version},
                  {"contentHash", "sha256:" + id}};
  m["conversationId"] = "c1";
  m["sentAt"] = base::format_rfc3339(at);
  m["messageKind"] = "text";
  m["text"] = "t";
  m["fromSelf"] = self;
  return m;
}

// Reads the reference from the same JSON that the scripted tools serve, so stored and fetched
// references agree unless a case changes one of them. The message must carry a parsable time and a
// boolean fromSelf.
draftstate::Ref RefOf(const Json& m) {
  return {m["ref"]["messageIdentityId"], m["ref"]["messageVersionId"], m["ref"]["contentHash"],
          *base::parse_rfc3339(m["sentAt"].get<std::string>()), m["fromSelf"].get<bool>()};
}

// Answers the data tools from scripted results and counts the snapshots.
class ScriptedData final : public ToolCaller {
 public:
  // Handed back whatever the arguments say, so the arguments have to be checked through the
  // recorded searches.
  Json search = Json::object();
  Json context = Json::object();
  std::vector<Json> searches;
  int opened = 0;
  int closed = 0;

  base::Result<Json> Tool(const base::Context&, std::string_view tool, const Json& args) override {
    // Covers the counters and the recorded searches during a call; the tests read them without the
    // lock once the validation has returned.
    std::lock_guard l(mu_);
    if (tool == "open_snapshot") {
      ++opened;
      return Json{{"snapshotToken", "snap-1"}};
    }
    if (tool == "close_snapshot") {
      ++closed;
      return Json::object();
    }
    if (tool == "search_messages") {
      searches.push_back(args);
      return search;
    }
    if (tool == "get_message_context") return context;
    return base::fail(base::Error("unexpected tool"));
  }

 private:
  std::mutex mu_;
};

class ValidateRecoveryTest : public ::testing::Test {
 protected:
  // Only the caller and the clock are set, so the tests take the path without a certified opener.
  // Both are passed by address and declared before asm_, so they are destroyed after it.
  ValidateRecoveryTest() : clock_(ValidateNow()) {
    AssemblerOptions o;
    o.caller = &data_;
    o.clock = &clock_;
    asm_ = std::make_unique<Assembler>(std::move(o));
  }

  // Evidence over the earlier message m1 and the anchor m2, window of one before.
  draftstate::Evidence Stored() const {
    draftstate::Evidence e;
    e.Anchor = RefOf(m2);
    e.Messages = std::vector<draftstate::Ref>{RefOf(m1), RefOf(m2)};
    e.WindowBefore = 1;
    return e;
  }
  // A missing flag is left out of the object instead of being written as false, which lets a case
  // test absence by itself.
  static Json Window(Json items, std::optional<bool> before, std::optional<bool> after, const Json& anchor) {
    Json w = Json{{"items", std::move(items)}, {"anchor", anchor["ref"]}};
    if (before) w["hasMoreBefore"] = *before;
    if (after) w["hasMoreAfter"] = *after;
    return w;
  }

  Json m1 = ValidateMsg("m1", Ago(5), true);
  Json m2 = ValidateMsg("m2", Ago(2), false);
  ScriptedData data_;
  base::FakeClock clock_;
  std::unique_ptr<Assembler> asm_;
};

TEST_F(ValidateRecoveryTest, AnswersByTheNewestMessageAndTheWindow) {
  // Shares the time of m2 under another identity, so neither of the two can be called the newest.
  const Json tied = ValidateMsg("m0", Ago(2), false);
  // One minute after the anchor and within the horizon, so it supersedes m2.
  const Json late = ValidateMsg("m9", Ago(1), false);
  struct Case {
    const char* name;
    Json search;
    Json context;
    std::optional<bool> valid;  // nullopt: errRecoveryIncomplete
  };
  // Two items are the full size for a window of one before, so hasMoreBefore may be true without
  // making the window incomplete.
  const Json exact = Window(Json::array({m1, m2}), true, false, m2);
  const std::vector<Case> cases = {
      {"unchanged", Json{{"items", Json::array({m2})}}, exact, true},
      {"candidateTruncated false", Json{{"items", Json::array({m2})}, {"candidateTruncated", false}}, exact, true},
      {"a short window counts without more before", Json{{"items", Json::array({m2})}},
       Window(Json::array({m2}), false, false, m2), false},
      {"a short window with more before", Json{{"items", Json::array({m2})}},
       Window(Json::array({m2}), true, false, m2), std::nullopt},
      {"hasMoreAfter absent", Json{{"items", Json::array({m2})}}, Window(Json::array({m1, m2}), true, {}, m2),
       std::nullopt},
      {"hasMoreAfter true", Json{{"items", Json::array({m2})}}, Window(Json::array({m1, m2}), true, true, m2),
       std::nullopt},
      {"candidateTruncated null", Json{{"items", Json::array({m2})}, {"candidateTruncated", nullptr}}, exact,
       std::nullopt},
      {"items absent", Json::object(), exact, std::nullopt},
      {"a tie at the anchor time", Json{{"items", Json::array({m2, tied})}}, exact, std::nullopt},
      {"truncated at the anchor time", Json{{"items", Json::array({m2})}, {"candidateTruncated", true}}, exact,
       std::nullopt},
      {"a newer message, even on a truncated page",
       Json{{"items", Json::array({late, m2})}, {"candidateTruncated", true}}, exact, false},
      {"the anchor edited", Json{{"items", Json::array({ValidateMsg("m2", Ago(2), false, "m2-v2")})}}, exact, false},
      {"nothing found", Json{{"items", Json::array()}}, exact, false},
      {"a late-synced message before the anchor", Json{{"items", Json::array({m2})}},
       Window(Json::array({ValidateMsg("m5", Ago(3), false), m2}), true, false, m2), false},
  };
  // Both scripted answers are replaced for each case while the stored evidence stays the same, so
  // the outcome depends on the answers alone.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    data_.search = c.search;
    data_.context = c.context;
    auto got = asm_->ValidateRecovery(base::Context::background(), "c1", Stored());
    if (c.valid) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, *c.valid);
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(base::is(got.error(), errRecoveryIncomplete)) << got.error().message();
    }
  }
  // Every validation closed its snapshot.
  EXPECT_EQ(data_.opened, int(cases.size()));
  // This holds for the cases that end in an error as well, where the validation returns early.
  EXPECT_EQ(data_.closed, data_.opened);
}

TEST_F(ValidateRecoveryTest, SearchesFromTheAnchorToTheHorizon) {
  data_.search = Json{{"items", Json::array({m2})}};
  data_.context = Window(Json::array({m1, m2}), true, false, m2);
  ASSERT_TRUE(asm_->ValidateRecovery(base::Context::background(), "c1", Stored()));
  ASSERT_EQ(data_.searches.size(), 1u);
  const Json& a = data_.searches[0];
  EXPECT_EQ(a["sort"], "TIME_DESC");
  EXPECT_EQ(a["pageSize"], 100);
  EXPECT_EQ(a["snapshotToken"], "snap-1");
  EXPECT_EQ(a["filters"]["conversationIds"], Json::array({"c1"}));
  EXPECT_EQ(a["filters"]["sentAtFrom"], base::format_rfc3339(Ago(2)));
  EXPECT_EQ(a["filters"]["sentAtTo"], base::format_rfc3339(ValidateNow().add(std::chrono::seconds(60))));

  // An anchor more than 60 s ahead is not judged; invalid evidence is simply not valid.
  draftstate::Evidence ahead = Stored();
  // One second past the 60 s horizon. The last message has to move along with the anchor;
  // otherwise the evidence would fail validRecoveryEvidence and the answer would be false instead
  // of an error.
  ahead.Anchor.At = ValidateNow().add(std::chrono::seconds(61));
  (*ahead.Messages)[1].At = ahead.Anchor.At;
  auto got = asm_->ValidateRecovery(base::Context::background(), "c1", ahead);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::is(got.error(), errRecoveryIncomplete));
  draftstate::Evidence reversed = Stored();
  // Swapping the two breaks the ascending order, so the validation answers false before it opens a
  // snapshot.
  std::swap((*reversed.Messages)[0], (*reversed.Messages)[1]);
  auto bad = asm_->ValidateRecovery(base::Context::background(), "c1", reversed);
  ASSERT_TRUE(bad);
  EXPECT_FALSE(*bad);
  // The anchor ahead of the horizon did open a snapshot, as the horizon is checked after opening,
  // and it must have been closed too.
  EXPECT_EQ(data_.closed, data_.opened);
}

}  // namespace
}  // namespace quornell::contextpack
