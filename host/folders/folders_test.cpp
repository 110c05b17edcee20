/*
 * Checks the path layouts as plain text, and the two functions that read the disk against
 * temporary folders. The layout test uses made-up homes and bundles that need not exist. The
 * others build their own folder tree first, passing it in as the home or the data root, so the
 * user's real folders play no part.
 */
#include "host/folders/folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "shared/base/files.h"
#include "shared/testsupport/temp_dir.h"

namespace quornell::folders {
namespace {

TEST(FoldersTest, LayoutFollowsTheHomeAndTheBundle) {
  Folders f = Folders::under("/home/u");
  EXPECT_EQ(f.supportDir, "/home/u/Library/Application Support/quornell");
  EXPECT_EQ(f.runDir, "/home/u/Library/Application Support/quornell/run");
  EXPECT_EQ(f.uiDir, "/home/u/Library/Application Support/quornell/ui");
  EXPECT_EQ(f.logsDir, "/home/u/Library/Logs/quornell");
  // Starting from the executable also tests the climb to the bundle; the paths below then cover
  // helpers directly in the bundle and one inside the nested settings application.
  Bundled b = Bundled::of_executable("/Apps/Quornell.app/Contents/MacOS/QuornellHost");
  EXPECT_EQ(b.contents, "/Apps/Quornell.app/Contents");
  EXPECT_EQ(b.assistant, "/Apps/Quornell.app/Contents/Helpers/quornell-assistant");
  EXPECT_EQ(b.sync, "/Apps/Quornell.app/Contents/Helpers/Quornell Settings.app/Contents/MacOS/quornell-sync");
  EXPECT_EQ(b.permcheck, "/Apps/Quornell.app/Contents/MacOS/quornell-permcheck");
  EXPECT_EQ(b.inputMethod, "/Apps/Quornell.app/Contents/Resources/input-method/Quornell Input Method.app");
}

TEST(FoldersTest, DataRootFromPreferences) {
  testsupport::TempDir dir;
  Folders f = Folders::under(dir.path());
  const std::string fallback = f.supportDir + "/data";
  ASSERT_TRUE(base::make_dirs(f.uiDir));
  // Makes a valid document of exactly `size` bytes. With "/big" the text before the padding is 22
  // bytes and the closing quote and brace are 2, so 65,535 bytes take 65,511 x's. A size below
  // those fixed parts would wrap the unsigned subtraction.
  auto padded = [](std::string root, size_t size) {
    std::string text = "{\"root\":\"" + root + "\",\"pad\":\"";
    text += std::string(size - text.size() - 2, 'x');
    return text + "\"}";
  };
  struct Case {
    const char* name;
    std::optional<std::string> file;  // none: no file
    std::string want;
  } cases[] = {
      {"absent", std::nullopt, fallback},
      {"absolute", R"({"root":"/data/wx"})", "/data/wx"},
      {"trailing slash dropped", R"({"root":"/abs/"})", "/abs"},
      {"65,535 bytes", padded("/big", 65535), "/big"},
      {"65,536 bytes", padded("/big", 65536), fallback},
      {"relative", R"({"root":"data/wx"})", fallback},
      {"tilde", R"({"root":"~/x"})", fallback},
      {"empty", R"({"root":""})", fallback},
      {"a number", R"({"root":5})", fallback},
      {"a boolean", R"({"root":true})", fallback},
      {"not an object", R"(["/x"])", fallback},
      {"not JSON", "{", fallback},
  };
  // Each round removes the previous file, so a case without one really finds none. All rounds
  // share one Folders value, which works because the preferences are read again at each call.
  for (const auto& c : cases) {
    std::string path = f.uiDir + "/preferences.json";
    ::unlink(path.c_str());
    if (c.file) {
      ASSERT_TRUE(testsupport::replace_file(path, *c.file));
    }
    EXPECT_EQ(dataRoot(f), c.want) << c.name;
  }
}

TEST(FoldersTest, DataInitializedNeedsTheDatabaseFile) {
  testsupport::TempDir dir;
  ASSERT_TRUE(base::make_dirs(dir.file("stores/wechat/state")));
  EXPECT_FALSE(dataInitialized(dir.path()));
  // An empty file is enough, as only its existence counts; the folders alone, made above, were
  // not.
  ASSERT_TRUE(testsupport::replace_file(dir.file("stores/wechat/state/application.sqlite"), ""));
  EXPECT_TRUE(dataInitialized(dir.path()));
}

}  // namespace
}  // namespace quornell::folders
