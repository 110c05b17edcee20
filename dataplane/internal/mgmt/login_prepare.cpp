// The private Python runtime: extraction of the shipped archive and its creation in the home folder.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include "dataplane/internal/contracts/paths.h"
#include "dataplane/internal/mgmt/login_python.h"
#include "shared/base/digest.h"
#include "shared/base/files.h"
#include "shared/base/text.h"

namespace quornell::mgmt {

namespace {

constexpr uint64_t kArchiveReadLimit = uint64_t{2} << 30;
constexpr std::chrono::seconds kSelfTestLimit{30};
constexpr const char* kSelfTestScript = "import cryptography,cryptography.hazmat.primitives.ciphers,sqlite3,plistlib";

// The name as a double-quoted literal, the way the user sees an entry name in an error.
std::string quotedName(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c == 0x7f) {
      static const char* hex = "0123456789abcdef";
      out += "\\x";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};

struct PendingLink {
  std::string name;    // cleaned, relative to the destination
  std::string target;  // as stored
};

// Creates the folders of `rel` (cleaned, relative) below `dest`, mode 0755; an existing element must be a
// real folder, never a link.
base::Status makeFolders(const std::string& dest, std::string_view rel) {
  std::string path = dest;
  size_t i = 0;
  while (i < rel.size()) {
    size_t j = rel.find('/', i);
    if (j == std::string_view::npos) j = rel.size();
    path = base::join_path(path, rel.substr(i, j - i));
    i = j + 1;
    if (::mkdir(path.c_str(), 0755) == 0) {
      if (::chmod(path.c_str(), 0755) != 0) return base::fail(base::os_error("chmod", path, errno));
      continue;
    }
    if (errno != EEXIST) return base::fail(base::os_error("mkdir", path, errno));
    auto info = base::default_fs().lstat(path);
    if (!info) return base::fail(info.error());
    if (!info->is_dir()) return base::fail(base::os_error("mkdir", path, ENOTDIR));
  }
  return base::ok();
}

std::string parentOf(const std::string& rel) {
  size_t slash = rel.rfind('/');
  return slash == std::string::npos ? "" : rel.substr(0, slash);
}

base::Status writeEntryFile(archive* a, archive_entry* e, const std::string& dest, const std::string& rel) {
  if (auto st = makeFolders(dest, parentOf(rel)); !st) return st;
  const mode_t mode = (archive_entry_perm(e) & 0100) ? 0755 : 0644;
  const std::string path = base::join_path(dest, rel);
  auto fd = base::default_fs().open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (!fd) return base::fail(fd.error());
  if (auto st = base::default_fs().fchmod(fd->get(), mode); !st) return st;
  int64_t left = archive_entry_size(e);
  char buf[65536];
  while (left > 0) {
    la_ssize_t n = archive_read_data(a, buf, static_cast<size_t>(std::min<int64_t>(left, sizeof buf)));
    if (n < 0) return base::fail(archive_error_string(a) ? archive_error_string(a) : "archive read failed");
    if (n == 0) return base::fail("archive entry " + quotedName(rel) + " is truncated");
    for (size_t off = 0; off < static_cast<size_t>(n);) {
      auto w = base::default_fs().write(fd->get(), buf + off, static_cast<size_t>(n) - off);
      if (!w) return base::fail(w.error());
      off += *w;
    }
    left -= n;
  }
  return base::ok();
}

base::Status createLink(const std::string& dest, const PendingLink& link) {
  const std::string path = base::join_path(dest, link.name);
  auto linkError = [&](std::string_view cause) {
    return base::Error("symlink " + link.target + " " + path + ": " + std::string(cause));
  };
  if (auto st = makeFolders(dest, parentOf(link.name)); !st) return base::fail(linkError(st.error().message()));
  // A folder on the way that is itself one of the archive's links would let the link land elsewhere.
  for (std::string p = parentOf(link.name); !p.empty(); p = parentOf(p)) {
    auto info = base::default_fs().lstat(base::join_path(dest, p));
    if (!info || info->is_symlink()) return base::fail(linkError("parent folder is a symbolic link"));
  }
  while (::symlink(link.target.c_str(), path.c_str()) != 0) {
    if (errno != EINTR) return base::fail(linkError(std::strerror(errno)));
  }
  return base::ok();
}

base::Status removeTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  return base::ok();
}

}  // namespace

