// quornell-overview-fixture: what the settings app's manager hands to the pages, for the pages' tests.
//
//   quornell-overview-fixture overview ROOT   the Overview of ROOT, as the page's Overview call answers it
//   quornell-overview-fixture shapes          the shape of every record the manager writes for the pages
//
// A shape is {"kind": "record", "fields": {key: shape}}, {"kind": "list" or "map", "item": shape} or a
// value kind ("text", "int", "bool", "float", "intmap", "any"); "optional": true marks a key that is left
// out when empty. The records of the data service's replies come from their schemas (views.h); the
// manager's own records from their JSON forms, so a key added to either shows up here.
#include <cstdio>
#include <string>
#include <string_view>

#include "dataplane/internal/mgmt/control.h"
#include "dataplane/internal/mgmt/manager.h"
#include "dataplane/internal/mgmt/views.h"
#include "shared/base/context.h"
#include "shared/base/json.h"

namespace {

namespace mgmt = quornell::mgmt;
using quornell::base::Json;

// The shape of a written JSON value; `bare` is the same record with its optional parts empty.
Json shape_of(const Json& full, const Json* bare) {
  if (full.is_object()) {
    Json fields = Json::object();
    for (const auto& [key, value] : full.items()) {
      const Json* b = bare && bare->is_object() && bare->contains(key) ? &bare->at(key) : nullptr;
      Json s = shape_of(value, b);
      if (!b) s["optional"] = true;
      fields[key] = std::move(s);
    }
    return {{"kind", "record"}, {"fields", std::move(fields)}};
  }
  if (full.is_array()) {
    const Json* b = bare && bare->is_array() && !bare->empty() ? &bare->at(0) : nullptr;
    return {{"kind", "list"}, {"item", full.empty() ? Json{{"kind", "any"}} : shape_of(full.at(0), b)}};
  }
  if (full.is_boolean()) return {{"kind", "bool"}};
  if (full.is_number_integer()) return {{"kind", "int"}};
  if (full.is_number()) return {{"kind", "float"}};
  if (full.is_string()) return {{"kind", "text"}};
  return {{"kind", "any"}};
}

Json optional(Json shape) {
  shape["optional"] = true;
  return shape;
}

// An Overview with every part filled, so that its JSON form writes every key.
mgmt::Overview full_overview() {
  mgmt::Overview o;
  o.root = "/r";
  o.initializedSources = {"wechat"};
  o.service.error = "e";
  o.sources.push_back(mgmt::SourceView{.sourceId = "wechat", .storeId = "s", .error = "e", .status = Json::object(),
                                       .readiness = Json::object()});
  o.model = {.available = true, .path = "/m", .bundled = true};
  o.ocr = {.installed = true, .ready = true, .backend = "b", .error = "e"};
  o.daemon = Json::object();
  return o;
}

Json overview_shape() {
  mgmt::Overview bare;
  bare.initializedSources = {"wechat"};
  bare.sources.push_back(mgmt::SourceView{.sourceId = "wechat"});
  Json bare_json = bare.ToJson();
  Json shape = shape_of(full_overview().ToJson(), &bare_json);
  Json& source = shape["fields"]["sources"]["item"]["fields"];
  source["status"] = mgmt::DescribeView(mgmt::kSyncStatusView);
  source["readiness"] = optional(mgmt::DescribeView(mgmt::kReadinessView));
  shape["fields"]["daemon"] = optional(mgmt::DescribeView(mgmt::kBuildInfo));
  return shape;
}

// The reply of the page's Control call: `ok` always, every other key when the data service sent it.
Json control_shape() {
  mgmt::ControlResponse full{.accepted = true, .savedRevision = 1, .ok = true, .error = "e"};
  full.status = full.attachments = full.build = full.conversationMatches = full.groupSenders = Json::object();
  full.sources["wechat"] = Json::object();
  const Json bare = mgmt::ControlResponse{}.ToJson();
  Json shape = shape_of(full.ToJson(), &bare);
  Json& fields = shape["fields"];
  fields["mediaConfig"] = optional({{"kind", "any"}});
  fields["status"] = optional(mgmt::DescribeView(mgmt::kSyncStatusView));
  fields["sources"] = optional({{"kind", "map"}, {"item", mgmt::DescribeView(mgmt::kSourceStatus)}});
  fields["attachments"] = optional(mgmt::DescribeView(mgmt::kAttachmentListView));
  fields["build"] = optional(mgmt::DescribeView(mgmt::kBuildInfo));
  fields["conversationMatches"] = optional(mgmt::DescribeView(mgmt::kConversationMatchesView));
  fields["groupSenders"] = optional(mgmt::DescribeView(mgmt::kGroupSendersView));
  return shape;
}

int print(const Json& value) {
  std::printf("%s\n", value.dump(2).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view cmd = argc > 1 ? argv[1] : "";
  if (cmd == "shapes" && argc == 2) return print({{"Overview", overview_shape()}, {"ControlReply", control_shape()}});
  if (cmd == "overview" && argc == 3) {
    auto manager = mgmt::NewManager(argv[2], "");
    if (!manager) {
      std::fprintf(stderr, "%s\n", manager.error().message().c_str());
      return 1;
    }
    return print(manager->Overview(quornell::base::Context::background()).ToJson());
  }
  std::fprintf(stderr, "usage: quornell-overview-fixture overview ROOT | shapes\n");
  return 2;
}
