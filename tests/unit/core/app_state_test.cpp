/*
 * Checks the JSON text that serialize_app_state makes of a state, and when a write to a core sends
 * such a text to its shell. The AppStateJson tests compare whole texts byte for byte, so key
 * order, escapes and nulls are all fixed by them. The CoreState tests change a core through
 * write_state, let a fake or local shell record the payloads, and take
 * serialize_app_state(snapshot(core)) as the text that should have arrived. Emits that fail,
 * overlap between threads or repeat the last state are the cases that need care, because the shell
 * must still end up with the newest state.
 */
#include <gtest/gtest.h>

#include <barrier>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "core/app_state.hpp"
#include "core/core.hpp"
#include "fakes/test_support.hpp"

namespace qmr {
namespace {

// Feeds the golden text below. Battery 0 is a value that is present, so it must come out as 0 and
// not as null.
AppState full_state() {
  AppState s;
  s.loaded = true;
  s.local = {"Bureau d’Élise", "MacBook Pro", "macos", "macOS 14", "laptop"};
  s.power = {std::uint8_t{0}, true};
  s.session_locked = true;
  s.online = false;
  s.api_error = "serveur injoignable (error sending request for url (https://h/v1/computers/me))";
  s.computer_id = std::nullopt;
  s.phones = {{"p1", "Pixel \"8\"\nde Zoé", "android", "auto", "2026-03-01T10:00:00Z"},
              {"p2", "tab\there\\\x01\x1f", "ios", "off", ""}};
  // Values go in by position, so a field added or moved in the struct shifts them. The first
  // computer leaves its optional fields empty and must give null for them; the second fills them
  // in.
  s.other_computers = {{"c1", "PC", "windows", "desktop", std::nullopt, "locked", std::nullopt, false, std::nullopt},
                       {"c2", "Air", "macos", "laptop", "macOS 15", "unlocked", std::uint8_t{100}, true,
                        "2026-12-17T08:00:00Z"}};
  s.pairing = PairingInfo{"K7Q2-9XTR", "quillmere://pair/K7Q2-9XTR", "2026-12-17T09:00:00Z"};
  s.bluetooth = {BluetoothStatus::On, {"p1", "p2"}};
  s.skip_bluetooth_step = true;
  s.launch_at_login = true;
  s.menu_bar_icon = false;
  return s;
}

TEST(AppStateJson, FullStateMatchesTheGoldenText) {
  // The j delimiter is needed because the error text holds a closing parenthesis followed by a
  // quote, which would end a plain raw string. Inside the raw pieces \" and \n are two characters
  // each, the escapes expected in the JSON, and the pieces join with nothing between them.
  const std::string golden =
      R"j({"loaded":true,"local":{"name":"Bureau d’Élise","model":"MacBook Pro","platform":"macos",)j"
      R"j("osLabel":"macOS 14","kind":"laptop"},"power":{"battery":0,"onMains":true},"sessionLocked":true,)j"
      R"j("online":false,"apiError":"serveur injoignable (error sending request for url (https://h/v1/computers/me))",)j"
      R"j("computerId":null,"phones":[{"id":"p1","name":"Pixel \"8\"\nde Zoé","platform":"android",)j"
      R"j("proximityMode":"auto","pairedAt":"2026-03-01T10:00:00Z"},{"id":"p2","name":"tab\there\\\u0001\u001f",)j"
      R"j("platform":"ios","proximityMode":"off","pairedAt":""}],"otherComputers":[{"id":"c1","name":"PC",)j"
      R"j("platform":"windows","kind":"desktop","osVersion":null,"state":"locked","battery":null,"onMains":false,)j"
      R"j("lastSeenAt":null},{"id":"c2","name":"Air","platform":"macos","kind":"laptop","osVersion":"macOS 15",)j"
      R"j("state":"unlocked","battery":100,"onMains":true,"lastSeenAt":"2026-12-17T08:00:00Z"}],)j"
      R"j("pairing":{"code":"K7Q2-9XTR","url":"quillmere://pair/K7Q2-9XTR","expiresAt":"2026-12-17T09:00:00Z"},)j"
      R"j("bluetooth":{"status":"on","connectedPhones":["p1","p2"]},"skipBluetoothStep":true,)j"
      R"j("launchAtLogin":true,"menuBarIcon":false})j";
  auto json = serialize_app_state(full_state());
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(json.value(), golden);
}

TEST(AppStateJson, FirstSnapshotWritesEveryKeyWithNullsAndEmptyArrays) {
  // A default state leaves no key out: a missing value is written as null and an empty list as [],
  // so a reader finds the same keys as in the full text. Of the flags, menuBarIcon alone starts as
  // true.
  auto json = serialize_app_state(AppState{});
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(json.value(),
            R"({"loaded":false,"local":{"name":"","model":"","platform":"","osLabel":"","kind":""},)"
            R"("power":{"battery":null,"onMains":false},"sessionLocked":false,"online":false,"apiError":null,)"
            R"("computerId":null,"phones":[],"otherComputers":[],"pairing":null,)"
            R"("bluetooth":{"status":"idle","connectedPhones":[]},"skipBluetoothStep":false,)"
            R"("launchAtLogin":false,"menuBarIcon":true})");
}

TEST(AppStateJson, StatusTexts) {
  const std::pair<BluetoothStatus, const char*> cases[] = {{BluetoothStatus::Idle, "idle"},
                                                           {BluetoothStatus::Waiting, "waiting"},
                                                           {BluetoothStatus::Denied, "denied"},
                                                           {BluetoothStatus::Off, "off"},
                                                           {BluetoothStatus::On, "on"}};
  // EXPECT_STREQ compares the characters; EXPECT_EQ on two C strings would compare their
  // addresses.
  for (auto [status, text] : cases) EXPECT_STREQ(bluetooth_status_text(status), text);
}

// A core that emits to `shell` and keeps its state file in `dir`.
std::unique_ptr<Core> core_with_shell(std::shared_ptr<AppHandle> shell, const test::TempDir& dir) {
  CoreConfig config;
  config.app = std::move(shell);
  // The file lies in the caller's directory, so the TempDir is declared before the core: locals go
  // in reverse order and the core is destroyed first.
  config.store_path = dir.path() / "state.json";
  return std::make_unique<Core>(std::move(config));
}

TEST(CoreState, AFailedEmitKeepsTheChangeAndTheNextCopyIsByteIdentical) {
  test::CoreFixture f;
  f.app->fail_emits = true;
  write_state(*f.core, [](AppState& s) { s.session_locked = true; });
  f.app->fail_emits = false;
  EXPECT_TRUE(snapshot(*f.core).session_locked);

  // Changes nothing, yet it emits, as this fixture's shell does not ask for repeats to be dropped.
  // That brings out the locked state whose own emit failed; the failed one left no payload, hence
  // a count of 1.
  write_state(*f.core, [](AppState&) {});
  auto got = serialize_app_state(snapshot(*f.core));
  ASSERT_EQ(f.app->count(), 1u);
  EXPECT_EQ(f.app->payloads().front(), got.value());
}

// Writers on several threads at once, round after round: whatever order their
// emits reach the shell in, the last copy out is the snapshot as it stands.
TEST(CoreState, TheLastCopyOutIsTheNewestState) {
  // Records each payload a moment after it arrives, the way a shell that
  // hands it to another thread would, which lets a late copy overtake.
  struct SlowShell : AppHandle {
    Result<void> emit(std::string_view, const std::string& payload) override {
      // Sleeps 0 to 63 microseconds by payload length, before the mutex is taken: 300 bytes wait
      // 44 and 310 bytes wait 54. If two emits could overlap, the shorter wait would be recorded
      // first, whichever state was newer.
      std::this_thread::sleep_for(std::chrono::microseconds(payload.size() % 64));
      std::lock_guard lock(mutex);
      last = payload;
      return success();
    }
    std::mutex mutex;
    std::string last;
  };
  auto shell = std::make_shared<SlowShell>();
  test::TempDir dir;
  auto core_ptr = core_with_shell(shell, dir);
  Core& core = *core_ptr;

  constexpr int kWriters = 6;
  int stale_rounds = 0;
  // The barrier runs this once per round, after all six writers have arrived and before one is
  // released, so no write is under way and the snapshot holds still. It must be noexcept, and it
  // counts in a plain int because the rounds' calls cannot overlap and the total is read after the
  // joins.
  std::barrier round_end(kWriters, [&]() noexcept {
    std::lock_guard lock(shell->mutex);
    if (shell->last != serialize_app_state(snapshot(core)).value()) ++stale_rounds;
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kWriters; ++t) {
    writers.emplace_back([&, t] {
      for (int round = 0; round < 200; ++round) {
        // The six lengths of a round differ: round 0 gives 0, 11, 22, 33, 44 and 55, round 1 gives
        // 7, 18, 29, 40, 51 and 62. Two writers therefore never leave equal states in one round,
        // and a stale last copy shows up as a different text.
        write_state(core, [&](AppState& s) { s.local.name.assign(static_cast<size_t>((round * 7 + t * 11) % 64), 'x'); });
        round_end.arrive_and_wait();
      }
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(stale_rounds, 0);
}

// A shell that sends a page nothing it already has: the core does not even
// write the JSON of a state equal to the last one out.
TEST(CoreState, AShellThatDropsRepeatsIsSentEachDistinctStateOnce) {
  struct DroppingShell : test::FakeAppHandle {
    bool drops_repeats() const override { return true; }
  };
  auto shell = std::make_shared<DroppingShell>();
  test::TempDir dir;
  auto core_ptr = core_with_shell(shell, dir);
  Core& core = *core_ptr;
  auto battery = [&](int level) {
    write_state(core, [level](AppState& s) { s.power.battery = static_cast<std::uint8_t>(level); });
  };
  battery(50);
  battery(50);
  write_state(core, [](AppState&) {});
  EXPECT_EQ(shell->count(), 1u) << "repeated and empty writes";
  // The comparison is with the last state sent, not with all earlier ones: 49 is the second copy,
  // and 50 goes out again as the third.
  battery(49);
  battery(50);
  EXPECT_EQ(shell->count(), 3u) << "each change, also back to an earlier state";

  // What counts is the last copy that got through. If the core noted 48 as sent in spite of the
  // error, the second write of 48 would be dropped and the page would go on showing 50.
  shell->fail_emits = true;
  battery(48);
  shell->fail_emits = false;
  battery(48);  // unchanged, but the page never got it
  ASSERT_EQ(shell->count(), 4u);  // the failed one is not recorded
  EXPECT_EQ(shell->payloads().back(), serialize_app_state(snapshot(core)).value());

  // A shell that passes every emit on gets every write, as the writer rule says.
  test::CoreFixture plain;
  write_state(*plain.core, [](AppState&) {});
  write_state(*plain.core, [](AppState&) {});
  EXPECT_EQ(plain.app->count(), 2u);
}

TEST(CoreState, AnyPhoneAlertComparesTheModeExactly) {
  // The exact text "off" is the one mode that means no alert; "Off", the empty text and an unknown
  // mode all count as an alert. One such phone is enough, and no phones means none.
  const std::pair<std::vector<std::string>, bool> cases[] = {
      {{}, false}, {{"off"}, false}, {{"off", "off"}, false}, {{"auto"}, true},
      {{"off", "smart"}, true}, {{""}, true}, {{"Off"}, true}, {{"manual"}, true},
  };
  for (const auto& [modes, expected] : cases) {
    AppState s;
    // The mode is the fourth value; the others are fillers that must not affect the answer.
    for (const auto& m : modes) s.phones.push_back({"id", "n", "ios", m, ""});
    test::CoreFixture f(s);
    EXPECT_EQ(any_phone_alert(*f.core), expected) << ::testing::PrintToString(modes);
  }
}

}  // namespace
}  // namespace qmr
