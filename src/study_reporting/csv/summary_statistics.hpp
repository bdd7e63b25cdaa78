#pragma once
// The statistics of a long Table 1 summary (one statistic per row), by name, as the release
// screening reads them: the presentation table and the matched-against-unmatched comparison
// write the same ones.
#include "platform/csv_rows/release_kinds.hpp"

namespace study_reporting {

inline constexpr platform::csv_rows::ReleaseColumn kSummaryStatistics[] = {
    platform::csv_rows::release::count("n_non_missing"),
    platform::csv_rows::release::missing_count("n_missing"),
    platform::csv_rows::release::statistic_over("mean", "n_non_missing"),
    platform::csv_rows::release::statistic_over("std_dev", "n_non_missing"),
    platform::csv_rows::release::quantile_over("median", "n_non_missing",
                                               platform::csv_rows::QuantileRule::nearest_rank, 0.5),
    platform::csv_rows::release::quantile_over("q1", "n_non_missing", platform::csv_rows::QuantileRule::nearest_rank,
                                               0.25),
    platform::csv_rows::release::quantile_over("q3", "n_non_missing", platform::csv_rows::QuantileRule::nearest_rank,
                                               0.75),
    platform::csv_rows::release::comparing("smd_vs_reference"),
    platform::csv_rows::release::count("count"),
    platform::csv_rows::release::total("denominator"),
    platform::csv_rows::release::share("proportion", "count")};

}  // namespace study_reporting
