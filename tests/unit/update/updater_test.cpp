/*
 * Tests a single Updater one step at a time, without the loop around it. A configuration is
 * validated by Updater::build, check asks the endpoints for a newer release, and
 * download_and_install takes the release that check returned. run_task gives the test the outcome
 * of each task as a plain result. Failures come back as text, compared by prefix or fragment, and
 * the install tests also read the installed file to see whether it changed.
 */
#include "platform/update/updater.hpp"

#include <gtest/gtest.h>

#include "fakes/update_fakes.hpp"

namespace qmr::update {
namespace {

using test::run_task;
using test::UpdateWorld;

// For configurations expected to be valid: a refusal is reported with its error text. The test of
// refused configurations calls Updater::build directly instead.
Updater build(const UpdaterConfig& c) {
  auto u = Updater::build(c);
  EXPECT_TRUE(u.ok()) << (u ? "" : u.error());
  return std::move(u).value();
}

TEST(UpdaterCheck, OffersOnlyNewerVersions) {
  struct Case {
    const char* release;
    bool offered;
  };
  for (const Case& c : {Case{"0.0.9", false}, Case{"0.1.0", false}, Case{"0.1.1", true}, Case{"0.1.1-beta", true}}) {
    UpdateWorld w;
    w.publish_signed(c.release, "new agent");
    // The Updater is a temporary that lives until the end of this full expression, so the task
    // must be finished within it, as run_task does.
    auto r = run_task(build(w.config("0.1.0")).check());
    ASSERT_TRUE(r.ok()) << r.error();
    // An empty optional is a successful check that found nothing newer, which is distinct from a
    // failed one.
    ASSERT_EQ(r.value().has_value(), c.offered) << c.release;
    if (c.offered) {
      EXPECT_EQ(r.value()->version, c.release);
    }
  }
}

TEST(UpdaterCheck, AsksTheEndpointForThisBuildsTarget) {
  UpdateWorld w;
  w.publish_signed("0.1.1", "new agent");
  (void)run_task(build(w.config()).check());
  auto requests = w.http->requests();
  // Exactly one request, although the release is newer: a check alone does not fetch the artifact.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].url, "https://updates.test/desktop/" + build_target() + "/latest.json");
}

TEST(UpdaterCheck, FailuresCarryATextAndInstallNothing) {
  struct Case {
    const char* name;
    void (*setup)(UpdateWorld&);
    const char* error_start;
  };
  const Case cases[] = {
      {"unreachable", [](UpdateWorld& w) { w.http->refuse(w.endpoint_url()); },
       "description de version injoignable : error sending request"},
      {"HTTP 404", [](UpdateWorld& w) { w.http->serve(w.endpoint_url(), "", 404); },
       "description de version : réponse HTTP 404"},
      {"not JSON", [](UpdateWorld& w) { w.http->serve(w.endpoint_url(), "<html>"); },
       "description de version illisible : "},
      {"no entry for the target",
       [](UpdateWorld& w) { w.http->serve(w.endpoint_url(), R"({"version": "0.2.0", "platforms": {}})"); },
       "description de version : rien pour la cible "},
  };
  for (const auto& c : cases) {
    UpdateWorld w;
    c.setup(w);
    auto r = run_task(build(w.config()).check());
    ASSERT_FALSE(r.ok()) << c.name;
    // rfind with position 0 can match only at the start, so 0 means that the error begins with the
    // expected text. What follows it, such as a parser's own message, is left open.
    EXPECT_EQ(r.error().rfind(c.error_start, 0), 0u) << c.name << ": " << r.error();
    EXPECT_EQ(w.installed(), "old agent");
  }
}

TEST(UpdaterCheck, TriesTheNextEndpointAfterAFailure) {
  UpdateWorld w;
  auto config = w.config();
  // This replaces the whole settings text, so it has to carry the signer's public key as well as
  // both endpoints. The {{target}} placeholder in the first one becomes build_target(), which
  // gives the URL refused below.
  config.settings_json = R"({"endpoints": ["https://down.test/{{target}}", ")" + std::string(UpdateWorld::kEndpoint) +
                         R"("], "pubkey": ")" + w.signer.pubkey_base64() + "\"}";
  w.http->refuse("https://down.test/" + build_target());
  w.publish_signed("0.1.1", "new agent");
  auto r = run_task(build(config).check());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r.value().has_value());
}

