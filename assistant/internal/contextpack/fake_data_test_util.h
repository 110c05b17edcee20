// Test support: the assembler over the real data MCP client and testing/fake_mcp.py (through real pipes),
// with a message fixture, per-call rules (latency, errors) and the fake's log of every call it served.
// Header-only; for the tests of this folder.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "assistant/internal/contextpack/assembler.h"
#include "assistant/internal/contextpack/mcp_caller.h"
#include "assistant/internal/mcpclient/client.h"
#include "shared/base/clock.h"
#include "shared/base/json.h"
#include "shared/testsupport/source_dir.h"
#include "shared/testsupport/temp_dir.h"
#include "shared/testsupport/wait_until.h"

namespace quornell::contextpack::testing {

using Json = base::Json;

// Polls `cond` every 5 ms for at most 20 s; true when it held.
inline bool WaitUntil(const std::function<bool()>& cond) { return testsupport::wait_until(cond); }

// The fixed "now" of the tests' wall clock: 2024-01-01T00:00:00Z.
inline base::Time Now() { return base::Time::from_unix(1'704'067'200); }
inline std::string At(int minutes_ago) {
  return base::format_rfc3339(Now().add(-std::chrono::minutes(minutes_ago)));
}

// One message as the data service returns it. `self` absent leaves out "fromSelf".
inline Json Msg(const std::string& id, const std::string& conv, int minutes_ago, const std::string& text,
                std::optional<bool> self, const std::string& kind = "text") {
  Json m = Json::object();
  m["ref"] = Json{{"messageIdentityId", id}, {"messageVersionId", id + "-v1"}, {"contentHash", "sha256:" + id}};
  m["conversationId"] = conv;
  m["sentAt"] = At(minutes_ago);
  m["messageKind"] = kind;
  m["text"] = text;
  if (self) m["fromSelf"] = *self;
  m["sender"] = Json{{"senderName", self.value_or(false) ? "me" : "Alice"}};
  return m;
}

inline Json Notice(const std::string& id, const std::string& conv, int minutes_ago) {
  Json m = Msg(id, conv, minutes_ago, "", std::nullopt, "unsupported");
  return m;
}

// A data root for the fake, its configuration and its log.
class FakeData {
 public:
  FakeData() { EXPECT_TRUE(dir_.ok()) << dir_.error(); }

  const std::string& root() const { return dir_.path(); }
  static std::string Command() {
    auto path = testsupport::source_path("testing/fake_mcp.py");
    return path ? *path : "./testing/fake_mcp.py";
  }

  // The fake's configuration: the message store and the per-call rules.
  void Configure(const Json& messages, const Json& conversations = Json::array(), const Json& rules = Json::array()) {
    Json cfg = Json::object();
    cfg["store"] = Json{{"messages", messages}, {"conversations", conversations}};
    cfg["rules"] = rules;
    testsupport::replace_file(dir_.file("fake_mcp.json"), cfg.dump());
  }

  std::vector<Json> Records(const std::string& event) const {
    std::vector<Json> out;
    for (auto& r : testsupport::read_json_lines(dir_.file("fake_mcp.log.jsonl"))) {
      if (r["event"] == event) out.push_back(std::move(r));
    }
    return out;
  }
  // The arguments of every call of `tool`, in arrival order.
  std::vector<Json> Calls(const std::string& tool) const {
    std::vector<Json> out;
    for (auto& r : Records("call")) {
      if (r["tool"] == tool) out.push_back(r["arguments"]);
    }
    return out;
  }
  // Waits until the client has cancelled at least `n` requests.
  bool WaitCancelled(size_t n) const {
    return WaitUntil([&] { return Records("cancelled").size() >= n; });
  }
  // Every opened snapshot was closed exactly once (waits for late closes); the number of snapshots.
  size_t BalancedSnapshots() const {
    bool ok = WaitUntil([&] { return Records("snapshot_close").size() >= Records("snapshot_open").size(); });
    EXPECT_TRUE(ok) << "a snapshot was left open";
    auto opens = Records("snapshot_open");
    auto closes = Records("snapshot_close");
    EXPECT_EQ(opens.size(), closes.size());
    for (size_t i = 0; i < opens.size() && i < closes.size(); ++i) {
      bool found = false;
      for (auto& c : closes) found = found || c["token"] == opens[i]["token"];
      EXPECT_TRUE(found) << "snapshot " << opens[i]["token"] << " not closed";
    }
    return opens.size();
  }

 private:
  testsupport::TempDir dir_{"ctx-fake-mcp-"};
};

// The assembler wired to a fresh fake. Configure the fake before the first call.
class AssemblerFixture : public ::testing::Test {
 protected:
  AssemblerFixture()
      : clock_(Now()), client_(FakeData::Command(), data_.root(), {}), caller_(client_) {}

  Assembler& Asm(AssemblerOptions extra = {}) {
    if (!asm_) {
      extra.caller = &caller_;
      extra.clock = &clock_;
      asm_ = std::make_unique<Assembler>(std::move(extra));
    }
    return *asm_;
  }

  static config::ContextSettings Settings(int recent = 20, bool related = false, bool cross = false,
                                          bool prewarm = false) {
    config::ContextSettings s;
    s.recent_messages = recent;
    s.max_chars = 6000;
    s.related_history = related;
    s.cross_style = cross;
    s.async_prewarm = prewarm;
    return s;
  }

  FakeData data_;
  base::FakeClock clock_;
  mcpclient::Client client_;
  McpCaller caller_;
  std::unique_ptr<Assembler> asm_;
};

// The pending entry of a fixture message.
inline Pending PendingOf(const Json& m, bool text = true) {
  Pending p;
  p.EventSeq = 7;
  p.IsText = text;
  p.IdentityID = m["ref"]["messageIdentityId"];
  p.VersionID = m["ref"]["messageVersionId"];
  p.ContentHash = m["ref"]["contentHash"];
  p.At = *base::parse_rfc3339(m["sentAt"].get<std::string>());
  return p;
}

}  // namespace quornell::contextpack::testing
