// The Overview of a data root: files, the running service and its sources, the model and the OCR runtime.
#include <sys/stat.h>

#include "dataplane/internal/attachment/ocr/load.h"
#include "dataplane/internal/attachment/ocr/manifest.h"
#include "dataplane/internal/contracts/paths.h"
#include "dataplane/internal/mgmt/manager.h"
#include "shared/base/files.h"

namespace quornell::mgmt {
namespace {

// Uses lstat so that a link is judged as a link and never as its target. A failed lstat, such as
// for an absent path, gives plain false.
bool lstat_is(const std::string& path, mode_t type) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == type;
}

// A regular file reached without following a link: links, folders, sockets and devices do not count.
bool regularFile(const std::string& path) { return lstat_is(path, S_IFREG); }

// An id added here makes Overview look for stores/<id>/state/application.sqlite. For wechat that
// is the same path as kStoreFile, so dataInitialized and initializedSources agree.
constexpr std::string_view kKnownSources[] = {"wechat"};

OCRState ocr_state(const base::Context& ctx, const std::string& root) {
  OCRState s;
  auto rt = ocr::Load(ctx, root);
  // Load has three outcomes: a runtime (installed and ready), success without a runtime (both
  // flags stay false), and an error (installed but not ready, with the message kept).
  if (rt && *rt) {
    s.installed = s.ready = true;
    s.backend = (*rt)->backendId;
  } else if (!rt) {
    s.installed = true;
    s.error = rt.error().message();
    // Reads the manifest again on its own, so a runtime that fails verification can still name its
    // backend; if this read fails too, backend stays empty.
    if (auto m = ocr::ReadManifest(root)) s.backend = m->backendId;
  }
  return s;
}

std::vector<SourceView> source_views(const ControlResponse& reply) {
  std::vector<SourceView> views;
  for (const auto& [id, entry] : reply.sources) {  // std::map: ids in byte order
    SourceView v;
    v.sourceId = id;
    v.storeId = entry.value("storeId", "");
    v.error = entry.value("error", "");
    v.status = entry.at("status");
    if (entry.contains("readiness")) v.readiness = entry.at("readiness");
    views.push_back(std::move(v));
  }
  // A reply may carry one top-level status instead of a source map; it is then shown as wechat's.
  if (views.empty() && reply.status) views.push_back(SourceView{.sourceId = "wechat", .status = *reply.status});
  return views;
}

}  // namespace

std::string Manager::bundledModelDirectory() const {
  if (SyncBinary.empty()) return {};
  const std::string dir = base::dir_name(SyncBinary);
  // The order decides when both exist. For /a/MacOS/quornell-sync the first candidate is
  // /a/Resources/Models/multilingual-e5-small, the second /a/MacOS/Models/multilingual-e5-small.
  for (const auto& rel : {"../Resources/Models/multilingual-e5-small", "Models/multilingual-e5-small"}) {
    std::string candidate = contracts::CleanPath(base::join_path(dir, rel));
    if (lstat_is(candidate, S_IFDIR)) return candidate;
  }
  return {};
}

mgmt::Overview Manager::Overview(const base::Context& ctx) const {
  mgmt::Overview o;
  o.root = Root;
  o.rootExists = lstat_is(Root, S_IFDIR);
  o.dataInitialized = regularFile(base::join_path(Root, kStoreFile));
  o.catalogRegistered = regularFile(base::join_path(Root, kCatalogFile));
  for (auto source : kKnownSources) {
    if (regularFile(base::join_path(Root, "stores/" + std::string(source) + "/state/application.sqlite")))
      o.initializedSources.emplace_back(source);
  }
  o.wechatKeysPresent = regularFile(base::join_path(Root, kKeysFile));
  o.syncBinaryFound = !SyncBinary.empty();
  o.mcpBinaryFound = o.syncBinaryFound && regularFile(base::join_path(base::dir_name(SyncBinary), "quornell-mcp"));

  if (auto model = Locator.LocateModelDirectory(Root); model && !model->empty()) {
    o.model.available = true;
    o.model.path = *model;
  }
  o.model.bundled = !bundledModelDirectory().empty();

  // The file checks and the model lookup above also run for a missing root; the OCR runtime and
  // the service are not asked.
  if (!o.rootExists) return o;
  o.ocr = ocr_state(ctx, Root);
  auto reply = SendControl(ctx, Root, ControlRequest{.command = "status"});
  if (!reply) {
    // A service that is not running is a normal state and leaves the error empty, which
    // AutoStartOnLaunch relies on.
    if (!base::is(reply.error(), kErrNotRunning)) o.service.error = reply.error().message();
    return o;
  }
  o.service.running = true;
  if (!reply->ok) o.service.error = reply->error;
  o.sources = source_views(*reply);
  o.daemon = reply->build;
  return o;
}

}  // namespace quornell::mgmt
