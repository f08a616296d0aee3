/*
 * Turns a received text into an Incoming that says what is asked for, and builds the JSON values
 * the agent sends, which compact_text serialises. Unreadable is the starting kind and stays only
 * when the text is not one JSON value; valid JSON without a string "type" becomes Unknown. The
 * functions share no state: the caller passes in the last report and the current back-off.
 */
#include "realtime/message.hpp"

#include <algorithm>

#include "api/json_reader.hpp"

namespace qmr::realtime {

Incoming interpret_text(std::string_view text) {
  Incoming in;
  // The whole text must be one JSON value. nlohmann's parser alone ends the
  // input at a NUL byte and skips a byte-order mark, so "{…}\0junk" would
  // pass: the strict reader judges the text first.
  if (!json::is_single_value(text)) return in;
  nlohmann::json v = nlohmann::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return in;
  const nlohmann::json* type = nullptr;
  if (v.is_object()) {
    auto it = v.find("type");
    if (it != v.end() && it->is_string()) type = &*it;
  }
  if (type && (*type == "pairing.completed" || *type == "phones.changed")) {
    in.kind = Incoming::Kind::Wake;
  } else if (type && *type == "lock") {
    in.kind = Incoming::Kind::Lock;
    auto src = v.find("source");
    // A missing or non-string source falls back, so {"type":"lock","source":5} still locks, with
    // "phone" as its source.
    in.source = src != v.end() && src->is_string() ? src->get<std::string>() : "phone";
    auto id = v.find("commandId");
    if (id != v.end() && id->is_string()) in.command_id = id->get<std::string>();
  } else {
    in.kind = Incoming::Kind::Unknown;
    in.type_shown = type ? "Some(" + json::debug_quoted(type->get_ref<const std::string&>()) + ")" : "None";
  }
  return in;
}

std::string remote_lock_reason(std::string_view source) {
  std::string r = "à distance (";
  r += source;
  r += ')';
  return r;
}

bool status_due(const std::optional<LastSent>& last, const StatusReport& now,
                std::chrono::steady_clock::time_point t, std::chrono::steady_clock::duration max_age) {
  // The age test is strict: with a max_age of 60 s, an unchanged status sent exactly 60 s ago is
  // not yet due.
  return !last || !(last->status == now) || t - last->at > max_age;
}

std::chrono::steady_clock::duration next_backoff(std::chrono::steady_clock::duration current,
                                                 std::chrono::steady_clock::duration max) {
  // From 1 s with a 30 s maximum the waits run 2, 4, 8, 16, 30, 30.
  return std::min(current * 2, max);
}

nlohmann::json hello_message() { return {{"type", "hello"}, {"protocol", 1}}; }

nlohmann::json status_message(const StatusReport& s) {
  nlohmann::json status = {{"state", s.locked ? "locked" : "unlocked"}, {"onMains", s.on_mains}};
  // An unknown battery level is sent as an explicit null, so the key is present in every report.
  status["battery"] = s.battery ? nlohmann::json(*s.battery) : nlohmann::json(nullptr);
  return {{"type", "status"}, {"status", std::move(status)}};
}

nlohmann::json lock_ack_message(const std::string& command_id) {
  return {{"type", "lock.ack"}, {"commandId", command_id}};
}

std::string compact_text(const nlohmann::json& value) {
  // The replace handler turns invalid UTF-8 into U+FFFD; the default one would throw.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace qmr::realtime
