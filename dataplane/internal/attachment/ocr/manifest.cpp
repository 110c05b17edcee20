/*
 * Turns the manifest file into a Manifest and back, and derives its definition hash. Reading runs
 * from bytes through a strict parse and a typed read into the struct, then writes the struct out
 * again and demands the same text. ToJson therefore serves three ends: it is the output format,
 * the measure of which input is accepted, and the source of the hashed fields. Decoding does not
 * judge the values; MeetsContract and ExpectedDefinitionHash are separate steps for the caller.
 */
#include "dataplane/internal/attachment/ocr/manifest.h"

#include "dataplane/internal/contracts/canonical.h"
#include "shared/base/files.h"
#include "shared/base/text.h"

namespace quornell::ocr {

using base::Json;

namespace {

constexpr size_t kManifestReadLimit = 262144;

// Starts from ToJson, so a field added there enters the hash and changes it for a manifest that
// sets the field. definitionHash has to go because it cannot cover itself; helperSha256 stays, so
// the helper's content still counts though its path does not.
Json definitionJson(const Manifest& m) {
  Json j = ToJson(m);
  j.erase("helperRelativePath");
  j.erase("definitionHash");
  return j;
}

base::Error typeError(std::string_view key) {
  return base::Error("OCR runtime manifest: " + std::string(key) + " has the wrong type");
}

// An absent or null key succeeds and leaves `out` as it was. The gap shows up later: with
// "os":null the struct holds an empty os, ToJson writes "os":"", and DecodeManifest finds the
// texts different.
base::Status readString(const Json& doc, const char* key, std::string& out) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return base::ok();
  if (!it->is_string()) return base::fail(typeError(key));
  out = it->get<std::string>();
  return base::ok();
}

// Appends, so `out` must come in empty.
base::Status readStrings(const Json& doc, const char* key, std::vector<std::string>& out) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return base::ok();
  if (!it->is_array()) return base::fail(typeError(key));
  for (const auto& v : *it) {
    if (!v.is_string()) return base::fail(typeError(key));
    out.push_back(v.get<std::string>());
  }
  return base::ok();
}

base::Status readArtifacts(const Json& doc, std::vector<Artifact>& out) {
  auto it = doc.find("artifacts");
  if (it == doc.end() || it->is_null()) return base::ok();
  if (!it->is_array()) return base::fail(typeError("artifacts"));
  for (const auto& v : *it) {
    if (!v.is_object()) return base::fail(typeError("artifacts"));
    if (auto st = base::check_keys(v, {"role", "relativePath", "sha256"}, "OCR runtime manifest artifact"); !st)
      return st;
    Artifact a;
    if (auto st = readString(v, "role", a.role); !st) return st;
    if (auto st = readString(v, "relativePath", a.relativePath); !st) return st;
    if (auto st = readString(v, "sha256", a.sha256); !st) return st;
    out.push_back(std::move(a));
  }
  return base::ok();
}

base::Result<Manifest> fromJson(const Json& doc) {
  if (!doc.is_object()) return base::fail("OCR runtime manifest must be a JSON object");
  if (auto st = base::check_keys(doc,
                                 {"schemaVersion", "protocolVersion", "backendId", "engineVersion", "os",
                                  "arch", "helperRelativePath", "helperSha256", "modelRevision", "onnxOpset",
                                  "preprocessVersion", "postprocessVersion", "languages", "artifacts",
                                  "definitionHash"},
                                 "OCR runtime manifest");
      !st)
    return base::fail(st.error());
  Manifest m;
  // A new string field needs an entry here, in the key list above and in ToJson; without the last,
  // a file that carries it would never match its rewritten text.
  const std::pair<const char*, std::string*> strings[] = {
      {"schemaVersion", &m.schemaVersion},   {"protocolVersion", &m.protocolVersion},
      {"backendId", &m.backendId},           {"engineVersion", &m.engineVersion},
      {"os", &m.os},                         {"arch", &m.arch},
      {"helperRelativePath", &m.helperRelativePath}, {"helperSha256", &m.helperSha256},
      {"modelRevision", &m.modelRevision},   {"preprocessVersion", &m.preprocessVersion},
      {"postprocessVersion", &m.postprocessVersion}, {"definitionHash", &m.definitionHash}};
  for (const auto& [key, field] : strings)
    if (auto st = readString(doc, key, *field); !st) return base::fail(st.error());
  if (auto it = doc.find("onnxOpset"); it != doc.end() && !it->is_null()) {
    // The library counts unsigned values as integers too, and one above INT64_MAX, such as
    // 9223372036854775808, would not fit the int64_t read below. A float such as 17.0 is refused
    // as well.
    if (!it->is_number_integer() || (it->is_number_unsigned() && it->get<uint64_t>() > INT64_MAX))
      return base::fail(typeError("onnxOpset"));
    m.onnxOpset = it->get<int64_t>();
  }
  if (auto st = readStrings(doc, "languages", m.languages); !st) return base::fail(st.error());
  if (auto st = readArtifacts(doc, m.artifacts); !st) return base::fail(st.error());
  return m;
}

}  // namespace

