// The manifest of the installed text-recognition runtime, runtimes/ocr/active/manifest.json under the
// data root. It is stored in canonical form (compact, keys sorted, optional fields absent when empty), and
// a file in any other form is refused, so one definition has exactly one text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "shared/base/error.h"
#include "shared/base/json.h"

namespace quornell::ocr {

inline constexpr std::string_view kManifestPath = "runtimes/ocr/active/manifest.json";

struct Artifact {
  std::string role;
  std::string relativePath;
  std::string sha256;  // "sha256:" form
};

struct Manifest {
  std::string schemaVersion;       // "ocr-backend-manifest"
  std::string protocolVersion;     // "ocr-helper-v2"
  std::string backendId;
  std::string engineVersion;
  std::string os;                  // "darwin"
  std::string arch;                // "arm64"
  std::string helperRelativePath;  // relative to the manifest's folder
  std::string helperSha256;
  std::string modelRevision;       // optional
  int64_t onnxOpset = 0;           // optional
  std::string preprocessVersion;
  std::string postprocessVersion;
  std::vector<std::string> languages;
  std::vector<Artifact> artifacts;
  std::string definitionHash;

  // The canonical digest of the definition: every field but helperRelativePath and definitionHash.
  base::Result<std::string> ExpectedDefinitionHash() const;
  // Whether the fixed values hold and the required fields are set.
  bool MeetsContract() const;
};

base::Json ToJson(const Manifest& m);
// Decodes a manifest file's bytes: known keys only, one value, and the bytes (surrounding white space
// aside) equal to the manifest's canonical text.
base::Result<Manifest> DecodeManifest(std::string_view bytes);
// Reads and decodes kManifestPath under `root`; a read error comes back unchanged.
base::Result<Manifest> ReadManifest(const std::string& root);

}  // namespace quornell::ocr
