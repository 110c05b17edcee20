/*
 * Turns JSON text into a World and keeps the last result for one file. The small readers at the
 * top return nothing on a missing or mistyped value, and the section readers built on them decide
 * whether that drops the entry or just leaves a field absent. parse_world runs these readers over
 * one parsed document and finally moves the document into the result. Scene::current compares a
 * fresh file stamp with the stored one under the mutex, and reads and parses again only when they
 * differ.
 */
#include "shared/scene/scene.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "shared/localsocket/wire.h"

namespace quornell::scene {
namespace {

using base::Json;

const Json* member(const Json& obj, std::string_view key) { return base::find_member(obj, key); }

std::optional<Rect> rect(const Json* v) {
  if (!v || !v->is_object()) return std::nullopt;
  double parts[4];
  const char* keys[4] = {"x", "y", "w", "h"};
  for (int i = 0; i < 4; ++i) {
    const Json* p = member(*v, keys[i]);
    auto n = p ? localsocket::wireNumber(*p) : std::nullopt;
    if (!n) return std::nullopt;
    parts[i] = *n;
  }
  return Rect{parts[0], parts[1], parts[2], parts[3]};
}

std::optional<int64_t> integer(const Json* v) {
  if (!v || !v->is_number_integer()) return std::nullopt;  // unsigned literals count as integers too
  // Without this test a value such as 9223372036854775808 would pass as an integer and come out
  // negative from the signed conversion.
  if (v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(INT64_MAX)) return std::nullopt;
  return v->get<int64_t>();
}

// The array member `key` of `doc`, or an empty array.
const Json& array(const Json& doc, std::string_view key) {
  // Static, because the function returns a reference that callers iterate over after it has
  // returned.
  static const Json empty = Json::array();
  const Json* v = member(doc, key);
  return v && v->is_array() ? *v : empty;
}

std::vector<App> apps(const Json& doc) {
  std::vector<App> out;
  for (const Json& e : array(doc, "apps")) {
    const Json* bundle = member(e, "bundle");
    auto pid = integer(member(e, "pid"));
    if (bundle && bundle->is_string() && pid) out.push_back({bundle->get<std::string>(), *pid});
  }
  return out;
}

std::vector<Screen> screens(const Json& doc) {
  std::vector<Screen> out;
  for (const Json& e : array(doc, "screens")) {
    auto frame = rect(member(e, "frame"));
    if (!frame) continue;
    // A "visible" that is present but malformed falls back to the frame just as a missing one
    // does.
    out.push_back({*frame, rect(member(e, "visible")).value_or(*frame)});
  }
  return out;
}

Window window(const Json& e) {
  Window w;
  w.pid = integer(member(e, "pid"));
  if (const Json* n = member(e, "number")) w.number = localsocket::wireUInt(*n);
  w.layer = integer(member(e, "layer"));
  w.bounds = rect(member(e, "bounds"));
  if (const Json* a = member(e, "alpha")) w.alpha = localsocket::wireNumber(*a);
  if (const Json* n = member(e, "name"); n && n->is_string()) w.name = n->get<std::string>();
  return w;
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

}  // namespace

double World::primary_height() const { return screens.empty() ? 0 : screens.front().frame.height; }

std::vector<App> World::apps_with_bundle(std::string_view bundle) const {
  std::vector<App> out;
  for (const App& a : apps) {
    if (a.bundle == bundle) out.push_back(a);
  }
  return out;
}

World parse_world(std::string_view text) {
  World world;
  auto doc = base::parse_strict(text);
  if (!doc || !doc->is_object()) return world;
  if (const Json* f = member(*doc, "frontmost"); f && f->is_string()) world.frontmost = f->get<std::string>();
  world.apps = apps(*doc);
  world.screens = screens(*doc);
  for (const Json& e : array(*doc, "windows")) {
    if (e.is_object()) world.windows.push_back(window(e));
  }
  if (const Json* p = member(*doc, "permission")) world.permission = localsocket::wireBool(*p).value_or(false);
  // Moved last: the pointers and references used above point into the document, and the sections
  // have copied what they need by now.
  world.document = std::move(*doc);
  return world;
}

Scene::Scene(std::string path) : path_(std::move(path)) {}

// A mutex cannot be moved, so only the path is taken over. The new scene starts with nothing
// cached and reads the file on its first current().
Scene::Scene(Scene&& other) noexcept : path_(std::move(other.path_)) {}

std::optional<Scene> Scene::from_env() {
  const char* path = std::getenv(std::string(kSceneEnv).c_str());
  if (!path || !*path) return std::nullopt;
  return Scene(path);
}

Scene::Stamp Scene::stamp() const {
  struct stat st {};
  // A failed stat gives the default stamp. Two failures in a row compare equal, so a missing file
  // yields one cached empty world until it appears.
  if (::stat(path_.c_str(), &st) != 0) return {};
  return Stamp{true,
               st.st_dev,
               st.st_ino,
               st.st_size,
               int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
               int64_t(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

std::shared_ptr<const World> Scene::current() {
  // Taken before the read: if the file changes in between, the stored stamp is the older one and
  // the next call reads again. Taken afterwards, a new stamp could stay attached to old text.
  Stamp now = stamp();
  std::lock_guard lock(mu_);
  if (seen_ && *seen_ == now && world_) return world_;
  std::optional<std::string> text = now.exists ? read_file(path_) : std::nullopt;
  world_ = std::make_shared<const World>(text ? parse_world(*text) : World{});
  seen_ = now;
  return world_;
}

}  // namespace quornell::scene
