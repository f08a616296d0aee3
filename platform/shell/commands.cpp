/*
 * Delivers the outcome of a page's call at most once and words the errors for bad arguments.
 * Success and refusal both go through settle, which hands the sink a flag and JSON text. The
 * argument readers look a key up in the call's JSON and return either the value or an error text
 * made by the shared helpers.
 */
#include <string>

#include "platform/shell/shell.hpp"

namespace qmr::shell {

Responder::Responder(Sink sink) : state_(std::make_shared<State>()) { state_->sink = std::move(sink); }

// The first caller wins: under the lock it marks the call answered and takes the sink, and later
// calls return silently. The sink runs after the lock is released, so it may call answered()
// without deadlocking.
void Responder::settle(bool ok, std::string json) {
  if (!state_) return;
  Sink sink;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->answered) return;
    state_->answered = true;
    sink = std::move(state_->sink);
  }
  if (sink) sink(ok, std::move(json));
}

void Responder::resolve_json(std::string json) { settle(true, std::move(json)); }

void Responder::reject(std::string_view text) {
  if (!state_) return;
  // The sink expects JSON, so the text becomes a quoted string. Without the replace handler, dump
  // would throw on invalid UTF-8.
  settle(false, Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace));
}

bool Responder::answered() const {
  // Without a state nothing can be settled any more, which counts as answered.
  if (!state_) return true;
  std::lock_guard lock(state_->mutex);
  return state_->answered;
}

namespace {

std::string args_prefix(std::string_view command, std::string_view key) {
  std::string s = "invalid args `";
  s += key;
  s += "` for command `";
  s += command;
  s += "`: ";
  return s;
}

// The JSON reader's way of naming what it found instead.
std::string unexpected(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case Json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case Json::value_t::string:
      return "string " + v.dump(-1, ' ', false, Json::error_handler_t::replace);
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

// Null for an absent key and for non-object arguments alike. The pointer refers into call.args, so
// it must not outlive them. An explicit JSON null is found, and later fails the type check.
const Json* find_arg(const Invoke& call, std::string_view key) {
  if (!call.args.is_object()) return nullptr;
  auto it = call.args.find(std::string(key));
  return it == call.args.end() ? nullptr : &*it;
}

}  // namespace

std::string missing_key_error(std::string_view command, std::string_view key) {
  return args_prefix(command, key) + "command " + std::string(command) + " missing required key " +
         std::string(key);
}

std::string invalid_type_error(std::string_view command, std::string_view key, const Json& value,
                               std::string_view expected) {
  // For example, 5 where a string is wanted ends in "invalid type: integer `5`, expected a
  // string".
  return args_prefix(command, key) + "invalid type: " + unexpected(value) + ", expected " + std::string(expected);
}

std::string state_not_managed_error(std::string_view field, std::string_view command) {
  return "state not managed for field `" + std::string(field) + "` on command `" + std::string(command) +
         "`: the value is registered by the setup step";
}

Result<bool> arg_bool(const Invoke& call, std::string_view key) {
  const Json* v = find_arg(call, key);
  if (v == nullptr) return fail(missing_key_error(call.command, key));
  // Nothing is coerced: 1 and "true" are both refused.
  if (!v->is_boolean()) return fail(invalid_type_error(call.command, key, *v, "a boolean"));
  return v->get<bool>();
}

Result<std::string> arg_string(const Invoke& call, std::string_view key) {
  const Json* v = find_arg(call, key);
  if (v == nullptr) return fail(missing_key_error(call.command, key));
  if (!v->is_string()) return fail(invalid_type_error(call.command, key, *v, "a string"));
  return v->get<std::string>();
}

}  // namespace qmr::shell
