// The one-shot draft request.
#include "assistant/internal/generate/client.h"

#include <memory>

#include "assistant/internal/generate/draft_body.h"
#include "assistant/internal/generate/envelope.h"
#include "assistant/internal/generate/native.h"
#include "assistant/internal/generate/transport.h"
#include "shared/base/clock.h"
#include "shared/base/text.h"

namespace quornell::generate {
namespace {

// `usage` stays at zero when the body could not even be encoded. `http` is left unset here, since
// only a status other than 200 fills it.
Generated clientFailed(base::Error err, Usage usage = {}) {
  return Generated{base::fail(std::move(err)), std::move(usage), std::nullopt};
}

// Reads a status-200 OpenAI-compatible answer into the verdict and the usage record.
base::Result<Result> readOpenAI(std::string_view body, Usage& usage) {
  auto answer = decodeOpenAI(body);
  if (!answer) return base::fail(answer.error());
  // The accounting is filled before the verdict is parsed, so an answer whose content is rejected
  // still reports its finish reason, character counts and tokens.
  usage.FinishReason = answer->FinishReason;
  usage.ContentRunes = int64_t(base::count_runes(answer->Content));
  usage.ReasoningRunes = int64_t(base::count_runes(answer->ReasoningContent));
  usage.CompletionTokens = answer->CompletionTokens;
  usage.ReasoningTokens = answer->ReasoningTokens;
  auto verdict = ParseOutput(answer->Content);
  // A "length" finish only renames a parse failure to "truncated". A verdict that was complete
  // when the token limit hit is still accepted.
  if (!verdict && answer->FinishReason == "length") return base::fail(RejectError{"truncated"}.error());
  return verdict;
}

// Sends the encoded body and reads the answer: the status error, the size rule and the kind's envelope.
Generated sendDraft(const base::HttpClient& http, const base::Context& ctx, const config::Provider& provider,
                    std::string& encoded, const contextpack::Pack& pack) {
  Usage usage;
  // Taken now because the image branch below moves `encoded` away, after which its size no longer
  // tells the request's length.
  usage.RequestBytes = int64_t(encoded.size());
  base::Context deadline = ctx.with_timeout(kRequestDeadline);
  // Cancels the derived context on each return path, so its timer does not outlive the request.
  struct Cancel {
    base::Context c;
    ~Cancel() { c.cancel(); }
  } release{deadline};
  std::unique_ptr<ImageRequestBody> images;
  base::HttpBody body;
  if (pack.Native.empty()) {
    body = base::memory_body(encoded);
  } else {
    images = std::make_unique<ImageRequestBody>(std::move(encoded), deadline, pack.NativeReleaseGuard);
    body = images->httpBody();
  }
  transport::Answer answer = transport::exchange(http, deadline, provider, std::move(body));
  // Runs before any result check, so the image body is closed for failed exchanges too.
  if (images) images->Close();
  transport::countBytes(usage, size_t(usage.RequestBytes), answer);
  if (!answer.status) return clientFailed(answer.status.error(), usage);
  // The status is judged before the size, so an oversized error answer is still reported as a
  // status error with its retry hint.
  if (answer.code != 200) {
    HTTPError h{answer.code, parseRetryAfter(answer.retry_after.value_or(""))};
    return Generated{base::fail(h.error()), usage, h};
  }
  // With a limit of 1048576, a body of exactly that size passes and one of 1048577 is rejected
  // before any parsing.
  if (answer.body.size() > kMaxAnswerBytes) return clientFailed(RejectError{"response_too_large"}.error(), usage);
  // Any kind but OpenAI reaches the Anthropic parser, which holds because `encodeDraftBody` has
  // already refused unknown kinds.
  base::Result<Result> verdict = provider.kind == kKindOpenAI ? readOpenAI(answer.body, usage)
                                                              : parseAnthropic(answer.body);
  return Generated{std::move(verdict), usage, std::nullopt};
}

}  // namespace

Client::Client(ClientOptions options)
    : http_(options.http),
      now_(options.now ? std::move(options.now) : [] { return base::system_clock().now(); }),
      system_(std::move(options.system)) {}

Generated Client::Generate(const base::Context& ctx, const config::Provider& provider,
                           const contextpack::Pack& pack) const {
  auto encoded = encodeDraftBody(*this, provider, pack, /*stream=*/false);
  if (!encoded) return clientFailed(std::move(encoded.error().error));
  Generated out = sendDraft(http_, ctx, provider, *encoded, pack);
  transport::wipe(*encoded);  // with native images the bytes were moved into the wiped image body
  return out;
}

}  // namespace quornell::generate
