// The cloud-first voice draft and the voice transcript cache.
#include "assistant/internal/draftgen/voice_cloud.h"

#include "assistant/internal/contextpack/errors.h"

namespace quornell::draftgen {

// Drafts from voice clips through a cloud mode and, when its failure allows, through a local text
// draft. RunVoiceCloudFirst puts checkVoicePreconditions before each attempt, and a draft that
// comes back passes one last test of cancellation and newer input before it is accepted. The
// result struct is filled along the way and returned next to the error, so its flags tell the
// caller why a run stopped. The transcript cache stands apart from that run: a locked map whose
// clock is the time its callers pass in.
const base::Error ErrVoiceGateDenied = base::Error::sentinel("draftgen: voice outbound gate denied");
const base::Error ErrVoiceFallbackUnavailable = base::Error::sentinel("draftgen: local voice fallback unavailable");

namespace {

// A passed deadline is not a cancellation: done with kErrDeadline gives false, done with another
// cause gives true.
bool canceled(const base::Context& ctx) { return ctx.done() && !base::is(ctx.cause(), base::kErrDeadline); }

bool isCancel(const base::Error& err) { return base::is(err, base::kErrCanceled); }

bool superseded(const VoiceCloudRequest& req) { return req.Latest && !req.Latest(); }

// Prefers the error at hand when it is itself a cancellation, then the context's cause, then the
// plain kErrCanceled.
base::Error cancelError(const base::Context& ctx, const base::Error* err = nullptr) {
  if (err != nullptr && isCancel(*err)) return *err;
  return ctx.done() ? ctx.cause() : base::kErrCanceled;
}

}  // namespace

generate::Generated MultimodalAudioMode::Generate(const base::Context& ctx, const config::Provider& provider,
                                                  const contextpack::Pack& pack,
                                                  const std::vector<generate::AudioInput>& clips) {
  if (!gen_) return generate::Generated{base::fail(generate::ErrAudioUnsupported), {}, std::nullopt};
  return gen_(ctx, provider, pack, clips);
}

base::Result<config::Provider> checkVoicePreconditions(const base::Context& ctx, const VoiceCloudRequest& req,
                                                       VoiceCloudResult& result) {
  if (ctx.done()) {
    result.Canceled = result.Canceled || canceled(ctx);
    return base::fail(ctx.cause());
  }
  if (superseded(req)) {
    result.InputChanged = true;
    return base::fail(contextpack::ErrInputChanged);
  }
  if (req.InputValid) {
    base::Result<bool> valid = req.InputValid(ctx);
    // Cancellation is tested before the answer, or a validation cut short would be reported as
    // changed input. Other validation errors do count as changed input, like a plain false.
    if ((!valid && isCancel(valid.error())) || canceled(ctx)) {
      result.Canceled = true;
      return base::fail(cancelError(ctx, valid ? nullptr : &valid.error()));
    }
    if (!valid || !*valid) {
      result.InputChanged = true;
      return base::fail(contextpack::ErrInputChanged);
    }
  }
  if (!req.GateCheck) {
    result.Denied = true;
    return base::fail(ErrVoiceGateDenied);
  }
  base::Result<config::Provider> provider = req.GateCheck(req.ConversationID, req.Kind, req.Seq);
  if (!provider) {
    result.Denied = true;
    const base::Error& gate = provider.error();
    // The text joins both; the value matches ErrVoiceGateDenied (an error has one cause chain).
    return base::fail(base::Error::wrapping(ErrVoiceGateDenied.message() + ": " + gate.message(), ErrVoiceGateDenied));
  }
  return provider;
}

std::pair<VoiceCloudResult, base::Status> RunVoiceCloudFirst(const base::Context& ctx, const VoiceCloudRequest& req,
                                                             CloudAudioMode* cloud, const LocalVoiceFallback& local) {
  VoiceCloudResult r;
  // Moves `r` out, so the flags must be set before the call and its value returned at once.
  auto stop = [&](base::Error err) { return std::pair{std::move(r), base::Status(base::fail(std::move(err)))}; };
  // A draft that came back: still wanted only while the run is live and its input the newest.
  auto finish = [&](generate::Generated& g, const char* path) {
    // A passed deadline alone does not discard a finished draft, since canceled() leaves it out.
    if (canceled(ctx)) {
      r.Canceled = true;
      return stop(cancelError(ctx));
    }
    if (superseded(req)) {
      r.InputChanged = true;
      return stop(contextpack::ErrInputChanged);
    }
    r.Result = std::move(*g.result);
    r.Usage = g.usage;
    r.Path = path;
    return std::pair{std::move(r), base::ok()};
  };
  static const contextpack::Pack kEmpty;
  const contextpack::Pack& pack = req.Pack != nullptr ? *req.Pack : kEmpty;
  if (cloud != nullptr) r.CloudMode = cloud->Name();
  base::Result<config::Provider> provider = checkVoicePreconditions(ctx, req, r);
  if (!provider) return stop(provider.error());
  std::string why = "audio_unsupported";
  if (cloud != nullptr) {
    generate::Generated g = cloud->Generate(ctx, *provider, pack, req.Audios);
    if (!g.result) {
      const base::Error& err = g.result.error();
      // Comes before the fallback question: a canceled run must not start a second draft.
      if (isCancel(err) || canceled(ctx)) {
        r.Canceled = true;
        return stop(cancelError(ctx, &err));
      }
      if (base::is(err, contextpack::ErrInputChanged) || superseded(req)) {
        r.InputChanged = true;
        return stop(contextpack::ErrInputChanged);
      }
      if (!generate::ShouldFallbackAudio(err)) return stop(err);
      why = generate::AudioFallbackReason(err);
    } else {
      return finish(g, "cloud_multimodal");
    }
  }
  // Checked again because the cloud call took time: the gate may have closed or newer input
  // arrived. The fallback gets the provider of this second check.
  provider = checkVoicePreconditions(ctx, req, r);
  if (!provider) return stop(provider.error());
  // Set after the check and before the test for a fallback: a run stopped by the check has no
  // reason here, one without a fallback does.
  r.FallbackWhy = why;
  if (!local) return stop(ErrVoiceFallbackUnavailable);
  r.FallbackUsed = true;
  generate::Generated g = local(ctx, *provider, pack);
  if (!g.result) {
    const base::Error& err = g.result.error();
    if (isCancel(err) || canceled(ctx)) {
      r.Canceled = true;
      return stop(cancelError(ctx, &err));
    }
    if (base::is(err, contextpack::ErrInputChanged)) r.InputChanged = true;
    return stop(err);
  }
  return finish(g, "local_fallback");
}

std::string VoiceTranscriptCache::key(std::string_view store_id, std::string_view conversation_id,
                                      std::string_view message_id) {
  // The NULs keep the parts apart: without them "ab","c" and "a","bc" would share a key.
  std::string k(store_id);
  k.push_back('\0');
  k += conversation_id;
  k.push_back('\0');
  k += message_id;
  return k;
}

std::optional<VoiceTranscriptCache::Hit> VoiceTranscriptCache::get(const std::string& key, base::Time now) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  // Strictly less, so an entry still counts at the very moment it expires.
  if (it->second.expires_at < now) {
    entries_.erase(it);
    return std::nullopt;
  }
  return Hit{it->second.text, it->second.source};
}

void VoiceTranscriptCache::put(const std::string& key, std::string text, std::string source, base::Time now) {
  std::lock_guard lock(mu_);
  if (entries_.size() >= kMaxEntries) {
    // Runs just when the map is full; below 64 entries, expired ones stay until looked up. If 64
    // live entries remain and the key is new, one goes: whichever the hash map lists first, not
    // necessarily the oldest.
    std::erase_if(entries_, [&](const auto& e) { return e.second.expires_at < now; });
    if (entries_.size() >= kMaxEntries && !entries_.contains(key)) entries_.erase(entries_.begin());
  }
  entries_[key] = Entry{std::move(text), std::move(source), now.add(kTTL)};
}

size_t VoiceTranscriptCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace quornell::draftgen
