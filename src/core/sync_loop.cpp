/*
 * Runs cycles that register the computer if needed, fetch its record and publish it, then sleeps
 * until the period ends or sync_now is raised. Answers from the api calls reach the page through
 * write_state, while the token lives in Core::stored and its file. sync_once stops at the first
 * failing call and returns its error. sync_loop decides what follows: a refused token goes to
 * api::on_token_refused, and other errors are logged and shown as api_error.
 */
#include "core/sync_loop.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>
#include <string>
#include <utility>

#include "api/calls.hpp"
#include "api/token_refusal.hpp"
#include "core/pairing.hpp"
#include "core/stored.hpp"
#include "support/log.hpp"

namespace qmr {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// Registers the computer with the details in the snapshot and returns the new token. A failed save
// is only logged by save_stored, so the cycle goes on with the token in memory.
rt::Task<api::ApiResult<std::string>> register_now(Core& core) {
  AppState snap = snapshot(core);
  api::RegisterRequest req{snap.local.name, snap.local.platform, snap.local.kind, snap.local.os_label};
  auto answer = co_await api::register_computer(core, std::move(req));
  if (!answer.ok()) co_return answer.error();
  api::Credentials creds = std::move(answer.value());
  {
    // The lock covers both the change and the file write, and is released before write_state runs.
    auto stored = core.stored.lock();
    stored->computer_id = creds.id;
    stored->token = creds.token;
    save_stored(core.store_path, *stored);
  }
  write_state(core, [&](AppState& s) { s.computer_id = creds.id; });
  log_line("[api] ordinateur enregistré : " + creds.id);
  co_return std::move(creds.token);
}

// A code is due when none was fetched yet, when the phone list grew, or when the last one is too
// old. With the default limit, an age of exactly 480 s is not due. Only the counts are compared,
// so one phone replaced by another does not trigger a fetch.
bool pairing_code_due(Core& core, const SyncTimings& t, std::size_t old_count, std::size_t new_count) {
  auto fetched = core.pairing_fetched_at.lock();
  if (!fetched->has_value()) return true;
  if (new_count > old_count) return true;
  const Instant now = core.clock->now();
  // A clock reading before the fetch counts as no time passed.
  const auto age = now > **fetched ? now - **fetched : Duration::zero();
  return age > t.pairing_max_age;
}

}  // namespace

rt::Task<api::ApiResult<std::monostate>> sync_once(Core& core, SyncTimings timings,
                                                  std::optional<std::string>* token_used) {
  std::optional<std::string> token = stored_token(core);
  if (!token) {
    if (token_used) token_used->reset();
    auto registered = co_await register_now(core);
    if (!registered.ok()) co_return registered.error();
    token = std::move(registered.value());
  }
  // Set before the requests, so the caller knows the token even when one of them fails.
  if (token_used) *token_used = token;

  auto me = co_await api::fetch_computer_me(core, *token);
  if (!me.ok()) co_return me.error();
  api::ComputerMe record = std::move(me.value());

  // Must be read before the write below replaces the list; the new count likewise, since
  // record.phones is moved away there.
  const std::size_t old_count = core.state.lock()->phones.size();
  const std::size_t new_count = record.phones.size();
  write_state(core, [&](AppState& s) {
    s.computer_id = record.computer.id;
    s.phones = std::move(record.phones);
    s.other_computers = std::move(record.other_computers);
    s.api_error.reset();
  });
  if (any_phone_alert(core)) core.alert_mode_on.raise();

  if (!pairing_code_due(core, timings, old_count, new_count)) co_return std::monostate{};

  // The fetch time is recorded only after a success, so a first fetch that fails is still due in
  // the next cycle.
  auto code = co_await api::fetch_pairing_code(core, *token);
  if (!code.ok()) co_return code.error();
  api::PairingCode pc = std::move(code.value());
  log_line("[api] code d'association : " + pc.code);
  *core.pairing_fetched_at.lock() = core.clock->now();
  write_state(core, [&](AppState& s) { s.pairing = make_pairing_info(pc.code, pc.expires_at); });
  co_return std::monostate{};
}

rt::Task<void> sync_loop(std::shared_ptr<Core> core, SyncTimings timings) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    // A server that refuses the registration itself would otherwise be asked
    // again at once, for ever: that refusal waits for the period.
    bool registration_refused = false;
    std::optional<std::string> token_used;
    auto cycle = co_await sync_once(*core, timings, &token_used);
    if (!cycle.ok()) {
      const api::ApiError& e = cycle.error();
      if (e.kind == api::ApiError::Kind::TokenRefused) {
        // No token here means that the refused call was the registration.
        registration_refused = !token_used;
        api::on_token_refused(*core, token_used);
      } else {
        std::string line = "[api] synchronisation impossible : ";
        api::fmt_api_error(line, e);
        log_line(line);
        write_state(*core, [&](AppState& s) { s.api_error = api::api_error_text(e); });
      }
    }
    // Set after a failed cycle too: it says that a cycle has ended, not that it succeeded.
    write_state(*core, [](AppState& s) { s.loaded = true; });

    // The wake-up signal survives losing this race: a raise that comes as
    // the timer fires is kept for the next wait.
    asio::steady_timer timer(ex, timings.period);
    // as_tuple delivers the timer's error code as a value, so a cancelled wait does not throw.
    auto period = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (registration_refused) {
      co_await std::move(period);
    } else {
      auto woken = core->sync_now.wait();
      // The first wait to finish cancels the other.
      auto first = std::move(woken) || std::move(period);
      co_await std::move(first);
    }
  }
}

}  // namespace qmr
