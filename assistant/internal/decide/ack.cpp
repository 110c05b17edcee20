#include "assistant/internal/decide/ack.h"

#include <algorithm>
#include <array>

#include <re2/re2.h>

#include "shared/base/text.h"

namespace quornell::decide {
namespace {

// The acknowledgement words, compared with keys (so the Latin ones are lower case).
constexpr std::array<std::string_view, 44> kAcks = {
    "好",   "好的",   "好滴",   "好哒",   "好吧",     "好嘞",   "行",     "行的",   "可以",
    "嗯",   "嗯嗯",   "嗯嗯嗯", "哦",     "哦哦",     "噢",     "噢噢",   "收到",   "收到了",
    "了解", "明白",   "知道了", "ok",     "okay",     "okk",    "谢谢",   "谢谢你", "谢谢啦",
    "谢了", "多谢",   "感谢",   "辛苦了", "辛苦",     "哈哈",   "哈哈哈", "哈哈哈哈", "嘿嘿",
    "呵呵", "没事",   "没关系", "不客气", "晚安",     "拜拜",   "再见",   "88",
};

// The chat app's bracket emoji codes; RE2 works on UTF-8 by default, so {1,8} counts code points.
const RE2& bracketEmoji() {
  static const RE2 re(R"(\[[^\[\]\s]{1,8}\])");
  return re;
}

bool isAck(std::string_view key) { return std::find(kAcks.begin(), kAcks.end(), key) != kAcks.end(); }

}  // namespace

std::string core(std::string_view text) {
  std::string rest(text);
  RE2::GlobalReplace(&rest, bracketEmoji(), "");
  std::string key;
  for (size_t i = 0; i < rest.size();) {
    base::Rune r = base::decode_rune(rest, i);
    i += r.len;
    if (r.valid && (base::is_letter(r.cp) || base::is_digit(r.cp))) base::append_utf8(key, base::to_lower(r.cp));
  }
  return key;
}

bool SkipOne(std::string_view text) {
  std::string key = core(text);
  return key.empty() || isAck(key);
}

bool Skip(std::span<const std::string> texts) {
  return std::all_of(texts.begin(), texts.end(), [](const std::string& t) { return SkipOne(t); });
}

}  // namespace quornell::decide
