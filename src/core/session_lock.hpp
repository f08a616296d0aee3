// The agent's one way to lock the user's session.
#pragma once

#include <string_view>

#include "core/core.hpp"

namespace qmr {

// Lock reasons passed by the callers.
inline constexpr std::string_view kReasonAppButton = "bouton de l'app";
inline constexpr std::string_view kReasonMenuBar = "barre des menus";
inline constexpr std::string_view kReasonPhoneBluetooth = "demande du téléphone (Bluetooth)";
inline constexpr std::string_view kReasonOutOfRange = "téléphone hors de portée";

// Asks the system to lock the session now, logs "[lock] session verrouillée :
// <reason>", sets "sessionLocked" and emits "app-state". With `guarded`, a call
// within 20 s of the last guarded attempt is skipped and reports success.
// Failure: "SACLockScreenImmediate a renvoyé <code>". Blocks the caller.
Result<void> lock_session(Core& core, std::string_view reason, bool guarded);

}  // namespace qmr
