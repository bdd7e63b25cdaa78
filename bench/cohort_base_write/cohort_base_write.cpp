// Streams a cohort base of N rows through CohortBaseWriter (batches of 50,000 rows, as the
// cohort-base build opens it) and prints rows/s and the peak resident memory.
//   cohort_base_write <out.arrow> [rows=10000000]
// Rows are made up front in blocks of 50,000 and reused, so the figure is the writer's: appending
// to the builders, writing the batches, the footer and the final rename.
#include <fmt/format.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "study_reporting/arrow/cohort_base.hpp"

namespace sr = study_reporting::arrow;
using namespace std::chrono;

namespace {

std::string digits(std::uint64_t v, int width) {
  std::string s(static_cast<std::size_t>(width), '0');
  for (int i = width - 1; i >= 0; --i, v /= 10) s[static_cast<std::size_t>(i)] = static_cast<char>('0' + v % 10);
  return s;
}

// A register-like row: most fields present, some absent as in real snapshots.
sr::CohortBaseRow make_row(std::uint64_t i) {
  const std::uint64_t r = i * 2654435761u;
  sr::CohortBaseRow row;
  row.person_id = digits(r % 10'000'000'000ull, 10);
  row.reference_date = year_month_day(sys_days(days(14000 + static_cast<int>(i % 20) * 365)));
  row.sex = static_cast<std::int32_t>(1 + r % 2);
  row.age = static_cast<std::int32_t>(r % 18);
  row.birth_date = year_month_day(sys_days(days(9000 + static_cast<int>(r % 9000))));
  row.civil_status = "U";
  row.municipality = digits(r % 1000, 3);
  row.region = digits(1081 + r % 5, 4);
  row.household_size = static_cast<std::int32_t>(1 + r % 6);
  row.household_children = static_cast<std::int32_t>(r % 4);
  row.family_size = static_cast<std::int32_t>(1 + r % 6);
  row.family_children = static_cast<std::int32_t>(r % 4);
  row.household_type = static_cast<std::int32_t>(r % 9);
  row.family_type = static_cast<std::int32_t>(r % 5);
  if (r % 10 != 0) row.family_id = "F" + digits(r / 3, 9);
  row.fm_mark = static_cast<std::int32_t>(r % 7);
  if (r % 20 != 0) row.mother_id = digits(r / 7 % 10'000'000'000ull, 10);
  if (r % 8 != 0) row.father_id = digits(r / 11 % 10'000'000'000ull, 10);
  row.origin_country = 5100;
  row.ie_type = static_cast<std::int32_t>(1 + r % 3);
  row.citizenship = 5100;
  row.residence_from = year_month_day(sys_days(days(12000 + static_cast<int>(r % 5000))));
  row.family_position = static_cast<std::int32_t>(r % 4);
  row.cpr_check = "1";
  row.cpr_type = "0";
  row.version = 1;
  return row;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fmt::print(stderr, "usage: cohort_base_write <out.arrow> [rows]\n");
    return 2;
  }
  const std::filesystem::path out = argv[1];
  const std::uint64_t rows = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 10'000'000;
  constexpr std::uint64_t kBlock = 50'000;
  std::vector<sr::CohortBaseRow> block;
  block.reserve(kBlock);
  for (std::uint64_t i = 0; i < kBlock; ++i) block.push_back(make_row(i));

  const auto t0 = steady_clock::now();
  auto writer = sr::open_cohort_base_writer(out, 50'000);
  if (!writer) {
    fmt::print(stderr, "{}\n", writer.error().message);
    return 1;
  }
  for (std::uint64_t i = 0; i < rows; ++i) {
    if (auto r = sr::push_cohort_base_row(*writer, block[i % kBlock]); !r) {
      fmt::print(stderr, "{}\n", r.error().message);
      return 1;
    }
  }
  auto total = sr::finish_cohort_base_writer(std::move(*writer));
  if (!total) {
    fmt::print(stderr, "{}\n", total.error().message);
    return 1;
  }
  const double secs = duration<double>(steady_clock::now() - t0).count();
  const double mb = static_cast<double>(std::filesystem::file_size(out)) / 1e6;
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  fmt::print("cohort base of {} rows in {:.2f} s: {:.2f} million rows/s, {:.0f} MB ({:.0f} MB/s), peak RSS {:.0f} MB\n",
             *total, secs, static_cast<double>(*total) / secs / 1e6, mb, mb / secs,
             static_cast<double>(ru.ru_maxrss) / 1024.0);
  return 0;
}
