/*
 * Builds a small runtime tree in a temporary directory and checks what Load, ReadManifest and
 * validateInsideRoot accept or refuse. The fixture keeps the manifest as a struct in m_; a test
 * edits it, install() hashes and writes it, and loadError() reduces a Load to its message. Many
 * checks compare message text, so rewording an error in the loader breaks them. The build version
 * comes from a SystemInfo passed in, so the "apple-vision" path can be tested on another system.
 */
#include "dataplane/internal/attachment/ocr/load.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "dataplane/internal/contracts/canonical.h"
#include "shared/base/json_write.h"
#include "shared/base/files.h"
#include "shared/testsupport/temp_dir.h"

namespace quornell::ocr {
namespace {

// Gives the same stored answer to each query and ignores the context. Built with a failure, it
// also shows that a successful load did not depend on the build version.
class FixedVersion : public SystemInfo {
 public:
  explicit FixedVersion(base::Result<std::string> answer) : answer_(std::move(answer)) {}
  base::Result<std::string> BuildVersion(const base::Context&) override { return answer_; }

 private:
  base::Result<std::string> answer_;
};

// The ASSERT macros return from this helper, not from the calling test, so after a failed write
// the test goes on. The path becomes a single-quoted shell word and must hold no single quote. The
// explicit chmod makes the mode independent of the umask.
void writeFile(const std::string& path, std::string_view text, mode_t mode = 0644) {
  ASSERT_EQ(::system(("mkdir -p '" + base::dir_name(path) + "'").c_str()), 0);
  ASSERT_TRUE(testsupport::replace_file(path, text));
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// A runtime with one helper and one model artifact under <root>/runtimes/ocr/active.
class OcrRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    root_ = dir_.path();
    active_ = root_ + "/runtimes/ocr/active";
    // These bytes are the ones hashed into helperSha256 and the detector's sha256 below; change a
    // text in one place and its digest no longer matches.
    writeFile(active_ + "/bin/helper", "#!/bin/sh\n", 0755);
    writeFile(active_ + "/models/det.onnx", "weights");
    m_.schemaVersion = "ocr-backend-manifest";
    m_.protocolVersion = "ocr-helper-v2";
    m_.backendId = "paddle";
    m_.engineVersion = "3.1";
    m_.os = "darwin";
    m_.arch = "arm64";
    m_.helperRelativePath = "bin/helper";
    m_.helperSha256 = contracts::HashBytes("#!/bin/sh\n");
    m_.onnxOpset = 17;
    m_.preprocessVersion = "p1";
    m_.postprocessVersion = "q1";
    m_.languages = {"zh-Hans", "en"};
    m_.artifacts = {{"detector", "models/det.onnx", contracts::HashBytes("weights")}};
  }

  // Writes m_ with a fresh definition hash, in canonical form unless `text` is given.
  void install(std::string text = "") {
    // Taken after the test's edits to m_. The old definitionHash is not part of what is hashed, so
    // calling install twice gives the same value.
    m_.definitionHash = m_.ExpectedDefinitionHash().value();
    if (text.empty()) text = contracts::CanonicalJSON(ToJson(m_)).value();
    writeFile(active_ + "/manifest.json", text);
  }

  std::string loadError(SystemInfo& sys) {
    auto r = Load(base::Context::background(), root_, sys);
    return r ? "" : r.error().message();
  }
  std::string loadError() {
    FixedVersion sys(base::fail("no sw_vers here"));
    return loadError(sys);
  }

