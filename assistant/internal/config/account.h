// The cloud account record (`account`) and the remote MCP servers (`externalMcps`) of config.json.
//
// Plain values; safe to copy. Normalisation changes a record in place and reports the first broken rule
// with an exact text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "shared/base/error.h"

namespace quornell::config {

inline constexpr std::string_view kDefaultVoiceModel = "qwen3.8-omni-flash";
inline constexpr std::string_view kDefaultVoiceProtocol = "chat-input-audio";
inline constexpr std::string_view kDefaultImageModel = "deepseek-flash";

// The session with the cloud account service and the model choices it grants. Every key is optional and
// left out of the file when empty.
struct Account {
  std::string server_url;  // trimmed, trailing "/" removed; empty: the built-in service
  std::string device_id;
  std::string user_id;
  std::string email;
  std::string status;              // "active" for an active account
  std::string access_token;        // never shown (emptied by Masked)
  std::string refresh_token;       // never shown
  int64_t access_expires_at = 0;   // Unix seconds
  int64_t refresh_expires_at = 0;  // Unix seconds
  int64_t key_expires_at = 0;      // Unix seconds
  int64_t key_refresh_after = 0;   // Unix seconds
  std::vector<std::string> models;
  std::string default_model;
  std::string voice_model;
  std::string voice_protocol;
  std::string image_model;
  std::string last_error;

  // Trimmed user id, access token and refresh token are all non-empty.
  bool LoggedIn() const;
  // Logged in, status exactly "active", and `now_unix` before `refresh_expires_at`.
  bool Active(int64_t now_unix) const;
  std::string EffectiveVoiceModel() const;     // trimmed voice_model, else kDefaultVoiceModel
  std::string EffectiveVoiceProtocol() const;  // trimmed voice_protocol, else kDefaultVoiceProtocol
  std::string EffectiveImageModel() const;     // trimmed image_model, else kDefaultImageModel

  // Trims the texts and checks the server URL: "account.serverURL is invalid" (no http/https URL with a
  // host), "account.serverURL must use https except for localhost/127.0.0.1" (plain http elsewhere).
  base::Status Normalize();

  bool operator==(const Account&) const = default;
};

// One remote MCP server the user configured.
struct ExternalMCPServer {
  std::string id;    // one ASCII letter or digit, then up to 63 letters, digits, "_" or "-"
  std::string name;  // defaults to the id
  bool enabled = false;
  std::string transport;                   // "streamable-http" (default) or "sse"
  std::string url;                         // see ValidateExternalMCPURL
  std::string auth_type;                   // "none" (default), "bearer" or "header"
  std::string auth_header;                 // header name, only for "header"
  std::string auth_secret;                 // never shown in clear (masked by Masked)
  std::vector<std::string> allowed_tools;  // a server with none is never used
  int64_t timeout_seconds = 0;             // 0 means 10; 3..30
  int64_t max_retries = 0;                 // 0..2
  int64_t max_calls_per_run = 0;           // 0 means 3; 1..8
  int64_t max_response_bytes = 0;          // 0 means 16384; 1024..65536

  // Applies the defaults and checks every rule, first failure returned ("externalMcp.id invalid: \"x\"",
  // "externalMcp.url must use https:// for non-loopback hosts", ...).
  base::Status Normalize();

  bool operator==(const ExternalMCPServer&) const = default;
};

// Checks a remote server's address: required, parseable, no user information, a host, and https (plain
// http only to 127.0.0.1, localhost or ::1).
base::Status ValidateExternalMCPURL(std::string_view url);

// Checks the port of an address that passes ValidateExternalMCPURL: none, or 1 to 65535 ("externalMcp.url
// port out of range (1..65535)"). Applied where an address is set, not when a file is read, so that a file
// holding such an address (whose server is never reached) stays usable.
base::Status ValidateExternalMCPPort(std::string_view url);

// The parts of an absolute URL that the checks above need. Exposed for tests.
struct UrlParts {
  std::string scheme;    // as written
  std::string userinfo;  // text before "@" in the authority, empty when none
  bool has_userinfo = false;
  std::string host;  // without port and brackets
  std::string port;  // the digits after the host's ":", empty when none
};
base::Result<UrlParts> ParseUrl(std::string_view url);

// Whether an address carries user information (a name or password before the host), as ParseUrl splits
// it; surrounding white space is ignored. A model or voice address with it is never saved or tested.
bool HasUserInfo(std::string_view url);
// The address with the password of its user information replaced by "…"; unchanged without one.
std::string MaskUserInfo(std::string_view url);

}  // namespace quornell::config
