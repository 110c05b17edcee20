// The contact description of a conversation or plan for the draft prompt.
#pragma once

#include <string>

namespace quornell::config {

// Four texts, stored as given.
struct Profile {
  std::string relation;
  std::string purpose;
  std::string tone;
  std::string taboo;
  bool operator==(const Profile&) const = default;
};

}  // namespace quornell::config