TEST(UpdaterBuild, RefusesUnusableConfiguration) {
  UpdateWorld w;
  struct Case {
    const char* name;
    void (*spoil)(UpdaterConfig&);
  };
  // Each entry spoils one field of an otherwise valid configuration, so a refusal can be put down
  // to that field: empty settings, a text that is no version, a null client and a relative
  // executable path.
  const Case cases[] = {
      {"settings", [](UpdaterConfig& c) { c.settings_json = "{}"; }},
      {"version", [](UpdaterConfig& c) { c.current_version = "latest"; }},
      {"client", [](UpdaterConfig& c) { c.http.reset(); }},
      {"executable", [](UpdaterConfig& c) { c.executable = "quillmere-agent"; }},
  };
  for (const auto& c : cases) {
    auto config = w.config();
    c.spoil(config);
    EXPECT_FALSE(Updater::build(config).ok()) << c.name;
  }
}

TEST(UpdaterInstall, InstallsASignedReleaseInPlace) {
  // The signer can produce two forms of signature, and the updater must accept both.
  for (bool prehashed : {true, false}) {
    UpdateWorld w;
    w.publish("0.1.1", "new agent", w.signer.sign("new agent", prehashed));
    Updater u = build(w.config());
    auto offered = run_task(u.check());
    // The order matters: value() is read only after ok() holds, and the optional is dereferenced
    // only once it is known to be filled.
    ASSERT_TRUE(offered.ok() && offered.value());
    auto done = run_task(u.download_and_install(*offered.value()));
    ASSERT_TRUE(done.ok()) << done.error();
    EXPECT_EQ(w.installed(), "new agent");
  }
}

TEST(UpdaterInstall, NothingIsWrittenUnlessTheSignatureVerifies) {
  test::TestSigner other;
  struct Case {
    const char* name;
    std::string artifact;
    std::string (*signature)(UpdateWorld&, test::TestSigner&);
    const char* error_part;
  };
  // The first case signs "new agent" but serves "new agent!", so the signature is well formed and
  // the bytes differ. The second has the right bytes signed by a key other than the world's own.
  const Case cases[] = {
      {"tampered artifact", "new agent!", [](UpdateWorld& w, test::TestSigner&) { return w.signer.sign("new agent"); },
       "ne correspond pas"},
      {"another key", "new agent", [](UpdateWorld&, test::TestSigner& o) { return o.sign("new agent"); }, "autre clé"},
      {"garbage signature", "new agent", [](UpdateWorld&, test::TestSigner&) { return std::string("nope"); },
       "signature invalide"},
  };
  for (const auto& c : cases) {
    UpdateWorld w;
    w.publish("0.1.1", c.artifact, c.signature(w, other));
    Updater u = build(w.config());
    auto offered = run_task(u.check());
    // Even a garbage signature leaves the check successful, because signatures are judged at
    // installation and not when the version is offered.
    ASSERT_TRUE(offered.ok() && offered.value()) << c.name;
    auto done = run_task(u.download_and_install(*offered.value()));
    ASSERT_FALSE(done.ok()) << c.name;
    EXPECT_NE(done.error().find(c.error_part), std::string::npos) << c.name << ": " << done.error();
    EXPECT_EQ(w.installed(), "old agent") << c.name;
    // The old agent must be the directory's only entry; a leftover partial or temporary file would
    // make the count 2.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(w.dir.path()), {}), 1) << c.name;
  }
}

TEST(UpdaterInstall, DownloadFailures) {
  for (bool refused : {true, false}) {
    UpdateWorld w;
    w.publish_signed("0.1.1", "new agent");
    // The artifact URL is broken after publishing, so the check is still answered and only the
    // download fails, once with no response at all and once with an HTTP 500.
    if (refused) {
      w.http->refuse(UpdateWorld::kArtifactUrl);
    } else {
      w.http->serve(UpdateWorld::kArtifactUrl, "", 500);
    }
    Updater u = build(w.config());
    auto offered = run_task(u.check());
    ASSERT_TRUE(offered.ok() && offered.value());
    auto done = run_task(u.download_and_install(*offered.value()));
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error().rfind(refused ? "téléchargement impossible : " : "téléchargement : réponse HTTP 500", 0), 0u)
        << done.error();
    EXPECT_EQ(w.installed(), "old agent");
  }
}

}  // namespace
}  // namespace qmr::update
