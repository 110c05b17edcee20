/*
 * Turns an installed text-recognition manifest into a record of verified paths and hashes, or into
 * the error of the first check that failed. Load checks the root, reads the manifest through
 * checkedManifest, and passes the helper and each artifact to resolveArtifact. Both of these rely
 * on validateInsideRoot, which walks a path one component at a time. Paths are checked before
 * files are opened, and the result is built only after all digests match. No state is kept between
 * calls, so each load reads and hashes everything again.
 */
#include "dataplane/internal/attachment/ocr/load.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "dataplane/internal/contracts/canonical.h"
#include "dataplane/internal/contracts/paths.h"
#include "dataplane/internal/contracts/stream.h"
#include "shared/base/files.h"
#include "shared/base/text.h"

namespace quornell::ocr {

namespace {

bool absoluteClean(const std::string& p) { return p.starts_with('/') && contracts::CleanPath(p) == p; }

// The artifact at `rel` below `folder` with its digest checked; the joined path.
base::Result<std::string> resolveArtifact(const std::string& folder, const std::string& rel,
                                          const std::string& digest, bool executable) {
  // Judged on the text alone, before the file system is touched: the path must be relative,
  // already in cleaned form and must not climb out of `folder`.
  if (rel.empty() || rel.starts_with('/') || contracts::CleanPath(rel) != rel || rel == "." ||
      contracts::EscapesUp(rel))
    return base::fail("artifact path is unsafe");
  const std::string path = base::join_path(folder, rel);
  if (auto st = validateInsideRoot(folder, path); !st) return base::fail(st.error());
  const base::Error unsafe("artifact is unavailable or unsafe");
  auto info = base::default_fs().lstat(path);
  // A negative size becomes a huge number in the unsigned cast and is refused as too large. For
  // the helper, one execute bit of owner, group or others is enough.
  if (!info || !info->is_regular() || static_cast<uint64_t>(info->size) > kMaxArtifactBytes ||
      (executable && (info->perm() & 0111) == 0))
    return base::fail(unsafe);
  // O_NOFOLLOW makes the open fail if the last component is a link. The identity comparison below
  // then ensures that the opened file is the one lstat described, not a replacement put there in
  // between.
  auto fd = base::default_fs().open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
  if (!fd) return base::fail(unsafe);
  auto opened = base::default_fs().fstat(fd->get());
  if (!opened || !opened->same_file(*info)) return base::fail(unsafe);
  // Hashes through the open descriptor, so the digest belongs to the file just compared. The limit
  // is passed again because the file may have grown since its size was read.
  auto hash = contracts::HashFd(fd->get(), kMaxArtifactBytes);
  if (!hash) return base::fail(base::is(hash.error(), base::kErrTooLarge) ? unsafe : hash.error());
  if (*hash != digest) return base::fail("artifact hash mismatch");
  return path;
}

base::Result<std::string> systemRuntimeVersion(const base::Context& ctx, SystemInfo& sys) {
  auto out = sys.BuildVersion(ctx);
  if (!out) return base::fail(out.error().wrap("read macOS build version"));
  std::string v = base::trim_space(*out);
  // Applies after trimming, so an answer of nothing but white space counts as empty.
  if (v.empty() || v.size() > 128) return base::fail("macOS build version is invalid");
  return v;
}

base::Result<Manifest> checkedManifest(const std::string& root, const std::string& manifestPath) {
  if (auto st = validateInsideRoot(root, manifestPath); !st) return base::fail(st.error());
  auto bytes = base::read_file(manifestPath, kMaxManifestBytes);
  // A read error is carried in `m`, so reading and decoding failures get the same prefix from the
  // one check below.
  base::Result<Manifest> m = bytes ? DecodeManifest(*bytes) : base::fail(bytes.error());
  if (!m) return base::fail(m.error().wrap("decode OCR runtime manifest"));
  if (!m->MeetsContract()) return base::fail("OCR runtime manifest contract mismatch");
  auto expected = m->ExpectedDefinitionHash();
  if (!expected) return base::fail(expected.error());
  if (*expected != m->definitionHash) return base::fail("OCR runtime definition hash mismatch");
  return m;
}

}  // namespace

base::Status validateInsideRoot(const std::string& root, const std::string& path) {
  if (!absoluteClean(root) || !absoluteClean(path))
    return base::fail("OCR runtime paths must be absolute and clean");
  std::string rel;
  // The root "/" needs its own branch because it already ends in the separator. Otherwise the next
  // character must be '/': with root "/data", the path "/database/x" has 'b' there and becomes
  // "..", which is refused below.
  if (root == "/")
    rel = path.substr(1);
  else if (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/')
    rel = path.substr(root.size() + 1);
  else
    rel = path == root ? "." : "..";
  if (rel.empty() || rel == "." || contracts::EscapesUp(rel)) return base::fail("OCR runtime path escapes root");
  // Looks at every step below the root: "/data" and "ocr/bin/h" give "/data/ocr", "/data/ocr/bin"
  // and "/data/ocr/bin/h". The root itself is not examined here, and a missing component ends the
  // walk with its lstat error.
  std::string prefix = root;
  size_t i = 0;
  while (i < rel.size()) {
    size_t j = rel.find('/', i);
    if (j == std::string::npos) j = rel.size();
    std::string_view el(rel.data() + i, j - i);
    i = j + 1;
    if (el.empty() || el == ".") continue;
    prefix = base::join_path(prefix, el);
    auto info = base::default_fs().lstat(prefix);
    if (!info) return base::fail(info.error());
    if (info->is_symlink()) return base::fail("OCR runtime path contains a symlink");
  }
  return base::ok();
}

base::Result<std::optional<OCRRuntime>> Load(const base::Context& ctx, const std::string& root,
                                             SystemInfo& sys) {
  if (!absoluteClean(root)) return base::fail("OCR runtime root must be absolute and clean");
  // lstat does not follow links, so a root that is itself a symbolic link is no directory here and
  // is refused.
  auto rootInfo = base::default_fs().lstat(root);
  if (!rootInfo) return base::fail("OCR runtime root is unsafe: " + rootInfo.error().message());
  if (!rootInfo->is_dir()) return base::fail("OCR runtime root is unsafe");

  const std::string manifestPath = base::join_path(root, kManifestPath);
  auto info = base::default_fs().lstat(manifestPath);
  if (!info) {
    // Only a manifest that does not exist means "not installed"; any other lstat failure is an
    // error, so a damaged installation is not mistaken for an absent one.
    if (base::is(info.error(), base::kErrNotExist)) return std::optional<OCRRuntime>{};
    return base::fail(info.error().wrap("OCR runtime manifest"));
  }
  if (!info->is_regular() || static_cast<uint64_t>(info->size) > kMaxManifestBytes)
    return base::fail("OCR runtime manifest is unsafe");
  auto m = checkedManifest(root, manifestPath);
  if (!m) return base::fail(m.error());

  const std::string folder = base::dir_name(manifestPath);
  auto helper = resolveArtifact(folder, m->helperRelativePath, m->helperSha256, true);
  if (!helper) return base::fail(helper.error().wrap("OCR helper"));
  // The views point into the strings of `m`, which stays unchanged until the function returns. An
  // empty or repeated role ends the load before that artifact is hashed.
  std::vector<std::string_view> roles;
  for (const auto& a : m->artifacts) {
    if (a.role.empty() || std::find(roles.begin(), roles.end(), a.role) != roles.end())
      return base::fail("OCR runtime artifact roles are invalid");
    roles.push_back(a.role);
    auto resolved = resolveArtifact(folder, a.relativePath, a.sha256, false);
    if (!resolved) return base::fail(resolved.error().wrap("OCR runtime artifact " + a.role));
  }

  // Taken from the decoded manifest written out again, not from the bytes of the file.
  auto canonical = contracts::HashCanonical(ToJson(*m));
  if (!canonical) return base::fail(canonical.error());
  // Filled by position, so the order must follow the fields of OCRRuntime; most of them are
  // strings and a swap would still compile.
  OCRRuntime rt{m->protocolVersion, m->backendId, *helper, m->helperSha256, canonical->digest,
                m->definitionHash, ""};
  // This backend's results depend on the operating system as well, so the build version is hashed
  // together with the manifest's definition hash. The same manifest then yields another
  // definitionHash after a system update.
  if (m->backendId == "apple-vision") {
    auto version = systemRuntimeVersion(ctx, sys);
    if (!version) return base::fail(version.error());
    auto combined = contracts::HashCanonical(
        base::Json{{"manifestDefinitionHash", m->definitionHash}, {"systemRuntimeVersion", *version}});
    if (!combined) return base::fail(combined.error());
    rt.definitionHash = combined->digest;
    rt.systemRuntimeVersion = *version;
  }
  if (ctx.done()) return base::fail(ctx.cause());
  return std::optional<OCRRuntime>(std::move(rt));
}

base::Json ToJson(const OCRRuntime& rt) {
  base::Json j{{"protocolVersion", rt.protocolVersion}, {"backendId", rt.backendId},
               {"executablePath", rt.executablePath}, {"executableHash", rt.executableHash},
               {"manifestHash", rt.manifestHash},     {"definitionHash", rt.definitionHash}};
  // The key is left out when the version is empty, so readers must treat it as optional.
  if (!rt.systemRuntimeVersion.empty()) j["systemRuntimeVersion"] = rt.systemRuntimeVersion;
  return j;
}

}  // namespace quornell::ocr
