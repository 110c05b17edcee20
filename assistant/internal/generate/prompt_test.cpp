/*
 * Pins the exact wording of the draft prompt. The helpers build chat lines and packs, BuildPrompt
 * turns a pack into the two texts, and expectGolden compares each with a stored file byte for
 * byte. Three packs cover the full, the nearly empty and the manual case, while small tests cover
 * time formatting and an empty line list. The prompt tests use a fixture that sets the time zone
 * first, because the expected texts contain local times.
 */
#include "assistant/internal/generate/prompt.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace quornell::generate {
namespace {

using contextpack::ImageLine;
using contextpack::Line;
using contextpack::Pack;
using contextpack::VoiceLine;

// Golden files live in testdata/ beside this file. QUORNELL_UPDATE_GOLDEN=1 rewrites them from the
// current output (review the diff before keeping it).
std::filesystem::path goldenDir() {
  // The variable names the source root; without it the folder is derived from the path this file
  // was compiled with.
  if (const char* src = std::getenv("QUORNELL_SOURCE_DIR")) {
    return std::filesystem::path(src) / "assistant/internal/generate/testdata";
  }
  return std::filesystem::path(__FILE__).parent_path() / "testdata";
}

void expectGolden(const std::string& name, const std::string& got) {
  std::filesystem::path path = goldenDir() / name;
  if (const char* update = std::getenv("QUORNELL_UPDATE_GOLDEN"); update && std::string(update) == "1") {
    // The temporary stream closes at the end of this statement, so the read below sees the
    // finished file. An update run therefore compares the output with itself and passes.
    std::ofstream(path, std::ios::binary) << got;
  }
  // Binary mode keeps line breaks untouched, so the comparison is exact.
  std::ifstream in(path, std::ios::binary);
  // ASSERT leaves only this helper; the calling test goes on to its next file.
  ASSERT_TRUE(in.good()) << "missing golden file " << path;
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(got, want.str()) << "golden file " << path;
}

// Times are written in the local zone; the tests pin it to UTC+8.
class PromptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // POSIX writes the offset with the opposite sign, so "CST-8" means eight hours ahead of UTC.
    // The 1 overwrites a value already set.
    setenv("TZ", "CST-8", 1);
    // Makes the C library take up the new TZ value.
    tzset();
  }
};

// The result is dereferenced unchecked, so `text` must be valid RFC 3339.
base::Time at(const char* text) { return *base::parse_rfc3339(text); }

Line textLine(const char* id, const char* when, bool self, const char* text) {
  Line l;
  l.ID = id;
  l.At = at(when);
  l.Self = self;
  l.Text = text;
  return l;
}

Line nonText(const char* id, const char* when, bool self) {
  Line l = textLine(id, when, self, "");
  l.NonText = true;
  return l;
}

Line voiceLine(const char* id, const char* when, VoiceLine v) {
  // Voice and image lines start as non-text messages from the other side. If their own text were
  // not used, the non-text notice would show up in the golden file.
  Line l = nonText(id, when, false);
  l.Voice = std::move(v);
  return l;
}

Line imageLine(const char* id, const char* when, ImageLine img) {
  Line l = nonText(id, when, false);
  l.Image = std::move(img);
  return l;
}

ImageLine nativeOnly() {
  ImageLine img;
  img.Native = true;
  return img;
}

ImageLine ocr(bool native) {
  ImageLine img;
  img.Native = native;
  // The quotes, angle brackets and ampersand rules of the JSON writer matter here: this text pins
  // how it treats "<", ">" and "&".
  img.Texts = {"合计 ¥128.00", "<备注> A&B"};
  img.Citations = {"quornell://message/m-img/version/v1/attachment/a1/extraction/e1/unit/0?start=0&end=14&h=sha256:ab"};
  img.Role = "quality_unknown";
  img.Coverage = "partial";
  img.Limitations = {"partial"};
  img.Quality = {"text_only", "quality_unknown"};
  return img;
}

