#include "platform/shell/gtk_shell.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <utility>

#include "icons/icons.hpp"
#include "platform/shell/frame_channel.hpp"
#include "platform/shell/window_protocol.hpp"
#include "support/log.hpp"

namespace qmr::shell {
namespace {

// A window's process ends within milliseconds of its socket closing; one
// still there after this is not going to.
constexpr guint kHostExitGraceSeconds = 3;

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

namespace wp = window_protocol;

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

class ShellImpl;

// The agent's side of a window: the window itself, with its web view, lives
// in a process of its own (window_host.cpp), started when the window is to
// show and ended once it has been hidden long enough, so that the web engine
// costs nothing while the agent waits in the tray. The window's visibility
// is what the agent last asked for.
class WebWindow final : public Window {
 public:
  WebWindow(ShellImpl& shell, WindowConfig config) : shell_(shell), config_(std::move(config)) {}
  const std::string& label() const override { return config_.label; }
  App& app() override;
  Result<void> show() override;
  Result<void> unminimize() override;
  Result<void> set_focus() override;
  Result<void> hide() override;
  Result<bool> is_visible() override {
    if (destroyed_) return fail(kGone);
    return visible_;
  }

  static constexpr const char* kGone = "la fenêtre n'existe plus";
  static Result<void> gone() { return fail(kGone); }

  ShellImpl& shell_;
  WindowConfig config_;
  std::unique_ptr<Bridge> bridge;
  bool destroyed_ = false;
  bool visible_ = false;
  // The window's process and the socket to it; none while released.
  std::unique_ptr<FrameChannel> channel_;
  // The process itself, for ending it: a pidfd names that one process even
  // once it has been reaped (-1 where the kernel has none).
  int host_pidfd = -1;
  bool host_shown_ = false;  // the process was told to show the window
  // The document shown, numbered across processes: an answer goes only to
  // the page that asked.
  std::uint64_t page = 0;
  guint release_source = 0;  // the pending release of a hidden window's process
  guint show_source = 0;     // the first show, once the setup has run
  // Where the window was when it last hid: a window process started later
  // puts its window there again.
  struct Place {
    int x = 0, y = 0, width = 0, height = 0;
  };
  std::optional<Place> place;

  void send(std::string frame);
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

  // Only tests drop a shell before the process ends. Its windows' processes
  // go with it, and nothing of theirs calls back into what is freed.
  ~ShellImpl() override {
    for (auto& [label, w] : windows_) {
      for (guint* source : {&w->release_source, &w->show_source}) {
        if (*source != 0) g_source_remove(*source);
        *source = 0;
      }
      w->channel_.reset();
      if (w->host_pidfd >= 0) ::close(w->host_pidfd);
    }
  }

  // ------------------------------------------------------------ GtkShell
  std::shared_ptr<App> app() override { return shared_from_this(); }

  int run(AppEventHandler on_event) override {
    on_event_ = std::move(on_event);
    // GDK's GLX visuals would load Mesa's software driver and libLLVM (tens
    // of MB) for a tray menu that draws with cairo.
    g_setenv("GDK_GL", "disable", FALSE);
    gtk_app_ = gtk_application_new(config_.identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS);
    g_signal_connect(gtk_app_, "activate", G_CALLBACK(+[](GtkApplication*, gpointer self) {
                       static_cast<ShellImpl*>(self)->on_activate();
                     }),
                     this);
    // The windows' processes start now, loading WebKit while this one
    // registers on the session bus.
    for (const auto& wc : config_.windows) {
      if (auto r = create_window(wc); !r.ok()) die("Failed to setup app: " + r.error());
    }
    // A second instance only activates the first: its windows' processes
    // end at once, before they start a web process of their own. (Run would
    // register the same way; a failure is left to it.)
    if (g_application_register(G_APPLICATION(gtk_app_), nullptr, nullptr) &&
        g_application_get_is_remote(G_APPLICATION(gtk_app_))) {
      for (auto& [label, w] : windows_) stop_host(*w, true);
    }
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
  // Emits reach the pages in the order they were made, from whatever thread:
  // the core hands them over in the order of its changes, and a later state
  // must never be overtaken by an earlier one. (Run at once when made on the
  // main thread, one would overtake those other threads queued before it.)
  Result<void> emit(std::string_view event, const std::string& payload) override {
    {
      std::lock_guard lock(emits_mutex_);
      emits_.emplace_back(std::string(event), payload);
      if (emits_scheduled_) return success();
      emits_scheduled_ = true;
    }
    std::weak_ptr<ShellImpl> weak = shared_from_this();
    auto* task = new std::weak_ptr<ShellImpl>(std::move(weak));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        +[](gpointer p) -> gboolean {
          if (auto self = static_cast<std::weak_ptr<ShellImpl>*>(p)->lock()) self->deliver_emits();
          return G_SOURCE_REMOVE;
        },
        task, +[](gpointer p) { delete static_cast<std::weak_ptr<ShellImpl>*>(p); });
    return success();
  }

