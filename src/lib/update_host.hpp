// The update loop's view of the shell.
#pragma once

#include <memory>

#include "platform/shell/shell.hpp"
#include "updater/update_host.hpp"

namespace qmr {

class ShellUpdateHost final : public UpdateHost {
 public:
  // `config` is the manifest's part of the updater configuration; the
  // executable path is read at each cycle.
  ShellUpdateHost(std::shared_ptr<shell::App> app, update::UpdaterConfig config);

  update::UpdaterConfig updater_config() override;
  rt::Task<WindowVisibility> main_window_visibility() override;
  void restart() override;

 private:
  std::shared_ptr<shell::App> app_;
  update::UpdaterConfig config_;
};

}  // namespace qmr
