#include "assistant/internal/admin/probes.h"

#include <algorithm>
#include <chrono>

#include "assistant/internal/config/account.h"
#include "assistant/internal/config/codec.h"
#include "assistant/internal/config/store.h"
#include "shared/base/clock.h"
#include "shared/base/http.h"
#include "shared/base/text.h"

namespace quornell::admin {
namespace {

using namespace std::chrono_literals;

constexpr auto kProviderDeadline = 15s;
constexpr size_t kProbeReadLimit = 64 * 1024;
constexpr size_t kModelsReadLimit = 2 * 1024 * 1024;
constexpr std::string_view kAnthropic = "anthropic-compatible";
constexpr std::string_view kOpenAI = "openai-compatible";
constexpr std::string_view kAnthropicVersion = "2023-06-01";

std::string strip_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::vector<base::HttpHeader> auth_headers(const config::Provider& p) {
  if (p.kind == kAnthropic) return {{"x-api-key", p.api_key}, {"anthropic-version", std::string(kAnthropicVersion)}};
  return {{"Authorization", "Bearer " + p.api_key}};
}

std::string status_reason(int code) {
  if (code == 401 || code == 403) return "auth_failed";
  if (code == 402 || code == 429) return "rate_limited";
  if (code == 404) return "not_found";
  return "http_error";
}

int64_t ms_since(base::MonoTime start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(base::system_clock().mono() - start).count();
}

}  // namespace

base::Json ProviderProbe::ToJson() const {
  base::Json j = {{"ok", ok}, {"latencyMs", latencyMs}};
  if (httpStatus != 0) j["httpStatus"] = httpStatus;
  if (!reason.empty()) j["reason"] = reason;
  return j;
}

base::Json ProviderModels::ToJson() const {
  base::Json j = {{"ok", ok}};
  if (!models.empty()) j["models"] = models;
  if (httpStatus != 0) j["httpStatus"] = httpStatus;
  if (!reason.empty()) j["reason"] = reason;
  return j;
}

bool probeURLAllowed(std::string_view base_url) {
  const std::string url = base::trim_space(base_url);
  if (url.empty() || config::HasUserInfo(url)) return false;
  if (url.starts_with("https://")) return true;
  if (!url.starts_with("http://")) return false;
  auto parts = config::ParseUrl(url);
  if (!parts) return false;
  return parts->host == "127.0.0.1" || parts->host == "localhost";
}

base::Result<config::Provider> resolveProviderForProbe(config::Store* cfg, const base::Json* requested) {
  if (requested == nullptr) return base::fail("invalid_request");
  auto decoded = config::ConfigFromJson(base::Json{{"providers", base::Json::array({*requested})}});
  if (!decoded || decoded->providers.size() != 1) return base::fail("invalid_request");
  config::Provider p = decoded->providers.front();
  p.base_url = base::trim_space(p.base_url);
  p.model = base::trim_space(p.model);
  p.api_key = base::trim_space(p.api_key);
  if (p.kind.empty()) p.kind = kOpenAI;
  if (p.kind != kOpenAI && p.kind != kAnthropic) return base::fail("invalid_request");
  if (!probeURLAllowed(p.base_url)) return base::fail("invalid_request");
  if (p.api_key.empty() && cfg != nullptr && cfg->Usable()) {
    const config::Config c = cfg->Get();
    const std::string& id = p.id.empty() ? c.generation.provider_id : p.id;
    if (const config::Provider* stored = c.FindProvider(id); stored != nullptr && !id.empty()) {
      p.api_key = stored->api_key;
    }
  }
  return p;
}

ProviderProbe runProviderProbe(const config::Provider& p) {
  const base::Context ctx = base::Context::detached(kProviderDeadline);
  const std::string base_url = strip_slashes(p.base_url);
  const bool anthropic = p.kind == kAnthropic;
  base::Json body = {{"max_tokens", 1},
                     {"messages", base::Json::array({{{"content", "hi"}, {"role", "user"}}})},
                     {"model", p.model}};
  if (!anthropic) body["stream"] = false;
  const std::string bytes = base::write_canonical(body);
  base::HttpRequest req;
  req.url = base_url + (anthropic ? "/v1/messages" : "/chat/completions");
  req.headers = {{"Content-Type", "application/json"}};
  for (auto& h : auth_headers(p)) req.headers.push_back(std::move(h));
  req.body = base::memory_body(bytes);
  req.max_response_bytes = kProbeReadLimit;
  const base::HttpClient http({.timeout = kProviderDeadline});
  const base::MonoTime start = base::system_clock().mono();
  base::HttpResponse resp = http.send(ctx, req);
  ProviderProbe out;
  if (!resp.answered) {
    if (!resp.status && base::is(resp.status.error(), base::kErrHttpBadURL)) return {false, 0, 0, "invalid_request"};
    return {false, ms_since(start), 0, "network_error"};
  }
  out.latencyMs = ms_since(start);
  out.httpStatus = resp.code;
  out.ok = resp.code >= 200 && resp.code <= 299;
  if (!out.ok) out.reason = status_reason(resp.code);
  return out;
}

ProviderModels fetchProviderModels(const config::Provider& p) {
  const base::Context ctx = base::Context::detached(kProviderDeadline);
  base::HttpRequest req;
  req.method = "GET";
  req.url = strip_slashes(p.base_url) + (p.kind == kAnthropic ? "/v1/models" : "/models");
  req.headers = auth_headers(p);
  req.max_response_bytes = kModelsReadLimit;
  const base::HttpClient http({.timeout = kProviderDeadline});
  base::HttpResponse resp = http.send(ctx, req);
  ProviderModels out;
  if (!resp.answered) {
    out.reason = !resp.status && base::is(resp.status.error(), base::kErrHttpBadURL) ? "invalid_request"
                                                                                     : "network_error";
    return out;
  }
  out.httpStatus = resp.code;
  if (resp.code < 200 || resp.code > 299) {
    out.reason = status_reason(resp.code);
    return out;
  }
  auto doc = base::Json::parse(resp.body, nullptr, false);
  const base::Json* data = doc.is_object() ? base::find_member(doc, "data") : nullptr;
  if (resp.capped || doc.is_discarded() || !doc.is_object() || (data != nullptr && !data->is_array() && !data->is_null())) {
    out.reason = "invalid_response";
    return out;
  }
  if (data != nullptr && data->is_array()) {
    for (const auto& item : *data) {
      if (!item.is_object() && !item.is_null()) {
        out.reason = "invalid_response";
        return out;
      }
      const base::Json* id = item.is_object() ? base::find_member(item, "id") : nullptr;
      if (id != nullptr && !id->is_string() && !id->is_null()) {
        out.models.clear();
        out.reason = "invalid_response";
        return out;
      }
      std::string name = id != nullptr && id->is_string() ? base::trim_space(id->get<std::string>()) : "";
      if (!name.empty() && std::find(out.models.begin(), out.models.end(), name) == out.models.end()) {
        out.models.push_back(std::move(name));
      }
    }
  }
  out.ok = true;
  return out;
}

ProviderProbe runVoiceProbe(const config::VoiceRecognition& voice, const std::string& wav,
                            const TranscribeFn& transcribe) {
  const base::MonoTime start = base::system_clock().mono();
  TranscribeOutcome t = transcribe(voice, "probe", wav, 400);
  ProviderProbe out{t.status.has_value(), ms_since(start), t.httpStatus, ""};
  if (out.ok) return out;
  const int code = t.httpStatus;
  if (code == 401 || code == 403) {
    out.reason = "auth_failed";
  } else if (code == 404) {
    out.reason = "not_found";
  } else if (code == 402 || code == 429) {
    out.reason = "rate_limited";
  } else if (code < 400) {
    out.reason = "network_error";
  } else {
    out.reason = "http_error";
  }
  return out;
}

}  // namespace quornell::admin
