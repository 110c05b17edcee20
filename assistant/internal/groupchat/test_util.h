// Helpers of the group-chat tests: a pinned local zone, local wall times, golden files.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <string>

#include "shared/base/time.h"

namespace quornell::groupchat::testing {

// The zone of the tests that read local time: UTC+8 without daylight saving unless told otherwise.
inline void PinZone(const char* tz = "CST-8") {
  ::setenv("TZ", tz, 1);
  ::tzset();
}

// "2026-03-02 17:59:50" in the local zone.
inline base::Time LocalTime(const std::string& text) {
  std::tm tm{};
  std::istringstream in(text);
  in >> std::get_time(&tm, "%Y-%m-%d %H:%M:%S");
  EXPECT_FALSE(in.fail()) << text;
  tm.tm_isdst = -1;
  return base::Time::from_unix(std::mktime(&tm)).local();
}

// Golden files live in testdata/ beside this file. QUORNELL_UPDATE_GOLDEN=1 rewrites them from the
// current output (review the diff before keeping it).
inline std::filesystem::path GoldenDir() {
  if (const char* src = std::getenv("QUORNELL_SOURCE_DIR")) {
    return std::filesystem::path(src) / "assistant/internal/groupchat/testdata";
  }
  return std::filesystem::path(__FILE__).parent_path() / "testdata";
}

inline void ExpectGolden(const std::string& name, const std::string& got) {
  const std::filesystem::path path = GoldenDir() / name;
  if (const char* update = std::getenv("QUORNELL_UPDATE_GOLDEN"); update && std::string(update) == "1") {
    std::ofstream(path, std::ios::binary) << got;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in.good()) << "missing golden file " << path;
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(got, want.str()) << "golden file " << path;
}

}  // namespace quornell::groupchat::testing
