// The page bridge without a web view: which pages may talk, how calls are
// checked and routed, how answers and events are written into the page, and
// how asset requests are served.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

#include "fakes/fake_shell.hpp"
#include "platform/shell/bridge.hpp"

namespace qmr::shell {
namespace {

using ::testing::HasSubstr;

TEST(ShellOwnPage, OnlyOurSchemeAndHost) {
  struct Case {
    const char* uri;
    bool own;
  } cases[] = {
      {"qmr://localhost/index.html", true},
      {"qmr://localhost/", true},
      {"qmr://localhost", false},
      {"qmr://localhost.evil.example/index.html", false},
      {"qmr://localhost@evil/index.html", false},
      {"QMR://localhost/index.html", false},
      {"https://localhost/index.html", false},
      {"about:blank", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_own_page(c.uri), c.own) << c.uri;
}

TEST(ShellBridgeMessage, ParsesOnlyWellFormedCalls) {
  auto ok = parse_bridge_message(R"({"id":7,"cmd":"get_state","args":{"a":1}})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->id, 7u);
  EXPECT_EQ(ok->cmd, "get_state");
  EXPECT_EQ(ok->args, Json({{"a", 1}}));
  auto no_args = parse_bridge_message(R"({"id":1,"cmd":"x"})");
  ASSERT_TRUE(no_args);
  // Missing args become an empty object, so a handler can look up keys without checking for their
  // absence first.
  EXPECT_TRUE(no_args->args.is_object());

  // An id must be a non-negative integer: -1, 1.5 and "1" all fail. The whole text must be one
  // JSON value, so a missing brace or trailing text fails as well.
  for (const char* bad : {"", "null", "[]", "{}", R"({"id":-1,"cmd":"x"})", R"({"id":1.5,"cmd":"x"})",
                          R"({"id":"1","cmd":"x"})", R"({"id":1,"cmd":3})", R"({"id":1})", "{\"id\":1,\"cmd\":\"x\"",
                          R"({"id":1,"cmd":"x"} trailing)"}) {
    EXPECT_FALSE(parse_bridge_message(bad)) << bad;
  }
}

TEST(ShellPageScripts, ValuesTravelAsStringLiterals) {
  // Whatever the text, the page receives it as one JSON string literal that
  // reads back as the same text.
  const std::string hostile = "\");alert(1);//</script>\u2028\u2029\\\n'`${x}`";
  // The same text serves as event name and as payload, so both positions are tested.
  std::string s = emit_script(hostile, hostile);
  std::string prefix = "window.__QMR_NATIVE__.emit(";
  ASSERT_EQ(s.rfind(prefix, 0), 0u);
  // Split the two literals with the JSON parser itself.
  std::string args = "[" + s.substr(prefix.size(), s.size() - prefix.size() - 2) + "]";
  // The prefix and the closing ");" are cut off and brackets put around the rest, which turns the
  // two arguments into a JSON array. Text that broke out of its literal would fail to parse or
  // change the element count.
  Json parsed = Json::parse(args);
  ASSERT_EQ(parsed.size(), 2u);
  EXPECT_EQ(parsed[0], hostile);
  EXPECT_EQ(parsed[1], hostile);
  // Everything beyond ASCII, including the separators U+2028 and U+2029, has to appear as an
  // escape.
  for (char c : s) EXPECT_NE(static_cast<unsigned char>(c) & 0x80, 0x80) << "non-ASCII byte left raw";

  // The id and the flag are written bare. The answer is JSON already and is quoted once more, so
  // the page gets it as a string.
  EXPECT_EQ(settle_script(3, false, "\"non\""), R"(window.__QMR_NATIVE__.settle(3,false,"\"non\"");)");
}

class ShellBridgeCalls : public ::testing::Test {
 protected:
  ShellBridgeCalls()
      : bridge(Permissions{[this](std::string_view label, std::string_view key) {
                             // Both the window label and the key must match. The set is read at
                             // each call, through the fixture, not copied when the bridge is
                             // built.
                             return label == "main" && granted.count(std::string(key)) > 0;
                           },
                           [](std::string_view url) {
                             return url.rfind("https://", 0) == 0 || url.rfind("mailto:", 0) == 0;
                           }},
               [this](Invoke& call) {
                 // Records every command offered to the agent, even those it declines, so an empty
                 // list proves that the bridge stopped a call earlier.
                 agent_calls.push_back(call.command);
                 // Returning false means the command is not the agent's, and the bridge then
                 // answers that it was not found.
                 if (call.command != "get_state") return false;
                 call.respond.resolve_json("{\"loaded\":false}");
                 return true;
               }) {}

  test::Answer send(const std::string& text, const std::string& label = "main",
                    const std::string& uri = "qmr://localhost/index.html") {
    // The callback writes into this local by reference, so these tests rely on the answer arriving
    // before on_message returns. If no answer comes, answered stays false.
    test::Answer a;
    bridge.on_message(uri, label, text, app, [&a](bool ok, std::string json) {
      a.answered = true;
      a.ok = ok;
      a.json = std::move(json);
    });
    return a;
  }
  // The id can be 1 each time because the answer comes back through the callback of that very
  // call.
  test::Answer call(const std::string& cmd, Json args = Json::object(), const std::string& label = "main") {
    return send(Json{{"id", 1}, {"cmd", cmd}, {"args", args}}.dump(), label);
  }
  // Errors travel as JSON strings; this removes the quoting so that they can be compared as plain
  // text.
  static std::string text(const test::Answer& a) { return Json::parse(a.json).get<std::string>(); }

  // plugin:app|version is granted although no such command exists, which separates "not allowed"
  // from "not found".
  std::set<std::string> granted = {"plugin:event|listen", "plugin:event|unlisten", "plugin:opener|open_url",
                                   "plugin:app|version"};
  std::vector<std::string> agent_calls;
  std::shared_ptr<test::FakeShellApp> app = std::make_shared<test::FakeShellApp>();
  // Declared last so that the members its callbacks reach through the fixture are built before it
  // and destroyed after it.
  Bridge bridge;
};

TEST_F(ShellBridgeCalls, OtherPagesAndMalformedMessagesAreDropped) {
  for (const char* uri : {"https://evil.example/", "about:blank", "qmr://other/index.html"}) {
    auto a = send(R"({"id":1,"cmd":"get_state"})", "main", uri);
    // A foreign page gets no answer at all, not even a rejection; the right scheme with another
    // host is not enough.
    EXPECT_FALSE(a.answered) << uri;
  }
  EXPECT_FALSE(send("not json").answered);
  EXPECT_TRUE(agent_calls.empty());
}

TEST_F(ShellBridgeCalls, AgentCommandsBypassTheTableAndUnknownOnesAreNotFound) {
  // The label "other" has no grants, yet the call succeeds: the agent's commands do not go through
  // the permission table.
  auto a = call("get_state", Json::object(), "other");
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.json, "{\"loaded\":false}");
  // Command names are case-sensitive, so this one is declined by the agent and reported as not
  // found.
  auto b = call("get_State");
  EXPECT_FALSE(b.ok);
  EXPECT_EQ(text(b), "Command get_State not found");
}

TEST_F(ShellBridgeCalls, BuiltinsAreCheckedAgainstThePermissionTable) {
  // The permission check comes before the others: the ungranted exit is "not allowed", while the
  // granted but unknown version is "not found". Missing arguments are reported once a command is
  // both allowed and known.
  struct Case {
    std::string cmd;
    std::string label;
    Json args;
    bool ok;
    std::string error;
  } cases[] = {
      {"plugin:window|show", "main", Json::object(), false, "Command plugin:window|show not allowed by ACL"},
      {"plugin:app|exit", "main", Json::object(), false, "Command plugin:app|exit not allowed by ACL"},
      {"plugin:event|listen", "other", {{"event", "app-state"}, {"handler", 1}}, false,
       "Command plugin:event|listen not allowed by ACL"},
      {"plugin:app|version", "main", Json::object(), false, "Command plugin:app|version not found"},
      {"plugin:event|listen", "main", {{"event", "app-state"}, {"handler", 4}}, true, ""},
      {"plugin:event|listen", "main", {{"handler", 4}}, false,
       "invalid args `event` for command `plugin:event|listen`: command plugin:event|listen missing required key event"},
  };
  for (const auto& c : cases) {
    auto a = call(c.cmd, c.args, c.label);
    ASSERT_TRUE(a.answered) << c.cmd;
    EXPECT_EQ(a.ok, c.ok) << c.cmd << " " << c.label;
    if (!c.ok) {
      EXPECT_EQ(text(a), c.error);
    }
  }
  // None of these plugin calls was offered to the agent, whether it was allowed or not.
  EXPECT_TRUE(agent_calls.empty());
}

TEST_F(ShellBridgeCalls, ListenersComeAndGo) {
  EXPECT_FALSE(bridge.has_listeners("app-state"));
  EXPECT_TRUE(call("plugin:event|listen", {{"event", "app-state"}, {"handler", 1}}).ok);
  EXPECT_TRUE(call("plugin:event|listen", {{"event", "app-state"}, {"handler", 2}}).ok);
  EXPECT_TRUE(bridge.has_listeners("app-state"));
  EXPECT_FALSE(bridge.has_listeners("other"));
  // Removing one of two listeners must leave the event active; it goes quiet when the last one
  // leaves.
  EXPECT_TRUE(call("plugin:event|unlisten", {{"event", "app-state"}, {"eventId", 1}}).ok);
  EXPECT_TRUE(bridge.has_listeners("app-state"));
  EXPECT_TRUE(call("plugin:event|unlisten", {{"event", "app-state"}, {"eventId", 2}}).ok);
  EXPECT_FALSE(bridge.has_listeners("app-state"));

  EXPECT_TRUE(call("plugin:event|listen", {{"event", "app-state"}, {"handler", 3}}).ok);
  // Drops the listeners without any unlisten call from the page.
  bridge.reset_listeners();
  EXPECT_FALSE(bridge.has_listeners("app-state"));
}

// The page is sent a state only when it lacks it: never the payload it got
// last, and a change made before it listened comes when it starts to.
TEST_F(ShellBridgeCalls, ThePageGetsWhatItLacksOnce) {
  std::vector<std::string> page;  // what reached the page, in order
  // Scripts reach the page in two ways: the bridge pushes the catch-up through this sink, and
  // event_script returns the others for the caller to deliver. Both append to the same list, so it
  // shows the true order.
  bridge.set_page_sink([&page](const std::string& script) { page.push_back(script); });
  auto offer = [&](const std::string& payload) {
    if (auto script = bridge.event_script("app-state", payload)) page.push_back(*script);
  };
  auto got = [](const std::string& payload) { return emit_script("app-state", payload); };
  auto listen = [&](int id) { ASSERT_TRUE(call("plugin:event|listen", {{"event", "app-state"}, {"handler", id}}).ok); };

  offer("{\"a\":1}");  // before the page listens
  EXPECT_TRUE(page.empty());
  listen(1);
  EXPECT_EQ(page, std::vector<std::string>{got("{\"a\":1}")});
  listen(2);  // a second listener: nothing to catch up on
  // Against the last payload sent, 1: the 1 is skipped, 2 is sent, the next two 2s are skipped,
  // and 1 is sent again. The comparison is with the latest payload, not with everything sent
  // before.
  for (const char* p : {"{\"a\":1}", "{\"a\":2}", "{\"a\":2}", "{\"a\":2}", "{\"a\":1}"}) offer(p);
  EXPECT_EQ(page, (std::vector<std::string>{got("{\"a\":1}"), got("{\"a\":2}"), got("{\"a\":1}")}));
  EXPECT_FALSE(bridge.event_script("other", "{\"a\":1}"));  // nobody listens to that one

  // Listeners gone and back: what it missed, unless it is what it has.
  page.clear();
  ASSERT_TRUE(call("plugin:event|unlisten", {{"event", "app-state"}, {"eventId", 1}}).ok);
  ASSERT_TRUE(call("plugin:event|unlisten", {{"event", "app-state"}, {"eventId", 2}}).ok);
  // Both offers find no listener, and the later one replaces the earlier. What remains is 1, which
  // the page already has, so listening again sends nothing.
  offer("{\"a\":3}");
  offer("{\"a\":1}");
  listen(3);
  EXPECT_TRUE(page.empty());
  ASSERT_TRUE(call("plugin:event|unlisten", {{"event", "app-state"}, {"eventId", 3}}).ok);
  // This time the missed payload differs from the page's last one, so listening delivers it.
  offer("{\"a\":4}");
  listen(4);
  EXPECT_EQ(page, std::vector<std::string>{got("{\"a\":4}")});

  // A new document has received nothing.
  page.clear();
  // The reset also forgets what was last sent. The same 4 is therefore delivered again on
  // listening, and the offer after that is a duplicate.
  bridge.reset_listeners();
  offer("{\"a\":4}");
  listen(1);
  offer("{\"a\":4}");
  EXPECT_EQ(page, std::vector<std::string>{got("{\"a\":4}")});
}

// Writers on several threads, some of them writing what is already there: the
// page gets no payload twice in a row and ends with the snapshot's own JSON.
TEST_F(ShellBridgeCalls, ThePageEndsWithTheLastStateWhateverTheThreads) {
  struct PageHandle : AppHandle {
    explicit PageHandle(Bridge& b) : bridge(b) {}
    Result<void> emit(std::string_view event, const std::string& payload) override {
      // The shell delivers on its main thread, one emit at a time.
      std::lock_guard lock(main_thread);
      if (auto script = bridge.event_script(event, payload)) page.push_back(*script);
      // Having nothing to send is still a success for the caller.
      return success();
    }
    Bridge& bridge;
    std::mutex main_thread;
    std::vector<std::string> page;
  };
  // Listening before the first write means that payloads go through event_script; no page sink is
  // set here to take a catch-up.
  ASSERT_TRUE(call("plugin:event|listen", {{"event", "app-state"}, {"handler", 1}}).ok);
  auto handle = std::make_shared<PageHandle>(bridge);
  // Declared before the core so that the directory outlives it.
  test::TempDir dir;
  CoreConfig config;
  config.app = handle;
  config.store_path = dir.path() / "state.json";
  Core core(std::move(config));

  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([&core, t] {
      for (int i = 0; i < 300; ++i) {
        // Since 7 leaves remainder 1 when divided by 3, thread 0 writes 0, 1, 2, 0 and so on, and
        // the others start at a shifted value. Threads thus keep writing both new and identical
        // levels.
        const auto level = static_cast<std::uint8_t>((i * 7 + t) % 3);
        write_state(core, [level](AppState& s) { s.power.battery = level; });
        // Changes nothing, so it must not make the page receive the same payload again.
        write_state(core, [](AppState&) {});
      }
    });
  }
  // After the joins no writer is left, and the page can be read without its mutex.
  for (auto& w : writers) w.join();

