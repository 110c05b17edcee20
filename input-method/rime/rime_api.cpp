/*
 * Hands out librime's own function table, which the callers do not free.
 */
#include "input-method/rime/rime_api.h"

namespace quornell::im::rime {

RimeApi* liveRimeApi() { return rime_get_api(); }

}  // namespace quornell::im::rime
