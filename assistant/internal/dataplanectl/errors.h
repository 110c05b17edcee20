// Errors of the data-service clients.
//
// A control error carries one code: the data service's `error` field, or one the client makes itself
// ("not_logged_in", "invalid_request", "name_unavailable", "conversation_input_unsupported", "unknown").
// Its text is "dataplane control: " followed by the code, and base::Error::code() answers the code.
// Every other failure of the control client is a plain error with one of the fixed texts below, or the
// transport's own error (connect, read, write, the context's deadline).
//
// The image input client has a single error for every failure: kErrImageInput.
#pragma once

#include <string>
#include <string_view>

#include "shared/base/error.h"

namespace quornell::dataplanectl {

// Marks control errors: every ControlError wraps it, so base::is(err, kErrControl) tells a control error
// from a transport or decoding failure.
extern const base::Error kErrControl;
// "dataplane image input: unavailable".
extern const base::Error kErrImageInput;

// Codes the client makes itself.
inline constexpr std::string_view kCodeNotLoggedIn = "not_logged_in";
inline constexpr std::string_view kCodeInvalidRequest = "invalid_request";
inline constexpr std::string_view kCodeNameUnavailable = "name_unavailable";
inline constexpr std::string_view kCodeInputUnsupported = "conversation_input_unsupported";
inline constexpr std::string_view kCodeUnknown = "unknown";

// The control error with `code`: text "dataplane control: <code>".
base::Error ControlError(std::string_view code);
// The code of a control error anywhere in `err`'s chain; "" when `err` is no control error.
std::string ControlCode(const base::Error& err);
// Whether `err` is the control error with exactly this code.
bool IsControlError(const base::Error& err, std::string_view code);

// Fixed texts of the plain errors.
inline constexpr std::string_view kTextTooLarge = "dataplane control: response too large";
inline constexpr std::string_view kTextBadResponse = "dataplane control: bad response";
inline constexpr std::string_view kTextMissingEvents = "dataplane control: missing messageEvents";
inline constexpr std::string_view kTextMissingMatches = "dataplane control: missing conversationMatches";
inline constexpr std::string_view kTextMissingInput = "dataplane control: missing conversation input";
inline constexpr std::string_view kTextMissingAudio = "dataplane control: missing audio payload";
inline constexpr std::string_view kTextBadAudio = "dataplane control: bad audio base64";
inline constexpr std::string_view kTextMissingTranscript = "dataplane control: missing audio transcript";
inline constexpr std::string_view kTextMissingVoice = "dataplane control: missing voice transcript";
inline constexpr std::string_view kTextInvalidReadiness = "dataplane control: invalid readiness";
inline constexpr std::string_view kTextMissingCoverage = "dataplane control: missing generation coverage";
inline constexpr std::string_view kTextInvalidCoverage = "dataplane control: invalid generation coverage";
inline constexpr std::string_view kTextIncompleteCoverage = "dataplane control: incomplete generation coverage";

inline base::Error PlainError(std::string_view text) { return base::Error(std::string(text)); }

}  // namespace quornell::dataplanectl
