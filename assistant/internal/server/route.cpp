// Which controller operation handles an accepted message. Runs under the event lock.
#include <string_view>
#include <unordered_map>

#include "assistant/internal/server/server.h"

namespace quornell::server {

namespace {

using Handler = void (core::Controller::*)(const proto::Msg&);

// The table is built once, on the first call, and its keys are views of string literals, which
// live as long as the program. Where types share a handler, the handler can still tell them apart,
// as it receives the whole message.
const std::unordered_map<std::string_view, Handler>& handlers() {
  static const std::unordered_map<std::string_view, Handler> table = {
      {"ime.tab", &core::Controller::OnIMETab},
      {"ime.page", &core::Controller::OnPage},
      {"hint.page", &core::Controller::OnPage},
      {"ime.reopen", &core::Controller::OnIMEReopen},
      {"ime.dismiss", &core::Controller::OnIMEDismiss},
      {"ime.dismiss_draft", &core::Controller::OnDismissDraft},
      {"hint.dismiss_draft", &core::Controller::OnDismissDraft},
      {"ime.generate", &core::Controller::OnIMEGenerate},
      {"ime.inserted", &core::Controller::OnIMEInserted},
      {"ime.presentation", &core::Controller::OnPresentation},
      {"ime.write.ready", &core::Controller::DispatchIMEWriteMessage},
      {"ime.write.begun", &core::Controller::DispatchIMEWriteMessage},
      {"ime.write.applied", &core::Controller::DispatchIMEWriteMessage},
      {"ime.write.stop", &core::Controller::DispatchIMEWriteMessage},
      {"screen.title_failed", &core::Controller::OnScreenTitleFailed},
  };
  return table;
}

}  // namespace

void Server::route(Kind kind, const proto::Msg& msg) {
  if (msg.t == "ime.context_changed") {
    if (!core_) return;
    // The anchor and the empty state go first, so the controller already holds them when
    // OnIMEContext reacts to the change.
    core_->SetHintAnchor(msg.anchor);
    core_->SetInputEmpty(msg.empty);
    core_->OnIMEContext(msg.reason, msg.ime_gen);
    return;
  }
  if (msg.t == "screen.status") {
    if (core_) core_->ScreenStatus(msg.permission);
    return;
  }
  auto it = handlers().find(msg.t);
  // Checked before the controller is, so an unhandled type is logged even when no controller is
  // set.
  if (it == handlers().end()) {
    log_("drop_message", {"kind", kind_name(kind), "msg", "unhandled"});
    return;
  }
  // Calls through the member pointer; without a controller the message is silently dropped.
  if (core_) (core_->*(it->second))(msg);
}

}  // namespace quornell::server