Json ToJson(const Manifest& m) {
  Json j = Json::object();
  j["schemaVersion"] = m.schemaVersion;
  j["protocolVersion"] = m.protocolVersion;
  j["backendId"] = m.backendId;
  j["engineVersion"] = m.engineVersion;
  j["os"] = m.os;
  j["arch"] = m.arch;
  j["helperRelativePath"] = m.helperRelativePath;
  j["helperSha256"] = m.helperSha256;
  if (!m.modelRevision.empty()) j["modelRevision"] = m.modelRevision;
  if (m.onnxOpset != 0) j["onnxOpset"] = m.onnxOpset;
  j["preprocessVersion"] = m.preprocessVersion;
  j["postprocessVersion"] = m.postprocessVersion;
  j["languages"] = m.languages;
  // Starts as an explicit array so that a manifest without artifacts writes [] and not null.
  Json arts = Json::array();
  for (const auto& a : m.artifacts)
    arts.push_back(Json{{"role", a.role}, {"relativePath", a.relativePath}, {"sha256", a.sha256}});
  j["artifacts"] = std::move(arts);
  j["definitionHash"] = m.definitionHash;
  return j;
}

base::Result<std::string> Manifest::ExpectedDefinitionHash() const {
  auto h = contracts::HashCanonical(definitionJson(*this));
  if (!h) return base::fail(h.error());
  return h->digest;
}

// Artifacts are not looked at, and definitionHash need only be non-empty; comparing it with
// ExpectedDefinitionHash is left to the caller.
bool Manifest::MeetsContract() const {
  if (schemaVersion != "ocr-backend-manifest" || protocolVersion != "ocr-helper-v2" || os != "darwin" ||
      arch != "arm64")
    return false;
  for (const std::string* s : {&backendId, &engineVersion, &helperRelativePath, &helperSha256,
                               &preprocessVersion, &postprocessVersion, &definitionHash})
    if (s->empty()) return false;
  return !languages.empty();
}

base::Result<Manifest> DecodeManifest(std::string_view bytes) {
  const base::Error ambiguous("OCR runtime manifest is not canonical or contains ambiguous keys");
  auto doc = base::parse_strict(bytes);
  if (!doc) {
    if (base::is(doc.error(), base::kErrJsonTrailingData))
      return base::fail("OCR runtime manifest contains trailing data");
    if (base::is(doc.error(), base::kErrJsonDuplicateKey)) return base::fail(ambiguous);
    return base::fail(doc.error());
  }
  auto m = fromJson(*doc);
  if (!m) return m;
  auto canonical = contracts::CanonicalJSON(ToJson(*m));
  if (!canonical) return base::fail(canonical.error());
  // Catches what the parser accepts but the canonical writer would put differently: key order,
  // inner spaces, a null, a zero onnxOpset, or a string with "\r\n" in it.
  if (base::trim_space(bytes) != *canonical) return base::fail(ambiguous);
  return m;
}

base::Result<Manifest> ReadManifest(const std::string& root) {
  auto bytes = base::read_file(base::join_path(root, kManifestPath), kManifestReadLimit);
  if (!bytes) return base::fail(bytes.error());
  return DecodeManifest(*bytes);
}

}  // namespace quornell::ocr
