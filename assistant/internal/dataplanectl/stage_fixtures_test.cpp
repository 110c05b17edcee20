// The data service's status replies of every sync stage (testing/sync_stages.json), which the pages' tests
// and the first-sync walks answer from, as this client reads them: each one is accepted, and the stand-in's
// event stream is ready only where the stage has a synced store.
#include <gtest/gtest.h>

#include <set>

#include "assistant/internal/dataplanectl/client.h"
#include "assistant/internal/dataplanectl/fake_sync_fixture.h"
#include "shared/base/files.h"

namespace quornell::dataplanectl {
namespace {

using base::Json;

Json Stages() {
  auto path = testsupport::source_path("testing/sync_stages.json");
  EXPECT_TRUE(path) << path.error().message();
  auto text = path ? base::read_file(*path, 1 << 20) : base::Result<std::string>(std::string("{}"));
  EXPECT_TRUE(text) << text.error().message();
  auto doc = base::parse_strict(text ? *text : "{}");
  EXPECT_TRUE(doc) << doc.error().message();
  return doc ? doc->value("stages", Json::object()) : Json::object();
}

TEST(StageFixtures, EveryStageIsReadAsTheDataServiceMeansIt) {
  // A data service with a store synced at least once; the others have no event stream yet.
  const std::set<std::string> with_events = {"checkpoint_decision", "partial", "succeeded"};
  Json stages = Stages();
  ASSERT_GE(stages.size(), 9u);
  for (const auto& [stage, reply] : stages.items()) {
    SCOPED_TRACE(stage);
    const std::string store = reply["sources"]["wechat"].value("storeId", "");
    testing::FakeSync fake(Json{{"control", {{"status", {{"reply", reply}}}}},
                                {"feed", {{"storeId", store}, {"events", Json::array()}}}}
                               .dump());
    Client c(fake.control_socket(), "wechat", nullptr);
    auto readiness = c.Readiness(base::Context::background());
    ASSERT_TRUE(readiness) << readiness.error().message();
    ASSERT_TRUE(readiness->has_value());
    EXPECT_EQ((*readiness)->store_id, store);
    if (reply["sources"]["wechat"]["status"].contains("generationCoverage")) {
      auto coverage = c.GenerationCoverage(base::Context::background());
      EXPECT_TRUE(coverage) << coverage.error().message();
    }
    auto events = c.MessageEvents(base::Context::background(), std::nullopt, store, 100, 0);
    ASSERT_TRUE(events) << events.error().message();
    EXPECT_EQ(events->ready, with_events.contains(stage));
    // The readiness says the same: the message store is readable exactly where events flow.
    EXPECT_EQ((*readiness)->read == "ready", events->ready);
  }
}

}  // namespace
}  // namespace quornell::dataplanectl
