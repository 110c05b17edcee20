#include "screen-helper/app/log.h"

#include <time.h>
#include <utf8proc.h>

#include <cstdio>

#include "screen-helper/title/title_read.h"
#include "shared/base/digest.h"
#include "shared/base/files.h"
#include "shared/base/text.h"

namespace quornell::screen::app {

namespace {

std::string clockText(const base::Time& now) {
  int64_t ms_total = now.unix_ms();
  time_t secs = time_t(ms_total / 1000);
  int ms = int(ms_total % 1000);
  struct tm local {};
  localtime_r(&secs, &local);
  char buf[32];
  snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec, ms);
  return buf;
}

size_t graphemeCount(std::string_view s) {
  auto runes = base::to_u32(s);
  size_t count = 0;
  utf8proc_int32_t state = 0;
  for (size_t i = 0; i < runes.size(); ++i) {
    if (i == 0 || utf8proc_grapheme_break_stateful(utf8proc_int32_t(runes[i - 1]), utf8proc_int32_t(runes[i]), &state))
      ++count;
  }
  return count;
}

}  // namespace

void Log::line(std::string_view message) {
  std::string text = clockText(clock_.now()) + " " + std::string(message) + "\n";
  queue_.run_sync([&] { append(text); });
}

void Log::append(const std::string& line) {
  auto fd = file_.open();
  if (!fd) return;  // the line is lost
  (void)base::write_all(base::default_fs(), fd->get(), line, file_.path());
}

std::string tag(std::string_view title) {
  auto digest = base::sha256(title::normalizeForCompare(title));
  std::string head(reinterpret_cast<const char*>(digest.data()), 3);
  return "len=" + std::to_string(graphemeCount(title)) + " h=" + base::hex_encode(head);
}

}  // namespace quornell::screen::app
