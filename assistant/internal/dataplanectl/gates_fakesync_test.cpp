// The gates over the real control client and the stand-in data service.
#include <gtest/gtest.h>

#include "assistant/internal/dataplanectl/client.h"
#include "assistant/internal/dataplanectl/coverage_gate.h"
#include "assistant/internal/dataplanectl/fake_sync_fixture.h"

namespace quornell::dataplanectl {
namespace {

using base::Json;
using testing::FakeSync;

// Builds one scripted step for the status command. Only the store, the state and the blocked list
// vary, so steps that differ in the test differ in nothing else; with no third argument the
// blocked list is an empty array.
Json StatusOf(const std::string& store, const std::string& state, Json blocked = Json::array()) {
  Json cov = {{"version", 1}, {"instanceId", "i1"}, {"revision", 1}, {"state", state},
              {"verifiedThrough", "2024-05-01T10:00:00Z"}, {"messageCommit", 5}, {"indexedThrough", 5},
              {"blockedConversationIds", blocked}, {"reason", ""}};
  return {{"reply", {{"ok", true}, {"sources", {{"wechat", {{"storeId", store},
                                                            {"status", {{"generationCoverage", cov}}}}}}}}}};
}

// Builds one scripted certificate for store A and conversation c1, the pair the test asks about,
// so the gate's identity check passes. With state "ready" it is admitted, because 09:00 lies after
// the lower bound of 00:00; with "pending" the times are not looked at.
Json Certificate(const std::string& state) {
  return {{"reply", {{"ok", true}, {"conversationInput", {{"version", 1}, {"sourceId", "wechat"},
                                                           {"accountId", "acct"}, {"storeId", "A"},
                                                           {"conversationId", "c1"}, {"state", state},
                                                           {"lowerBound", "2024-05-01T00:00:00Z"},
                                                           {"verifiedThrough", "2024-05-01T09:00:00Z"},
                                                           {"messageCommit", 5}}}}}};
}

TEST(GatesOverFakeSync, ScriptedStatusSequence) {
  // Each status request takes the next step, so the four Check calls below must stay in this
  // order.
  FakeSync fake(Json{{"control", {{"status", {StatusOf("A", "ready"), StatusOf("A", "partial", {"c1", "c2"}),
                                              StatusOf("A", "partial", {"c1", "c2"}), StatusOf("B", "ready")}}}}}
                    .dump());
  Client client(fake.control_socket(), "wechat", nullptr);
  std::string event_store = "A";
  std::vector<std::string> hooks;
  CoverageGateHooks h;
  h.Read = [&](const base::Context& ctx) { return client.GenerationCoverage(ctx); };
  // Captured by reference: assigning event_store later moves the gate to another event store.
  h.StoreID = [&] { return event_store; };
  h.Changed = [&] { hooks.push_back("changed"); };
  h.PublishedChanged = [&](bool all, const std::vector<std::string>& blocked) {
    std::string line = all ? "published all" : "published";
    for (const auto& id : blocked) line += " " + id;
    hooks.push_back(line);
  };
  CoverageGate gate(std::move(h));
  auto ctx = base::Context::background();

  Admission first = gate.Check(ctx, "c1", {});
  EXPECT_EQ(first.reason, "");
  // The token is taken while the status is "ready" and must outlive the two "partial" answers,
  // since c3 is not among the blocked c1 and c2.
  PublishedToken c3 = gate.Published("c3");
  EXPECT_EQ(gate.Check(ctx, "c1", first.token).reason, "source_partition_isolated");
  EXPECT_EQ(gate.Check(ctx, "c3", {}).reason, "");
  EXPECT_TRUE(gate.PublishedCurrent("c3", c3));
  event_store = "B";
  // This check takes the last step, whose store B matches the new event store. The c3 token from
  // store A is then no longer current, although B itself is ready.
  gate.Check(ctx, "", {});
  EXPECT_FALSE(gate.PublishedCurrent("c3", c3));
  // The first entry names c1 and c2, which arrive with the second status, so the first "ready"
  // answer fires no hook. For the partial status and for the new store alike, the published hook
  // runs before "changed".
  EXPECT_EQ(hooks, (std::vector<std::string>{"published c1 c2", "changed", "published all", "changed"}));
  // Four requests for four Check calls: Published and PublishedCurrent answer without asking the
  // service.
  EXPECT_EQ(fake.Requests("control").size(), 4u);
}

TEST(GatesOverFakeSync, ScriptedCertificatesAndALegacyService) {
  FakeSync fake(Json{{"control", {{"conversation_input", {Certificate("pending"), Certificate("ready")}}}}}.dump());
  Client client(fake.control_socket(), "wechat", nullptr);
  InputGate input([&](const base::Context& ctx, std::string_view store,
                      std::string_view id) { return client.ConversationInput(ctx, store, id); },
                  [] { return std::string("A"); });
  auto ctx = base::Context::background();
  InputCheck pending = input.Check(ctx, "c1");
  // A pending certificate gives the same reason as a failed read; the attached certificate is what
  // tells them apart.
  EXPECT_EQ(pending.reason, "input_pending");
  EXPECT_TRUE(pending.certificate.has_value());
  InputCheck ready = input.Check(ctx, "c1");
  EXPECT_EQ(ready.reason, "");
  ASSERT_TRUE(ready.certificate.has_value());
  EXPECT_EQ(ready.certificate->message_commit, 5);
  EXPECT_FALSE(input.Legacy());

  fake.SetScenario(Json{{"control", Json::object()}}.dump());  // the command is unknown now
  InputCheck legacy = input.Check(ctx, "c1");
  // Both earlier certificates had recorded store A as supporting the command; this one unsupported
  // answer overwrites that record.
  EXPECT_FALSE(legacy.supported);
  EXPECT_TRUE(input.Legacy());
}

}  // namespace
}  // namespace quornell::dataplanectl
