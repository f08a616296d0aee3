// The recovery after the server refused the bearer token (HTTP 401).
#pragma once

#include <optional>
#include <string>

#include "core/core.hpp"

namespace qmr::api {

// Forgets the credentials (memory and "state.json"), the pairing-code age and
// the server's data in the snapshot, then wakes the sync loop so that it
// registers again. `refused` is the token the refused call carried (none for
// the registration, which carries none): when another token is stored by
// now, the refusal is stale and nothing changes, so that a late 401 for an
// old token never wipes the credentials of a newer registration. Safe to run
// twice or from several tasks at once.
void on_token_refused(Core& core, const std::optional<std::string>& refused);

}  // namespace qmr::api
