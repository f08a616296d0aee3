/*
 * Checks how the output of command-line tools becomes a name, a power state and a model. The
 * RunCommand tests run fake scripts from a temporary directory that stands alone in PATH, and
 * settle what text comes back at all. The ParsePmset and ParseModel tables hand text straight to
 * the parsers, without a process. The Probes tests then join both halves, with the tools present
 * and with PATH empty.
 */
#include <gtest/gtest.h>

#include "core/probes.hpp"
#include "fakes/system_tools.hpp"
#include "fakes/test_support.hpp"

namespace qmr {
namespace {

namespace fs = std::filesystem;

// Fake system tools on a PATH of their own; each prints a file's bytes, so
// that any output (invalid UTF-8, CR LF) reaches the agent unchanged.
class FakeTools {
 public:
  FakeTools() : path_("PATH", dir_.path().string()) {}
  void tool(const std::string& name, const std::string& output) {
    const fs::path data = dir_.path() / (name + ".out");
    std::ofstream(data, std::ios::binary) << output;
    // cat is named by its full path because PATH holds nothing but the fake tools' directory.
    test::write_tool(dir_.path(), name, "exec /bin/cat '" + data.string() + "'");
  }
  void script(const std::string& name, const std::string& body) { test::write_tool(dir_.path(), name, body); }