// Every entry name is cleaned and must stay inside `dest`; regular files (created exclusively, 0755 with
// the owner's execute bit, else 0644) may total at most kRuntimeMaxBytes; folders are 0755; symbolic
// links must point inside `dest` and are created only after every other entry, so no entry is written
// through one; anything else, and more than kRuntimeMaxEntries entries, is refused.
base::Status extractRuntime(std::string_view archiveBytes, const std::string& dest) {
  std::unique_ptr<archive, ArchiveCloser> a(archive_read_new());
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_memory(a.get(), archiveBytes.data(), archiveBytes.size()) != ARCHIVE_OK)
    return base::fail(archive_error_string(a.get()) ? archive_error_string(a.get()) : "archive open failed");
  std::vector<PendingLink> links;
  uint64_t total = 0;
  size_t entries = 0;
  for (;;) {
    archive_entry* e = nullptr;
    int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return base::fail(archive_error_string(a.get()) ? archive_error_string(a.get()) : "archive read failed");
    if (++entries > kRuntimeMaxEntries) return base::fail("运行环境条目过多");
    const char* raw = archive_entry_pathname(e);
    const std::string name = raw ? raw : "";
    const std::string rel = contracts::CleanPath(name);
    if (rel == "." || rel.starts_with('/') || contracts::EscapesUp(rel))
      return base::fail("不安全的归档路径 " + quotedName(name));
    if (archive_entry_hardlink(e) != nullptr) return base::fail("不支持的归档条目类型 " + quotedName(name));
    switch (archive_entry_filetype(e)) {
      case AE_IFREG: {
        total += static_cast<uint64_t>(std::max<int64_t>(archive_entry_size(e), 0));
        if (total > kRuntimeMaxBytes) return base::fail("运行环境体积超限");
        if (auto st = writeEntryFile(a.get(), e, dest, rel); !st) return st;
        break;
      }
      case AE_IFLNK: {
        const char* t = archive_entry_symlink(e);
        const std::string target = t ? t : "";
        const std::string parent = parentOf(rel);
        if (target.starts_with('/') ||
            contracts::EscapesUp(contracts::CleanPath((parent.empty() ? "." : parent) + "/" + target)))
          return base::fail("符号链接越界 " + quotedName(name));
        links.push_back({rel, target});
        break;
      }
      case AE_IFDIR:
        if (auto st = makeFolders(dest, rel); !st) return st;
        break;
      default:
        return base::fail("不支持的归档条目类型 " + quotedName(name));
    }
  }
  for (const auto& link : links)
    if (auto st = createLink(dest, link); !st) return st;
  return base::ok();
}

base::Result<std::string> PrepareLoginPython(const base::Context& ctx, const std::string& syncBinary,
                                             const LoginPlatform& platform) {
  if (platform.home.empty()) return base::fail("无法确定用户主目录");
  const std::string dir = PrivatePythonDir(platform);
  if (base::default_fs().lstat(dir)) {
    auto found = privateInterpreters(dir);
    if (!found.empty() && untrustedReason(found.front()).empty()) return found.front();
    return base::fail(dir + " 已存在但不可用；如需重建请先手动删除");
  }
  auto runtime = bundledRuntime(syncBinary);
  if (!runtime) return base::fail(runtime.error());
  auto bytes = base::read_file(runtime->archive, kArchiveReadLimit);
  if (!bytes) return base::fail(bytes.error());
  if (base::sha256_hex(*bytes) != runtime->sha256) return base::fail("内置 Python 运行环境校验失败，请重新获取安装包");

  auto suffix = base::random_hex(8);
  if (!suffix) return base::fail(suffix.error());
  const std::string stage = base::join_path(platform.home, ".quornell-py-stage-" + *suffix);
  if (::mkdir(stage.c_str(), 0700) != 0) return base::fail(base::os_error("mkdir", stage, errno));
  base::Status staged = ::chmod(stage.c_str(), 0755) == 0 ? extractRuntime(*bytes, stage)
                                                          : base::fail(base::os_error("chmod", stage, errno));
  if (staged) staged = base::rename_noreplace(stage, dir);
  if (!staged) {
    removeTree(stage);
    return base::fail(staged.error());
  }

  auto found = privateInterpreters(dir);
  if (found.empty()) {
    removeTree(dir);
    return base::fail("运行环境中没有解释器");
  }
  ToolRun test = runTool(ctx, found.front(), {"-I", "-c", kSelfTestScript}, kSelfTestLimit);
  if (!test.status) {
    removeTree(dir);
    return base::fail("运行环境自检失败：" + test.status.error().message() + " " + base::trim_space(test.output));
  }
  if (auto reason = untrustedReason(found.front()); !reason.empty())
    return base::fail("运行环境未通过安全检查：" + reason);
  return found.front();
}

}  // namespace quornell::mgmt
