#include "platform/shell/window_host.hpp"

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <gtk/gtk.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "platform/shell/bridge_message.hpp"
#include "platform/shell/frame_channel.hpp"
#include "platform/shell/webkit_api.hpp"
#include "platform/shell/window_protocol.hpp"

namespace qmr::shell {
namespace {

namespace wp = window_protocol;

void say(const std::string& text) {
  std::string line = "[fenêtre] " + text + "\n";
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
}

// The window draws without GPU compositing, yet three things would still set
// up OpenGL here, each loading Mesa's software driver and libLLVM (~15 MB of
// the tree, 30-odd llvmpipe threads): GDK's GLX visuals when the display
// opens, WebKit's probe of the DMA-BUF renderer, and WebKit's search for the
// GPU's render node through an EGL display when it starts a web process. Each
// has its switch; they are read once, before any thread runs, and what the
// user set stays. The web process itself always creates an EGL display in
// WebKitGTK 2.50 (it aborts without one), so Mesa stays there.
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

class Host {
 public:
  Host(const WebKitApi& wk, int fd) : wk_(wk) {
    channel_ = std::make_unique<FrameChannel>(
        fd, wp::kMaxFrame, [this](std::string frame) { on_frame(frame); },
        [](const std::string&) { gtk_main_quit(); });
  }

 private:
  void on_frame(const std::string& frame) {
    FrameReader r(frame);
    bool well_formed = r.ok();
    switch (well_formed ? r.kind() : 0) {
      case wp::kOpen: well_formed = open(r); break;
      case wp::kShow: {
        bool focus = r.boolean();
        if ((well_formed = r.done()) && window_ != nullptr) {
          gtk_widget_show(window_);
          if (focus) gtk_window_present(GTK_WINDOW(window_));
        }
        break;
      }
      case wp::kHide:
        if (window_ != nullptr && gtk_widget_get_visible(window_)) {
          // The next window process puts its window back there.
          int x = 0, y = 0, width = 0, height = 0;
          gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
          gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
          send(FrameWriter(wp::kPlace).i32(x).i32(y).i32(width).i32(height).take());
          gtk_widget_hide(window_);
        }
        break;
      case wp::kUnminimize:
        if (window_ != nullptr) gtk_window_deiconify(GTK_WINDOW(window_));
        break;
      case wp::kFocus:
        if (window_ != nullptr) gtk_window_present(GTK_WINDOW(window_));
        break;
      case wp::kEval: {
        std::uint64_t page = r.u64();
        std::string script = r.str();
        // A page that has gone since is not the one the script was for.
        if ((well_formed = r.done()) && view_ != nullptr && page == page_) eval(script);
        break;
      }
      case wp::kAsset: well_formed = answer_asset(r); break;
      default: well_formed = false;
    }
    if (!well_formed) {
      say("message de l'agent illisible");
      gtk_main_quit();
    }
  }

