/*
 * Keeps the settings window's current page in a small JSON file and decides whether an intent may
 * move that window. Save checks the name, records the time of a user's own move, then replaces the
 * file through a temporary one; Load reads it back and turns every problem into the default page.
 * Accept compares an intent's issue time with the moment Save recorded, so both must come from the
 * same clock. The three methods share mu_.
 */
#include "dataplane/ui/replyassistant/navigation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dataplane/ui/replyassistant/admin_client.h"
#include "dataplane/ui/replyassistant/local_client.h"
#include "shared/base/digest.h"
#include "shared/base/files.h"
#include "shared/base/json.h"

namespace quornell::replyassistant {

namespace {

// A larger file is not read, so Load gives the default page; the file written here holds one short
// key.
constexpr size_t kMaxNavigationFile = 4096;
constexpr const char* kDefaultPage = "assistant";
constexpr const char* kFileName = "navigation.json";

// A current name is kept, an older one is mapped, and a name that is neither, such as "elsewhere",
// becomes the default.
std::string stored_page(std::string_view page) {
  if (SettingsPage(page)) return std::string(page);
  if (page == "clients") return "diagnostics";
  if (page == "sources" || page == "index") return "wechat";
  if (page == "settings") return "general";
  return kDefaultPage;
}

base::Status write_navigation(const std::string& dir, std::string_view page) {
  const base::Error failed = CodeError("save_failed");
  if (!base::make_dirs(dir)) return base::fail(failed);
  auto suffix = base::random_hex(8);
  if (!suffix) return base::fail(failed);
  // The temporary file sits in the same folder because rename replaces a file in one step only
  // within one filesystem.
  const std::string tmp = base::join_path(dir, ".navigation-" + *suffix);
  base::Json doc = base::Json::object();
  doc["page"] = page;
  const std::string text = base::write_canonical(doc);
  auto fd = base::create_private_file(tmp, /*exclusive=*/true);
  if (!fd) return base::fail(failed);
  bool ok =
      ::fchmod(fd->get(), 0600) == 0 && base::write_all(base::default_fs(), fd->get(), text, tmp).has_value();
  // close is the left operand so that it runs even after a failed write; its own error also stops
  // the rename.
  ok = ::close(fd->release()) == 0 && ok;
  ok = ok && ::rename(tmp.c_str(), base::join_path(dir, kFileName).c_str()) == 0;
  ::unlink(tmp.c_str());  // after a rename there is nothing left under this name
  if (!ok) return base::fail(failed);
  return base::ok();
}

}  // namespace

bool SettingsPage(std::string_view page) {
  return page == "assistant" || page == "wechat" || page == "general" || page == "diagnostics" ||
         page == "input-method" || page == "generation-history";
}

base::Result<int64_t> Navigation::now() const { return Clock ? Clock() : MonotonicMillis(); }

std::string Navigation::Load() {
  std::lock_guard lock(mu_);
  if (Directory.empty()) return kDefaultPage;
  // A FIFO at the path cannot hold the window's start; only a regular file is read.
  auto text = base::read_regular_file(base::join_path(Directory, kFileName), kMaxNavigationFile);
  if (!text) return kDefaultPage;
  auto doc = base::parse_strict(*text);
  if (!doc || !doc->is_object()) return kDefaultPage;
  auto it = doc->find("page");
  if (it == doc->end() || !it->is_string()) return kDefaultPage;
  return stored_page(it->get_ref<const std::string&>());
}

base::Status Navigation::Save(std::string_view page, bool by_user) {
  if (!SettingsPage(page)) return base::fail(CodeError("invalid_request"));
  std::lock_guard lock(mu_);
  // The clock is read before the write, so a failing clock leaves file and moment untouched.
  if (by_user) {
    auto t = now();
    if (!t) return base::fail(t.error());
    userMovedAt_ = *t;
  }
  if (Directory.empty()) return base::fail(CodeError("unsafe_path"));
  return write_navigation(Directory, page);
}

bool Navigation::Accept(const std::optional<SettingsIntent>& intent) {
  std::lock_guard lock(mu_);
  // An intent issued in the same millisecond as the move, 1200 against 1200, is still accepted.
  return intent && SettingsPage(intent->page) && intent->remainingMillis > 0 &&
         intent->issuedAtMillis >= userMovedAt_;
}

}  // namespace quornell::replyassistant
