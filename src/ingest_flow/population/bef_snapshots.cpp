/*
 * Turns snapshot file names into reference dates and the records of each snapshot into rows and
 * quality figures. A name is reduced to its digits, which become a date text that is parsed again
 * before use; dated files are then filtered by year and sorted. For the figures, one accumulator
 * takes the records of one snapshot one by one, and finalizing consumes it into a row plus the set
 * of persons seen. That set can be passed back as the previous set when the next snapshot is
 * finalized, which is how overlaps are counted.
 */
#include "ingest_flow/population/bef_snapshots.hpp"

#include "platform/text/number_text.hpp"
#include "platform/text/text.hpp"

#include <fmt/format.h>

#include <sys/stat.h>

#include <algorithm>
#include <limits>

namespace ingest_flow {

namespace {

using namespace std::chrono;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
// Integers up to this limit convert to double exactly. Numerator and denominator are capped
// separately, so once either exceeds it the quotient is no longer the plain ratio.
constexpr std::uint64_t kDivisorLimit = 4294967295;

// A counter that reaches the maximum stays there instead of wrapping to 0.
void bump(std::uint64_t& counter) {
  if (counter != kMax) ++counter;
}

std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // The test subtracts from kMax because a + b could itself wrap before being compared.
  return a > kMax - b ? kMax : a + b;
}

// Building a year_month_day checks nothing, so ok() has to reject impossible days: 2021, 2, 29
// gives no value.
std::optional<year_month_day> valid_date(int y, unsigned m, unsigned d) {
  const year_month_day date{year{y}, month{m}, day{d}};
  if (!date.ok()) return std::nullopt;
  return date;
}

RegisterLoadError bad_date(std::string text) {
  return RegisterLoadError::with_text(RegisterLoadError::Kind::InvalidBefReferenceDate, std::move(text));
}

std::expected<year_month_day, RegisterLoadError> parse_reference_text(const std::string& text) {
  auto date = platform::text::parse_date(text);
  if (!date) return std::unexpected(bad_date(text));
  return *date;
}

// The first value sets both bounds, since both start empty; lo and hi are therefore either both
// set or both unset.
void widen_min_max(std::optional<std::int32_t>& lo, std::optional<std::int32_t>& hi, std::int32_t v) {
  if (!lo || v < *lo) lo = v;
  if (!hi || v > *hi) hi = v;
}

bool blank(const std::optional<std::string>& text) { return !text || platform::text::trim(*text).empty(); }

// sum / count, with the sum's magnitude and the count each limited before the division.
std::optional<double> clamped_mean(std::int64_t sum, std::uint64_t count) {
  // No values means no mean, which stays distinct from a mean of 0.
  if (count == 0) return std::nullopt;
  // Negating in unsigned arithmetic is defined even for the smallest int64, whose magnitude does
  // not fit a signed 64-bit value. The sign is put back in the division: sum -10 and count 4 give
  // magnitude 10 and result -2.5.
  const std::uint64_t magnitude = sum < 0 ? 0 - static_cast<std::uint64_t>(sum) : static_cast<std::uint64_t>(sum);
  const double limited = static_cast<double>(std::min(magnitude, kDivisorLimit));
  return (sum < 0 ? -limited : limited) / static_cast<double>(std::min(count, kDivisorLimit));
}

// Gives a fraction, not a percentage: 30 and 120 give 0.25. The caller must make sure b is not 0.
double limited_ratio(std::uint64_t a, std::uint64_t b) {
  return static_cast<double>(std::min(a, kDivisorLimit)) / static_cast<double>(std::min(b, kDivisorLimit));
}

}  // namespace