  void deliver_emits() {
    std::deque<std::pair<std::string, std::string>> due;
    {
      std::lock_guard lock(emits_mutex_);
      due.swap(emits_);
      emits_scheduled_ = false;
    }
    for (const auto& [event, payload] : due) {
      for (auto& [label, w] : windows_) {
        if (!w->channel_) continue;
        // A page that already shows this payload is not woken for nothing.
        if (auto script = w->bridge->event_script(event, payload))
          w->send(FrameWriter(wp::kEval).u64(w->page).str(*script).take());
      }
    }
  }

  // A page is sent no payload it already has (Bridge::event_script).
  bool drops_repeats() const override { return true; }

  Result<std::filesystem::path> app_data_dir() override { return data_dir_for(config_.identifier); }

  std::shared_ptr<Window> get_window(std::string_view label) override {
    auto it = windows_.find(std::string(label));
    if (it == windows_.end() || it->second->destroyed_) return nullptr;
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
    // The windows live in other processes: the application is held until
    // it is asked to end.
    g_application_hold(G_APPLICATION(gtk_app_));
    if (setup_) {
      auto r = setup_(shared_from_this());
      if (!r.ok()) die("Failed to setup app: error encountered during setup hook: " + r.error());
    }
    AppEvent ready(AppEventKind::Ready);
    if (on_event_) on_event_(*this, ready);
  }

 private:
  friend class WebWindow;

  void request_exit(std::optional<int> code) {
    AppEvent ev(AppEventKind::ExitRequested, code);
    if (on_event_) on_event_(*this, ev);
    if (ev.exit_prevented()) return;
    if (code) exit_code_ = code;
    if (gtk_app_) g_application_quit(G_APPLICATION(gtk_app_));
  }

  Result<void> create_window(const WindowConfig& wc) {
    if (auto it = windows_.find(wc.label); it != windows_.end() && !it->second->destroyed_)
      return fail("une fenêtre « " + wc.label + " » existe déjà");
    auto w = std::make_shared<WebWindow>(*this, wc);
    w->bridge = std::make_unique<Bridge>(config_.permissions, invoke_handler_);
    w->bridge->set_page_sink([raw = w.get()](const std::string& script) {
      raw->send(FrameWriter(wp::kEval).u64(raw->page).str(script).take());
    });
    windows_[wc.label] = w;
    if (wc.visible) {
      // The process starts now and loads the page meanwhile; the window
      // shows once the setup is done, unless it hid the window.
      w->visible_ = true;
      if (auto r = start_host(*w); !r.ok()) return r;
      w->show_source = g_idle_add(
          +[](gpointer p) -> gboolean {
            auto* w = static_cast<WebWindow*>(p);
            w->show_source = 0;
            if (w->visible_ && w->channel_ && !w->host_shown_) {
              w->host_shown_ = true;
              w->send(FrameWriter(wp::kShow).boolean(w->config_.focused).take());
            }
            return G_SOURCE_REMOVE;
          },
          w.get());
    }
    return success();
  }

