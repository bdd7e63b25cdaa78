/*
 * Streams one primary-care register file, CSV or SAS7BDAT, and sums its contacts and services per
 * person and calendar year. The file reader picks the form and derives a fallback year from the
 * file name; both form readers turn each row into the same borrowed-text record and hand it to one
 * accumulation function, so filtering and counting cannot differ between forms. Sums collect in a
 * map that is emptied, sorted, once the last row has been read. A failure at any row returns an
 * error and drops the sums gathered so far, so a partly read file yields no rows.
 */
#include "cohort_builder_ingest/primary_sector_io.hpp"

#include "cohort_builder_common/input_checks.hpp"
#include "cohort_builder_common/trace.hpp"
#include "cohort_builder_ingest/cost_source_support.hpp"
#include "cohort_builder_ingest/hospital_drugs_io.hpp"
#include "cohort_builder_ingest/sas_value_utils.hpp"
#include "platform/csv_rows/read_csv_rows.hpp"
#include "platform/text/text.hpp"
#include "study_config/paths.hpp"

#include <algorithm>
#include <array>
#include <numeric>

namespace cohort_builder_ingest {

// Owns its texts, unlike the record passed on to accumulation, which only views them. One layout
// serves the three kinds: KONTAKT and KONTAKTAGG are both declared here, and the CSV reader picks
// between them by kind.
struct PrimarySectorCsvRecord {
  std::string PNR;
  std::optional<std::string> AFRPER;
  std::optional<double> KONTAKT;
  std::optional<double> KONTAKTAGG;
  std::optional<double> YDLANT;
};

}  // namespace cohort_builder_ingest

namespace platform::csv_rows {

// Ties header names to members for the row reader. The specialisation has to stand before the call
// that reads these rows, since a template must be specialised before its first implicit use.
template <>
struct CsvRowDescriptor<cohort_builder_ingest::PrimarySectorCsvRecord> {
  using R = cohort_builder_ingest::PrimarySectorCsvRecord;
  static constexpr std::string_view type_name = "cohort_builder_ingest::PrimarySectorCsvRecord";
  static constexpr auto columns =
      std::tuple{column("PNR", &R::PNR), column("AFRPER", &R::AFRPER), column("KONTAKT", &R::KONTAKT),
                 column("KONTAKTAGG", &R::KONTAKTAGG), column("YDLANT", &R::YDLANT)};
};

}  // namespace platform::csv_rows

namespace cohort_builder_ingest {

namespace {

constexpr std::string_view kTarget = "cohort_builder_ingest::primary_sector_io";
// Marks both the end of a person's chain and "no person looked up yet". It must equal the initial
// value of last_person_row_ in the header, otherwise the first lookup would index an empty rows_.
constexpr std::uint32_t kNone = 0xFFFFFFFFu;

void bump(std::uint64_t& counter) { counter = saturating_add_u64(counter, 1); }

// Numbers as they are; text trimmed and read with a decimal comma (empty or unreadable: absent);
// dates, times and missing cells absent.
std::optional<double> sas_value_to_number(const SasValue& value) {
  if (std::holds_alternative<sas7bdat::SasText>(value))
    return parse_decimal_comma(std::get<sas7bdat::SasText>(value).view());
  if (std::holds_alternative<double>(value) || std::holds_alternative<std::int32_t>(value) ||
      std::holds_alternative<std::int64_t>(value)) {
    return drug_value_to_price(value);
  }
  return std::nullopt;
}

}  // namespace

void add_primary_sector_counters(PrimarySectorCounters& a, const PrimarySectorCounters& b) {
  a.rows_read = saturating_add_u64(a.rows_read, b.rows_read);
  a.missing_person = saturating_add_u64(a.missing_person, b.missing_person);
  a.missing_year = saturating_add_u64(a.missing_year, b.missing_year);
  a.missing_contacts = saturating_add_u64(a.missing_contacts, b.missing_contacts);
  a.missing_services = saturating_add_u64(a.missing_services, b.missing_services);
}

// Each person's rows form a linked list through next_, newest first, with first_ holding the head.
// A person with 2010 in row 0 and 2011 in row 1 has head 1, next_[1] = 0 and next_[0] = kNone. The
// returned reference lasts only until a later call adds a row, because rows_ may then reallocate.
PrimarySectorUsageRow& PrimarySectorUsageMap::row(std::string_view person, std::int32_t year) {
  std::uint32_t head;
  // Consecutive rows of one person skip the hash lookup. This works because last_person_row_ is
  // always a chain head: it is set either to the head just walked or to a row that has just become
  // one.
  if (last_person_row_ != kNone && rows_[last_person_row_].person_id == person) {
    head = last_person_row_;
  } else {
    auto it = first_.find(person);
    head = it == first_.end() ? kNone : it->second;
  }
  for (std::uint32_t r = head; r != kNone; r = next_[r]) {
    if (rows_[r].year == year) {
      last_person_row_ = head;
      return rows_[r];
    }
  }
  const auto at = static_cast<std::uint32_t>(rows_.size());
  // The new row goes to the front of the chain: next_ takes the old head, or kNone for a new
  // person, and first_ is then pointed at the new row. rows_ and next_ must grow together, as one
  // index addresses both.
  rows_.push_back(PrimarySectorUsageRow{std::string(person), 0.0, 0.0, year});
  next_.push_back(head);
  first_.insert_or_assign(std::string(person), at);
  last_person_row_ = at;
  return rows_.back();
}

std::vector<PrimarySectorUsageRow> PrimarySectorUsageMap::take_sorted() {
  // Sorts indices instead of the rows themselves, so each row is moved just once. A (person, year)
  // pair occurs once in the map, so there are no ties and the order is fully determined.
  std::vector<std::uint32_t> order(rows_.size());
  std::iota(order.begin(), order.end(), 0u);
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    if (int c = rows_[a].person_id.compare(rows_[b].person_id); c != 0) return c < 0;
    return rows_[a].year < rows_[b].year;
  });
  std::vector<PrimarySectorUsageRow> out;
  out.reserve(rows_.size());
  // Moving leaves rows_ with emptied person ids that first_ and next_ still refer to, hence the
  // reset of the whole map afterwards, which makes it usable again from empty.
  for (const std::uint32_t r : order) out.push_back(std::move(rows_[r]));
  *this = PrimarySectorUsageMap{};
  return out;
}

