/*
 * Sends a draft request and turns the provider's streamed answer into one Streamed value.
 * GenerateStream encodes the body, sendStream opens the connection under a deadline and accepts
 * only status 200, and readStream runs the answer through the UTF-8 gate, the event reader and the
 * reply parser. Failures before the stream is read leave through streamFailed; later ones go as a
 * reason word to the parser's Finish, which forms the outcome.
 */
#include "assistant/internal/generate/stream_client.h"

#include <memory>

#include "assistant/internal/generate/draft_body.h"
#include "assistant/internal/generate/native.h"
#include "assistant/internal/generate/sse_consume.h"
#include "assistant/internal/generate/sse_http.h"
#include "assistant/internal/generate/transport.h"

namespace quornell::generate {
namespace {

Streamed streamFailed(std::string reason, base::Error err, Usage usage = {}) {
  Streamed out;
  out.result.Reason = std::move(reason);
  out.error = std::move(err);
  out.usage = std::move(usage);
  return out;
}

// Reads a status-200 event stream to its outcome.
Streamed readStream(const base::Context& deadline, const config::Provider& provider, streamgate::Body& body,
                    const DeltaFn& on_delta, Usage usage) {
  streamgate::StrictUTF8Reader reader(body, streamgate::kDefaultReadBuffer);
  ReplyJSONStreamParser parser(on_delta);
  std::string reason = consumeSSE(deadline, provider.kind, reader, parser, usage);
  // Only a stream that ended properly is marked complete, and the gate can still refuse then,
  // which becomes the reason.
  if (reason.empty()) {
    if (auto st = reader.MarkProtocolComplete(); !st) reason = classifyStreamGateError(st.error());
  }
  // Reaching the token limit counts as a cut only when the JSON object never closed; one that
  // closed in time is kept. This must be settled before Finish, which takes the reason.
  if (reason.empty() && (usage.FinishReason == "length" || usage.FinishReason == "max_tokens") &&
      !parser.sawObjectEnd()) {
    reason = "truncated";
  }
  (void)reader.Close();
  StreamOutcome outcome = parser.Finish(reason);
  return Streamed{std::move(outcome.result), std::move(usage), std::move(outcome.error)};
}

// Sends the encoded body and reads the answer; `encoded` is moved into the image body when there is one.
Streamed sendStream(const Client& client, const base::Context& ctx, const config::Provider& provider,
                    std::string& encoded, const contextpack::Pack& pack, const DeltaFn& on_delta) {
  Usage usage;
  // Taken now, because the image branch below moves `encoded` away.
  usage.RequestBytes = int64_t(encoded.size());
  base::Context deadline = ctx.with_timeout(kRequestDeadline);
  // Declared before the body, the request and the open stream, so it is destroyed after them on
  // every return path and the image body outlives whatever may refer to it.
  struct Release {
    base::Context c;
    std::unique_ptr<ImageRequestBody> images;
    ~Release() {
      if (images) images->Close();
      c.cancel();
    }
  } guard{deadline, nullptr};
  base::HttpBody body;
  if (pack.Native.empty()) {
    body = base::memory_body(encoded);
  } else {
    guard.images = std::make_unique<ImageRequestBody>(std::move(encoded), deadline, pack.NativeReleaseGuard);
    body = guard.images->httpBody();
  }
  std::vector<base::HttpHeader> headers = transport::headers(provider);
  headers.push_back({"Accept", "text/event-stream"});
  base::HttpRequest request{.method = "POST",
                            .url = transport::endpoint(provider),
                            .headers = std::move(headers),
                            .body = std::move(body),
                            .follow_redirects = false};
  base::Result<base::HttpStream> opened = client.http().open(deadline, request);
  if (!opened) {
    // The order matters: an ended deadline also makes the open fail, and would otherwise be
    // reported as "request_failed".
    if (base::is(opened.error(), base::kErrHttpBadURL)) return streamFailed("bad_url", ErrBadProviderURL, usage);
    if (deadline.done()) return streamFailed("canceled", deadline.cause(), usage);
    return streamFailed("request_failed", ErrRequestFailed, usage);
  }
  // Redirects are not followed, so a 302 ends here as "http_302", with its body unread.
  if (int code = opened->code(); code != 200) {
    opened->close();
    HTTPError status{code, std::chrono::seconds{0}};
    return streamFailed("http_" + std::to_string(code), status.error(), usage);
  }
  StreamedResponse answer(std::move(*opened));
  Streamed out = readStream(deadline, provider, answer, on_delta, usage);
  (void)answer.Close();
  return out;
}

}  // namespace

Streamed GenerateStream(const Client& client, const base::Context& ctx, const config::Provider& provider,
                        const contextpack::Pack& pack, const DeltaFn& on_delta) {
  auto encoded = encodeDraftBody(client, provider, pack, /*stream=*/true);
  if (!encoded) return streamFailed(std::move(encoded.error().reason), std::move(encoded.error().error));
  Streamed out = sendStream(client, ctx, provider, *encoded, pack, on_delta);
  transport::wipe(*encoded);
  return out;
}

}  // namespace quornell::generate