  // Starts the window's process: this executable again, handed one end of a
  // socket pair, told to build the window hidden and to load its page.
  Result<void> start_host(WebWindow& w) {
    if (w.channel_) return success();
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
      return fail("fenêtre « " + w.label() + " » : " + errno_text(errno));
    std::string target_fd = "3";
    gchar** env = g_environ_setenv(g_get_environ(), wp::kFdVariable, target_fd.c_str(), TRUE);
    // The running image, even when an update has replaced the file since:
    // both ends speak the same version.
    std::string file = "/proc/self/exe";
    std::string name = program_invocation_name;
    char* argv[] = {file.data(), name.data(), nullptr};
    gint source_fds[] = {pair[1]};
    gint target_fds[] = {3};
    GError* err = nullptr;
    GPid pid = 0;
    gboolean started = g_spawn_async_with_pipes_and_fds(
        nullptr, argv, env, GSpawnFlags(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_FILE_AND_ARGV_ZERO), nullptr, nullptr,
        -1, -1, -1, source_fds, target_fds, 1, &pid, nullptr, nullptr, nullptr, &err);
    g_strfreev(env);
    ::close(pair[1]);
    if (!started) {
      std::string why = err ? err->message : "?";
      g_clear_error(&err);
      ::close(pair[0]);
      log_line("[shell] fenêtre « " + w.label() + " » impossible à ouvrir : " + why);
      return fail("fenêtre « " + w.label() + " » impossible à ouvrir : " + why);
    }
    w.host_shown_ = false;
    WebWindow* raw = &w;
    w.channel_ = std::make_unique<FrameChannel>(
        pair[0], wp::kMaxFrameToAgent, [this, raw](std::string frame) { on_host_frame(*raw, frame); },
        [this, raw](const std::string& why) { on_host_gone(*raw, why); });
    // (Through syscall: glibc 2.36 declares its pidfd wrappers without C
    // linkage.)
    w.host_pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    // Reaped whenever it ends; the socket says when it has gone.
    g_child_watch_add(pid, +[](GPid pid, gint, gpointer) { g_spawn_close_pid(pid); }, nullptr);
    const auto& icon = config_.window_icon;
    const auto& wc = w.config_;
    std::string_view rgba(reinterpret_cast<const char*>(icon.rgba.data()), icon.rgba.size());
    w.send(FrameWriter(wp::kOpen)
               .str(wc.title)
               .str(std::string(kOrigin) + "/" + wc.page)
               .i32(wc.width)
               .i32(wc.height)
               .i32(wc.min_width)
               .i32(wc.min_height)
               .boolean(wc.resizable)
               .i32(icon.width)
               .i32(icon.height)
               .str(rgba)
               .u64(w.page)
               .boolean(w.place.has_value())
               .i32(w.place ? w.place->x : 0)
               .i32(w.place ? w.place->y : 0)
               .i32(w.place ? w.place->width : 0)
               .i32(w.place ? w.place->height : 0)
               .take());
    return success();
  }

  // The window's process goes: its page with it. The next show starts
  // another, which loads the page anew (the page asks for its state then).
  // Closing our end is the process's signal to end; `now` ends it at once,
  // for a process with nothing to finish.
  void stop_host(WebWindow& w, bool now = false) {
    if (w.release_source != 0) {
      g_source_remove(w.release_source);
      w.release_source = 0;
    }
    w.channel_.reset();
    if (int pidfd = std::exchange(w.host_pidfd, -1); pidfd >= 0) {
      if (now) {
        (void)::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
        ::close(pidfd);
      } else {
        end_if_still_there(pidfd, w.label());
      }
    }
    w.host_shown_ = false;
    ++w.page;
    w.bridge->reset_listeners();
  }

