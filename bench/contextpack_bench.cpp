// The assembler's own cost: one automatic assembly of a 20-message window (related history on, no cache,
// no cross search) against an in-process data caller that answers at once from prepared results. The CPU
// time column is what to keep small; there is nothing to wait for.
#include <benchmark/benchmark.h>

#include <string>

#include "assistant/internal/contextpack/assembler.h"
#include "shared/base/clock.h"

namespace quornell::contextpack {
namespace {

Json Item(int i, bool self) {
  // Texts are built by appending: GCC 12 warns falsely (-Wrestrict) on some literal + string chains.
  std::string id = "m";
  id.append(std::to_string(i));
  std::string version = id;
  version.append("-v");
  std::string hash = "sha256:";
  hash.append(id);
  std::string text = "第";
  text.append(std::to_string(i)).append("条消息，今天天气不错，我们出去走走吧");
  Json m = Json::object();
  m["ref"] = Json{{"messageIdentityId", id}, {"messageVersionId", version}, {"contentHash", hash}};
  m["conversationId"] = "c1";
  m["sentAt"] = base::format_rfc3339(base::Time::from_unix(1'704'000'000 + i * 60));
  m["sortSeq"] = i + 1;
  m["messageKind"] = "text";
  m["text"] = text;
  m["fromSelf"] = self;
  m["sender"] = Json{{"senderName", self ? "me" : "Alice"}};
  return m;
}

class InstantCaller final : public ToolCaller {
 public:
  InstantCaller() {
    Json items = Json::array();
    for (int i = 0; i < 20; ++i) items.push_back(Item(i, i % 3 == 0));
    window_ = Json{{"anchor", items.back()["ref"]}, {"items", items}, {"hasMoreBefore", true}, {"hasMoreAfter", false}};
    Json hits = Json::array();
    for (int i = 100; i < 120; ++i) hits.push_back(Item(i, i % 2 == 0));
    hits_ = Json{{"items", hits}};
  }
  base::Result<Json> Tool(const base::Context&, std::string_view tool, const Json&) override {
    if (tool == "open_snapshot") return Json{{"snapshotToken", "snap-1"}};
    if (tool == "get_message_context") return window_;
    if (tool == "hybrid_search") return hits_;
    return Json::object();
  }
  const Json& window() const { return window_; }

 private:
  Json window_;
  Json hits_;
};

void BM_Assemble20(benchmark::State& state) {
  InstantCaller caller;
  base::FakeClock clock;
  AssemblerOptions opt;
  opt.caller = &caller;
  opt.clock = &clock;
  Assembler a(std::move(opt));
  config::ContextSettings s;
  s.recent_messages = 20;
  s.max_chars = 6000;
  s.related_history = true;
  s.cross_style = false;
  s.async_prewarm = false;
  const Json& last = caller.window()["items"].back();
  Pending p;
  p.IsText = true;
  p.IdentityID = last["ref"]["messageIdentityId"];
  p.VersionID = last["ref"]["messageVersionId"];
  p.ContentHash = last["ref"]["contentHash"];
  std::vector<Pending> pending = {p};
  for (auto _ : state) {
    a.Forget("");  // every round searches again
    auto pack = a.Assemble(base::Context::background(), "c1", {}, s, pending);
    if (!pack) state.SkipWithError(pack.error().message().c_str());
    benchmark::DoNotOptimize(pack);
  }
}
BENCHMARK(BM_Assemble20);

// The data caller's own share of BM_Assemble20: the four answers one assembly asks for, made and dropped
// as the assembly makes and drops them, with no assembly around them.
void BM_CallerAnswers(benchmark::State& state) {
  InstantCaller caller;
  const Json args = Json::object();
  for (auto _ : state) {
    for (std::string_view tool : {"open_snapshot", "get_message_context", "hybrid_search", "close_snapshot"}) {
      auto answer = caller.Tool(base::Context::background(), tool, args);
      benchmark::DoNotOptimize(answer);
    }
  }
}
BENCHMARK(BM_CallerAnswers);

}  // namespace
}  // namespace quornell::contextpack
