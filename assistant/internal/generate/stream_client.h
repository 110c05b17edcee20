// The streamed draft request: the answer arrives as server-sent events, and the reply text is handed to
// the caller while the model is still writing.
//
// GenerateStream sends the same prompt and body as the one-shot request (client.h) with "stream": true
// and "Accept: text/event-stream", reads the event stream through the strict UTF-8 gate, feeds every
// content fragment to the streaming verdict parser, and reports a complete verdict, a partial reply (text
// was already handed out; `Reason` says why the stream stopped) or a failure. Nothing is retried.
//
// The callback runs on the caller's task, synchronously and in order, once per emitted fragment; the
// fragments joined are the reply text of the result. Bounds: a 20-second deadline from the caller's
// context, lines and the whole stream within 1 MiB.
#pragma once

#include <string_view>

#include "assistant/internal/config/config.h"
#include "assistant/internal/contextpack/pack.h"
#include "assistant/internal/generate/client.h"
#include "assistant/internal/generate/stream_parser.h"
#include "assistant/internal/generate/stream_result.h"
#include "shared/base/context.h"
#include "shared/base/error.h"

namespace quornell::generate {

// What GenerateStream returns. `error` is empty for a complete verdict and for a partial reply. Failures
// before the stream is read carry only `result.Reason`: "missing_image_guard", "unsupported_provider",
// "native_image_failed", "marshal_failed", "image_budget", "bad_url", "canceled", "request_failed" or
// "http_<status>" (error "generate: http status <status>", matching ErrHTTPStatus, without a retry hint).
// While streaming, a stop without emitted text is a RejectError with the stop reason: "response_too_large",
// "bad_envelope", "provider_error", "invalid_utf8", "truncated_utf8", "canceled", "stream_interrupted",
// "truncated" or the parser's own.
struct Streamed {
  StreamResult result;
  Usage usage;
  base::Error error;
  bool ok() const { return error.empty(); }
};

Streamed GenerateStream(const Client& client, const base::Context& ctx, const config::Provider& provider,
                        const contextpack::Pack& pack, const DeltaFn& on_delta);

}  // namespace quornell::generate
