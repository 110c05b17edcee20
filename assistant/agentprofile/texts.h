// The stored texts of the agent profile: four of its five files verbatim, the static part of
// "cordis.patch.yml", and the expected --dump-config output of this profile.
#pragma once

#include <string_view>

namespace quornell::agentprofile {

extern const std::string_view kStaticPatch;         // 2626 bytes
extern const std::string_view kCordisYml;           // 223 bytes
extern const std::string_view kPackageJson;         // 175 bytes
extern const std::string_view kPnpmWorkspace;       // 61 bytes
extern const std::string_view kNativeImagesPlugin;  // native-images.mjs
// The command line's dump of this profile at version 0.2.2-rc.5 with synthetic values: model
// "synthetic-model", a placeholder base URL, api "openai-completions", the plug-in at
// "file:///quornell-test/profiles/quornell-agent/native-images.mjs", the tool server at
// "/quornell-test/bin/quornell-mcp" with "--root" "/quornell-test/data". The comparison replaces those
// values before it compares (see CheckDumpAgainstProfile).
extern const std::string_view kGoldenDump;

}  // namespace quornell::agentprofile
