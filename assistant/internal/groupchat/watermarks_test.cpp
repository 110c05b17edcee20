/*
 * Checks the watermark file in both directions: the encoded text against a golden file, saving
 * with its modes and leftovers, and loading odd or broken input. Sample feeds both the golden and
 * the round-trip test, so changing it also changes what the golden file must hold. The tests that
 * touch the disk each work in their own temporary folder.
 */
#include "assistant/internal/groupchat/watermarks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "assistant/internal/groupchat/test_util.h"
#include "shared/base/files.h"
#include "shared/testsupport/temp_dir.h"

namespace quornell::groupchat {
namespace {

// Permission bits of the path itself, without following a link. 0 stands for a failed lstat, which
// the save test uses to show that the temporary file is gone.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

WatermarkMap Sample() {
  WatermarkMap m;
  // 1772445605 is 10:00:05 UTC on 2026-03-02, so with the offset this is 18:00:05.5+08:00; it
  // covers fractions of a second. The other entries cover an empty slot and the zero time.
  m["g2@chatroom#evening"] = {42, base::Time::from_unix(1772445605, 500'000'000).in_offset(8 * 3600),
                              "2026-03-02 18:00"};
  m["g1@chatroom"] = {7, base::Time::from_unix(1772413200).in_offset(8 * 3600), ""};
  m["wxid_friend#weekly"] = {0, base::Time{}, "interval:2026-03-02 10:30"};
  return m;
}

TEST(Watermarks, FileFormatMatchesGolden) { testing::ExpectGolden("watermarks.json", encodeWatermarks(Sample())); }

TEST(Watermarks, SaveWritesAPrivateFileInAPrivateFolderAndLoadReadsItBack) {
  testsupport::TempDir dir("qgroup-");
  // Two folder levels are missing, so the save has to create both, and the mode of each is
  // checked.
  const std::string path = dir.file("state/deeper/group-watermarks.json");
  ASSERT_TRUE(saveWatermarks(path, WatermarkMap{}));
  EXPECT_EQ(ModeOf(dir.file("state")), 0700u);
  EXPECT_EQ(ModeOf(dir.file("state/deeper")), 0700u);
  EXPECT_EQ(*base::read_file(path, 1 << 20), "{\n  \"version\": 1,\n  \"groups\": {}\n}");

  // A temporary file left behind with another mode does not block the next write.
  std::ofstream(path + ".tmp") << "stale";
  ::chmod((path + ".tmp").c_str(), 0644);
  ASSERT_TRUE(saveWatermarks(path, Sample()));
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(ModeOf(path + ".tmp"), 0u) << "no temporary file is left";
  EXPECT_EQ(*base::read_file(path, 1 << 20), encodeWatermarks(Sample()));
  EXPECT_EQ(loadWatermarks(path), Sample());
  EXPECT_TRUE(saveWatermarks("", Sample()));
}

TEST(Watermarks, ReadsWhatAnotherWriterMayHaveWritten) {
  testsupport::TempDir dir("qgroup-");
  const std::string path = dir.file("w.json");
  // g1 has a member name in another letter case and a null time; g2 has an unknown member and no
  // sequence number. All of it loads, with defaults for what is null or absent.
  std::ofstream(path) << R"({"version":2,"groups":{"g1":{"LastSummarizedSortSeq":3,"lastSummarizedAt":null},)"
                      << R"("g2":{"lastTriggeredSlot":"2026-03-02 09:00","extra":true}}})";
  WatermarkMap want;
  want["g1"] = {3, base::Time{}, ""};
  want["g2"] = {0, base::Time{}, "2026-03-02 09:00"};
  EXPECT_EQ(loadWatermarks(path), want);
}

TEST(Watermarks, AnythingUnreadableGivesAnEmptyMap) {
  testsupport::TempDir dir("qgroup-");
  EXPECT_TRUE(loadWatermarks("").empty());
  EXPECT_TRUE(loadWatermarks(dir.file("missing.json")).empty());
  EXPECT_TRUE(loadWatermarks(dir.path()).empty()) << "a folder";
  // The texts fail at different steps: the parse, the lookup of "groups", its type, then the type
  // or format of a field. The last has a valid document followed by extra text.
  const char* broken[] = {
      "",
      "{not json",
      R"({"version":1})",
      R"({"version":1,"groups":[]})",
      R"({"groups":{"g1":{"lastSummarizedSortSeq":"7"}}})",
      R"({"groups":{"g1":{"lastSummarizedAt":"yesterday"}},"g2":{}})",
      R"({"groups":{"g1":{}}} trailing)",
  };
  for (const char* text : broken) {
    std::ofstream(dir.file("w.json"), std::ios::trunc) << text;
    EXPECT_TRUE(loadWatermarks(dir.file("w.json")).empty()) << text;
  }
}

}  // namespace
}  // namespace quornell::groupchat
