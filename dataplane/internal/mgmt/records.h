// The records the Manager hands to the settings pages, with their JSON forms.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "shared/base/json.h"

namespace quornell::mgmt {

// The outcome of one command-line run.
struct CommandResult {
  std::string command{};  // the equivalent command line
  std::string output{};   // standard output, at most 256 KiB

  base::Json ToJson() const;
};

struct ServiceState {
  bool running = false;
  std::string error{};  // left out when empty
};

struct SourceView {
  std::string sourceId{};
  std::string storeId{};             // left out when empty
  std::string error{};               // left out when empty
  base::Json status{};               // SyncStatusView
  std::optional<base::Json> readiness{};  // ReadinessView
};

struct ModelState {
  bool available = false;
  std::string path{};      // left out when empty
  bool bundled = false;  // left out when false
};

struct OCRState {
  bool installed = false;
  bool ready = false;
  std::string backend{};  // left out when empty
  std::string error{};    // left out when empty
};

// What the settings pages show of a data root. Failures become fields.
struct Overview {
  std::string root{};
  std::string platform = "darwin";
  bool rootExists = false;
  bool dataInitialized = false;
  bool catalogRegistered = false;
  std::vector<std::string> initializedSources{};
  bool wechatKeysPresent = false;
  bool syncBinaryFound = false;
  bool mcpBinaryFound = false;
  ServiceState service{};
  std::vector<SourceView> sources{};
  ModelState model{};
  OCRState ocr{};
  std::optional<base::Json> daemon{};  // BuildInfo of the running service

  // Whether a standalone launch starts the service: a set-up root, an executable, nothing running and
  // no error.
  bool AutoStartOnLaunch() const;
  base::Json ToJson() const;
};

// Another data root on this machine.
struct RootCandidate {
  std::string path{};
  std::string name{};
  bool catalogRegistered = false;
  bool serviceEndpoint = false;
  std::string modifiedAt{};  // the store file's modification time, RFC 3339 in local time

  base::Json ToJson() const;
};

// A running quornell-mcp over this data root and the program that started it.
struct McpHolder {
  int64_t pid = 0;
  std::string client{};
  std::string command{};

  base::Json ToJson() const;
};

}  // namespace quornell::mgmt
