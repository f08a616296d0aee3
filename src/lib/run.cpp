// run(): the shell assembled from the manifest, with the agent's handlers.
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "api/phone_removal.hpp"
#include "ble/supervisor.hpp"
#include "core/monitor.hpp"
#include "core/probes.hpp"
#include "core/stored.hpp"
#include "core/sync_loop.hpp"
#include "lib/agent.hpp"
#include "lib/update_host.hpp"
#include "manifest/app_manifest.hpp"
#include "platform/ble/bluez_peripheral.hpp"
#include "platform/net/http_client.hpp"
#include "platform/net/url.hpp"
#include "platform/net/websocket.hpp"
#include "platform/shell/gtk_shell.hpp"
#include "platform/system/autostart.hpp"
#include "platform/system/session_control.hpp"
#include "platform/system/url_opener.hpp"
#include "platform/update/process_env.hpp"
#include "platform/update/relaunch.hpp"
#include "realtime/channel.hpp"
#include "support/log.hpp"
#include "updater/updater_loop.hpp"

namespace qmr {
namespace {

// Joins the message and its newline first, then sends them in one write() directly to the
// descriptor: abort() need not flush stdio buffers, so a buffered line could be lost.
[[noreturn]] void die(const std::string& message) {
  std::string line = message + "\n";
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
  std::abort();
}

// The shell's extensions over the desktop stand-ins. The launch-at-login
// entry is named after the identifier, known once the manifest is built.
class DesktopLaunchAtLogin final : public shell::LaunchAtLogin {
 public:
  // Must run before enable(), disable() or is_enabled(), which dereference impl_ without testing
  // it. run() calls it between building the manifest and building the shell.
  void configure(const std::string& identifier, const std::string& name) {
    impl_ = std::make_unique<sys::LaunchAtLogin>(identifier, name);
  }
  Result<void> enable() override { return impl_->enable(); }
  Result<void> disable() override { return impl_->disable(); }
  Result<bool> is_enabled() override { return impl_->is_enabled(); }

 private:
  std::unique_ptr<sys::LaunchAtLogin> impl_;
};

class DesktopUrlOpener final : public shell::UrlOpener {
 public:
  Result<void> open_url(const std::string& url) override { return sys::open_url(url); }
};

// run() receives no argc or argv, so the arguments are read back from /proc, where each ends with
// a NUL: "app\0--x\0" gives {"app", "--x"}. Two NULs in a row give an empty argument, which is
// kept. If the file can't be read, the result is empty.
std::vector<std::string> command_line() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), {});
  std::vector<std::string> args;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    // A last argument with no closing NUL runs to the end of the text; start then becomes
    // all.size() + 1, which ends the loop.
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

// The connector's TLS settings read the whole CA bundle: the task builds it
// on the runtime rather than the main thread, which serves the loading page.
rt::Task<void> realtime_task(std::shared_ptr<Core> core) {
  // `core` is a by-value parameter, so the coroutine frame holds its own reference until it is
  // moved into the loop.
  auto connector = net::make_websocket_connector();
  auto loop = realtime::realtime_loop(std::move(core), std::move(connector));
  co_await std::move(loop);
}

// Carries the input to the manifest thread and the result back. It needs no lock: the creating
// thread touches it only before pthread_create and after pthread_join.
struct ManifestJob {
  AssetTable assets;
  std::optional<AppManifest> manifest;
};

// `p` is borrowed from the stack of build_manifest_on_thread, which stays in place until the join.
// The result travels through job->manifest; the thread's return value is unused.
void* manifest_thread_main(void* p) {
  auto* job = static_cast<ManifestJob*>(p);
  job->manifest.emplace(build_app_manifest(job->assets));
  return nullptr;
}