  testsupport::TempDir dir_{"ocr-"};
  std::string root_, active_;
  Manifest m_;
};

TEST_F(OcrRuntimeTest, LoadsACanonicalRuntime) {
  install();
  FixedVersion sys(base::fail("unused"));
  auto rt = Load(base::Context::background(), root_, sys);
  ASSERT_TRUE(rt) << rt.error().message();
  ASSERT_TRUE(rt->has_value());
  EXPECT_EQ((*rt)->executablePath, active_ + "/bin/helper");
  EXPECT_EQ((*rt)->executableHash, m_.helperSha256);
  EXPECT_EQ((*rt)->definitionHash, m_.definitionHash);
  EXPECT_EQ((*rt)->manifestHash, contracts::HashCanonical(ToJson(m_)).value().digest);
  EXPECT_TRUE((*rt)->systemRuntimeVersion.empty());

  // A final newline is white space, not data.
  install(contracts::CanonicalJSON(ToJson(m_)).value() + "\n");
  EXPECT_EQ(loadError(), "");
  EXPECT_EQ(ReadManifest(root_).value().languages, m_.languages);
}

// SetUp has already put the helper and the model on disk, so what makes this count as not
// installed is the absent manifest.json alone. The result is then an empty optional, not an error.
TEST_F(OcrRuntimeTest, NothingInstalledIsNoError) {
  auto rt = Load(base::Context::background(), root_);
  ASSERT_TRUE(rt);
  EXPECT_FALSE(rt->has_value());
}

TEST_F(OcrRuntimeTest, AppleVisionFoldsInTheBuildVersion) {
  m_.backendId = "apple-vision";
  install();
  FixedVersion sys(std::string("24A335\n"));
  auto rt = Load(base::Context::background(), root_, sys);
  ASSERT_TRUE(rt) << rt.error().message();
  EXPECT_EQ((*rt)->systemRuntimeVersion, "24A335");
  // The reported hash is no longer the manifest's own but the digest of a two-key object holding
  // that hash and the trimmed version, so an operating system update changes it while the manifest
  // stays the same.
  EXPECT_EQ((*rt)->definitionHash,
            contracts::HashCanonical(base::Json{{"manifestDefinitionHash", m_.definitionHash},
                                                {"systemRuntimeVersion", "24A335"}})
                .value()
                .digest);
  FixedVersion empty(std::string(" \n"));
  EXPECT_EQ(loadError(empty), "macOS build version is invalid");
  // Without the tool (Linux) the query fails.
  SwVers missing(root_ + "/no-such-sw_vers");
  EXPECT_EQ(loadError(missing).rfind("read macOS build version: ", 0), 0u) << loadError(missing);
}

TEST_F(OcrRuntimeTest, ManifestRefusals) {
  const std::string notCanonical = "decode OCR runtime manifest: OCR runtime manifest is not canonical or contains ambiguous keys";
  struct Case {
    const char* name;
    std::function<void(Manifest&, std::string&)> change;  // edits the manifest, or replaces the text
    std::string want;
  } cases[] = {
      {"pretty-printed", [](Manifest& m, std::string& t) { t = base::write_indented(ToJson(m)); }, notCanonical},
      {"keys in writing order", [](Manifest& m, std::string& t) { t = base::write_canonical(ToJson(m)); },
       notCanonical},
      {"onnxOpset 0 present",
       [](Manifest& m, std::string& t) {
         // ToJson leaves out a zero onnxOpset, so the key is put back by hand. The keys are sorted
         // and the hash is right, which leaves the needless key as the reason for refusal:
         // decoding gives 0, and writing that back yields a text without it.
         m.onnxOpset = 0;
         m.definitionHash = m.ExpectedDefinitionHash().value();
         auto j = ToJson(m);
         j["onnxOpset"] = 0;
         t = base::try_write(j, {.sort_keys = true}).value();
       },
       notCanonical},
      {"unknown key",
       [](Manifest& m, std::string& t) {
         auto j = ToJson(m);
         j["extra"] = 1;
         t = contracts::CanonicalJSON(j).value();
       },
       "decode OCR runtime manifest: OCR runtime manifest: unknown key \"extra\""},
      {"second value", [](Manifest& m, std::string& t) { t = contracts::CanonicalJSON(ToJson(m)).value() + "{}"; },
       "decode OCR runtime manifest: OCR runtime manifest contains trailing data"},
      {"wrong os", [](Manifest& m, std::string&) { m.os = "linux"; }, "OCR runtime manifest contract mismatch"},
      {"no languages", [](Manifest& m, std::string&) { m.languages.clear(); },
       "OCR runtime manifest contract mismatch"},
      {"repeated role",
       [](Manifest& m, std::string&) { m.artifacts.push_back(m.artifacts.front()); },
       "OCR runtime artifact roles are invalid"},
      {"unclean path", [](Manifest& m, std::string&) { m.artifacts[0].relativePath = "models/../models/det.onnx"; },
       "OCR runtime artifact detector: artifact path is unsafe"},
      {"doubled slash", [](Manifest& m, std::string&) { m.artifacts[0].relativePath = "models//det.onnx"; },
       "OCR runtime artifact detector: artifact path is unsafe"},
      {"escaping helper", [](Manifest& m, std::string&) { m.helperRelativePath = "../helper"; },
       "OCR helper: artifact path is unsafe"},
      {"digest mismatch", [](Manifest& m, std::string&) { m.artifacts[0].sha256 = contracts::HashBytes("other"); },
       "OCR runtime artifact detector: artifact hash mismatch"},
      {"missing artifact", [](Manifest& m, std::string&) { m.artifacts[0].relativePath = "models/none.onnx"; },
       "OCR runtime artifact detector: files: stat "},  // the walk's own query fails first
  };
  for (auto& c : cases) {
    // Run by hand for each row to undo the previous row's edits to m_; the artifact list is
    // assigned whole, so an added entry goes away. modelRevision is not reset, and no row touches
    // it.
    SetUp();
    std::string text;
    // Empty marks the hash as not chosen by the row. It is filled in after the edit, so a row such
    // as "wrong os" carries a matching hash and fails for its own reason rather than for a stale
    // digest.
    m_.definitionHash = "";
    c.change(m_, text);
    if (m_.definitionHash.empty()) m_.definitionHash = m_.ExpectedDefinitionHash().value();
    if (text.empty()) text = contracts::CanonicalJSON(ToJson(m_)).value();
    writeFile(active_ + "/manifest.json", text);
    const std::string got = loadError();
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.name << ": " << got;
  }
}

TEST_F(OcrRuntimeTest, DefinitionHashMustMatch) {
  install();
  // Written directly, as install() would replace the stale value with a fresh one. The text is
  // still canonical, so decoding succeeds and the hash comparison is what fails.
  m_.definitionHash = contracts::HashBytes("stale");
  writeFile(active_ + "/manifest.json", contracts::CanonicalJSON(ToJson(m_)).value());
  EXPECT_EQ(loadError(), "OCR runtime definition hash mismatch");
}

TEST_F(OcrRuntimeTest, FileSafety) {
  install();
  // The helper must be executable.
  ASSERT_EQ(::chmod((active_ + "/bin/helper").c_str(), 0644), 0);
  EXPECT_EQ(loadError(), "OCR helper: artifact is unavailable or unsafe");
  ASSERT_EQ(::chmod((active_ + "/bin/helper").c_str(), 0755), 0);

  // A link between the manifest's folder and an artifact.
  ASSERT_EQ(::rename((active_ + "/models").c_str(), (active_ + "/real-models").c_str()), 0);
  // The target is relative to the link's own folder, so models/det.onnx still opens and its bytes
  // still match; the link alone causes the refusal.
  ASSERT_EQ(::symlink("real-models", (active_ + "/models").c_str()), 0);
  EXPECT_EQ(loadError(), "OCR runtime artifact detector: OCR runtime path contains a symlink");
  ASSERT_EQ(::unlink((active_ + "/models").c_str()), 0);
  ASSERT_EQ(::rename((active_ + "/real-models").c_str(), (active_ + "/models").c_str()), 0);

  // A link as the artifact itself.
  ASSERT_EQ(::rename((active_ + "/models/det.onnx").c_str(), (active_ + "/det.real").c_str()), 0);
  ASSERT_EQ(::symlink("../det.real", (active_ + "/models/det.onnx").c_str()), 0);
  EXPECT_EQ(loadError(), "OCR runtime artifact detector: OCR runtime path contains a symlink");
  ASSERT_EQ(::unlink((active_ + "/models/det.onnx").c_str()), 0);

  // A sparse artifact one byte above 512 MiB is refused before it is read.
  {
    std::ofstream big(active_ + "/models/det.onnx");
  }
  ASSERT_EQ(::truncate((active_ + "/models/det.onnx").c_str(), kMaxArtifactBytes + 1), 0);
  EXPECT_EQ(loadError(), "OCR runtime artifact detector: artifact is unavailable or unsafe");

  // The manifest as a link.
  ASSERT_EQ(::rename((active_ + "/manifest.json").c_str(), (root_ + "/m.json").c_str()), 0);
  // The oversized artifact is still in place, so getting the manifest's message also shows that
  // the manifest is checked before the artifacts.
  ASSERT_EQ(::symlink((root_ + "/m.json").c_str(), (active_ + "/manifest.json").c_str()), 0);
  EXPECT_EQ(loadError(), "OCR runtime manifest is unsafe");
}

TEST_F(OcrRuntimeTest, RootRules) {
  FixedVersion sys(base::fail("unused"));
  for (const std::string& bad : {std::string("relative/root"), root_ + "/", root_ + "/./x"}) {
    auto r = Load(base::Context::background(), bad, sys);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "OCR runtime root must be absolute and clean") << bad;
  }
  // No manifest is installed here, and with a good root that would be an empty result, so an error
  // shows that the root is checked first. A missing root is an error too, unlike a missing
  // manifest.
  ASSERT_EQ(::symlink(root_.c_str(), (root_ + "/link").c_str()), 0);
  EXPECT_EQ(Load(base::Context::background(), root_ + "/link", sys).error().message(),
            "OCR runtime root is unsafe");
  EXPECT_EQ(Load(base::Context::background(), root_ + "/none", sys).error().message().rfind(
                "OCR runtime root is unsafe: ", 0),
            0u);
}

TEST(ValidateInsideRoot, Escapes) {
  EXPECT_EQ(validateInsideRoot("/a", "/a").error().message(), "OCR runtime path escapes root");
  // "/ab/c" begins with the characters "/a" but lies in a sibling folder, so a plain prefix test
  // would wrongly accept it.
  EXPECT_EQ(validateInsideRoot("/a", "/ab/c").error().message(), "OCR runtime path escapes root");
  EXPECT_EQ(validateInsideRoot("/a/", "/a/b").error().message(), "OCR runtime paths must be absolute and clean");
}

}  // namespace
}  // namespace quornell::ocr
