// The recovery after the server refused the bearer token (HTTP 401).
#pragma once

#include "core/core.hpp"

namespace qmr::api {

// Forgets the credentials (memory and "state.json"), the pairing-code age and
// the server's data in the snapshot, then wakes the sync loop so that it
// registers again. Safe to run twice or from several tasks at once.
void on_token_refused(Core& core);

}  // namespace qmr::api
