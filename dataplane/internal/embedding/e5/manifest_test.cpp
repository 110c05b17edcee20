/*
 * Checks the built-in manifest and the strictness of the decoder, then runs the locator on real
 * folders in a temporary directory. The locator gets a made-up program path, so the result does
 * not depend on where the test binary lies.
 */
#include "dataplane/internal/embedding/e5/manifest.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "shared/testsupport/temp_dir.h"

namespace quornell::e5 {
namespace {

TEST(E5Manifest, ProductionManifestDecodes) {
  const Manifest& m = ProductionManifest();
  EXPECT_EQ(m.revision, "614241f622f53c4eeff9890bdc4f31cfecc418b3");
  EXPECT_EQ(m.dimension, 384);
  // ASSERT rather than EXPECT, because the next line indexes the sixth entry.
  ASSERT_EQ(m.files.size(), 6u);
  EXPECT_EQ(m.files[5].path, "1_Pooling/config.json");
}

TEST(E5Manifest, EmbeddedManifestFailuresNameTheEmbeddedManifest) {
  EXPECT_TRUE(DecodeEmbeddedManifest(kProductionManifestText));
  EXPECT_EQ(DecodeEmbeddedManifest("{} {}").error().message(),
            "invalid embedded E5 production manifest: multiple JSON values");
}

TEST(E5Manifest, StrictDecoding) {
  const std::string good =
      R"({"schema_version":1,"model_id":"m","revision":"r","dimension":2,"files":[{"path":"a","sha256":")" +
      std::string(64, 'a') + R"("}]})";
  EXPECT_TRUE(DecodeManifest(good));
  // The same valid object twice in a row is two JSON values.
  EXPECT_EQ(DecodeManifest(good + good).error().message(), "multiple JSON values");
  EXPECT_FALSE(DecodeManifest(R"({"schema_version":1,"extra":1})"));
  std::string upper = good;
  // The first run of four a's lies in the digest. One letter changes case and the length stays 64,
  // so only the case can be the cause of the refusal.
  upper.replace(upper.find("aaaa"), 1, "A");
  EXPECT_FALSE(DecodeManifest(upper));
}

class LocatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    // The program file is never created; the locator uses only its path.
    exe_ = dir_.file("app/Contents/MacOS/QuornellSettings");
    // The MacOS folder must exist, because the system can resolve "MacOS/../Resources" only
    // through a real folder.
    ASSERT_EQ(::system(("mkdir -p '" + dir_.file("app/Contents/MacOS") + "' '" + dir_.file("root") + "'").c_str()), 0);
  }
  // A failed ASSERT here leaves only this helper; the calling test goes on.
  void mkdirs(const std::string& p) { ASSERT_EQ(::system(("mkdir -p '" + p + "'").c_str()), 0); }

  testsupport::TempDir dir_{"e5-"};
  std::string exe_;
};

TEST_F(LocatorTest, DataRootFirstThenBesideTheProgram) {
  ModelLocator loc(exe_);
  const std::string root = dir_.file("root");
  const std::string beside = dir_.file("app/Contents/MacOS/Models/multilingual-e5-small");
  // The root exists but has no Models folder, which is no error in itself: the search runs on and
  // fails at the last place.
  EXPECT_EQ(loc.LocateModelDirectory(root).error().message(), "local E5 model directory not found at " + beside);
  mkdirs(dir_.file("app/Contents/Resources/Models/multilingual-e5-small"));
  // An empty root skips the first stage. The ".." stays in the returned path.
  EXPECT_EQ(loc.LocateModelDirectory("").value(),
            dir_.file("app/Contents/MacOS/../Resources/Models/multilingual-e5-small"));
  // Now both places hold a model, and the data root has to win.
  mkdirs(root + "/Models/multilingual-e5-small");
  EXPECT_EQ(loc.LocateModelDirectory(root).value(), root + "/Models/multilingual-e5-small");
  EXPECT_EQ(loc.LocateModelDirectory("rel").error().message(), "model data root must be absolute");
}

TEST_F(LocatorTest, LinkedModelsFolderIsRefused) {
  const std::string root = dir_.file("root");
  // The link leads to a complete model folder, so a check that followed links would accept it.
  mkdirs(dir_.file("elsewhere/multilingual-e5-small"));
  ASSERT_EQ(::symlink(dir_.file("elsewhere").c_str(), (root + "/Models").c_str()), 0);
  EXPECT_EQ(ModelLocator(exe_).LocateModelDirectory(root).error().message(),
            "model directory is not a real directory: " + root + "/Models");
}

}  // namespace
}  // namespace quornell::e5
