/*
 * Turns rows of the hospital-drug register and of its product lookup, read from SAS7BDAT or CSV,
 * into typed records. On the SAS7BDAT side a resolve function matches the file's columns against
 * candidate names, and its result must then be handed to the matching row reader, which fetches
 * cells by the stored names and converts them with the shared cell conversions. On the CSV side
 * rows arrive already typed, and a header callback works out which optional columns are lacking
 * before rows are counted. Failures travel back as HospitalDrugsIoError inside std::expected, so
 * each step returns at the first problem. Row filtering is a separate step that the readers here
 * do not apply themselves.
 */
#include "cohort_builder_ingest/hospital_drugs_io.hpp"

#include "cohort_builder_ingest/sas_value_utils.hpp"
#include "platform/csv_rows/read_csv_rows.hpp"
#include "platform/text/number_text.hpp"
#include "platform/text/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <type_traits>
#include <unordered_set>

namespace platform::csv_rows {

template <>
struct CsvRowDescriptor<cohort_builder_ingest::HospitalDrugRecord> {
  using R = cohort_builder_ingest::HospitalDrugRecord;
  static constexpr std::string_view type_name = "cohort_builder_ingest::HospitalDrugRecord";
  // V_CPR must stay first and the rest must keep the order of kRecordUses:
  // declares_every_csv_column skips entry 0 and compares the others position by position at
  // compile time.
  static constexpr auto columns = std::tuple{column("V_CPR", &R::V_CPR),
                                             column("K_ADM_ID", &R::K_ADM_ID),
                                             column("D_KONTAKT_START", &R::D_KONTAKT_START),
                                             column("D_ORD_START", &R::D_ORD_START),
                                             column("D_ORD_SLUT", &R::D_ORD_SLUT),
                                             column("C_ATC", &R::C_ATC),
                                             column("C_VARENUMMER", &R::C_VARENUMMER),
                                             column("AMGROS_ADM_PRIS", &R::AMGROS_ADM_PRIS)};
};

}  // namespace platform::csv_rows

