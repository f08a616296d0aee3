/*
 * Carries each change of the shared snapshot from its lock to the page. write_state changes,
 * copies and numbers the state under one lock, then StateEmits::emit filters the copy by that
 * number and emit_state serialises and sends it. The readers lock briefly and return values, never
 * references.
 */
#include "core/core.hpp"

#include <utility>

namespace qmr {

Core::Core(CoreConfig c)
    : app(std::move(c.app)),
      api_base(std::move(c.api_base)),
      http(std::move(c.http)),
      store_path(std::move(c.store_path)),
      clock(std::move(c.clock)),
      session(std::move(c.session)),
      state(std::move(c.first_state)),
      stored(std::move(c.stored)) {
  // Tests the members, since the parameter's pointers were moved from above and are null by now.
  QMR_CHECK(app != nullptr, "Core sans application");
  QMR_CHECK(clock != nullptr, "Core sans horloge");
}

AppState snapshot(Core& core) {
  auto s = core.state.lock();
  return clone_app_state(*s);
}

Result<void> emit_state(AppHandle& app, AppState copy) {
  auto json = serialize_app_state(copy);
  if (!json.ok()) return fail(json.error());
  return app.emit("app-state", json.value());
}

Result<void> StateEmits::emit(AppHandle& app, std::uint64_t number, AppState copy) {
  std::lock_guard lock(mutex_);
  // If copy 5 went out first, copy 4 stops here and counts as a success. Numbers start at 1, so
  // the first copy passes the initial 0.
  if (number <= emitted_) return success();
  emitted_ = number;
  if (!app.drops_repeats()) return emit_state(app, std::move(copy));
  // Comparing costs a fraction of writing the JSON (a few MB with thousands
  // of phones and computers, every few seconds).
  if (last_ && *last_ == copy) return success();
  // Cleared before sending, so that after a failure no older copy is left to match and suppress a
  // later state.
  last_.reset();
  AppState kept = clone_app_state(copy);
  auto r = emit_state(app, std::move(copy));
  if (r.ok()) last_ = std::move(kept);  // a failed one goes out again with the next write
  return r;
}

void write_state(Core& core, const std::function<void(AppState&)>& change) {
  AppState copy;
  std::uint64_t number = 0;
  {
    auto s = core.state.lock();
    // Runs with the state's non-recursive mutex held, so `change` must not call snapshot,
    // write_state or any_phone_alert.
    change(*s);
    copy = clone_app_state(*s);
    number = core.emits.take();
  }
  (void)core.emits.emit(*core.app, number, std::move(copy));
}

bool any_phone_alert(Core& core) {
  auto s = core.state.lock();
  for (const auto& p : s->phones) {
    // Any text but exactly "off" counts, even an empty one.
    if (p.proximity_mode != "off") return true;
  }
  return false;
}

std::optional<std::string> stored_token(Core& core) {
  auto s = core.stored.lock();
  return s->token;
}

}  // namespace qmr
