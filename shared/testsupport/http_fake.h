// Test support: a fake HTTP service written in Python (under testing/) run as a child of the test, with its
// script set and its recorded requests read over its control paths ("/_fake/script", "/_fake/requests").
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "shared/base/http.h"
#include "shared/base/json.h"
#include "shared/base/text.h"
#include "shared/testsupport/python_peer.h"
#include "shared/testsupport/source_dir.h"

namespace quornell::testsupport {

class HttpFake {
 public:
  // `script` is the fake's path below the source tree; `script_key` names the member its script
  // document carries the answers in.
  HttpFake(std::string_view script, std::string script_key) : script_key_(std::move(script_key)) {
    auto path = source_path(script);
    if (!path) {
      ADD_FAILURE() << path.error().message();
      return;
    }
    auto peer = PythonPeer::start({.script = *path});
    if (!peer) {
      ADD_FAILURE() << peer.error().message();
      return;
    }
    peer_ = std::move(*peer);
    url_ = "http://127.0.0.1:" + peer_->ready().substr(6);
  }

  const std::string& url() const { return url_; }
  // Stops the service: later requests find nobody listening.
  void stop() { peer_.reset(); }

  // Sets the answers: {"<path>": STEP or [STEP, ...], ...}.
  void script(const base::Json& routes) {
    std::string body = base::write_canonical(base::Json{{script_key_, routes}});
    base::HttpRequest req;
    req.url = url_ + "/_fake/script";
    req.body = base::memory_body(body);
    auto resp = http_.send(base::Context::background(), req);
    ASSERT_EQ(resp.code, 200);
  }

  // The recorded service requests, in arrival order.
  base::Json requests() const {
    base::HttpRequest req;
    req.method = "GET";
    req.url = url_ + "/_fake/requests";
    auto resp = http_.send(base::Context::background(), req);
    EXPECT_EQ(resp.code, 200);
    return base::Json::parse(resp.body);
  }

  // The value of a recorded request's header, "" when absent.
  static std::string header(const base::Json& request, std::string_view name) {
    for (const auto& h : request["headers"]) {
      if (base::lower(h[0].get<std::string>()) == base::lower(name)) return h[1].get<std::string>();
    }
    return "";
  }

 private:
  std::string script_key_;
  std::unique_ptr<PythonPeer> peer_;
  std::string url_;
  base::HttpClient http_{{.timeout = std::chrono::seconds(20)}};
};

}  // namespace quornell::testsupport