std::expected<std::optional<std::string>, std::string> parse_bef_filename_date(const std::filesystem::path& path) {
  // The name is read by its bytes: a snapshot whose name is not UTF-8 is still a snapshot, and
  // only its digits and "bef" prefix carry meaning. Messages show it in lossy form.
  const std::string raw_stem = path.filename().stem().native();
  if (raw_stem.empty()) return std::optional<std::string>{};
  const std::string stem = platform::text::is_valid_utf8(raw_stem) ? raw_stem : platform::text::utf8_lossy(raw_stem);
  const std::string_view s = platform::text::trim(stem);
  const bool prefixed = s.size() >= 3 && platform::text::iequals_ascii(s.substr(0, 3), "bef");
  const std::string_view rest = prefixed ? s.substr(3) : s;
  std::string digits;
  // Digits are gathered across separators and letters, and only their number selects the form.
  // "bef_2020-03" yields 202003 and so 2020-03-01, while "bef2020_v2" yields the five digits 20202
  // and ends in the default case.
  for (char c : rest) {
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  // The slices hold one to four digits and nothing else, so stoi can neither fail to parse nor
  // overflow.
  auto number = [&](std::size_t from, std::size_t n) { return std::stoi(digits.substr(from, n)); };
  switch (digits.size()) {
    case 0:
      return std::optional<std::string>{};
    case 4:
      // No check is needed, as 1 January exists in every year.
      return std::optional<std::string>(digits + "-01-01");
    case 6: {
      // A year-month stands for its first day. Month 13 is an error, not a name without a date.
      auto date = valid_date(number(0, 4), static_cast<unsigned>(number(4, 2)), 1);
      if (!date) return std::unexpected(fmt::format("invalid BEF year-month in filename {}", s));
      return std::optional<std::string>(platform::text::date_text(*date));
    }
    case 8: {
      auto date = valid_date(number(0, 4), static_cast<unsigned>(number(4, 2)), static_cast<unsigned>(number(6, 2)));
      if (!date) return std::unexpected(fmt::format("invalid BEF date in filename {}", s));
      return std::optional<std::string>(platform::text::date_text(*date));
    }
    default: {
      // A wrong digit count is an error only for names that look meant as dates: "bef12345" and
      // "12345" fail, whereas "notes12345" just carries no date.
      const bool all_digits = std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
      if (!prefixed && !all_digits) return std::optional<std::string>{};
      return std::unexpected(fmt::format(
          "invalid BEF filename {} (expected befYYYY, befYYYYMM, befYYYYMMDD, YYYY, YYYYMM, or YYYYMMDD)", s));
    }
  }
}

std::expected<std::vector<BefSnapshot>, RegisterLoadError> bef_reference_dates(std::span<const std::string> files,
                                                                               study_config::YearWindow window) {
  std::vector<BefSnapshot> snapshots;
  for (const std::string& file : files) {
    auto text = parse_bef_filename_date(file);
    // This comes before the window test, so a malformed date fails the call whatever its year.
    if (!text) return std::unexpected(bad_date(std::move(text.error())));
    if (!*text) continue;
    auto date = parse_reference_text(**text);
    if (!date) return std::unexpected(std::move(date.error()));
    const int y = static_cast<int>(date->year());
    // Both window bounds are inclusive, and an unset bound leaves that side open.
    if ((window.start && y < *window.start) || (window.end && y > *window.end)) continue;
    snapshots.push_back({file, *date});
  }
  std::stable_sort(snapshots.begin(), snapshots.end(),
                   [](const BefSnapshot& a, const BefSnapshot& b) { return a.reference_date < b.reference_date; });
  // Also reached when every dated file lies outside the window. An empty input list is no failure
  // and returns an empty result.
  if (!files.empty() && snapshots.empty()) {
    return std::unexpected(bad_date(
        "no parseable BEF reference dates found in source filenames; expected befYYYY, befYYYYMM, YYYY, YYYYMM, or "
        "YYYYMMDD"));
  }
  return snapshots;
}

std::expected<year_month_day, RegisterLoadError> single_file_reference_date(const study_config::BefConfig& bef,
                                                                            const std::filesystem::path& file) {
  // A configured date takes precedence over the name; if its text does not parse, the call fails
  // without falling back to the name.
  if (bef.reference_date) return parse_reference_text(*bef.reference_date);
  auto text = parse_bef_filename_date(file);
  if (!text) return std::unexpected(bad_date(std::move(text.error())));
  if (!*text) return std::unexpected(bad_date("missing reference_date"));
  return parse_reference_text(**text);
}

CohortBaseRow cohort_base_row_from_bef(const BefRecord& r, year_month_day reference_date) {
  CohortBaseRow row;
  row.person_id = r.PNR;
  row.reference_date = reference_date;
  row.sex = r.KOEN;
  row.age = r.ALDER;
  row.birth_date = r.FOED_DAG;
  row.civil_status = r.CIVST;
  row.municipality = r.KOM;
  row.region = r.REG;
  row.household_size = r.ANTPERSH;
  row.household_children = r.ANTBOERNH;
  row.family_size = r.ANTPERSF;
  row.family_children = r.ANTBOERNF;
  row.household_type = r.HUSTYPE;
  row.family_type = r.FAMILIE_TYPE;
  row.family_id = r.FAMILIE_ID;
  row.fm_mark = r.FM_MARK;
  row.spouse_id = r.AEGTE_ID;
  row.cohabiting_partner_id = r.SAMBO_ID;
  row.mother_id = r.MOR_ID;
  row.father_id = r.FAR_ID;
  row.origin_country = r.OPR_LAND;
  row.ie_type = r.IE_TYPE;
  row.citizenship = r.STATSB;
  row.residence_from = r.BOP_VFRA;
  row.civil_status_from = r.CIV_VFRA;
  row.family_position = r.PLADS;
  row.cpr_check = r.CPRTJEK;
  row.cpr_type = r.CPRTYPE;
  row.version = r.VERSION;
  return row;
}

// Use a fresh accumulator for each snapshot, since the sets and counters carry no mark of the
// snapshot they came from.
void accumulate_bef_snapshot_qc(BefSnapshotQcAccumulator& a, const BefRecord& r, year_month_day reference_date) {
  const std::string_view trimmed = platform::text::trim(r.PNR);
  if (trimmed.empty()) {
    bump(a.missing_pnr);
  } else {
    if (trimmed.size() != r.PNR.size()) bump(a.pnr_has_whitespace);
    // On a person's first row the identifier enters persons, on the second repeated, and on later
    // rows nothing changes. So repeated holds each such person once, however many rows they have.
    if (!a.persons.contains(r.PNR)) {
      a.persons.insert(r.PNR);
    } else if (!a.repeated.contains(r.PNR)) {
      a.repeated.insert(r.PNR);
    }
  }
  constexpr year_month_day kEarliestBirth{std::chrono::year{1900}, std::chrono::January, std::chrono::day{1}};
  // The unreadable flag is tested first because such a record may have no date and would otherwise
  // count as missing. Births on 1900-01-01 or on the reference date itself are plausible.
  if (r.birth_date_unreadable || (r.FOED_DAG && (*r.FOED_DAG < kEarliestBirth || *r.FOED_DAG > reference_date))) {
    bump(a.implausible_birth_date);
  } else if (!r.FOED_DAG) {
    bump(a.missing_birth_date);
  }
  // Each record adds to exactly one of the four sex counters.
  if (!r.KOEN) {
    bump(a.missing_sex);
  } else if (*r.KOEN == 1) {
    bump(a.sex_code_1);
  } else if (*r.KOEN == 2) {
    bump(a.sex_code_2);
  } else {
    bump(a.sex_other);
  }
  if (!r.ALDER) {
    bump(a.missing_age);
  } else {
    widen_min_max(a.age_min, a.age_max, *r.ALDER);
    a.age_sum += *r.ALDER;
    bump(a.age_count);
  }
  if (r.ANTPERSH) {
    widen_min_max(a.household_size_min, a.household_size_max, *r.ANTPERSH);
    a.household_size_sum += *r.ANTPERSH;
    bump(a.household_size_count);
  }
  if (blank(r.FAMILIE_ID)) bump(a.missing_family_id);
  if (blank(r.MOR_ID)) bump(a.missing_mother_id);
  if (blank(r.FAR_ID)) bump(a.missing_father_id);
}

FinalizedSnapshotQc finalize_bef_snapshot_qc(std::string filename, year_month_day reference_date, std::uint64_t records,
                                             BefSnapshotQcAccumulator&& a, const PersonIdSet* previous) {
  BefSnapshotQc row;
  row.filename = std::move(filename);
  row.reference_date = platform::text::date_text(reference_date);
  row.records = records;
  // The records count only the rows handed on; the reader's blank identifiers are missing too.
  row.missing_pnr = saturating_add(a.missing_pnr, a.dropped_missing_pnr);
  // Rows beyond each person's first. With rows A, A, A, B, B, C and one blank, records is 7: less
  // 1 blank and 3 distinct persons leaves 3. Adding the 2 repeated persons makes
  // duplicate_person_rows 5. Rows the reader dropped are not subtracted, because records never
  // included them.
  row.duplicate_pnr = saturating_sub(saturating_sub(records, a.missing_pnr), a.persons.size());
  row.pnr_has_whitespace = a.pnr_has_whitespace;
  row.missing_birth_date = a.missing_birth_date;
  row.missing_sex = a.missing_sex;
  row.sex_code_1 = a.sex_code_1;
  row.sex_code_2 = a.sex_code_2;
  row.sex_other = a.sex_other;
  row.age_min = a.age_min;
  row.age_max = a.age_max;
  row.age_mean = clamped_mean(a.age_sum, a.age_count);
  row.missing_age = a.missing_age;
  row.household_size_min = a.household_size_min;
  row.household_size_max = a.household_size_max;
  row.household_size_mean = clamped_mean(a.household_size_sum, a.household_size_count);
  row.missing_family_id = a.missing_family_id;
  row.missing_mother_id = a.missing_mother_id;
  row.missing_father_id = a.missing_father_id;
  // Every row of a repeated person: the rows beyond each one's first, and that first.
  row.duplicate_person_rows = row.duplicate_pnr + a.repeated.size();
  row.implausible_birth_date = a.implausible_birth_date;
  if (previous) {
    std::uint64_t overlap = 0;
    for (std::string_view id : a.persons) overlap += previous->contains(id) ? 1 : 0;
    row.overlap_prev_n = overlap;
    // The same overlap is set against each side's size: 80 shared persons, 100 before and 160 now,
    // give 0.8 and 0.5. An empty side leaves its figure unset, which also avoids dividing by zero.
    if (!previous->empty()) row.overlap_prev_pct_of_prev = limited_ratio(overlap, previous->size());
    if (!a.persons.empty()) row.overlap_prev_pct_of_current = limited_ratio(overlap, a.persons.size());
  }
  // The set is moved out last, since the duplicate and overlap figures above still read it.
  return FinalizedSnapshotQc{std::move(row), std::move(a.persons)};
}

std::string snapshot_label(const std::filesystem::path& path) {
  const std::string name = path.filename().native();
  if (name.empty() || !platform::text::is_valid_utf8(name)) return "unknown";
  return name;
}

// A failed stat gives 0, so the result alone cannot tell an empty file from an unreadable path.
std::uint64_t snapshot_bytes(const std::filesystem::path& path) {
  struct ::stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace ingest_flow
