/*
 * Speaks MCP to a remote server: it builds JSON-RPC messages, posts them and turns the answers
 * into tool lists and call results. ListTools and Probe normalise the server record, run
 * initialize, then pass its session id to listToolsWithSession. Those steps and
 * callToolWithSession go through postRPC, which serialises a message once and loops over attempt;
 * attempt sorts an HTTP outcome into success, final failure or retryable failure. The decode
 * helpers then check the raw result: a wrong shape gives ErrProtocol, while absent or null
 * optional members are accepted.
 */
#include "assistant/internal/extmcp/client.h"

#include <algorithm>

#include "shared/base/text.h"

namespace quornell::extmcp {

const base::Error ErrRedirect = base::Error::sentinel("extmcp: redirect blocked");
const base::Error ErrProtocol = base::Error::sentinel("extmcp: invalid mcp response");

namespace {

using namespace std::chrono_literals;

constexpr auto kDefaultAttemptTimeout = 10s;

// Keeps the cause inside the new error, so base::is still recognises it after the step's name has
// been put in front of the text.
base::Error wrapped(std::string_view what, const base::Error& cause) {
  return base::Error::wrapping("extmcp: " + std::string(what) + ": " + cause.message(), cause);
}

base::Error http_error(std::string_view what, int code) {
  return base::Error("extmcp: " + std::string(what) + " " + std::to_string(code));
}

// The characters of an HTTP token (letters, digits and a few marks). The explicit ASCII ranges
// keep the answer independent of the locale.
bool is_token_char(char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A JSON-RPC answer: an error member gives its error, else the raw result (none when absent).
base::Result<std::optional<base::Json>> decode_answer(const base::Json& doc) {
  if (!doc.is_object()) return base::fail(ErrProtocol);
  // A null "error" counts as absent, so an answer carrying both "error": null and a result is a
  // success.
  if (auto it = doc.find("error"); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) return base::fail(ErrProtocol);
    int64_t code = 0;
    std::string message;
    if (auto c = it->find("code"); c != it->end() && !c->is_null()) {
      if (!c->is_number_integer()) return base::fail(ErrProtocol);
      code = c->get<int64_t>();
    }
    if (auto m = it->find("message"); m != it->end() && !m->is_null()) {
      if (!m->is_string()) return base::fail(ErrProtocol);
      message = m->get<std::string>();
    }
    // Missing members keep their defaults of 0 and an empty message. Code -32000 with message
    // "nope" reads "extmcp: rpc error -32000: nope".
    return base::fail("extmcp: rpc error " + std::to_string(code) + ": " + message);
  }
  auto it = doc.find("result");
  if (it == doc.end()) return std::optional<base::Json>();
  // A "result" that is present but null comes back as a JSON null, not as nullopt; the page and
  // call decoders refuse both because neither is an object.
  return std::optional<base::Json>(*it);
}

// Optional typed members of a decoded result; a member of the wrong type fails the decoding.
bool get_string(const base::Json& obj, const char* key, std::string& out) {
  // An absent or null member returns true and leaves `out` untouched, so the caller's initial
  // value serves as the default; false means only a wrong type.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool get_bool(const base::Json& obj, const char* key, std::optional<bool>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

base::Result<ToolInfo> decode_tool(const base::Json& t) {
  if (!t.is_object()) return base::fail(ErrProtocol);
  ToolInfo info;
  // A missing name is no error here: it stays empty, and decode_page drops the tool.
  if (!get_string(t, "name", info.name) || !get_string(t, "description", info.description)) {
    return base::fail(ErrProtocol);
  }
  // The schema is copied without a check of its type or content.
  if (auto it = t.find("inputSchema"); it != t.end() && !it->is_null()) info.inputSchema = *it;
  if (auto it = t.find("annotations"); it != t.end() && !it->is_null()) {
    if (!it->is_object() || !get_bool(*it, "readOnlyHint", info.readOnlyHint) ||
        !get_bool(*it, "destructiveHint", info.destructiveHint)) {
      return base::fail(ErrProtocol);
    }
  }
  // Trimming turns a name of blanks into an empty one, which decode_page relies on to drop it.
  info.name = base::trim_space(info.name);
  info.description = base::trim_space(info.description);
  // The defaults make missing hints harmless: none gives false || !true = false. Either hint is
  // enough to block: readOnlyHint false with destructiveHint false gives false || !false = true.
  info.blocked = info.destructiveHint.value_or(false) || !info.readOnlyHint.value_or(true);
  return info;
}

// One decoded answer to tools/list; an empty next_cursor means that no page follows.
struct Page {
  std::vector<ToolInfo> tools;
  std::string next_cursor;
};

base::Result<Page> decode_page(const std::optional<base::Json>& result) {
  if (!result || !result->is_object()) return base::fail(ErrProtocol);
  Page page;
  if (!get_string(*result, "nextCursor", page.next_cursor)) return base::fail(ErrProtocol);
  auto it = result->find("tools");
  // A page without tools is valid and keeps its cursor, so the listing can go on to the next page.
  if (it == result->end() || it->is_null()) return page;
  if (!it->is_array()) return base::fail(ErrProtocol);
  for (const auto& t : *it) {
    auto tool = decode_tool(t);
    // One malformed tool fails the whole page, and with it the listing; only nameless tools are
    // skipped quietly.
    if (!tool) return base::fail(tool.error());
    if (!tool->name.empty()) page.tools.push_back(std::move(*tool));
  }
  return page;
}

// Joins the texts of the content items with newlines, falls back to structuredContent when they
// give no text, then applies the byte limit. An answer with neither is a valid result with empty
// Text.
base::Result<CallResult> decode_call(const std::optional<base::Json>& result, size_t max_bytes) {
  if (!result || !result->is_object()) return base::fail(ErrProtocol);
  CallResult r;
  std::optional<bool> is_error;
  if (!get_bool(*result, "isError", is_error)) return base::fail(ErrProtocol);
  r.IsError = is_error.value_or(false);
  if (auto it = result->find("content"); it != result->end() && !it->is_null()) {
    if (!it->is_array()) return base::fail(ErrProtocol);
    for (const auto& item : *it) {
      std::string type, text;
      // The type must be a string if present, but it does not select items: any item with a
      // non-empty text contributes.
      if (!item.is_object() || !get_string(item, "type", type) || !get_string(item, "text", text)) {
        return base::fail(ErrProtocol);
      }
      // Skipping before the separator is added avoids blank lines: "a", "" and "b" give "a\nb".
      if (text.empty()) continue;
      if (!r.Text.empty()) r.Text += "\n";
      r.Text += text;
    }
  }
  if (r.Text.empty()) {
    if (auto it = result->find("structuredContent"); it != result->end() && !it->is_null()) {
      r.Text = base::trim_space(base::write_canonical(*it));
    }
  }
  if (r.Text.size() > max_bytes) {
    // The limit applies to the text before the marker, which adds 12 bytes: with a limit of 16384,
    // Text can reach 16396 bytes.
    r.Text = std::string(base::truncate_bytes_utf8(r.Text, max_bytes)) + "\n[truncated]";
    r.Truncated = true;
  }
  r.Bytes = static_cast<int64_t>(r.Text.size());
  return r;
}

// A missing header and a blank one both give an empty string, so callers need a single test.
std::string header_value(const base::HttpResponse& resp, std::string_view name) {
  auto v = resp.header(name);
  return v ? base::trim_space(*v) : std::string();
}

// Works on a copy because Normalize changes the record and the caller's is const. A record that it
// refuses fails here, before any request.
base::Result<config::ExternalMCPServer> normalised(const config::ExternalMCPServer& server) {
  config::ExternalMCPServer copy = server;
  if (auto st = copy.Normalize(); !st) return base::fail(st.error());
  return copy;
}

}  // namespace

// The name and `blocked` are always written, so a reader can tell a tool's state even when the
// server sent no hints.
base::Json ToolInfo::ToJson() const {
  base::Json j = {{"name", name}};
  if (!description.empty()) j["description"] = description;
  if (inputSchema) j["inputSchema"] = *inputSchema;
  if (readOnlyHint) j["readOnlyHint"] = *readOnlyHint;
  if (destructiveHint) j["destructiveHint"] = *destructiveHint;
  j["blocked"] = blocked;
  return j;
}

base::Json ProbeResult::ToJson() const {
  base::Json j = base::Json::object();
  if (!serverName.empty()) j["serverName"] = serverName;
  if (!serverVersion.empty()) j["serverVersion"] = serverVersion;
  j["latencyMs"] = latencyMs;
  j["toolCount"] = toolCount;
  return j;
}

std::string canonicalHeaderKey(std::string_view name) {
  // A name with a character outside the token set is returned unchanged, not partly recased.
  if (name.empty() || !std::all_of(name.begin(), name.end(), is_token_char)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Only a hyphen starts a new word. In "x-api-key" the x, a and k are raised; in
    // "AUTHORIZATION" everything after the first A is lowered.
    upper = c == '-';
  }
  return out;
}

base::Result<base::Json> extractSSEJSONRPC(std::string_view body) {
  std::optional<std::string> candidate;
  std::string data;
  bool has_data = false;
  // Closes the current event. A later event whose data starts with "{" replaces an earlier
  // candidate, and the buffer is reset even when the event is not kept, so data never leaks into
  // the next one.
  auto end_event = [&] {
    std::string text = base::trim_space(data);
    if (has_data && !text.empty() && text.front() == '{') candidate = std::move(text);
    data.clear();
    has_data = false;
  };
  size_t pos = 0;
  while (pos < body.size()) {
    size_t nl = body.find('\n', pos);
    std::string_view line = body.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // A last line without a newline moves pos to the end of the body, which ends the loop after
    // that line is handled.
    pos = nl == std::string_view::npos ? body.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
      end_event();
    } else if (line.starts_with("data:")) {
      // Tests has_data rather than data.empty(), so an empty first data line still gets its
      // newline.
      if (has_data) data += "\n";
      data += base::trim_space(line.substr(5));
      has_data = true;
    }
  }
  // The body may end without the blank line that closes an event; this call takes in such a final
  // event.
  end_event();
  if (!candidate) return base::fail(ErrProtocol);
  // Only the chosen candidate is parsed, with exceptions turned off, so malformed JSON shows up as
  // a discarded value.
  auto doc = base::Json::parse(*candidate, nullptr, false);
  if (doc.is_discarded()) return base::fail(ErrProtocol);
  return doc;
}

Client::Client(ClientOptions options) : options_(options), http_(base::HttpOptions{}) {
  // From here on the clock is never null, which clock(), the deadlines and the back-off depend on.
  if (options_.clock == nullptr) options_.clock = &base::system_clock();
}

Client::~Client() = default;

// One attempt: `retry` tells whether the next attempt may follow the failure.
struct Client::Attempt {
  Reply reply;
  bool retry = false;
};

// Makes one HTTP exchange and classifies it. Transport failures and 5xx answers set `retry`;
// redirects, other non-2xx codes, malformed bodies and RPC errors are final.
Client::Attempt Client::attempt(const base::Context& ctx, const config::ExternalMCPServer& server,
                                const std::string& session_id, const std::string& bytes) const {
  base::HttpRequest req;
  req.url = server.url;
  req.headers = {{"Content-Type", "application/json"},
                 {"Accept", "application/json, text/event-stream"},
                 {"MCP-Protocol-Version", std::string(kProtocolVersion)}};
  if (!session_id.empty()) req.headers.push_back({"Mcp-Session-Id", session_id});
  // Without a secret no authentication header is sent, whatever the auth type; the "header" type
  // also needs a header name.
  if (server.auth_type == "bearer" && !server.auth_secret.empty()) {
    req.headers.push_back({"Authorization", "Bearer " + server.auth_secret});
  } else if (server.auth_type == "header" && !server.auth_header.empty() && !server.auth_secret.empty()) {
    req.headers.push_back({canonicalHeaderKey(server.auth_header), server.auth_secret});
  }
  req.body = base::memory_body(bytes);
  req.max_response_bytes = kMaxAnswerBytes;
  // The deadline is set anew for each attempt inside the caller's context. With no time-out
  // configured and two retries, three attempts of 10 s plus waits of 0.2 s and 0.4 s can take
  // about 30.6 s.
  const auto timeout = server.timeout_seconds > 0 ? std::chrono::seconds(server.timeout_seconds)
                                                   : std::chrono::seconds(kDefaultAttemptTimeout);
  base::HttpResponse resp = http_.send(ctx.with_timeout(*options_.clock, timeout), req);

  Attempt a;
  a.reply.session_id = session_id;
  // Tested before resp.status, so a 3xx answer is never taken for a transport failure and retried.
  if (resp.answered && resp.code >= 300 && resp.code <= 399) {
    a.reply.status = base::fail(ErrRedirect);
    return a;
  }
  if (!resp.status) {
    // "read failed" means that the server had answered and reading then broke off; other transport
    // errors read "request failed".
    const bool read = resp.answered && base::is(resp.status.error(), base::kErrHttpRead);
    a.reply.status = base::fail(wrapped(read ? "read failed" : "request failed", resp.status.error()));
    a.retry = true;
    return a;
  }
  if (resp.code >= 500) {
    a.reply.status = base::fail(http_error("server http", resp.code));
    a.retry = true;
    return a;
  }
  // Runs before the check for 2xx, so a 4xx answer can also supply a session id; a blank header
  // leaves the request's id in place.
  if (std::string sid = header_value(resp, "Mcp-Session-Id"); !sid.empty()) a.reply.session_id = std::move(sid);
  if (resp.code < 200 || resp.code > 299) {
    a.reply.status = base::fail(http_error("http", resp.code));
    return a;
  }
  // Success without a result, as a notification expects. A caller that needs a result gets
  // ErrProtocol from its decoder.
  if (resp.code == 202 || base::trim_space(resp.body).empty()) return a;
  base::Json doc;
  // A lower-case substring search also accepts parameters, as in "Text/Event-Stream;
  // charset=utf-8". Any other type is parsed as plain JSON.
  if (base::lower(resp.header("Content-Type").value_or("")).find("text/event-stream") != std::string::npos) {
    auto msg = extractSSEJSONRPC(resp.body);
    if (!msg) {
      a.reply.status = base::fail(msg.error());
      return a;
    }
    doc = std::move(*msg);
  } else {
    doc = base::Json::parse(resp.body, nullptr, false);
    if (doc.is_discarded()) {
      a.reply.status = base::fail(ErrProtocol);
      return a;
    }
  }
  auto result = decode_answer(doc);
  if (!result) {
    a.reply.status = base::fail(result.error());
  } else {
    a.reply.result = std::move(*result);
  }
  return a;
}

Reply Client::postRPC(const base::Context& ctx, const config::ExternalMCPServer& server,
                      const std::string& session_id, std::string_view method,
                      const std::optional<base::Json>& params, bool want_reply) const {
  Reply out;
  out.session_id = session_id;
  // Checked before an id is taken or anything is sent.
  if (auto st = config::ValidateExternalMCPURL(server.url); !st) {
    out.status = base::fail(st.error());
    return out;
  }
  base::Json msg = {{"jsonrpc", "2.0"}};
  // fetch_add returns the old value, hence the + 1. Relaxed order suffices because only the
  // uniqueness of the number matters.
  if (want_reply) msg["id"] = next_id_.fetch_add(1, std::memory_order_relaxed) + 1;
  msg["method"] = std::string(method);
  if (params) msg["params"] = *params;
  // Serialised once, so all retries of a message carry the same bytes and the same id.
  const std::string bytes = base::write_canonical(msg);
  // A negative max_retries counts as 0, giving one attempt; 2 gives three.
  const int64_t attempts = want_reply ? std::max<int64_t>(server.max_retries, 0) + 1 : 1;
  for (int64_t k = 0; k < attempts; ++k) {
    if (k > 0) {
      // With the default step the waits are 200 ms, then 400 ms. If the wait itself fails, its
      // error replaces that of the last attempt.
      if (auto st = base::sleep(*options_.clock, ctx, options_.retry_step * k); !st) {
        out.status = base::fail(st.error());
        return out;
      }
    }
    Attempt a = attempt(ctx, server, session_id, bytes);
    out = std::move(a.reply);
    if (!a.retry) return out;
  }
  return out;
}

// Opens a session: sends "initialize" without a session id, then the "initialized" notification
// with the id received. The notification's outcome is ignored, so only the first exchange can fail
// the handshake.
base::Result<Handshake> Client::initialize(const base::Context& ctx, const config::ExternalMCPServer& server) const {
  base::Json params = {{"protocolVersion", std::string(kProtocolVersion)},
                       {"capabilities", base::Json::object()},
                       {"clientInfo", {{"name", "quornell-assistant"}, {"version", "1.0"}}}};
  Reply r = postRPC(ctx, server, "", "initialize", params, true);
  if (!r.status) return base::fail(r.status.error());
  Handshake h;
  h.session_id = r.session_id;
  if (r.result && r.result->is_object()) {
    if (auto it = r.result->find("serverInfo"); it != r.result->end() && it->is_object()) {
      std::string name, version;
      // Both names are taken or neither: a version of the wrong type leaves both empty without
      // failing the handshake.
      if (get_string(*it, "name", name) && get_string(*it, "version", version)) {
        h.server_name = std::move(name);
        h.server_version = std::move(version);
      }
    }
  }
  (void)postRPC(ctx, server, h.session_id, "notifications/initialized", base::Json::object(), false);
  return h;
}

base::Result<std::vector<ToolInfo>> Client::listToolsWithSession(const base::Context& ctx,
                                                                 const config::ExternalMCPServer& server,
                                                                 const std::string& session_id) const {
  std::vector<ToolInfo> tools;
  std::string cursor;
  // The page limit ends the listing even if the server keeps sending fresh cursors; the tools
  // gathered so far are returned as a success.
  for (int page = 0; page < kMaxListPages; ++page) {
    base::Json params = base::Json::object();
    if (page > 0) params["cursor"] = cursor;
    Reply r = postRPC(ctx, server, session_id, "tools/list", params, true);
    if (!r.status) return base::fail(r.status.error());
    auto decoded = decode_page(r.result);
    if (!decoded) return base::fail(decoded.error());
    std::move(decoded->tools.begin(), decoded->tools.end(), std::back_inserter(tools));
    // A cursor equal to the one just sent would ask for the same page again, so it ends the
    // listing. That page's tools have already been added.
    if (decoded->next_cursor.empty() || (page > 0 && decoded->next_cursor == cursor)) break;
    cursor = std::move(decoded->next_cursor);
  }
  return tools;
}

base::Result<CallResult> Client::callToolWithSession(const base::Context& ctx,
                                                     const config::ExternalMCPServer& server,
                                                     const std::string& session_id, std::string_view tool,
                                                     const base::Json& arguments) const {
  base::Json params = {{"name", std::string(tool)}, {"arguments", arguments}};
  Reply r = postRPC(ctx, server, session_id, "tools/call", params, true);
  if (!r.status) return base::fail(r.status.error());
  const size_t max = server.max_response_bytes > 0 ? static_cast<size_t>(server.max_response_bytes) : 16384;
  return decode_call(r.result, max);
}

base::Result<std::vector<ToolInfo>> Client::ListTools(const base::Context& ctx,
                                                      const config::ExternalMCPServer& server) const {
  auto s = normalised(server);
  if (!s) return base::fail(s.error());
  auto h = initialize(ctx, *s);
  if (!h) return base::fail(h.error());
  return listToolsWithSession(ctx, *s, h->session_id);
}

base::Result<ProbeResult> Client::Probe(const base::Context& ctx, const config::ExternalMCPServer& server) const {
  auto s = normalised(server);
  if (!s) return base::fail(s.error());
  // Started after normalisation, so the latency covers the handshake, its notification and all
  // list pages, including retries and their waits.
  const base::MonoTime start = options_.clock->mono();
  auto h = initialize(ctx, *s);
  if (!h) return base::fail(h.error());
  auto tools = listToolsWithSession(ctx, *s, h->session_id);
  if (!tools) return base::fail(tools.error());
  ProbeResult p;
  p.serverName = h->server_name;
  p.serverVersion = h->server_version;
  p.latencyMs = std::chrono::duration_cast<std::chrono::milliseconds>(options_.clock->mono() - start).count();
  p.toolCount = static_cast<int64_t>(tools->size());
  return p;
}

}  // namespace quornell::extmcp
