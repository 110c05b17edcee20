// Test support: a private folder of one test, and small file helpers for the files a fake peer reads and
// writes there.
//
//   testsupport::TempDir dir("fake-sync-");       // /tmp/fake-sync-XXXXXX, mode 0700
//   testsupport::replace_file(dir.file("scenario.json"), text);
//   for (auto& r : testsupport::read_json_lines(dir.file("requests.jsonl"))) ...
//
// Folders are made under /tmp, not $TMPDIR, so that the paths of sockets inside them stay well below the
// 108-byte limit of a Unix socket address. Not thread-safe to destroy while another thread uses the
// folder; everything else is plain file access.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "shared/base/json.h"

namespace quornell::testsupport {

class TempDir {
 public:
  // Makes a fresh folder "/tmp/<prefix>XXXXXX" with mode 0700. When that fails, path() is empty and ok()
  // is false (the system's reason is in error()).
  explicit TempDir(std::string_view prefix = "quornell-test-");
  // Removes the folder and everything in it; errors are ignored.
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  bool ok() const { return !path_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string file(std::string_view name) const;

 private:
  std::string path_;
  std::string error_;
};

// Writes `text` to a temporary file beside `path` and renames it over `path`, so a reader sees the old
// content or the new one, never a part. False when the file could not be written or renamed.
bool replace_file(const std::string& path, std::string_view text);

// The JSON objects of a JSON-lines file, in order. A line that does not parse (a record still being
// written) is left out; a missing file gives none.
std::vector<base::Json> read_json_lines(const std::string& path);

}  // namespace quornell::testsupport
