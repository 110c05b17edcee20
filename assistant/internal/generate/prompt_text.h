// The fixed texts of the draft prompt (internal to the prompt builder).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quornell::generate::prompt_text {

extern const std::string_view kInstructions;
// Each addendum begins with a line break and is appended directly to the text before it.
extern const std::string_view kVoiceAddendum;
extern const std::string_view kImageTextAddendum;
extern const std::string_view kNativeImageAddendum;

extern const std::string_view kCrossHeader;
extern const std::string_view kManualNote;  // one line, ending with a line break

// The items with `sep` between them.
std::string join(const std::vector<std::string>& items, std::string_view sep);

}  // namespace quornell::generate::prompt_text
