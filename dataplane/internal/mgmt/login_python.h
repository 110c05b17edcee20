// The Python interpreter the WeChat login helper runs under: the search for usable interpreters, their
// trust check, and the private runtime made from the archive that ships beside the data service.
//
// An interpreter is trusted when its path has no symbolic link, and neither it, nor its `cryptography`
// module, nor any folder above either is writable by group or others or owned by anybody but the user
// or root. The private runtime `.quornell-py` in the home folder is created once, never repaired or
// overwritten: it is extracted into a staging folder, renamed into place and self-tested, and removed
// again when it has no interpreter or fails the self-test.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dataplane/internal/mgmt/login_platform.h"
#include "shared/base/context.h"
#include "shared/base/json.h"

namespace quornell::mgmt {

struct PythonCandidate {
  std::string path;  // links resolved
  std::string version;
  bool trusted = false;
  std::string reason;  // why not trusted
};

base::Json ToJson(const PythonCandidate& c);

inline constexpr uint64_t kRuntimeMaxBytes = 629145600;  // regular files of the archive in all
inline constexpr size_t kRuntimeMaxEntries = 20000;

// Usable interpreters (those that import `cryptography` within 10 s), each resolved path once, in
// search order: the private runtime's, the fixed system places, the search path's, pyenv's.
std::vector<PythonCandidate> FindPythons(const base::Context& ctx,
                                         const LoginPlatform& platform = LoginPlatform::FromEnvironment());

// Empty when `path` is trusted, else the reason shown to the user.
std::string untrustedReason(const std::string& path);

// <home>/.quornell-py
std::string PrivatePythonDir(const LoginPlatform& platform);
// The plain files python3.N of <private>/python/bin, in name order.
std::vector<std::string> privateInterpreters(const std::string& privateDir);

struct RuntimeArchive {
  std::string archive;  // python-runtime.tar.gz
  std::string sha256;   // the expected lower-case hex digest
};
// The archive beside the data service: <dir of syncBinary>/../Resources first, then <dir of syncBinary>.
base::Result<RuntimeArchive> bundledRuntime(const std::string& syncBinary);

// Extracts a gzip-compressed tar held in memory into the folder `dest` (see the .cpp for the rules).
base::Status extractRuntime(std::string_view archiveBytes, const std::string& dest);

// The private interpreter, creating the private runtime first when there is none.
base::Result<std::string> PrepareLoginPython(const base::Context& ctx, const std::string& syncBinary,
                                             const LoginPlatform& platform = LoginPlatform::FromEnvironment());

}  // namespace quornell::mgmt
