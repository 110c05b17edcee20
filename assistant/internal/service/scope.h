// Scopes derived from the data root.
//
// The history root names one data root in stored records: the lower-case hex SHA-256 (64 digits) of the
// absolute data root with its symbolic links resolved, or "" when the path cannot be resolved (it does
// not exist, say). It is evaluated afresh on every call, so a data root that appears later is picked up.
// The same value is the auto-write scope ("default" when empty), the context cache's and the summary
// worker's scope, the trigger engine's history root and the message-progress root.
//
// Pure functions of the file system; safe from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace quornell::service {

// `path` made absolute against the working folder and cleaned lexically ("." and ".." resolved, repeated
// and trailing slashes dropped). A path that cannot be made absolute is returned as it is.
std::string absolute_path(std::string_view path);

// The history root of `absolute_data_root` now.
std::string history_root(const std::string& absolute_data_root);

using ScopeFn = std::function<std::string()>;

// A function answering history_root(absolute_data_root) on each call.
ScopeFn history_root_fn(std::string absolute_data_root);

// "<history root>/<source id>/<store id>" when the root is non-empty, the source is "wechat" and the
// store id is non-empty; else "".
std::string voice_scope(const ScopeFn& root, std::string_view source_id, std::string_view store_id);

}  // namespace quornell::service
