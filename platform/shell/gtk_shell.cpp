#include "platform/shell/gtk_shell.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <malloc.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <span>
#include <utility>

#include "icons/icons.hpp"
#include "support/log.hpp"

namespace qmr::shell {
namespace {

[[noreturn]] void die(const std::string& message) {
  std::string line = message + "\n";
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
  std::_Exit(1);
}

std::string errno_text(int err) { return std::strerror(err); }

Result<std::filesystem::path> data_dir_for(const std::string& identifier) {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::filesystem::path(xdg) / identifier;
  std::string home;
  if (const char* h = std::getenv("HOME"); h != nullptr && h[0] == '/') {
    home = h;
  } else if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir && pw->pw_dir[0] == '/') {
    home = pw->pw_dir;
  }
  if (home.empty()) return fail("dossier personnel introuvable : impossible de situer les données de l'application");
  return std::filesystem::path(home) / ".local" / "share" / identifier;
}

// A private directory for files the desktop must read by path (the tray icon).
Result<std::filesystem::path> runtime_dir_for(const std::string& identifier) {
  std::filesystem::path dir = std::filesystem::path(g_get_user_runtime_dir()) / identifier;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return fail("dossier d'exécution " + dir.string() + " : " + errno_text(errno));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
    return fail("dossier d'exécution " + dir.string() + " : pas à nous");
  ::chmod(dir.c_str(), 0700);
  return dir;
}

Result<void> write_private_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  std::string tmp = path.string() + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(tmp + " : " + errno_text(errno));
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return fail(tmp + " : " + errno_text(err));
    }
    off += static_cast<size_t>(n);
  }
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(path.string() + " : " + errno_text(err));
  }
  return success();
}

Result<void> check_png(const std::vector<std::uint8_t>& png) {
  GError* err = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", &err);
  if (loader == nullptr) {
    std::string text = err ? err->message : "png";
    g_clear_error(&err);
    return fail(text);
  }
  bool ok = gdk_pixbuf_loader_write(loader, png.data(), png.size(), &err) && gdk_pixbuf_loader_close(loader, &err);
  if (!ok) {
    std::string text = err ? err->message : "image PNG invalide";
    g_clear_error(&err);
    gdk_pixbuf_loader_close(loader, nullptr);
    g_object_unref(loader);
    return fail(text);
  }
  bool decoded = gdk_pixbuf_loader_get_pixbuf(loader) != nullptr;
  g_object_unref(loader);
  if (!decoded) return fail("image PNG invalide");
  return success();
}

// The window draws without GPU compositing, yet three things would still set
// up OpenGL here, each loading Mesa's software driver and libLLVM (~15 MB of
// the tree, 30-odd llvmpipe threads): GDK's GLX visuals when the display
// opens, WebKit's probe of the DMA-BUF renderer, and WebKit's search for the
// GPU's render node through an EGL display when it starts a web process. Each
// has its switch; they are read once, before any thread of ours runs, and
// what the user set stays. The web process itself always creates an EGL
// display in WebKitGTK 2.50 (it aborts without one), so Mesa stays there.
void keep_gl_out_of_this_process() {
  g_setenv("GDK_GL", "disable", FALSE);
  g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
  // The node EGL would have named: the first one there is. Without a GPU
  // there is none and nothing opens it (no DMA-BUF renderer, no WebGL).
  std::string node = "/dev/dri/renderD128";
  if (GDir* dir = g_dir_open("/dev/dri", 0, nullptr)) {
    std::set<std::string> nodes;
    while (const char* name = g_dir_read_name(dir))
      if (g_str_has_prefix(name, "renderD")) nodes.insert(std::string("/dev/dri/") + name);
    g_dir_close(dir);
    if (!nodes.empty()) node = *nodes.begin();
  }
  g_setenv("WEBKIT_WEB_RENDER_DEVICE_FILE", node.c_str(), FALSE);
}

void invoke_on_main(std::function<void()> f) {
  auto* heap = new std::function<void()>(std::move(f));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

void eval_js(WebKitWebView* view, const std::string& script) {
  webkit_web_view_evaluate_javascript(
      view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer) {
        GError* err = nullptr;
        JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(src), res, &err);
        // A page that navigated away meanwhile has nothing to settle.
        g_clear_error(&err);
        if (v) g_object_unref(v);
      },
      nullptr);
}