  bool open(FrameReader& r) {
    std::string title = r.str();
    page_url_ = r.str();
    int width = r.i32(), height = r.i32(), min_width = r.i32(), min_height = r.i32();
    bool resizable = r.boolean();
    int icon_width = r.i32(), icon_height = r.i32();
    std::string icon = r.str();
    page_ = r.u64();
    bool placed = r.boolean();
    int x = r.i32(), y = r.i32(), placed_width = r.i32(), placed_height = r.i32();
    if (!r.done() || window_ != nullptr) return false;

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
    if (placed && placed_width > 0 && placed_height > 0) {
      width = placed_width;
      height = placed_height;
      gtk_window_move(GTK_WINDOW(window_), x, y);
    }
    gtk_window_set_default_size(GTK_WINDOW(window_), width, height);
    gtk_window_set_resizable(GTK_WINDOW(window_), resizable);
    GdkGeometry geo{};
    geo.min_width = min_width;
    geo.min_height = min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geo, GDK_HINT_MIN_SIZE);
    if (icon_width > 0 && icon_height > 0 &&
        icon.size() == static_cast<std::size_t>(icon_width) * static_cast<std::size_t>(icon_height) * 4) {
      GBytes* bytes = g_bytes_new(icon.data(), icon.size());
      GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon_width, icon_height,
                                                icon_width * 4);
      g_bytes_unref(bytes);
      gtk_window_set_icon(GTK_WINDOW(window_), pb);
      g_object_unref(pb);
    }
    g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                       // The agent decides: it hides the window, or ends this process.
                       static_cast<Host*>(self)->send(FrameWriter(wp::kCloseRequested).take());
                       return TRUE;
                     }),
                     this);
    create_view();
    return true;
  }

  void create_view() {
    // Ephemeral: the web view writes no cache or storage under the user's home.
    WebKitWebsiteDataManager* data = wk_.webkit_website_data_manager_new_ephemeral();
    WebKitWebContext* context = wk_.webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    wk_.webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    std::string scheme(kScheme);
    wk_.webkit_web_context_register_uri_scheme(
        context, scheme.c_str(),
        [](WebKitURISchemeRequest* req, gpointer self) { static_cast<Host*>(self)->ask_asset(req); }, this, nullptr);
    WebKitSecurityManager* sec = wk_.webkit_web_context_get_security_manager(context);
    wk_.webkit_security_manager_register_uri_scheme_as_secure(sec, scheme.c_str());
    wk_.webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, scheme.c_str());

    WebKitUserContentManager* ucm = wk_.webkit_user_content_manager_new();
    std::string signal = "script-message-received::" + std::string(kMessageHandler);
    g_signal_connect(ucm, signal.c_str(), G_CALLBACK(on_script_message), this);
    wk_.webkit_user_content_manager_register_script_message_handler(ucm, std::string(kMessageHandler).c_str());
    std::string script(bridge_script());
    WebKitUserScript* us = wk_.webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    wk_.webkit_user_content_manager_add_script(ucm, us);
    wk_.webkit_user_script_unref(us);

    view_ = reinterpret_cast<WebKitWebView*>(g_object_new(wk_.webkit_web_view_get_type(), "web-context", context,
                                                          "user-content-manager", ucm, nullptr));
    g_object_unref(ucm);
    g_object_unref(context);  // the view keeps it
    WebKitSettings* s = wk_.webkit_web_view_get_settings(view_);
    wk_.webkit_settings_set_enable_developer_extras(s, FALSE);
    wk_.webkit_settings_set_javascript_can_open_windows_automatically(s, FALSE);
    wk_.webkit_settings_set_enable_back_forward_navigation_gestures(s, FALSE);
    // Measured under Xvfb (page shown, web and network processes included):
    // without GPU compositing the tree's PSS drops from ~330 to ~230 MB and
    // the first seconds after load from ~18 % to ~2 % of a core; idle is
    // ~0.2 % either way. The page has nothing that needs compositing.
    wk_.webkit_settings_set_hardware_acceleration_policy(s, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
#ifndef NDEBUG
    wk_.webkit_settings_set_enable_write_console_messages_to_stdout(s, TRUE);
#endif
    if (std::getenv("QMR_CONSOLE_TO_STDOUT")) wk_.webkit_settings_set_enable_write_console_messages_to_stdout(s, TRUE);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent ev, gpointer self) {
                       // A new document: the agent forgets the old one's listeners.
                       if (ev != WEBKIT_LOAD_COMMITTED) return;
                       auto* host = static_cast<Host*>(self);
                       ++host->page_;
                       host->send(FrameWriter(wp::kCommitted).u64(host->page_).take());
                     }),
                     this);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    wk_.webkit_web_view_load_uri(view_, page_url_.c_str());
    gtk_widget_show(GTK_WIDGET(view_));
  }

  void send(std::string frame) { (void)channel_->send(std::move(frame)); }

  void eval(const std::string& script) {
    wk_.webkit_web_view_evaluate_javascript(
        view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer self) {
          GError* err = nullptr;
          JSCValue* v = static_cast<Host*>(self)->wk_.webkit_web_view_evaluate_javascript_finish(
              reinterpret_cast<WebKitWebView*>(src), res, &err);
          // A page that navigated away meanwhile has nothing to settle.
          g_clear_error(&err);
          if (v) g_object_unref(v);
        },
        this);
  }

  // The agent serves our pages' files: the request waits for its answer.
  void ask_asset(WebKitURISchemeRequest* req) {
    const char* uri = wk_.webkit_uri_scheme_request_get_uri(req);
    const char* path = wk_.webkit_uri_scheme_request_get_path(req);
    std::uint64_t id = next_request_++;
    requests_[id] = reinterpret_cast<WebKitURISchemeRequest*>(g_object_ref(req));
    send(FrameWriter(wp::kAssetRequest).u64(id).str(uri ? uri : "").str(path ? path : "").take());
  }

  bool answer_asset(FrameReader& r) {
    std::uint64_t id = r.u64();
    bool found = r.boolean();
    std::string content_type = r.str();
    std::string body = r.str();
    if (!r.done()) return false;
    auto it = requests_.find(id);
    if (it == requests_.end()) return true;
    WebKitURISchemeRequest* req = it->second;
    requests_.erase(it);
    if (!found) {
      const char* uri = wk_.webkit_uri_scheme_request_get_uri(req);
      GError* e = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "introuvable : %s", uri ? uri : "");
      wk_.webkit_uri_scheme_request_finish_error(req, e);
      g_error_free(e);
      g_object_unref(req);
      return true;
    }
    auto* held = new std::string(std::move(body));
    GBytes* bytes = g_bytes_new_with_free_func(held->data(), held->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); }, held);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* resp =
        wk_.webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    wk_.webkit_uri_scheme_response_set_status(resp, 200, "OK");
    wk_.webkit_uri_scheme_response_set_content_type(resp, content_type.c_str());
    // Once headers are set WebKit takes the type from them only: without
    // Content-Type here the script is refused (nosniff).
    SoupMessageHeaders* h = wk_.soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    wk_.soup_message_headers_append(h, "Content-Type", content_type.c_str());
    wk_.soup_message_headers_append(h, "X-Content-Type-Options", "nosniff");
    wk_.soup_message_headers_append(h, "Cache-Control", "no-store");
    wk_.webkit_uri_scheme_response_set_http_headers(resp, h);
    wk_.webkit_uri_scheme_request_finish_with_response(req, resp);
    g_object_unref(resp);
    g_object_unref(stream);
    g_bytes_unref(bytes);
    g_object_unref(req);
    return true;
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self) {
    const WebKitApi& wk = static_cast<Host*>(self)->wk_;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      wk.webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      auto* nav = reinterpret_cast<WebKitNavigationPolicyDecision*>(decision);
      WebKitNavigationAction* action = wk.webkit_navigation_policy_decision_get_navigation_action(nav);
      const char* uri = wk.webkit_uri_request_get_uri(wk.webkit_navigation_action_get_request(action));
      if (uri == nullptr || !is_own_page(uri)) {
        wk.webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      wk.webkit_policy_decision_use(decision);
      return TRUE;
    }
    return FALSE;
  }

  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
    auto* host = static_cast<Host*>(self);
    const WebKitApi& wk = host->wk_;
    JSCValue* value = wk.webkit_javascript_result_get_js_value(result);
    if (host->view_ == nullptr || !wk.jsc_value_is_string(value)) return;
    // The agent checks the page and the message; only its URI is ours to add.
    const char* uri = wk.webkit_web_view_get_uri(host->view_);
    if (uri == nullptr) return;
    char* text = wk.jsc_value_to_string(value);
    host->send(FrameWriter(wp::kMessage).u64(host->page_).str(uri).str(text ? text : "").take());
    g_free(text);
  }

  const WebKitApi& wk_;
  std::unique_ptr<FrameChannel> channel_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::string page_url_;
  std::uint64_t page_ = 0;
  std::uint64_t next_request_ = 1;
  std::map<std::uint64_t, WebKitURISchemeRequest*> requests_;
};

}  // namespace

