#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "dataplane/internal/mgmt/login_env.h"
#include "dataplane/internal/mgmt/login_python.h"
#include "dataplane/internal/mgmt/login_run.h"
#include "shared/base/digest.h"
#include "shared/base/files.h"
#include "shared/testsupport/temp_dir.h"
#include "shared/testsupport/trusted_dir.h"

namespace quornell::mgmt {
namespace {

using testsupport::TrustedDir;

void writeScript(const std::string& path, const std::string& body, mode_t mode = 0755) {
  std::filesystem::create_directories(base::dir_name(path));
  ASSERT_TRUE(testsupport::replace_file(path, "#!/bin/sh\n" + body));
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// An interpreter that answers the probe with a version and a module path, and the self-test with `selfTest`.
void writePython(const std::string& path, const std::string& module, int selfTest = 0) {
  std::filesystem::create_directories(base::dir_name(module));
  ASSERT_TRUE(testsupport::replace_file(module, ""));
  writeScript(path, "case \"$3\" in *print*) echo 3.12.4; echo '" + module + "';; *) echo self-test out; exit " +
                        std::to_string(selfTest) + ";; esac\n");
}

class LoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    home_ = dir_.file("home");
    std::filesystem::create_directories(home_);
    platform_.home = home_;
    platform_.searchPath = "";
    platform_.applications = dir_.file("Applications");
    for (auto* tool : {&platform_.plistBuddy, &platform_.csrutil, &platform_.xcodeSelect, &platform_.opener})
      *tool = dir_.file("absent-tool");
    platform_.commandLineTools = dir_.file("CommandLineTools");
    platform_.systemPythons = {};
    sync_ = dir_.file("app/MacOS/quornell-sync");
  }

  TrustedDir dir_{"login-test-"};
  std::string home_, sync_;
  LoginPlatform platform_;
  base::Context ctx_ = base::Context::background();
};

TEST(WechatVersion, Table) {
  struct Case {
    const char* version;
    const char* build;
    const char* status;
    const char* detail;
  } cases[] = {
      {"4.1.15", "270115", "ok", "版本 4.1.15（build 270115），已确认日常使用兼容"},
      {"4.2.1", "270604", "ok", "版本 4.2.1（build 270604），已验证"},
      {"4.1.15", "270116", "warn",
       "版本 4.1.15（build 270116）。此版本尚未验证，不代表不支持；可以继续。微信正常升级通常不影响使用；实际兼容性由消息加密和数据格式校验确认。"},
  };
  for (const auto& c : cases) {
    EnvItem row = wechatVersionItem(c.version, c.build);
    EXPECT_EQ(row.status, c.status) << c.version;
    EXPECT_EQ(row.detail, c.detail) << c.version;
  }
}

TEST(SourceAccess, ErrorsAndFixes) {
  struct Case {
    int err;
    const char* status;
    const char* fix;
    const char* detailStart;
  } cases[] = {
      {0, "ok", "", "可以读取微信数据目录"},
      {EACCES, "fail", "open_privacy", "macOS 拒绝了 Quornell 读取微信数据目录。"},
      {EPERM, "fail", "open_privacy", "macOS 拒绝了 Quornell 读取微信数据目录。"},
      {ENOENT, "fail", "", "未找到微信数据目录，请先打开微信并登录一次"},
      {EIO, "fail", "", "无法读取微信数据目录"},
  };
  for (const auto& c : cases) {
    EnvItem row = sourceAccessItemFor(c.err);
    EXPECT_EQ(row.status, c.status) << c.err;
    EXPECT_EQ(row.fix, c.fix) << c.err;
    EXPECT_EQ(row.detail.rfind(c.detailStart, 0), 0u) << row.detail;
  }
  testsupport::TempDir dir;
  EXPECT_EQ(sourceAccessItem(dir.path()).status, "ok");
  EXPECT_EQ(sourceAccessItem(dir.file("none")).detail, "未找到微信数据目录，请先打开微信并登录一次");
}

TEST(SourceAccess, RefusedFolderOffersThePrivacyFix) {
  testsupport::TempDir dir;
  if (::geteuid() == 0) GTEST_SKIP() << "a refused folder needs an unprivileged run";
  ASSERT_EQ(::mkdir(dir.file("closed").c_str(), 0), 0);
  EXPECT_EQ(sourceAccessItem(dir.file("closed")).fix, "open_privacy");
}

TEST_F(LoginTest, EnvironmentWithoutTheSystemTools) {
  auto rows = LoginEnvironment(ctx_, "", platform_);
  ASSERT_EQ(rows.size(), 5u);
  const char* ids[] = {"platform", "wechat", "wechat_data", "sip", "python"};
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].id, ids[i]);
  EXPECT_EQ(rows[0].detail, "macOS · Apple Silicon");
  EXPECT_EQ(rows[1].detail, "未找到 /Applications/WeChat.app，请先安装并登录过微信");
  EXPECT_EQ(rows[2].detail, "未找到微信数据目录，请先打开微信并登录一次");
  EXPECT_EQ(rows[3].detail, "无法确认，需要保持开启");
  EXPECT_EQ(rows[4].detail, "尚未准备，且找不到 quornell-sync");
  EXPECT_EQ(rows[4].fix, "");
  platform_.home = "";
  EXPECT_EQ(LoginEnvironment(ctx_, "", platform_).size(), 4u);
}

