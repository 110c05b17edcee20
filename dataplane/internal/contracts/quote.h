// A short text as error messages cite it: in double quotes, with quotes, backslashes and control bytes
// escaped, so that an odd id or word stays visible and on one line.
#pragma once

#include <string>
#include <string_view>

namespace quornell::contracts {

// `s` in double quotes; '"' and '\' get a backslash, line feed, carriage return and tab read \n, \r and
// \t, every other control byte (and DEL) \xNN in lower-case hex. All other bytes pass unchanged.
std::string QuoteText(std::string_view s);

}  // namespace quornell::contracts
