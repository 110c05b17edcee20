// The permission rule of the gate, with the "denied" entries it writes.
#include "assistant/internal/outbound/gate.h"

#include <gtest/gtest.h>

#include <functional>

#include "assistant/internal/outbound/test_util.h"

namespace quornell::outbound {
namespace {

using base::Json;
using testing::Dir;

// A configuration with the given changes applied to a usable base: outbound on, default direct tier
// "cloud", conversations "c-agent" (agent), "c-cloud" (cloud) and "c-off" (off), provider p1 configured.
std::string configText(const std::function<void(Json&)>& edit = {}) {
  Json cfg{{"outboundEnabled", true},
           {"defaults", Json{{"directTier", "cloud"}}},
           {"conversations", Json::array({Json{{"conversationId", "c-agent"}, {"tier", "agent"}},
                                          Json{{"conversationId", "c-cloud"}, {"tier", "cloud"}},
                                          Json{{"conversationId", "c-off"}, {"tier", "off"}}})},
           {"providers", Json::array({Json{{"id", "p1"},
                                           {"kind", "openai-compatible"},
                                           {"baseURL", "https://models.example"},
                                           {"model", "m1"},
                                           {"apiKey", "k1"}}})},
           {"generation", Json{{"providerId", "p1"}}}};
  // Edits change the JSON tree before it is dumped, so a case can alter one member, such as the
  // first provider's key, and keep the rest usable.
  if (edit) edit(cfg);
  return cfg.dump();
}

// Members are destroyed in reverse order: the gate goes before the store it borrows, and the store
// before the folder holding its file.
struct Fixture {
  Dir dir;
  std::unique_ptr<config::Store> store;
  std::unique_ptr<Gate> gate;

  explicit Fixture(const std::string& config) {
    // Written before the store is opened on it.
    dir.write("config.json", config);
    // The outcome of opening is not checked, because one case passes broken text. A null store and
    // an unusable snapshot both lead the gate to ErrConfig.
    store = config::Store::Open(dir.file("config.json")).store;
    // The fixed clock makes the time stamped on denied entries predictable.
    gate = std::make_unique<Gate>(store.get(), dir.file("logs/outbound.jsonl"),
                                  [] { return base::Time::from_unix(1700000000); });
  }
};

using CheckFn = base::Result<config::Provider> (Gate::*)(std::string_view, std::string_view, uint64_t) const;

TEST(GateCheck, RefusalsInRuleOrderEachWriteOneDeniedLine) {
  struct Case {
    const char* name;
    std::string config;
    CheckFn check;
    const char* purpose;
    const char* id;
    const char* kind;
    const base::Error* want;
  };
  // Several cases break two rules at once to pin the order. "switch off beats tier off" uses
  // c-off, whose tier would refuse as well, and "tier beats provider" also empties the key. The
  // last case needs c-agent, because only the agent tier lets CheckAgent get as far as the
  // provider. The exempt chat is direct and unlisted, yet expects ErrTier although the default
  // direct tier is "cloud".
  const Case cases[] = {
      {"unusable configuration", "{not json", &Gate::Check, "generate", "c-cloud", "direct", &ErrConfig},
      {"switch off beats tier off", configText([](Json& c) { c["outboundEnabled"] = false; }), &Gate::Check,
       "generate", "c-off", "direct", &ErrSwitchOff},
      {"cloud tier refuses the agent", configText(), &Gate::CheckAgent, "agent", "c-cloud", "direct", &ErrTier},
      {"unlisted group", configText(), &Gate::Check, "generate", "g-1", "group", &ErrTier},
      {"empty default tier", configText([](Json& c) { c["defaults"]["directTier"] = ""; }), &Gate::CheckSummary,
       "context_summary", "d-1", "direct", &ErrTier},
      {"exempt chat", configText(), &Gate::Check, "generate", "Msg_9e20f478899dc29eb19741386f9343c8", "direct",
       &ErrTier},
      {"tier beats provider", configText([](Json& c) { c["providers"][0]["apiKey"] = ""; }), &Gate::Check,
       "generate", "c-off", "direct", &ErrTier},
      {"provider without key", configText([](Json& c) { c["providers"][0]["apiKey"] = ""; }), &Gate::Check,
       "generate", "c-cloud", "direct", &ErrNoProvider},
      {"no generation provider", configText([](Json& c) { c["generation"]["providerId"] = ""; }),
       &Gate::CheckAgent, "agent", "c-agent", "direct", &ErrNoProvider},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture per case starts with an empty log, so exactly one line can be expected.
    Fixture f(c.config);
    // The raw pointer is needed because std::unique_ptr has no ->* operator.
    auto got = (f.gate.get()->*c.check)(c.id, c.kind, 42);
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::is(got.error(), *c.want)) << got.error().message();
    auto lines = f.dir.lines("logs/outbound.jsonl");
    // Must stop the test on failure, since the next check reads lines[0].
    ASSERT_EQ(lines.size(), 1u);
    // Compares the whole line, which also fixes the key order, shows that zero byte counts are
    // written and shows that the empty provider and model are left out. The expected time goes
    // through local() as in EncodeEntry, so the test does not depend on the machine's zone.
    EXPECT_EQ(lines[0], std::string(R"({"at":")") + base::format_rfc3339(base::Time::from_unix(1700000000).local()) +
                            R"(","conversationId":")" + c.id + R"(","purpose":")" + c.purpose +
                            R"(","requestSeq":42,"requestBytes":0,"responseBytes":0,"result":"denied"})");
  }
}

TEST(GateCheck, PermitsReturnTheStoredProvider) {
  Fixture f(configText());
  const config::Provider want{"p1", "openai-compatible", "https://models.example", "m1", "k1"};
  // c-agent passes both Check and CheckAgent, as the agent tier covers the other purposes too.
  // d-unlisted has no entry of its own and passes through the default direct tier.
  for (auto [check, id] : {std::pair{&Gate::Check, "c-agent"}, std::pair{&Gate::CheckAgent, "c-agent"},
                           std::pair{&Gate::Check, "c-cloud"}, std::pair{&Gate::CheckSummary, "d-unlisted"}}) {
    auto got = (f.gate.get()->*check)(id, "direct", 0);
    ASSERT_TRUE(got) << id << ": " << got.error().message();
    EXPECT_EQ(*got, want);
  }
  // The four permits share one log, and none of them writes to it: the gate itself records only
  // refusals.
  EXPECT_TRUE(f.dir.lines("logs/outbound.jsonl").empty());
}

TEST(ProviderState, Table) {
  config::Config cfg;
  cfg.generation.provider_id = "p1";
  EXPECT_EQ(ProviderState(cfg), "missing");
  // p0 comes first with another kind and empty fields, so "configured" shows that the provider is
  // chosen by id and not by position.
  cfg.providers = {{"p0", "custom", "", "", ""}, {"p1", "anthropic-compatible", "u", "m", "k"}};
  EXPECT_EQ(ProviderState(cfg), "configured");
  cfg.providers[1].model = "";
  EXPECT_EQ(ProviderState(cfg), "missing");
  // The model is still empty from the step before, so "invalid" shows that the kind is judged
  // first.
  cfg.providers[1].kind = "custom";
  EXPECT_EQ(ProviderState(cfg), "invalid");
  cfg.providers[1] = {"p1", "openai-compatible", " ", " ", " "};  // tested as stored, untrimmed
  EXPECT_EQ(ProviderState(cfg), "configured");
}

}  // namespace
}  // namespace quornell::outbound