TEST_F(LoginTest, EnvironmentWithStandInTools) {
  std::filesystem::create_directories(dir_.file("Applications/WeChat.app/Contents"));
  ASSERT_TRUE(testsupport::replace_file(dir_.file("Applications/WeChat.app/Contents/Info.plist"), "<plist/>"));
  platform_.plistBuddy = dir_.file("tools/PlistBuddy");
  writeScript(platform_.plistBuddy,
              "case \"$2\" in *ShortVersion*) echo ' 4.1.13 ';; *) echo 269602;; esac\n");
  platform_.csrutil = dir_.file("tools/csrutil");
  writeScript(platform_.csrutil, "echo 'System Integrity Protection status: disabled.'\n");
  std::filesystem::create_directories(dir_.file("app/Resources"));
  ASSERT_TRUE(testsupport::replace_file(dir_.file("app/Resources/python-runtime.tar.gz"), "x"));
  ASSERT_TRUE(testsupport::replace_file(dir_.file("app/Resources/python-runtime.sha256"), "ab\n"));
  auto rows = LoginEnvironment(ctx_, sync_, platform_);
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[1].status, "ok");
  EXPECT_EQ(rows[1].detail, "版本 4.1.13（build 269602），已验证");
  EXPECT_EQ(rows[3].status, "fail");
  EXPECT_EQ(rows[3].detail, "未开启；取钥流程要求 SIP 保持开启");
  EXPECT_EQ(rows[4].fix, "prepare_python");
  writeScript(platform_.csrutil, "echo 'System Integrity Protection status: enabled.'\n");
  platform_.systemPythons = {dir_.file("py/bin/python3")};
  writePython(platform_.systemPythons[0], dir_.file("py/lib/cryptography/__init__.py"));
  rows = LoginEnvironment(ctx_, sync_, platform_);
  EXPECT_EQ(rows[3].status, "ok");
  EXPECT_EQ(rows[4].status, "ok");
  EXPECT_EQ(rows[4].detail, platform_.systemPythons[0]);
}

