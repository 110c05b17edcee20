// The desktop of this machine: GTK 3, a WebKitGTK web view and an indicator in the tray.
//
// GTK is used on the thread that runs run() only. Calls from other threads are posted to the main
// context; the ones that answer something wait for the interface thread's answer.
#include <cairo.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <poll.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

#include "dataplane/ui/platform/desktop.h"
#include "shared/base/files.h"
#include "shared/base/process.h"

namespace quornell::uiplatform {

namespace {

// Set once by openSystemDesktop before it hands out the desktop. Until then it is the default id,
// which matches no running thread, so a call would be posted rather than run at once.
std::thread::id interfaceThread;

// Runs `fn` on the interface thread: at once when that is this thread, else from its event loop.
void onInterfaceThread(std::function<void()> fn) {
  // Running directly matters for callers that wait: a posted call could not run while its own
  // thread is blocked waiting for it.
  if (std::this_thread::get_id() == interfaceThread) {
    fn();
    return;
  }
  // GLib carries one untyped pointer, so the function moves to the heap. The source's destroy
  // callback deletes it once the source is removed.
  auto* heap = new std::function<void()>(std::move(fn));
  // This is the priority of ordinary events. The usual idle priority would let a busy interface
  // hold the call back.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        // Removing the source makes the call happen once and triggers the destroy callback that
        // frees the function.
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Returns what `fn` gives on the interface thread. From another thread this blocks until the main
// loop gets to the call, so the loop must be running or about to run; on the interface thread the
// answer is there before get() is reached.
template <class T>
T onInterfaceThreadAndWait(std::function<T()> fn) {
  // std::function needs a copyable callable and a promise can only be moved, so the lambda holds
  // it through a shared pointer.
  auto promise = std::make_shared<std::promise<T>>();
  std::future<T> answer = promise->get_future();
  onInterfaceThread([promise, fn = std::move(fn)] { promise->set_value(fn()); });
  return answer.get();
}

// Drains both pipes of a finished or finishing child into `output` (standard output first).
void readAll(int fd, std::string* output) {
  // Reads one descriptor until end of file or an error other than an interrupted read. With a null
  // `output` the bytes are read and dropped.
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    // The limit is tested before appending, so the text can pass 1 MiB by less than one buffer: at
    // 1048575 bytes a full read still brings it to 1052671. Later bytes are read but dropped, so
    // that the child does not stall on a full pipe.
    if (output && output->size() < (1 << 20)) output->append(buf, static_cast<size_t>(n));
  }
}

// Runs a program and waits for it; a failure names the program and its exit status.
base::Status runTool(const std::vector<std::string>& argv, std::string* output) {
  // `argv` must have at least the program's name. It is looked up in /usr/bin only, not through
  // PATH: {"xdg-open", "/data"} runs /usr/bin/xdg-open with the single argument /data.
  base::SpawnOptions options;
  options.path = "/usr/bin/" + argv[0];
  options.args.assign(argv.begin() + 1, argv.end());
  options.inherit_env = true;
  options.in = base::Stdio::kNull;
  options.out = base::Stdio::kPipe;
  options.err = base::Stdio::kPipe;
  auto child = base::Child::spawn(options);
  if (!child) return base::fail(child.error());
  readAll((*child)->stdout_fd(), output);
  readAll((*child)->stderr_fd(), output);
  // The pipes are read before waiting, because a child blocked on a full pipe would never exit.
  auto status = (*child)->wait();
  if (!status) return base::fail(status.error());
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
    // A child ended by a signal has no exit status, so it is reported the way shells do, as 128
    // plus the signal: signal 9 gives 137.
    int code = WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
    return base::fail(argv[0] + ": exit status " + std::to_string(code));
  }
  return base::ok();
}

// The window, view, tray and visible_ belong to the interface thread. The public methods reach
// them through the helpers above, while the static callbacks are already called there by GTK and
// WebKit.
class GtkDesktop final : public Desktop {
 public:
  // rmdir removes only an empty folder, so the current icon goes first. An empty iconDir_ means
  // that no icon was ever stored.
  ~GtkDesktop() override {
    if (!iconDir_.empty()) {
      if (!iconPath_.empty()) ::unlink(iconPath_.c_str());
      ::rmdir(iconDir_.c_str());
    }
  }

