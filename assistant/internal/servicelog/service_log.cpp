/*
 * Filters, formats and appends log lines. The log and the functions it hands out share one State,
 * which holds the file and its lock. A line is rated, checked against the current settings and
 * rendered without the lock; only the write is serialised.
 */
#include "assistant/internal/servicelog/service_log.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace quornell::servicelog {

struct ServiceLog::State {
  base::UniqueFd file;
  bool release;
  SettingsSource settings;
  const base::Clock* clock;
  std::mutex mu;  // one line at a time

  void write_all(std::string_view line) {
    // Held across the whole loop, so the rest of a short write follows its first part before
    // another line starts.
    std::lock_guard lock(mu);
    while (!line.empty()) {
      const ssize_t n = ::write(file.get(), line.data(), line.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // errors are ignored; the line is not retried
      line.remove_prefix(static_cast<size_t>(n));
    }
  }

  void log(std::string_view event, std::initializer_list<Value> kv) {
    const Level level = classifyLogLevel(event);
    // Calling an empty std::function would throw, hence the test.
    const std::optional<Settings> current = settings ? settings() : std::nullopt;
    if (!should_log(current, release, level)) return;
    // The time is taken before the lock, so lines of two threads may be stored slightly out of
    // time order.
    write_all(format_line(clock->now(), level, event, kv));
  }
};

ServiceLog::ServiceLog(base::UniqueFd file, bool release, SettingsSource settings, const base::Clock& clock)
    : state_(std::make_shared<State>()) {
  state_->file = std::move(file);
  state_->release = release;
  state_->settings = std::move(settings);
  state_->clock = &clock;
}

void ServiceLog::log(std::string_view event, std::initializer_list<Value> kv) const { state_->log(event, kv); }

LogFn ServiceLog::fn() const {
  return [state = state_](std::string_view event, std::initializer_list<Value> kv) { state->log(event, kv); };
}

std::string format_line(base::Time at, Level level, std::string_view event, std::initializer_list<Value> kv) {
  std::string line = base::format_clock_ms(at);
  line += " [";
  line += level_tag(level);
  line += "] ";
  line += event;
  const Value* it = kv.begin();
  // Testing it + 1 as well keeps the step of two from passing the end; of three values, the third
  // is left out.
  for (; it != kv.end() && it + 1 != kv.end(); it += 2) {
    line += ' ';
    line += it[0].render();
    line += '=';
    line += it[1].render();
  }
  line += '\n';
  return line;
}

}  // namespace quornell::servicelog