class ShellImpl;

class WebWindow final : public Window {
 public:
  WebWindow(ShellImpl& shell, std::string label) : shell_(shell), label_(std::move(label)) {}
  const std::string& label() const override { return label_; }
  App& app() override;
  Result<void> show() override {
    if (!window_) return gone();
    gtk_widget_show(window_);
    return success();
  }
  Result<void> unminimize() override {
    if (!window_) return gone();
    gtk_window_deiconify(GTK_WINDOW(window_));
    return success();
  }
  Result<void> set_focus() override {
    if (!window_) return gone();
    gtk_window_present(GTK_WINDOW(window_));
    return success();
  }
  Result<void> hide() override {
    if (!window_) return gone();
    gtk_widget_hide(window_);
    return success();
  }
  Result<bool> is_visible() override {
    if (!window_) return fail(kGone);
    return static_cast<bool>(gtk_widget_get_visible(window_));
  }

  static constexpr const char* kGone = "la fenêtre n'existe plus";
  static Result<void> gone() { return fail(kGone); }

  ShellImpl& shell_;
  std::string label_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;  // none while released
  std::unique_ptr<Bridge> bridge;
  std::string page_url;
  // Counts the documents shown: an answer goes only to the page that asked.
  std::uint64_t page = 0;
  guint release_source = 0;  // the pending release of a hidden window's view
};

struct Tray {
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  TrayMenuHandler on_menu;
};

class ShellImpl final : public App, public GtkShell, public std::enable_shared_from_this<ShellImpl> {
 public:
  ShellImpl(ShellConfig config, std::shared_ptr<UrlOpener> opener, std::shared_ptr<LaunchAtLogin> autostart,
            RelaunchHook relaunch, SetupHook setup, WindowEventHandler window_handler,
            InvokeHandler invoke_handler)
      : config_(std::move(config)),
        opener_(std::move(opener)),
        autostart_(std::move(autostart)),
        relaunch_(std::move(relaunch)),
        setup_(std::move(setup)),
        window_handler_(std::move(window_handler)),
        invoke_handler_(std::move(invoke_handler)) {}

