// Test support: runs testing/fake_model.py (the stand-in model provider) on a loopback port, in a fresh
// private folder. Header-only; used by the tests of this folder alone.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shared/base/json.h"
#include "shared/testsupport/python_peer.h"
#include "shared/testsupport/source_dir.h"
#include "shared/testsupport/temp_dir.h"

namespace quornell::generate::testing {

class FakeModel {
 public:
  // Starts the fake with `script` (JSON text, see fake_model.py).
  explicit FakeModel(const std::string& script) {
    SetScript(script);
    Spawn();
  }

  // "http://127.0.0.1:<port>".
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Replaces the script; every sequence starts again from its first step.
  void SetScript(const std::string& script) { testsupport::replace_file(dir_.file("script.json"), script); }

  // The recorded requests, in arrival order: {"method", "path", "headers": [[name, value]...],
  // "bodyBytes", "body", "json"}.
  std::vector<base::Json> Requests() const { return testsupport::read_json_lines(dir_.file("requests.jsonl")); }

 private:
  void Spawn() {
    ASSERT_TRUE(dir_.ok()) << dir_.error();
    auto prog = testsupport::source_path("testing/fake_model.py");
    ASSERT_TRUE(prog) << prog.error().message();
    auto peer = testsupport::PythonPeer::start(
        {.script = *prog, .args = {"--script", dir_.file("script.json"), "--record", dir_.file("requests.jsonl")}});
    ASSERT_TRUE(peer) << peer.error().message();
    peer_ = std::move(*peer);
    // "ready <port>"
    ASSERT_TRUE(peer_->ready().starts_with("ready ")) << peer_->ready();
    port_ = std::atoi(peer_->ready().c_str() + 6);
  }

  testsupport::TempDir dir_{"fake-model-"};
  std::unique_ptr<testsupport::PythonPeer> peer_;  // stopped before the folder goes
  int port_ = 0;
};

}  // namespace quornell::generate::testing
