// One received WebSocket text through handle_text, with its effects: the
// log line, the lock, the wake-up of the sync and the "lock.ack" it sends.
// Byte 0 chooses the faults (bit 0: the lock fails, bit 1: sends fail); the
// rest is the message. What the server may send is checked against the
// channel's rules, with the strict reader deciding what is readable.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/json_reader.hpp"
#include "core/text.hpp"
#include "fuzz_support.hpp"
#include "realtime/channel.hpp"
#include "support/check.hpp"

namespace {

using namespace qmr;

class Sender final : public net::WebSocket {
 public:
  explicit Sender(bool fail_sends) : fail_sends_(fail_sends) {}
  rt::Task<net::WsItem> receive() override { co_return net::WsItem{}; }
  rt::Task<Result<void>> send_text(std::string text) override {
    ++attempts;
    if (fail_sends_) co_return fail("connexion fermée");
    sent.push_back(std::move(text));
    co_return success();
  }
  rt::Task<Result<void>> send_ping(std::string) override { co_return success(); }
  rt::Task<void> close() override { co_return; }

  int attempts = 0;
  std::vector<std::string> sent;

 private:
  bool fail_sends_;
};

// Reads back a text in Rust's debug form, quotes excluded; none when the
// form is broken (a raw quote or control character, an unknown escape).
std::optional<std::string> undebug(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c < 0x20 || c == 0x7F) return std::nullopt;
    if (c != '\\') {
      out += s[i];
      continue;
    }
    if (++i == s.size()) return std::nullopt;
    switch (s[i]) {
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case 'n': out += '\n'; break;
      case '0': out += '\0'; break;
      case '\\': out += '\\'; break;
      case '"': out += '"'; break;
      case '\'': out += '\''; break;
      case 'u': {
        auto close = s.find('}', i);
        if (i + 1 >= s.size() || s[i + 1] != '{' || close == std::string_view::npos || close == i + 2 ||
            close - i - 2 > 6)
          return std::nullopt;
        std::uint32_t cp = 0;
        for (char h : s.substr(i + 2, close - i - 2)) {
          int d = h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10 : -1;
          if (d < 0) return std::nullopt;
          cp = cp * 16 + static_cast<std::uint32_t>(d);
        }
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
        json::append_utf8(out, cp);
        i = close;
        break;
      }
      default: return std::nullopt;
    }
  }
  return out;
}

