// Test support: the fake remote MCP servers (testing/fake_remote_mcp.py) run as a child of the test.
#pragma once

#include "shared/testsupport/http_fake.h"

namespace quornell::extmcp::testing {

// Scripted by server path: {"/a": {"tools/list": STEP or [STEP, ...], ...}, ...}.
class FakeRemote : public testsupport::HttpFake {
 public:
  FakeRemote() : HttpFake("testing/fake_remote_mcp.py", "servers") {}
};

}  // namespace quornell::extmcp::testing
