// What each link accepts from its client and which capabilities its hello must and may offer.
//
// Constant tables; safe from any thread.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quornell::proto {

// Capability names.
inline constexpr std::string_view kCapIMEArm = "ime.arm";
inline constexpr std::string_view kCapIMEInsert = "ime.insert";
inline constexpr std::string_view kCapIMEPick = "ime.pick";
inline constexpr std::string_view kCapIMEGenerate = "ime.generate";
inline constexpr std::string_view kCapIMEPresentation = "ime.presentation";
inline constexpr std::string_view kCapIMEWriteStream = "ime.write.stream.v1";
inline constexpr std::string_view kCapScreenObserve = "screen.observe";
inline constexpr std::string_view kCapScreenHint = "screen.hint";
inline constexpr std::string_view kCapScreenAdvice = "screen.hint.advice";
inline constexpr std::string_view kCapScreenDrafts = "screen.hint.drafts";
inline constexpr std::string_view kCapScreenProgress = "screen.hint.progress";
inline constexpr std::string_view kCapScreenResult = "screen.hint.result";
inline constexpr std::string_view kCapScreenPosition = "screen.hint.position";

// Message types the input method link accepts from its client.
inline constexpr std::array<std::string_view, 14> IMEAllowed = {
    "hello",          "ime.context_changed", "ime.presentation", "ime.tab",
    "ime.dismiss",    "ime.dismiss_draft",   "ime.page",         "ime.reopen",
    "ime.generate",   "ime.inserted",        "ime.write.ready",  "ime.write.begun",
    "ime.write.applied", "ime.write.stop",
};

// Message types the screen link accepts from its client.
inline constexpr std::array<std::string_view, 6> ScreenAllowed = {
    "hello", "screen.status", "screen.title", "screen.title_failed", "hint.dismiss_draft", "hint.page",
};

// Capabilities a hello must offer, per link.
inline constexpr std::array<std::string_view, 2> IMERequiredCaps = {kCapIMEArm, kCapIMEInsert};
inline constexpr std::array<std::string_view, 2> ScreenRequiredCaps = {kCapScreenObserve, kCapScreenHint};

// Capabilities a client may offer besides the required ones, in the order a hello_ack lists them.
inline constexpr std::array<std::string_view, 4> IMEOptionalCaps = {
    kCapIMEPick, kCapIMEGenerate, kCapIMEPresentation, kCapIMEWriteStream};
inline constexpr std::array<std::string_view, 5> ScreenOptionalCaps = {
    kCapScreenAdvice, kCapScreenDrafts, kCapScreenProgress, kCapScreenResult, kCapScreenPosition};

// The screen helper's hello_ack always grants these seven.
inline constexpr std::array<std::string_view, 7> ScreenHelloAckCaps = {
    kCapScreenObserve,  kCapScreenHint,   kCapScreenAdvice,  kCapScreenDrafts,
    kCapScreenProgress, kCapScreenResult, kCapScreenPosition,
};

// True when `type` is in `allowed`.
bool accepts(std::span<const std::string_view> allowed, std::string_view type);

// True when every one of `required` is in `offered`.
bool has_all(const std::vector<std::string>& offered, std::span<const std::string_view> required);

// True when `cap` is in `offered`.
bool offers(const std::vector<std::string>& offered, std::string_view cap);

}  // namespace quornell::proto
