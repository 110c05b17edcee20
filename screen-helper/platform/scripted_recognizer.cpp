/*
 * Answers each recognition from the list scripted for its pass. A call names its pass, takes a
 * copy of the answer through next(), waits on that answer's gate if it has one, then returns the
 * error or the results. The wait happens after next() has released the recogniser's mutex, so a
 * held call does not block other calls, script() or calls().
 */
#include "screen-helper/platform/scripted_recognizer.h"

#include <cmath>

namespace quornell::screen::platform {

void Gate::open() {
  std::lock_guard lock(mu_);
  open_ = true;
  cv_.notify_all();
}

// The entry is announced before the wait, which lets waitEntered() return while this call is still
// held. Nothing closes a gate again, so later calls pass straight through.
void Gate::pass() {
  std::unique_lock lock(mu_);
  ++entered_;
  cv_.notify_all();
  cv_.wait(lock, [this] { return open_; });
}

bool Gate::waitEntered(int n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return entered_ >= n; });
}

int Gate::entered() const {
  std::lock_guard lock(mu_);
  return entered_;
}

Observation wordAt(std::string text, float confidence, double x, double y, double width, double height,
                   double bandWidth, double bandHeight) {
  return {std::move(text), confidence,
          {x / bandWidth, 1.0 - (y + height) / bandHeight, width / bandWidth, height / bandHeight}};
}

void ScriptedRecognizer::script(const std::string& pass, ScriptedAnswer answer) {
  std::lock_guard lock(mu_);
  answers_[pass].push_back(std::move(answer));
}

int ScriptedRecognizer::calls(const std::string& pass) const {
  std::lock_guard lock(mu_);
  auto it = calls_.find(pass);
  return it == calls_.end() ? 0 : it->second;
}

ScriptedAnswer ScriptedRecognizer::next(const std::string& pass) {
  std::lock_guard lock(mu_);
  // The call is counted even when its pass has no answers, so answers scripted after one such call
  // start at the second in the list, or at the only one.
  int n = calls_[pass]++;
  auto it = answers_.find(pass);
  if (it == answers_.end() || it->second.empty()) return {};
  const auto& list = it->second;
  return list[std::min(static_cast<size_t>(n), list.size() - 1)];
}

base::Result<std::vector<Observation>> ScriptedRecognizer::recognize(const render::Bitmap& image,
                                                                    const TextRequest& request) {
  std::string pass = "cpuOnly";
  if (!request.cpuOnly) {
    pass = "accurate@" + std::to_string(std::lround(image.height() / bandHeight_));
  }
  ScriptedAnswer a = next(pass);
  if (a.gate) a.gate->pass();
  if (a.error) return base::fail(*a.error);
  return a.observations;
}

base::Result<std::vector<DocumentObservation>> ScriptedRecognizer::recognizeDocument(const render::Bitmap&,
                                                                                    const DocumentRequest&) {
  ScriptedAnswer a = next("document");
  if (a.gate) a.gate->pass();
  if (a.error) return base::fail(*a.error);
  return a.documents;
}

}  // namespace quornell::screen::platform
