/*
 * Unpairs a phone on the server first; the local snapshot loses its entry just after that call has
 * succeeded.
 */
#include "api/phone_removal.hpp"

#include <algorithm>

#include "api/calls.hpp"
#include "api/token_refusal.hpp"

namespace qmr::api {

rt::Task<Result<void>> remove_phone(std::shared_ptr<Core> core, std::string phone_id) {
  auto token = stored_token(*core);
  if (!token) co_return fail("ordinateur non enregistré");
  auto answer = co_await delete_phone(*core, *token, phone_id);
  if (!answer.ok()) {
    // Passes the token this call carried, since another may have been stored while the coroutine
    // was suspended.
    if (answer.error().kind == ApiError::Kind::TokenRefused) on_token_refused(*core, token);
    co_return fail(api_error_text(answer.error()));
  }
  write_state(*core, [&](AppState& s) {
    std::erase_if(s.phones, [&](const PhoneView& p) { return p.id == phone_id; });
  });
  core->sync_now.raise();
  co_return success();
}

}  // namespace qmr::api
