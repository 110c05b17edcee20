// A librime API table for unit tests: every member the engine and the sessions call, answering from one
// scripted state and counting calls. One FakeRime at a time (librime's table has no context pointer).
#pragma once

#include <rime_api.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quornell::im::rime::testing {

struct FakeRime {
  FakeRime();
  ~FakeRime();

  RimeApi api{};

  // Scripted answers.
  bool startMaintenanceResult = false;
  bool maintenanceMode = false;
  // The maintenance thread is still returning after its last notice, as librime's is: maintenanceMode
  // stays set until join_maintenance_thread.
  bool maintenanceUntilJoin = false;
  bool syncResult = true;
  const char* version = "1.8.5";
  std::map<std::string, int> schemaPageSize;  // schema id -> menu/page_size
  std::optional<int> fontPoint;                // style/font_point of "quornell"
  bool userConfigOpens = true;
  RimeSessionId nextSession = 100;
  std::map<RimeSessionId, bool> sessions;  // live ids
  bool asciiOption = false;
  // The context get_context answers.
  bool contextOK = true;
  int compositionLength = 0;
  int cursorPos = 0, selStart = 0, selEnd = 0;
  std::string preedit;
  std::vector<std::pair<std::string, std::string>> menu;  // text, comment
  std::string selectKeys;
  std::vector<std::pair<std::string, std::string>> allCandidates;  // for the list iterator
  std::string schemaId = "quornell_test";
  // A notice (type, value) that process_key sends for its session before it returns, as librime does.
  std::optional<std::pair<std::string, std::string>> processKeyNotice;

  // What happened.
  RimeTraits traits{};
  int traitsDataSize = 0;
  std::map<std::string, int> calls;
  std::vector<std::string> openedSchemas;
  std::vector<bool> fullChecks;  // the flag of every start_maintenance
  int freeContexts = 0, getContexts = 0;
  RimeNotificationHandler handler = nullptr;
  void* handlerContext = nullptr;

  // Calls the installed notification function as librime's thread would.
  void notify(RimeSessionId sid, const char* type, const char* value) {
    if (handler != nullptr) handler(handlerContext, sid, type, value);
  }
  int count(const std::string& name) const {
    auto it = calls.find(name);
    return it == calls.end() ? 0 : it->second;
  }

  static FakeRime* current;
};

}  // namespace quornell::im::rime::testing
