// Age bands of models.calibration_age_bands: the one parser of both users, and the warning that
// names the bands left out.
#include <gtest/gtest.h>

#include <memory>

#include "study_config/age_bands.hpp"
#include "support/log_capture.hpp"

namespace sc = study_config;

namespace {

TEST(AgeBands, ParsesBothFormsAndLeavesOutTheRest) {
  struct Case {
    std::string text;
    std::optional<sc::AgeBand> band;
  };
  const Case cases[] = {
      {"0-4", sc::AgeBand{"0-4", 0, 4}},
      {"  10 - 14\t", sc::AgeBand{"10 - 14", 10, 14}},  // label keeps the inner spaces
      {"20+", sc::AgeBand{"20+", 20, std::nullopt}},
      {" -3 +", sc::AgeBand{"-3 +", -3, std::nullopt}},  // an open band may start below 0
      {"+5-+9", sc::AgeBand{"+5-+9", 5, 9}},
      {"9-5", sc::AgeBand{"9-5", 9, 5}},              // not checked; holds no age
      {"\u00a05-9\u00a0", sc::AgeBand{"5-9", 5, 9}},  // Unicode white space at the ends
      {"-1-4", std::nullopt},                         // three pieces
      {"1--4", std::nullopt},
      {"-4", std::nullopt},  // empty lower piece
      {"4-", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"5 to 9", std::nullopt},
      {"1.5-4", std::nullopt},
      {"0-2147483648", std::nullopt},  // overflow
      {"2147483647+", sc::AgeBand{"2147483647+", 2147483647, std::nullopt}},
      {"five+", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(sc::parse_age_band(c.text), c.band) << '"' << c.text << '"';

  const std::vector<std::string> texts{"15-19", "x", "0-4", "20+"};
  const auto bands = sc::parse_age_bands(texts);
  ASSERT_EQ(bands.size(), 3u);
  EXPECT_EQ(bands[0].label, "15-19");
  EXPECT_EQ(bands[2].label, "20+");
  EXPECT_TRUE(bands[0].holds(15));
  EXPECT_TRUE(bands[0].holds(19));
  EXPECT_FALSE(bands[0].holds(20));
  EXPECT_TRUE(bands[2].holds(1000));
  EXPECT_FALSE(sc::AgeBand({"9-5", 9, 5}).holds(7));
}

TEST(AgeBands, UnparseableBandsAreNamedInOneWarningOncePerProcess) {
  LogCapture capture;

  sc::PipelineConfig config;
  EXPECT_TRUE(sc::unparseable_age_bands(config).empty());  // the defaults all parse
  sc::warn_unparseable_age_bands(config);
  EXPECT_EQ(capture.text(), "");

  config.models.calibration_age_bands = {"0-4", "five to nine", "10-14", "-1-4", ""};
  EXPECT_EQ(sc::unparseable_age_bands(config), (std::vector<std::string>{"five to nine", "-1-4", ""}));
  sc::warn_unparseable_age_bands(config);
  EXPECT_EQ(capture.text(),
            "T  WARN models.calibration_age_bands: ignoring age bands that cannot be parsed (expected "
            "\"lower-upper\" or \"lower+\"): \"five to nine\", \"-1-4\", \"\"\n");

  // A second load of the same configuration (a retry, the second stage of run-all) says nothing
  // again; a band not named before is named.
  capture.clear();
  sc::warn_unparseable_age_bands(config);
  EXPECT_EQ(capture.text(), "");
  config.models.calibration_age_bands.push_back("20 plus");
  sc::warn_unparseable_age_bands(config);
  EXPECT_NE(capture.text().find("cannot be parsed (expected \"lower-upper\" or \"lower+\"): \"20 plus\"\n"),
            std::string::npos)
      << capture.text();
}

}  // namespace
