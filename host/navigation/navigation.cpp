/*
 * Accepts requests to show a settings page and keeps the newest accepted one until the window
 * confirms it. open() checks the request's form, replays a remembered answer if there is one, and
 * otherwise lets decide() judge the issue time, open the window and store the intent. pending()
 * reads the intent without consuming it, while ack() removes it. No timer runs: expiry and a dead
 * window are noticed when pending() or ack() next looks.
 */
#include "host/navigation/navigation.h"

#include "host/hostlog/log.h"

namespace quornell::navigation {
namespace {

using base::Json;

Json failed(const char* code) { return Json{{"ok", false}, {"error", code}}; }

}  // namespace

bool knownPage(const std::string& page) {
  return page == "assistant" || page == "generation-history" || page == "input-method" || page == "wechat" ||
         page == "general" || page == "diagnostics";
}

SettingsNavigation::SettingsNavigation(Options options) : options_(std::move(options)) {}

bool SettingsNavigation::alive(const std::string& token) const {
  return !options_.windowAlive || options_.windowAlive(token);
}

Json SettingsNavigation::open(const Json& request) {
  std::lock_guard guard(lock_);
  if (!hostsocket::onlyFields(request, {"requestId", "page", "issuedAtMillis"})) return failed("invalid_request");
  auto id = hostsocket::validRequestID(request);
  if (!id) return failed("invalid_request");
  auto page = request.find("page");
  if (page == request.end() || !page->is_string() || !knownPage(page->get<std::string>()))
    return failed("invalid_request");
  auto issued = hostlog::strictInteger(request.value("issuedAtMillis", Json()));
  if (!issued) return failed("invalid_request");

  int64_t now = options_.clock();
  std::string payload = hostsocket::hostPayload(request);
  // The lookup comes before the capacity check and before decide(), so a retry gets its first
  // answer even when the cache is full, and no second window is opened.
  if (auto replay = requests_.lookup(*id, payload, now)) return *replay;
  if (requests_.full()) return failed("busy");
  Json answer = decide(page->get<std::string>(), *issued, now);
  // Refusals from decide() are remembered too, so a retry after a failed start needs a new request
  // id.
  requests_.save(*id, payload, answer, now);
  return answer;
}

Json SettingsNavigation::decide(const std::string& page, int64_t issued, int64_t now) {
  if (stopping_) return failed("host_stopping");
  if (!options_.enabled) return failed("ui_disabled");
  // With now at 1,000,000, an issue time of 1,000,100 passes and 1,000,101 is refused; at the
  // other end 997,000 passes and 996,999 has expired.
  if (issued > now + kMaxAheadMs) return failed("invalid_request");
  if (now - issued > kMaxAgeMs) return failed("expired");
  // Equal times pass, so two opens issued in the same millisecond are both accepted and the later
  // call wins.
  if (issued < newestClick_) return failed("superseded");
  if (sequence_ >= kMaxSequence) return failed("busy");
  auto window = options_.openWindow ? options_.openWindow() : std::nullopt;
  if (!window) {
    // A failed start also drops the earlier intent, but sequence_ and newestClick_ stay, so a new
    // request with the same issue time can still succeed.
    intent_.reset();
    return failed("ui_start_failed");
  }
  ++sequence_;
  newestClick_ = issued;
  intent_ = Intent{.seq = sequence_, .page = page, .issued = issued, .expires = now + kIntentLifeMs, .window = *window};
  lastAck_.reset();
  return Json{{"ok", true}, {"accepted", true}, {"intentSeq", sequence_}};
}

Json SettingsNavigation::pending(const Json& request) {
  std::lock_guard guard(lock_);
  if (!hostsocket::onlyFields(request, {})) return failed("invalid_request");
  if (!intent_) return Json{{"ok", true}, {"intent", nullptr}};
  // Exactly zero left counts as over, matching the >= test in ack().
  int64_t remaining = intent_->expires - options_.clock();
  if (remaining > 0 && alive(intent_->window)) {
    return Json{{"ok", true},
                {"intent",
                 {{"seq", intent_->seq},
                  {"page", intent_->page},
                  {"issuedAtMillis", intent_->issued},
                  {"remainingMillis", remaining}}}};
  }
  intent_.reset();
  return Json{{"ok", true}, {"intent", nullptr}};
}

Json SettingsNavigation::ack(const Json& request) {
  std::lock_guard guard(lock_);
  if (!hostsocket::onlyFields(request, {"seq", "result"})) return failed("invalid_request");
  auto seq = hostlog::strictInteger(request.value("seq", Json()));
  auto result = request.find("result");
  if (!seq || *seq < 1 || result == request.end() || !result->is_string()) return failed("invalid_request");
  std::string text = result->get<std::string>();
  if (text != "applied" && text != "declined") return failed("invalid_request");
  // The first acknowledgement cleared the intent, so a repeat must be recognised here or it would
  // be answered as superseded.
  if (lastAck_ && lastAck_->first == *seq && lastAck_->second == text) return Json{{"ok", true}};
  if (!intent_ || intent_->seq != *seq) return failed("superseded");
  if (options_.clock() >= intent_->expires) {
    intent_.reset();
    return failed("expired");
  }
  if (!alive(intent_->window)) {
    intent_.reset();
    return failed("superseded");
  }
  intent_.reset();
  lastAck_ = std::make_pair(*seq, text);
  return Json{{"ok", true}};
}

void SettingsNavigation::windowClosed(const std::string& token) {
  std::lock_guard guard(lock_);
  // The token is compared because a late notice about an older window must not drop an intent tied
  // to a newer one.
  if (intent_ && intent_->window == token) intent_.reset();
}

void SettingsNavigation::stop() {
  std::lock_guard guard(lock_);
  stopping_ = true;
  intent_.reset();
}

}  // namespace quornell::navigation