TEST_F(LoginTest, FindPythonsTrustAndDuplicates) {
  const std::string good = dir_.file("py/bin/python3");
  writePython(good, dir_.file("py/lib/cryptography/__init__.py"));
  ASSERT_EQ(::symlink(good.c_str(), dir_.file("py/bin/python").c_str()), 0);
  const std::string open = dir_.file("shared/bin/python3");
  writePython(open, dir_.file("py/lib/cryptography/__init__.py"));
  ASSERT_EQ(::chmod(dir_.file("shared").c_str(), 0777), 0);
  const std::string badModule = dir_.file("py2/bin/python3");
  writePython(badModule, dir_.file("shared/cryptography/__init__.py"));
  const std::string broken = dir_.file("py3/bin/python3");
  writeScript(broken, "exit 1\n");
  platform_.systemPythons = {good, dir_.file("py/bin/python"), open, badModule, broken, dir_.file("none")};

  auto found = FindPythons(ctx_, platform_);
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].path, good);
  EXPECT_EQ(found[0].version, "3.12.4");
  EXPECT_TRUE(found[0].trusted);
  EXPECT_EQ(found[1].path, open);
  EXPECT_FALSE(found[1].trusted);
  EXPECT_EQ(found[1].reason, "目录对组/其他用户可写：" + dir_.file("shared"));
  EXPECT_EQ(found[2].reason, "目录对组/其他用户可写：" + dir_.file("shared"));
  EXPECT_EQ(ToJson(found[0]).dump(), "{\"path\":\"" + good + "\",\"version\":\"3.12.4\",\"trusted\":true}");
  EXPECT_EQ(untrustedReason(dir_.file("py/bin/python")), "路径含符号链接");
}

// ---- The private runtime --------------------------------------------------------------------------

struct Entry {
  std::string name;
  char type;  // 'f' file, 'd' folder, 'l' link
  std::string data;  // contents or link target
  mode_t mode = 0644;
};

std::string tarGz(const std::vector<Entry>& entries) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* o, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(o)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const auto& e : entries) {
    archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.name.c_str());
    if (e.type == 'f') {
      archive_entry_set_filetype(en, AE_IFREG);
      archive_entry_set_size(en, static_cast<la_int64_t>(e.data.size()));
    } else if (e.type == 'd') {
      archive_entry_set_filetype(en, AE_IFDIR);
    } else {
      archive_entry_set_filetype(en, AE_IFLNK);
      archive_entry_set_symlink(en, e.data.c_str());
    }
    archive_entry_set_perm(en, e.type == 'd' ? 0755 : e.mode);
    archive_write_header(a, en);
    if (e.type == 'f') archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(en);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// A gzip-compressed tar that declares one regular file of `size` bytes and ends right after the header.
