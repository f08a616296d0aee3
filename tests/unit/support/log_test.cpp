/*
 * Checks that log_line() yields one captured line for each message: newline, carriage return,
 * escape and DEL come out as visible escapes, while tabs and accented text pass through unchanged.
 */
#include <gtest/gtest.h>

#include "fakes/test_support.hpp"
#include "support/log.hpp"

namespace qmr {
namespace {

TEST(Log, ControlCharactersCannotForgeLines) {
  const std::pair<std::string, std::string> cases[] = {
      {"[ble] téléphone non associé : p1", "[ble] téléphone non associé : p1"},
      {"[ws] message illisible : a\n[lock] session verrouillée : x",
       "[ws] message illisible : a\\n[lock] session verrouillée : x"},
      {"a\r\x1b[2Kb\tc\x7f", "a\\r\\x1b[2Kb\tc\\x7f"},
  };
  for (const auto& [in, out] : cases) {
    test::LogCapture log;
    log_line(in);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0], out);
  }
}

}  // namespace
}  // namespace qmr