 private:
  // Declared before path_, whose initial value is read from it. Members are destroyed in reverse
  // order, so path_ also goes before the directory does.
  test::TempDir dir_;
  test::ScopedEnv path_;
};

TEST(RunCommand, OutputRules) {
  struct Case {
    const char* name;
    std::string output;
    std::optional<std::string> expected;
  };
  // No value stands for output that is empty, blank or not valid UTF-8. One bad byte drops the
  // whole text: "abc" followed by \xFF gives nothing, not "abc". White space outside ASCII is
  // trimmed at both ends as well.
  const Case cases[] = {
      {"trimmed", "  Mac de Zoé \n", "Mac de Zoé"},
      {"unicode white space trimmed", "\xE3\x80\x80\xC2\xA0name\xE2\x80\xA8\t\r\n", "name"},
      {"inner space kept", "a  b", "a  b"},
      {"only white space", " \n\t\xC2\x85 ", std::nullopt},
      {"nothing", "", std::nullopt},
      {"invalid UTF-8", "abc\xFF", std::nullopt},
      {"overlong encoding", "\xC0\xAF", std::nullopt},
  };
  for (const auto& c : cases) {
    FakeTools tools;
    tools.tool("scutil", c.output);
    EXPECT_EQ(run_command("scutil", {"--get", "ComputerName"}), c.expected) << c.name;
  }
}

TEST(RunCommand, ArgumentsArePassedVerbatimAndExitStatusIgnored) {
  FakeTools tools;
  // printf repeats its format for each argument, so the bars show where one ends: "a b" arrives as
  // one argument, and $HOME and the quotes arrive unexpanded, as no shell reads the command line.
  // The output counts in spite of exit status 3.
  tools.script("sw_vers", "printf '%s|' \"$@\"; exit 3");
  EXPECT_EQ(run_command("sw_vers", {"-productVersion", "a b", "$HOME", "'q'"}), "-productVersion|a b|$HOME|'q'|");
  EXPECT_EQ(run_command("no-such-tool-qmr", {"x"}), std::nullopt);
}

TEST(ParsePmset, Table) {
  struct Case {
    const char* name;
    std::optional<std::string> out;
    std::optional<std::uint8_t> battery;
    bool on_mains;
  };
  const std::string head = "Now drawing from 'AC Power'\n";
  // The level is the run of digits right before the first percent sign of the first
  // InternalBattery line, or at the line's end when it has no such sign. In "95 %" a space
  // precedes the sign, so there is no level, and the second battery's 80 is not tried. 255 fits
  // the byte and 256 does not, while leading zeros do no harm. Mains needs the exact 'AC Power',
  // but a missing tool counts as on mains. The literal with \xA3 is split because the 5 after it
  // would be read as part of the escape.
  const Case cases[] = {
      {"tool missing", std::nullopt, std::nullopt, true},
      {"95 on mains", head + " -InternalBattery-0 (id=123)\t95%; charging; 1:02 remaining present: true", 95, true},
      {"100", head + " -InternalBattery-0 (id=1)\t100%; charged", 100, true},
      {"255", head + " -InternalBattery-0 (id=1)\t255%;", 255, true},
      {"256 is none", head + " -InternalBattery-0 (id=1)\t256%;", std::nullopt, true},
      {"leading zeros", head + " -InternalBattery-0 (id=1)\t007%;", 7, true},
      {"many leading zeros", head + " -InternalBattery-0 (id=1)\t00000000000000000042%;", 42, true},
      {"battery power", "Now drawing from 'Battery Power'\n -InternalBattery-0 (id=1)\t50%;", 50, false},
      {"other quoted source", "Now drawing from 'UPS Power'\n -InternalBattery-0\t50%;", 50, false},
      {"case matters", "Now drawing from 'ac power'\n", std::nullopt, false},
      {"space before percent", head + " -InternalBattery-0\t95 %;\n -InternalBattery-1\t80%;", std::nullopt, true},
      {"only first battery line", head + " -InternalBattery-0 none\n -InternalBattery-1\t80%;", std::nullopt,
       true},
      {"no percent sign, digits at end", head + " -InternalBattery-0 (id=1) level 64", 64, true},
      {"starts with percent", "%InternalBattery 50", std::nullopt, false},
      {"CR LF lines", "Now drawing from 'AC Power'\r\n -InternalBattery-0 (id=1) 77\r\n", 77, true},
      {"non-ASCII digit stops", head + " -InternalBattery-0 \xD9\xA3" "5%", 5, true},
      {"no battery line", head + " no battery here 50%", std::nullopt, true},
  };
  for (const auto& c : cases) {
    auto p = parse_pmset(c.out);
    EXPECT_EQ(p.battery, c.battery) << c.name;
    EXPECT_EQ(p.on_mains, c.on_mains) << c.name;
  }
}

TEST(ParseModel, Table) {
  // Anything but one complete JSON document of the expected shape gives "Mac", also when a good
  // object is followed by other text. An empty machine_name is still a name and stays empty. The
  // case with '\0' is built as a std::string so that the zero byte and the text after it belong to
  // the input.
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "Mac"},
      {R"({"SPHardwareDataType":[{"machine_name":"MacBook Air"}]})", "MacBook Air"},
      {R"({"SPHardwareDataType":[{"machine_name":""}]})", ""},
      {R"({"SPHardwareDataType":[]})", "Mac"},
      {R"({"SPHardwareDataType":[{"machine_name":5}]})", "Mac"},
      {R"({"SPHardwareDataType":{"machine_name":"x"}})", "Mac"},
      {R"({"SPHardwareDataType":[{"machine_name":"x"}]} trailing)", "Mac"},
      {std::string(R"({"SPHardwareDataType":[{"machine_name":"x"}]})") + '\0' + "junk", "Mac"},
      {"\xEF\xBB\xBF" R"({"SPHardwareDataType":[{"machine_name":"x"}]})", "Mac"},
      {R"([{"machine_name":"x"}])", "Mac"},
      {"not json", "Mac"},
  };
  for (const auto& [out, model] : cases) EXPECT_EQ(parse_model(out), model) << out.value_or("<none>");
}

TEST(Probes, ReadThroughTheTools) {
  FakeTools tools;
  tools.tool("pmset", "Now drawing from 'Battery Power'\r\n -InternalBattery-0 (id=4)\t61%; discharging\r\n");
  tools.tool("system_profiler", R"({"SPHardwareDataType":[{"machine_name":"MacBook Pro"}]})");
  auto power = read_power();
  EXPECT_EQ(power.battery, 61);
  EXPECT_FALSE(power.on_mains);
  EXPECT_EQ(probe_model(), "MacBook Pro");

  test::FakeSessionControl session;
  // Locked is reported for the answer 1 alone; -1 reads as not locked, just like 0.
  for (int answer : {-1, 0, 1}) {
    session.locked_answer = answer;
    EXPECT_EQ(probe_session_and_power(session).locked, answer == 1);
  }
}

TEST(Probes, WithoutTheToolsTheDefaultsApply) {
  // The results match what the parsers give for a missing tool: no battery, on mains, and the
  // model "Mac".
  FakeTools tools;  // an empty PATH
  auto power = read_power();
  EXPECT_EQ(power.battery, std::nullopt);
  EXPECT_TRUE(power.on_mains);
  EXPECT_EQ(probe_model(), "Mac");
}

}  // namespace
}  // namespace qmr
