/*
 * Records which file each configured path leads to and compares such a record with a fresh one.
 * observeResources() stops at the first path that cannot be stamped, and sameResources() counts
 * that as a difference, so a vanished file is drift rather than an error.
 */
#include "assistant/internal/agentrun/stamps.h"

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "assistant/internal/agentrun/errors.h"

namespace quornell::agentrun {

namespace {

base::Result<resourceStamp> stamp(const std::string& configured) {
  // realpath allocates the result with malloc, hence std::free as the deleter.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(configured.c_str(), nullptr), std::free);
  if (!resolved) return base::fail(because(ErrIsolation, base::os_error("realpath", configured, errno)));
  resourceStamp s{resolved.get(), {}};
  // The path is already resolved, so a link found here was put in place afterwards and is refused
  // as not regular.
  auto info = base::default_fs().lstat(s.path);
  if (!info) return base::fail(because(ErrIsolation, info.error()));
  if (!info->is_regular()) {
    return base::fail(because(ErrIsolation, base::Error(configured + " is not a regular file")));
  }
  s.info = *info;
  return s;
}

bool sameStamp(const resourceStamp& a, const resourceStamp& b) {
  return a.path == b.path && a.info.same_file(b.info) && a.info.mode == b.info.mode &&
         a.info.size == b.info.size && a.info.mtime == b.info.mtime;
}

}  // namespace

base::Result<resourceStamps> observeResources(const Options& opts) {
  resourceStamps set;
  for (const std::string* path : {&opts.node_path, &opts.dsh_path, &opts.mcp_path}) {
    auto s = stamp(*path);
    if (!s) return base::fail(s.error());
    set.insert_or_assign(*path, std::move(*s));
  }
  return set;
}

bool sameResources(const Options& opts, const resourceStamps& expected) {
  auto fresh = observeResources(opts);
  if (!fresh || fresh->size() != expected.size()) return false;
  for (const auto& [key, s] : *fresh) {
    auto it = expected.find(key);
    if (it == expected.end() || !sameStamp(s, it->second)) return false;
  }
  return true;
}

}  // namespace quornell::agentrun
