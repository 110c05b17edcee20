/*
 * Turns a readiness report and the time its request took into the summary shown in the settings
 * window. SummarizeReadiness first builds a fresh_view, in which stale parts read as unknown, then
 * derives the coverage, permission and connection states from it. decide walks an ordered list of
 * conditions over those values, and the first match gives state, texts and page. The checks are
 * filled from the same values, so a check and the overall state rest on one reading of the report.
 * Nothing is kept between calls.
 */
#include "dataplane/ui/replyassistant/readiness.h"

#include <initializer_list>
#include <string_view>

#include "dataplane/ui/replyassistant/wire.h"
#include "shared/base/time.h"

namespace quornell::replyassistant {

namespace {

constexpr int64_t kFreshMillis = 10'000;
// 2^53 - 1, up to which a double holds every integer exactly; a larger revision or position counts
// as unusable.
constexpr int64_t kMaxSafe = (int64_t(1) << 53) - 1;

constexpr const char* kFallbackTitle = "暂时无法确认助手状态";
constexpr const char* kFallbackDetail = "请确认 Quornell 正在运行；旧版组件需要更新后才能提供完整状态。";

bool is_one_of(std::string_view v, std::initializer_list<std::string_view> set) {
  for (std::string_view s : set)
    if (v == s) return true;
  return false;
}

// A check that copies a text of the report shows it only when it is a known check state.
std::string copied_state(const std::string& v) {
  return is_one_of(v, {"ready", "configured", "preparing", "waiting", "unavailable", "unknown", "missing",
                       "invalid"})
             ? v
             : "unknown";
}

std::string presence_state(const std::optional<bool>& v) {
  if (!v) return "unknown";
  return *v ? "ready" : "unavailable";
}

// The report as it reads once the parts older than 10 s are taken as unknown.
struct FreshView {
  std::string eventStream, mcp;
  std::optional<bool> imeOnline, screenOnline;
  std::string screenPermission;
  std::optional<AgentStatus> agent;
  DataReadiness data;
  bool dataAgeFresh = false;
};

FreshView fresh_view(const Readiness& r, int64_t elapsed_ms) {
  // The age at the time of the report and the request's duration add up: 9000 + 1000 ms is still
  // fresh, 9000 + 1500 ms is not. Bounding the age first keeps the sum from overflowing.
  auto fresh = [&](std::optional<int64_t> age) {
    return age && *age >= 0 && *age <= kFreshMillis && elapsed_ms >= 0 && *age + elapsed_ms <= kFreshMillis;
  };
  auto age_of = [&](const char* key) -> std::optional<int64_t> {
    auto it = r.ages.find(key);
    if (it == r.ages.end()) return std::nullopt;
    return it->second;
  };
  FreshView v;
  v.eventStream = fresh(age_of("eventStream")) ? r.eventStream : "unknown";
  v.mcp = fresh(age_of("mcp")) ? r.mcp : "unknown";
  // One age covers the three connection values, so they turn unknown together.
  if (fresh(age_of("connections"))) {
    v.imeOnline = r.imeOnline;
    v.screenOnline = r.screenOnline;
    v.screenPermission = r.screenPermission;
  } else {
    v.screenPermission = "unknown";
  }
  if (fresh(age_of("agent"))) v.agent = r.agent;
  if (r.data) v.data = *r.data;
  v.dataAgeFresh = fresh(age_of("data"));
  // Two ages must both pass, the one in the report's map and the one inside the data part. Only
  // the four states are reset; storeId, messageHead and the reason codes stay as reported.
  if (!v.dataAgeFresh || !fresh(v.data.ageMillis)) {
    v.data.read = v.data.directory = v.data.fts = v.data.hybrid = "unknown";
  }
  return v;
}

struct Decision {
  const char* state;
  const char* title;
  const char* detail;
  const char* page;
  const char* reason = nullptr;
};

// The order is the rule: the first condition that holds decides, so a setting the user has to
// change comes before a fault, and later lines may rely on what earlier ones ruled out.
Decision decide(const Readiness& r, const FreshView& v, const std::string& coverage,
                const std::string& permission, const std::string& ime, const std::string& screen,
                const std::string& agent) {
  const Decision fallback{"unknown", kFallbackTitle, kFallbackDetail, "diagnostics"};
  bool state_changed = false;
  for (const std::string& c : r.reasonCodes) state_changed |= c == "state_changed";
  // Every optional dereferenced below is checked here. A report with state_changed falls back even
  // when the outbound switch is off.
  if (r.instanceId.empty() || r.configState != "usable" || !r.configRevision ||
      *r.configRevision > uint64_t(kMaxSafe) || !r.outboundEnabled || !r.scope || !r.optional ||
      state_changed)
    return fallback;
  const ReadinessScope& scope = *r.scope;
  if (!*r.outboundEnabled)
    return {"disabled", "回复助手尚未开启",
            "外发总开关已关闭。开启前请确认模型和会话范围；普通输入法仍可使用。", "assistant"};
  // Has to stand before the next test, which would also match an unsupported-only scope and report
  // it as disabled.
  if (!scope.cloud && !scope.agent && scope.unsupported)
    return {"configure", "当前档位暂不支持", "仅本地模型档尚未实现，请选择已支持的档位。", "assistant"};
  if (!scope.cloud && !scope.agent)
    return {"disabled", "尚未启用回复会话", "设置单聊默认档位，或为指定会话开启回复草稿。", "assistant"};
  if (r.provider == "missing" || r.provider == "invalid")
    return {"configure", "请完善回复模型配置", "请在「回复助手」配置可用的回复服务。", "assistant"};
  // Reached only with a connected screen component; a denial reported while the component is
  // offline leaves the permission unknown and can end in the limited state further down.
  if (permission == "unavailable")
    return {"configure", "需要开启屏幕录制权限", "用于确认当前微信会话。请授权后重新检查。", "diagnostics"};
  if (v.data.read == "unavailable" || v.mcp == "unavailable")
    return {"blocked", "回复助手暂时不可用", "聊天记录或内部读取连接不可用，请检查具体状态。", "diagnostics"};
  if (v.data.read == "preparing")
    return {"starting", "正在准备聊天记录", "本地数据正在校验或准备读取，请稍候。", "wechat"};
  // Collects what is neither ready nor named above, for example an mcp value that went stale and
  // now reads unknown.
  if (!(r.provider == "configured" && v.data.read == "ready" && v.mcp == "ready" && !v.data.storeId.empty() &&
        v.data.messageHead >= 0))
    return fallback;
  if (coverage == "failed")
    return {"blocked", "微信消息同步失败", "暂时无法生成草稿，请检查微信同步状态。", "wechat", "sync_failed"};
  if (coverage == "partial")
    return {"limited", "部分同步，存在隔离会话",
            "保留历史与原检查点，仅恢复其他正常会话；受影响会话不生成草稿、不展示可采纳草稿，也不能插入。",
            "wechat", "source_partition_isolated"};
  if (coverage == "syncing")
    return {"starting", "正在同步最近消息", "同步与投影尚未追平，请稍后再试。", "wechat", "sync_pending"};
  if (coverage == "unknown")
    return {"unknown", "暂时无法确认消息同步覆盖", "已有记录可查询不代表最近消息已追平，请检查微信同步状态。",
            "wechat", "sync_pending"};
  if (!(v.eventStream == "ready" && v.data.directory == "ready" && ime == "ready" && screen == "ready" &&
        permission == "ready"))
    return {"limited", "微信内助手尚未就绪",
            "后台草稿准备条件已具备；新消息接入、会话识别或输入组件仍需检查。", "diagnostics"};
  if (scope.agent && agent != "ready")
    return {"limited", "基础回复可用，信息补查不可用", "普通生成仍可工作，agent 补查的运行环境需要检查。",
            "diagnostics"};
  // Search matters only if a feature uses it: with fts "waiting" a plain cloud scope is still
  // ready, an agent scope is limited.
  if ((r.optional->relatedHistory || r.optional->crossStyle || scope.agent) &&
      !(v.data.hybrid == "ready" && v.data.fts == "ready"))
    return {"limited", "回复可用，历史检索受限", "部分历史参考暂不可用；不会把检索失败当成没有历史。",
            "wechat"};
  return {"ready", "回复助手已就绪", "本机基础条件已具备。模型服务的凭据、额度与连接以实际生成结果为准。",
          ""};
}

}  // namespace

std::string generationCoverageState(const std::optional<CoverageView>& c) {
  if (!c || c->version != 1 || c->instanceId.empty() || c->revision < 0 || c->revision > kMaxSafe)
    return "unknown";
  // These two states are passed on without looking at the progress fields, which are needed only
  // to back up "ready" or "partial".
  if (c->state == "syncing" || c->state == "failed") return c->state;
  if (c->state != "ready" && c->state != "partial") return "unknown";
  auto verified = base::parse_rfc3339(c->verifiedThrough);
  // A zero time parses well but marks no verified point.
  if (!verified || verified->is_zero()) return "unknown";
  if (c->messageCommit < 0 || c->messageCommit > kMaxSafe) return "unknown";
  // The index must have reached the last commit: 12 against 10 passes, 9 against 10 gives unknown.
  if (c->indexedThrough < c->messageCommit || c->indexedThrough > kMaxSafe) return "unknown";
  if (!c->blockedConversationIds) return "unknown";
  for (const std::string& id : *c->blockedConversationIds)
    if (id.empty()) return "unknown";
  // Ready demands an empty list and partial a filled one; a mismatch in either direction gives
  // unknown.
  if (c->blockedConversationIds->empty() != (c->state == "ready")) return "unknown";
  return c->state;
}

ReadinessSummary SummarizeReadiness(const std::optional<Readiness>& report,
                                    std::chrono::nanoseconds elapsed) {
  if (!report) {
    return {.state = "unknown",
            .title = kFallbackTitle,
            .detail = kFallbackDetail,
            .actionPage = "diagnostics",
            .reasons = {"check_failed"}};
  }
  const Readiness& r = *report;
  // The cast cuts toward zero, so 1000.9 ms counts as 1000.
  const int64_t elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  const FreshView v = fresh_view(r, elapsed_ms);

  // Coverage is looked at only together with a fresh data part that has a known read state and
  // names a store.
  const std::string coverage = v.dataAgeFresh && v.data.read != "unknown" && !v.data.storeId.empty()
                                   ? generationCoverageState(r.generationCoverage)
                                   : "unknown";
  std::string permission = "unknown";
  if (v.screenOnline.value_or(false)) {
    if (v.screenPermission == "denied") permission = "unavailable";
    if (v.screenPermission == "granted") permission = "ready";
  }
  const std::string ime = presence_state(v.imeOnline);
  const std::string screen = presence_state(v.screenOnline);
  const std::string agent = v.agent ? (v.agent->available ? "ready" : "unavailable") : "unknown";

  ReadinessSummary s;
  // Values derived here skip copied_state. Coverage has to, since "partial", "syncing" and
  // "failed" are not in its list and would turn into "unknown".
  s.checks = {
      {"provider", "回复模型配置", copied_state(r.provider)},
      {"read", "聊天记录读取", copied_state(v.data.read)},
      {"events", "新消息接入", copied_state(v.eventStream)},
      {"mcp", "内部读取连接", copied_state(v.mcp)},
      {"directory", "会话识别索引", copied_state(v.data.directory)},
      {"ime", "输入法连接", ime},
      {"screen", "屏幕组件", screen},
      {"permission", "屏幕录制权限", permission},
      {"fts", "全文检索", copied_state(v.data.fts)},
      {"hybrid", "语义检索", copied_state(v.data.hybrid)},
      {"generationCoverage", "草稿生成覆盖", coverage},
  };
  if (r.scope && r.scope->agent) s.checks.push_back({"agent", "信息补查", agent});
  // Codes keep a fixed order: the report's, the data part's, then the one decide adds.
  s.reasons = r.reasonCodes;
  s.reasons.insert(s.reasons.end(), v.data.reasonCodes.begin(), v.data.reasonCodes.end());
  s.storeId = v.data.storeId;

  const Decision d = decide(r, v, coverage, permission, ime, screen, agent);
  s.state = d.state;
  s.title = d.title;
  s.detail = d.detail;
  s.actionPage = d.page;
  if (d.reason) s.reasons.emplace_back(d.reason);
  return s;
}

static auto fields(wire::Tag<ReadinessCheck>) {
  using T = ReadinessCheck;
  return std::tuple{wire::field("id", &T::id), wire::field("title", &T::title), wire::field("state", &T::state)};
}

static auto fields(wire::Tag<ReadinessSummary>) {
  using T = ReadinessSummary;
  using wire::field;
  return std::tuple{field("state", &T::state),   field("title", &T::title),     field("detail", &T::detail),
                    field("actionPage", &T::actionPage), field("reasons", &T::reasons), field("checks", &T::checks),
                    field("storeId", &T::storeId, wire::Rule::kOmitEmpty)};
}

base::Json ToJSON(const ReadinessSummary& summary) { return wire::to_json(summary); }

base::Json SummaryShape() { return wire::describe<ReadinessSummary>(); }

}  // namespace quornell::replyassistant