  // Only tests drop a shell before the process ends. Its windows go with it,
  // so that none of their pages, still loading, calls back into what is freed.
  ~ShellImpl() override {
    for (auto& [label, w] : windows_) {
      if (w->release_source != 0) g_source_remove(w->release_source);
      w->release_source = 0;
      if (w->view_ != nullptr) {
        g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(w->view_), w.get());
        g_signal_handlers_disconnect_by_data(w->view_, w.get());
      }
      if (w->window_ != nullptr) {
        g_signal_handlers_disconnect_by_data(w->window_, w.get());
        gtk_widget_destroy(w->window_);
      }
      w->view_ = nullptr;
      w->window_ = nullptr;
    }
  }

  // ------------------------------------------------------------ GtkShell
  std::shared_ptr<App> app() override { return shared_from_this(); }

  int run(AppEventHandler on_event) override {
    on_event_ = std::move(on_event);
    // Overlay scrollbars animate on software GL for seconds after each load
    // (~27 % against ~18 % of a core in the first seconds, measured).
    g_setenv("GTK_OVERLAY_SCROLLING", "0", FALSE);
    keep_gl_out_of_this_process();
    // WebKit's watch of the system's memory reads /proc/meminfo one byte per
    // read() every 5 s (some 9,000 reads a minute) for the benefit of a page
    // that holds a few MB; WebKitMemoryPressureSettings only spaces the web
    // process's own check, not this one. Off, the web process's check goes too.
    g_setenv("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1", FALSE);
    gtk_app_ = gtk_application_new(config_.identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS);
    g_signal_connect(gtk_app_, "activate", G_CALLBACK(+[](GtkApplication*, gpointer self) {
                       static_cast<ShellImpl*>(self)->on_activate();
                     }),
                     this);
    loop_running_ = true;
    // The agent takes no options: GApplication sees no arguments.
    int status = g_application_run(G_APPLICATION(gtk_app_), 0, nullptr);
    loop_running_ = false;
    if (started_) {
      AppEvent exit(AppEventKind::Exit, exit_code_);
      if (on_event_) on_event_(*this, exit);
    }
    cleanup_before_exit();
    if (restart_requested_) exec_again();
    if (exit_code_) return *exit_code_;
    return status;
  }

  // ------------------------------------------------------------ App
  Result<void> emit(std::string_view event, const std::string& payload) override {
    std::weak_ptr<ShellImpl> weak = shared_from_this();
    invoke_on_main([weak, event = std::string(event), payload] {
      auto self = weak.lock();
      if (!self) return;
      for (auto& [label, w] : self->windows_) {
        if (!w->view_) continue;
        // A page that already shows this payload is not woken for nothing.
        if (auto script = w->bridge->event_script(event, payload)) eval_js(w->view_, *script);
      }
    });
    return success();
  }

  // A page is sent no payload it already has (Bridge::event_script).
  bool drops_repeats() const override { return true; }

  Result<std::filesystem::path> app_data_dir() override { return data_dir_for(config_.identifier); }

  std::shared_ptr<Window> get_window(std::string_view label) override {
    auto it = windows_.find(std::string(label));
    if (it == windows_.end() || it->second->window_ == nullptr) return nullptr;
    return it->second;
  }

  bool has_tray(std::string_view id) override {
    auto it = trays_.find(std::string(id));
    return it != trays_.end() && it->second.indicator != nullptr && G_IS_OBJECT(it->second.indicator);
  }

  Result<void> build_tray(TraySpec spec) override {
    if (auto r = check_png(spec.png); !r.ok()) return r;
    if (!tray_dir_) {
      auto dir = runtime_dir_for(config_.identifier);
      if (!dir.ok()) return fail(dir.error());
      tray_dir_ = dir.value();
    }
    // The folder is the indicator's icon theme path. The indicator names the
    // symbolic image, which hosts recolour to the panel's text colour; the
    // PNG beside it is its regular variant, for hosts that want one.
    std::string icon_name = "tray-" + spec.id;
    std::string symbolic_name = icon_name + "-symbolic";
    const std::pair<std::filesystem::path, std::span<const std::uint8_t>> files[] = {
        {*tray_dir_ / (icon_name + ".png"), spec.png},
        {*tray_dir_ / (symbolic_name + ".svg"), tray_icon_symbolic_svg()},
    };
    for (const auto& [file, bytes] : files) {
      if (written_icons_.count(file.string())) continue;
      if (auto r = write_private_file(file, bytes); !r.ok()) return r;
      written_icons_.insert(file.string());
    }

    Tray tray;
    tray.on_menu = std::move(spec.on_menu);
    std::string indicator_id = config_.identifier + "." + spec.id;
    tray.indicator = app_indicator_new_with_path(indicator_id.c_str(), symbolic_name.c_str(),
                                                 APP_INDICATOR_CATEGORY_APPLICATION_STATUS, tray_dir_->c_str());
    if (tray.indicator == nullptr) return fail("création de l'icône de la barre des menus impossible");
    // AppIndicator has no tooltip; its title is what hosts show instead.
    const std::string& title = spec.tooltip ? *spec.tooltip : config_.product_name;
    app_indicator_set_title(tray.indicator, title.c_str());

    tray.menu = gtk_menu_new();
    g_object_ref_sink(tray.menu);
    for (const auto& item : spec.menu) {
      GtkWidget* w = gtk_menu_item_new_with_label(item.text.c_str());
      gtk_widget_set_sensitive(w, item.enabled);
      g_object_set_data_full(G_OBJECT(w), "qmr-item-id", g_strdup(item.id.c_str()), g_free);
      g_object_set_data_full(G_OBJECT(w), "qmr-tray-id", g_strdup(spec.id.c_str()), g_free);
      g_signal_connect(w, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer self) {
                         static_cast<ShellImpl*>(self)->on_tray_item(GTK_WIDGET(mi));
                       }),
                       this);
      gtk_menu_shell_append(GTK_MENU_SHELL(tray.menu), w);
    }
    gtk_widget_show_all(tray.menu);
    app_indicator_set_menu(tray.indicator, GTK_MENU(tray.menu));
    app_indicator_set_status(tray.indicator, APP_INDICATOR_STATUS_ACTIVE);

    remove_tray(spec.id);
    trays_[spec.id] = std::move(tray);
    return success();
  }

  void remove_tray(std::string_view id) override {
    auto it = trays_.find(std::string(id));
    if (it == trays_.end()) return;
    Tray t = std::move(it->second);
    trays_.erase(it);
    drop_tray(t);
  }

  Result<void> exit(int code) override {
    if (!loop_running_ || gtk_app_ == nullptr) return fail("la boucle d'événements ne tourne plus");
    std::weak_ptr<ShellImpl> weak = shared_from_this();
    invoke_on_main([weak, code] {
      if (auto self = weak.lock()) self->request_exit(code);
    });
    return success();
  }

  void cleanup_before_exit() override {
    auto trays = std::move(trays_);
    trays_.clear();
    for (auto& [id, t] : trays) drop_tray(t);
  }

  void restart() override {
    std::weak_ptr<ShellImpl> weak = shared_from_this();
    invoke_on_main([weak] {
      auto self = weak.lock();
      if (!self) return;
      self->restart_requested_ = true;
      if (self->gtk_app_) g_application_quit(G_APPLICATION(self->gtk_app_));
    });
  }

  std::shared_ptr<LaunchAtLogin> autostart() override { return autostart_; }
  std::shared_ptr<UrlOpener> opener() override { return opener_; }
  void run_on_main(std::function<void()> f) override { invoke_on_main(std::move(f)); }

  // ------------------------------------------------------------ event loop
  void on_activate() {
    if (started_) {
      AppEvent reopen(AppEventKind::Reopen);
      if (on_event_) on_event_(*this, reopen);
      return;
    }
    started_ = true;
    create_context();
    for (const auto& wc : config_.windows) {
      if (auto r = create_window(wc); !r.ok()) die("Failed to setup app: " + r.error());
    }
    if (setup_) {
      auto r = setup_(shared_from_this());
      if (!r.ok()) die("Failed to setup app: error encountered during setup hook: " + r.error());
    }
    AppEvent ready(AppEventKind::Ready);
    if (on_event_) on_event_(*this, ready);
  }

 private:
  void request_exit(std::optional<int> code) {
    AppEvent ev(AppEventKind::ExitRequested, code);
    if (on_event_) on_event_(*this, ev);
    if (ev.exit_prevented()) return;
    if (code) exit_code_ = code;
    if (gtk_app_) g_application_quit(G_APPLICATION(gtk_app_));
  }

  void create_context() {
    // Ephemeral: the web view writes no cache or storage under the user's home.
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
    context_ = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(
        context_, std::string(kScheme).c_str(),
        [](WebKitURISchemeRequest* req, gpointer self) { static_cast<ShellImpl*>(self)->serve(req); }, this,
        nullptr);
    WebKitSecurityManager* sec = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(sec, std::string(kScheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, std::string(kScheme).c_str());
  }

  void serve(WebKitURISchemeRequest* req) {
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(req);
    const char* uri = webkit_uri_scheme_request_get_uri(req);
    std::optional<ServedAsset> asset;
    if (owns_view(view) && uri != nullptr && is_own_page(uri) && config_.assets) {
      const char* path = webkit_uri_scheme_request_get_path(req);
      asset = serve_asset(config_.assets, path ? path : "");
    }
    if (!asset) {
      GError* e = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "introuvable : %s", uri ? uri : "");
      webkit_uri_scheme_request_finish_error(req, e);
      g_error_free(e);
      return;
    }
    const std::string content_type(asset->content_type);
    auto* body = new std::vector<std::uint8_t>(std::move(asset->body));
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(resp, 200, "OK");
    webkit_uri_scheme_response_set_content_type(resp, content_type.c_str());
    // Once headers are set WebKit takes the type from them only: without
    // Content-Type here the script is refused (nosniff).
    SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(h, "Content-Type", content_type.c_str());
    soup_message_headers_append(h, "X-Content-Type-Options", "nosniff");
    soup_message_headers_append(h, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(resp, h);
    webkit_uri_scheme_request_finish_with_response(req, resp);
    g_object_unref(resp);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  bool owns_view(WebKitWebView* view) const {
    for (const auto& [label, w] : windows_)
      if (w->view_ == view) return true;
    return false;
  }

  WebWindow* window_of_view(WebKitWebView* view) {
    for (auto& [label, w] : windows_)
      if (w->view_ == view) return w.get();
    return nullptr;
  }

  Result<void> create_window(const WindowConfig& wc) {
    if (auto it = windows_.find(wc.label); it != windows_.end() && it->second->window_ != nullptr)
      return fail("une fenêtre « " + wc.label + " » existe déjà");
    auto w = std::make_shared<WebWindow>(*this, wc.label);
    w->bridge = std::make_unique<Bridge>(config_.permissions, invoke_handler_);
    w->bridge->set_page_sink([raw = w.get()](const std::string& script) {
      if (raw->view_) eval_js(raw->view_, script);
    });
    w->page_url = std::string(kOrigin) + "/" + wc.page;

    GtkWidget* win = gtk_application_window_new(gtk_app_);
    w->window_ = win;
    gtk_window_set_title(GTK_WINDOW(win), wc.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(win), wc.width, wc.height);
    gtk_window_set_resizable(GTK_WINDOW(win), wc.resizable);
    GdkGeometry geo{};
    geo.min_width = wc.min_width;
    geo.min_height = wc.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &geo, GDK_HINT_MIN_SIZE);
    set_icon(GTK_WINDOW(win));
    if (auto r = create_view(*w); !r.ok()) {
      gtk_widget_destroy(win);
      return r;
    }
    g_signal_connect(win, "delete-event", G_CALLBACK(on_delete_event), w.get());
    g_signal_connect(win, "destroy", G_CALLBACK(on_destroy), w.get());
    g_signal_connect(win, "hide", G_CALLBACK(on_window_hidden), w.get());
    g_signal_connect(win, "show", G_CALLBACK(on_window_shown), w.get());
    windows_[wc.label] = w;

    if (wc.visible) {
      gtk_widget_show(win);
      if (wc.focused) gtk_window_present(GTK_WINDOW(win));
    }
    return success();
  }

  // The window's web view with the page bridge, loading the window's page.
  Result<void> create_view(WebWindow& w) {
    if (context_ == nullptr) create_context();
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    std::string signal = "script-message-received::" + std::string(kMessageHandler);
    g_signal_connect(ucm, signal.c_str(), G_CALLBACK(on_script_message), &w);
    if (!webkit_user_content_manager_register_script_message_handler(ucm, std::string(kMessageHandler).c_str())) {
      g_object_unref(ucm);
      return fail("pont de la page indisponible");
    }
    std::string script(bridge_script());
    WebKitUserScript* us = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, us);
    webkit_user_script_unref(us);

    w.view_ = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", ucm, nullptr));
    g_object_unref(ucm);
    WebKitSettings* s = webkit_web_view_get_settings(w.view_);
    webkit_settings_set_enable_developer_extras(s, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(s, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(s, FALSE);
    // Measured under Xvfb (page shown, web and network processes included):
    // without GPU compositing the tree's PSS drops from ~330 to ~230 MB and
    // the first seconds after load from ~18 % to ~2 % of a core; idle is
    // ~0.2 % either way. The page has nothing that needs compositing.
    webkit_settings_set_hardware_acceleration_policy(s, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
#ifndef NDEBUG
    webkit_settings_set_enable_write_console_messages_to_stdout(s, TRUE);
#endif
    if (std::getenv("QMR_CONSOLE_TO_STDOUT")) webkit_settings_set_enable_write_console_messages_to_stdout(s, TRUE);
    g_signal_connect(w.view_, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(w.view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent ev, gpointer p) {
                       // A new document starts without listeners.
                       if (ev != WEBKIT_LOAD_COMMITTED) return;
                       auto* w = static_cast<WebWindow*>(p);
                       ++w->page;
                       w->bridge->reset_listeners();
                     }),
                     &w);
    gtk_container_add(GTK_CONTAINER(w.window_), GTK_WIDGET(w.view_));
    webkit_web_view_load_uri(w.view_, w.page_url.c_str());
    gtk_widget_show(GTK_WIDGET(w.view_));
    return success();
  }

  // Drops the view of a hidden window: its page goes, and the web process
  // with it, until the window is shown again; the last view takes the web
  // context and its network process along.
  void release_view(WebWindow& w) {
    if (w.view_ == nullptr) return;
    GtkWidget* view = GTK_WIDGET(w.view_);
    w.view_ = nullptr;
    ++w.page;
    w.bridge->reset_listeners();
    gtk_widget_destroy(view);
    // With no view left, the web context goes too, and WebKit's network
    // process with it (~13 MB of the tree, 10 MB of it anonymous). Its data
    // is ephemeral: a new context on the next show starts from the same
    // nothing.
    bool any_view = false;
    for (const auto& [label, other] : windows_) any_view = any_view || other->view_ != nullptr;
    if (!any_view && context_ != nullptr) {
      g_object_unref(context_);
      context_ = nullptr;
    }
    // What the page's side of WebKit held here goes back to the system.
    malloc_trim(0);
  }

  static void on_window_hidden(GtkWidget*, gpointer p) {
    auto* w = static_cast<WebWindow*>(p);
    const auto& after = w->shell_.config_.release_hidden_view_after;
    if (!after || w->release_source != 0 || w->view_ == nullptr) return;
    w->release_source = g_timeout_add(
        static_cast<guint>(std::max<std::chrono::milliseconds::rep>(after->count(), 0)),
        +[](gpointer p) -> gboolean {
          auto* w = static_cast<WebWindow*>(p);
          w->release_source = 0;
          if (w->window_ != nullptr && !gtk_widget_get_visible(w->window_)) w->shell_.release_view(*w);
          return G_SOURCE_REMOVE;
        },
        w);
  }

  static void on_window_shown(GtkWidget*, gpointer p) {
    auto* w = static_cast<WebWindow*>(p);
    if (w->release_source != 0) {
      g_source_remove(w->release_source);
      w->release_source = 0;
    }
    // Built while the window maps: the page starts loading at once.
    if (w->view_ == nullptr && w->window_ != nullptr) (void)w->shell_.create_view(*w);
  }

  void set_icon(GtkWindow* win) {
    const auto& icon = config_.window_icon;
    if (icon.width <= 0 || icon.height <= 0 ||
        icon.rgba.size() != static_cast<size_t>(icon.width) * static_cast<size_t>(icon.height) * 4)
      return;
    GdkPixbuf* pb = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height,
                                             icon.width * 4, nullptr, nullptr);
    gtk_window_set_icon(win, pb);
    g_object_unref(pb);
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (uri == nullptr || !is_own_page(uri)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    return FALSE;
  }

  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer p) {
    auto* w = static_cast<WebWindow*>(p);
    if (w->view_ == nullptr) return;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (!jsc_value_is_string(value)) return;
    char* text = jsc_value_to_string(value);
    std::string message = text ? text : "";
    g_free(text);
    // Only our own page may talk to the agent: any page shown in the view
    // can reach the message handler.
    const char* uri = webkit_web_view_get_uri(w->view_);
    if (uri == nullptr) return;
    auto msg = parse_bridge_message(message);
    if (!msg) return;
    if (w->shell_.trace_commands_ && is_own_page(uri)) log_line("[shell] commande : " + Json(msg->cmd).dump(-1, ' ', true, Json::error_handler_t::replace));
    std::uint64_t id = msg->id;
    std::weak_ptr<ShellImpl> weak = w->shell_.shared_from_this();
    std::string label = w->label_;
    const std::uint64_t page = w->page;
    const bool trace = w->shell_.trace_commands_;
    Responder::Sink answer = [weak, label, id, page, trace](bool ok, std::string json) {
      if (trace && !ok) log_line("[shell] refus : " + json);
      invoke_on_main([weak, label, id, page, ok, json = std::move(json)] {
        auto self = weak.lock();
        if (!self) return;
        auto it = self->windows_.find(label);
        // A page that has gone since it asked (reloaded, or its view
        // released) gets no answer: the next one counts its calls afresh.
        if (it == self->windows_.end() || it->second->view_ == nullptr || it->second->page != page) return;
        eval_js(it->second->view_, settle_script(id, ok, json));
      });
    };
    w->bridge->on_message(uri, w->label_, message, w->shell_.shared_from_this(), std::move(answer));
  }

  static gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer p) {
    auto* w = static_cast<WebWindow*>(p);
    WindowEvent ev(WindowEventKind::CloseRequested);
    if (w->shell_.window_handler_) w->shell_.window_handler_(*w, ev);
    return ev.close_prevented() ? TRUE : FALSE;
  }

  static void on_destroy(GtkWidget*, gpointer p) {
    auto* w = static_cast<WebWindow*>(p);
    ShellImpl& shell = w->shell_;
    if (w->release_source != 0) {
      g_source_remove(w->release_source);
      w->release_source = 0;
    }
    // The entry stays (GTK may still hold `w` as signal data); a destroyed
    // window is simply not found any more.
    w->window_ = nullptr;
    w->view_ = nullptr;
    WindowEvent ev(WindowEventKind::Destroyed);
    if (shell.window_handler_) shell.window_handler_(*w, ev);
    bool any_left = false;
    for (const auto& [label, other] : shell.windows_) any_left = any_left || other->window_ != nullptr;
    if (!any_left && shell.loop_running_) {
      // The last window is gone: the application ends unless told otherwise.
      AppEvent exit_ev(AppEventKind::ExitRequested);
      if (shell.on_event_) shell.on_event_(shell, exit_ev);
      if (exit_ev.exit_prevented()) {
        g_application_hold(G_APPLICATION(shell.gtk_app_));
      } else {
        g_application_quit(G_APPLICATION(shell.gtk_app_));
      }
    }
  }

  void on_tray_item(GtkWidget* item) {
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "qmr-item-id"));
    const char* tray_id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "qmr-tray-id"));
    if (id == nullptr || tray_id == nullptr) return;
    auto it = trays_.find(tray_id);
    if (it == trays_.end() || !it->second.on_menu) return;
    TrayMenuHandler handler = it->second.on_menu;
    handler(*this, MenuEvent{id});
  }

  static void drop_tray(Tray& t) {
    if (t.indicator) {
      app_indicator_set_status(t.indicator, APP_INDICATOR_STATUS_PASSIVE);
      g_object_unref(t.indicator);
      t.indicator = nullptr;
    }
    if (t.menu) {
      gtk_widget_destroy(t.menu);
      g_object_unref(t.menu);
      t.menu = nullptr;
    }
  }

  [[noreturn]] void exec_again() {
    if (gtk_app_) {
      if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(gtk_app_))) {
        // Give the bus name back before the new image asks for it.
        g_dbus_connection_flush_sync(bus, nullptr, nullptr);
        g_dbus_connection_close_sync(bus, nullptr, nullptr);
      }
    }
    if (!relaunch_) die("relance impossible : aucune relance enregistrée");
    auto r = relaunch_();
    die("relance impossible : " + (r.ok() ? std::string("retour inattendu") : r.error()));
  }

  friend class WebWindow;

  ShellConfig config_;
  std::shared_ptr<UrlOpener> opener_;
  std::shared_ptr<LaunchAtLogin> autostart_;
  RelaunchHook relaunch_;
  SetupHook setup_;
  WindowEventHandler window_handler_;
  InvokeHandler invoke_handler_;
  AppEventHandler on_event_;

  GtkApplication* gtk_app_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  std::map<std::string, std::shared_ptr<WebWindow>> windows_;
  std::map<std::string, Tray> trays_;
  std::optional<std::filesystem::path> tray_dir_;
  std::set<std::string> written_icons_;
  std::atomic<bool> loop_running_{false};
  bool started_ = false;
  bool restart_requested_ = false;
  // Development aid: each command name of the page goes to the log.
  const bool trace_commands_ = std::getenv("QMR_TRACE_COMMANDS") != nullptr;
  std::optional<int> exit_code_;
};

