// The vocabulary of the input-method and screen links as the controller speaks it: the messages it sends,
// the values it distinguishes, the texts the user sees, and how a client message is tied to the current
// offer. Pure functions and constants; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "assistant/internal/proto/msg.h"

namespace quornell::core {

// ---- Values --------------------------------------------------------------------------------------
inline constexpr std::string_view kPurposeSwitch = "switch";
inline constexpr std::string_view kPurposeVerify = "verify";
inline constexpr std::string_view kReasonOtherApp = "other_app";
inline constexpr std::string_view kReadNoPermission = "no_permission";

inline constexpr std::string_view kKindNotice = "notice";
inline constexpr std::string_view kKindProgress = "progress";
inline constexpr std::string_view kKindAdvice = "advice";
inline constexpr std::string_view kKindDrafts = "drafts";
inline constexpr std::string_view kKindReady = "ready";

inline constexpr std::string_view kCancelStale = "stale_or_not_armed";
inline constexpr std::string_view kCancelInvalidSelection = "invalid_selection";
inline constexpr std::string_view kCancelCaret = "caret_conditions";
inline constexpr std::string_view kCancelListChanged = "list_changed";
inline constexpr std::string_view kCancelInputBusy = "input_busy";
inline constexpr std::string_view kCancelMismatch = "mismatch";
inline constexpr std::string_view kCancelVerifyTimeout = "verify_timeout";
inline constexpr std::string_view kCancelReadFailedPrefix = "read_failed_";

inline constexpr std::string_view kPermissionGranted = "granted";
inline constexpr std::string_view kPermissionDenied = "denied";
inline constexpr std::string_view kPermissionUnknown = "unknown";

// ---- Texts ---------------------------------------------------------------------------------------
inline constexpr std::string_view kTextNoPermission = "需要屏幕录制权限，已暂停提示";
inline constexpr std::string_view kTextPickCancelled = "会话已变化或无法确认，已取消";
inline constexpr std::string_view kTextGenerating = "正在生成草稿…";
inline constexpr std::string_view kTextGenerationFailed = "草稿生成失败，可先手动回复";
inline constexpr std::string_view kTextRejected = "AI 回复内容不符合格式，已丢弃";
inline constexpr std::string_view kTextAdvice = "建议人工回复：这条需要你自己拿主意";
inline constexpr std::string_view kTextReadyPrefix = "草稿就绪：";
inline constexpr std::string_view kTextReadySuffix = " · 在空输入框按空格插入";
inline constexpr std::string_view kTextLowConfOne = "可能是这个会话（请核对后选稿）";
inline constexpr std::string_view kTextLowConfMany = "找到多个可能的会话（请核对后选稿）";
inline constexpr std::string_view kTextLowConfReadySuffix = " · 在空输入框按数字键选稿";

// The text of a failed generation by the engine's failure reason code.
std::string_view failure_text(std::string_view code);
// The text of the outcome words "no_reply", "rejected", "rule_skip" and "needs_user"; "failed" gives
// `failure`; anything else gives "".
std::string outcome_text(std::string_view word, std::string_view failure);
// Whether `word` is one of the five outcome words above.
bool known_outcome(std::string_view word);
// "草稿就绪：" + title + " · 在空输入框按空格插入".
std::string ready_text(std::string_view title);

// ---- Ties to the current offer ---------------------------------------------------------------------
// "epoch" or "ime_gen" must equal the current value.
inline bool must_equal(uint64_t got, uint64_t current) { return got == current; }
// Compared only when the client sent one (not 0).
inline bool zero_or_equal(uint64_t got, uint64_t current) { return got == 0 || got == current; }

// ---- Messages to the input method ----------------------------------------------------------------
proto::Msg arm_disarm(uint64_t epoch, uint64_t ime_gen);
// A list offer; `count` and `tab` only when numbered picking is granted (`numbered`).
proto::Msg arm_list(uint64_t epoch, uint64_t ime_gen, int64_t expires_at, int64_t re, bool numbered, int64_t count,
                    bool tab);
proto::Msg arm_panel(uint64_t epoch, uint64_t ime_gen, int64_t expires_at, int64_t re);
proto::Msg arm_refusal(int64_t re, uint64_t epoch, uint64_t ime_gen);
proto::Msg cancel(uint64_t epoch, uint64_t ime_gen, std::string_view reason);
proto::Msg insert(uint64_t epoch, uint64_t ime_gen, std::string_view text, std::string_view token);
proto::Msg generate_ack(int64_t re, uint64_t epoch, uint64_t ime_gen, bool ok);

// ---- Messages to the screen helper ---------------------------------------------------------------
proto::Msg observe_switch(uint64_t epoch, int64_t debounce_ms);
// A "verify" read; `id` 0 for a pick's read (no id written).
proto::Msg observe_verify(uint64_t epoch, int64_t id);
proto::Msg hint_hide(uint64_t epoch);
proto::Msg hint_notice(uint64_t epoch, std::string_view text);
proto::Msg hint_show(uint64_t epoch, std::string_view kind, std::string_view text,
                     const std::optional<proto::Anchor>& anchor);
proto::Msg hint_position(uint64_t epoch, uint64_t seq, bool visible, const std::optional<proto::Anchor>& anchor);

}  // namespace quornell::core
