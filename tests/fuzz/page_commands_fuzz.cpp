// The page's calls through the bridge: the agent's seven commands and the
// shell's built-ins, with any arguments. Byte 0 picks the command, byte 1 the
// faults of the shell's facilities; the rest is the text of "args" as the
// page posts it. Each call is answered once, with the answer its command's
// rules give for those arguments.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fakes/fake_shell.hpp"
#include "fuzz_support.hpp"
#include "lib/agent.hpp"
#include "manifest/permissions.hpp"
#include "platform/shell/bridge.hpp"
#include "support/check.hpp"

namespace {

using namespace qmr;
using Json = nlohmann::json;

// Turns each input into one bridge message, sends it through a real Bridge and dispatch_command
// over fake facilities, then works out which answer was due and compares. The faults are set on
// the fakes before the call, because the expected answer is derived from the same bits. State,
// stored record and fakes are read only once the answer has arrived, to show that a refusal
// changed nothing and that a success took effect. One permission table serves both the bridge and
// the expectations.
constexpr const char* kCommands[] = {
    "get_state",          "lock_screen",          "remove_phone",         "set_menu_bar_icon",
    "set_launch_at_login", "skip_bluetooth_step", "open_bluetooth_settings", "plugin:event|listen",
    "plugin:event|unlisten", "plugin:opener|open_url", "Get_state",        "set_menu_bar_icon ",
    "plugin:event|emit",  "plugin:window|close"};

// Faults, one bit each in byte 1.
constexpr unsigned kTrayFails = 1, kSwitchFails = 2, kQueryFails = 4, kOpenFails = 8, kLockFails = 16,
                   kRemoveFails = 32, kDenied = 64, kTrayExists = 128;

// The table is built on first use and kept for the process, so thousands of inputs do not each pay
// for it.
const PermissionTable& permissions() {
  static const PermissionTable table = build_permission_table();
  return table;
}

// A missing "opener" scope refuses every URL. The open_url branch below repeats this same test to
// predict the answer, so the two must change together.
shell::Permissions bridge_permissions() {
  shell::Permissions p;
  p.allows = [](std::string_view label, std::string_view key) { return permissions().check(label, key).ok(); };
  p.url_in_scope = [](std::string_view url) {
    auto it = permissions().global_scopes.find("opener");
    return it != permissions().global_scopes.end() && check_url_scope(it->second, url).ok();
  };
  return p;
}

// Holds the first answer only, while count goes on rising so that a second one can be detected.
struct Answer {
  int count = 0;
  bool ok = false;
  std::string json;
};

// The argument's value, as the shell's argument readers look it up.
const Json* arg(const Json& args, const char* key) {
  // Arguments that are valid JSON but no object, such as 5 or [], count as having no keys and so
  // lead to the missing-key error.
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  // The pointer leads into args, so it is good only as long as the parsed message lives.
  return it == args.end() ? nullptr : &*it;
}

// The answer to a missing or mistyped argument; none when the value fits.
std::optional<std::string> arg_error(const std::string& cmd, const Json& args, const char* key,
                                     bool (*fits)(const Json&)) {
  const Json* v = arg(args, key);
  if (!v) return shell::missing_key_error(cmd, key);
  // Stops after the colon because the reader's detail that follows is not predicted. Callers
  // therefore compare a mistyped value by prefix and a missing key by its full text.
  if (!fits(*v)) return std::string("invalid args `") + key + "` for command `" + cmd + "`: ";
  return std::nullopt;
}

bool is_bool(const Json& v) { return v.is_boolean(); }
bool is_string(const Json& v) { return v.is_string(); }
// nlohmann stores a parsed non-negative integer as unsigned: 3 fits, while -3, 3.0 and "3" do not.
bool is_u64(const Json& v) { return v.is_number_unsigned(); }

// The refusal must itself be a JSON string, so its text is decoded before it is compared. In
// prefix mode the unpredicted tail must still stay on one line.
void expect_rejected(const Answer& a, std::string_view text, bool prefix_only = false) {
  QMR_CHECK(!a.ok, "appel accepté au lieu d'être refusé");
  const Json j = Json::parse(a.json, nullptr, false);
  QMR_CHECK(j.is_string(), "refus qui n'est pas un texte JSON");
  const std::string got = j.get<std::string>();
  QMR_CHECK(prefix_only ? got.starts_with(text) && got.find('\n') == std::string::npos : got == text,
            "texte de refus");
}

void expect_null(const Answer& a) { QMR_CHECK(a.ok && a.json == "null", "réponse null attendue"); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The byte wraps around the 14 names: 16 gives index 2, remove_phone. The list includes near
  // misses in case and trailing space, which must not match a real command.
  const std::string cmd = kCommands[data[0] % std::size(kCommands)];
  const unsigned faults = data[1];
  const std::string_view args_text(reinterpret_cast<const char*>(data) + 2, size - 2);
  // The argument text is spliced in unescaped, so it can break the whole message. That is why a
  // malformed message is an accepted outcome further down.
  const std::string message = R"({"id":7,"cmd":)" + Json(cmd).dump() + R"(,"args":)" + std::string(args_text) + "}";

  auto app = std::make_shared<test::FakeShellApp>();
  app->fail_tray = faults & kTrayFails;
  app->launch->fail_switch = faults & kSwitchFails;
  app->launch->fail_query = faults & kQueryFails;
  app->url_opener->fail_open = faults & kOpenFails;
  // With an icon already there, switching it on has nothing to create, and kTrayFails then has no
  // effect.
  if (faults & kTrayExists) app->trays["main"] = shell::TraySpec{};
  AppState first;
  first.bluetooth.status = faults & kDenied ? BluetoothStatus::Denied : BluetoothStatus::Off;
  // The lock's failure code 7 comes back in the expected refusal text. The stored record starts
  // with the menu bar icon on and the Bluetooth step not skipped, which the checks below rely on.
  fuzz::CoreWithFakes f(app, faults & kLockFails ? 7 : 0, first, Stored{"c-1", "tok", false, true});
  app->manage(f.core);
  // Core refers back to the application: the registry lets go of it at the end.
  struct Unmanage {
    // Declared after f, this guard is destroyed before it, on the early returns as well.
    test::FakeShellApp& app;
    ~Unmanage() { app.clear_managed(); }
  } unmanage{*app};

  std::optional<std::string> removed_id;
  CommandServices services;
  services.remove_phone = [&](std::shared_ptr<Core>, std::string id) -> rt::Task<Result<void>> {
    removed_id = id;
    if (faults & kRemoveFails) co_return fail("réponse HTTP 404");
    co_return success();
  };
  shell::Bridge bridge(bridge_permissions(), [&](shell::Invoke& call) { return dispatch_command(call, services); });

  Answer answer;
  std::promise<void> answered;
  fuzz::LogLines log;
  bridge.on_message("qmr://localhost/index.html", "main", message, app, [&](bool ok, std::string json) {
    // The promise is set last, so the waiting thread sees both fields filled in. A second
    // set_value would throw, hence later answers are only counted.
    if (++answer.count == 1) {
      answer.ok = ok;
      answer.json = std::move(json);
      answered.set_value();
    }
  });

  // The bridge's own parser decides whether an answer is due at all: a message it rejects must get
  // none.
  const auto msg = shell::parse_bridge_message(message);
  if (!msg) {
    QMR_CHECK(answer.count == 0, "message malformé mais répondu");
    return 0;
  }
  // remove_phone answers from its task on the runtime.
  QMR_CHECK(answered.get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready,
            "appel jamais répondu");
  QMR_CHECK(answer.count == 1, "appel répondu plus d'une fois");
  const Json& args = msg->args;
  // Both are copies taken after the answer, so a command that answered before updating its state
  // would be caught here.
  const AppState after = snapshot(*f.core);
  const Stored stored = *f.core->stored.lock();

  // Permission comes before the arguments: a plugin command that is not granted gets this refusal
  // even when its arguments are wrong too.
  if (cmd.starts_with("plugin:") && !permissions().check("main", cmd).ok()) {
    expect_rejected(answer, "Command " + cmd + " not allowed by ACL");
  } else if (cmd == "get_state") {
    const Json state = Json::parse(answer.json, nullptr, false);
    QMR_CHECK(answer.ok && state.is_object() && state.contains("local"), "get_state sans état");
  } else if (cmd == "lock_screen") {
    if (faults & kLockFails)
      expect_rejected(answer, "SACLockScreenImmediate a renvoyé 7");
    else
      expect_null(answer);
  } else if (cmd == "remove_phone") {
    if (auto e = arg_error(cmd, args, "phoneId", is_string)) {
      // The last argument asks for a prefix match when the key is present but mistyped, and for an
      // exact match when it is absent.
      expect_rejected(answer, *e, arg(args, "phoneId") != nullptr);
      QMR_CHECK(!removed_id, "suppression faite malgré l'argument");
    } else {
      QMR_CHECK(removed_id == arg(args, "phoneId")->get<std::string>(), "autre téléphone supprimé");
      if (faults & kRemoveFails)
        expect_rejected(answer, "réponse HTTP 404");
      else
        expect_null(answer);
    }
  } else if (cmd == "set_menu_bar_icon" || cmd == "set_launch_at_login") {
    const bool tray = cmd == "set_menu_bar_icon";
    if (auto e = arg_error(cmd, args, "enabled", is_bool)) {
      expect_rejected(answer, *e, arg(args, "enabled") != nullptr);
      QMR_CHECK(after.menu_bar_icon && stored.menu_bar_icon && !after.launch_at_login, "état changé par un refus");
      return 0;
    }
    const bool on = arg(args, "enabled")->get<bool>();
    if (tray) {
      // Only creating an icon can fail. With "enabled" true, fault byte 1 fails, while 129
      // succeeds because the icon already exists; with false, neither fails.
      const bool fails = on && !(faults & kTrayExists) && (faults & kTrayFails);
      if (fails) {
        expect_rejected(answer, "icône impossible");
        QMR_CHECK(after.menu_bar_icon && stored.menu_bar_icon, "préférence changée malgré l'échec");
      } else {
        expect_null(answer);
        QMR_CHECK(after.menu_bar_icon == on && stored.menu_bar_icon == on, "préférence non suivie");
        QMR_CHECK(app->has_tray("main") == on, "icône non suivie");
      }
    } else if (faults & kSwitchFails) {
      expect_rejected(answer, "autostart: écriture refusée");
      QMR_CHECK(!after.launch_at_login, "lancement publié malgré l'échec");
    } else {
      expect_null(answer);
      // The requested value is expected even with kQueryFails set, so success may not hinge on
      // reading the switch back.
      QMR_CHECK(after.launch_at_login == on, "lancement à l'ouverture non publié");
    }
  } else if (cmd == "skip_bluetooth_step") {
    expect_null(answer);
    QMR_CHECK(after.skip_bluetooth_step && stored.skip_bluetooth_step, "étape Bluetooth non passée");
  } else if (cmd == "open_bluetooth_settings") {
    const std::string url(faults & kDenied ? kBluetoothPrivacyUrl : kBluetoothSettingsUrl);
    // The fake must have received the address even when kOpenFails is set, which tells a failed
    // opening from one never tried.
    QMR_CHECK(app->url_opener->opened == std::vector<std::string>{url}, "mauvaise adresse ouverte");
    if (faults & kOpenFails)
      expect_rejected(answer, "aucun programme pour ouvrir " + url);
    else
      expect_null(answer);
  } else if (cmd == "plugin:event|listen" || cmd == "plugin:event|unlisten") {
    // The two commands name their number differently. The event name is checked first, so when
    // both arguments are bad the refusal is about "event".
    const char* id_key = cmd == "plugin:event|listen" ? "handler" : "eventId";
    if (auto e = arg_error(cmd, args, "event", is_string)) {
      expect_rejected(answer, *e, arg(args, "event") != nullptr);
    } else if (auto e2 = arg_error(cmd, args, id_key, is_u64)) {
      expect_rejected(answer, *e2, arg(args, id_key) != nullptr);
    } else if (cmd == "plugin:event|listen") {
      // The listener's number is the handler itself: handler 5 is answered with the JSON text 5.
      QMR_CHECK(answer.ok && answer.json == std::to_string(arg(args, id_key)->get<std::uint64_t>()),
                "écoute sans son numéro");
      QMR_CHECK(bridge.has_listeners(arg(args, "event")->get<std::string>()), "écoute non enregistrée");
    } else {
      expect_null(answer);
    }
  } else if (cmd == "plugin:opener|open_url") {
    if (auto e = arg_error(cmd, args, "url", is_string)) {
      expect_rejected(answer, *e, arg(args, "url") != nullptr);
      QMR_CHECK(app->url_opener->opened.empty(), "adresse ouverte malgré l'argument");
    } else {
      const std::string url = arg(args, "url")->get<std::string>();
      auto it = permissions().global_scopes.find("opener");
      const bool allowed = it != permissions().global_scopes.end() && check_url_scope(it->second, url).ok();
      if (!allowed) {
        expect_rejected(answer, "Not allowed to open url " + url);
        QMR_CHECK(app->url_opener->opened.empty(), "adresse hors du périmètre ouverte");
      } else {
        QMR_CHECK(app->url_opener->opened == std::vector<std::string>{url}, "adresse non ouverte");
        if (faults & kOpenFails)
          expect_rejected(answer, "aucun programme pour ouvrir " + url);
        else
          expect_null(answer);
      }
    }
  } else {
    // A look-alike name, or a built-in granted but not provided by this shell.
    expect_rejected(answer, "Command " + cmd + " not found");
  }
  return 0;
}