App& WebWindow::app() { return shell_; }

}  // namespace

Builder& Builder::url_opener(std::shared_ptr<UrlOpener> opener) {
  opener_ = std::move(opener);
  return *this;
}
Builder& Builder::launch_at_login(std::shared_ptr<LaunchAtLogin> autostart) {
  autostart_ = std::move(autostart);
  return *this;
}
Builder& Builder::relaunch(RelaunchHook hook) {
  relaunch_ = std::move(hook);
  return *this;
}
Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}
Builder& Builder::on_window_event(WindowEventHandler handler) {
  window_handler_ = std::move(handler);
  return *this;
}
Builder& Builder::invoke_handler(InvokeHandler handler) {
  invoke_handler_ = std::move(handler);
  return *this;
}

Result<std::shared_ptr<GtkShell>> Builder::build(ShellConfig config) {
  if (!g_application_id_is_valid(config.identifier.c_str()))
    return fail("identifiant d'application invalide : " + config.identifier);
  if (!config.assets) return fail("aucune table de fichiers pour la page");
  std::shared_ptr<GtkShell> shell = std::make_shared<ShellImpl>(std::move(config), std::move(opener_),
                                                                std::move(autostart_), std::move(relaunch_),
                                                                std::move(setup_),
                                                                std::move(window_handler_), std::move(invoke_handler_));
  return shell;
}

}  // namespace qmr::shell
