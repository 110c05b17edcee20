// The request body of a draft, the same for the one-shot request (client.h) and the streamed one
// (stream_client.h) but for its "stream" flag.
#pragma once

#include <expected>
#include <string>

#include "assistant/internal/config/config.h"
#include "assistant/internal/contextpack/pack.h"
#include "assistant/internal/generate/client.h"
#include "shared/base/error.h"

namespace quornell::generate {

// Why no body was made: the streamed request's reason ("missing_image_guard", "unsupported_provider",
// "native_image_failed", "marshal_failed" or "image_budget") and the error the one-shot request returns.
struct DraftBodyFailure {
  std::string reason;
  base::Error error;
};

// The encoded body of a draft of `pack` for `provider`: the prompt at the client's time with its system
// text override, in the provider kind's JSON, with the pack's native images (which need its release
// guard and must fit kMaxImageRequestBytes). Every other copy of image data is wiped before this returns;
// the caller wipes the answer once it is sent. Pure but for the client's clock.
std::expected<std::string, DraftBodyFailure> encodeDraftBody(const Client& client,
                                                             const config::Provider& provider,
                                                             const contextpack::Pack& pack, bool stream);

}  // namespace quornell::generate
