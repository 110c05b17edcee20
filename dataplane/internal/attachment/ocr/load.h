// Verification of the installed text-recognition runtime before anything of it is run.
//
// Load checks, in order, that the root is a clean absolute real folder; that the manifest is a regular
// file of at most 256 KiB reached without a symbolic link; that it decodes in canonical form and meets
// the contract; that its definition hash holds; and that the helper and every artifact are regular files
// inside the manifest's folder, reached without links, of at most 512 MiB each, whose streamed SHA-256
// equals the recorded digest. The first failed rule ends the load with its message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "dataplane/internal/attachment/ocr/manifest.h"
#include "dataplane/internal/attachment/ocr/platform.h"
#include "shared/base/context.h"
#include "shared/base/error.h"

namespace quornell::ocr {

inline constexpr uint64_t kMaxManifestBytes = 262144;
inline constexpr uint64_t kMaxArtifactBytes = 536870912;

struct OCRRuntime {
  std::string protocolVersion;
  std::string backendId;
  std::string executablePath;  // the helper's absolute path
  std::string executableHash;  // = helperSha256
  std::string manifestHash;    // digest of the manifest's canonical text
  std::string definitionHash;
  std::string systemRuntimeVersion;  // only for "apple-vision"
};

// The verified runtime under the data root `root`; nullopt when no manifest is installed. When `ctx` has
// ended by the time the checks are through, its cause is returned instead. `sys` answers the build
// version for the "apple-vision" backend.
base::Result<std::optional<OCRRuntime>> Load(const base::Context& ctx, const std::string& root,
                                             SystemInfo& sys = DefaultSystemInfo());

base::Json ToJson(const OCRRuntime& rt);

// Both paths absolute and clean, `path` strictly below `root`, and no symbolic link on the way down.
base::Status validateInsideRoot(const std::string& root, const std::string& path);

}  // namespace quornell::ocr