namespace {

namespace cbc = cohort_builder_common;
constexpr std::string_view kContactsLost = "no contacts, so its contacts count 0 in the primary-sector proxy";
constexpr std::string_view kServicesLost = "no services, so its services count 0 in the primary-sector proxy";
constexpr std::string_view kSpeciality = "the speciality is read by no step";
constexpr std::string_view kOtherSources = "the contacts column of the other sources; not read for this one";

// Per source and form (AFRPER, the year, is the rows' key): sssy and sysi sum KONTAKT and YDLANT;
// ssko sums KONTAKTAGG, and YDLANT in CSV files only.
constexpr cbc::OptionalColumn kVisitsSas[] = {cbc::feeds("KONTAKT", kContactsLost), cbc::feeds("YDLANT", kServicesLost),
                                              cbc::unused("SPECIALE", kSpeciality)};
constexpr cbc::OptionalColumn kVisitsCsv[] = {cbc::feeds("KONTAKT", kContactsLost), cbc::feeds("YDLANT", kServicesLost),
                                              cbc::unused("KONTAKTAGG", kOtherSources)};
constexpr cbc::OptionalColumn kSskoSas[] = {cbc::feeds("KONTAKTAGG", kContactsLost), cbc::unused("SPEC2", kSpeciality)};
constexpr cbc::OptionalColumn kSskoCsv[] = {cbc::feeds("KONTAKTAGG", kContactsLost),
                                            cbc::feeds("YDLANT", kServicesLost), cbc::unused("KONTAKT", kOtherSources)};

}  // namespace

// The spans view constant arrays of this file and so stay valid for the whole run. The SAS reader
// also takes its projection from this table, so a column added to a SAS table is read as well as
// reported.
std::span<const cohort_builder_common::OptionalColumn> primary_sector_optional_columns(PrimarySectorKind kind,
                                                                                       bool csv) {
  if (kind == PrimarySectorKind::ssko)
    return csv ? std::span<const cohort_builder_common::OptionalColumn>(kSskoCsv)
               : std::span<const cohort_builder_common::OptionalColumn>(kSskoSas);
  return csv ? std::span<const cohort_builder_common::OptionalColumn>(kVisitsCsv)
             : std::span<const cohort_builder_common::OptionalColumn>(kVisitsSas);
}

std::vector<cohort_builder_common::ColumnGap> primary_sector_column_gaps(
    PrimarySectorKind kind, bool csv, const std::function<bool(std::string_view)>& has) {
  return cbc::optional_column_gaps(primary_sector_optional_columns(kind, csv), has);
}

std::optional<std::int32_t> primary_sector_file_year(const std::filesystem::path& path) {
  return study_config::file_name_year(platform::files::path_text(path));
}

