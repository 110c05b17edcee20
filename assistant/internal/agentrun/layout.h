// The agent's private folder tree and its lock.
//
//   <state>/agent                 root   (.lock lives here)
//   <state>/agent/dsh-home        home   the agent's DSH_HOME
//   <state>/agent/work            work   the agent's working folder, empty before and after every command
//   <state>/agent/tmp             tmp    "run-" and "evidence-" folders
//   <home>/profiles/quornell-agent profile, exactly the profile files
//
// Every folder is exactly 0700, owned by the user and no symbolic link; nothing is ever repaired. Every
// failure is ErrIsolation (with the system's reason in the text), except a `.lock` that another holder has,
// which is ErrBusy. A Layout is a plain value; its operations touch only the file system and may run on
// any thread, serialised across processes by lock().
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "assistant/internal/servicelog/log.h"
#include "shared/base/error.h"
#include "shared/base/files.h"

namespace quornell::agentrun {

// Profile file name -> bytes.
using ProfileFiles = std::map<std::string, std::string, std::less<>>;

// The held `.lock`. Releasing (unlock() or destruction) drops the advisory lock and closes the file.
class LayoutLock {
 public:
  LayoutLock() = default;
  explicit LayoutLock(base::UniqueFd fd) : fd_(std::move(fd)) {}
  LayoutLock(LayoutLock&&) noexcept = default;
  LayoutLock& operator=(LayoutLock&&) noexcept = default;
  ~LayoutLock() { unlock(); }

  bool held() const { return fd_.valid(); }
  void unlock();

 private:
  base::UniqueFd fd_;
};

struct Layout {
  std::string root, home, work, tmp, profile;

  // `home/profiles`, between home and profile, held to the same rules.
  std::string profiles() const;

  // The six folders are folders of mode 0700 and the user's, reached without a link; neither
  // `home/.env` nor `home/cordis.patch.yml` exists; `work` holds no entry.
  base::Status validate() const;
  // Exclusive, non-blocking lock on `root/.lock` (a regular 0600 file of the user, created when missing).
  base::Result<LayoutLock> lock() const;
  // Replaces the profile files with `files` through ".profile-" temporary files, then checkProfile().
  // Refused without writing anything when the folder holds an entry that is not one of `files`' regular
  // files.
  base::Status writeProfile(const ProfileFiles& files) const;
  // validate(), then the profile folder holds exactly `files`: regular files of mode 0600, byte for byte.
  base::Status checkProfile(const ProfileFiles& files) const;
  // validate(), then removes what the agent keeps in its home between commands.
  base::Status purge() const;
  // Only under lock(): validate(), then removes what this program leaves behind when it is killed: its
  // ".profile-" temporary files in the profile folder (regular files of the user, mode 0600, one link)
  // and its "run-" and "evidence-" folders in `tmp` (folders of the user, mode 0700), each with an
  // "agent_stale_entry_removed" line on `log`. Anything else of those names stays where it is (a stray
  // profile entry is then refused by writeProfile() and checkProfile()); a folder that cannot be removed
  // is logged and fails nothing.
  base::Status clearLeftovers(const servicelog::LogFn& log) const;
};

// The entry the user must remove when `err` is the failure of validate(), writeProfile() or
// checkProfile() at an entry that does not belong in the tree (a stray entry of the profile folder,
// `home/.env`, `home/cordis.patch.yml`, an entry in `work`); empty for every other error.
std::string StrayEntry(const base::Error& err);

// Makes (or re-opens) the tree for an absolute state folder; links in `stateDir` are resolved first and
// every path is formed from the resolved folder.
base::Result<Layout> makeLayout(std::string_view stateDir);

// Makes one private folder (the parent must exist) or proves that an existing one is private.
base::Status privateDir(const std::string& path);

}  // namespace quornell::agentrun