// A pack with every kind of content: full profile, summary, style, cross pairs, related, recent and
// pending lines of every form, voice of every source, image text and native images.
Pack fullPack() {
  Pack p;
  p.Profile = {"大学同学", "约周末打球", "随意，常用语气词", "不要提前任"};
  contextpack::ConversationSummary s;
  s.AnchorMsgID = "m-anchor";
  s.AnchorSentAt = at("2025-03-06T22:30:00+08:00");
  s.ActiveTopics = {"周末打球", "新球拍"};
  s.OpenCommitments = {"周六上午九点在体育馆见"};
  s.UserStyle = {"随意，爱用“哈哈”", "一两句"};
  s.KeyFacts = {"他住在城东", "球场要提前预订"};
  p.Summary = s;
  p.Style = {"行啊，几点？", "哈哈哈没问题"};
  p.Cross = {{"明天有空吗", "有啊，下午吧"}, {"资料发你了", "收到，谢啦"}};
  p.Related = {textLine("m-rel", "2025-02-20T19:00:00+08:00", false, "上次那家球馆挺好的")};

  Line recalled = nonText("m-recall", "2025-03-07T08:10:00+08:00", false);
  // Recalled and NonText are both set, which checks that the recall notice wins.
  recalled.Recalled = true;
  Line file = nonText("m-file", "2025-03-07T08:11:00+08:00", false);
  file.MetaLabel = "文件：场地预订单.pdf";
  Line noTime = textLine("m-notime", "2025-03-07T08:00:00+08:00", false, "在吗");
  // The helper needs a time, so it is cleared afterwards to get the form without a bracket.
  noTime.At = base::Time{};
  p.Recent = {textLine("m-r1", "2025-03-07T08:00:00+08:00", true, "周六打球吗？"),
              textLine("m-r2", "2025-03-07T08:05:00+08:00", false, "可以啊"),
              recalled,
              file,
              nonText("m-r5", "2025-03-07T08:12:00+08:00", true),
              nonText("m-r6", "2025-03-07T08:13:00+08:00", false),
              noTime};

  VoiceLine wechat{"wechat", {"我九点到"}, {}, {}, {}, "complete", {}};
  VoiceLine cloud{"cloud_asr", {"那就", "这么定了"}, {}, {}, {}, "complete", {}};
  // An empty source with texts takes the detailed local form. The two ranges cover one without
  // bounds and one from 1200 to 3400.
  VoiceLine local{"", {"带上球拍", "还有水"}, {"confidence_unknown"},
                  {"quornell://message/m-v3/version/v1/attachment/a9/extraction/x/unit/0?start=0&end=12&h=sha256:cd"},
                  {{"whole_audio", std::nullopt, std::nullopt}, {"exact_audio_segment", 1200, 3400}},
                  "partial", {"partial", "budget_limited"}};
  VoiceLine unknown;
  // Has no texts, so it gives the notice for unknown voice content whatever its source.
  unknown.Source = "local";
  Line recalledVoice = voiceLine("m-v5", "2025-03-07T09:04:00+08:00", wechat);
  // Checks a line that is both recalled and voice, where the transcript replaces the recall
  // notice.
  recalledVoice.Recalled = true;
  p.Pending = {textLine("m-p1", "2025-03-07T09:00:00+08:00", false, "周六几点？"),
               voiceLine("m-v1", "2025-03-07T09:01:00+08:00", wechat),
               voiceLine("m-v2", "2025-03-07T09:01:30+08:00", cloud),
               voiceLine("m-v3", "2025-03-07T09:02:00+08:00", local),
               voiceLine("m-v4", "2025-03-07T09:02:30+08:00", unknown),
               imageLine("m-img", "2025-03-07T09:03:00+08:00", ocr(false)),
               imageLine("m-img2", "2025-03-07T09:03:10+08:00", ImageLine{}),
               imageLine("m-nat1", "2025-03-07T09:03:20+08:00", nativeOnly()),
               imageLine("m-nat2", "2025-03-07T09:03:30+08:00", ocr(true)),
               recalledVoice};
  // The bytes need not be a complete picture: BuildPrompt only looks at whether the list is empty.
  p.Native.push_back(contextpack::NativeImage{{}, std::make_shared<std::string>("\x89PNG")});
  return p;
}

TEST_F(PromptTest, FullPackMatchesGoldenFiles) {
  Prompt got = BuildPrompt(at("2025-03-07T09:05:00+08:00"), fullPack());
  expectGolden("full_system.txt", got.System);
  expectGolden("full_user.txt", got.User);
}

TEST_F(PromptTest, EmptyPackWritesPlaceholders) {
  Pack p;
  p.Pending = {textLine("m-1", "2025-03-07T09:00:00+08:00", false, "在吗？")};
  Prompt got = BuildPrompt(at("2025-03-07T09:05:00+08:00"), p);
  // No line carries voice or image text and no picture is attached, so this file holds the
  // instructions without addenda.
  expectGolden("base_system.txt", got.System);
  // Profile, style, related and recent show the placeholder, while summary and cross sections are
  // absent.
  expectGolden("empty_user.txt", got.User);
}

// A manual pack with nothing pending, a profile of only a taboo, a summary with a tone but no length, and
// voice only in the related history.
TEST_F(PromptTest, ManualPackMatchesGoldenFiles) {
  Pack p;
  p.Manual = true;
  p.Profile.taboo = "别催他";
  contextpack::ConversationSummary s;
  // Given in UTC, so the summary header must show the next day in the pinned zone, "2025-03-02
  // 02:00".
  s.AnchorSentAt = at("2025-03-01T18:00:00Z");
  s.UserStyle.Tone = "简短";
  p.Summary = s;
  // The only voice line is in the related history, so the voice addendum depends on that list
  // being searched.
  p.Related = {voiceLine("m-rv", "2025-02-01T10:00:00+08:00", VoiceLine{"wechat", {"下周见"}, {}, {}, {}, "complete", {}})};
  p.Recent = {textLine("m-1", "2025-03-07T08:00:00+08:00", true, "到家了")};
  Prompt got = BuildPrompt(at("2025-03-07T09:05:00+08:00"), p);
  expectGolden("manual_system.txt", got.System);
  expectGolden("manual_user.txt", got.User);
}

TEST_F(PromptTest, LocalTimeFormat) {
  // 01:05 UTC becomes 09:05, and the 9.5 seconds are dropped.
  EXPECT_EQ(formatLocalTime(at("2025-03-07T01:05:09.5Z")), "2025-03-07 09:05");
  // Adding eight hours crosses the year, and 59 seconds do not round the minute up.
  EXPECT_EQ(formatLocalTime(at("2025-12-31T23:59:59Z")), "2026-01-01 07:59");
}

TEST_F(PromptTest, EmptyLineListAppendsNothing) {
  // Starts with text in the buffer to show that existing content is kept.
  std::string out = "x";
  writeLines(out, {});
  EXPECT_EQ(out, "x");
}

}  // namespace
}  // namespace quornell::generate
