// The fake data MCP server of testing/ as this folder's tests start it.
#pragma once

#include <string>

#include "dataplane/internal/agentsetup/agentsetup.h"
#include "dataplane/internal/agentsetup/test_files.h"
#include "shared/testsupport/source_dir.h"

namespace quornell::agentsetup::testpeer {

// A small executable at `path` that runs the fake server with its own arguments; copies of it work too.
inline bool write_launcher(const std::string& path) {
  auto script = testsupport::source_path("testing/fake_mcp.py");
  if (!script) return false;
  testfiles::write(path, "#!/bin/sh\nexec /usr/bin/python3 '" + *script + "' \"$@\"\n", 0755);
  return true;
}

// The fake reads its configuration from <root>/fake_mcp.json.
inline void configure(const std::string& root, const std::string& json) {
  testfiles::write(root + "/fake_mcp.json", json);
}

}  // namespace quornell::agentsetup::testpeer
