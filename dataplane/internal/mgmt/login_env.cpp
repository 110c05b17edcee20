#include "dataplane/internal/mgmt/login_env.h"

#include <dirent.h>

#include <cerrno>

#include "dataplane/internal/mgmt/login_python.h"
#include "shared/base/files.h"
#include "shared/base/text.h"

namespace quornell::mgmt {

namespace {

constexpr std::chrono::seconds kToolLimit{5};
constexpr const char* kProduct = "Quornell";

struct KnownWechat {
  const char* version;
  const char* build;
  const char* note;
};
constexpr KnownWechat kKnownWechat[] = {
    {"4.1.13", "269602", "已验证"},
    {"4.1.15", "270115", "已确认日常使用兼容"},
    {"4.2.1", "270604", "已验证"},
};

EnvItem wechatRow(const base::Context& ctx, const LoginPlatform& platform) {
  std::vector<std::string> folders = {platform.applications};
  if (!platform.home.empty()) folders.push_back(base::join_path(platform.home, "Applications"));
  for (const auto& folder : folders) {
    const std::string plist = base::join_path(folder, "WeChat.app/Contents/Info.plist");
    if (!base::default_fs().stat(plist)) continue;
    return wechatVersionItem(plistValue(ctx, platform, plist, "CFBundleShortVersionString"),
                             plistValue(ctx, platform, plist, "CFBundleVersion"));
  }
  return {"wechat", "微信应用", "fail", "未找到 /Applications/WeChat.app，请先安装并登录过微信", ""};
}

EnvItem sipRow(const base::Context& ctx, const LoginPlatform& platform) {
  EnvItem row{"sip", "系统完整性保护（SIP）", "fail", "无法确认，需要保持开启", ""};
  ToolRun run = runTool(ctx, platform.csrutil, {"status"}, kToolLimit);
  if (!run.status) return row;
  if (base::lower(run.output).find("enabled") != std::string::npos) {
    row.status = "ok";
    row.detail = "已开启（取钥副本要求保持开启）";
  } else {
    row.detail = "未开启；取钥流程要求 SIP 保持开启";
  }
  return row;
}

EnvItem pythonRow(const base::Context& ctx, const std::string& syncBinary, const LoginPlatform& platform) {
  for (const auto& c : FindPythons(ctx, platform))
    if (c.trusted) return {"python", "登录用 Python 运行环境", "ok", c.path, ""};
  auto archive = bundledRuntime(syncBinary);
  if (archive) return {"python", "登录用 Python 运行环境", "fail",
                       "尚未准备：可一键从 App 内置的运行环境离线创建（无需联网）", "prepare_python"};
  return {"python", "登录用 Python 运行环境", "fail", "尚未准备，且" + archive.error().message(), ""};
}

}  // namespace

base::Json ToJson(const EnvItem& item) {
  base::Json j{{"id", item.id}, {"label", item.label}, {"status", item.status}, {"detail", item.detail}};
  if (!item.fix.empty()) j["fix"] = item.fix;
  return j;
}

EnvItem wechatVersionItem(const std::string& version, const std::string& build) {
  EnvItem row{"wechat", "微信应用", "warn", "版本 " + version + "（build " + build + "）", ""};
  for (const auto& k : kKnownWechat) {
    if (version == k.version && build == k.build) {
      row.status = "ok";
      row.detail += std::string("，") + k.note;
      return row;
    }
  }
  row.detail +=
      "。此版本尚未验证，不代表不支持；可以继续。微信正常升级通常不影响使用；实际兼容性由消息加密和数据格式校验确认。";
  return row;
}

EnvItem sourceAccessItemFor(int listErrno) {
  EnvItem row{"wechat_data", "微信数据读取权限", "fail", "", ""};
  if (listErrno == 0) {
    row.status = "ok";
    row.detail = "可以读取微信数据目录";
  } else if (listErrno == EACCES || listErrno == EPERM) {
    const std::string p = kProduct;
    row.fix = "open_privacy";
    row.detail = "macOS 拒绝了 " + p + " 读取微信数据目录。请在“系统设置 › 隐私与安全性 › 完全磁盘访问权限”中打开 " + p +
                 "，然后退出并重新打开 " + p + "，并在“总览”重启后台服务。";
  } else if (listErrno == ENOENT) {
    row.detail = "未找到微信数据目录，请先打开微信并登录一次";
  } else {
    row.detail = "无法读取微信数据目录";
  }
  return row;
}

EnvItem sourceAccessItem(const std::string& folder) {
  DIR* d = ::opendir(folder.c_str());
  if (!d) return sourceAccessItemFor(errno);
  errno = 0;
  while (::readdir(d) != nullptr) {
  }
  int err = errno;
  ::closedir(d);
  return sourceAccessItemFor(err);
}

std::string plistValue(const base::Context& ctx, const LoginPlatform& platform, const std::string& file,
                       const std::string& key) {
  ToolRun run = runTool(ctx, platform.plistBuddy, {"-c", "Print :" + key, file}, kToolLimit);
  if (!run.status) return "";
  return base::trim_space(run.output);
}

std::vector<EnvItem> LoginEnvironment(const base::Context& ctx, const std::string& syncBinary,
                                      const LoginPlatform& platform) {
  std::vector<EnvItem> rows;
  rows.push_back({"platform", "系统与芯片", "ok", "macOS · Apple Silicon", ""});
  rows.push_back(wechatRow(ctx, platform));
  if (!platform.home.empty())
    rows.push_back(sourceAccessItem(
        base::join_path(platform.home, "Library/Containers/com.tencent.xinWeChat/Data/Documents/xwechat_files")));
  rows.push_back(sipRow(ctx, platform));
  rows.push_back(pythonRow(ctx, syncBinary, platform));
  return rows;
}

}  // namespace quornell::mgmt
