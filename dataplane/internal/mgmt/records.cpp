/*
 * Turns the records into JSON objects and decides whether a launch should start the service.
 * Nothing here reads files or asks the service; the values come from what Manager filled in.
 * Members come out in the order they are assigned, and the tests compare the dumped text, so
 * moving an assignment changes the visible result.
 */
#include "dataplane/internal/mgmt/records.h"

namespace quornell::mgmt {

base::Json CommandResult::ToJson() const {
  base::Json j = base::Json::object();
  j["command"] = command;
  j["output"] = output;
  return j;
}

// An error blocks the start even when running is false, because a failed control request does not
// prove that no service is there.
bool Overview::AutoStartOnLaunch() const {
  return rootExists && dataInitialized && catalogRegistered && syncBinaryFound && !service.running &&
         service.error.empty();
}

namespace {

base::Json source_json(const SourceView& v) {
  base::Json j = base::Json::object();
  j["sourceId"] = v.sourceId;
  if (!v.storeId.empty()) j["storeId"] = v.storeId;
  if (!v.error.empty()) j["error"] = v.error;
  // Written even when the source has an error, unlike the optional members around it.
  j["status"] = v.status;
  if (v.readiness) j["readiness"] = *v.readiness;
  return j;
}

}  // namespace

base::Json Overview::ToJson() const {
  base::Json j = base::Json::object();
  j["root"] = root;
  j["platform"] = platform;
  j["rootExists"] = rootExists;
  j["dataInitialized"] = dataInitialized;
  j["catalogRegistered"] = catalogRegistered;
  j["initializedSources"] = base::Json(initializedSources);
  // Assigns an explicit array so that an empty list is dumped as [] for the reader.
  if (initializedSources.empty()) j["initializedSources"] = base::Json::array();
  j["wechatKeysPresent"] = wechatKeysPresent;
  j["syncBinaryFound"] = syncBinaryFound;
  j["mcpBinaryFound"] = mcpBinaryFound;
  base::Json svc = base::Json::object();
  svc["running"] = service.running;
  if (!service.error.empty()) svc["error"] = service.error;
  j["service"] = std::move(svc);
  base::Json srcs = base::Json::array();
  for (const auto& s : sources) srcs.push_back(source_json(s));
  j["sources"] = std::move(srcs);
  base::Json m = base::Json::object();
  m["available"] = model.available;
  if (!model.path.empty()) m["path"] = model.path;
  if (model.bundled) m["bundled"] = true;
  j["model"] = std::move(m);
  base::Json o = base::Json::object();
  o["installed"] = ocr.installed;
  o["ready"] = ocr.ready;
  if (!ocr.backend.empty()) o["backend"] = ocr.backend;
  if (!ocr.error.empty()) o["error"] = ocr.error;
  j["ocr"] = std::move(o);
  // The key is absent, not null, when no service replied or its reply had no build information.
  if (daemon) j["daemon"] = *daemon;
  return j;
}

base::Json RootCandidate::ToJson() const {
  base::Json j = base::Json::object();
  j["path"] = path;
  j["name"] = name;
  j["catalogRegistered"] = catalogRegistered;
  j["serviceEndpoint"] = serviceEndpoint;
  j["modifiedAt"] = modifiedAt;
  return j;
}

base::Json McpHolder::ToJson() const {
  base::Json j = base::Json::object();
  j["pid"] = pid;
  j["client"] = client;
  j["command"] = command;
  return j;
}

}  // namespace quornell::mgmt
