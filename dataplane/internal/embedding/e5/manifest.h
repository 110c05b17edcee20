// The embedding model this program ships with, and where its files are found.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "shared/base/error.h"

namespace quornell::e5 {

inline constexpr std::string_view kModelFolderName = "multilingual-e5-small";

struct ModelFile {
  std::string path;    // relative to the model folder
  std::string sha256;  // 64 lower-case hex digits
};

struct Manifest {
  int64_t schema_version = 0;
  std::string model_id;
  std::string revision;
  int64_t dimension = 0;
  std::vector<ModelFile> files;
};

// Decodes a manifest strictly: known keys only, exactly one JSON value ("multiple JSON values"
// otherwise), schema_version 1, a positive dimension and well-formed file digests.
base::Result<Manifest> DecodeManifest(std::string_view text);

// The manifest built into the program, as its JSON text.
extern const std::string_view kProductionManifestText;

// DecodeManifest of a manifest built into a program; a failure reads "invalid embedded E5 production
// manifest: " and the reason. Programs that carry the manifest check theirs this way when they start.
base::Result<Manifest> DecodeEmbeddedManifest(std::string_view text);

// The manifest built into the program, decoded on first use. A build whose manifest does not decode
// stops the program with "invalid embedded E5 production manifest: " and the reason.
const Manifest& ProductionManifest();

// Finds the model folder: under a real data root first (every step a real folder, no link), else beside
// the program. Thread-safe; the executable path is read from the system when none is given.
class ModelLocator {
 public:
  ModelLocator() = default;
  explicit ModelLocator(std::string executable) : executable_(std::move(executable)) {}

  base::Result<std::string> LocateModelDirectory(const std::string& dataRoot) const;

 private:
  base::Result<std::string> executablePath() const;
  std::string executable_;
};

const ModelLocator& DefaultLocator();

}  // namespace quornell::e5