// Whether a string of the (well-formed) JSON text holds an escaped UTF-16
// surrogate without its pair: no text can hold it, so the value cannot be
// read, although a reader that only skips strings passes over it.
bool has_lone_surrogate(std::string_view json) {
  auto hex4 = [&](std::size_t at) -> long {
    if (at + 4 > json.size()) return -1;
    long n = 0;
    for (char h : json.substr(at, 4)) {
      const int d = h >= '0' && h <= '9'   ? h - '0'
                    : h >= 'a' && h <= 'f' ? h - 'a' + 10
                    : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                           : -1;
      if (d < 0) return -1;
      n = n * 16 + d;
    }
    return n;
  };
  bool in_string = false;
  for (std::size_t i = 0; i < json.size(); ++i) {
    if (!in_string) {
      in_string = json[i] == '"';
      continue;
    }
    if (json[i] == '"') {
      in_string = false;
    } else if (json[i] == '\\') {
      ++i;
      if (i >= json.size() || json[i] != 'u') continue;
      const long n = hex4(i + 1);
      i += 4;
      if (n >= 0xDC00 && n <= 0xDFFF) return true;
      if (n >= 0xD800 && n <= 0xDBFF) {
        const long low = i + 2 < json.size() && json[i + 1] == '\\' && json[i + 2] == 'u' ? hex4(i + 3) : -1;
        if (low < 0xDC00 || low > 0xDFFF) return true;
        i += 6;
      }
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool lock_fails = (data[0] & 1) != 0;
  const bool sends_fail = (data[0] & 2) != 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

  fuzz::CoreWithFakes f(std::make_shared<fuzz::CountingApp>(), lock_fails ? 7 : 0);
  Sender sender(sends_fail);
  std::optional<Result<void>> result;
  std::vector<std::string> lines;
  {
    fuzz::LogLines log;
    boost::asio::io_context io;
    boost::asio::co_spawn(io, realtime::handle_text(*f.core, sender, text),
                          [&](std::exception_ptr e, Result<void> r) {
                            if (e) std::rethrow_exception(e);
                            result.emplace(std::move(r));
                          });
    io.run();
    lines = log.lines();
  }
  QMR_CHECK(result.has_value(), "handle_text n'a pas rendu la main");
  const int locks = f.session->lock_calls;
  const bool woke = f.core->sync_now.has_permit();

  // Unreadable: one line with the text itself, nothing else. A text message
  // is UTF-8 (the WebSocket client checks it); should one not be, it is
  // unreadable as well, and so is a string escape that stands for no text.
  if (!json::is_single_value(text) || !is_valid_utf8(text) || has_lone_surrogate(text)) {
    QMR_CHECK(lines.size() == 1 && lines[0] == fuzz::as_logged("[ws] message illisible : " + std::string(text)),
              "texte illisible mal signalé");
    QMR_CHECK(result->ok() && locks == 0 && !woke && sender.attempts == 0, "texte illisible suivi d'effets");
    return 0;
  }
  const nlohmann::json v = nlohmann::json::parse(text, nullptr, false);
  QMR_CHECK(!v.is_discarded(), "texte lisible refusé");
  std::optional<std::string> type;
  if (v.is_object()) {
    auto it = v.find("type");
    if (it != v.end() && it->is_string()) type = it->get<std::string>();
  }

  if (type == "pairing.completed" || type == "phones.changed") {
    QMR_CHECK(woke && lines.empty() && locks == 0 && sender.attempts == 0 && result->ok(), "avis mal traité");
    return 0;
  }
  QMR_CHECK(!woke, "synchronisation réveillée hors avis");

  if (type == "lock") {
    QMR_CHECK(locks == 1, "verrouillage à distance non demandé une fois");
    auto src = v.find("source");
    const std::string source = src != v.end() && src->is_string() ? src->get<std::string>() : "phone";
    const std::string line = lock_fails ? "[ws] verrouillage impossible : SACLockScreenImmediate a renvoyé 7"
                                        : "[lock] session verrouillée : à distance (" + source + ")";
    QMR_CHECK(lines.size() == 1 && lines[0] == fuzz::as_logged(line), "ligne de verrouillage");
    auto id = v.find("commandId");
    if (id == v.end() || !id->is_string()) {
      QMR_CHECK(sender.attempts == 0 && result->ok(), "accusé sans identifiant de commande");
      return 0;
    }
    QMR_CHECK(sender.attempts == 1, "accusé non envoyé une fois");
    if (sends_fail) {
      QMR_CHECK(!result->ok() && result->error() == "connexion fermée", "échec d'envoi de l'accusé perdu");
      return 0;
    }
    QMR_CHECK(result->ok(), "accusé envoyé mais échec rendu");
    const std::string& ack = sender.sent[0];
    const nlohmann::json back = nlohmann::json::parse(ack, nullptr, false);
    const nlohmann::json expected = {{"commandId", *id}, {"type", "lock.ack"}};
    QMR_CHECK(back == expected, "accusé différent de la commande");
    QMR_CHECK(ack.starts_with("{\"commandId\":") && ack.ends_with(",\"type\":\"lock.ack\"}") &&
                  ack.find('\n') == std::string::npos,
              "accusé mal écrit");
    return 0;
  }

  // Any other type, or none: its debug rendering, which reads back to it.
  QMR_CHECK(locks == 0 && sender.attempts == 0 && result->ok() && lines.size() == 1, "type inconnu suivi d'effets");
  const std::string prefix = "[ws] type inconnu : ";
  QMR_CHECK(lines[0].starts_with(prefix), "ligne de type inconnu");
  const std::string_view shown = std::string_view(lines[0]).substr(prefix.size());
  if (!type) {
    QMR_CHECK(shown == "None", "type absent mal rendu");
  } else {
    QMR_CHECK(shown.starts_with("Some(\"") && shown.ends_with("\")"), "type mal encadré");
    const auto back = undebug(shown.substr(6, shown.size() - 8));
    QMR_CHECK(back && *back == *type, "rendu du type illisible ou différent");
  }
  return 0;
}
