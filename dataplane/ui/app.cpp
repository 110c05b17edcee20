/*
 * Starts the settings app, runs it and takes it down again. runSettingsApp checks the model
 * manifest, may hand over to the host bundle, then builds the services, a desktop, the event hub,
 * the registry and the bridge, and opens the window on the bridge's URL before entering the event
 * loop. In test mode the desktop is wrapped in a recorder and the /test/ routes act on the same
 * tray and desktop the app uses. The parts are locals that refer to one another, so the order of
 * construction, start and shutdown matters.
 */
#include "dataplane/ui/app.h"

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string_view>

#include "dataplane/internal/embedding/e5/manifest.h"
#include "dataplane/ui/bridge.h"
#include "dataplane/ui/events.h"
#include "dataplane/ui/manager_service.h"
#include "dataplane/ui/mode.h"
#include "dataplane/ui/platform/desktop.h"
#include "dataplane/ui/preferences.h"
#include "dataplane/ui/reply_assistant_service.h"
#include "dataplane/ui/tray.h"
#include "dataplane/ui/tray_icon.h"
#include "host/platform/open_bundle.h"
#include "shared/base/digest.h"
#include "shared/base/files.h"
#include "shared/render/png.h"

namespace quornell::ui {

namespace {

// An unset variable and an empty one read the same, so an empty test URL file variable leaves test
// mode off.
std::string envText(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// "disc" or "ring" as the icon's pixels show it; null before any icon was set.
base::Json iconShape(const std::string& png) {
  if (png.empty()) return nullptr;
  auto bitmap = render::decodePng(png);
  if (!bitmap || bitmap->width() != kTrayIconSide || bitmap->height() != kTrayIconSide) return "unknown";
  // Two pixels tell the icons apart: the centre at (21, 21) and a point 12 to its right at (33,
  // 21). A disc is opaque at both, a ring only at the second. Alpha below 255 counts as not
  // filled.
  const bool centre = bitmap->at(21, 21).a == 255;
  const bool band = bitmap->at(21 + 12, 21).a == 255;
  if (centre && band) return "disc";
  if (!centre && band) return "ring";
  return "unknown";
}

// Reports the controller's model, not what the system draws. A managed run has no tray, so its
// answer ends after `present` and `windowVisible`.
base::Json trayJson(const TrayController& tray, uiplatform::Desktop& desktop, bool managed) {
  base::Json doc = base::Json::object();
  doc["present"] = !managed;
  doc["windowVisible"] = desktop.windowVisible();
  if (managed) return doc;
  TrayModel m = tray.model();
  doc["status"] = m.statusText;
  doc["tooltip"] = m.tooltip;
  base::Json items = base::Json::array();
  for (const auto& item : m.items) {
    if (item.separator) {
      items.push_back(base::Json{{"separator", true}});
    } else {
      items.push_back(base::Json{{"text", item.text}, {"enabled", item.enabled}});
    }
  }
  doc["items"] = std::move(items);
  doc["icon"] = iconShape(m.iconPng);
  // PNG bytes are not valid JSON text, hence base64; null says that no icon was set yet.
  doc["iconPng"] = m.iconPng.empty() ? base::Json(nullptr) : base::Json(base::base64_encode(m.iconPng));
  doc["iconDraws"] = m.iconDraws;
  return doc;
}

// Has to be called before bridge.start(), because the connection tasks look routes up without a
// lock. The handlers run on those tasks and hold the tray and the desktop by reference.
void addTestRoutes(Bridge& bridge, uiplatform::RecordingDesktop& desktop, TrayController& tray, bool managed) {
  bridge.addTestRoute("GET", "/test/tray",
                      [&tray, &desktop, managed](const std::string&) {
                        return jsonAnswer(trayJson(tray, desktop, managed));
                      });
  bridge.addTestRoute("GET", "/test/desktop-calls", [&desktop](const std::string&) {
    base::Json calls = base::Json::array();
    for (const auto& call : desktop.calls()) calls.push_back(base::Json{{"kind", call.kind}, {"args", call.args}});
    return jsonAnswer(calls);
  });
  bridge.addTestRoute("POST", "/test/picker", [&desktop](const std::string& body) {
    auto doc = base::parse_strict(body);
    if (!doc || !doc->is_object() || !doc->contains("answers") || !(*doc)["answers"].is_array()) {
      return refusal(400, "bad body");
    }
    // The list is collected in full before anything is queued, so ["/a", null, 3] is refused
    // without leaving its first two answers behind.
    std::vector<std::optional<std::string>> answers;
    for (const auto& a : (*doc)["answers"]) {
      if (a.is_null()) {
        answers.emplace_back(std::nullopt);
      } else if (a.is_string()) {
        answers.emplace_back(a.get<std::string>());
      } else {
        return refusal(400, "bad body");
      }
    }
    desktop.queueChooserAnswers(std::move(answers));
    return jsonAnswer(base::Json{{"ok", true}});
  });
  bridge.addTestRoute("POST", "/test/tray-click", [&tray](const std::string& body) {
    auto doc = base::parse_strict(body);
    if (!doc || !doc->is_object() || !doc->contains("item") || !(*doc)["item"].is_string()) {
      return refusal(400, "bad body");
    }
    if (!tray.click((*doc)["item"].get<std::string>())) return refusal(409, "no such enabled tray item");
    return jsonAnswer(base::Json{{"ok", true}});
  });
  bridge.addTestRoute("POST", "/test/close", [&desktop](const std::string&) {
    desktop.closeWindow();
    return jsonAnswer(base::Json{{"ok", true}});
  });
  bridge.addTestRoute("GET", "/test/snapshot", [&desktop](const std::string&) {
    auto png = desktop.snapshot();
    if (!png) return refusal(409, png.error().message());
    return HttpAnswer{200, "image/png", std::move(*png)};
  });
  bridge.addTestRoute("GET", "/test/page-text", [&desktop](const std::string&) {
    auto text = desktop.pageText();
    if (!text) return refusal(409, text.error().message());
    return jsonAnswer(base::Json{{"text", std::move(*text)}});
  });
}

int fatal(const std::string& text) {
  std::cerr << text << std::endl;
  return 1;
}

}  // namespace

int runSettingsApp(const AssetTable& assets) { return runSettingsApp(assets, e5::kProductionManifestText); }

int runSettingsApp(const AssetTable& assets, std::string_view e5Manifest) {
  // The model manifest the program carries is decoded once, at the start; a build whose manifest does not
  // decode never runs.
  if (auto manifest = e5::DecodeEmbeddedManifest(e5Manifest); !manifest)
    return fatal(manifest.error().message());
  // Otherwise a write to a closed pipe or socket would end the process; ignored, it fails with
  // EPIPE and the writer can handle it.
  std::signal(SIGPIPE, SIG_IGN);
  // 1. A copy started from inside the host bundle hands over to the host, which opens the managed window.
  if (!managedMode()) {
    // Looked up only outside managed mode, so the managed copy that the host opens does not hand
    // over again.
    std::string bundle = enclosingHostBundle();
    if (!bundle.empty()) {
      (void)hostplatform::openBundle(bundle, {"QUORNELL_OPEN_EVENT"});
      return 0;
    }
  }

  // 2, 3. The two services.
  auto found = mgmt::NewManager(loadPreferences().root, "");
  if (!found) return fatal(found.error().message());
  ManagerService manager(std::move(*found));
  ReplyAssistantService assistant(manager);

  // 4. The application: its desktop, the bound services and the page files.
  const std::string urlFile = envText("QUORNELL_SETTINGS_TEST_URL_FILE");
  const bool testMode = !urlFile.empty();
  std::unique_ptr<uiplatform::Desktop> desktop;
  uiplatform::RecordingDesktop* recording = nullptr;
  // The window variable counts only in test mode, where the desktop is headless unless it is "1".
  if (!testMode || envText("QUORNELL_SETTINGS_TEST_WINDOW") == "1") {
    auto system = uiplatform::openSystemDesktop();
    if (!system) return fatal(system.error().message());
    desktop = std::move(*system);
  } else {
    desktop = uiplatform::newHeadlessDesktop();
  }
  if (testMode) {
    // The recorder takes ownership of the real desktop. `recording` is a plain pointer to it,
    // valid while `desktop` lives, and non-null only in test mode.
    auto wrapped = std::make_unique<uiplatform::RecordingDesktop>(std::move(desktop));
    recording = wrapped.get();
    desktop = std::move(wrapped);
  }

  // The hub and the registry are declared before the bridge that uses them, so they are destroyed
  // after it. The services register their methods before the bridge starts to take calls.
  EventHub events;
  ServiceRegistry registry;
  manager.registerMethods(registry);
  assistant.registerMethods(registry);
  Bridge bridge(registry, events, assets);
  const bool managed = managedMode();

  // 5, 6. The one window; standalone, closing it only hides it.
  TrayController tray(*desktop, manager, events, managed);
  uiplatform::Desktop& d = *desktop;
  if (recording) addTestRoutes(bridge, *recording, tray, managed);
  // Must come before the window is made: start() obtains the port and the token that bridge.url()
  // contains.
  if (auto started = bridge.start(); !started) return fatal(started.error().message());
  manager.setApplication(&d, &events);
  uiplatform::WindowOptions window{.title = kProductName, .width = 1080, .height = 720, .minWidth = 860,
                                   .minHeight = 560, .url = bridge.url()};
  // The result says whether the close may go on. A standalone run answers false after hiding the
  // window, so the app lives on in the tray.
  auto onClose = [&d]() -> bool {
    if (managedMode()) return true;
    d.hideWindow();
    return false;
  };
  if (auto created = d.createWindow(window, onClose); !created) return fatal(created.error().message());

  // 7. The tray and its refresh, then the event loop.
  tray.start();
  if (testMode) {
    // Written once the window and the tray are up, so a test that waits for the file finds the app
    // started. The URL carries the token, hence a mode that only the owner can read.
    if (auto written = base::atomic_write(urlFile, bridge.url(), {.mode = 0600}); !written) {
      return fatal(written.error().message());
    }
  }
  auto ran = d.run();
  // The tray stops first; bridge.stop() then waits for its connection tasks, so no page call is
  // still running when the registry and the manager shut down. A failed event loop is reported
  // only after this.
  tray.stop();
  bridge.stop();
  registry.shutdown();
  manager.shutdown();
  if (!ran) return fatal(ran.error().message());
  return 0;
}

}  // namespace quornell::ui