namespace cohort_builder_ingest {

using sas7bdat::SasDate;
using sas7bdat::SasDateTime;
using sas7bdat::SasText;
using sas7bdat::SasTime;

// ---- errors ---------------------------------------------------------------------------------

HospitalDrugsIoError HospitalDrugsIoError::sas(SasError error) {
  HospitalDrugsIoError e(Kind::Sas, {});
  // to_string dereferences sas_ for this kind without testing it, so the error has to be stored
  // before the object leaves the factory. The private constructor leaves sas_ empty.
  e.sas_.emplace(std::move(error));
  return e;
}

HospitalDrugsIoError HospitalDrugsIoError::sas_at(std::string path, SasError error) {
  HospitalDrugsIoError e(Kind::SasAt, std::move(path));
  e.sas_.emplace(std::move(error));
  return e;
}

HospitalDrugsIoError HospitalDrugsIoError::csv(std::string message) { return {Kind::Csv, std::move(message)}; }

HospitalDrugsIoError HospitalDrugsIoError::missing_column(std::string text) {
  return {Kind::MissingColumn, std::move(text)};
}

HospitalDrugsIoError HospitalDrugsIoError::invalid_projection(std::string label, std::string details) {
  HospitalDrugsIoError e(Kind::InvalidProjection, std::move(label));
  e.details_ = std::move(details);
  return e;
}

// Relies on Sas and SasAt errors being built by their own factories, which fill sas_. A new way to
// construct either kind must do the same.
std::string HospitalDrugsIoError::to_string() const {
  switch (kind_) {
    case Kind::Sas:
      return "sas7bdat error: " + sas_->to_string();
    case Kind::SasAt:
      return fmt::format("sas7bdat error at {}: {}", text_, sas_->to_string());
    case Kind::Csv:
      return "csv read error: " + text_;
    case Kind::MissingColumn:
      return "missing required lookup column: " + text_;
    case Kind::InvalidProjection:
      return fmt::format("invalid projection for {}: {}", text_, details_);
  }
  // Reached only if kind_ holds none of the enumerators; it gives the function a result on that
  // path too.
  return text_;
}

// Builds a new error instead of editing the old one, keeping the kind. "C_VARENUMMER" with path
// "a.sas7bdat" becomes "C_VARENUMMER; file=a.sas7bdat"; a second call would append the file again,
// so it belongs at one level of the call chain.
HospitalDrugsIoError with_file_context(HospitalDrugsIoError error, std::string_view path) {
  switch (error.kind()) {
    case HospitalDrugsIoError::Kind::MissingColumn:
      return HospitalDrugsIoError::missing_column(fmt::format("{}; file={}", error.text(), path));
    case HospitalDrugsIoError::Kind::InvalidProjection:
      return HospitalDrugsIoError::invalid_projection(error.text(), fmt::format("{}; file={}", error.details(), path));
    default:
      return error;
  }
}

std::expected<void, HospitalDrugsIoError> check_required_projection(const std::vector<SasColumn>& columns,
                                                                    std::span<const std::size_t> indices,
                                                                    std::string_view label) {
  std::unordered_set<std::size_t> seen;
  for (std::size_t at = 0; at < indices.size(); ++at) {
    const std::size_t index = indices[at];
    // The bounds test has to come before the duplicate test, whose message reads
    // columns[index].name.
    if (index >= columns.size()) {
      return std::unexpected(HospitalDrugsIoError::invalid_projection(
          std::string(label), fmt::format("projection index {} at position {} is out of bounds ({} columns available)",
                                          index, at, columns.size())));
    }
    // insert reports false when the index was already there. With five columns, {3, 0, 3} passes
    // positions 0 and 1 and fails at position 2.
    if (!seen.insert(index).second) {
      return std::unexpected(HospitalDrugsIoError::invalid_projection(
          std::string(label),
          fmt::format("duplicate projection index {} ({}) in required columns", index, columns[index].name)));
    }
  }
  return {};
}

// ---- cell conversions -----------------------------------------------------------------------

namespace {

// "8:30:05.25": a time of day (a duration taken modulo one day).
std::string_view write_time_of_day(std::string& buffer, const SasTime& t) {
  // Reducing the seconds to one day before scaling keeps the product under 8.64e13 in magnitude;
  // scaling a very large count first could overflow 64 bits.
  std::int64_t nanos_total = t.seconds % 86400 * 1000000000 + t.nanos;
  constexpr std::int64_t kDay = std::int64_t{86400} * 1000000000;
  // In C++ the remainder keeps the sign of the dividend, so a day is added and the remainder taken
  // again. Minus one second becomes 86399 seconds and prints as "23:59:59.0".
  nanos_total = ((nanos_total % kDay) + kDay) % kDay;
  const std::int64_t s = nanos_total / 1000000000;
  // Nine digits and the terminator. The zero padding matters: 50 million nanoseconds must read
  // "050000000", not "50000000".
  char fraction[10];
  std::snprintf(fraction, sizeof fraction, "%09lld", static_cast<long long>(nanos_total % 1000000000));
  // Trailing zeros go, but one digit is kept: "250000000" becomes "25" and "000000000" becomes
  // "0", so the point always has a digit after it.
  int digits = 9;
  while (digits > 1 && fraction[digits - 1] == '0') --digits;
  fraction[digits] = '\0';
  // The longest result, such as "23:59:59.123456789", has 18 characters, so nothing is cut and n
  // is the true length. The hour has no leading zero, while minutes and seconds have two digits.
  buffer.resize(40);
  const int n = std::snprintf(buffer.data(), buffer.size(), "%lld:%02lld:%02lld.%s", static_cast<long long>(s / 3600),
                              static_cast<long long>(s / 60 % 60), static_cast<long long>(s % 60), fraction);
  // Drops the unused tail. The returned view points into buffer and is valid only until the caller
  // changes or destroys it.
  buffer.resize(static_cast<std::size_t>(n));
  return buffer;
}

}  // namespace

// Only times are formatted here, ahead of the shared conversion that takes every other kind.
// Callers must keep both value and buffer alive while they use the view.
std::optional<std::string_view> drug_value_text_view(const SasValue& value, std::string& buffer) {
  if (const auto* t = std::get_if<SasTime>(&value)) return write_time_of_day(buffer, *t);
  // Every other kind reads as the register cell text does.
  return sas_value_text_view(value, buffer);
}

std::optional<std::string> drug_value_to_text(const SasValue& value) {
  std::string buffer;
  auto view = drug_value_text_view(value, buffer);
  if (!view) return std::nullopt;
  // The copy is needed because the view may point into the local buffer, which ends with this
  // call.
  return std::string(*view);
}

// Separators drop out because only digits are read: "2019-03-14" gives 20190314 and so 14 March
// 2019.
std::optional<year_month_day> drug_date_from_text(std::string_view text) noexcept {
  return parse_yyyymmdd_digits(text);
}

std::optional<double> parse_decimal_comma(std::string_view text) noexcept {
  // The length limit applies after trimming and matches the fixed buffer below, so longer text
  // yields none instead of being cut to a different number.
  const std::string_view t = platform::text::trim(text);
  if (t.empty() || t.size() > 256) return std::nullopt;
  char buf[256];
  // Points are left as they are, so "12,50" becomes "12.50" and reads as 12.5, but "1.234,50"
  // becomes "1.234.50", which is not a number and gives none. Thousands separators are therefore
  // not supported.
  for (std::size_t i = 0; i < t.size(); ++i) buf[i] = t[i] == ',' ? '.' : t[i];
  auto v = platform::text::parse_float(std::string_view(buf, t.size()));
  if (!v) return std::nullopt;
  return *v;
}

std::optional<year_month_day> drug_value_to_date(const SasValue& value) noexcept {
  // The register cell reading: days from 1960-01-01, eight-digit text, the date of date cells.
  return sas_value_to_date(value);
}

// Missing cells, dates and times fall through to none, which keeps an absent price distinct from a
// price of 0. A 64-bit integer beyond 2^53 in magnitude may be rounded when widened.
std::optional<double> drug_value_to_price(const SasValue& value) noexcept {
  if (const auto* d = std::get_if<double>(&value)) return *d;
  if (const auto* i = std::get_if<std::int32_t>(&value)) return static_cast<double>(*i);
  if (const auto* i = std::get_if<std::int64_t>(&value)) return static_cast<double>(*i);
  if (const auto* t = std::get_if<SasText>(&value)) return parse_decimal_comma(t->view());
  return std::nullopt;
}

// ---- register records -----------------------------------------------------------------------

std::optional<year_month_day> event_date(const HospitalDrugRecord& record) noexcept {
  // The same order of fallbacks is repeated in the blank_before test of
  // read_hospital_drug_usage_csv and in the wording of kRecordUses, so a change here has to be
  // made there too.
  if (record.D_ORD_START) return record.D_ORD_START;
  if (record.D_KONTAKT_START) return record.D_KONTAKT_START;
  return record.D_ORD_SLUT;
}

namespace {

// In this and the following lists the order is the preference, and entry 0 of a register list is
// also the name reported when no candidate is found.
constexpr std::string_view kCprNames[] = {"V_CPR", "CPR", "PNR"};
constexpr std::string_view kAdmNames[] = {"K_ADM_ID", "ADM_ID", "KONTAKT_ID"};
constexpr std::string_view kContactStartNames[] = {"D_KONTAKT_START", "D_KONTAKTSTART"};
constexpr std::string_view kOrderStartNames[] = {"D_ORD_START", "D_ORDSTART"};
constexpr std::string_view kOrderEndNames[] = {"D_ORD_SLUT", "D_ORDSLUT", "D_ORD_END"};
constexpr std::string_view kAtcNames[] = {"C_ATC", "ATC", "ATC_KODE"};
constexpr std::string_view kProductNames[] = {"C_VARENUMMER", "VARENUMMER", "VNR"};
constexpr std::string_view kPriceNames[] = {"AMGROS_ADM_PRIS", "ADM_PRIS", "AMGROS_PRIS"};
// The position in this table is the field number used throughout: it indexes
// HospitalDrugColumns::names and the fixed cells[0] to cells[7] in read_hospital_drug_sas_row.
// Reordering it alone would put values in the wrong fields.
constexpr Candidates kRecordCandidates[kHospitalDrugFieldCount] = {
    kCprNames, kAdmNames, kContactStartNames, kOrderStartNames, kOrderEndNames, kAtcNames, kProductNames, kPriceNames};

// The preference differs from kProductNames: in a file with both VNR and VARENUMMER but no
// C_VARENUMMER, the lookup takes VNR while the register takes VARENUMMER.
constexpr std::string_view kLookupProductNames[] = {"C_VARENUMMER", "VNR", "VARENUMMER"};
constexpr std::string_view kLookupAtcNames[] = {"C_ATC", "ATC_KODE", "ATC5_KODE", "ATC"};
constexpr std::string_view kLookupNameNames[] = {"VARE_BESKRIVELSE", "VARETEKST", "LAEGEMIDDELNAVN", "NAVN"};
// The CSV form's own names of the two.
constexpr std::string_view kLookupCsvAtc[] = {"atc"};
constexpr std::string_view kLookupCsvName[] = {"name"};

std::string_view sas_column_name(const SasColumn& c) { return c.name; }

// Whitespace alone counts as blank. The text itself is not altered, so a kept value retains its
// surrounding spaces.
bool blank(std::string_view text) noexcept { return platform::text::trim(text).empty(); }

namespace cbc = cohort_builder_common;

// The CSV form's optional columns (every one but V_CPR), in field order; the SAS7BDAT form needs
// all eight. The event date is D_ORD_START, else D_KONTAKT_START, else D_ORD_SLUT.
constexpr std::string_view kOrderStartStandIns[] = {"D_KONTAKT_START", "D_ORD_SLUT"};
constexpr std::string_view kOrderStart[] = {"D_ORD_START"};
// Each entry ties a column to the effect its absence has on the results, worded for the reader of
// the checks. The entries must follow the descriptor's order without V_CPR.
constexpr cbc::OptionalColumn kRecordUses[] = {
    cbc::unused("K_ADM_ID", "the admission is carried in the records; no total reads it"),
    cbc::stands_in("D_KONTAKT_START", kOrderStart,
                   "those dispensings are dated by their D_ORD_SLUT instead, or count in missing_dates without one, "
                   "so their years, and the yearly costs, may differ"),
    cbc::feeds_or("D_ORD_START", kOrderStartStandIns,
                  "the dispensings are dated by it instead of their order start, so their years, and the yearly "
                  "costs, may differ",
                  "no dates, so every dispensing counts in missing_dates and adds to no person's yearly costs"),
    cbc::stands_in("D_ORD_SLUT", kOrderStart,
                   "those dispensings (their D_KONTAKT_START blank too) have no date, so they count in missing_dates "
                   "and add to no person's yearly costs"),
    cbc::feeds("C_ATC", "no ATC code, so every dispensing counts in missing_atc"),
    cbc::feeds("C_VARENUMMER",
               "no product number, so no product or ATC totals, and every dispensing counts in missing_product_code"),
    cbc::feeds("AMGROS_ADM_PRIS", "no price, so every hospital-drug cost is 0"),
};

// The lookup's optional columns by the register's names; the CSV form calls them "atc" and "name".
constexpr cbc::OptionalColumn kLookupUses[] = {
    cbc::feeds("C_ATC", "no product has an ATC code, so every dispensing falls under UNKNOWN in the ATC totals"),
    cbc::feeds("VARE_BESKRIVELSE",
               "no product has a name, so the product tables and the run report's hospital-drug products name none"),
};

// The CSV form reads exactly the declared columns beside V_CPR.
consteval bool declares_every_csv_column() {
  constexpr auto names = platform::csv_rows::column_names<HospitalDrugRecord>();
  if (names.size() != std::size(kRecordUses) + 1) return false;
  // Starts at 1 to skip V_CPR, so descriptor column i is compared with entry i - 1; the size test
  // above has already ruled out reading past the end of kRecordUses.
  for (std::size_t i = 1; i < names.size(); ++i) {
    if (names[i] != kRecordUses[i - 1].column) return false;
  }
  return true;
}
// Adding, removing, renaming or reordering a column in only one of the two tables stops the build
// here.
static_assert(declares_every_csv_column());

// Any name other than C_ATC is taken to mean the product name. That holds while kLookupUses has
// just its two entries; a third would need a branch of its own.
bool lookup_header_has(const platform::csv::Record& header, std::string_view column) {
  return platform::csv_rows::header_has(header, column == "C_ATC" ? kLookupCsvAtc[0] : kLookupCsvName[0]);
}

}  // namespace

// Both spans view constants with static storage, so callers may keep them for the whole run.
std::span<const cohort_builder_common::OptionalColumn> hospital_drug_csv_optional_columns() { return kRecordUses; }
std::span<const cohort_builder_common::OptionalColumn> hospital_drug_lookup_optional_columns() { return kLookupUses; }

// The column is matched exactly against the register's name in either form: asking for "C_ATC" in
// CSV form gives "atc", while asking for "atc" gives nothing.
Candidates hospital_drug_lookup_column_names(std::string_view column, cohort_builder_common::FileForm form) {
  const bool csv = form == cohort_builder_common::FileForm::csv;
  if (column == "C_ATC") return csv ? Candidates(kLookupCsvAtc) : Candidates(kLookupAtcNames);
  if (column == "VARE_BESKRIVELSE") return csv ? Candidates(kLookupCsvName) : Candidates(kLookupNameNames);
  return {};
}

std::expected<HospitalDrugColumns, HospitalDrugsIoError> resolve_hospital_drug_columns(
    const std::vector<SasColumn>& columns) {
  const ColumnNameMap map = build_name_map(columns, sas_column_name, DuplicateNames::last_wins);
  std::array<std::size_t, kHospitalDrugFieldCount> positions{};
  for (std::size_t f = 0; f < kHospitalDrugFieldCount; ++f) {
    auto position = find_first_candidate(map, kRecordCandidates[f]);
    if (!position) return std::unexpected(HospitalDrugsIoError::missing_column(std::string(kRecordCandidates[f][0])));
    positions[f] = *position;
  }
  // Two fields landing on one column would both be filled from the same cells, so that is an error
  // here instead of a plausible but wrong record.
  if (auto checked = check_required_projection(columns, positions, "INDBERETNINGMEDPRIS"); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  HospitalDrugColumns out;
  // Keeps the file's own spelling, not the candidate's, because rows are later searched by the
  // stored name.
  for (std::size_t f = 0; f < kHospitalDrugFieldCount; ++f) out.names[f] = columns[positions[f]].name;
  return out;
}

std::expected<HospitalDrugRecord, HospitalDrugsIoError> read_hospital_drug_sas_row(const ProjectedRow& row,
                                                                                   const HospitalDrugColumns& columns) {
  std::array<SasValue, kHospitalDrugFieldCount> cells;
  for (std::size_t f = 0; f < kHospitalDrugFieldCount; ++f) {
    // Searching by name means the projection may hold the columns in any order. One cell that
    // fails ends the row, so no partly filled record is returned.
    auto cell = projected_column_by_name(row, columns.names[f]);
    if (!cell) return std::unexpected(HospitalDrugsIoError::sas(std::move(cell.error())));
    cells[f] = sas7bdat::decode_cell(*cell);
  }
  HospitalDrugRecord r;
  // A missing identifier becomes an empty string, which keep_hospital_drug_record later rejects as
  // blank. The other fields stay optional, so absence remains visible in them.
  r.V_CPR = drug_value_to_text(cells[0]).value_or(std::string());
  r.K_ADM_ID = drug_value_to_text(cells[1]);
  r.D_KONTAKT_START = drug_value_to_date(cells[2]);
  r.D_ORD_START = drug_value_to_date(cells[3]);
  r.D_ORD_SLUT = drug_value_to_date(cells[4]);
  r.C_ATC = drug_value_to_text(cells[5]);
  r.C_VARENUMMER = drug_value_to_text(cells[6]);
  r.AMGROS_ADM_PRIS = drug_value_to_price(cells[7]);
  return r;
}

bool keep_hospital_drug_record(const HospitalDrugRowFilter& filter, const HospitalDrugRecord& record) {
  if (blank(record.V_CPR)) return false;
  // A null set means no cohort restriction, whereas an empty set rejects everyone. Since the
  // comparison uses the untrimmed text, an identifier with a stray space does not match.
  if (filter.cohort_person_ids != nullptr && !filter.cohort_person_ids->contains(record.V_CPR)) return false;
  const std::optional<year_month_day> when = event_date(record);
  // Undated records have to survive the filter for the missing_dates count named in kRecordUses to
  // see them.
  if (!when) return true;
  const std::int32_t year = static_cast<std::int32_t>(when->year());
  // Both limits are inclusive and each may be absent. With 2015 to 2018, events in 2015 and 2018
  // stay and one in 2014 is dropped.
  if (filter.data_start_year && year < *filter.data_start_year) return false;
  if (filter.data_end_year && year > *filter.data_end_year) return false;
  // The age test needs at least one age limit and a map of birth dates; without either it is
  // skipped.
  if ((filter.data_min_age || filter.data_max_age) && filter.birth_dates != nullptr) {
    auto it = filter.birth_dates->find(record.V_CPR);
    // A person who is not in the map has no known age and is kept. The age is taken at the event
    // date, so one person may have some records kept and others dropped.
    if (it != filter.birth_dates->end() &&
        !age_within(age_in_whole_years(it->second, *when), filter.data_min_age, filter.data_max_age)) {
      return false;
    }
  }
  return true;
}

std::expected<void, HospitalDrugsIoError> read_hospital_drug_usage_csv(
    platform::csv::FileSource file, const std::function<void(HospitalDrugRecord&&)>& on_record,
    cohort_builder_common::FileChecks* checks) {
  // A lacking date column that stands in counts the records whose earlier dates are all blank.
  cbc::StandInNeeds needs;
  // The header callback has to fill needs before the first record arrives, since the row callback
  // counts into it. Without checks it returns early, and needs stays as constructed.
  auto read = platform::csv_rows::visit_report_rows<HospitalDrugRecord>(
      std::move(file), platform::csv_rows::ReadMode::strict,
      [&](const platform::csv::Record& header) {
        if (checks == nullptr) return;
        const auto has = [&](std::string_view column) { return platform::csv_rows::header_has(header, column); };
        // Written straight to the caller's object, so the gaps are already set if a later row
        // fails to read.
        checks->column_gaps = cbc::optional_column_gaps(kRecordUses, has);
        needs = cbc::lacking_stand_ins(kRecordUses, has);
      },
      [&](HospitalDrugRecord&& record) {
        for (cbc::StandInNeeds::Need& need : needs.lacking) {
          // The lacking column would have been consulted only when the earlier dates are blank.
          // Without D_KONTAKT_START, a record with no D_ORD_START counts; without D_ORD_SLUT, both
          // D_ORD_START and D_KONTAKT_START must be blank.
          const bool blank_before =
              need.column == "D_KONTAKT_START" ? !record.D_ORD_START : !record.D_ORD_START && !record.D_KONTAKT_START;
          // Records with a blank V_CPR are left out of the count, as the row filter rejects them
          // whatever their date.
          if (blank_before && !blank(record.V_CPR)) ++need.rows;
        }
        // Must follow the counting loop, because the receiver may empty the record it is given.
        on_record(std::move(record));
      });
  if (!read) return std::unexpected(HospitalDrugsIoError::csv(std::move(read.error().message)));
  // Runs after the last row, when the counts in needs are final, and adds to the gaps stored by
  // the header callback.
  if (checks != nullptr) cbc::add_stand_in_gaps(kRecordUses, needs, checks->column_gaps);
  return {};
}

// ---- product lookup -------------------------------------------------------------------------

std::expected<std::vector<HospitalDrugLookupColumn>, HospitalDrugsIoError> resolve_hospital_drug_lookup_columns(
    const std::vector<SasColumn>& columns) {
  // Duplicates are settled the opposite way from resolve_hospital_drug_columns, where the later
  // column wins.
  const ColumnNameMap map = build_name_map(columns, sas_column_name, DuplicateNames::first_wins);
  const auto product = find_first_candidate(map, kLookupProductNames);
  if (!product) return std::unexpected(HospitalDrugsIoError::missing_column("C_VARENUMMER"));
  // positions and out grow together, the first for the projection check and the second for the
  // caller. The product code is the only column whose absence is an error.
  std::vector<std::size_t> positions{*product};
  std::vector<HospitalDrugLookupColumn> out{{HospitalDrugLookupRole::product_code, columns[*product].name}};
  const auto atc = find_first_candidate(map, kLookupAtcNames);
  // A column already used as the product code is not used again, so the ATC role is left out and
  // the file counts as lacking it.
  if (atc && *atc != *product) {
    positions.push_back(*atc);
    out.push_back({HospitalDrugLookupRole::atc, columns[*atc].name});
  }
  const auto name = find_first_candidate(map, kLookupNameNames);
  // The name gives way to both earlier roles. atc is tested before it is dereferenced because the
  // file may have no ATC column.
  if (name && *name != *product && !(atc && *name == *atc)) {
    positions.push_back(*name);
    out.push_back({HospitalDrugLookupRole::name, columns[*name].name});
  }
  if (auto checked = check_required_projection(columns, positions, "LAEGEMIDDEL"); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  return out;
}

std::expected<std::optional<HospitalDrugLookup>, HospitalDrugsIoError> read_hospital_drug_lookup_sas_row(
    const ProjectedRow& row, std::span<const HospitalDrugLookupColumn> columns) {
  HospitalDrugLookup out;
  // The role, not the position, decides which field is filled. A role absent from columns leaves
  // its field at its default value.
  for (const HospitalDrugLookupColumn& c : columns) {
    auto cell = projected_column_by_name(row, c.name);
    if (!cell) return std::unexpected(HospitalDrugsIoError::sas(std::move(cell.error())));
    std::optional<std::string> text = drug_value_to_text(sas7bdat::decode_cell(*cell));
    switch (c.role) {
      case HospitalDrugLookupRole::product_code:
        out.product_code = std::move(text).value_or(std::string());
        break;
      case HospitalDrugLookupRole::atc:
        out.atc = std::move(text);
        break;
      case HospitalDrugLookupRole::name:
        out.name = std::move(text);
        break;
    }
  }
  // An empty inner optional tells the caller that the row was read but has no usable key, which is
  // counted and is not an error.
  if (blank(out.product_code)) return std::optional<HospitalDrugLookup>{};
  return std::optional<HospitalDrugLookup>(std::move(out));
}

std::expected<std::vector<HospitalDrugLookup>, HospitalDrugsIoError> read_hospital_drug_lookup_sas(
    const std::filesystem::path& path, cohort_builder_common::FileChecks* checks) {
  const std::string path_text = platform::files::path_text(path);
  auto reader = open_sas_reader(path);
  // The path goes into the error directly here, whereas column errors get it through
  // with_file_context just below.
  if (!reader) return std::unexpected(HospitalDrugsIoError::sas_at(path_text, std::move(reader.error())));
  auto columns = resolve_hospital_drug_lookup_columns(reader->columns());
  if (!columns) return std::unexpected(with_file_context(std::move(columns.error()), path_text));
  // Counts are gathered locally and handed over only at the end, so a failed read leaves the
  // caller's checks untouched.
  cbc::FileChecks counted;
  counted.key_column = "C_VARENUMMER";
  // Presence is judged by the resolved roles, not by one fixed header name, so a file that names
  // its ATC column ATC5_KODE is not reported as lacking it.
  counted.column_gaps = cbc::optional_column_gaps(kLookupUses, [&](std::string_view column) {
    const auto role = column == "C_ATC" ? HospitalDrugLookupRole::atc : HospitalDrugLookupRole::name;
    return std::ranges::any_of(*columns, [&](const HospitalDrugLookupColumn& c) { return c.role == role; });
  });
  std::vector<std::string> names;
  for (const HospitalDrugLookupColumn& c : *columns) names.push_back(c.name);
  auto rows = project_columns(*reader, names);
  if (!rows) return std::unexpected(HospitalDrugsIoError::sas(std::move(rows.error())));
  std::vector<HospitalDrugLookup> out;
  for (;;) {
    auto row = rows->next_row();
    if (!row) return std::unexpected(HospitalDrugsIoError::sas(std::move(row.error())));
    // There are two levels of result: the outer one reports a read failure, and an empty inner one
    // marks the end of the rows.
    if (!*row) break;
    auto record = read_hospital_drug_lookup_sas_row(**row, *columns);
    if (!record) return std::unexpected(std::move(record.error()));
    // Counted before the key is examined, so records equals the rows returned plus missing_key:
    // ten rows with two blank codes give 10, 2 and a vector of eight.
    ++counted.records;
    if (*record) {
      out.push_back(std::move(**record));
    } else {
      ++counted.missing_key;
    }
  }
  if (checks != nullptr) *checks = std::move(counted);
  return out;
}

std::expected<std::vector<HospitalDrugLookup>, HospitalDrugsIoError> read_hospital_drug_lookup_csv(
    platform::csv::FileSource file, cohort_builder_common::FileChecks* checks) {
  std::vector<HospitalDrugLookup> out;
  cbc::FileChecks counted;
  counted.key_column = "product_code";
  auto read = platform::csv_rows::visit_report_rows<HospitalDrugLookup>(
      std::move(file), platform::csv_rows::ReadMode::strict,
      [&](const platform::csv::Record& header) {
        // The gaps are listed under the register's names, while the presence test translates them
        // to "atc" and "name" through lookup_header_has.
        counted.column_gaps = cbc::optional_column_gaps(
            kLookupUses, [&](std::string_view column) { return lookup_header_has(header, column); });
      },
      [&](HospitalDrugLookup&& row) {
        ++counted.records;
        // The SAS7BDAT form does this test in its row reader; here the row arrives complete, so
        // the blank key is caught before it is stored.
        if (blank(row.product_code)) {
          ++counted.missing_key;
        } else {
          out.push_back(std::move(row));
        }
      });
  // Rows gathered before the failure are discarded with the local vector, so callers get either
  // the whole lookup or an error.
  if (!read) return std::unexpected(HospitalDrugsIoError::csv(std::move(read.error().message)));
  if (checks != nullptr) *checks = std::move(counted);
  return out;
}

}  // namespace cohort_builder_ingest