  ASSERT_FALSE(handle->page.empty());
  for (size_t i = 1; i < handle->page.size(); ++i) EXPECT_NE(handle->page[i], handle->page[i - 1]) << i;
  // The expected script is built from the final snapshot, so a state delivered late or lost at the
  // end would show here.
  EXPECT_EQ(handle->page.back(), emit_script("app-state", serialize_app_state(snapshot(core)).value()));
}

TEST_F(ShellBridgeCalls, OpenerScope) {
  struct Case {
    std::string url;
    bool opened;
  } cases[] = {{"https://quillmere.example/aide", true},
               {"mailto:support@example.org", true},
               {"file:///etc/passwd", false},
               {"x-apple.systempreferences:com.apple.BluetoothSettings", false}};
  for (const auto& c : cases) {
    // The opener is shared by all cases, so its record is cleared before each one.
    app->url_opener->opened.clear();
    auto a = call("plugin:opener|open_url", {{"url", c.url}});
    EXPECT_EQ(a.ok, c.opened) << c.url;
    // A refused URL must not reach the opener at all; an error answer alone would not prove that.
    EXPECT_EQ(app->url_opener->opened.size(), c.opened ? 1u : 0u);
    if (!c.opened) {
      EXPECT_EQ(text(a), "Not allowed to open url " + c.url);
    }
  }
}

TEST(ShellResponder, AnswersOnce) {
  int calls = 0;
  Responder r([&](bool, std::string) { ++calls; });
  // Copies share one answered state: the first answer through either wins, and the later reject is
  // ignored without an error.
  Responder copy = r;
  r.resolve_json("null");
  copy.reject("trop tard");
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(copy.answered());
}

TEST(ShellServeAsset, TheServingRule) {
  std::map<std::string, std::string> files = {{"/index.html", "<html>"},
                                              {"/assets/index-abc.js", "js"},
                                              {"/assets/index-abc.css", "css"},
                                              {"/about.html", "about"},
                                              {"/docs/index.html", "docs"},
                                              {"/assets/inter-latin-400-normal-x.woff2", "font"}};
  // Holds files by reference, so the erase at the end of the test changes what the lookup finds.
  AssetLookup lookup = [&](std::string_view p) -> std::optional<std::vector<std::uint8_t>> {
    auto it = files.find(std::string(p));
    if (it == files.end()) return std::nullopt;
    return std::vector<std::uint8_t>(it->second.begin(), it->second.end());
  };
  // An exact path is served as it is. Otherwise /about finds /about.html and /docs finds
  // /docs/index.html, and what matches nothing, like /settings, gets /index.html. The path field
  // names the file really served, and the content type follows that file, not the request.
  struct Case {
    std::string request;
    std::string path;
    std::string type;
  } cases[] = {
      {"", "/index.html", "text/html"},
      {"/", "/index.html", "text/html"},
      {"/settings", "/index.html", "text/html"},
      {"/assets/index-abc.js", "/assets/index-abc.js", "text/javascript"},
      {"/assets/index-abc.css", "/assets/index-abc.css", "text/css"},
      {"/about", "/about.html", "text/html"},
      {"/docs", "/docs/index.html", "text/html"},
      {"/assets/inter-latin-400-normal-x.woff2", "/assets/inter-latin-400-normal-x.woff2", "font/woff2"},
      {"index.html", "/index.html", "text/html"},
  };
  for (const auto& c : cases) {
    auto s = serve_asset(lookup, c.request);
    ASSERT_TRUE(s) << c.request;
    EXPECT_EQ(s->path, c.path) << c.request;
    EXPECT_EQ(s->content_type, c.type) << c.request;
    EXPECT_EQ(std::string(s->body.begin(), s->body.end()), files[c.path]);
  }
  // Without the fallback page an unknown path has nothing left to serve, and the result is empty.
  files.erase("/index.html");
  EXPECT_FALSE(serve_asset(lookup, "/nothing"));
}

TEST(ShellServeAsset, ContentTypes) {
  EXPECT_EQ(content_type_for("/a/b.woff"), "font/woff");
  // The extension is looked for in the last path segment, so the dot in the directory name does
  // not count.
  EXPECT_EQ(content_type_for("/a.b/file"), "application/octet-stream");
  EXPECT_EQ(content_type_for("/noext"), "application/octet-stream");
}

}  // namespace
}  // namespace qmr::shell
