// Every place in the file system the host uses: the user's folders, the application bundle's layout and
// the data root of the outside data service.
//
// The process-wide values (folders(), bundled()) are computed once, on first use, safely from any thread,
// and fixed afterwards. The same layouts can be computed for any home folder or bundle (under(),
// of_bundle()), which is what tests do. Nothing here creates a folder or checks that a path exists.
#pragma once

#include <string>

namespace quornell::folders {

struct Folders {
  std::string homeDir;     // HOME when the environment has it, else the account's home folder
  std::string supportDir;  // homeDir/Library/Application Support/quornell
  std::string runDir;      // supportDir/run: sockets and host-state.json
  std::string uiDir;       // supportDir/ui: preferences.json, setup-v2.json
  std::string logsDir;     // homeDir/Library/Logs/quornell

  static Folders under(const std::string& home);
};

// The folders of this process, from HOME at the first call.
const Folders& folders();

// The paths inside the application bundle.
struct Bundled {
  std::string contents;     // <bundle>/Contents
  std::string assistant;    // Contents/Helpers/quornell-assistant
  std::string screen;       // Contents/Helpers/Quornell Screen.app/Contents/MacOS/quornell-screen-helper
  std::string settingsApp;  // Contents/Helpers/Quornell Settings.app
  std::string settings;     // settingsApp/Contents/MacOS/QuornellSettings
  std::string sync;         // settingsApp/Contents/MacOS/quornell-sync
  std::string mcp;          // settingsApp/Contents/MacOS/quornell-mcp
  std::string permcheck;    // Contents/MacOS/quornell-permcheck
  std::string node;         // Contents/Resources/runtime/node/bin/node
  std::string dsh;          // Contents/Resources/runtime/dsh/node_modules/@deepseek-ai/dsh/lib/bin.js
  std::string inputMethod;  // Contents/Resources/input-method/Quornell Input Method.app

  static Bundled of_bundle(const std::string& bundle_dir);
  // The bundle of an executable at <bundle>/Contents/MacOS/<name>: three folders up from it.
  static Bundled of_executable(const std::string& executable);
};

// The bundle of the running executable, from its path as resolved at the first call.
const Bundled& bundled();

// The largest preferences.json that is read; a file of this size or more is ignored.
inline constexpr size_t kMaxPreferencesBytes = 65535;

// The data root chosen in the settings application: the text "root" of uiDir/preferences.json when it
// begins with "/" (one trailing "/" dropped), else the fallback homeDir/Library/Application
// Support/quornell/data. Reads the file at every call; never fails (every problem gives the fallback).
std::string dataRoot(const Folders& f = folders());
// True when root/stores/wechat/state/application.sqlite exists (nothing else is checked).
bool dataInitialized(const std::string& root);

}  // namespace quornell::folders
