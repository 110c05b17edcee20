// Native image input: pictures read from the data service's image socket that ride along with a draft
// request, each bound to exactly one certified message by a media dependency record.
//
// Picture bytes never appear in logs or serialised packs; every body that is no longer needed is
// overwritten with zeros (failed reads, re-proofs, failed assemblies).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "assistant/internal/contextpack/certified_session.h"
#include "assistant/internal/contextpack/pack.h"
#include "assistant/internal/dataplanectl/image.h"
#include "shared/base/context.h"
#include "shared/base/error.h"

namespace quornell::config {
class Store;
}

namespace quornell::contextpack {

inline constexpr size_t kMaxNativeImages = 50;
inline constexpr size_t kMaxNativeBase64 = 20'971'520;

// Reads one picture from the image socket (the data-service client's ReadImageInput).
using ImageReader =
    std::function<base::Result<dataplanectl::ImageInput>(const base::Context&, dataplanectl::ImageInputRequest)>;

// At most 50 images (checked before any body is hashed); each dependency valid and of kind "image_input"
// with the body's length, SHA-256 and MD5 as recorded; at most 20,971,520 bytes of base64 in all. Fails
// with ErrNativeImageBudget or ErrInputRejected; an empty list passes.
base::Status ValidateNativeImages(const std::vector<NativeImage>& images);
// The pack's native images with deep copies of their records; the bodies are shared.
std::vector<NativeImage> NativeImages(const Pack& pack);
// Overwrites a body with zeros.
void WipeBody(const ImageBytes& body);

struct NativeInput {
  config::Store* config = nullptr;
  ImageReader reader;  // empty: no pictures can be read
  std::string scope;   // the voice scope
  std::chrono::nanoseconds budget = std::chrono::seconds(90);  // for all reads of one assembly
  base::Clock* timer_clock = nullptr;                           // system clock when null
  std::function<void(const ImageBytes&)> on_body;               // test hook: a body as received
};

// One picture of a certified message's image attachment. ErrInputPending without reader or store or when
// the read fails, ErrInputChanged when image input is off or the configuration changed meanwhile,
// ErrInputRejected when header or body do not belong to the message.
base::Result<NativeImage> readNative(const base::Context& ctx, const NativeInput& in, const CertifiedSession& session,
                                     const std::string& attachment, const Item& it);
// Attaches the pictures of the pack's image lines (pending, then recent); pictures that cannot be read
// yet are skipped.
base::Status assembleNative(const base::Context& ctx, const NativeInput& in, const CertifiedSession& session,
                            Pack& pack);
// Whether a recorded native image still reads as the same picture for the same image provider.
base::Result<bool> validateNative(const base::Context& ctx, const NativeInput& in, const CertifiedSession& session,
                                  const std::string& target_kind, const Item& it,
                                  const draftstate::MediaDependencyV1& recorded);

}  // namespace quornell::contextpack
