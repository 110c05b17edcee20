// The media configuration of the data service and its revisioned view, as the control protocol carries
// them. Decoding is strict: exactly the known keys, no nulls, `version` 1, `audio` present, and for the
// view a `revision` above 0.
#pragma once

#include <cstdint>
#include <string_view>

#include "shared/base/error.h"
#include "shared/base/json.h"

namespace quornell::domain {

struct MediaEnabled {
  bool audio = false;
  bool image = false;  // written only when true
};

struct MediaConfig {
  int64_t version = 0;
  MediaEnabled enabled;
};

struct MediaConfigView {
  int64_t version = 0;
  MediaEnabled enabled;
  int64_t revision = 0;
};

base::Result<MediaConfig> DecodeMediaConfig(std::string_view text);
base::Result<MediaConfigView> DecodeMediaConfigView(std::string_view text);
// The same decoding of a value already read (for records nested in a reply): its compact text is read
// again by the strict rules.
base::Result<MediaConfigView> MediaConfigViewFromJson(const base::Json& value);

base::Json ToJson(const MediaConfig& c);
base::Json ToJson(const MediaConfigView& v);

}  // namespace quornell::domain
