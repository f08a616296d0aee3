#include "api/token_refusal.hpp"

#include "core/stored.hpp"
#include "support/log.hpp"

namespace qmr::api {

void on_token_refused(Core& core, const std::optional<std::string>& refused) {
  {
    // Compared and cleared under one hold of the lock: a registration that
    // stores its token meanwhile is either seen here or comes after.
    auto stored = core.stored.lock();
    if (stored->token != refused) return;
    log_line("[api] jeton refusé, nouvel enregistrement");
    stored->token.reset();
    stored->computer_id.reset();
    // Written under the lock so that writes from every thread stay in order.
    save_stored(core.store_path, *stored);
  }
  core.pairing_fetched_at.lock()->reset();
  write_state(core, [](AppState& s) {
    s.computer_id.reset();
    s.pairing.reset();
    s.phones.clear();
    s.other_computers.clear();
  });
  core.sync_now.raise();
}

}  // namespace qmr::api