std::optional<int> run_window_host_if_asked() {
  const char* value = std::getenv(window_protocol::kFdVariable);
  if (value == nullptr) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  long fd = std::strtol(value, &end, 10);
  bool valid = errno == 0 && end != value && *end == '\0' && fd > STDERR_FILENO && fd < 65536 &&
               ::fcntl(static_cast<int>(fd), F_GETFD) != -1;
  // Nothing this process starts (WebKit's own processes) inherits it.
  g_unsetenv(window_protocol::kFdVariable);
  if (!valid) {
    say(std::string("descripteur invalide : ") + value);
    return 1;
  }
  // Nor the socket itself: a process started while GTK and WebKit load would
  // keep it open, and the agent would not see this one end.
  (void)::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  // Started through /proc/self/exe, the process would be called "exe":
  // it takes the agent's name back.
  ::prctl(PR_SET_NAME, program_invocation_short_name, 0, 0, 0);
  g_set_prgname(program_invocation_short_name);
  g_setenv("GTK_OVERLAY_SCROLLING", "0", FALSE);
  keep_gl_out_of_this_process();
  // WebKit's watch of the system's memory reads /proc/meminfo one byte per
  // read() every 5 s (some 9,000 reads a minute) for the benefit of a page
  // that holds a few MB; WebKitMemoryPressureSettings only spaces the web
  // process's own check, not this one. Off, the web process's check goes too.
  g_setenv("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1", FALSE);
  auto wk = load_webkit();
  if (!wk.ok()) {
    say(wk.error());
    return 1;
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    say("affichage inaccessible");
    return 1;
  }
  {
    Host host(*wk.value(), static_cast<int>(fd));
    gtk_main();
  }
  // WebKit's own processes end when their connection to this one closes;
  // nothing here needs its destructors run.
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace qmr::shell
