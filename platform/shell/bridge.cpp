/*
 * Routes messages from the page to native commands and decides which event payloads go back to it.
 * A message from a foreign page or one that does not parse is dropped without an answer; the rest
 * become an Invoke that goes either through the permission check to the built-in plugin commands
 * or to the agent's handler. Listener ids and a per-event record of the last sent and last missed
 * payload share one mutex, so a payload that arrives before the page listens is handed over when
 * it does.
 */
#include "platform/shell/bridge.hpp"

#include <utility>

namespace qmr::shell {
namespace {

constexpr std::string_view kPluginPrefix = "plugin:";

}  // namespace

Bridge::Bridge(Permissions permissions, InvokeHandler agent_commands)
    : permissions_(std::move(permissions)), agent_commands_(std::move(agent_commands)) {}

void Bridge::on_message(std::string_view page_uri, const std::string& window_label, std::string_view text,
                        const std::shared_ptr<App>& app, Responder::Sink answer) {
  if (!is_own_page(page_uri)) return;
  auto msg = parse_bridge_message(text);
  if (!msg) return;
  Invoke call;
  call.command = std::move(msg->cmd);
  call.args = std::move(msg->args);
  call.window_label = window_label;
  call.app = app;
  call.respond = Responder(std::move(answer));

  // substr clamps to the command's length, so a command shorter than the prefix simply compares
  // unequal.
  if (call.command.substr(0, kPluginPrefix.size()) == kPluginPrefix) {
    // An unset permission callback denies: without a table no plugin command runs.
    if (!permissions_.allows || !permissions_.allows(window_label, call.command)) {
      call.respond.reject("Command " + call.command + " not allowed by ACL");
      return;
    }
    builtin(call);
    return;
  }
  // Responder and name are copied first, so the rejection does not depend on what the handler
  // leaves in call.
  Responder respond = call.respond;
  std::string name = call.command;
  if (!agent_commands_ || !agent_commands_(call)) respond.reject("Command " + name + " not found");
}

void Bridge::builtin(Invoke& call) {
  if (call.command == "plugin:event|listen") {
    auto event = arg_string(call, "event");
    if (!event.ok()) return call.respond.reject(event.error());
    // Arguments that are not an object count as a missing key, not as a type error.
    const Json* handler = call.args.is_object() && call.args.contains("handler") ? &call.args["handler"] : nullptr;
    if (handler == nullptr) return call.respond.reject(missing_key_error(call.command, "handler"));
    // Only unsigned integers pass: -1 or 1.5 gets the type error, so the get below cannot wrap or
    // truncate.
    if (!handler->is_number_unsigned())
      return call.respond.reject(invalid_type_error(call.command, "handler", *handler, "u64"));
    std::optional<std::string> missed;
    PageSink sink;
    {
      std::lock_guard lock(mutex_);
      listeners_[event.value()].insert(handler->get<std::uint64_t>());
      if (auto it = feeds_.find(event.value()); it != feeds_.end() && it->second.missed) {
        // Only the latest missed payload is kept, and it is skipped when the page already has it:
        // after "A" was sent, missing "B" and then "A" emits nothing.
        if (it->second.missed != it->second.sent) missed = it->second.missed;
        it->second.sent = std::move(it->second.missed);
        it->second.missed.reset();
        // Copied under the lock but called after its release, so the sink does not run while the
        // mutex is held.
        sink = page_sink_;
      }
    }
    // The page registers its handler before it asks to listen: it takes this.
    if (missed && sink) sink(emit_script(event.value(), *missed));
    // The handler's own number is the event id, the value that unlisten erases by.
    return call.respond.resolve_json(std::to_string(handler->get<std::uint64_t>()));
  }
  if (call.command == "plugin:event|unlisten") {
    auto event = arg_string(call, "event");
    if (!event.ok()) return call.respond.reject(event.error());
    const Json* id = call.args.is_object() && call.args.contains("eventId") ? &call.args["eventId"] : nullptr;
    if (id == nullptr) return call.respond.reject(missing_key_error(call.command, "eventId"));
    if (!id->is_number_unsigned())
      return call.respond.reject(invalid_type_error(call.command, "eventId", *id, "u64"));
    {
      std::lock_guard lock(mutex_);
      auto it = listeners_.find(event.value());
      if (it != listeners_.end()) {
        it->second.erase(id->get<std::uint64_t>());
        if (it->second.empty()) listeners_.erase(it);
      }
    }
    // An unknown event or id is answered like a successful removal.
    return call.respond.resolve_json("null");
  }
  if (call.command == "plugin:opener|open_url") {
    auto url = arg_string(call, "url");
    if (!url.ok()) return call.respond.reject(url.error());
    // Permission for the command is not enough; the URL needs its own grant, and an unset scope
    // callback refuses every URL.
    if (!permissions_.url_in_scope || !permissions_.url_in_scope(url.value()))
      return call.respond.reject("Not allowed to open url " + url.value());
    auto opener = call.app ? call.app->opener() : nullptr;
    if (!opener) return call.respond.reject("Command " + call.command + " not found");
    auto r = opener->open_url(url.value());
    if (!r.ok()) return call.respond.reject(r.error());
    return call.respond.resolve_json("null");
  }
  // Granted by the table but not provided by this shell.
  call.respond.reject("Command " + call.command + " not found");
}

void Bridge::reset_listeners() {
  std::lock_guard lock(mutex_);
  listeners_.clear();
  // With the sent payloads forgotten, the next one goes out even if it repeats the last; payloads
  // still waiting for a listener are lost.
  feeds_.clear();
}

// Gives the script to run, or none when nobody listens or the payload equals the last one sent. A
// returned script is already recorded as sent, so the caller must deliver it: asking again with
// the same payload yields none.
std::optional<std::string> Bridge::event_script(std::string_view event, const std::string& payload) {
  std::lock_guard lock(mutex_);
  auto feed = feeds_.find(event);
  if (feed == feeds_.end()) feed = feeds_.emplace(std::string(event), EventFeed{}).first;
  auto it = listeners_.find(event);
  if (it == listeners_.end() || it->second.empty()) {
    feed->second.missed = payload;
    return std::nullopt;
  }
  feed->second.missed.reset();
  if (feed->second.sent == payload) return std::nullopt;
  feed->second.sent = payload;
  return emit_script(event, payload);
}

void Bridge::set_page_sink(PageSink sink) {
  std::lock_guard lock(mutex_);
  page_sink_ = std::move(sink);
}

bool Bridge::has_listeners(std::string_view event) const {
  std::lock_guard lock(mutex_);
  auto it = listeners_.find(event);
  return it != listeners_.end() && !it->second.empty();
}

std::string content_type_for(std::string_view path) { return std::string(asset_content_type(path)); }

}  // namespace qmr::shell
