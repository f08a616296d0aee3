// The page's asynchronous command remove_phone, once its arguments are read.
#pragma once

#include <memory>
#include <string>

#include "core/core.hpp"
#include "support/result.hpp"
#include "support/runtime.hpp"

namespace qmr::api {

// Asks the server to unpair the phone, then drops it from the snapshot and
// wakes the sync loop. Success answers the page with null; a failure's text
// is the command's error ("ordinateur non enregistré", "jeton refusé", …).
rt::Task<Result<void>> remove_phone(std::shared_ptr<Core> core, std::string phone_id);

}  // namespace qmr::api
