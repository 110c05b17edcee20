// "admin.provider.test", "admin.provider.models" and "admin.voice.test". A probe that ran answers `ok` true
// whatever its outcome; only bad input is an error of the answer.
#include "assistant/internal/admin/handlers.h"
#include "assistant/internal/admin/probes.h"
#include "assistant/internal/config/codec.h"
#include "assistant/internal/config/store.h"
#include "shared/base/text.h"

namespace quornell::admin {
namespace {

Response ProbeOk() {
  Response r;
  r.ok = true;
  return r;
}

const base::Json* record(const std::optional<base::Json>& v) { return v && v->is_object() ? &*v : nullptr; }

}  // namespace

Response Handlers::provider_test(const Request& req) {
  auto p = resolveProviderForProbe(deps.Cfg, record(req.provider));
  if (!p || p->model.empty()) return Fail("invalid_request");
  Response r = ProbeOk();
  r.probe = p->api_key.empty() ? ProviderProbe{false, 0, 0, "missing_key"}.ToJson() : runProviderProbe(*p).ToJson();
  return r;
}

Response Handlers::provider_models(const Request& req) {
  auto p = resolveProviderForProbe(deps.Cfg, record(req.provider));
  if (!p) return Fail("invalid_request");
  Response r = ProbeOk();
  ProviderModels missing;
  missing.reason = "missing_key";
  r.models = p->api_key.empty() ? missing.ToJson() : fetchProviderModels(*p).ToJson();
  return r;
}

Response Handlers::voice_test(const Request& req) {
  const base::Json* rec = record(req.voiceRecognition);
  if (rec == nullptr) return Fail("invalid_request");
  auto decoded = config::ConfigFromJson(base::Json{{"voiceRecognition", *rec}});
  if (!decoded) return Fail("invalid_request");
  config::VoiceRecognition v = decoded->voice_recognition;
  v.protocol = base::trim_space(v.protocol);
  v.base_url = base::trim_space(v.base_url);
  v.model = base::trim_space(v.model);
  v.api_key = base::trim_space(v.api_key);
  if (v.protocol.empty()) v.protocol = "audio-transcriptions";
  if ((v.protocol != "audio-transcriptions" && v.protocol != "chat-input-audio") || v.model.empty() ||
      !probeURLAllowed(v.base_url)) {
    return Fail("invalid_request");
  }
  if (v.api_key.empty() && deps.Cfg != nullptr && deps.Cfg->Usable()) {
    v.api_key = deps.Cfg->Get().voice_recognition.api_key;
  }
  Response r = ProbeOk();
  if (v.api_key.empty()) {
    r.probe = ProviderProbe{false, 0, 0, "missing_key"}.ToJson();
    return r;
  }
  if (!deps.VoiceProbe) return Fail("voice_test_unavailable");
  v.enabled = true;
  r.probe = deps.VoiceProbe(v).ToJson();
  return r;
}

}  // namespace quornell::admin
