// What the input method asks of the desktop besides the window list: the workspace (which application
// is in front, which run, opening an application bundle) and the Text Input Sources service (the
// current keyboard input source, the sources of a bundle, registering a bundle).
//
// On this platform SimWorkspace answers from the scene file and opens a bundle folder
// "<name>.app" by starting Contents/MacOS/<CFBundleExecutable> as read from Contents/Info.json
// ({"CFBundleIdentifier": "...", "CFBundleExecutable": "..."}). FileInputSources keeps the input sources
// in a JSON file: {"current": "<source id>", "sources": [{"id": "...", "bundle": "...", "enabled": true}]};
// a source without "enabled" is enabled only while it is the current one, and selecting a source enables it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/scene/scene.h"

namespace quornell::im::platform {

class Workspace {
 public:
  virtual ~Workspace() = default;
  virtual std::optional<std::string> frontmostBundleID() = 0;
  virtual bool isRunning(std::string_view bundleID) = 0;
  // The bundle identifier of the application bundle at `path`; none when it is not one.
  virtual std::optional<std::string> bundleIdentifier(const std::string& path) = 0;
  // Opens the bundle; `background` passes the host's background open intent. True when it started.
  virtual bool openBundle(const std::string& path, bool background) = 0;
};

class SimWorkspace : public Workspace {
 public:
  explicit SimWorkspace(scene::Scene& scene) : scene_(scene) {}
  std::optional<std::string> frontmostBundleID() override;
  bool isRunning(std::string_view bundleID) override;
  std::optional<std::string> bundleIdentifier(const std::string& path) override;
  bool openBundle(const std::string& path, bool background) override;

 private:
  scene::Scene& scene_;
};

class InputSources {
 public:
  virtual ~InputSources() = default;
  // The id of the current keyboard input source; none when there is none.
  virtual std::optional<std::string> currentSourceID() = 0;
  // The ids of the installed sources (enabled or not) of a bundle id.
  virtual std::vector<std::string> sourcesOfBundle(std::string_view bundleID) = 0;
  // Registers the bundle's input source; the service's status (0 when it worked).
  virtual int32_t registerSource(std::string_view bundleID, std::string_view sourceID) = 0;

  struct SourceRecord {
    std::string id;
    std::optional<bool> enabled;  // the source's enabled property; none when it has none
  };
  // The installed sources (enabled or not) whose id is `sourceID`; none when the list cannot be had.
  virtual std::optional<std::vector<SourceRecord>> sourcesWithID(std::string_view sourceID) {
    (void)sourceID;
    return std::nullopt;
  }
};

class FileInputSources : public InputSources {
 public:
  explicit FileInputSources(std::string path) : path_(std::move(path)) {}
  std::optional<std::string> currentSourceID() override;
  std::vector<std::string> sourcesOfBundle(std::string_view bundleID) override;
  int32_t registerSource(std::string_view bundleID, std::string_view sourceID) override;
  std::optional<std::vector<SourceRecord>> sourcesWithID(std::string_view sourceID) override;
  // Makes `id` the current source (and enables it) (the sim host's source.select).
  bool select(std::string_view id);
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace quornell::im::platform
