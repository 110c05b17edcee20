/*
 * Holds the built-in manifest as JSON text and decodes manifests in general. Built-in text takes
 * the same path as any other, with a prefix on its errors, and the result is kept for the life of
 * the process. Decoding goes from the outside in: the JSON itself, the top-level keys, the scalar
 * members, then each file entry; the first failure rejects the whole manifest.
 */
#include "dataplane/internal/embedding/e5/manifest.h"

#include <cstdio>
#include <cstdlib>

#include "shared/base/digest.h"
#include "shared/base/json.h"

namespace quornell::e5 {

using base::Json;

namespace {

// The published model at a fixed revision. Only the tokenizer's digest is pinned here; the other entries
// carry zero digests, and nothing in this program checks model files against them.
constexpr std::string_view kProductionManifest = R"({
  "schema_version": 1,
  "model_id": "intfloat/multilingual-e5-small",
  "revision": "614241f622f53c4eeff9890bdc4f31cfecc418b3",
  "dimension": 384,
  "files": [
    {"path": "model.safetensors", "sha256": "0000000000000000000000000000000000000000000000000000000000000000"},
    {"path": "sentencepiece.bpe.model", "sha256": "cfc8146abe2a0488e9e2a0c56de7952f7c11ab059eca145a0a727afce0db2865"},
    {"path": "config.json", "sha256": "0000000000000000000000000000000000000000000000000000000000000000"},
    {"path": "tokenizer_config.json", "sha256": "0000000000000000000000000000000000000000000000000000000000000000"},
    {"path": "modules.json", "sha256": "0000000000000000000000000000000000000000000000000000000000000000"},
    {"path": "1_Pooling/config.json", "sha256": "0000000000000000000000000000000000000000000000000000000000000000"}
  ]
})";

// A missing member and one of the wrong type give the same error.
base::Result<std::string> stringMember(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return base::fail(std::string(key) + " must be a string");
  return it->get<std::string>();
}

base::Result<int64_t> intMember(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number_integer()) return base::fail(std::string(key) + " must be an integer");
  return it->get<int64_t>();
}

}  // namespace

base::Result<Manifest> DecodeManifest(std::string_view text) {
  auto doc = base::parse_strict(text, {.allow_null = false});
  if (!doc) {
    // Only this error gets a wording of its own; the others pass through as the parser gave them.
    if (base::is(doc.error(), base::kErrJsonTrailingData)) return base::fail("multiple JSON values");
    return base::fail(doc.error());
  }
  if (auto st = base::check_keys(*doc, {"schema_version", "model_id", "revision", "dimension", "files"},
                                 "E5 manifest");
      !st)
    return base::fail(st.error());
  Manifest m;
  auto sv = intMember(*doc, "schema_version");
  auto id = stringMember(*doc, "model_id");
  auto rev = stringMember(*doc, "revision");
  auto dim = intMember(*doc, "dimension");
  // All four members are read before any is judged, so with several bad ones the error named is
  // the first in this fixed order. The pointers refer to the results above, which outlive the
  // loop.
  for (const base::Error* e : {sv ? nullptr : &sv.error(), id ? nullptr : &id.error(),
                               rev ? nullptr : &rev.error(), dim ? nullptr : &dim.error()})
    if (e) return base::fail(*e);
  // Dereferencing is allowed only now that the loop has ruled out an error in each of the four.
  m = Manifest{*sv, *id, *rev, *dim, {}};
  if (m.schema_version != 1) return base::fail("unsupported schema_version");
  if (m.model_id.empty() || m.revision.empty() || m.dimension <= 0) return base::fail("incomplete manifest");
  auto files = doc->find("files");
  // An empty list is refused too, so a decoded manifest names at least one file.
  if (files == doc->end() || !files->is_array() || files->empty()) return base::fail("files must be a list");
  for (const auto& f : *files) {
    if (auto st = base::check_keys(f, {"path", "sha256"}, "E5 manifest file"); !st) return base::fail(st.error());
    if (!f.is_object()) return base::fail("files must hold objects");
    auto path = stringMember(f, "path");
    auto sha = stringMember(f, "sha256");
    if (!path) return base::fail(path.error());
    if (!sha) return base::fail(sha.error());
    // The digest must be bare hex, without a "sha256:" prefix.
    if (path->empty() || !base::valid_sha256_hex(*sha)) return base::fail("invalid file entry " + *path);
    // Entries keep the order of the text, and callers may index them by it.
    m.files.push_back({*path, *sha});
  }
  return m;
}

// A view of a string literal, so it stays valid for the whole run and needs no code to run at
// start-up.
const std::string_view kProductionManifestText = kProductionManifest;

base::Result<Manifest> DecodeEmbeddedManifest(std::string_view text) {
  auto decoded = DecodeManifest(text);
  if (!decoded) return base::fail(decoded.error().wrap("invalid embedded E5 production manifest"));
  return decoded;
}

const Manifest& ProductionManifest() {
  // The language runs this initializer once, even when several threads make the first call
  // together; the others wait for it. Later calls return the same object.
  static const Manifest m = [] {
    auto decoded = DecodeEmbeddedManifest(kProductionManifestText);
    if (!decoded) {
      std::fprintf(stderr, "%s\n", decoded.error().message().c_str());
      // The function returns a reference and so has no way to report a failure to its caller.
      std::exit(1);
    }
    return *decoded;
  }();
  return m;
}

}  // namespace quornell::e5
