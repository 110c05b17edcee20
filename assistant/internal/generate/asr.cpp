// Cloud speech-to-text and the silent test clip.
#include <cctype>

#include "assistant/internal/generate/audio.h"
#include "assistant/internal/generate/transport.h"
#include "shared/base/digest.h"
#include "shared/base/json.h"
#include "shared/base/text.h"

namespace quornell::generate {
namespace {

constexpr std::string_view kTranscribeInstruction =
    "请逐字准确转写这段语音，只输出转写文本本身，不要任何解释、引号或前缀。";

// The text is for people and the cause is for code: base::is still finds the sentinel under a
// message such as "generate: invalid audio input: incomplete speech settings".
base::Error join(const base::Error& sentinel, std::string_view text) {
  return base::Error::wrapping(sentinel.message() + ": " + std::string(text), sentinel);
}

// A status of 0 tells the caller that the failure came without an HTTP status, for instance before
// anything was sent.
Transcription failed(base::Error err, Usage usage = {}, int status = 0) {
  return Transcription{base::fail(std::move(err)), usage, status};
}

// Clears the request body, which holds the recording, on each return after its declaration. It
// keeps a reference, so the string must be declared before it and outlive it.
struct Wiper {
  std::string& s;
  ~Wiper() { transport::wipe(s); }
};

// A send that failed: the cancellation, the deadline, or degradable with the transport's text.
base::Error sendFailure(const base::Context& ctx, const base::Error& err) {
  // Cancellation is tested first and is passed on unchanged, so that a run the user stopped is not
  // taken for a degradable failure.
  if (base::is(err, base::kErrCanceled)) return err;
  // When the caller's context ended for a reason other than its deadline, that reason wins over
  // whatever the transport reported.
  if (ctx.done() && !base::is(ctx.cause(), base::kErrDeadline)) return ctx.cause();
  if (base::is(err, base::kErrDeadline)) return err;
  if (ctx.done()) return ctx.cause();
  return join(ErrAudioDegradable, err.message());
}

// One exchange with the speech service: the body sent from memory, at most 512 KiB of the answer read.
struct Exchanged {
  std::optional<Transcription> failure;
  std::string body;
  int status = 0;
};

// Sends one request and sorts the outcome: either failure is set, or body holds the answer to a
// 2xx status. usage belongs to the caller and is updated in place; a failure carries a copy of it
// as it stood at that moment.
Exchanged post(const base::Context& ctx, const base::HttpClient& http, std::string url,
               std::vector<base::HttpHeader> headers, const std::string& body, Usage& usage) {
  // Redirects are not followed, so the key and the recording go to the address the caller checked
  // and nowhere else; a 3xx answer ends as a status error.
  base::HttpRequest request{.method = "POST",
                            .url = std::move(url),
                            .headers = std::move(headers),
                            .body = base::memory_body(body),
                            .follow_redirects = false,
                            .max_response_bytes = kMaxTranscriptAnswerBytes};
  base::HttpResponse response = http.send(ctx, request);
  Exchanged out;
  if (!response.status) {
    const base::Error& err = response.status.error();
    // Without an answer, or after a cancellation or an ended context, sendFailure picks the error.
    // Otherwise the status line came but the body broke off, and the result keeps that status
    // code.
    if (!response.answered || base::is(err, base::kErrCanceled) || ctx.done()) {
      out.failure = failed(sendFailure(ctx, err), usage);
    } else {
      out.failure = failed(join(ErrAudioDegradable, "read response"), usage, response.code);
    }
    return out;
  }
  // Counted before the status is judged, so the bytes of a refused answer are reported as well.
  usage.ResponseBytes = int64_t(response.body.size());
  out.status = response.code;
  if (auto st = classifyASRStatus(response.code); !st) {
    out.failure = failed(st.error(), usage, response.code);
    return out;
  }
  out.body = std::move(response.body);
  return out;
}

// Sends the model name and the clip as a two-part form written by hand, and expects a JSON object
// with a string "text" in return.
Transcription transcribeMultipart(const base::Context& ctx, const base::HttpClient& http,
                                  const std::string& base_url, const std::string& model, const std::string& key,
                                  const AudioInput& clip) {
  // The boundary must not occur inside the audio bytes; a random one makes that practically
  // impossible without searching the clip.
  auto boundary = base::random_hex(16);
  if (!boundary) return failed(boundary.error());
  const std::string b = "quornell-" + *boundary;
  std::string body;
  // The boundary occurs three times and the fixed text takes under 256 bytes, so the body does not
  // reallocate while it is built. A reallocation would leave a copy of the audio in freed memory
  // that the wiper cannot reach.
  body.reserve(clip.WAVBytes.size() + model.size() + 4 * b.size() + 256);
  body += "--" + b + "\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\n" + model + "\r\n";
  body += "--" + b +
          "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"audio.wav\"\r\n"
          "Content-Type: application/octet-stream\r\n\r\n";
  body += clip.WAVBytes;
  body += "\r\n--" + b + "--\r\n";
  Wiper wiper{body};
  Usage usage;
  // The limit applies to the whole form and not just the clip. Nothing has been sent yet, so this
  // failure reports empty usage.
  if (body.size() > kMaxAudioRequestBytes) return failed(ErrAudioBudgetExceeded);
  usage.RequestBytes = int64_t(body.size());
  Exchanged x = post(ctx, http, base_url + "/audio/transcriptions",
                     {{"Authorization", "Bearer " + key}, {"Content-Type", "multipart/form-data; boundary=" + b}},
                     body, usage);
  if (x.failure) return std::move(*x.failure);
  auto doc = base::parse_strict(x.body);
  const base::Json* text = doc && doc->is_object() ? base::find_member(*doc, "text") : nullptr;
  // An empty string is accepted and gives a successful, empty transcript; a missing or non-string
  // "text" is degradable.
  if (text == nullptr || !text->is_string()) {
    return failed(join(ErrAudioDegradable, "invalid json"), usage, x.status);
  }
  return Transcription{cleanTranscript(text->get<std::string>()), usage, x.status};
}

// Sends the clip as a Base64 data URI inside a user message and reads the transcript from the
// first choice of the answer.
Transcription transcribeChatInputAudio(const base::Context& ctx, const base::HttpClient& http,
                                       const std::string& base_url, const std::string& model,
                                       const std::string& key, const AudioInput& clip) {
  const std::string lowered = base::lower(model);
  // Both words may stand anywhere in the name in either case, so "Qwen-X-ASR" matches. Such a
  // model gets asr_options in place of the written instruction.
  const bool qwen_asr = lowered.find("qwen") != std::string::npos && lowered.find("asr") != std::string::npos;
  base::Json content = base::Json::array();
  content.push_back({{"type", "input_audio"},
                     {"input_audio",
                      {{"data", "data:audio/wav;base64," + base::base64_encode(clip.WAVBytes)}, {"format", "wav"}}}});
  if (!qwen_asr) content.push_back({{"type", "text"}, {"text", std::string(kTranscribeInstruction)}});
  base::Json doc = {{"model", model},
                    {"stream", false},
                    {"messages", base::Json::array({{{"role", "user"}, {"content", std::move(content)}}})}};
  if (qwen_asr) doc["asr_options"] = {{"enable_itn", true}};
  auto written = base::try_write_canonical(doc);
  // Done before the result of the encoding is checked, so a failed write also clears the audio.
  // get_ref reaches the string inside the document rather than a copy, and the path relies on the
  // audio being the first content part.
  transport::wipe(doc["messages"][0]["content"][0]["input_audio"]["data"].get_ref<std::string&>());
  if (!written) return failed(written.error());
  std::string body = std::move(*written);
  Wiper wiper{body};
  Usage usage;
  if (body.size() > kMaxAudioRequestBytes) return failed(ErrAudioBudgetExceeded);
  usage.RequestBytes = int64_t(body.size());
  Exchanged x = post(ctx, http, base_url + "/chat/completions",
                     {{"Authorization", "Bearer " + key}, {"Content-Type", "application/json"}}, body, usage);
  if (x.failure) {
    if (base::is(x.failure->text.error(), ErrAudioDegradable) && x.failure->status != 0 &&
        !audioStatusOf(x.failure->text.error())) {
      x.failure->usage.ResponseBytes = 0;  // a broken read counts no answer bytes
    }
    return std::move(*x.failure);
  }
  auto answer = base::parse_strict(x.body);
  const base::Json* choices = answer && answer->is_object() ? base::find_member(*answer, "choices") : nullptr;
  // At least one choice is needed and the first must be an object; later choices are ignored.
  if (choices == nullptr || !choices->is_array() || choices->empty() || !(*choices)[0].is_object()) {
    return failed(join(ErrAudioDegradable, "invalid response"), usage, x.status);
  }
  std::string text;
  // Missing or null is treated differently from a wrong type: {"message":{"content":null}} gives a
  // successful empty transcript, while {"message":{"content":[]}} is an invalid response.
  if (const base::Json* m = base::find_member((*choices)[0], "message"); m != nullptr && m->is_object()) {
    if (const base::Json* c = base::find_member(*m, "content"); c != nullptr && c->is_string()) {
      text = c->get<std::string>();
    } else if (c != nullptr && !c->is_null()) {
      return failed(join(ErrAudioDegradable, "invalid response"), usage, x.status);
    }
  } else if (m != nullptr && !m->is_null()) {
    return failed(join(ErrAudioDegradable, "invalid response"), usage, x.status);
  }
  return Transcription{cleanTranscript(text), usage, x.status};
}

// The callers append a path that starts with a slash, so a base ending in "v1//" is cut to "v1" to
// avoid doubled slashes.
std::string trimSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

// Splits the address by hand into scheme, host and port, and accepts https with any well-formed
// host but plain http just for this machine.
bool speechURLAllowed(std::string_view url) {
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos) return false;
  const std::string scheme = base::lower(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // User information before "@" is refused, since the colon split below would take it for the
  // host: "localhost:1@other" would read as localhost.
  if (authority.empty() || authority.find('@') != std::string_view::npos) return false;
  std::string_view host = authority;
  std::string_view port;
  // An IPv6 address contains colons itself, so its port is looked for after the bracket:
  // "[::1]:80" gives host "[::1]" and port "80".
  if (host.starts_with('[')) {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    port = host.substr(close + 1);
    host = host.substr(0, close + 1);
    if (!port.empty() && !port.starts_with(':')) return false;
    if (!port.empty()) port.remove_prefix(1);
  } else if (const size_t colon = host.find(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  // The host was split at its first colon, so "a:1:2" leaves "1:2" here and is refused. An empty
  // port passes.
  for (char c : port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  if (host.empty()) return false;
  for (char c : host) {
    // The cast keeps bytes above 127 from becoming negative where char is signed, which would make
    // them count as control characters.
    if (static_cast<unsigned char>(c) <= ' ' || c == '\\') return false;
  }
  if (scheme == "https") return true;
  return scheme == "http" && (host == "127.0.0.1" || base::lower(host) == "localhost");
}

// 400, 404 and 422 are taken to mean that the service cannot handle this kind of request. Other
// codes outside 2xx, such as 401 or 503, keep their number and are all marked degradable, unlike
// in classifyAudioHTTPStatus.
base::Status classifyASRStatus(int status) {
  if (status >= 200 && status <= 299) return base::ok();
  if (status == 400 || status == 404 || status == 422) {
    return base::fail(join(ErrAudioUnsupported, "http " + std::to_string(status)));
  }
  return base::fail(AudioStatusError{status, true}.error());
}

std::string cleanTranscript(std::string_view text) {
  std::string t = base::trim_space(text);
  // Text that is not valid UTF-8 is dropped whole rather than repaired, and the caller sees an
  // empty transcript.
  if (t.empty() || !base::valid_utf8(t)) return "";
  if (base::count_runes(t) <= kMaxTranscriptRunes) return t;
  // The cut falls between characters, not bytes, and may leave a space at the end, hence the
  // second trim.
  return base::trim_space(base::cut_runes(t, kMaxTranscriptRunes));
}

// Builds mono 16-bit PCM silence with the 44-byte header that isCanonicalWAV expects. The defaults
// of 300 ms at 16000 Hz give 4800 samples, 9600 data bytes and a file of 9644 bytes.
std::string BuildSilentWAV(int64_t duration_ms, int sample_rate) {
  const int64_t rate = sample_rate > 0 ? sample_rate : 16000;
  const int64_t ms = duration_ms > 0 ? duration_ms : 300;
  int64_t samples = ms * rate / 1000;
  // Very short clips can round down to nothing, as 1 ms at 500 Hz does, and a WAV without data
  // would fail validation.
  if (samples < 1) samples = 160;
  const uint32_t data = uint32_t(samples * 2);
  std::string out;
  out.reserve(44 + data);
  auto put32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(char((v >> (8 * i)) & 0xff));
  };
  auto put16 = [&](uint16_t v) {
    out.push_back(char(v & 0xff));
    out.push_back(char(v >> 8));
  };
  out += "RIFF";
  // The RIFF size leaves out the eight bytes of the tag and the size field itself: 44 + data - 8.
  put32(data + 36);
  out += "WAVEfmt ";
  // The format chunk is 16 bytes long: PCM, one channel, sample rate, bytes per second, bytes per
  // sample frame and bits per sample.
  put32(16);
  put16(1);
  put16(1);
  put32(uint32_t(rate));
  put32(uint32_t(rate * 2));
  put16(2);
  put16(16);
  out += "data";
  put32(data);
  out.append(data, '\0');
  return out;
}

// Checks the clip, the settings and the address before any client is built or anything is sent,
// then lets the protocol choose the request format.
Transcription TranscribeAudio(const base::Context& ctx, const base::HttpClient* http,
                              const config::VoiceRecognition& settings, const AudioInput& clip) {
  if (auto st = validateAudioInputs({clip}); !st) return failed(st.error());
  const std::string base_url = trimSlashes(base::trim_space(settings.base_url));
  const std::string model = base::trim_space(settings.model);
  const std::string key = base::trim_space(settings.api_key);
  if (base_url.empty() || model.empty() || key.empty()) {
    return failed(join(ErrAudioInvalid, "incomplete speech settings"));
  }
  if (!speechURLAllowed(base_url)) return failed(join(ErrAudioInvalid, "speech url must be https or loopback"));
  // Declared at function level so that a client made here outlives the call that uses it through
  // the pointer.
  std::optional<base::HttpClient> own;
  if (http == nullptr) http = &own.emplace(base::HttpOptions{.timeout = kTranscribeTimeout});
  std::string protocol = base::trim_space(settings.protocol);
  // A blank protocol means the form upload. Names are compared exactly, and an unknown one is
  // reported as unsupported.
  if (protocol.empty()) protocol = "audio-transcriptions";
  if (protocol == "chat-input-audio") return transcribeChatInputAudio(ctx, *http, base_url, model, key, clip);
  if (protocol == "audio-transcriptions") return transcribeMultipart(ctx, *http, base_url, model, key, clip);
  return failed(join(ErrAudioUnsupported, "protocol " + protocol));
}

}  // namespace quornell::generate
