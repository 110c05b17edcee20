// The admin protocol's request and answer records and their line codec.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/internal/admin/server.h"
#include "shared/base/error.h"
#include "shared/base/json.h"

namespace quornell::admin {

// One request line. Keys are matched without regard to letter case (a later duplicate replaces an earlier
// one); a null leaves a key absent; unknown keys are ignored. Records are kept as JSON for their handlers.
struct Request {
  std::string t;
  int64_t id = 0;
  std::vector<std::string> caps;
  std::optional<base::Json> config;
  std::optional<bool> enabled;
  int64_t offset = 0;
  int64_t limit = 0;
  std::string instanceId;
  uint64_t before = 0;
  uint64_t since = 0;
  std::optional<uint64_t> through;
  std::string conversation;
  std::string mode;
  std::string scheduleId;
  std::string state;
  std::string recordId;
  std::optional<uint64_t> gapGeneration;
  std::optional<base::Json> provider;
  std::optional<base::Json> voiceRecognition;
  std::optional<base::Json> externalMcp;
  std::optional<base::Json> groupRule;
  std::optional<base::Json> planTarget;
  bool saveDraft = false;
  std::optional<base::Json> accountAuth;
  bool forceRotate = false;
  std::string model;
};

// The whole record; an error when the line is no JSON object or a known key has the wrong type.
base::Result<Request> DecodeRequest(std::string_view line);
// Only `t` and `id`, for answering a line the full decoder refused.
base::Result<Request> DecodeHead(std::string_view line);

// The strict check of a configuration-set line: one JSON object with no repeated member name at any depth,
// nothing after it, and no top-level key but `t`, `id`, `instanceId` and `config`.
bool StrictPatchLine(std::string_view line);

// One answer. `t` and `ok` are always written; the rest only when set, in this order.
struct Response {
  std::string t;
  int64_t re = 0;
  bool ok = false;
  std::string error;
  std::vector<std::string> caps;
  std::optional<Status> status;
  std::string instanceId;
  std::optional<base::Json> readiness;
  std::optional<base::Json> config;
  std::vector<base::Json> entries;
  std::optional<int64_t> total;
  std::optional<base::Json> history;
  std::optional<base::Json> health;
  std::optional<base::Json> media;
  std::string configRevision;
  bool saved = false;
  std::optional<base::Json> probe;
  std::optional<base::Json> models;
  std::optional<GroupTestResult> groupTest;
  std::optional<base::Json> account;
  std::optional<base::Json> extMcpProbe;
  std::optional<base::Json> extMcpTools;
  std::optional<base::Json> wechatTitle;
};

Response Fail(std::string error);
base::Json StatusJson(const Status& s);
base::Json AgentJson(const AgentStatus& a);
std::string EncodeResponse(const Response& r);

}  // namespace quornell::admin