std::string declaredOnly(const std::string& name, uint64_t size) {
  char h[512] = {};
  std::snprintf(h, 100, "%s", name.c_str());
  std::snprintf(h + 100, 8, "%07o", 0644);
  std::snprintf(h + 108, 8, "%07o", 0);
  std::snprintf(h + 116, 8, "%07o", 0);
  std::snprintf(h + 124, 12, "%011llo", static_cast<unsigned long long>(size));
  std::snprintf(h + 136, 12, "%011o", 0);
  h[156] = '0';
  std::memcpy(h + 257, "ustar", 6);
  std::memcpy(h + 263, "00", 2);
  std::memset(h + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  std::snprintf(h + 148, 8, "%06o", sum);
  std::string out;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_raw(a);
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* o, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(o)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  archive_entry* en = archive_entry_new();
  archive_entry_set_filetype(en, AE_IFREG);
  archive_write_header(a, en);
  archive_write_data(a, h, sizeof h);
  archive_entry_free(en);
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

class PrepareTest : public LoginTest {
 protected:
  void ship(const std::string& archive, std::string digest = "") {
    std::filesystem::create_directories(dir_.file("app/Resources"));
    ASSERT_TRUE(testsupport::replace_file(dir_.file("app/Resources/python-runtime.tar.gz"), archive));
    if (digest.empty()) digest = base::sha256_hex(archive);
    ASSERT_TRUE(testsupport::replace_file(dir_.file("app/Resources/python-runtime.sha256"), " " + digest + "\n"));
  }
  std::string runtimeScript(int selfTest) {
    return "#!/bin/sh\ncase \"$3\" in *print*) echo 3.12.4;; *) echo broken >&2; exit " + std::to_string(selfTest) +
           ";; esac\n";
  }
  bool leftovers() {
    for (const auto& e : std::filesystem::directory_iterator(home_))
      if (e.path().filename().string().starts_with(".quornell-py")) return true;
    return false;
  }
};

TEST_F(PrepareTest, CreatesOnceAndReuses) {
  ship(tarGz({{"python/bin/python3.12", 'f', runtimeScript(0), 0755},
              {"python/lib", 'd', ""},
              {"python/bin/python3", 'l', "python3.12"},
              {"python/lib/site", 'l', "../bin"}}));
  auto py = PrepareLoginPython(ctx_, sync_, platform_);
  ASSERT_TRUE(py) << py.error().message();
  EXPECT_EQ(*py, home_ + "/.quornell-py/python/bin/python3.12");
  EXPECT_EQ(std::filesystem::read_symlink(home_ + "/.quornell-py/python/lib/site"), "../bin");
  struct stat st{};
  ASSERT_EQ(::stat(py->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // The second call uses what is there; the archive is not read again.
  std::filesystem::remove(dir_.file("app/Resources/python-runtime.tar.gz"));
  EXPECT_EQ(PrepareLoginPython(ctx_, sync_, platform_).value(), *py);
}

TEST_F(PrepareTest, RefusedArchivesLeaveNothing) {
  std::vector<Entry> many;
  for (int i = 0; i < 20001; ++i) many.push_back({"d", 'd', ""});
  struct Case {
    const char* name;
    std::string archive;
    std::string want;
  } cases[] = {
      {"parent", tarGz({{"../x", 'f', "x"}}), "不安全的归档路径 \"../x\""},
      {"absolute", tarGz({{"/x", 'f', "x"}}), "不安全的归档路径 \"/x\""},
      {"dot", tarGz({{"./", 'd', ""}}), "不安全的归档路径 \"./\""},
      {"escaping link", tarGz({{"a/b", 'l', "../../c"}}), "符号链接越界 \"a/b\""},
      {"absolute link", tarGz({{"a", 'l', "/etc"}}), "符号链接越界 \"a\""},
      {"too many", tarGz(many), "运行环境条目过多"},
      {"too large", declaredOnly("python/big", kRuntimeMaxBytes + 1), "运行环境体积超限"},
      {"no interpreter", tarGz({{"python/README", 'f', "x"}}), "运行环境中没有解释器"},
  };
  for (const auto& c : cases) {
    ship(c.archive);
    auto r = PrepareLoginPython(ctx_, sync_, platform_);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
    EXPECT_FALSE(leftovers()) << c.name;
  }
  // Each link stays inside on its own, but the second would be made through the first.
  ship(tarGz({{"a", 'l', "."}, {"a/d", 'l', "../x"}}));
  auto chained = PrepareLoginPython(ctx_, sync_, platform_);
  ASSERT_FALSE(chained);
  EXPECT_EQ(chained.error().message().rfind("symlink ../x " + home_ + "/.quornell-py-stage-", 0), 0u)
      << chained.error().message();
  EXPECT_FALSE(leftovers());

  ship(tarGz({{"python/bin/python3.12", 'f', runtimeScript(0), 0755}}), std::string(64, '0'));
  EXPECT_EQ(PrepareLoginPython(ctx_, sync_, platform_).error().message(), "内置 Python 运行环境校验失败，请重新获取安装包");
  EXPECT_FALSE(leftovers());
}

TEST_F(PrepareTest, FailedSelfTestRemovesTheRuntime) {
  ship(tarGz({{"python/bin/python3.12", 'f', runtimeScript(4), 0755}}));
  auto r = PrepareLoginPython(ctx_, sync_, platform_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "运行环境自检失败：exit status 4 broken");
  EXPECT_FALSE(leftovers());
}

TEST_F(PrepareTest, ExistingUnusableFolderIsLeftAlone) {
  std::filesystem::create_directories(home_ + "/.quornell-py/python/bin");
  auto r = PrepareLoginPython(ctx_, sync_, platform_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), home_ + "/.quornell-py 已存在但不可用；如需重建请先手动删除");
  EXPECT_TRUE(std::filesystem::exists(home_ + "/.quornell-py/python/bin"));
}

// ---- The login run ---------------------------------------------------------------------------------

class WechatLoginTest : public LoginTest {
 protected:
  void SetUp() override {
    LoginTest::SetUp();
    python_ = dir_.file("py/bin/python3");
    writePython(python_, dir_.file("py/lib/cryptography/__init__.py"));
    platform_.systemPythons = {python_};
    target_ = {dir_.file("data root"), sync_};
  }
  // The stand-in data service: records that it started, then runs `body`.
  void fakeSync(const std::string& body) {
    writeScript(sync_, "echo \"$@\" > \"$(dirname \"$0\")/started\"\n" + body);
  }
  bool started() { return std::filesystem::exists(dir_.file("app/MacOS/started")); }

  std::string python_;
  LoginTarget target_;
};

TEST_F(WechatLoginTest, PassesLinesOn) {
  fakeSync("printf 'first\\r\\nsecond\\n'; echo warn >&2; printf 'partial'\n");
  std::vector<std::string> lines;
  auto st = WechatLogin(ctx_, target_, python_, [&](std::string_view l) { lines.emplace_back(l); }, platform_);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(lines, (std::vector<std::string>{"first", "second"}));
  auto args = base::read_file(dir_.file("app/MacOS/started"), 4096).value();
  EXPECT_EQ(args, "wechat-login --root " + target_.root + " --helper-root " + dir_.file("app/MacOS") +
                      " --python " + python_ + " --confirm-isolated-login\n");
}

TEST_F(WechatLoginTest, AnOverLongLineDoesNotStallTheChild) {
  fakeSync("echo before; head -c 307200 /dev/zero | tr '\\0' x; echo; i=0\n"
           "while [ $i -lt 3000 ]; do echo after-$i; i=$((i+1)); done\n");
  std::vector<std::string> lines;
  auto st = WechatLogin(ctx_, target_, python_, [&](std::string_view l) { lines.emplace_back(l); }, platform_);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(lines, std::vector<std::string>{"before"});
}

TEST_F(WechatLoginTest, FailureCarriesTheHintAndTheCommand) {
  fakeSync("echo '  login_helper_unavailable: refused  ' >&2; exit 3\n");
  auto st = WechatLogin(ctx_, target_, python_, nullptr, platform_);
  ASSERT_FALSE(st);
  const std::string& msg = st.error().message();
  EXPECT_EQ(msg.rfind("login_helper_unavailable: refused\n提示：登录辅助程序拒绝了所选 Python", 0), 0u) << msg;
  EXPECT_NE(msg.find("“创建专用 Python 环境”后重试。\n（等价命令：quornell-sync wechat-login --root " + target_.root +
                     " --python " + python_ + " --confirm-isolated-login）"),
            std::string::npos)
      << msg;
  fakeSync("exit 2\n");
  EXPECT_EQ(WechatLogin(ctx_, target_, python_, nullptr, platform_).error().message().rfind("exit status 2\n", 0), 0u);
}

TEST_F(WechatLoginTest, OnlyATrustedListedInterpreterIsStarted) {
  fakeSync("exit 0\n");
  const std::string open = dir_.file("shared/bin/python3");
  writePython(open, dir_.file("py/lib/cryptography/__init__.py"));
  ASSERT_EQ(::chmod(dir_.file("shared").c_str(), 0777), 0);
  const std::string unlisted = dir_.file("other/bin/python3");
  writePython(unlisted, dir_.file("py/lib/cryptography/__init__.py"));
  platform_.systemPythons.push_back(open);
  struct Case {
    std::string python;
    std::string want;
  } cases[] = {
      {open, "Python 解释器未通过安全检查：目录对组/其他用户可写：" + dir_.file("shared")},
      {unlisted, "Python 解释器未通过安全检查：不是可用的 Python 解释器（未能导入 cryptography）"},
      {"relative/python3", "Python 解释器必须是规范的绝对路径"},
      {dir_.file("py/bin/../bin/python3"), "Python 解释器必须是规范的绝对路径"},
  };
  for (const auto& c : cases) {
    auto st = WechatLogin(ctx_, target_, c.python, nullptr, platform_);
    ASSERT_FALSE(st) << c.python;
    EXPECT_EQ(st.error().message(), c.want);
    EXPECT_FALSE(started()) << c.python;
  }
  EXPECT_EQ(WechatLogin(ctx_, {target_.root, ""}, python_, nullptr, platform_).error().message(),
            "找不到 quornell-sync");
}

TEST_F(WechatLoginTest, CancelInterruptsThenKillsNinetySecondsLater) {
  fakeSync("trap 'echo got-int' INT\necho ready\nwhile :; do sleep 0.05; done\n");
  base::FakeClock clock;
  base::Context ctx = base::Context::background().child();
  std::promise<void> interrupted;
  std::thread advancer([&] {
    interrupted.get_future().wait();
    clock.wait_pending(1);
    clock.advance(kLoginKillAfter - std::chrono::seconds(1));
    clock.advance(std::chrono::seconds(1));
  });
  bool seen = false;
  auto st = WechatLogin(ctx, target_, python_,
                        [&](std::string_view l) {
                          if (l == "ready") ctx.cancel();
                          if (l == "got-int" && !seen) {
                            seen = true;
                            interrupted.set_value();
                          }
                        },
                        platform_, clock);
  advancer.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(seen);
  EXPECT_EQ(st.error().message().rfind("signal: 9\n（等价命令：", 0), 0u) << st.error().message();
}

}  // namespace
}  // namespace quornell::mgmt

namespace quornell::mgmt {
namespace {

TEST_F(LoginTest, PrivateInterpretersByName) {
  const std::string bin = dir_.file("private/python/bin");
  for (const char* name : {"python3.12", "python3.9", "python3.", "python3", "python3.1a",
                           "python3.12-config", "xpython3.1", "python3.12.1"})
    writeScript(bin + "/" + name, "exit 0\n");
  std::filesystem::create_directories(bin + "/python3.13");  // a folder, not a plain file
  writeScript(dir_.file("python3.14"), "exit 0\n");
  ASSERT_EQ(::symlink(dir_.file("python3.14").c_str(), (bin + "/python3.14").c_str()), 0);
  EXPECT_EQ(privateInterpreters(dir_.file("private")),
            (std::vector<std::string>{bin + "/python3.12", bin + "/python3.9"}));
  EXPECT_TRUE(privateInterpreters(dir_.file("none")).empty());
}

TEST_F(LoginTest, SystemHelpers) {
  EXPECT_EQ(OpenPrivacySettings(platform_).error().message().rfind("无法打开系统设置：spawn ", 0), 0u);
  platform_.opener = dir_.file("tools/open");
  writeScript(platform_.opener, "[ \"$1\" = 'x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles' ]\n");
  EXPECT_TRUE(OpenPrivacySettings(platform_));
  platform_.xcodeSelect = dir_.file("tools/xcode-select");
  writeScript(platform_.xcodeSelect, "echo 'xcode-select: error: command line tools are already installed' >&2; exit 1\n");
  EXPECT_TRUE(InstallCommandLineTools(platform_));
  writeScript(platform_.xcodeSelect, "echo ' no network ' >&2; exit 1\n");
  EXPECT_EQ(InstallCommandLineTools(platform_).error().message(), "无法打开安装窗口：exit status 1 no network");
}

}  // namespace
}  // namespace quornell::mgmt
