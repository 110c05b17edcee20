// What the runtime check needs of the operating system beyond files: the system's build version, which
// the "apple-vision" backend folds into its definition hash. Only macOS has it; elsewhere the tool is
// missing and the query fails.
#pragma once

#include <string>

#include "shared/base/context.h"
#include "shared/base/error.h"

namespace quornell::ocr {

class SystemInfo {
 public:
  virtual ~SystemInfo() = default;
  // The untrimmed output of the build-version query, or why it could not be run.
  virtual base::Result<std::string> BuildVersion(const base::Context& ctx) = 0;
};

// Runs `tool` with "-buildVersion" (by default /usr/bin/sw_vers). Thread-safe.
class SwVers : public SystemInfo {
 public:
  explicit SwVers(std::string tool = "/usr/bin/sw_vers") : tool_(std::move(tool)) {}
  base::Result<std::string> BuildVersion(const base::Context& ctx) override;

 private:
  std::string tool_;
};

// The process-wide SwVers at its standard path.
SystemInfo& DefaultSystemInfo();

}  // namespace quornell::ocr