void accumulate_primary_sector_record(PrimarySectorKind kind, const PrimarySectorRowFilter& filter,
                                      std::optional<std::int32_t> file_year, PrimarySectorCounters& counters,
                                      PrimarySectorUsageMap& map, const PrimarySectorRecord& record) {
  const std::string_view person = record.PNR ? platform::text::trim(*record.PNR) : std::string_view{};
  // Rows without a person or a year are counted before any filter applies, so these two counters
  // include rows outside the cohort and the study years. The missing-value counters further down
  // cover only rows that passed the filters.
  if (person.empty()) {
    bump(counters.missing_person);
    return;
  }
  // "201403" gives 2014, while "14-3" has only three digits and falls back to the file-name year.
  // The year found here is not range-checked, unlike the one from the file name.
  std::optional<std::int32_t> year = record.AFRPER ? first_four_digits_year(*record.AFRPER) : std::nullopt;
  if (!year) year = file_year;
  if (!year) {
    bump(counters.missing_year);
    return;
  }
  if (filter.cohort_person_ids != nullptr && !filter.cohort_person_ids->contains(person)) return;
  if ((filter.data_start_year && *year < *filter.data_start_year) ||
      (filter.data_end_year && *year > *filter.data_end_year)) {
    return;
  }
  if ((filter.data_min_age || filter.data_max_age) && filter.birth_dates != nullptr) {
    // Age is taken on 1 July of the row's year: someone born 15 August 1980 counts as 39 in 2020,
    // so a minimum age of 40 drops the row. A person without a known birth date is kept.
    const std::chrono::year_month_day first_of_july{std::chrono::year{*year}, std::chrono::July, std::chrono::day{1}};
    auto it = filter.birth_dates->find(person);
    if (it != filter.birth_dates->end() && first_of_july.ok() &&
        !age_within(age_in_whole_years(it->second, first_of_july), filter.data_min_age, filter.data_max_age)) {
      return;
    }
  }
  // Which absent values are counted depends on the kind; counting does not reject the row.
  switch (kind) {
    case PrimarySectorKind::sssy:
      if (!record.contacts) bump(counters.missing_contacts);
      if (!record.services) bump(counters.missing_services);
      break;
    case PrimarySectorKind::sysi:
      if (!record.services) bump(counters.missing_services);
      break;
    case PrimarySectorKind::ssko:
      if (!record.contacts) bump(counters.missing_contacts);
      break;
  }
  // The row is created even when both values are absent, so such a person-year still comes out,
  // with sums of 0.
  PrimarySectorUsageRow& row = map.row(person, *year);
  if (record.contacts) row.contacts += *record.contacts;
  if (record.services) row.services += *record.services;
}

std::expected<PrimarySectorFileResult, PrimarySectorReadError> read_primary_sector_csv(
    platform::csv::FileSource file, PrimarySectorKind kind, const PrimarySectorRowFilter& filter,
    std::optional<std::int32_t> file_year) {
  PrimarySectorFileResult result;
  PrimarySectorUsageMap map;
  auto read = platform::csv_rows::visit_report_rows<PrimarySectorCsvRecord>(
      std::move(file), platform::csv_rows::ReadMode::strict,
      [&](const platform::csv::Record& header) {
        result.column_gaps = primary_sector_column_gaps(
            kind, true, [&](std::string_view name) { return platform::csv_rows::header_has(header, name); });
      },
      [&](PrimarySectorCsvRecord&& row) {
        bump(result.counters.rows_read);
        // Positional initialisation follows the member order contacts, services, PNR, AFRPER.
        // Swapping the first two members in the struct would still compile and would silently
        // exchange the sums.
        PrimarySectorRecord record{kind == PrimarySectorKind::ssko ? row.KONTAKTAGG : row.KONTAKT, row.YDLANT,
                                   std::string_view(row.PNR), std::nullopt};
        if (row.AFRPER) record.AFRPER = std::string_view(*row.AFRPER);
        // The record views strings of `row`, which live until this callback returns; the map
        // copies the person id when it adds a row.
        accumulate_primary_sector_record(kind, filter, file_year, result.counters, map, record);
      });
  if (!read) return std::unexpected(PrimarySectorReadError::csv(std::move(read.error().message)));
  result.rows = map.take_sorted();
  return result;
}

