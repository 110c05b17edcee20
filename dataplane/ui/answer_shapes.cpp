// The shapes of the reply-assistant service's answers, for the pages' tests: each answer's record as
// registerMethods writes it, taken from the records' own field tables, and the few answers written here by
// hand described beside their writers' keys.
#include "dataplane/internal/mgmt/views.h"
#include "dataplane/ui/reply_assistant_service.h"
#include "dataplane/ui/replyassistant/readiness.h"

namespace quornell::ui {

namespace ra = replyassistant;

namespace {

using base::Json;

Json optional(Json shape) {
  shape["optional"] = true;
  return shape;
}

Json value(const char* kind) { return Json{{"kind", kind}}; }

Json record(Json fields) { return Json{{"kind", "record"}, {"fields", std::move(fields)}}; }

// state(): "present" always, "compatible" once an assistant answered, then its status or the error.
Json stateShape() {
  return record({{"present", value("bool")},
                 {"compatible", optional(value("bool"))},
                 {"error", optional(value("text"))},
                 {"status", optional(ra::ShapeOf<ra::Status>())}});
}

// settingsNavigation(): the page, the host's instance, the intent to follow (null when none) and an error.
Json navigationShape() {
  return record({{"page", value("text")},
                 {"instanceId", value("text")},
                 {"intent", ra::ShapeOf<ra::SettingsIntent>()},
                 {"error", optional(value("text"))}});
}

}  // namespace

Json ReplyAnswerShapes() {
  const Json local = ra::ShapeOf<ra::LocalReply>();
  const Json account = ra::ShapeOf<ra::AccountStatus>();
  const Json history = ra::ShapeOf<ra::HistoryPage>();
  const Json health = ra::ShapeOf<ra::HistoryHealth>();
  const Json probe = ra::ShapeOf<ra::ProviderProbe>();
  const Json matches = mgmt::DescribeView(mgmt::kConversationMatchesView);
  return {
      {"Host", record({{"managed", value("bool")}, {"product", value("text")}})},
      {"State", stateShape()},
      {"Config", ra::ShapeOf<ra::Config>()},
      {"SaveConfig", ra::ShapeOf<ra::Config>()},
      {"SetOutbound", ra::ShapeOf<ra::Status>()},
      {"OutboundLog", ra::ShapeOf<ra::OutboundPage>()},
      {"TestProvider", probe},
      {"TestVoiceRecognition", probe},
      {"ListProviderModels", ra::ShapeOf<ra::ProviderModels>()},
      {"MediaConfig", ra::ShapeOf<ra::MediaSnapshot>()},
      {"SaveMediaConfig", ra::ShapeOf<ra::MediaSaved>()},
      {"HistoryList", history},
      {"HistoryChanges", history},
      {"HistoryHealthGet", health},
      {"HistoryHealthCheck", health},
      {"HistoryHealthAcknowledge", health},
      {"TestGroupRule", ra::ShapeOf<ra::GroupTestResult>()},
      {"TestPlan", ra::ShapeOf<ra::GroupTestResult>()},
      {"CurrentWeChatTitle", ra::ShapeOf<ra::WeChatTitleInfo>()},
      {"AccountStatus", account},
      {"AccountRegister", account},
      {"AccountLogin", account},
      {"AccountRefresh", account},
      {"AccountActivateOfficial", account},
      {"AccountSelectModel", account},
      {"AccountLogout", account},
      {"ExtMCPTest", ra::ShapeOf<ra::ExtMCPProbe>()},
      {"ExtMCPTools", Json{{"kind", "list"}, {"item", ra::ShapeOf<ra::ExtMCPToolInfo>()}}},
      {"HostStatus", ra::ShapeOf<ra::HostStatus>()},
      {"FindConversations", matches},
      {"ListDirectConversations", matches},
      {"ListGroupConversations", matches},
      {"ListGroupSenders", mgmt::DescribeView(mgmt::kGroupSendersView)},
      // conversationNames(): each id the data service resolved, with the name as it answered it.
      {"ConversationNames", Json{{"kind", "map"}, {"item", value("any")}}},
      {"InputMethodSettings", local},
      {"InputMethodSave", local},
      {"InputMethodApply", local},
      {"InputMethodMaintain", local},
      {"InputMethodOperation", local},
      {"SettingsSetup", local},
      {"SettingsSetupUpdate", local},
      {"SettingsReadiness", ra::SummaryShape()},
      {"SettingsNavigation", navigationShape()},
  };
}

}  // namespace quornell::ui
