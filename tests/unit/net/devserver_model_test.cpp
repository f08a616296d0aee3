// The development server's rules, without networking: what the agent's
// tests rely on when they run against it.
#include "devserver/model.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qmr::devserver {
namespace {

using nlohmann::json;

// GoogleTest creates the fixture anew for each test, so every test starts with its own Model that
// knows one registered computer and holds that computer's token.
class DevModel : public testing::Test {
 protected:
  // Hands the request straight to the model, with no socket in between. Without with_token the
  // authorization value is an empty string, which registration needs because no token exists yet.
  HttpOut call(std::string method, std::string target, std::string body = {}, bool with_token = true) {
    return model.handle(HttpIn{std::move(method), std::move(target), with_token ? "Bearer " + token : "", std::move(body)});
  }

  // A failed assertion here keeps the test body from running, so tests can rely on a valid token.
  void SetUp() override {
    auto r = call("POST", "/v1/computers", R"({"name":"Mac","platform":"macos","kind":"laptop","osVersion":null})", false);
    ASSERT_EQ(r.status, 201);
    token = json::parse(r.body).at("token");
  }

  Model model;
  std::string token;
};

TEST_F(DevModel, PairingCodeToPhoneToRemoval) {
  auto me = json::parse(call("GET", "/v1/computers/me").body);
  EXPECT_EQ(me.at("phones"), json::array());
  EXPECT_FALSE(me.at("computer").contains("osVersion"));  // null in the registration: absent

  auto code = json::parse(call("POST", "/v1/computers/me/pairing-code").body);
  // pair_phone returns the phone's id, and the messages to send out are appended to this vector.
  std::vector<Push> pushes;
  auto phone = model.pair_phone(code.at("code"), "Pixel", "android", "auto", pushes);
  ASSERT_TRUE(phone.ok()) << phone.error();
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(pushes[0].text, R"({"type":"pairing.completed"})");

  me = json::parse(call("GET", "/v1/computers/me").body);
  ASSERT_EQ(me.at("phones").size(), 1u);
  EXPECT_EQ(me.at("phones")[0].at("proximityMode"), "auto");

  // The first removal succeeds with no content; the second finds no such phone, which shows that
  // the first one really removed it.
  EXPECT_EQ(call("DELETE", "/v1/computers/me/phones/" + phone.value()).status, 204);
  EXPECT_EQ(call("DELETE", "/v1/computers/me/phones/" + phone.value()).status, 404);
}

TEST_F(DevModel, RefusalsAndScriptedAnswers) {
  // The count is shared by both ways in: one HTTP request and one WebSocket admission use it up,
  // although both carry a good token. The next two calls are accepted again.
  model.refuse_next(2);
  EXPECT_EQ(call("GET", "/v1/computers/me").status, 401);
  // admit_websocket gives a status when it refuses and a computer id when it admits. std::get
  // throws on the wrong alternative, so an unexpected outcome fails the test.
  EXPECT_EQ(std::get<std::uint16_t>(model.admit_websocket("/v1/ws?token=" + token)), 401);
  EXPECT_EQ(call("GET", "/v1/computers/me").status, 200);
  EXPECT_EQ(std::get<std::string>(model.admit_websocket("/v1/ws?token=" + token)).substr(0, 4), "cmp_");
  EXPECT_EQ(std::get<std::uint16_t>(model.admit_websocket("/v1/ws?token=wrong")), 401);
  EXPECT_EQ(call("GET", "/v1/computers/me", {}, false).status, 401);

  // The body is deliberately not valid JSON, to show that a scripted reply goes out as it was
  // given.
  model.script("GET", "/v1/computers/me", Reply{200, "{} x"});
  auto scripted = call("GET", "/v1/computers/me");
  EXPECT_EQ(scripted.body, "{} x");
  EXPECT_EQ(call("GET", "/v1/computers/me").status, 200);  // used once

  // The request log never holds the WebSocket query, where the token travels.
  for (const auto& line : model.requests()) EXPECT_EQ(line.find(token), std::string::npos) << line;
}

TEST_F(DevModel, OperatorInterfaceOverHttp) {
  // A code has to exist before /dev/pair is called without one, as that call uses the latest code.
  auto code = json::parse(call("POST", "/v1/computers/me/pairing-code").body).at("code").get<std::string>();
  auto paired = call("POST", "/dev/pair?name=Mon+iPhone&platform=ios&mode=smart");  // the latest code
  ASSERT_EQ(paired.status, 200) << paired.body;
  auto phone_id = json::parse(paired.body).at("phoneId").get<std::string>();
  EXPECT_EQ(call("POST", "/dev/phones/mode?id=" + phone_id + "&mode=off").status, 200);
  auto me = json::parse(call("GET", "/v1/computers/me").body);
  // The "+" in the query was decoded to a space.
  EXPECT_EQ(me.at("phones")[0].at("name"), "Mon iPhone");
  EXPECT_EQ(me.at("phones")[0].at("proximityMode"), "off");

  // A computer added this way belongs to the same account view: the agent's computer sees it under
  // otherComputers, with the battery as a number and not as text.
  EXPECT_EQ(call("POST", "/dev/computers?name=Bureau&state=locked&battery=40").status, 200);
  me = json::parse(call("GET", "/v1/computers/me").body);
  ASSERT_EQ(me.at("otherComputers").size(), 1u);
  EXPECT_EQ(me.at("otherComputers")[0].at("battery"), 40);

  auto lock = call("POST", "/dev/lock?source=watch&commandId=c1");
  ASSERT_EQ(lock.pushes.size(), 1u);
  // The text can be compared literally because nlohmann::json writes object keys in sorted order
  // by default.
  EXPECT_EQ(lock.pushes[0].text, R"({"commandId":"c1","source":"watch","type":"lock"})");
  EXPECT_EQ(call("POST", "/dev/pair?code=NOPE").status, 400);
  EXPECT_EQ(call("POST", "/dev/ws/deaf").silence_sessions, HttpOut::SessionSilence::Deaf);
  EXPECT_EQ(call("POST", "/dev/ws/stall").silence_sessions, HttpOut::SessionSilence::Stall);
  // The last argument is the rate that a later GET of this path reports back in its answer.
  model.publish("/files/a", "abc", "application/octet-stream", 2'000'000);
  EXPECT_EQ(call("GET", "/files/a").rate, 2'000'000u);
  EXPECT_EQ(call("POST", "/dev/phones/remove?id=" + phone_id).pushes.at(0).text, R"({"type":"phones.changed"})");

  // Sends a status as if over the WebSocket of the agent's own computer; its id is taken from
  // /v1/computers/me.
  model.websocket_text(json::parse(call("GET", "/v1/computers/me").body).at("computer").at("id"),
                       R"({"status":{"battery":12,"onMains":false,"state":"locked"},"type":"status"})");
  auto report = json::parse(call("GET", "/dev/state").body);
  // Only the entry registered by the agent may set this. Bureau is locked too, but at battery 40,
  // and it is skipped; if no entry qualifies, the flag stays false and the test fails.
  bool seen = false;
  for (const auto& c : report.at("computers"))
    if (c.at("registeredByAgent") == true) seen = c.at("state") == "locked" && c.at("battery") == 12;
  EXPECT_TRUE(seen) << report.dump();
  // The state report must not contain the agent's token in any field.
  EXPECT_EQ(report.dump().find(token), std::string::npos);
  (void)code;
}

}  // namespace
}  // namespace qmr::devserver
