/*
 * Reads a KONTAKTER file and its KONTAKT file in three passes: select the contact keys in scope,
 * load the KONTAKT rows of those keys into a map, then reread KONTAKTER and hand the completed
 * rows to a sink. read_pair runs the passes for SAS7BDAT or Parquet, and one PairCounts travels
 * through them collecting counts, column gaps and left-out keys. The public readers differ in
 * their sinks: keep the rows, record department statistics, build typed contacts, or record and
 * build in one read with the types filled in afterwards. The order is fixed, since the first pass
 * limits the map and the map completes the rows.
 */
#include "cohort_builder_ingest/lpr_io/lpr3_contacts.hpp"

#include "platform/text/text.hpp"

#include <fmt/format.h>
#include <array>

namespace cohort_builder_ingest {

using namespace std::chrono;
using platform::columnar::RecordBatch;
using sas7bdat::SasCell;

namespace {

// KONTAKTER cannot be read without its key and person columns, KONTAKT not without its key. Other
// columns may be absent, and the tables below state what their absence costs.
constexpr std::string_view kKeyColumn = "DW_EK_KONTAKT";
constexpr std::string_view kPersonColumn = "CPR";
constexpr std::string_view kKontakterLabel = "LPR3_KONTAKTER";
constexpr std::string_view kKontaktLabel = "LPR3_KONTAKT";

namespace cbc = cohort_builder_common;

// The fourteen row fields of a KONTAKTER row, in projection order: the order of the file's
// optional columns as the table below declares them.
enum Field : std::size_t {
  // The value is also the index into kKontakterUses, kFieldColumns and the position arrays of the
  // third pass, so a new field needs its table entry at the same place: kStartDateTime is 4, and
  // entry 4 names DATOTIDSPUNKT_START. Moving one without the other would still compile and fill a
  // member from the wrong column.
  kCourse,
  kContactType,
  kStartDate,
  kEndDate,
  kStartDateTime,
  kEndDateTime,
  kReportingSystem,
  kReferralReason,
  kReferralMode,
  kContactReason,
  kPriority,
  kUnitAnswering,
  kUnitReferring,
  kUnitAdmitting,
  // Kept last, so that its value is the number of fields, 14, which sizes the arrays below.
  kFieldCount
};
// One-element lists for the table entries: the columns an entry falls back on or stands in for.
constexpr std::string_view kStartDateColumn[] = {"DATO_START"};
constexpr std::string_view kEndDateColumn[] = {"DATO_SLUT"};
constexpr std::string_view kReferralModeColumn[] = {"HENVISNINGSMAADE"};
constexpr std::string_view kPriorityColumn[] = {"PRIORITET"};
constexpr std::string_view kStartTimeColumn[] = {"DATOTIDSPUNKT_START"};
constexpr std::string_view kEndTimeColumn[] = {"DATOTIDSPUNKT_SLUT"};
constexpr std::string_view kCarried = "carried in the contact rows as read; no step reads it";
// Shared by the three unit columns; note_kontakter_columns lets just the unit that the attribution
// reads count as lacking.
constexpr std::string_view kDepartmentLost =
    "no department for the patient-type attribution, which reads this unit, so every contact keeps the type of its "
    "priority class";
// Entry f describes Field f. The texts say what a file without the column loses. `feeds_or` names
// a fallback, as DATO_START for DATOTIDSPUNKT_START; `stands_in` marks a column that matters where
// another is blank, as PRIORITET for HENVISNINGSMAADE; `unused` marks one that is carried along
// without a step reading it.
constexpr cbc::OptionalColumn kKontakterUses[kFieldCount] = {
    cbc::feeds("DW_EK_FORLOEB", "no course, so the contacts of one course are stitched into episodes by time alone"),
    cbc::feeds("KONTAKTTYPE",
               "no contact type, so where the SCD classification counts some contact types only, none counts"),
    cbc::feeds("DATO_START",
               "no start dates, so no contact counts as overnight in the patient-type attribution, and one without a "
               "start time has no start"),
    cbc::feeds("DATO_SLUT",
               "no end dates, so no contact counts as overnight in the patient-type attribution, and one without an "
               "end time has no end"),
    cbc::feeds_or("DATOTIDSPUNKT_START", kStartDateColumn,
                  "a contact without a start time in its KONTAKT row starts at midnight of its start date",
                  "no start time nor date, so a contact without a start time in its KONTAKT row has no start"),
    cbc::feeds_or("DATOTIDSPUNKT_SLUT", kEndDateColumn,
                  "a contact without an end time in its KONTAKT row ends at midnight of its end date",
                  "no end time nor date, so a contact without an end time in its KONTAKT row has no end"),
    cbc::unused("LPRINDBERETNINGSSYSTEM", kCarried),
    cbc::unused("HENVISNINGSAARSAG", kCarried),
    cbc::feeds("HENVISNINGSMAADE",
               "no referral mode nor priority, so no contact is acute or elective in the patient-type attribution",
               kPriorityColumn),
    cbc::unused("KONTAKTAARSAG", kCarried),
    cbc::stands_in("PRIORITET", kReferralModeColumn,
                   "those contacts are neither acute nor elective in the patient-type attribution"),
    cbc::feeds("SORENHED_ANS", kDepartmentLost),
    cbc::feeds("SORENHED_HEN", kDepartmentLost),
    cbc::feeds("SORENHED_IND", kDepartmentLost),
};
// KONTAKT: the contact's own times stand in for those of its KONTAKTER row where that row's are
// blank.
constexpr cbc::OptionalColumn kKontaktUses[] = {
    cbc::stands_in("KONT_STARTTIDSPUNKT", kStartTimeColumn,
                   "those contacts start at midnight of their DATO_START, or have no start without one"),
    cbc::stands_in("KONT_SLUTTIDSPUNKT", kEndTimeColumn,
                   "those contacts end at midnight of their DATO_SLUT, or have no end without one"),
    cbc::unused("INDBERETNINGSSYSTEM", kCarried),
};

// Derived from the table, so the names used for reading and those used for reporting gaps cannot
// drift apart.
constexpr std::array<std::string_view, kFieldCount> kFieldColumns = [] {
  std::array<std::string_view, kFieldCount> out;
  for (std::size_t f = 0; f < kFieldCount; ++f) out[f] = kKontakterUses[f].column;
  return out;
}();

// The text fields and the row members they fill.
constexpr std::array<std::pair<Field, std::optional<std::string> Lpr3ContactRow::*>, 10> kTextFields = {{
    {kCourse, &Lpr3ContactRow::course_id},
    {kContactType, &Lpr3ContactRow::contact_type},
    {kReportingSystem, &Lpr3ContactRow::reporting_system},
    {kReferralReason, &Lpr3ContactRow::referral_reason},
    {kReferralMode, &Lpr3ContactRow::referral_mode},
    {kContactReason, &Lpr3ContactRow::contact_reason},
    {kPriority, &Lpr3ContactRow::priority},
    {kUnitAnswering, &Lpr3ContactRow::unit_answering},
    {kUnitReferring, &Lpr3ContactRow::unit_referring},
    {kUnitAdmitting, &Lpr3ContactRow::unit_admitting},
}};

// What a KONTAKT row can lend its contact. A field is empty when its column is lacking or its cell
// has no value, and the KONTAKTER row then gains nothing from it.
struct KontaktTimes {
  std::optional<std::string> reporting_system;
  std::optional<DateTime> start;
  std::optional<DateTime> end;
};
using KontaktMap = std::unordered_map<std::string, KontaktTimes, cohort_builder_common::TextHash, std::equal_to<>>;

// The tally of one pair, filled across the passes. `selected` counts KONTAKTER rows, `matched` and
// `unmatched` count KONTAKT rows, and `missing` counts distinct keys, so the figures need not add
// up: two KONTAKTER rows with key A and no KONTAKT row for it give selected 2 and missing 1.
struct PairCounts {
  std::uint64_t selected = 0;
  std::uint64_t matched = 0;
  std::uint64_t missing = 0;
  std::uint64_t unmatched = 0;
  std::uint64_t blank_person = 0;  // KONTAKTER rows with a key dropped for a blank person number
  // KONTAKTER: the rows dropped for a blank key, the optional columns the file lacks; KONTAKT the
  // same, when it is read.
  cbc::FileChecks kontakter;
  cbc::FileChecks kontakt;
  // The stand-ins each file lacks, with the delivered rows that would have read them.
  cbc::StandInNeeds kontakter_needs;
  cbc::StandInNeeds kontakt_needs;
  LprKeyDigests left_out;  // the keys of the KONTAKTER rows the filter left out
};

// Whitespace alone counts as blank. The trimming serves the test; the text that is looked up or
// stored is not changed by it.
bool blank(std::string_view s) noexcept { return platform::text::trim(s).empty(); }

std::optional<year_month_day> day_of(const std::optional<DateTime>& dt) {
  if (!dt) return std::nullopt;
  return dt->date;
}

// Where each wanted column stands in a projection list: its slot, or none when absent.
std::optional<std::size_t> slot_of(const std::vector<std::size_t>& columns, std::optional<std::size_t> column) {
  // Cells arrive in the order of the projection list, so they are addressed by slot and not by the
  // file's column index: with columns {5, 2, 9}, column 9 has slot 2. A column the file lacks has
  // no slot.
  if (!column) return std::nullopt;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (columns[i] == *column) return i;
  }
  return std::nullopt;
}

std::optional<std::size_t> find_column(const ColumnNameMap& names, std::string_view name) {
  const auto it = names.find(name);
  if (it == names.end()) return std::nullopt;
  return it->second;
}

std::optional<std::size_t> kontakt_system_column(const ColumnNameMap& names) {
  // The reporting system may stand under either name; where a file has both, INDBERETNINGSSYSTEM
  // wins.
  if (auto at = find_column(names, "INDBERETNINGSSYSTEM")) return at;
  return find_column(names, "LPRINDBERETNINGSSYSTEM");
}

std::string_view department_column(DepartmentField department) {
  switch (department) {
    case DepartmentField::referring:
      return "SORENHED_HEN";
    case DepartmentField::admitting:
      return "SORENHED_IND";
    case DepartmentField::answering:
      break;
  }
  // `answering` breaks out of the switch to reach this return, which gives the function a result
  // on every path.
  return "SORENHED_ANS";
}

// The optional columns a KONTAKTER file lacks; of the three units only the one the attribution
// reads counts.
void note_kontakter_columns(const ColumnNameMap& names, DepartmentField department, PairCounts& counts) {
  counts.kontakter.key_column = kKeyColumn;
  const auto has = [&](std::string_view column) {
    // The two units the attribution does not read are passed off as present. With `admitting`, a
    // file that lacks both SORENHED_ANS and SORENHED_IND is noted for SORENHED_IND alone.
    if (column.starts_with("SORENHED_") && column != department_column(department)) return true;
    return find_column(names, column).has_value();
  };
  counts.kontakter.column_gaps = cbc::optional_column_gaps(kKontakterUses, has);
  counts.kontakter_needs = cbc::lacking_stand_ins(kKontakterUses, has);
}

void note_kontakt_columns(const ColumnNameMap& names, PairCounts& counts) {
  counts.kontakt.key_column = kKeyColumn;
  const auto has = [&](std::string_view column) {
    // Either name satisfies this entry, in line with kontakt_system_column. Testing the table's
    // name alone would report a gap for a file whose reporting system is read under the other
    // name.
    return (column == "INDBERETNINGSSYSTEM" ? kontakt_system_column(names) : find_column(names, column)).has_value();
  };
  counts.kontakt.column_gaps = cbc::optional_column_gaps(kKontaktUses, has);
  counts.kontakt_needs = cbc::lacking_stand_ins(kKontaktUses, has);
}

// A delivered row, counted for the lacking stand-ins it would have read: a lacking column's
// field is absent in every row, so a field still absent is one whose own column left it blank.
void count_stand_in_rows(const Lpr3ContactRow& row, bool has_kontakt_row, PairCounts& counts) {
  for (cbc::StandInNeeds::Need& need : counts.kontakter_needs.lacking) {
    if (need.column == "PRIORITET" && !row.referral_mode) ++need.rows;
  }
  // Without a KONTAKT row there was no time to borrow, whatever columns the file has, so such a
  // row is not held against a lacking column.
  if (!has_kontakt_row) return;
  for (cbc::StandInNeeds::Need& need : counts.kontakt_needs.lacking) {
    if (need.column == "KONT_STARTTIDSPUNKT" ? !row.start_datetime : !row.end_datetime) ++need.rows;
  }
}

// The stand-ins' gaps, once every row is delivered.
void add_pair_stand_in_gaps(PairCounts& counts) {
  cbc::add_stand_in_gaps(kKontakterUses, counts.kontakter_needs, counts.kontakter.column_gaps);
  cbc::add_stand_in_gaps(kKontaktUses, counts.kontakt_needs, counts.kontakt.column_gaps);
}

// A KONTAKTER row without a key is no contact: counted (once, in the pass that selects keys).
bool blank_kontakter_key(std::string_view key, PairCounts& counts) {
  if (!blank(key)) return false;
  counts.kontakter.missing_key = saturating_add(counts.kontakter.missing_key, 1);
  return true;
}

// A KONTAKT row without a key times no contact: counted, and among the unmatched rows.
void count_kontakt_key(std::string_view key, PairCounts& counts) {
  // The row is not skipped here. The first pass keeps blank keys out of the selected set, so the
  // caller's lookup fails and the row reaches the unmatched count by itself.
  if (blank(key)) counts.kontakt.missing_key = saturating_add(counts.kontakt.missing_key, 1);
}

void select_key(LprTextSet& selected, std::string_view key, PairCounts& counts) {
  // The lookup works on the view, so a key already held is not inserted again. The count below
  // rises for repeated keys too: rows with the keys A, A, B give two entries and selected 3.
  if (!selected.contains(key)) selected.emplace(key);
  counts.selected = saturating_add(counts.selected, 1);
}

void finish_kontakt_counts(const LprTextSet& selected, const KontaktMap& times, PairCounts& counts) {
  // Goes by distinct keys, not rows: selected {A, B, C} with times for A and C makes missing 1,
  // however many KONTAKTER rows carry B.
  for (std::string_view key : selected) {
    if (!times.contains(key)) counts.missing = saturating_add(counts.missing, 1);
  }
}

// ---------------------------------------------------------------- SAS7BDAT pairs

std::optional<SasValue> decoded(std::span<const SasCell> cells, std::optional<std::size_t> slot) {
  // A lacking column gives no value, so the converters take it like any other absent value and the
  // passes need no test of their own for optional columns.
  if (!slot) return std::nullopt;
  return sas7bdat::decode_cell(cells[*slot]);
}

// First pass over a SAS file. It projects at most four columns: key, person and the two starts the
// filter looks at. A row is selected if its key is not blank and, when a filter is given, its
// person is not blank and its day is in scope. Without a filter the person is not looked at, so
// blank_person stays 0.
LprResult<void> sas_select_keys(const std::filesystem::path& path, const LprRowFilter* filter, LprTextSet& selected,
                                PairCounts& counts, DepartmentField department) {
  auto file = open_lpr_sas_file(path);
  if (!file) return std::unexpected(std::move(file.error()));
  auto key_at = require_lpr3_column(file->names, kKontakterLabel, kKeyColumn);
  if (!key_at) return std::unexpected(std::move(key_at.error()));
  auto person_at = require_lpr3_column(file->names, kKontakterLabel, kPersonColumn);
  if (!person_at) return std::unexpected(std::move(person_at.error()));
  note_kontakter_columns(file->names, department, counts);
  const auto start_date_at = find_column(file->names, "DATO_START");
  const auto start_at = find_column(file->names, "DATOTIDSPUNKT_START");
  // Key and person go first, which fixes them at cells[0] and cells[1]. Where the optional columns
  // land depends on the file, hence the slot lookups below.
  std::vector<std::size_t> columns{*key_at, *person_at};
  push_unique_index(columns, start_date_at);
  push_unique_index(columns, start_at);
  const auto start_date_slot = slot_of(columns, start_date_at);
  const auto start_slot = slot_of(columns, start_at);
  // One cell reader per column, because the key's view is still in use after the person has been
  // read.
  LprTextCell key;
  LprTextCell person;
  return for_each_lpr_sas_row(
      file->reader, columns, kKontakterLabel, [&](std::span<const SasCell> cells) -> LprResult<void> {
        const std::string_view k = key.read_or_empty(cells[0]);
        if (blank_kontakter_key(k, counts)) return {};
        if (filter != nullptr) {
          const std::string_view who = person.read_or_empty(cells[1]);
          if (blank(who)) {
            counts.blank_person = saturating_add(counts.blank_person, 1);
            // left_out takes the key whether the person is blank or the filter refuses the row. A
            // row with a blank key has left before this point and adds nothing.
            counts.left_out.add(k);
            return {};
          }
          // The day of the start time comes first, and DATO_START fills in when there is none.
          // KONTAKT has not been read yet, so its times play no part in this choice.
          std::optional<year_month_day> date = day_of(lpr_cell_to_datetime(decoded(cells, start_slot)));
          if (!date) date = sas_value_to_date(decoded(cells, start_date_slot));
          if (!lpr_row_in_scope(*filter, who, date)) {
            counts.left_out.add(k);
            return {};
          }
        }
        select_key(selected, k, counts);
        return {};
      });
}

// Second pass over a SAS file. Keeping the selected keys alone bounds the map by the selection and
// not by the size of the KONTAKT file. A lacking key column is an error; a lacking time or system
// column leaves that field empty in the entries.
LprResult<KontaktMap> sas_kontakt_times(const std::filesystem::path& path, const LprTextSet& selected,
                                        PairCounts& counts) {
  auto file = open_lpr_sas_file(path);
  if (!file) return std::unexpected(std::move(file.error()));
  constexpr std::string_view kRequired[] = {kKeyColumn};
  auto key_at = resolve_lpr_sas_columns(file->names, kRequired, kKontaktLabel);
  if (!key_at) return std::unexpected(std::move(key_at.error()));
  note_kontakt_columns(file->names, counts);
  const auto start_at = find_column(file->names, "KONT_STARTTIDSPUNKT");
  const auto end_at = find_column(file->names, "KONT_SLUTTIDSPUNKT");
  const auto system_at = kontakt_system_column(file->names);
  // One name was required, so front() is the index of the key column, and putting it first makes
  // it cells[0].
  std::vector<std::size_t> columns{key_at->front()};
  push_unique_index(columns, start_at);
  push_unique_index(columns, end_at);
  push_unique_index(columns, system_at);
  const auto start_slot = slot_of(columns, start_at);
  const auto end_slot = slot_of(columns, end_at);
  const auto system_slot = slot_of(columns, system_at);
  KontaktMap times;
  LprTextCell key;
  auto read = for_each_lpr_sas_row(file->reader, columns, kKontaktLabel,
                                   [&](std::span<const SasCell> cells) -> LprResult<void> {
                                     const std::string_view k = key.read_or_empty(cells[0]);
                                     count_kontakt_key(k, counts);
                                     if (!selected.contains(k)) {
                                       counts.unmatched = saturating_add(counts.unmatched, 1);
                                       return {};
                                     }
                                     counts.matched = saturating_add(counts.matched, 1);
                                     // Filled by position, in the order KontaktTimes declares:
                                     // system, start, end. Swapping the two times would compile
                                     // and exchange them.
                                     KontaktTimes t{sas_value_to_string(decoded(cells, system_slot)),
                                                    lpr_cell_to_datetime(decoded(cells, start_slot)),
                                                    lpr_cell_to_datetime(decoded(cells, end_slot))};
                                     // A repeated key replaces the whole earlier entry, so the
                                     // last KONTAKT row in reading order wins, even where its
                                     // start is empty and the earlier one was not. `matched` has
                                     // counted both rows.
                                     times.insert_or_assign(std::string(k), std::move(t));
                                     return {};
                                   });
  if (!read) return std::unexpected(std::move(read.error()));
  return times;
}

// Third pass over a SAS file: completes the KONTAKTER rows from the map and moves them into
// `sink`. The filter is applied to the row afresh and the selected set is not consulted, so two
// rows with the same key are judged separately. If the pass ends in an error, the sink may already
// have received rows.
template <class Sink>
LprResult<void> sas_deliver_rows(const std::filesystem::path& path, const LprRowFilter* filter, const KontaktMap& times,
                                 PairCounts& counts, Sink& sink) {
  auto file = open_lpr_sas_file(path);
  if (!file) return std::unexpected(std::move(file.error()));
  auto key_at = require_lpr3_column(file->names, kKontakterLabel, kKeyColumn);
  if (!key_at) return std::unexpected(std::move(key_at.error()));
  auto person_at = require_lpr3_column(file->names, kKontakterLabel, kPersonColumn);
  if (!person_at) return std::unexpected(std::move(person_at.error()));
  std::array<std::optional<std::size_t>, kFieldCount> field_at;
  std::vector<std::size_t> columns{*key_at, *person_at};
  for (std::size_t f = 0; f < kFieldCount; ++f) {
    // `field_at` holds positions in the file and `slot`, below, positions among the projected
    // cells. A field whose column is lacking has neither and reads as absent.
    field_at[f] = find_column(file->names, kFieldColumns[f]);
    push_unique_index(columns, field_at[f]);
  }
  std::array<std::optional<std::size_t>, kFieldCount> slot;
  for (std::size_t f = 0; f < kFieldCount; ++f) slot[f] = slot_of(columns, field_at[f]);
  LprTextCell key;
  LprTextCell person;
  return for_each_lpr_sas_row(
      file->reader, columns, kKontakterLabel, [&](std::span<const SasCell> cells) -> LprResult<void> {
        const std::string_view k = key.read_or_empty(cells[0]);
        // Tested with blank() and not with blank_kontakter_key(), which would count the row a
        // second time.
        if (blank(k)) return {};
        const std::string_view who = person.read_or_empty(cells[1]);
        const auto found = times.find(k);
        const KontaktTimes* t = found == times.end() ? nullptr : &found->second;
        std::optional<DateTime> start = lpr_cell_to_datetime(decoded(cells, slot[kStartDateTime]));
        // The row's own time has priority. With a blank DATOTIDSPUNKT_START and a KONTAKT start of
        // 2024-03-05 10:30, the latter is used; if both are blank, start stays empty and the date
        // is left to the conversion.
        if (!start && t != nullptr) start = t->start;
        const std::optional<year_month_day> start_date = sas_value_to_date(decoded(cells, slot[kStartDate]));
        // The day tested is that of the completed start, so a time taken from KONTAKT goes before
        // DATO_START: a borrowed start on 2023-12-31 is judged by that day even if DATO_START says
        // 2024-01-01. The map lookup therefore has to come before the filter.
        if (filter != nullptr && !lpr_row_in_scope(*filter, who, start ? day_of(start) : start_date)) return {};
        std::optional<DateTime> end = lpr_cell_to_datetime(decoded(cells, slot[kEndDateTime]));
        if (!end && t != nullptr) end = t->end;
        Lpr3ContactRow row;
        row.contact_id.assign(k);
        row.person_id.assign(who);
        // The pairs carry member pointers, so a further text column needs its enum value, table
        // entry and pair in kTextFields, but no code here.
        for (const auto& [field, member] : kTextFields) row.*member = sas_value_to_string(decoded(cells, slot[field]));
        if (t != nullptr) row.kontakt_reporting_system = t->reporting_system;
        row.start_date = start_date;
        row.end_date = sas_value_to_date(decoded(cells, slot[kEndDate]));
        row.start_datetime = start;
        row.end_datetime = end;
        count_stand_in_rows(row, t != nullptr, counts);
        sink(std::move(row));
        return {};
      });
}

// ---------------------------------------------------------------- Parquet pairs

struct ParquetKeyColumns {
  // Column indexes of the file, used directly on a batch; the Parquet passes have no projection
  // list and so no slots.
  std::size_t key = 0;
  std::size_t person = 0;
};

// Both Parquet passes over KONTAKTER find their required columns here, so a file that lacks the
// key or the person fails in the same way in either.
LprResult<ParquetKeyColumns> parquet_key_columns(const ColumnNameMap& names) {
  auto key_at = require_lpr3_column(names, kKontakterLabel, kKeyColumn);
  if (!key_at) return std::unexpected(std::move(key_at.error()));
  auto person_at = require_lpr3_column(names, kKontakterLabel, kPersonColumn);
  if (!person_at) return std::unexpected(std::move(person_at.error()));
  return ParquetKeyColumns{*key_at, *person_at};
}

// The day a Parquet KONTAKTER row is filtered on: DATOTIDSPUNKT_START, else DATO_START.
LprResult<std::optional<year_month_day>> parquet_filter_day(const RecordBatch& batch, std::int64_t r,
                                                            std::optional<std::size_t> start_at,
                                                            std::optional<std::size_t> start_date_at) {
  // The outer result tells a read error, the inner optional an absent cell. An error is passed on,
  // so a start that cannot be read does not quietly fall back to the date.
  auto start = lpr_optional_datetime_cell(batch, r, start_at);
  if (!start) return std::unexpected(std::move(start.error()));
  if (*start) return std::optional<year_month_day>((*start)->date);
  return lpr_optional_date_cell(batch, r, start_date_at);
}

// First pass over a Parquet file, with the same selection rules and counts as sas_select_keys. The
// callback gets a batch and not a row, so a row is skipped with `continue`; a `return` would drop
// the rest of its batch.
LprResult<void> parquet_select_keys(const std::filesystem::path& path, const LprRowFilter* filter, LprTextSet& selected,
                                    PairCounts& counts, DepartmentField department) {
  auto file = LprParquetFile::open(path);
  if (!file) return std::unexpected(std::move(file.error()));
  auto keys = parquet_key_columns(file->column_index());
  if (!keys) return std::unexpected(std::move(keys.error()));
  note_kontakter_columns(file->column_index(), department, counts);
  const auto start_at = find_column(file->column_index(), "DATOTIDSPUNKT_START");
  const auto start_date_at = find_column(file->column_index(), "DATO_START");
  std::string key_scratch;
  std::string person_scratch;
  return file->for_each_batch([&](const RecordBatch& batch) -> LprResult<void> {
    for (std::int64_t r = 0; r < batch.num_rows; ++r) {
      auto key = lpr_text_view_cell(batch, r, keys->key, key_scratch);
      if (!key) return std::unexpected(std::move(key.error()));
      const std::string_view k = key->value_or(std::string_view{});
      if (blank_kontakter_key(k, counts)) continue;
      if (filter != nullptr) {
        auto person = lpr_text_view_cell(batch, r, keys->person, person_scratch);
        if (!person) return std::unexpected(std::move(person.error()));
        if (blank(person->value_or(std::string_view{}))) {
          counts.blank_person = saturating_add(counts.blank_person, 1);
          counts.left_out.add(k);
          continue;
        }
        auto day = parquet_filter_day(batch, r, start_at, start_date_at);
        if (!day) return std::unexpected(std::move(day.error()));
        if (!lpr_row_in_scope(*filter, person->value_or(std::string_view{}), *day)) {
          counts.left_out.add(k);
          continue;
        }
      }
      select_key(selected, k, counts);
    }
    return {};
  });
}

// Second pass over a Parquet file. It fills the map as sas_kontakt_times does, the last row of a
// repeated key replacing earlier ones. A cell that cannot be read ends the pass with an error, and
// the partly filled map is discarded.
LprResult<KontaktMap> parquet_kontakt_times(const std::filesystem::path& path, const LprTextSet& selected,
                                            PairCounts& counts) {
  auto file = LprParquetFile::open(path);
  if (!file) return std::unexpected(std::move(file.error()));
  const ColumnNameMap& names = file->column_index();
  constexpr std::string_view kRequired[] = {kKeyColumn};
  auto key_at = resolve_lpr_parquet_columns(names, kRequired, kKontaktLabel);
  if (!key_at) return std::unexpected(std::move(key_at.error()));
  note_kontakt_columns(names, counts);
  const auto start_at = find_column(names, "KONT_STARTTIDSPUNKT");
  const auto end_at = find_column(names, "KONT_SLUTTIDSPUNKT");
  const auto system_at = kontakt_system_column(names);
  KontaktMap times;
  std::string key_scratch;
  auto read = file->for_each_batch([&](const RecordBatch& batch) -> LprResult<void> {
    for (std::int64_t r = 0; r < batch.num_rows; ++r) {
      auto key = lpr_text_view_cell(batch, r, key_at->front(), key_scratch);
      if (!key) return std::unexpected(std::move(key.error()));
      const std::string_view k = key->value_or(std::string_view{});
      count_kontakt_key(k, counts);
      if (!selected.contains(k)) {
        counts.unmatched = saturating_add(counts.unmatched, 1);
        continue;
      }
      counts.matched = saturating_add(counts.matched, 1);
      // The remaining cells are read after the key test, so a faulty time in a row whose key was
      // not selected raises no error.
      auto start = lpr_optional_datetime_cell(batch, r, start_at);
      if (!start) return std::unexpected(std::move(start.error()));
      auto end = lpr_optional_datetime_cell(batch, r, end_at);
      if (!end) return std::unexpected(std::move(end.error()));
      auto system = lpr_optional_string_cell(batch, r, system_at);
      if (!system) return std::unexpected(std::move(system.error()));
      times.insert_or_assign(std::string(k), KontaktTimes{std::move(*system), *start, *end});
    }
    return {};
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return times;
}

// Third pass over a Parquet file, the counterpart of sas_deliver_rows. Rows go to the sink as they
// are completed, so a bad cell in a later row returns an error after earlier rows have been
// delivered.
template <class Sink>
LprResult<void> parquet_deliver_rows(const std::filesystem::path& path, const LprRowFilter* filter,
                                     const KontaktMap& times, PairCounts& counts, Sink& sink) {
  auto file = LprParquetFile::open(path);
  if (!file) return std::unexpected(std::move(file.error()));
  auto keys = parquet_key_columns(file->column_index());
  if (!keys) return std::unexpected(std::move(keys.error()));
  std::array<std::optional<std::size_t>, kFieldCount> at;
  for (std::size_t f = 0; f < kFieldCount; ++f) at[f] = find_column(file->column_index(), kFieldColumns[f]);
  std::string key_scratch;
  std::string person_scratch;
  return file->for_each_batch([&](const RecordBatch& batch) -> LprResult<void> {
    for (std::int64_t r = 0; r < batch.num_rows; ++r) {
      auto key = lpr_text_view_cell(batch, r, keys->key, key_scratch);
      if (!key) return std::unexpected(std::move(key.error()));
      const std::string_view k = key->value_or(std::string_view{});
      if (blank(k)) continue;
      auto person = lpr_text_view_cell(batch, r, keys->person, person_scratch);
      if (!person) return std::unexpected(std::move(person.error()));
      const std::string_view who = person->value_or(std::string_view{});
      if (filter != nullptr) {
        // The day comes from the KONTAKTER row alone, by the same function and columns as in the
        // first pass, so a row gets the same verdict in both. A start borrowed from KONTAKT is
        // filled in further down and does not affect it.
        auto day = parquet_filter_day(batch, r, at[kStartDateTime], at[kStartDate]);
        if (!day) return std::unexpected(std::move(day.error()));
        if (!lpr_row_in_scope(*filter, who, *day)) continue;
      }
      Lpr3ContactRow row;
      row.contact_id.assign(k);
      row.person_id.assign(who);
      for (const auto& [field, member] : kTextFields) {
        auto text = lpr_optional_string_cell(batch, r, at[field]);
        if (!text) return std::unexpected(std::move(text.error()));
        row.*member = std::move(*text);
      }
      auto start_date = lpr_optional_date_cell(batch, r, at[kStartDate]);
      if (!start_date) return std::unexpected(std::move(start_date.error()));
      auto end_date = lpr_optional_date_cell(batch, r, at[kEndDate]);
      if (!end_date) return std::unexpected(std::move(end_date.error()));
      auto start = lpr_optional_datetime_cell(batch, r, at[kStartDateTime]);
      if (!start) return std::unexpected(std::move(start.error()));
      auto end = lpr_optional_datetime_cell(batch, r, at[kEndDateTime]);
      if (!end) return std::unexpected(std::move(end.error()));
      const auto found = times.find(k);
      if (found != times.end()) {
        row.kontakt_reporting_system = found->second.reporting_system;
        // Errors have been returned above, so `*start` asks whether the cell held a value. Start
        // and end are completed independently: a row with its own start and no end keeps the start
        // and borrows the end.
        if (!*start) *start = found->second.start;
        if (!*end) *end = found->second.end;
      }
      row.start_date = *start_date;
      row.end_date = *end_date;
      row.start_datetime = *start;
      row.end_datetime = *end;
      count_stand_in_rows(row, found != times.end(), counts);
      sink(std::move(row));
    }
    return {};
  });
}

// ---------------------------------------------------------------- the three passes

struct PairResult {
  PairCounts counts;
  // The distinct keys of the first pass. They limit the KONTAKT map and, for a SAS pair, become
  // the contact ids of the summary.
  LprTextSet selected;
  bool parquet = false;
};

// `reserve(n)` learns, before the rows come, that about n rows will.
template <class Sink, class Reserve>
LprResult<PairResult> read_pair(const std::filesystem::path& kontakter, const std::filesystem::path& kontakt,
                                const LprRowFilter* filter, DepartmentField department, Sink& sink, Reserve&& reserve) {
  // The format is judged by the file extension and must be the same for both files, because this
  // one flag picks the reader in all three passes.
  const bool parquet = path_has_parquet_extension(kontakter);
  if (parquet != path_has_parquet_extension(kontakt)) {
    return std::unexpected(LprReaderError::io(fmt::format(
        "mixed LPR3 contact file formats are not supported: {} and {}", path_text(kontakter), path_text(kontakt))));
  }
  PairResult result;
  result.parquet = parquet;
  auto selected = parquet ? parquet_select_keys(kontakter, filter, result.selected, result.counts, department)
                          : sas_select_keys(kontakter, filter, result.selected, result.counts, department);
  if (!selected) return std::unexpected(std::move(selected.error()));
  // Set before the early return below, so the KONTAKTER checks carry the blank-person count on
  // either path.
  result.counts.kontakter.missing_person = result.counts.blank_person;
  // Without a selected key there is nothing to complete: the KONTAKT file is not opened.
  if (result.selected.empty()) {
    PairCounts kept;
    kept.blank_person = result.counts.blank_person;
    kept.kontakter = std::move(result.counts.kontakter);
    kept.left_out = std::move(result.counts.left_out);
    result.counts = std::move(kept);
    return result;
  }
  auto times = parquet ? parquet_kontakt_times(kontakt, result.selected, result.counts)
                       : sas_kontakt_times(kontakt, result.selected, result.counts);
  if (!times) return std::unexpected(std::move(times.error()));
  // Has to wait for the end of the KONTAKT file, since until then an absent key may still turn up.
  finish_kontakt_counts(result.selected, *times, result.counts);
  // A count of rows and not of distinct keys, because rows that share a key are delivered one by
  // one.
  reserve(result.counts.selected);
  auto delivered = parquet ? parquet_deliver_rows(kontakter, filter, *times, result.counts, sink)
                           : sas_deliver_rows(kontakter, filter, *times, result.counts, sink);
  if (!delivered) return std::unexpected(std::move(delivered.error()));
  add_pair_stand_in_gaps(result.counts);
  return result;
}

// The pair summary: the selected keys of a SAS7BDAT pair, the delivered ids of a Parquet pair.
Lpr3PairSummary pair_summary(PairResult&& result, LprTextSet&& delivered) {
  // Moves the set, checks and digests out of `result`, which must not be read afterwards. For a
  // SAS pair `delivered` is ignored, so the callers fill it for Parquet alone.
  return Lpr3PairSummary{result.parquet ? std::move(delivered) : std::move(result.selected), result.counts.blank_person,
                         std::move(result.counts.kontakter), std::move(result.counts.kontakt),
                         std::move(result.counts.left_out)};
}

}  // namespace

// Keeps the rows themselves. A null `filter` selects every KONTAKTER row that has a key. On an
// error the caller gets no rows, as the extract is local and discarded.
LprResult<Lpr3ContactExtract> read_lpr3_contacts(const std::filesystem::path& kontakter,
                                                 const std::filesystem::path& kontakt, const LprRowFilter* filter,
                                                 DepartmentField department) {
  Lpr3ContactExtract extract;
  auto sink = [&](Lpr3ContactRow&& row) { extract.rows.push_back(std::move(row)); };
  auto read = read_pair(kontakter, kontakt, filter, department, sink,
                        [&](std::uint64_t n) { reserve_for_rows(extract.rows, n); });
  if (!read) return std::unexpected(std::move(read.error()));
  extract.selected_contacts = read->counts.selected;
  // If no key was selected, the three KONTAKT figures are 0 because that file was not opened, not
  // because its rows all matched.
  extract.kontakt_rows_matched = read->counts.matched;
  extract.kontakt_keys_missing = read->counts.missing;
  extract.kontakt_rows_unmatched = read->counts.unmatched;
  extract.missing_person = read->counts.blank_person;
  extract.kontakter_checks = std::move(read->counts.kontakter);
  extract.kontakt_checks = std::move(read->counts.kontakt);
  extract.left_out = std::move(read->counts.left_out);
  return extract;
}

// Both spans refer to constant tables with static lifetime, so callers may keep them.
std::span<const cohort_builder_common::OptionalColumn> lpr3_kontakter_optional_columns() { return kKontakterUses; }
std::span<const cohort_builder_common::OptionalColumn> lpr3_kontakt_optional_columns() { return kKontaktUses; }

// Records statistics without keeping the rows. They go straight into the caller's `stats`, so an
// error in the third pass leaves the rows seen until then recorded there.
LprResult<Lpr3PairSummary> read_lpr3_contact_stats(const std::filesystem::path& kontakter,
                                                   const std::filesystem::path& kontakt, const LprRowFilter& filter,
                                                   DepartmentContactStats& stats,
                                                   const ContactAttributionSettings& settings) {
  const bool parquet = path_has_parquet_extension(kontakter);
  LprTextSet delivered;
  auto sink = [&](Lpr3ContactRow&& row) {
    record_department_contact(stats, row, settings);
    // Recording comes first because it reads the row; after that the id can be moved out, as the
    // row is not used again.
    if (parquet) delivered.insert(std::move(row.contact_id));
  };
  auto read = read_pair(kontakter, kontakt, &filter, settings.department_field, sink, [](std::uint64_t) {});
  if (!read) return std::unexpected(std::move(read.error()));
  return pair_summary(std::move(*read), std::move(delivered));
}

// Types the contacts while reading, so `stats` must already hold the statistics the attribution is
// to use. New contacts are appended: entries already in `contacts` stay, and so do those added
// before an error.
LprResult<Lpr3PairSummary> read_lpr3_contacts_unified(const std::filesystem::path& kontakter,
                                                      const std::filesystem::path& kontakt, const LprRowFilter& filter,
                                                      const ContactAttributionSettings& settings,
                                                      const DepartmentContactStats& stats,
                                                      std::vector<LprContact>& contacts) {
  const bool parquet = path_has_parquet_extension(kontakter);
  LprTextSet delivered;
  auto sink = [&](Lpr3ContactRow&& row) {
    // Copied and not moved, since the conversion below still takes the id from the row.
    if (parquet) delivered.insert(row.contact_id);
    const PatientType type = attribute_contact_patient_type(row, settings, stats);
    contacts.push_back(lpr3_row_to_contact(std::move(row), type));
  };
  auto read = read_pair(kontakter, kontakt, &filter, settings.department_field, sink,
                        [&](std::uint64_t n) { reserve_for_rows(contacts, n); });
  if (!read) return std::unexpected(std::move(read.error()));
  return pair_summary(std::move(*read), std::move(delivered));
}

// Does in one read what otherwise takes a statistics read followed by a typing read. The
// statistics are not complete until the last row, so contacts are stored with type unknown, their
// department and priority are kept beside them, and type_lpr3_unified_pair settles the types
// later.
LprResult<Lpr3UnifiedPair> read_lpr3_unified_pair(const std::filesystem::path& kontakter,
                                                  const std::filesystem::path& kontakt, const LprRowFilter& filter,
                                                  const ContactAttributionSettings& settings) {
  const bool parquet = path_has_parquet_extension(kontakter);
  Lpr3UnifiedPair pair;
  pair.stats = new_department_contact_stats(settings.data_driven);
  LprTextSet delivered;
  // Numbers the distinct department texts in order of first appearance, so a contact stores an
  // index and not a string: rows with A, B, A and none give departments {A, B} and department_of
  // {0, 1, 0, kNoDepartment}.
  std::unordered_map<std::string, std::uint32_t, cohort_builder_common::TextHash, std::equal_to<>> department_index;
  auto sink = [&](Lpr3ContactRow&& row) {
    record_department_contact(pair.stats, row, settings);
    if (parquet) delivered.insert(row.contact_id);
    const std::optional<std::string>& department = contact_department(row, settings);
    std::uint32_t at = Lpr3UnifiedPair::kNoDepartment;
    if (department) {
      auto it = department_index.find(*department);
      if (it == department_index.end()) {
        // The new index is the size of `departments` before the push_back, so the emplace must
        // come first: the first department gets 0.
        it = department_index.emplace(*department, static_cast<std::uint32_t>(pair.departments.size())).first;
        pair.departments.push_back(*department);
      }
      at = it->second;
    }
    // The three vectors grow by one entry per row, so position i describes the same contact in all
    // of them. The move into the conversion comes last, after department and priority have been
    // read from the row.
    pair.department_of.push_back(at);
    pair.priority_of.push_back(classify_contact_priority(row, settings));
    pair.contacts.push_back(lpr3_row_to_contact(std::move(row), PatientType::unknown));
  };
  auto reserve = [&](std::uint64_t n) {
    reserve_for_rows(pair.contacts, n);
    reserve_for_rows(pair.department_of, n);
    reserve_for_rows(pair.priority_of, n);
  };
  auto read = read_pair(kontakter, kontakt, &filter, settings.department_field, sink, reserve);
  if (!read) return std::unexpected(std::move(read.error()));
  pair.summary = pair_summary(std::move(*read), std::move(delivered));
  return pair;
}

// Second step of the unified read. It pairs the vectors by position, so `contacts` must still have
// the order and length it was read with. It works once per pair: the helper vectors are emptied at
// the end, and a further call would index into them beyond their size if there are contacts.
void type_lpr3_unified_pair(Lpr3UnifiedPair& pair, const ContactAttributionSettings& settings,
                            const DepartmentContactStats& merged) {
  for (std::size_t i = 0; i < pair.contacts.size(); ++i) {
    const std::uint32_t at = pair.department_of[i];
    // The view points into pair.departments, so that vector has to stay filled until the loop is
    // over.
    const std::optional<std::string_view> department =
        at == Lpr3UnifiedPair::kNoDepartment ? std::nullopt : std::optional<std::string_view>(pair.departments[at]);
    // The types follow the statistics in `merged`, which the caller supplies; pair.stats is not
    // consulted here.
    pair.contacts[i].patient_type = attribute_patient_type(department, pair.priority_of[i], settings, merged);
  }
  pair.department_of = {};
  pair.priority_of = {};
  pair.departments = {};
}

}  // namespace cohort_builder_ingest
