#include "input-method/rime/engine.h"

#include <cstring>

#include "input-method/settings/settings_store.h"
#include "input-method/support/environment.h"

namespace quornell::im::rime {

RimeEngine::RimeEngine(RimeApi* api, support::Poster& main, support::LogSink& log, const base::Clock& clock)
    : api_(api), main_(main), log_(log), clock_(clock), alive_(std::make_shared<RimeEngine*>(this)) {}

RimeEngine::~RimeEngine() { shutdown(); }

const char* RimeEngine::keep(const std::string& text) { return cStrings_.emplace_back(text).c_str(); }

void RimeEngine::start(const Setup& setup, bool fullCheck) {
  if (initialized_) return;
  setupInfo_ = setup;
  RimeTraits traits = rimeStruct<RimeTraits>();
  traits.shared_data_dir = keep(setup.sharedDataDir);
  traits.user_data_dir = keep(setup.userDataDir);
  traits.distribution_name = keep("Quornell");
  traits.distribution_code_name = keep("quornell");
  traits.distribution_version = keep(setup.version);
  traits.app_name = keep("rime.quornell");
  traits.modules = nullptr;
  traits.min_log_level = 2;
  traits.log_dir = keep(setup.logDir);
  api_->setup(&traits);
  api_->set_notification_handler(&RimeEngine::notify, this);
  api_->initialize(&traits);
  initialized_ = true;
  const char* version = api_->get_version();
  log_.line(std::string("rime_init version=") + (version != nullptr ? version : "?"));
  maintain(fullCheck);
}

void RimeEngine::redeploy(const Setup& setup) {
  if (initialized_) {
    maintain(true);
  } else {
    start(setup, true);
  }
}

bool RimeEngine::syncUserData() {
  if (!initialized_ || deploying_ || api_->is_maintenance_mode()) return false;
  ++sessionDrops_;  // the sync may end every session, even one it then refuses to start
  if (!api_->sync_user_data()) return false;
  deploying_ = true;
  deployStartMs_ = support::nowMs(clock_);
  return true;
}

bool RimeEngine::isReady() const { return initialized_ && !deploying_ && !api_->is_maintenance_mode(); }

bool RimeEngine::maintenanceActive() const { return initialized_ && (deploying_ || api_->is_maintenance_mode()); }

std::optional<int> RimeEngine::readPageSize(std::string_view schema) const {
  if (!initialized_ || deploying_ || api_->is_maintenance_mode()) return std::nullopt;
  if (!settings::validSchema(schema)) return std::nullopt;
  const std::string id(schema);
  ConfigHandle config(api_, ConfigHandle::Kind::schema, id.c_str());
  int value = 0;
  if (!config.getInt("menu/page_size", &value)) return std::nullopt;
  return value;
}

int RimeEngine::readFontPoint() const {
  constexpr int kDefault = 16;
  if (!initialized_) return kDefault;
  ConfigHandle config(api_, ConfigHandle::Kind::user, "quornell");
  int value = 0;
  if (!config.getInt("style/font_point", &value)) return kDefault;
  return value >= 10 && value <= 40 ? value : kDefault;
}

void RimeEngine::shutdown() {
  if (!initialized_) return;
  ++sessionDrops_;
  api_->join_maintenance_thread();
  api_->cleanup_all_sessions();
  api_->finalize();
  api_->set_notification_handler(nullptr, nullptr);
  initialized_ = false;
  optionHandlers.clear();
  log_.line("rime_finalize");
}

void RimeEngine::joinMaintenance() {
  if (initialized_) api_->join_maintenance_thread();
}

void RimeEngine::maintain(bool fullCheck) {
  deployStartMs_ = support::nowMs(clock_);
  if (api_->start_maintenance(fullCheck ? True : False)) {
    deploying_ = true;
    return;
  }
  finishRun(true);
  log_.line("rime_maintenance skipped");
}

void RimeEngine::finishRun(bool ok) {
  ++deployGeneration_;
  lastDeployOK_ = ok;
  // A copy: the handler may install another one while it runs.
  if (auto handler = onDeployFinished) handler(ok);
}

void RimeEngine::notify(void* context, SessionId sid, const char* type, const char* value) {
  // librime's thread: the engine is alive here (shutdown joins that thread before it clears the
  // handler), but only the main queue may touch its state.
  auto* engine = static_cast<RimeEngine*>(context);
  if (engine == nullptr) return;
  if (type != nullptr && std::strcmp(type, "schema") == 0) engine->schemaChanges_.fetch_add(1, std::memory_order_release);
  std::string t = type != nullptr ? type : "";
  std::string v = value != nullptr ? value : "";
  engine->main_.post([weak = std::weak_ptr<RimeEngine*>(engine->alive_), sid, t = std::move(t), v = std::move(v)] {
    if (auto self = weak.lock()) (*self)->handleNotification(sid, t, v);
  });
}

void RimeEngine::handleNotification(SessionId sid, const std::string& type, const std::string& value) {
  if (type == "deploy") {
    if (value == "start") {
      deploying_ = true;
    } else if (value == "success" || value == "failure") {
      // librime sends this notice from its maintenance thread just before that thread returns, and
      // reports maintenance until it has: joined here, a key typed right after the deployment is not
      // turned away as if the deployment still ran.
      api_->join_maintenance_thread();
      deploying_ = false;
      const bool ok = value == "success";
      const auto ms = int64_t(support::nowMs(clock_) - deployStartMs_);
      log_.line("rime_deploy result=" + value + " ms=" + std::to_string(ms));
      finishRun(ok);
    }
  } else if (type == "option" && (value == "ascii_mode" || value == "!ascii_mode")) {
    // A copy: the handler may close its session, which removes the entry.
    if (auto it = optionHandlers.find(sid); it != optionHandlers.end() && it->second) {
      auto handler = it->second;
      handler(value);
    }
  }
}

}  // namespace quornell::im::rime
