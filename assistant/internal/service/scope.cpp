/*
 * Turns paths into stable scope strings: absolute_path works on the text alone, while history_root
 * asks the file system and hashes the answer, which voice_scope then uses as its prefix.
 */
#include "assistant/internal/service/scope.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "shared/base/digest.h"

namespace quornell::service {

namespace {

// Keeps a stack of path parts: "/a//b/../c/" pushes a and b, pops b, pushes c and gives "/a/c". A
// ".." at the root is dropped.
std::string clean(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    // After the last part this passes path.size(), which ends the loop.
    start = end + 1;
  }
  std::string out;
  for (auto part : parts) out.append("/").append(part);
  return out.empty() ? "/" : out;
}

}  // namespace

std::string absolute_path(std::string_view path) {
  if (!path.empty() && path.front() == '/') return clean(path);
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return std::string(path);
  return clean(std::string(buf) + "/" + std::string(path));
}

std::string history_root(const std::string& absolute_data_root) {
  if (absolute_data_root.empty()) return "";
  // With a null buffer realpath allocates the result by malloc, so free must release it.
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(absolute_data_root.c_str(), nullptr), &::free);
  if (!resolved) return "";
  return base::sha256_hex(resolved.get());
}

ScopeFn history_root_fn(std::string absolute_data_root) {
  return [root = std::move(absolute_data_root)] { return history_root(root); };
}

std::string voice_scope(const ScopeFn& root, std::string_view source_id, std::string_view store_id) {
  if (source_id != "wechat" || store_id.empty() || !root) return "";
  // Called once, so the value tested for emptiness is the one used.
  std::string r = root();
  if (r.empty()) return "";
  return r + "/" + std::string(source_id) + "/" + std::string(store_id);
}

}  // namespace quornell::service
