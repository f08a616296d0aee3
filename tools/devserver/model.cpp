/*
 * Keeps the simulated server's computers, phones, pairing codes and logs in memory, and answers
 * HTTP requests and WebSocket events from them. A request enters through handle, which looks at
 * operator paths first, then at scripted replies, published bodies and planned refusals, and at
 * the ordinary API last. Nothing is sent from here: messages for sessions go back to the caller as
 * Push entries, and orders to end or silence sessions as fields of HttpOut. Methods entered from
 * outside take mutex_ once, and the helpers they share, such as those ending in _locked, run with
 * it already held.
 */
#include "devserver/model.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <random>

namespace qmr::devserver {
namespace {

using ojson = nlohmann::ordered_json;

constexpr size_t kKeptLines = 500;
constexpr long long kCodeLifetime = 600;  // seconds

// Gives -1 for anything but a hex digit, which pct_decode uses to test an escape before decoding
// it.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%41" becomes 4 * 16 + 1 = 65, the letter A. A plus sign means a space in a query but stands for
// itself in a path, hence the flag.
std::string pct_decode(std::string_view s, bool plus_is_space) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Both digits must be present and valid; otherwise the percent sign is copied as it stands, so
    // "%4" and "%zz" come out unchanged.
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(char(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else if (plus_is_space && s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Splits before decoding, so an escaped & or = inside a value does not cut it. A name without "="
// gets an empty value.
std::map<std::string, std::string> parse_query(std::string_view q) {
  std::map<std::string, std::string> out;
  while (!q.empty()) {
    auto amp = q.find('&');
    auto pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    auto name = pct_decode(pair.substr(0, eq), true);
    auto value = eq == std::string_view::npos ? std::string() : pct_decode(pair.substr(eq + 1), true);
    // emplace does not overwrite, so the first of two equal names wins: "a=1&a=2" gives 1.
    out.emplace(std::move(name), std::move(value));
  }
  return out;
}

std::pair<std::string, std::string> split_target(std::string_view target) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return {std::string(target), {}};
  return {std::string(target.substr(0, q)), std::string(target.substr(q + 1))};
}

HttpOut json_out(std::uint16_t status, const ojson& v) {
  HttpOut o;
  o.status = status;
  o.body = v.dump();
  return o;
}

HttpOut error_out(std::uint16_t status, std::string_view text) { return json_out(status, ojson{{"error", text}}); }

// Gives codes of the form XXXX-XXXX. The alphabet leaves out I, O, 0 and 1, which are easily
// confused. The - 1 drops the terminating NUL, leaving 32 characters, and as 32 divides the
// generator's range evenly, each is equally likely.
std::string random_code() {
  static const char kAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::random_device rd;
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == 4) out.push_back('-');
    out.push_back(kAlphabet[rd() % (sizeof kAlphabet - 1)]);
  }
  return out;
}

// Keeps a missing parameter (nullopt) apart from one given empty ("source="), a difference that
// the lock message passes on.
std::optional<std::string> text_param(const std::map<std::string, std::string>& q, const std::string& key) {
  auto it = q.find(key);
  if (it == q.end()) return std::nullopt;
  return it->second;
}

}  // namespace

// The argument counts bytes, so the text is twice as long: 6 gives 12 digits, 32 gives 64.
std::string random_hex(size_t bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::random_device rd;
  std::string out;
  for (size_t i = 0; i < bytes; ++i) {
    unsigned b = rd() & 0xff;
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// The time is in UTC and of fixed width, so comparing two results as strings also orders them by
// time; the expiry test in pair_locked depends on that. A positive offset gives a moment in the
// future.
std::string now_rfc3339(long long offset_seconds) {
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()) + offset_seconds;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

Model::Model() = default;

// Adds first and trims after, so a list never holds more than 500 lines once this returns: the
// 501st pushes out the oldest. The caller holds mutex_.
void Model::note(std::deque<std::string>& list, std::string line) {
  list.push_back(std::move(line));
  if (list.size() > kKeptLines) list.pop_front();
}

// The result points into computers_, so it may be used only while mutex_ is held. Computers added
// by the operator have no agent flag set and cannot match.
const Model::Computer* Model::authenticate(const std::string& authorization) const {
  static const std::string kPrefix = "Bearer ";
  if (authorization.compare(0, kPrefix.size(), kPrefix) != 0) return nullptr;
  auto token = authorization.substr(kPrefix.size());
  for (const auto& c : computers_)
    if (c.agent && !token.empty() && c.token == token) return &c;
  return nullptr;
}

// Optional values that are unset are left out instead of being written as null. The result is
// finished JSON text, which route pastes into a larger answer and report_locked parses again to
// extend.
std::string Model::computer_json(const Computer& c) const {
  ojson v;
  v["id"] = c.id;
  v["name"] = c.name;
  v["platform"] = c.platform;
  v["kind"] = c.kind;
  if (c.os_version) v["osVersion"] = *c.os_version;
  v["state"] = c.state;
  if (c.battery) v["battery"] = *c.battery;
  v["onMains"] = c.on_mains;
  if (c.last_seen_at) v["lastSeenAt"] = *c.last_seen_at;
  return v.dump();
}

std::string Model::phone_json(const Phone& p) const {
  ojson v;
  v["id"] = p.id;
  v["name"] = p.name;
  v["platform"] = p.platform;
  v["proximityMode"] = p.mode;
  v["pairedAt"] = p.paired_at;
  return v.dump();
}

HttpOut Model::handle(const HttpIn& in) {
  auto [path, query] = split_target(in.target);
  std::lock_guard l(mutex_);
  HttpOut out;
  // Operator paths come first, so neither a scripted reply nor a pending refusal can get in the
  // way of controlling the server.
  if (path.rfind("/dev/", 0) == 0 || path == "/dev") {
    out = operator_route(in, path);
  } else {
    // The key is method and path without the query, as in "GET /v1/computers/me". Each request
    // takes one reply from the front; a used-up queue stays in the map, so it is tested for
    // emptiness, and the request then goes on to the cases below.
    auto s = scripted_.find(in.method + " " + path);
    if (s != scripted_.end() && !s->second.empty()) {
      Reply r = std::move(s->second.front());
      s->second.pop_front();
      out.status = r.status;
      out.body = std::move(r.body);
      out.stall = r.stall;
      out.cut_body = r.cut_body;
      out.reset = r.reset;
    } else if (auto f = published_.find(path); f != published_.end() && in.method == "GET") {
      out.body = f->second.body;
      out.content_type = f->second.content_type;
      out.rate = f->second.rate;
    } else if (refuse_ > 0 && path.rfind("/v1/", 0) == 0) {
      // Counts down only for /v1/ requests that get this far: one answered by a scripted reply
      // leaves the count alone. admit_websocket draws on the same counter.
      --refuse_;
      out = error_out(401, "unauthorized");
    } else {
      out = route(in, path);
    }
  }
  // The query is left out: a WebSocket URL carries the token there.
  note(requests_, in.method + " " + path + " " + std::to_string(out.status));
  return out;
}

// Runs under the lock taken by handle. Registering a computer is the one call that needs no token,
// since it is the one that hands the token out.
HttpOut Model::route(const HttpIn& in, const std::string& path) {
  if (path == "/v1/computers") {
    if (in.method != "POST") return error_out(405, "method not allowed");
    // With exceptions turned off, malformed text gives a discarded value, which is not an object
    // and so ends in the 400 below.
    auto body = nlohmann::json::parse(in.body, nullptr, false);
    if (!body.is_object()) return error_out(400, "body must be a JSON object");
    for (const char* key : {"name", "platform", "kind"})
      if (!body.contains(key) || !body[key].is_string()) return error_out(400, std::string("missing ") + key);
    if (body.contains("osVersion") && !body["osVersion"].is_string() && !body["osVersion"].is_null())
      return error_out(400, "osVersion must be a string or null");
    Computer c;
    c.id = "cmp_" + random_hex(6);
    c.token = random_hex(32);
    c.name = body["name"];
    c.platform = body["platform"];
    c.kind = body["kind"];
    // A null osVersion is accepted but leaves the field unset, the same as leaving it out.
    if (body.contains("osVersion") && body["osVersion"].is_string()) c.os_version = body["osVersion"];
    c.agent = true;
    c.last_seen_at = now_rfc3339();
    computers_.push_back(c);
    return json_out(201, ojson{{"id", c.id}, {"token", c.token}});
  }
  // The prefix only decides which paths ask for a token. Exact paths are matched further down, and
  // what matches none of them ends in 404.
  if (path.rfind("/v1/computers/me", 0) != 0) return error_out(404, "not found");
  const Computer* me = authenticate(in.authorization);
  // Checked before the method, so a call without a valid token gets 401 even where its method
  // would give 405.
  if (!me) return error_out(401, "unauthorized");
  if (path == "/v1/computers/me") {
    if (in.method != "GET") return error_out(405, "method not allowed");
    // Both arrays are joined by hand from finished JSON objects. A size above 1 means that an item
    // already follows the bracket, so a comma is due.
    std::string phones = "[", others = "[";
    for (const auto& p : phones_)
      if (p.computer_id == me->id) phones += (phones.size() > 1 ? "," : "") + phone_json(p);
    // Lists operator-added computers only; another computer registered through the API does not
    // show up here.
    for (const auto& c : computers_)
      if (!c.agent) others += (others.size() > 1 ? "," : "") + computer_json(c);
    HttpOut o;
    o.body = "{\"computer\":" + computer_json(*me) + ",\"phones\":" + phones + "],\"otherComputers\":" + others + "]}";
    return o;
  }
  if (path == "/v1/computers/me/pairing-code") {
    if (in.method != "POST") return error_out(405, "method not allowed");
    Code code{random_code(), me->id, now_rfc3339(kCodeLifetime)};
    // Earlier codes stay in the list and still pair until they expire. The last entry is what
    // "latest" means elsewhere, so new codes must go at the end.
    codes_.push_back(code);
    return json_out(200, ojson{{"code", code.code}, {"expiresAt", code.expires_at}});
  }
  static const std::string kPhones = "/v1/computers/me/phones/";
  // The size test sends a path that ends right after "phones/" to the final 404 instead of looking
  // up an empty id.
  if (path.rfind(kPhones, 0) == 0 && path.size() > kPhones.size()) {
    if (in.method != "DELETE") return error_out(405, "method not allowed");
    auto encoded = path.substr(kPhones.size());
    // Looks for the slash before decoding, so an escaped one counts as part of the id and not as a
    // further path segment.
    if (encoded.find('/') != std::string::npos) return error_out(404, "not found");
    auto id = pct_decode(encoded, false);
    for (auto it = phones_.begin(); it != phones_.end(); ++it) {
      // A phone paired with another computer gets the same 404 as an unknown one.
      if (it->id == id && it->computer_id == me->id) {
        // The iterator is invalid after this, so the loop must be left at once. No notice is
        // queued here, unlike in remove_locked, which serves the operator.
        phones_.erase(it);
        HttpOut o;
        o.status = 204;
        return o;
      }
    }
    return error_out(404, "no such phone");
  }
  return error_out(404, "not found");
}

const char kHelp[] =
    "Quillmere development server: operator interface\n"
    "GET  /dev/state                                   computers, phones, codes, requests, messages\n"
    "POST /dev/pair?code=&name=&platform=&mode=        pair a phone (code: the latest when left out)\n"
    "POST /dev/phones/mode?id=&mode=                   change a phone's proximity mode\n"
    "POST /dev/phones/remove?id=                       remove a phone\n"
    "POST /dev/computers?name=&platform=&kind=&state=&battery=&onMains=   add another computer\n"
    "POST /dev/push?type=pairing.completed|phones.changed\n"
    "POST /dev/lock?source=&commandId=                 send \"lock\" to the agent\n"
    "POST /dev/refuse?count=                           answer the next calls with 401\n"
    "POST /dev/ws/close                                close the agent's WebSocket sessions\n"
    "POST /dev/ws/drop                                 break them without a close message\n"
    "POST /dev/ws/deaf                                 the open sessions answer nothing more, pings included\n"
    "POST /dev/ws/stall                                the open sessions stop reading the connection\n";

// Called by handle with mutex_ held, so it must use the _locked helpers and not the public methods
// that lock for themselves.
HttpOut Model::operator_route(const HttpIn& in, const std::string& path) {
  auto q = parse_query(split_target(in.target).second);
  // The fallback applies only to a missing parameter: "name=" gives an empty name, not the default
  // one.
  auto param = [&](const char* key, const char* fallback) { return text_param(q, key).value_or(fallback); };
  HttpOut out;
  if (in.method == "GET" && (path == "/dev" || path == "/dev/")) {
    out.content_type = "text/plain; charset=utf-8";
    out.body = kHelp;
    return out;
  }
  if (in.method == "GET" && path == "/dev/state") {
    // handle notes a request after answering it, so this one is missing from its own report.
    out.body = report_locked();
    return out;
  }
  if (in.method != "POST") return error_out(405, "method not allowed");
  if (path == "/dev/pair") {
    auto id = pair_locked(param("code", ""), param("name", "Téléphone de test"), param("platform", "ios"),
                          param("mode", "auto"), out.pushes);
    if (!id.ok()) return error_out(400, id.error());
    // json_out returns a fresh HttpOut, so assigning it would lose the queued notices; they are
    // set aside and put back. The phone routes below do the same.
    auto pushes = std::move(out.pushes);
    out = json_out(200, ojson{{"phoneId", id.value()}});
    out.pushes = std::move(pushes);
    return out;
  }
  if (path == "/dev/phones/mode" || path == "/dev/phones/remove") {
    auto r = path == "/dev/phones/mode" ? mode_locked(param("id", ""), param("mode", "off"), out.pushes)
                                        : remove_locked(param("id", ""), out.pushes);
    // An unknown id is the helpers' one failure, so 404 fits both. A missing id becomes an empty
    // string and matches no phone, as ids start with "ph_".
    if (!r.ok()) return error_out(404, r.error());
    auto pushes = std::move(out.pushes);
    out = json_out(200, ojson::object());
    out.pushes = std::move(pushes);
    return out;
  }
  if (path == "/dev/computers") {
    std::optional<int> battery;
    // An empty "battery=" counts as not given, which leaves the computer without a battery value.
    if (auto b = text_param(q, "battery"); b && !b->empty()) {
      try {
        battery = std::stoi(*b);
      } catch (const std::exception&) {
        return error_out(400, "battery must be a number");
      }
    }
    auto id = add_locked(param("name", "Autre ordinateur"), param("platform", "macos"), param("kind", "laptop"),
                         param("state", "unlocked"), battery, param("onMains", "true") != "false");
    return json_out(200, ojson{{"computerId", id}});
  }
  if (path == "/dev/push") {
    auto type = param("type", "phones.changed");
    out = json_out(200, ojson::object());
    // Carries an empty computer id, whereas the pairing and phone notices name the computer their
    // phone belongs to.
    out.pushes.push_back(Push{"", notice(type)});
    return out;
  }
  if (path == "/dev/lock") {
    out = json_out(200, ojson::object());
    // Uses text_param and not param, so that parameters left out of the request are also left out
    // of the message.
    out.pushes.push_back(Push{"", lock_message(text_param(q, "source"), text_param(q, "commandId"))});
    return out;
  }
  if (path == "/dev/ws/close" || path == "/dev/ws/drop") {
    out = json_out(200, ojson::object());
    // Only records the order; the caller that receives this HttpOut has the sessions to act on.
    out.end_sessions = path == "/dev/ws/close" ? HttpOut::SessionEnd::Close : HttpOut::SessionEnd::Drop;
    return out;
  }
  if (path == "/dev/ws/deaf" || path == "/dev/ws/stall") {
    out = json_out(200, ojson::object());
    out.silence_sessions = path == "/dev/ws/deaf" ? HttpOut::SessionSilence::Deaf : HttpOut::SessionSilence::Stall;
    return out;
  }
  if (path == "/dev/refuse") {
    int n = 1;
    try {
      n = std::stoi(param("count", "1"));
    } catch (const std::exception&) {
      return error_out(400, "count must be a number");
    }
    // Replaces the current count instead of adding to it. Negative numbers become 0, so a count of
    // 0 cancels the refusals still pending.
    refuse_ = std::max(0, n);
    return json_out(200, ojson::object());
  }
  return error_out(404, "not found");
}

// Expects mutex_ to be held. The notice is put in pushes for the caller to deliver, and on failure
// nothing is stored or queued.
Result<std::string> Model::pair_locked(std::string code, const std::string& name, const std::string& platform,
                                       const std::string& mode, std::vector<Push>& pushes) {
  if (code.empty()) {
    if (codes_.empty()) return fail("no pairing code has been issued");
    code = codes_.back().code;
  }
  const Code* found = nullptr;
  for (const auto& c : codes_)
    if (c.code == code) found = &c;
  if (!found) return fail("unknown pairing code");
  // Compares text, which works because both times have the same fixed UTC form. A code issued at
  // 12:00:00 expires at 12:10:00 and is still good in that very second, since only an earlier
  // expiry fails.
  if (found->expires_at < now_rfc3339()) return fail("pairing code expired");
  Phone p{"ph_" + random_hex(6), found->computer_id, name, platform, mode, now_rfc3339()};
  phones_.push_back(p);
  // Goes to the computer that asked for the code, which is also the one the phone now belongs to.
  // The code itself is not removed.
  pushes.push_back(Push{p.computer_id, notice("pairing.completed")});
  return p.id;
}

// The mode is stored as given, and the notice is queued even when it equals the old one.
Result<void> Model::mode_locked(const std::string& phone_id, const std::string& mode, std::vector<Push>& pushes) {
  for (auto& p : phones_) {
    if (p.id != phone_id) continue;
    p.mode = mode;
    pushes.push_back(Push{p.computer_id, notice("phones.changed")});
    return success();
  }
  return fail("no such phone");
}

Result<void> Model::remove_locked(const std::string& phone_id, std::vector<Push>& pushes) {
  for (auto it = phones_.begin(); it != phones_.end(); ++it) {
    if (it->id != phone_id) continue;
    // Has to come before the erase, which destroys the phone whose computer id is read here.
    pushes.push_back(Push{it->computer_id, notice("phones.changed")});
    phones_.erase(it);
    return success();
  }
  return fail("no such phone");
}

// Sets neither the agent flag nor a token: this computer appears among the others in an agent's
// answer but does not sign in.
std::string Model::add_locked(const std::string& name, const std::string& platform, const std::string& kind,
                              const std::string& state, std::optional<int> battery, bool on_mains) {
  Computer c;
  c.id = "cmp_" + random_hex(6);
  c.name = name;
  c.platform = platform;
  c.kind = kind;
  // For platforms other than "macos" the platform text doubles as the version.
  c.os_version = platform == "macos" ? "macOS 15.1" : platform;
  c.state = state;
  c.battery = battery;
  c.on_mains = on_mains;
  c.last_seen_at = now_rfc3339();
  computers_.push_back(c);
  return c.id;
}

// This and the three methods after it take the lock and pass the work on. The operator routes call
// the _locked forms directly, as handle already holds mutex_.
Result<std::string> Model::pair_phone(std::string code, const std::string& name, const std::string& platform,
                                      const std::string& mode, std::vector<Push>& pushes) {
  std::lock_guard l(mutex_);
  return pair_locked(std::move(code), name, platform, mode, pushes);
}

Result<void> Model::set_phone_mode(const std::string& phone_id, const std::string& mode, std::vector<Push>& pushes) {
  std::lock_guard l(mutex_);
  return mode_locked(phone_id, mode, pushes);
}

Result<void> Model::remove_phone(const std::string& phone_id, std::vector<Push>& pushes) {
  std::lock_guard l(mutex_);
  return remove_locked(phone_id, pushes);
}

std::string Model::add_computer(const std::string& name, const std::string& platform, const std::string& kind,
                                const std::string& state, std::optional<int> battery, bool on_mains) {
  std::lock_guard l(mutex_);
  return add_locked(name, platform, kind, state, battery, on_mains);
}

std::string Model::notice(std::string_view type) { return ojson{{"type", type}}.dump(); }

std::string Model::lock_message(const std::optional<std::string>& source,
                                const std::optional<std::string>& command_id) {
  // With source "phone" and command id "c1" this gives
  // {"commandId":"c1","source":"phone","type":"lock"}. An unset argument leaves its key out.
  nlohmann::json v{{"type", "lock"}};  // sorted keys, as the agent's own messages
  if (source) v["source"] = *source;
  if (command_id) v["commandId"] = *command_id;
  return v.dump();
}

void Model::refuse_next(int count) {
  std::lock_guard l(mutex_);
  refuse_ = std::max(0, count);
}

// Replies for the same method and path queue up and are served in order, one per request. Give the
// path without a query, because handle strips it before the lookup.
void Model::script(std::string method, std::string path, Reply reply) {
  std::lock_guard l(mutex_);
  scripted_[method + " " + path].push_back(std::move(reply));
}

// A second call for the same path replaces the first. Published bodies answer GET only, and stay
// until replaced.
void Model::publish(std::string path, std::string body, std::string content_type, std::uint64_t rate) {
  std::lock_guard l(mutex_);
  published_[std::move(path)] = Published{std::move(body), std::move(content_type), rate};
}

// Entries are used up in order: 503 twice and then 401 once refuses three connections with 503,
// 503, 401. They affect WebSocket admission only, not plain requests.
void Model::refuse_websocket_next(std::uint16_t status, int count) {
  std::lock_guard l(mutex_);
  ws_refusals_.emplace_back(status, count);
}

// Returns the computer's id when the connection may open, or else the HTTP status to refuse it
// with. Refusals planned for WebSockets go first, then the counter shared with the API, and the
// token is looked at last.
std::variant<std::string, std::uint16_t> Model::admit_websocket(std::string_view target) {
  auto parts = split_target(target);  // not a structured binding: the lambda below uses it
  const std::string& path = parts.first;
  const std::string& query = parts.second;
  std::lock_guard l(mutex_);
  auto refuse = [&](std::uint16_t status) -> std::variant<std::string, std::uint16_t> {
    // Noted here because these requests do not pass through handle. Only the path is written, as
    // the query holds the token.
    note(requests_, "GET " + path + " " + std::to_string(status));
    return status;
  };
  if (!ws_refusals_.empty()) {
    auto status = ws_refusals_.front().first;
    if (--ws_refusals_.front().second <= 0) ws_refusals_.pop_front();
    return refuse(status);
  }
  if (refuse_ > 0) {
    --refuse_;
    return refuse(401);
  }
  auto q = parse_query(query);
  auto token = q.find("token");
  // Puts the token into header form so that the same check serves both ways of signing in; an
  // empty token fails there.
  const Computer* me = token == q.end() ? nullptr : authenticate("Bearer " + token->second);
  if (!me) return refuse(401);
  note(requests_, "GET " + path + " 101");
  return me->id;
}

void Model::websocket_opened(const std::string& computer_id) {
  std::lock_guard l(mutex_);
  note(messages_, computer_id + " connected");
}

// The raw text is logged before it is examined, so tests also see messages that are malformed or
// of another type. Only a status message changes the computer.
void Model::websocket_text(const std::string& computer_id, const std::string& text) {
  std::lock_guard l(mutex_);
  note(messages_, computer_id + " " + text);
  auto v = nlohmann::json::parse(text, nullptr, false);
  // The object test has to come first, since value() throws on any other kind of JSON.
  if (!v.is_object() || v.value("type", "") != "status" || !v.contains("status") || !v["status"].is_object()) return;
  const auto& st = v["status"];
  for (auto& c : computers_) {
    if (c.id != computer_id) continue;
    if (st.contains("state") && st["state"].is_string()) c.state = st["state"];
    if (st.contains("onMains") && st["onMains"].is_boolean()) c.on_mains = st["onMains"];
    // An absent battery keeps the old value, while null or anything else that is not an integer
    // clears it: 57 is stored, null removes it.
    if (st.contains("battery")) {
      if (st["battery"].is_number_integer())
        c.battery = st["battery"].get<int>();
      else
        c.battery.reset();
    }
    c.last_seen_at = now_rfc3339();
  }
}

void Model::websocket_closed(const std::string& computer_id, const std::string& why) {
  std::lock_guard l(mutex_);
  note(messages_, computer_id + " disconnected" + (why.empty() ? "" : " (" + why + ")"));
}

// Expects mutex_ to be held. Starts from the JSON the agent would see and adds what only the
// operator needs, such as who registered a computer. Tokens are not included, but expired pairing
// codes are.
std::string Model::report_locked() const {
  ojson r;
  r["computers"] = ojson::array();
  for (const auto& c : computers_) {
    auto v = ojson::parse(computer_json(c));
    v["registeredByAgent"] = c.agent;
    r["computers"].push_back(v);
  }
  r["phones"] = ojson::array();
  for (const auto& p : phones_) {
    auto v = ojson::parse(phone_json(p));
    v["computerId"] = p.computer_id;
    r["phones"].push_back(v);
  }
  r["pairingCodes"] = ojson::array();
  for (const auto& c : codes_) r["pairingCodes"].push_back(ojson{{"code", c.code}, {"computerId", c.computer_id}, {"expiresAt", c.expires_at}});
  r["requests"] = requests_;
  r["messages"] = messages_;
  return r.dump(2);
}

std::string Model::report() const {
  std::lock_guard l(mutex_);
  return report_locked();
}

// Returns a copy, so the caller can go through it without the lock while new requests are being
// noted.
std::vector<std::string> Model::requests() const {
  std::lock_guard l(mutex_);
  return {requests_.begin(), requests_.end()};
}

std::vector<std::string> Model::websocket_messages() const {
  std::lock_guard l(mutex_);
  return {messages_.begin(), messages_.end()};
}

// Does not look at the expiry time, so the code returned may already be too old to pair with.
std::optional<std::string> Model::latest_code() const {
  std::lock_guard l(mutex_);
  if (codes_.empty()) return std::nullopt;
  return codes_.back().code;
}

// Gives the tokens in order of registration and skips computers added by the operator.
std::vector<std::string> Model::registered_tokens() const {
  std::lock_guard l(mutex_);
  std::vector<std::string> out;
  for (const auto& c : computers_)
    if (c.agent) out.push_back(c.token);
  return out;
}

}  // namespace qmr::devserver
