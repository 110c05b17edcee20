/*
 * Turns a pack into the encoded JSON body of a draft request. The prompt is built first, then
 * placed in the layout of the provider's kind, then joined by the native images, and only then
 * encoded and measured. Each step can end the work with a reason and an error. From the moment
 * image data enters the JSON, every exit wipes the copies it leaves behind.
 */
#include "assistant/internal/generate/draft_body.h"

#include <optional>

#include "assistant/internal/contextpack/errors.h"
#include "assistant/internal/generate/native.h"
#include "assistant/internal/generate/prompt.h"
#include "assistant/internal/generate/transport.h"

namespace quornell::generate {
namespace {

using base::Json;

constexpr int kDraftMaxTokens = 2000;

std::unexpected<DraftBodyFailure> failed(std::string reason, base::Error err) {
  return std::unexpected(DraftBodyFailure{std::move(reason), std::move(err)});
}

// The body by kind, or nullopt for an unknown kind.
std::optional<Json> kindBody(const config::Provider& provider, const Prompt& prompt, bool stream) {
  if (provider.kind == kKindOpenAI) {
    return Json{{"model", provider.model},
                {"max_tokens", kDraftMaxTokens},
                {"stream", stream},
                {"messages", Json::array({Json{{"role", "system"}, {"content", prompt.System}},
                                          Json{{"role", "user"}, {"content", prompt.User}}})},
                {"response_format", Json{{"type", "json_object"}}}};
  }
  // This kind takes the system text as a top-level member, so `messages` holds only the user's
  // turn.
  if (provider.kind == kKindAnthropic) {
    return Json{{"model", provider.model},
                {"max_tokens", kDraftMaxTokens},
                {"stream", stream},
                {"system", prompt.System},
                {"messages", Json::array({Json{{"role", "user"}, {"content", prompt.User}}})}};
  }
  return std::nullopt;
}

}  // namespace

std::expected<std::string, DraftBodyFailure> encodeDraftBody(const Client& client,
                                                             const config::Provider& provider,
                                                             const contextpack::Pack& pack, bool stream) {
  const bool native = !pack.Native.empty();
  // Checked first, so no image data is copied when nothing could release it.
  if (native && !pack.NativeReleaseGuard) return failed("missing_image_guard", ErrMissingReleaseGuard);
  Prompt prompt = BuildPrompt(client.now(), pack);
  if (!client.system().empty()) prompt.System = client.system();
  std::optional<Json> body = kindBody(provider, prompt, stream);
  if (!body) return failed("unsupported_provider", ErrUnsupportedKind);
  if (auto st = nativeContent(*body, provider, prompt.User, pack); !st) {
    // A failure may come after some images were already added, so the partial body is wiped too.
    wipeJson(*body);
    return failed("native_image_failed", st.error());
  }
  auto encoded = base::try_write_canonical(*body);
  // Done before the result is checked, so a failed encoding leaves no image data in the JSON
  // either.
  if (native) wipeJson(*body);
  if (!encoded) return failed("marshal_failed", encoded.error());
  // The limit applies to the whole encoded body, not to the raw pictures: exactly 50331648 bytes
  // pass, one more is refused.
  if (native && encoded->size() > kMaxImageRequestBytes) {
    transport::wipe(*encoded);
    return failed("image_budget", contextpack::ErrNativeImageBudget);
  }
  return std::move(*encoded);
}

}  // namespace quornell::generate
