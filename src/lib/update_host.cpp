/*
 * Gives the update loop its view of the application: configuration, main window visibility and
 * restart. The visibility query is posted to the main thread and its answer returns through a
 * shared promise.
 */
#include "lib/update_host.hpp"

#include <future>

#include "lib/agent.hpp"
#include "platform/update/relaunch.hpp"

namespace qmr {

ShellUpdateHost::ShellUpdateHost(std::shared_ptr<shell::App> app, update::UpdaterConfig config)
    : app_(std::move(app)), config_(std::move(config)) {}

update::UpdaterConfig ShellUpdateHost::updater_config() {
  update::UpdaterConfig c = config_;
  c.executable = update::launched_executable();
  return c;
}

rt::Task<WindowVisibility> ShellUpdateHost::main_window_visibility() {
  // A promise can't be copied; sharing it lets the posted callback hold it too.
  auto answer = std::make_shared<std::promise<WindowVisibility>>();
  std::shared_future<WindowVisibility> result = answer->get_future().share();
  // Windows belong to the main thread: ask there, wait on the blocking pool.
  app_->run_on_main([app = app_, answer] {
    auto window = app->get_window(kMainLabel);
    if (!window || !window->is_webview_window()) return answer->set_value(WindowVisibility::missing);
    auto visible = window->is_visible();
    if (!visible.ok()) return answer->set_value(WindowVisibility::query_failed);
    answer->set_value(visible.value() ? WindowVisibility::visible : WindowVisibility::hidden);
  });
  // get() blocks its thread, so it must not run on the coroutine's own. Each branch of the
  // callback sets the promise once.
  auto wait = [result] { return result.get(); };
  auto r = co_await rt::run_blocking(wait);
  co_return r.ok() ? r.value() : WindowVisibility::query_failed;
}

void ShellUpdateHost::restart() { app_->restart(); }

}  // namespace qmr
