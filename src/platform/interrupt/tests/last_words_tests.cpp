#include "platform/interrupt/last_words.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <regex>

#include "support/scratch.hpp"

using namespace platform::interrupt;
namespace fs = std::filesystem;

namespace {

// Words for every fatal signal: a file replaced, a line appended, a line on standard error, each
// with the signal's name and the holes filled at death.
std::vector<LastWords> words_in(const fs::path& dir, std::chrono::steady_clock::time_point start) {
  std::vector<LastWords> all;
  for (const auto& [signal, name] : fatal_signals()) {
    LastWords w;
    DeathText file;
    file.text(std::string("{\"signal\": \"") + std::string(name) + "\", \"at\": ").unix_seconds().text(", \"ms\": ");
    file.elapsed_ms(start).text("}");
    w.replaced.push_back({dir / "state.json", dir / "state.json.tmp.1.0", file});
    DeathText line;
    line.text("[").unix_seconds().text("] died ").text(name).text("\n");
    w.appended.push_back({dir / "log.txt", line});
    w.standard_error.text("ended by ").text(name).text(" after ").elapsed_ms(start).text(" ms\n");
    all.push_back(std::move(w));
  }
  return all;
}

}  // namespace

class LastWordsOf : public testing::TestWithParam<std::size_t> {};

// What an armed handler writes, and the status the process ends with, for each fatal signal;
// the earlier text of the replaced file and of the log stay intact until then.
TEST_P(LastWordsOf, AFatalSignalWritesThemAndEndsWithStatusOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto& [signal, name] = fatal_signals().at(GetParam());
  const fs::path dir = scratch_dir(std::string("last_words_") + std::string(name));
  write_text(dir / "state.json", "{\"running\": true}");
  write_text(dir / "log.txt", "[1] started\n");
  const auto start = std::chrono::steady_clock::now() - std::chrono::milliseconds(1500);
  EXPECT_EXIT(
      {
        arm_last_words(words_in(dir, start));
        std::raise(signal);
      },
      testing::ExitedWithCode(1), std::string("ended by ") + std::string(name) + " after 1[5-9][0-9][0-9] ms");
  EXPECT_TRUE(std::regex_match(
      read_text(dir / "state.json"),
      std::regex("\\{\"signal\": \"" + std::string(name) + "\", \"at\": 1[0-9]{9}, \"ms\": 1[5-9][0-9]{2}\\}")))
      << read_text(dir / "state.json");
  EXPECT_TRUE(std::regex_match(read_text(dir / "log.txt"),
                               std::regex("\\[1\\] started\n\\[1[0-9]{9}\\] died " + std::string(name) + "\n")))
      << read_text(dir / "log.txt");
  EXPECT_FALSE(fs::exists(dir / "state.json.tmp.1.0"));
}

INSTANTIATE_TEST_SUITE_P(EachSignal, LastWordsOf, testing::Range<std::size_t>(0, 5),
                         [](const testing::TestParamInfo<std::size_t>& info) {
                           return std::string(fatal_signals().at(info.param).second);
                         });

// Disarmed, the handler leaves a fatal signal its usual end; a log that is another file's name too
// is not appended to.
TEST(LastWords, DisarmedOrThroughAHardLinkNothingIsWritten) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const fs::path dir = scratch_dir("last_words_off");
  write_text(dir / "log.txt", "");
  EXPECT_EXIT(
      {
        arm_last_words(words_in(dir, std::chrono::steady_clock::now()));
        disarm_last_words();
        std::raise(SIGABRT);
      },
      testing::KilledBySignal(SIGABRT), "");
  EXPECT_EQ(read_text(dir / "log.txt"), "");
  EXPECT_FALSE(fs::exists(dir / "state.json"));

  fs::create_hard_link(dir / "log.txt", dir / "other.txt");
  EXPECT_EXIT(
      {
        arm_last_words(words_in(dir, std::chrono::steady_clock::now()));
        std::raise(SIGSEGV);
      },
      testing::ExitedWithCode(1), "ended by SIGSEGV");
  EXPECT_EQ(read_text(dir / "log.txt"), "");
  EXPECT_TRUE(fs::exists(dir / "state.json"));
}
