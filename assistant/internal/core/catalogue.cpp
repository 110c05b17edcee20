/*
 * Builds the controller's outgoing messages and looks up the Chinese texts shown to the user. Each
 * builder starts from one helper that sets the type and epoch, then fills in just the fields its
 * message needs, leaving the others at their defaults. The text lookups scan two small constant
 * tables. Nothing here keeps state between calls, so sending and ordering are left to the caller.
 */
#include "assistant/internal/core/catalogue.h"

#include <array>
#include <utility>

namespace quornell::core {

namespace {

proto::Msg make(std::string_view t, uint64_t epoch) {
  proto::Msg m;
  m.t = std::string(t);
  m.epoch = epoch;
  return m;
}

// The row count is part of the type. Raise it together with a new row: a count too high would
// leave blank rows, and an empty code would then match one and give an empty text.
constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kFailureTexts = {{
    {"no_messages", "该会话在已同步范围内暂无可用于起草的消息"},
    {"sync_failed", "微信消息同步失败，暂时无法生成"},
    {"model_failed", "AI 请求失败，请稍后重试"},
    {"sync_pending", "正在同步最近消息，请稍后再试"},
    {"input_changed", "聊天内容已变化，请稍后重新生成"},
    {"input_pending", "正在确认聊天内容，请稍后再试"},
    {"store_changed", "无法确认聊天数据来源，请在设置中检查微信数据连接"},
    {"input_rejected", "无法确认聊天数据来源，请在设置中检查微信数据连接"},
    {"source_identity_changed", "无法确认聊天数据来源，请在设置中检查微信数据连接"},
    {"context_incomplete", "聊天上下文不完整，暂时无法生成"},
    {"source_partition_isolated", "当前会话数据不完整，暂时无法生成"},
}};

// "failed" has no row because its text comes from the caller; outcome_text and known_outcome
// therefore each test for it first.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kOutcomeTexts = {{
    {"no_reply", "无需回复"},
    {"rejected", kTextRejected},
    {"rule_skip", "无需回复（规则判断）"},
    {"needs_user", "信息不足，建议手动回复"},
}};

}  // namespace

std::string_view failure_text(std::string_view code) {
  for (const auto& [c, text] : kFailureTexts) {
    if (c == code) return text;
  }
  // A code without a row still gives the user a general failure text, never an empty one.
  return "草稿生成失败，请稍后重试";
}

std::string outcome_text(std::string_view word, std::string_view failure) {
  if (word == "failed") return std::string(failure);
  for (const auto& [w, text] : kOutcomeTexts) {
    if (w == word) return std::string(text);
  }
  return "";
}

// Lets a caller tell an unknown word apart from "failed" with an empty failure text; outcome_text
// returns "" for both.
bool known_outcome(std::string_view word) {
  if (word == "failed") return true;
  for (const auto& entry : kOutcomeTexts) {
    if (entry.first == word) return true;
  }
  return false;
}

std::string ready_text(std::string_view title) {
  return std::string(kTextReadyPrefix) + std::string(title) + std::string(kTextReadySuffix);
}

proto::Msg arm_disarm(uint64_t epoch, uint64_t ime_gen) {
  proto::Msg m = make("ime.arm", epoch);
  m.ime_gen = ime_gen;
  m.armed = false;
  return m;
}

// Without numbered picking, `count` and `tab` are left unset whatever the caller passes: numbered
// false with count 3 sends neither.
proto::Msg arm_list(uint64_t epoch, uint64_t ime_gen, int64_t expires_at, int64_t re, bool numbered, int64_t count,
                    bool tab) {
  proto::Msg m = make("ime.arm", epoch);
  m.ime_gen = ime_gen;
  m.armed = true;
  m.expires_at = expires_at;
  m.re = re;
  if (numbered) {
    m.count = count;
    m.tab = tab;
  }
  return m;
}

// `armed` is false here as in a disarm; `panel` and the expiry are what set the two apart.
proto::Msg arm_panel(uint64_t epoch, uint64_t ime_gen, int64_t expires_at, int64_t re) {
  proto::Msg m = make("ime.arm", epoch);
  m.ime_gen = ime_gen;
  m.armed = false;
  m.panel = true;
  m.expires_at = expires_at;
  m.re = re;
  return m;
}

// A disarm that also carries `re`, so a change to arm_disarm changes refusals too.
proto::Msg arm_refusal(int64_t re, uint64_t epoch, uint64_t ime_gen) {
  proto::Msg m = arm_disarm(epoch, ime_gen);
  m.re = re;
  return m;
}

proto::Msg cancel(uint64_t epoch, uint64_t ime_gen, std::string_view reason) {
  proto::Msg m = make("ime.cancel", epoch);
  m.ime_gen = ime_gen;
  m.reason = std::string(reason);
  return m;
}

// Text and token are copied into the message, so the caller's views need to last only for this
// call.
proto::Msg insert(uint64_t epoch, uint64_t ime_gen, std::string_view text, std::string_view token) {
  proto::Msg m = make("ime.insert", epoch);
  m.ime_gen = ime_gen;
  m.text = std::string(text);
  m.token = std::string(token);
  return m;
}

proto::Msg generate_ack(int64_t re, uint64_t epoch, uint64_t ime_gen, bool ok) {
  proto::Msg m = make("ime.generate_ack", epoch);
  m.re = re;
  m.ime_gen = ime_gen;
  m.ok = ok;
  return m;
}

proto::Msg observe_switch(uint64_t epoch, int64_t debounce_ms) {
  proto::Msg m = make("screen.observe", epoch);
  m.purpose = std::string(kPurposeSwitch);
  m.debounce_ms = debounce_ms;
  return m;
}

proto::Msg observe_verify(uint64_t epoch, int64_t id) {
  proto::Msg m = make("screen.observe", epoch);
  m.purpose = std::string(kPurposeVerify);
  m.id = id;
  return m;
}

proto::Msg hint_hide(uint64_t epoch) { return make("hint.hide", epoch); }

// A notice has no anchor; hint_show receives an empty one.
proto::Msg hint_notice(uint64_t epoch, std::string_view text) {
  return hint_show(epoch, kKindNotice, text, std::nullopt);
}

proto::Msg hint_show(uint64_t epoch, std::string_view kind, std::string_view text,
                     const std::optional<proto::Anchor>& anchor) {
  proto::Msg m = make("hint.show", epoch);
  m.kind = std::string(kind);
  m.text = std::string(text);
  m.anchor = anchor;
  return m;
}

// The anchor is passed on as given, even when `visible` is false; nothing here ties the two
// together.
proto::Msg hint_position(uint64_t epoch, uint64_t seq, bool visible, const std::optional<proto::Anchor>& anchor) {
  proto::Msg m = make("hint.position", epoch);
  m.seq = seq;
  m.visible = visible;
  m.anchor = anchor;
  return m;
}

}  // namespace quornell::core