  base::Status openAddress(const std::string& address) override { return runTool({"xdg-open", address}, nullptr); }
  base::Status openFolder(const std::string& path) override { return runTool({"xdg-open", path}, nullptr); }
  base::Status openTerminal(const std::string& command, std::string* output) override {
    // Cleared before the start, so a program that cannot be started leaves no text of an earlier
    // call behind.
    if (output) output->clear();
    return runTool(terminalArgv(command), output);
  }

  // Cancelling is not an error: it gives an empty string, as does a choice that has no local file
  // name.
  base::Result<std::string> chooseFolder(const std::string& title) override {
    return onInterfaceThreadAndWait<std::string>([this, title] {
      GtkWidget* dialog = gtk_file_chooser_dialog_new(title.c_str(), window_ ? GTK_WINDOW(window_) : nullptr,
                                                      GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "取消",
                                                      GTK_RESPONSE_CANCEL, "选择", GTK_RESPONSE_ACCEPT, nullptr);
      gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(dialog), TRUE);
      gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
      std::string chosen;
      // gtk_dialog_run keeps a nested main loop going until the dialog is answered, so calls
      // posted by other threads still run while it is open.
      if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
        if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
          chosen = name;
          g_free(name);
        }
      }
      gtk_widget_destroy(dialog);
      return chosen;
    });
  }

  base::Status createWindow(const WindowOptions& options, std::function<bool()> onClose) override {
    // Stored before the window exists, so that onDelete finds the handler from the first close
    // request on.
    onClose_ = std::move(onClose);
    return onInterfaceThreadAndWait<base::Status>([this, options]() -> base::Status {
      window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
      gtk_window_set_title(GTK_WINDOW(window_), options.title.c_str());
      gtk_window_set_default_size(GTK_WINDOW(window_), options.width, options.height);
      // GDK_HINT_MIN_SIZE makes GTK read the two minimum fields only; the zeros in the rest of the
      // structure set no limits.
      GdkGeometry hints{};
      hints.min_width = options.minWidth;
      hints.min_height = options.minHeight;
      gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
      gtk_window_set_resizable(GTK_WINDOW(window_), TRUE);
      // The page's address carries the bridge's token: the view keeps its cache, cookies and local storage
      // in memory only, so no file ever holds the token or anything else of the page.
      WebKitWebContext* context = webkit_web_context_new_ephemeral();
      view_ = webkit_web_view_new_with_context(context);
      // The view holds its own reference to the context, so this one can be given up here.
      g_object_unref(context);
      gtk_container_add(GTK_CONTAINER(window_), view_);
      // GTK keeps `this` as a plain pointer, so the desktop must live as long as the window can
      // still send the signal.
      g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkDesktop::onDelete), this);
      webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view_), options.url.c_str());
      gtk_widget_show_all(window_);
      visible_ = true;
      return base::ok();
    });
  }

  void showWindow() override {
    // Returns without waiting when called from another thread. windowVisible goes through the same
    // loop and reports visible_, which follows show, hide and close; minimising the window does
    // not change it.
    onInterfaceThread([this] {
      if (!window_) return;
      gtk_widget_show_all(window_);
      // Showing a minimised window does not restore it, so it is deiconified before being brought
      // to the front.
      gtk_window_deiconify(GTK_WINDOW(window_));
      gtk_window_present(GTK_WINDOW(window_));
      visible_ = true;
    });
  }
  void hideWindow() override {
    onInterfaceThread([this] {
      if (!window_) return;
      gtk_widget_hide(window_);
      visible_ = false;
    });
  }
  bool windowVisible() const override {
    return onInterfaceThreadAndWait<bool>([this] { return visible_; });
  }
  void closeWindow() override {
    onInterfaceThread([this] {
      // Acts like the window's close button: GTK sends a delete-event, so onDelete and the close
      // handler decide here too.
      if (window_) gtk_window_close(GTK_WINDOW(window_));
    });
  }

  base::Result<std::string> snapshot() override {
    // The lambda captures nothing, so it converts to the plain function pointer that askView
    // takes. The same holds for pageText.
    return askView("no window to take a snapshot of", [](WebKitWebView* view, gpointer answer) {
      webkit_web_view_get_snapshot(view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                                   &GtkDesktop::onSnapshot, answer);
    });
  }

  base::Result<std::string> pageText() override {
    return askView("no window to read the page of", [](WebKitWebView* view, gpointer answer) {
      // A page without a body yet yields an empty string, which counts as an answer and not as an
      // error.
      static constexpr char kScript[] = "document.body ? document.body.innerText : ''";
      webkit_web_view_evaluate_javascript(view, kScript, -1, nullptr, nullptr, nullptr, &GtkDesktop::onPageText,
                                          answer);
    });
  }

  void setTray(const TrayView& view, std::function<void(const std::string&)> onItem,
               std::function<void()> onActivate) override {
    onInterfaceThread([this, view, onItem = std::move(onItem), onActivate = std::move(onActivate)] {
      // Handlers are replaced even when the menu stays the same. Menu items look onItem_ up when
      // clicked, so an unchanged menu uses the new handler as well.
      onItem_ = onItem;
      onActivate_ = onActivate;
      applyTray(view);
    });
  }

  base::Status run() override {
    // Must be called on the thread that called openSystemDesktop. It blocks until gtk_main_quit,
    // and calls posted by other threads are carried out inside it.
    gtk_main();
    return base::ok();
  }
  void quit() override {
    onInterfaceThread([] { gtk_main_quit(); });
  }

 private:
  static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkDesktop*>(data);
    // TRUE stops GTK's default handling, which would destroy the window. Without a handler, or
    // when it returns true, the window is destroyed and the main loop ends.
    if (self->onClose_ && !self->onClose_()) return TRUE;  // the handler keeps (and hides) the window
    self->visible_ = false;
    gtk_main_quit();
    return FALSE;
  }

  using Answer = std::shared_ptr<std::promise<base::Result<std::string>>>;

  // Starts an asynchronous request of the web view on the interface thread and waits for its answer. `start`
  // hands `answer` (a heap-held promise) to its callback, which takes it over with `taken`; `missing` is the
  // error when there is no window.
  base::Result<std::string> askView(const char* missing, void (*start)(WebKitWebView* view, gpointer answer)) {
    // Must be called from a thread other than the interface thread: WebKit delivers the answer
    // through the main loop, which the wait at the end would block.
    auto promise = std::make_shared<std::promise<base::Result<std::string>>>();
    auto answer = promise->get_future();
    onInterfaceThread([this, promise, missing, start] {
      if (!view_) {
        promise->set_value(base::fail(missing));
        return;
      }
      // WebKit passes only a raw pointer along, so a copy of the shared promise goes on the heap.
      // It keeps the promise alive until the callback has set the answer.
      start(WEBKIT_WEB_VIEW(view_), new Answer(promise));
    });
    return answer.get();
  }
  // Call it once for each answer: the returned pointer deletes the heap copy on whichever path the
  // callback leaves.
  static std::unique_ptr<Answer> taken(gpointer answer) { return std::unique_ptr<Answer>(static_cast<Answer*>(answer)); }
  // The message of `error` (freed here), or `fallback` without one.
  static std::string errorText(GError* error, const char* fallback) {
    // GLib may report a failure without details, hence the fallback. After this call the caller's
    // `error` pointer is no longer valid.
    if (!error) return fallback;
    std::string why = error->message;
    g_error_free(error);
    return why;
  }

  static void onSnapshot(GObject* source, GAsyncResult* result, gpointer data) {
    auto promise = taken(data);
    GError* error = nullptr;
    cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (!surface) {
      (*promise)->set_value(base::fail("snapshot: " + errorText(error, "no image")));
      return;
    }
    std::string png;
    // Cairo hands over the PNG in pieces, which are appended to `png` in memory, so the image
    // never passes through a file.
    cairo_surface_write_to_png_stream(
        surface,
        [](void* closure, const unsigned char* bytes, unsigned int length) -> cairo_status_t {
          static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(bytes), length);
          return CAIRO_STATUS_SUCCESS;
        },
        &png);
    cairo_surface_destroy(surface);
    (*promise)->set_value(std::move(png));
  }

  static void onPageText(GObject* source, GAsyncResult* result, gpointer data) {
    auto promise = taken(data);
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (!value) {
      (*promise)->set_value(base::fail("page text: " + errorText(error, "no value")));
      return;
    }
    // Only a real string is accepted; converting any value would turn undefined into the text
    // "undefined". The result is a copy of its own, so it outlives the value released next.
    char* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
    g_object_unref(value);
    if (!text) {
      (*promise)->set_value(base::fail("page text: not a text"));
      return;
    }
    std::string out(text);
    g_free(text);
    (*promise)->set_value(std::move(out));
  }

  static void onMenuItem(GtkMenuItem* item, gpointer data) {
    auto* self = static_cast<GtkDesktop*>(data);
    // This is the label applyTray attached to the item. The handler learns nothing else, so two
    // items with equal text cannot be told apart.
    const char* text = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "quornell-text"));
    if (self->onItem_ && text) self->onItem_(text);
  }

  // Writes the icon where the indicator can read it: a private folder of this process.
  std::string storeIcon(const std::string& png) {
    // Made at the first icon. iconDir_ is set only after mkdtemp succeeds, so a failure is tried
    // again with the next icon.
    if (iconDir_.empty()) {
      const char* runtime = std::getenv("XDG_RUNTIME_DIR");
      std::string pattern = std::string(runtime && *runtime ? runtime : "/tmp") + "/quornell-tray-XXXXXX";
      // mkdtemp replaces the six X's in place, so `pattern` holds the real folder name afterwards.
      if (!::mkdtemp(pattern.data())) return {};
      iconDir_ = pattern;
    }
    // A new name for every icon: the indicator reloads only when the name changes.
    std::string path = iconDir_ + "/icon-" + std::to_string(++iconSerial_) + ".png";
    if (!base::atomic_write(path, png, {.mode = 0600, .sync = false, .sync_dir = false})) return {};
    // The former icon goes only after the new one is written, so a failed write leaves it in
    // place. The destructor then has a single icon to remove.
    if (!iconPath_.empty()) ::unlink(iconPath_.c_str());
    iconPath_ = path;
    return path;
  }

  void applyTray(const TrayView& view) {
    if (!indicator_) {
      indicator_ = app_indicator_new("quornell-settings", "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
      // A new indicator is passive, which hides it, until it is set active.
      app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    }
    if (view.iconChanged && !view.iconPng.empty()) {
      std::string path = storeIcon(view.iconPng);
      // An empty path means that the icon could not be stored; the indicator then keeps the one it
      // has.
      if (!path.empty()) app_indicator_set_icon_full(indicator_, path.c_str(), "Quornell");
    }
    app_indicator_set_title(indicator_, view.tooltip.c_str());
    // The menu is rebuilt only when its items differ, so a new icon or tooltip alone leaves it as
    // it is.
    if (view.items != items_) {
      GtkWidget* menu = gtk_menu_new();
      GtkWidget* activate = nullptr;
      for (const TrayItem& entry : view.items) {
        GtkWidget* item = entry.separator ? gtk_separator_menu_item_new()
                                          : gtk_menu_item_new_with_label(entry.text.c_str());
        if (!entry.separator) {
          // The item owns this copy and frees it when destroyed, because the menu outlives the
          // `view` passed in.
          g_object_set_data_full(G_OBJECT(item), "quornell-text", g_strdup(entry.text.c_str()), g_free);
          gtk_widget_set_sensitive(item, entry.enabled);
          g_signal_connect(item, "activate", G_CALLBACK(&GtkDesktop::onMenuItem), this);
          // With a disabled item, a separator and then two enabled items, the third entry is
          // taken.
          if (!activate && entry.enabled) activate = item;
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
      }
      // GTK widgets start hidden, so the menu's items would not appear without this.
      gtk_widget_show_all(menu);
      app_indicator_set_menu(indicator_, GTK_MENU(menu));
      // The indicator has no click of its own: a middle click on the icon activates the first enabled
      // item (the one that shows the window).
      if (activate) app_indicator_set_secondary_activate_target(indicator_, activate);
      items_ = view.items;
    }
  }

  GtkWidget* window_ = nullptr;
  GtkWidget* view_ = nullptr;
  bool visible_ = false;
  std::function<bool()> onClose_;
  AppIndicator* indicator_ = nullptr;
  std::vector<TrayItem> items_;
  std::function<void(const std::string&)> onItem_;
  std::function<void()> onActivate_;
  std::string iconDir_, iconPath_;
  unsigned iconSerial_ = 0;
};

}  // namespace

base::Result<std::unique_ptr<Desktop>> openSystemDesktop() {
  // Unlike gtk_init, this reports a missing display instead of ending the program, so the caller
  // can handle the failure.
  if (!gtk_init_check(nullptr, nullptr)) return base::fail("cannot open the display");
  // The calling thread becomes the interface thread, so run() has to be called from it too.
  interfaceThread = std::this_thread::get_id();
  return std::unique_ptr<Desktop>(std::make_unique<GtkDesktop>());
}

}  // namespace quornell::uiplatform
