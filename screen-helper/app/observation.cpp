#include "screen-helper/app/observation.h"

#include <cmath>

#include "screen-helper/app/log.h"
#include "screen-helper/title/sequence.h"

namespace quornell::screen::app {

namespace {

void sendTitle(const ObservationDeps& deps, const ObserveRequest& r, const title::TitleDecision& d) {
  auto ms = int64_t(std::trunc(deps.nowMs() - r.requestedAt));
  std::string line = "title epoch=" + std::to_string(r.epoch) + " purpose=" + r.purpose + " " + tag(*d.title) +
                     " reads=" + std::to_string(d.reads) + " ms=" + std::to_string(ms);
  if (d.lowConfidence) line += " low_confidence=true";
  deps.log(line);
  base::Json msg = {{"t", "screen.title"}, {"re", r.reqID},     {"epoch", r.epoch},
                    {"purpose", r.purpose}, {"title", *d.title}, {"stable", true},
                    {"reads", d.reads},     {"window", {{"kind", "main"}}}, {"ocr_ms", ms}};
  if (d.lowConfidence) msg["low_confidence"] = true;
  deps.send(msg);
}

}  // namespace

void sendTitleFailed(const ObservationDeps& deps, const ObserveRequest& r, std::string_view reason) {
  deps.log("title_failed epoch=" + std::to_string(r.epoch) + " purpose=" + r.purpose + " reason=" +
           std::string(reason));
  deps.send({{"t", "screen.title_failed"},
             {"re", r.reqID},
             {"epoch", r.epoch},
             {"purpose", r.purpose},
             {"reason", std::string(reason)}});
}

void runObservation(const ObserveRequest& r, const ObservationDeps& deps) {
  if (deps.superseded()) return;
  auto list = deps.windows();
  auto c = windows::classify(list);
  if (!c.front) return sendTitleFailed(deps, r, "no_window");
  if (c.kind != windows::WinKind::main) {
    deps.log("window_reject epoch=" + std::to_string(r.epoch) + " kind=" + std::string(windows::winKindValue(c.kind)) +
             " wins=" + windows::describeWindows(list));
    return sendTitleFailed(deps, r, c.kind == windows::WinKind::standalone ? "unsupported_window" : "window_unknown");
  }
  bool verify = r.purpose == "verify";
  int attempts = verify ? 1 : 3;
  title::TitleReadSequence sequence;
  for (int i = 0; i < attempts; ++i) {
    if (deps.superseded()) return;
    bool agree = sequence.append(deps.readTitle(*c.front));
    if (r.purpose == "switch" && agree) break;
    if (i + 1 < attempts) deps.pause();
  }
  if (deps.superseded()) return;
  auto decision = title::decideTitle(sequence, verify);
  if (decision.title) return sendTitle(deps, r, decision);
  sendTitleFailed(deps, r, decision.reason);
}

}  // namespace quornell::screen::app
