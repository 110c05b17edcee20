#include "permcheck/probe.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "shared/base/files.h"
#include "shared/testsupport/temp_dir.h"

namespace quornell::permcheck {
namespace {

TEST(PermcheckTest, ListsTheFolderOrGivesTheOpenError) {
  testsupport::TempDir home("qperm-");
  EXPECT_EQ(report(home.path()),
            "{\"wechatData\":{\"errno\":2,\"error\":\"No such file or directory\",\"ok\":false}}\n");
  std::string folder = home.path() + "/" + kWeChatData;
  ASSERT_TRUE(base::make_dirs(folder + "/a"));
  ASSERT_TRUE(base::atomic_write(folder + "/b", ""));
  EXPECT_EQ(report(home.path()), "{\"wechatData\":{\"entries\":2,\"ok\":true}}\n");
  if (::geteuid() != 0) {  // root lists any folder
    ASSERT_EQ(::chmod(folder.c_str(), 0), 0);
    EXPECT_EQ(listFolder(folder)["errno"], 13);
    ::chmod(folder.c_str(), 0700);
  }
}

}  // namespace
}  // namespace quornell::permcheck
