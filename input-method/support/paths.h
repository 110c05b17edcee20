// The input method's fixed locations under the user's home folder.
//
// Every program of the system agrees on these names. `home` is fixed when the Paths value is made (the
// user's home folder by default); the other locations are derived from it.
#pragma once

#include <string>
#include <string_view>

namespace quornell::im::support {

struct Paths {
  // The user's home folder ($HOME, else the password database).
  Paths();
  explicit Paths(std::string home_folder) : home(std::move(home_folder)) {}

  std::string home;

  // <home>/Library/Application Support/quornell/rime: librime's user data, quornell.yaml, the marker.
  std::string userData() const;
  // <home>/Library/Logs/quornell: the folder of the input method's log and of librime's.
  std::string logDir() const;
  // <logDir>/rime: librime's own log folder.
  std::string rimeLogDir() const;
  // <home>/Library/Application Support/quornell/run/ime.sock: the assistant's input-method socket.
  std::string socket() const;
  // <userData>/.quornell-launch: the crash guard's marker.
  std::string launchMarker() const;
  // <home>/Library/Logs/quornell/input-method.log.
  std::string logFile() const;

  // Creates `folder` and its missing parents with mode 0700 and gives `folder` mode 0700; then the same for
  // each folder of the relative path `below` inside it (base::open_private_dir()). False when any step
  // fails, also when `folder` or one below it is a symbolic link or someone else's, in which case nothing
  // is made through it.
  static bool ensurePrivateDir(const std::string& folder, std::string_view below = {});
  // The folders the engine needs before it starts: userData, then rimeLogDir as a private folder inside
  // the private logDir. Results ignored.
  void prepareEngineDirs() const;
};

// librime's shared data that ships with the program: "share/quornell-input-method/rime" beside the
// folder of the running executable ("<prefix>/bin/<program>"). Empty when the executable's own path
// cannot be read.
std::string bundledRimeDir();

}  // namespace quornell::im::support
