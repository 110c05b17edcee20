// The draft prompt: turns one context pack into the system text and the user text of a draft request.
//
// The system text is the fixed drafting instructions, followed by an addendum on voice transcripts when a
// pending, recent or related line carries voice text, one on recognised image text when such a line
// carries image text, and one on attached pictures when the pack carries native images. The user text is
// the pack in labelled sections: profile, summary, the user's past replies, cross-conversation examples,
// related history, recent chat, the manual-drafting note, the pending messages and the current time.
// Both texts are Chinese. Times are written in the machine's local zone as "2025-03-07 09:05".
//
// Pure functions: nothing is changed, nothing fails; safe from any thread (the local zone is read from the
// process environment).
#pragma once

#include <string>
#include <vector>

#include "assistant/internal/contextpack/pack.h"
#include "shared/base/time.h"

namespace quornell::generate {

struct Prompt {
  std::string System;
  std::string User;
};

Prompt BuildPrompt(base::Time now, const contextpack::Pack& pack);

// The system text alone: the instructions and the addenda the pack calls for.
std::string systemText(const contextpack::Pack& pack);

// Appends one text line per chat line, in order: "[<time>] <speaker>：<text>\n", or "<speaker>：<text>\n"
// for a line without a time; the speaker is "我" for the user's own line and "对方" otherwise. The text
// tells recalled and non-text messages, voice transcripts and recognised image text apart. An empty list
// appends nothing. Also used by the summary prompt.
void writeLines(std::string& out, const std::vector<contextpack::Line>& lines);

// "YYYY-MM-DD HH:MM", 24-hour and zero-padded, in the local zone.
std::string formatLocalTime(base::Time t);

}  // namespace quornell::generate