  // A window's process that has not ended a while after its socket closed
  // is stuck somewhere (its display, a library): it is ended rather than
  // left holding its memory for the rest of the session.
  static void end_if_still_there(int pidfd, const std::string& label) {
    struct Pending {
      int pidfd;
      std::string label;
    };
    g_timeout_add_seconds_full(
        G_PRIORITY_DEFAULT, kHostExitGraceSeconds,
        +[](gpointer p) -> gboolean {
          auto* pending = static_cast<Pending*>(p);
          siginfo_t info{};
          // Still running: no exit to report, reaped or not.
          if (::waitid(P_PIDFD, static_cast<id_t>(pending->pidfd), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
              info.si_pid == 0 && ::syscall(SYS_pidfd_send_signal, pending->pidfd, SIGKILL, nullptr, 0) == 0)
            log_line("[shell] la fenêtre « " + pending->label + " » ne se fermait pas : elle est arrêtée");
          return G_SOURCE_REMOVE;
        },
        new Pending{pidfd, label},
        +[](gpointer p) {
          auto* pending = static_cast<Pending*>(p);
          ::close(pending->pidfd);
          delete pending;
        });
  }

  void on_host_stuck(WebWindow& w) {
    log_line("[shell] la fenêtre « " + w.label() + " » ne lit plus ce qui lui est envoyé : elle est fermée");
    w.visible_ = false;
    stop_host(w, true);
  }

  void on_host_gone(WebWindow& w, const std::string& why) {
    log_line("[shell] la fenêtre « " + w.label() + " » s'est fermée : " + why);
    // Shown again, it starts anew.
    w.visible_ = false;
    stop_host(w);
  }

  void on_host_frame(WebWindow& w, const std::string& frame) {
    FrameReader r(frame);
    bool well_formed = r.ok();
    switch (well_formed ? r.kind() : 0) {
      case wp::kCloseRequested:
        if (!(well_formed = r.done())) break;
        close_requested(w);
        return;
      case wp::kPlace: {
        WebWindow::Place place;
        place.x = r.i32();
        place.y = r.i32();
        place.width = r.i32();
        place.height = r.i32();
        if ((well_formed = r.done())) w.place = place;
        break;
      }
      case wp::kCommitted: {
        std::uint64_t page = r.u64();
        if ((well_formed = r.done() && page > w.page)) {
          // A new document starts without listeners.
          w.page = page;
          w.bridge->reset_listeners();
        }
        break;
      }
      case wp::kMessage: {
        std::uint64_t page = r.u64();
        std::string uri = r.str();
        std::string text = r.str();
        if ((well_formed = r.done()) && page == w.page) on_page_message(w, uri, text);
        break;
      }
      case wp::kAssetRequest: {
        std::uint64_t id = r.u64();
        std::string uri = r.str();
        std::string path = r.str();
        if (!(well_formed = r.done())) break;
        std::optional<ServedAsset> asset;
        if (is_own_page(uri) && config_.assets) asset = serve_asset(config_.assets, path);
        FrameWriter answer(wp::kAsset);
        answer.u64(id).boolean(asset.has_value());
        if (asset) {
          answer.str(asset->content_type)
              .str(std::string_view(reinterpret_cast<const char*>(asset->body.data()), asset->body.size()));
        } else {
          answer.str("").str("");
        }
        w.send(answer.take());
        break;
      }
      default: well_formed = false;
    }
    if (!well_formed) {
      log_line("[shell] la fenêtre « " + w.label() + " » a envoyé un message illisible");
      w.visible_ = false;
      stop_host(w);
    }
  }

  void on_page_message(WebWindow& w, const std::string& uri, const std::string& message) {
    auto msg = parse_bridge_message(message);
    if (!msg) return;
    if (trace_commands_ && is_own_page(uri))
      log_line("[shell] commande : " + Json(msg->cmd).dump(-1, ' ', true, Json::error_handler_t::replace));
    std::uint64_t id = msg->id;
    std::weak_ptr<ShellImpl> weak = shared_from_this();
    std::string label = w.label();
    const std::uint64_t page = w.page;
    const bool trace = trace_commands_;
    Responder::Sink answer = [weak, label, id, page, trace](bool ok, std::string json) {
      if (trace && !ok) log_line("[shell] refus : " + json);
      invoke_on_main([weak, label, id, page, ok, json = std::move(json)] {
        auto self = weak.lock();
        if (!self) return;
        auto it = self->windows_.find(label);
        // A page that has gone since it asked (reloaded, or its process
        // released) gets no answer: the next one counts its calls afresh.
        if (it == self->windows_.end() || !it->second->channel_ || it->second->page != page) return;
        it->second->send(FrameWriter(wp::kEval).u64(page).str(settle_script(id, ok, json)).take());
      });
    };
    w.bridge->on_message(uri, w.label(), message, shared_from_this(), std::move(answer));
  }

  void close_requested(WebWindow& w) {
    WindowEvent ev(WindowEventKind::CloseRequested);
    if (window_handler_) window_handler_(w, ev);
    if (ev.close_prevented() || w.destroyed_) return;
    destroy(w);
  }

  void destroy(WebWindow& w) {
    if (w.show_source != 0) g_source_remove(w.show_source);
    w.show_source = 0;
    stop_host(w);
    w.destroyed_ = true;
    w.visible_ = false;
    WindowEvent ev(WindowEventKind::Destroyed);
    if (window_handler_) window_handler_(w, ev);
    bool any_left = false;
    for (const auto& [label, other] : windows_) any_left = any_left || !other->destroyed_;
    if (!any_left && loop_running_) {
      // The last window is gone: the application ends unless told otherwise.
      AppEvent exit_ev(AppEventKind::ExitRequested);
      if (on_event_) on_event_(*this, exit_ev);
      if (!exit_ev.exit_prevented()) g_application_quit(G_APPLICATION(gtk_app_));
    }
  }

  // Showing, directly or by focusing: the process starts when there is none.
  Result<void> bring_up(WebWindow& w, bool focus) {
    if (w.destroyed_) return WebWindow::gone();
    if (w.release_source != 0) {
      g_source_remove(w.release_source);
      w.release_source = 0;
    }
    if (auto r = start_host(w); !r.ok()) return r;
    w.visible_ = true;
    w.host_shown_ = true;
    if (focus) {
      w.send(FrameWriter(wp::kFocus).take());
    } else {
      w.send(FrameWriter(wp::kShow).boolean(false).take());
    }
    return success();
  }

  Result<void> put_away(WebWindow& w) {
    if (w.destroyed_) return WebWindow::gone();
    w.visible_ = false;
    if (!w.channel_) return success();
    // Never shown (the setup hid it at once): nothing to keep, nor to let
    // start a web process on its way out.
    if (!w.host_shown_) {
      stop_host(w, true);
      return success();
    }
    w.send(FrameWriter(wp::kHide).take());
    const auto& after = config_.release_hidden_view_after;
    if (!after || w.release_source != 0) return success();
    w.release_source = g_timeout_add(
        static_cast<guint>(std::max<std::chrono::milliseconds::rep>(after->count(), 0)),
        +[](gpointer p) -> gboolean {
          auto* w = static_cast<WebWindow*>(p);
          w->release_source = 0;
          if (!w->visible_) w->shell_.stop_host(*w);
          return G_SOURCE_REMOVE;
        },
        &w);
    return success();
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
    // The new image would never wait for the windows' processes: they end
    // and are reaped now, not left as zombies for its whole life.
    for (auto& [label, w] : windows_) {
      if (w->host_pidfd >= 0 && ::syscall(SYS_pidfd_send_signal, w->host_pidfd, SIGKILL, nullptr, 0) == 0) {
        siginfo_t info{};
        while (::waitid(P_PIDFD, static_cast<id_t>(w->host_pidfd), &info, WEXITED) != 0 && errno == EINTR) {
        }
      }
      stop_host(*w, true);
    }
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

  ShellConfig config_;
  std::shared_ptr<UrlOpener> opener_;
  std::shared_ptr<LaunchAtLogin> autostart_;
  RelaunchHook relaunch_;
  SetupHook setup_;
  WindowEventHandler window_handler_;
  InvokeHandler invoke_handler_;
  AppEventHandler on_event_;

  GtkApplication* gtk_app_ = nullptr;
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
  std::mutex emits_mutex_;
  std::deque<std::pair<std::string, std::string>> emits_;  // made, not yet delivered
  bool emits_scheduled_ = false;
};

App& WebWindow::app() { return shell_; }

Result<void> WebWindow::show() { return shell_.bring_up(*this, false); }
Result<void> WebWindow::set_focus() { return shell_.bring_up(*this, true); }
Result<void> WebWindow::hide() { return shell_.put_away(*this); }

void WebWindow::send(std::string frame) {
  if (!channel_) return;
  (void)channel_->send(std::move(frame));
  if (channel_ && channel_->pending() > wp::kMaxUnread) shell_.on_host_stuck(*this);
}
Result<void> WebWindow::unminimize() {
  if (destroyed_) return gone();
  send(FrameWriter(window_protocol::kUnminimize).take());
  return success();
}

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
