// The sync loop: keeps the computer registered and the snapshot in step with
// the server's record, phones, other computers and pairing code.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "api/api_error.hpp"
#include "core/core.hpp"
#include "support/runtime.hpp"

namespace qmr {

struct SyncTimings {
  std::chrono::steady_clock::duration period = std::chrono::seconds(30);
  // A pairing code older than this (strictly) is fetched again.
  std::chrono::steady_clock::duration pairing_max_age = std::chrono::seconds(480);
};

// One cycle: registration when no token is stored, the record, the lists,
// the alert wake-up and, when due, a new pairing code.
// `token_used`, when given, is set to the token that the cycle's last call
// carried: none when that call was the registration.
rt::Task<api::ApiResult<std::monostate>> sync_once(Core& core, SyncTimings timings = {},
                                                  std::optional<std::string>* token_used = nullptr);

// The background task; never returns.
rt::Task<void> sync_loop(std::shared_ptr<Core> core, SyncTimings timings = {});

}  // namespace qmr
