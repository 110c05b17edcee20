// The acknowledgement skip rule: recognises chat messages that are bare acknowledgements ("好的", "ok",
// "谢谢", an emoji) and need no answer, without asking a model.
//
// A text counts as an acknowledgement when its key (see core) is empty or exactly one of the fixed
// acknowledgement words. Words are not combined: "好的谢谢" is no acknowledgement, while the two messages
// "好的" and "谢谢" together are. Pure functions without state; safe from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace quornell::decide {

// True when every text is an acknowledgement; true for an empty list. The draft pipeline asks this only
// for an automatic request whose pending lines are all non-blank text, passing them in pending order.
bool Skip(std::span<const std::string> texts);

// True when the key of `text` is empty or one of the acknowledgement words.
bool SkipOne(std::string_view text);

// The normalised key of a text: bracket emoji codes such as "[微笑]" (an opening "[", 1 to 8 characters
// other than brackets and white space, a closing "]") removed from the left without overlaps; then only
// letters and decimal digits kept, each by its simple lower-case mapping. White space, punctuation,
// symbols (emoji included), marks and other numerics are dropped.
std::string core(std::string_view text);

}  // namespace quornell::decide