// The manifest is built on its own thread with an 8 MiB stack, joined before
// anything else runs.
AppManifest build_manifest_on_thread(AssetTable assets) {
  ManifestJob job{assets, std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // A thread's stack size is fixed when it is created, so the attribute has to be set before
  // pthread_create.
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  int err = pthread_create(&thread, &attr, manifest_thread_main, &job);
  pthread_attr_destroy(&attr);
  // The pthread calls return their error code instead of setting errno, hence strerror(err).
  if (err != 0) die(std::string("unable to create thread with 8MiB stack: ") + std::strerror(err));
  err = pthread_join(thread, nullptr);
  if (err != 0) die(std::string("failed to join thread: ") + std::strerror(err));
  QMR_CHECK(job.manifest.has_value(), "manifeste absent");
  return std::move(*job.manifest);
}

// Translates the manifest into the shell's own types. The callbacks capture copies, so the
// returned configuration keeps no reference to `m` itself.
shell::ShellConfig shell_config(const AppManifest& m) {
  shell::ShellConfig c;
  c.identifier = m.config.identifier;
  c.product_name = m.config.product_name;
  for (const auto& w : m.config.windows) {
    // Windows not marked for creation at start are left out, so the shell's list can be shorter
    // than the manifest's.
    if (!w.created_at_start) continue;
    shell::WindowConfig wc;
    wc.label = w.label;
    wc.title = w.title;
    wc.page = w.page;
    wc.width = static_cast<int>(w.size.width);
    wc.height = static_cast<int>(w.size.height);
    wc.min_width = static_cast<int>(w.min_size.width);
    wc.min_height = static_cast<int>(w.min_size.height);
    wc.visible = w.visible;
    wc.focused = w.focused;
    wc.resizable = w.resizable;
    c.windows.push_back(std::move(wc));
  }
  AssetTable table = m.assets;
  c.assets = [table](std::string_view path) { return table.get_asset(path); };
  // One table shared by both callbacks below; copying either callback copies the pointer, not the
  // permissions.
  auto permissions = std::make_shared<PermissionTable>(m.permissions);
  c.permissions.allows = [permissions](std::string_view label, std::string_view key) {
    return permissions->check(label, key).ok();
  };
  c.permissions.url_in_scope = [permissions](std::string_view url) {
    // Without an "opener" scope in the manifest, every URL is refused.
    auto it = permissions->global_scopes.find("opener");
    if (it == permissions->global_scopes.end()) return false;
    return check_url_scope(it->second, url).ok();
  };
  // A window hidden for a minute gives its web process back (about 100 MB of
  // the tree); showing it loads the page again, which asks for the state.
  // QMR_RELEASE_HIDDEN_VIEW_MS shortens the minute for the window tests.
  c.release_hidden_view_after = std::chrono::minutes(1);
  // The whole text must be a number of zero or more: "1500" gives a second and a half, while
  // "1500ms" and "-1" keep the minute. The empty string is excluded here because strtoll would
  // read it as 0 with nothing left over, and so pass the test below.
  if (const char* ms = std::getenv("QMR_RELEASE_HIDDEN_VIEW_MS"); ms != nullptr && *ms != '\0') {
    char* end = nullptr;
    const long long value = std::strtoll(ms, &end, 10);
    if (end != nullptr && *end == '\0' && value >= 0) c.release_hidden_view_after = std::chrono::milliseconds(value);
  }
  c.window_icon.width = static_cast<int>(m.default_window_icon.width);
  c.window_icon.height = static_cast<int>(m.default_window_icon.height);
  c.window_icon.rgba.assign(m.default_window_icon.rgba.begin(), m.default_window_icon.rgba.end());
  return c;
}

// Supplies setup() with its access to the system as replaceable functions. The manifest is read
// now, not when the functions are called: only the updater settings are carried over, by copy.
SetupServices setup_services(const AppManifest& m) {
  SetupServices s;
  s.load_stored = [](const std::filesystem::path& p) { return load_stored(p); };
  s.run_command = [](const std::string& program, const std::vector<std::string>& args) {
    return run_command(program, args);
  };
  s.read_power = [] { return read_power(); };
  s.default_api_base = std::string(kDefaultApiBase);
  s.make_http_client = []() -> Result<std::shared_ptr<net::HttpClient>> {
    auto client = net::make_http_client(std::chrono::seconds(15));
    // A null client becomes a failed Result here, so setup() has only ok() to test.
    if (!client) return fail("construction impossible");
    return client;
  };
  s.parse_absolute_url = [](std::string_view text) -> std::optional<std::string> {
    auto url = net::parse_absolute_url(text);
    if (!url) return std::nullopt;
    return url->text;
  };
  s.make_session_control = [] { return std::make_shared<sys::DesktopSessionControl>(); };
  s.get_env = [](const std::string& name) { return env::get(name); };
  s.remove_env = [](const std::string& name) { return env::remove(name); };

  update::UpdaterConfig updater;
  // With no "updater" entry, settings_json keeps its default value.
  if (auto it = m.config.plugins.find("updater"); it != m.config.plugins.end()) updater.settings_json = it->second.dump();
  updater.current_version = m.config.version;
  // Runs as the last step of setup(), long after this function has returned, so `updater` must be
  // captured by value.
  s.start_tasks = [=](const std::shared_ptr<Core>& core, const std::shared_ptr<shell::App>& app) {
    rt::spawn(sync_loop(core));
    rt::spawn(monitor_loop(core));
    rt::spawn(realtime_task(core));
    rt::spawn(ble::ble_supervisor(core, ble::make_bluez_peripheral_factory()));
    // Captured values are const in this lambda, so the HTTP client, which exists only once Core
    // does, is added to a copy.
    update::UpdaterConfig config = updater;
    config.http = core->http;
    rt::spawn(updater_loop(std::make_shared<ShellUpdateHost>(app, std::move(config))));
  };
  return s;
}

CommandServices command_services() {
  CommandServices c;
  c.remove_phone = [](std::shared_ptr<Core> core, std::string id) { return api::remove_phone(std::move(core), std::move(id)); };
  return c;
}

}  // namespace

