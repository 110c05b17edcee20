// The agent profile "quornell-agent": its five files for a model provider, and the check of the agent
// command line's own dump of its effective configuration against the configuration this profile must give.
//
// The profile switches off every built-in tool, network service, user instruction and session persistence
// of the command line, pins read-only sandbox and approval policies, routes the model through the
// provider (its key is read by the command line from QUORNELL_MODEL_KEY and never written here), and makes
// quornell-mcp the only tool server. All functions are pure and thread-safe; nothing is cached.
#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/internal/config/config.h"
#include "shared/base/error.h"

namespace quornell::agentprofile {

extern const base::Error ErrConfig;  // "agent profile configuration invalid"
extern const base::Error ErrDump;    // "agent profile dump mismatch"

// The per-run evidence socket that quornell-mcp reports every read to.
struct EvidenceEndpoint {
  std::string Socket;                             // absolute path
  std::string Nonce;                              // lower-case hex of 32 random bytes
  std::vector<std::string> AllowedConversations;  // may be empty: no restriction

  // The nonce is 64 hex digits and the socket an absolute path in clean form.
  bool Valid() const;
};

// The eight tools of quornell-mcp the agent may call, as the command line names them.
extern const std::array<std::string_view, 8> AllowedTools;
bool allowedTool(std::string_view name);

// Profile file name -> bytes.
using FileSet = std::map<std::string, std::string, std::less<>>;

// The content of "cordis.patch.yml": the static patch, then the model route, the default model and the
// tool server as "- " + compact JSON (keys in byte order) lines. At most one endpoint. ErrConfig when the
// configuration or an endpoint is not valid.
base::Result<std::string> Render(const config::Provider& provider, std::string_view mcpPath,
                                 std::string_view dataRoot, const std::vector<EvidenceEndpoint>& evidence);

// The five files: "cordis.patch.yml" (Render), "native-images.mjs", "cordis.yml", "package.json" and
// "pnpm-workspace.yaml".
base::Result<FileSet> Files(const config::Provider& provider, std::string_view mcpPath, std::string_view dataRoot,
                            const std::vector<EvidenceEndpoint>& evidence);

// None when `dump` (what "--dump-config" printed) is exactly the configuration this profile must give for
// these values, with the image plug-in loaded from `profileDir`; ErrDump otherwise.
base::Status CheckDumpAgainstProfile(std::string_view dump, const config::Provider& provider,
                                     std::string_view mcpPath, std::string_view dataRoot,
                                     std::string_view profileDir, const std::vector<EvidenceEndpoint>& evidence);

// ---- Checks, exposed for tests and the runner ----------------------------------------------------------

// Non-empty, at most `maxBytes`, valid UTF-8, no surrounding white space, no control character.
bool plainString(std::string_view s, size_t maxBytes);
// A plain string of at most 8192 bytes beginning with "/" and already in clean form.
bool absolutePath(std::string_view s);
// The provider's kind, model and base URL, and the two paths.
bool validConfig(const config::Provider& provider, std::string_view mcpPath, std::string_view dataRoot);

}  // namespace quornell::agentprofile
