// The line writer of the draft prompt: one text line per chat line.
#include <string_view>

#include "assistant/internal/draftstate/codec.h"
#include "assistant/internal/generate/prompt.h"
#include "assistant/internal/generate/prompt_text.h"
#include "shared/base/json.h"

namespace quornell::generate {
namespace {

using contextpack::ImageLine;
using contextpack::Line;
using contextpack::VoiceLine;

using prompt_text::join;

// A list in the "%v" form: "[a b c]".
std::string plainList(const std::vector<std::string>& items) { return "[" + join(items, " ") + "]"; }

// A list of texts as a JSON array; an absent (empty) list is null.
std::string jsonTexts(const std::vector<std::string>& items) {
  // An empty list is written as null rather than [].
  if (items.empty()) return "null";
  base::Json arr = base::Json::array();
  for (const auto& s : items) arr.push_back(s);
  // JSON quoting keeps the borders between fragments visible, which a join with spaces would lose.
  return base::write_canonical(arr);
}

std::string jsonRanges(const std::vector<draftstate::AudioLocatorV1>& ranges) {
  // Follows the same null rule as jsonTexts.
  if (ranges.empty()) return "null";
  base::Json arr = base::Json::array();
  for (const auto& r : ranges) arr.push_back(draftstate::ToJSON(r));
  return base::write_canonical(arr);
}

std::string baseText(const Line& line) {
  // Recall is tested first, so a recalled message shows neither its text nor its label here.
  if (line.Recalled) return "（该消息已被撤回）";
  if (line.NonText && !line.MetaLabel.empty()) return "（非文本消息：" + line.MetaLabel + "）";
  // The wording depends on who sent the message, since the label that would describe it is
  // missing.
  if (line.NonText) return line.Self ? "（一条非文本消息，内容未知）" : "（对方在这里发了一条非文本消息，内容未知）";
  return line.Text;
}

std::string voiceText(const VoiceLine& v) {
  if (v.Texts.empty()) return "（一条语音，转写内容未知）";
  // Cloud and WeChat transcripts are joined with spaces as plain text.
  if (v.Source == "cloud_asr") return "（云端语音转写）" + join(v.Texts, " ");
  if (v.Source == "wechat") return "（微信语音转文字）" + join(v.Texts, " ");
  // Any other source, including an empty one, is written as a local machine transcript with its
  // evidence details. Limitations "partial" and "budget_limited" appear as "[partial
  // budget_limited]", while the texts and citations are JSON.
  return "（本地机器转写，覆盖：" + v.Coverage + "，限制：" + plainList(v.Limitations) + "，质量：" +
         plainList(v.Quality) + "，音频范围：" + jsonRanges(v.AudioRanges) + "，片段引用：" +
         jsonTexts(v.Citations) + "）" + jsonTexts(v.Texts);
}

std::string ocrText(const ImageLine& img) {
  return "（图片中本地OCR识别文字；text_only，来源质量：" + img.Role + "，覆盖：" + img.Coverage + "，限制：" +
         plainList(img.Limitations) + "，质量：" + plainList(img.Quality) + "，片段引用：" +
         jsonTexts(img.Citations) + "）" + jsonTexts(img.Texts);
}

std::string imageText(const Line& line, const ImageLine& img) {
  // An attached picture is announced with the message id. Recognised text, if there is any, comes
  // before that note.
  if (img.Native) {
    std::string text = img.Texts.empty() ? std::string() : ocrText(img);
    return text + "（本次请求附有该消息的已验证图片，质量未知、可能不完整，消息引用：" + line.ID + "）";
  }
  // Without a picture or recognised text, the line says outright that the content is unknown.
  if (img.Texts.empty()) return "（一条图片，图片文字未知；未理解图片语义）";
  return ocrText(img);
}

// Later assignments win: image text replaces voice text, and either replaces the base text,
// including the notice for a recalled message.
std::string lineText(const Line& line) {
  std::string text = baseText(line);
  if (line.Voice) text = voiceText(*line.Voice);
  if (line.Image) text = imageText(line, *line.Image);
  return text;
}

}  // namespace

void writeLines(std::string& out, const std::vector<Line>& lines) {
  for (const Line& line : lines) {
    // A zero time drops the whole bracket, leaving "对方：在吗".
    if (!line.At.is_zero()) out += "[" + formatLocalTime(line.At) + "] ";
    out += line.Self ? "我" : "对方";
    out += "：";
    out += lineText(line);
    out += '\n';
  }
}

}  // namespace quornell::generate
