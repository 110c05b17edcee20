// Test support: the fake cloud account service (testing/fake_cloud.py) run as a child of the test.
#pragma once

#include "shared/testsupport/http_fake.h"

namespace quornell::account::testing {

// Scripted by path: {"/api/v1/auth/login": STEP or [STEP, ...], ...}.
class FakeCloud : public testsupport::HttpFake {
 public:
  FakeCloud() : HttpFake("testing/fake_cloud.py", "routes") {}
};

}  // namespace quornell::account::testing