std::expected<PrimarySectorFileResult, PrimarySectorReadError> read_primary_sector_sas(
    const std::filesystem::path& path, PrimarySectorKind kind, const PrimarySectorRowFilter& filter,
    std::optional<std::int32_t> file_year) {
  auto reader = open_sas_reader(path);
  if (!reader)
    return std::unexpected(PrimarySectorReadError::sas_at(platform::files::path_text(path), std::move(reader.error())));
  // The values also index `scratch`, whose size must cover them all. Inside this function
  // kSpeciality means this role and hides the text constant of the same name.
  enum Role : std::uint8_t { kPerson, kPeriod, kContacts, kServices, kSpeciality };
  const ColumnNameMap map = build_column_name_map(*reader);
  const auto position = [&](std::string_view name) -> std::optional<std::size_t> {
    auto it = map.find(name);
    if (it == map.end()) return std::nullopt;
    return it->second;
  };
  const auto person = position("PNR");
  if (!person) return std::unexpected(PrimarySectorReadError::missing_column("PNR"));
  std::vector<std::pair<Role, std::size_t>> roles{{kPerson, *person}};
  const auto add = [&](Role role, std::string_view name) {
    if (auto p = position(name)) roles.emplace_back(role, *p);
  };
  add(kPeriod, "AFRPER");
  // The columns the source's table declares, in its order.
  for (const cohort_builder_common::OptionalColumn& c : primary_sector_optional_columns(kind, false)) {
    // Maps a table entry to its role: the unused entries of the SAS tables are speciality columns,
    // YDLANT holds services, and what remains (KONTAKT or KONTAKTAGG) holds contacts.
    add(c.use == cohort_builder_common::ColumnUse::unused ? kSpeciality
        : c.column == "YDLANT"                            ? kServices
                                                          : kContacts,
        c.column);
  }
  std::vector<std::string> names;
  // The projection gets the names as stored in the file, not the names used for the lookup.
  for (const auto& [role, p] : roles) names.push_back(reader->columns()[p].name);
  auto rows = project_columns(*reader, names);
  if (!rows) return std::unexpected(PrimarySectorReadError::sas(std::move(rows.error())));

  PrimarySectorFileResult result;
  result.column_gaps =
      primary_sector_column_gaps(kind, false, [&](std::string_view name) { return position(name).has_value(); });
  PrimarySectorUsageMap usage;
  // PNR and AFRPER are held as views until the whole row is accumulated, so each needs its own
  // buffer. Contacts and services become numbers at once and need none.
  std::array<std::string, 2> text_buffers;
  std::array<std::string, 5> scratch;
  for (;;) {
    auto row = rows->next_row();
    if (!row) return std::unexpected(PrimarySectorReadError::sas(std::move(row.error())));
    if (!*row) break;
    bump(result.counters.rows_read);
    PrimarySectorRecord record;
    for (const auto& [role, p] : roles) {
      if (role == kSpeciality) continue;  // read for the projection, not used
      auto cell = projected_column_by_index(**row, p);
      if (!cell) return std::unexpected(PrimarySectorReadError::sas(std::move(cell.error())));
      // One scratch text per role keeps the decoding of a later cell from overwriting text that
      // the person or period view may still point into.
      const SasValue value = sas7bdat::decode_cell(*cell, scratch[role]);
      switch (role) {
        case kPerson:
          record.PNR = sas_value_text_view(value, text_buffers[0]);
          break;
        case kPeriod:
          record.AFRPER = sas_value_text_view(value, text_buffers[1]);
          break;
        case kContacts:
          record.contacts = sas_value_to_number(value);
          break;
        case kServices:
          record.services = sas_value_to_number(value);
          break;
        case kSpeciality:
          break;
      }
    }
    accumulate_primary_sector_record(kind, filter, file_year, result.counters, usage, record);
  }
  result.rows = usage.take_sorted();
  return result;
}

std::expected<PrimarySectorFileResult, study_config::RegisterLoadError> read_primary_sector_file(
    const std::filesystem::path& path, PrimarySectorKind kind, study_config::PrimarySectorSourceFormat format,
    const PrimarySectorRowFilter& filter, const platform::logging::Span& span) {
  log_file_event(kTarget, "Reading primary-care source file", platform::files::path_text(path));
  const std::optional<std::int32_t> file_year = primary_sector_file_year(path);
  std::expected<PrimarySectorFileResult, PrimarySectorReadError> read;
  if (format == study_config::PrimarySectorSourceFormat::Csv) {
    // Checked before opening, so that an empty file gets its own message.
    if (auto empty = cohort_builder_common::zero_byte_file_text(path)) {
      return std::unexpected(study_config::RegisterLoadError::with_text(
          study_config::RegisterLoadError::Kind::PrimarySector, std::move(*empty)));
    }
    auto file = platform::csv::FileSource::open(path);
    if (!file) return std::unexpected(read_error(path, file.error()));
    read = read_primary_sector_csv(std::move(*file), kind, filter, file_year);
    if (!read) {
      return std::unexpected(study_config::RegisterLoadError::with_text(
          study_config::RegisterLoadError::Kind::PrimarySector, in_file(path, read.error().to_string())));
    }
  } else {
    read = read_primary_sector_sas(path, kind, filter, file_year);
  }
  if (!read) {
    return std::unexpected(study_config::RegisterLoadError::with_text(
        study_config::RegisterLoadError::Kind::PrimarySector, in_file(path, read.error().to_string())));
  }
  // Reached only after a successful read; a failed file does not advance the progress.
  cohort_builder_common::advance_step_progress(span, 1);
  return std::move(*read);
}

}  // namespace cohort_builder_ingest
