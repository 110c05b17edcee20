#include "dataplane/ui/app.h"

#include <gtest/gtest.h>

#include <string>

namespace quornell::ui {
namespace {

// The program's model manifest is decoded before anything else starts: one that does not decode ends the
// start with status 1 and the reason on standard error, before any mode test, service or window.
TEST(SettingsAppStart, AnUndecodableModelManifestStopsTheStart) {
  const std::string good =
      R"({"schema_version":1,"model_id":"m","revision":"r","dimension":2,"files":[{"path":"a","sha256":")" +
      std::string(64, 'a') + R"("}]})";
  struct Case {
    std::string manifest, error;
  } cases[] = {
      {good + good, "invalid embedded E5 production manifest: multiple JSON values"},
      {R"({"schema_version":2,"model_id":"m","revision":"r","dimension":2,"files":[]})",
       "invalid embedded E5 production manifest: unsupported schema_version"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    const int status = runSettingsApp(AssetTable{}, c.manifest);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.error + "\n");
    EXPECT_EQ(status, 1);
  }
}

}  // namespace
}  // namespace quornell::ui
