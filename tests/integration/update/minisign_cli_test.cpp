// The updater against signatures made by the real minisign tool, with keys
// generated for the test.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "fakes/update_fakes.hpp"
#include "platform/update/relaunch.hpp"

namespace qmr::update {
namespace {

namespace fs = std::filesystem;
using test::run_task;
using test::UpdateWorld;

// Takes the updater through check, download and install with keys and signatures made by the
// minisign command. The fixture writes an artifact to disk, CliKey signs that file, and
// update_with publishes the in-memory artifact with a chosen signature and runs an updater that
// trusts the fixture's key. Results are read from the installed file, from the requests made, or
// from a marker that the artifact writes when it is run.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The temporary stream closes at the end of the statement, so the text is on disk before minisign
// or the updater reads it.
void write_file(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// A key pair made by `minisign -G` in the world's directory.
struct CliKey {
  fs::path pub, sec;
  // -W makes a key without a password, so that neither this command nor later signing stops at a
  // prompt.
  CliKey(const fs::path& dir, const std::string& name) : pub(dir / (name + ".pub")), sec(dir / (name + ".key")) {
    const std::string cmd = "minisign -G -W -p " + quoted(pub) + " -s " + quoted(sec) + " >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  std::string settings_json() const {
    return std::string(R"({"endpoints": [")") + UpdateWorld::kEndpoint + R"("], "pubkey": ")" +
           test::base64(slurp(pub)) + "\"}";
  }
  // The .minisig text for `file`; legacy with -l.
  std::string sign(const fs::path& file, bool legacy = false) const {
    // Signing the same file again overwrites this file, so callers keep the returned text, not the
    // path.
    const fs::path sig = file.string() + ".minisig";
    const std::string cmd = "minisign -S " + std::string(legacy ? "-l " : "") + "-s " + quoted(sec) + " -m " +
                            quoted(file) + " -x " + quoted(sig) + " >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return slurp(sig);
  }
};

class MinisignCli : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("minisign -v >/dev/null 2>&1") != 0) GTEST_SKIP() << "minisign is not installed";
    write_file(artifact_path, artifact);
  }

  // Publishes `version` with `signature`, then runs one check and one install.
  Result<void> update_with(const std::string& version, const std::string& signature, bool* offered = nullptr) {
    w.publish(version, artifact, signature);
    auto config = w.config("0.1.0");
    config.settings_json = key.settings_json();
    auto updater = Updater::build(config);
    if (!updater) return fail(updater.error());
    auto check = run_task(updater.value().check());
    if (!check) return fail(check.error());
    if (offered) *offered = check.value().has_value();
    // No offer also counts as success, so a caller that must tell it from an install passes
    // `offered`.
    if (!check.value()) return success();
    return run_task(updater.value().download_and_install(*check.value()));
  }

  // The order matters: the key and the paths need the world's directory, and the artifact's text
  // needs `marker`.
  UpdateWorld w;
  CliKey key{w.dir.path(), "release"};
  fs::path artifact_path = w.dir.path() / "artifact";
  fs::path marker = w.dir.path() / "relaunched";
  std::string artifact = "#!/bin/sh\nprintf '%s' \"$QMR_RELAUNCH_HIDDEN\" > '" + marker.string() + "'\n";
};

TEST_F(MinisignCli, PrehashedAndLegacySignaturesInstall) {
  for (bool legacy : {false, true}) {
    write_file(w.exe, "old agent");
    auto r = update_with("0.1.1", key.sign(artifact_path, legacy));
    ASSERT_TRUE(r.ok()) << (legacy ? "legacy: " : "prehashed: ") << r.error();
    EXPECT_EQ(w.installed(), artifact);
  }
}

TEST_F(MinisignCli, InstalledUpdateIsRelaunchedWithTheHiddenFlag) {
  ASSERT_TRUE(update_with("0.2.0", key.sign(artifact_path)).ok());
  // Relaunching replaces the process, so it happens in a child. Exit status 99 means that
  // relaunch_hidden returned; 0 comes from the installed script, which has then written the
  // marker.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    record_launch(w.exe, {w.exe.string()});
    (void)relaunch_hidden();
    ::_exit(99);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the installed executable did not run";
  EXPECT_EQ(slurp(marker), "1");
}

TEST_F(MinisignCli, RefusedSignaturesLeaveTheAgentUnchanged) {
  CliKey other(w.dir.path(), "other");
  const std::string good = key.sign(artifact_path);
  std::string broken_comment = good;
  // The leading newline keeps the search from matching inside "untrusted comment: " on the first
  // line. The searched text is 18 characters long, so `at` is where the comment's own words begin.
  auto at = broken_comment.find("\ntrusted comment: ") + 18;
  broken_comment.insert(at, "x");

  struct Case {
    const char* name;
    std::string signature;
    bool tamper;
  };
  const Case cases[] = {
      {"tampered artifact", good, true},
      {"signed by another key", other.sign(artifact_path), false},
      {"trusted comment altered", broken_comment, false},
  };
  for (const auto& c : cases) {
    write_file(w.exe, "old agent");
    // Only the published bytes change, as the signature was made from the file on disk. The added
    // text is 8 bytes, which the resize below takes off again for the next case.
    if (c.tamper) artifact += "# extra\n";
    auto r = update_with("0.1.1", c.signature);
    EXPECT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(w.installed(), "old agent") << c.name;
    if (c.tamper) artifact.resize(artifact.size() - 8);
  }
}

TEST_F(MinisignCli, DowngradeAndSameVersionAreNotOffered) {
  const std::string sig = key.sign(artifact_path);
  for (const char* version : {"0.0.9", "0.1.0", "0.1.0-rc.1"}) {
    // Starts as true so that the check has to clear it. The running version is 0.1.0, and
    // 0.1.0-rc.1 sorts before it as a pre-release.
    bool offered = true;
    ASSERT_TRUE(update_with(version, sig, &offered).ok()) << version;
    EXPECT_FALSE(offered) << version;
    EXPECT_EQ(w.installed(), "old agent") << version;
  }
  for (const auto& req : w.http->requests()) EXPECT_NE(req.url, UpdateWorld::kArtifactUrl) << "nothing downloaded";
}

}  // namespace
}  // namespace qmr::update