// Wires the shell in two stages: handlers are registered first, then the manifest is built and
// fills in what they need, and only then is the shell built. Never returns: it ends in die() or
// std::_Exit.
void run() {
  std::vector<std::string> args = command_line();
  {
    // These pointers borrow from `args`, which must stay unchanged while they are in use. The
    // closing nullptr follows the argv convention and isn't included in the count passed on.
    std::vector<const char*> argv;
    for (const auto& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    (void)update::record_launch(static_cast<int>(args.size()), argv.data());
  }

  // 1-7. The builder, its extensions and the agent's handlers.
  shell::Builder builder;
  builder.url_opener(std::make_shared<DesktopUrlOpener>());
  // Registered before the identifier is known, so the typed pointer is kept for configure()
  // further down.
  auto autostart = std::make_shared<DesktopLaunchAtLogin>();
  builder.launch_at_login(autostart);
  builder.relaunch([] { return update::relaunch_hidden(); });
  // Still empty when the setup closure captures it. The closure shares the pointer, so the
  // assignment made after the manifest is built reaches it; that assignment must stay ahead of
  // build().
  auto services = std::make_shared<SetupServices>();
  builder.setup([services](const std::shared_ptr<shell::App>& app) { return setup(app, *services); });
  builder.on_window_event(on_window_event);
  auto commands = std::make_shared<CommandServices>(command_services());
  builder.invoke_handler([commands](shell::Invoke& call) { return dispatch_command(call, *commands); });

  // 8-9. The asset table, and the manifest built from it on its own thread.
  AppManifest manifest = build_manifest_on_thread(embedded_asset_table());
  // Completes the object the builder already holds; setup() queries it through app->autostart().
  autostart->configure(manifest.config.identifier, manifest.config.product_name);
  *services = setup_services(manifest);

  // 10-12. The application, its event loop, and the process's end.
  auto shell = builder.build(shell_config(manifest));
  if (!shell.ok()) die("erreur au lancement de l'application: " + shell.error());
  int code = shell.value()->run(on_app_event);
  // std::_Exit need not flush stdio, so all output streams are flushed by hand first.
  std::fflush(nullptr);
  // The runtime's threads are still running: no static destructors.
  std::_Exit(code);
}

}  // namespace qmr
