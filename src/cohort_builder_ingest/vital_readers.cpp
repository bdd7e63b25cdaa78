/*
 * Reads the four vital registers from SAS files into typed records, with one column table per
 * register steering one shared routine. read_vital opens the file, resolves the table against it,
 * notes the missing columns, then walks the rows: the identifier decides whether a row is kept,
 * and assign converts the other cells by their kind. The same tables answer the exported questions
 * about column plans, gaps and optional columns, so a change to a table reaches all of them.
 * Sorting migration codes into classes stands apart and works on the codes and lists it is given.
 */
#include "cohort_builder_ingest/vital_readers.hpp"

#include "cohort_builder_ingest/sas_value_utils.hpp"
#include "platform/text/text.hpp"

#include <array>

namespace cohort_builder_ingest {

using namespace std::chrono;

namespace {

// Chooses the conversion in assign and, for date, text and integer, which member pointer of
// VitalColumn is followed.
enum class VitalKind : std::uint8_t { id, date, text, integer, other_cause };

using cohort_builder_common::OptionalColumn;

// One column of a vital register, the record field it fills and, for every column but the
// identifier, what the steps' results are without it.
template <class Record>
struct VitalColumn {
  std::string_view name;
  VitalKind kind;
  // At most one of the three pointers is set, the one that matches kind. assign follows it without
  // a null test, so a kind paired with the wrong pointer would be undefined behaviour. The
  // identifier and the other causes set none.
  std::optional<year_month_day> Record::*date = nullptr;
  std::optional<std::string> Record::*text = nullptr;
  std::optional<std::int32_t> Record::*integer = nullptr;
  OptionalColumn use = {};

  // Returns a changed copy, so a table entry can be built and given its use in one constant
  // expression. The namespace is spelled out in the call because the member of the same name would
  // otherwise hide the free function.
  constexpr VitalColumn feeds(std::string_view what) const {
    VitalColumn c = *this;
    c.use = cohort_builder_common::feeds(name, what);
    return c;
  }
  constexpr VitalColumn unused(std::string_view why) const {
    VitalColumn c = *this;
    c.use = cohort_builder_common::unused(name, why);
    return c;
  }
};

template <class R>
constexpr VitalColumn<R> id() {
  // The use stays empty here, because declared() leaves the identifier out of the optional
  // columns.
  return {"PNR", VitalKind::id};
}
template <class R>
constexpr VitalColumn<R> date(std::string_view name, std::optional<year_month_day> R::*m) {
  return {name, VitalKind::date, m};
}
template <class R>
constexpr VitalColumn<R> text(std::string_view name, std::optional<std::string> R::*m) {
  // The initialiser goes by position, so the nullptr stands for the date pointer. Reordering the
  // fields of VitalColumn means changing these helpers as well.
  return {name, VitalKind::text, nullptr, m};
}
template <class R>
constexpr VitalColumn<R> integer(std::string_view name, std::optional<std::int32_t> R::*m) {
  return {name, VitalKind::integer, nullptr, nullptr, m};
}
template <class R>
constexpr VitalColumn<R> other_cause(std::string_view name) {
  // Has no member pointer because several columns go into one list; add_other_cause appends the
  // cell instead.
  return {name, VitalKind::other_cause};
}

constexpr std::string_view kCheckDigits = "carried as read into the records and tables; no step reads it";

// The identifier must stay the first entry in each of these tables: declared() skips index 0, and
// read_vital takes the first planned cell as the person. The order of the rest is the order in
// which the optional columns are listed.
const std::array<VitalColumn<VndsRecord>, 6> kVndsColumns{{
    id<VndsRecord>(),
    date("HAEND_DATO", &VndsRecord::event_date)
        .feeds("no event has a date, so no migration censors a child's follow-up"),
    text("INDUD_KODE", &VndsRecord::event_code)
        .feeds("no event has a code, so every event is unmapped and none censors a child's follow-up"),
    integer("INDUD_LAND", &VndsRecord::country_code)
        .unused("the country of a move is carried in the records; no summary, count or censoring reads it"),
    text("CPRTJEK", &VndsRecord::cpr_check).unused(kCheckDigits),
    text("CPRTYPE", &VndsRecord::cpr_type).unused(kCheckDigits),
}};

// The death date is the one column here marked as feeding a result; the other three optional
// columns are only carried along.
const std::array<VitalColumn<DodRecord>, 5> kDodColumns{{
    id<DodRecord>(),
    date("DODDATO", &DodRecord::death_date).feeds("no death has a date, so no death censors a child's follow-up"),
    integer("ALDER_HAEND", &DodRecord::age_at_death)
        .unused("the age at death is copied into dod_deaths.csv as read; no step reads it"),
    text("CPRTJEK", &DodRecord::cpr_check).unused(kCheckDigits),
    text("CPRTYPE", &DodRecord::cpr_type).unused(kCheckDigits),
}};

// The cause tables are written for their causes: each cause column a file lacks is a column of
// the table left empty in every row. Their dates are copied as read; the deaths that censor a
// child's follow-up are DOD's.
constexpr std::string_view kCauseDate =
    "copied into the cause table as read; the deaths that censor follow-up are DOD's";

const std::array<VitalColumn<DodsaarsRecord>, 9> kDodsaarsColumns{{
    id<DodsaarsRecord>(),
    date("D_DODSDTO", &DodsaarsRecord::death_date).unused(kCauseDate),
    text("C_DOD1", &DodsaarsRecord::cause_primary)
        .feeds("no cause of death, so dodsaars_causes.csv has no cause_primary in any row"),
    text("C_DOD2", &DodsaarsRecord::cause_secondary_1)
        .feeds("no first contributing cause, so dodsaars_causes.csv has no cause_secondary_1 in any row"),
    text("C_DOD3", &DodsaarsRecord::cause_secondary_2)
        .feeds("no second contributing cause, so dodsaars_causes.csv has no cause_secondary_2 in any row"),
    text("C_DOD4", &DodsaarsRecord::cause_secondary_3)
        .feeds("no third contributing cause, so dodsaars_causes.csv has no cause_secondary_3 in any row"),
    text("C_DODSMAADE", &DodsaarsRecord::cause_manner)
        .feeds("no manner of death, so dodsaars_causes.csv has no cause_manner in any row"),
    text("CPRTJEK", &DodsaarsRecord::cpr_check).unused(kCheckDigits),
    text("CPRTYPE", &DodsaarsRecord::cpr_type).unused(kCheckDigits),
}};

constexpr std::string_view kOtherCause =
    "one of the eight other causes, so dodsaasg_causes.csv's other_causes lack it in every row";

// The eight other causes are appended in plan order and absent ones leave no slot, so a position
// in other_causes does not tell the column. With C_DOD_21 absent and C_DOD_22 filled, the first
// entry comes from C_DOD_22.
const std::array<VitalColumn<DodsaasgRecord>, 19> kDodsaasgColumns{{
    id<DodsaasgRecord>(),
    date("D_DODSDATO", &DodsaasgRecord::death_date).unused(kCauseDate),
    date("D_STATDATO", &DodsaasgRecord::status_date).unused("the status date is copied into the cause table as read"),
    text("C_DODTILGRUNDL_ACME", &DodsaasgRecord::underlying_cause)
        .feeds("no underlying cause of death, so dodsaasg_causes.csv has no underlying_cause in any row"),
    text("C_DOD_1A", &DodsaasgRecord::chain_1a)
        .feeds("no first cause of the chain, so dodsaasg_causes.csv has no chain_1a in any row"),
    text("C_DOD_1B", &DodsaasgRecord::chain_1b)
        .feeds("no second cause of the chain, so dodsaasg_causes.csv has no chain_1b in any row"),
    text("C_DOD_1C", &DodsaasgRecord::chain_1c)
        .feeds("no third cause of the chain, so dodsaasg_causes.csv has no chain_1c in any row"),
    text("C_DOD_1D", &DodsaasgRecord::chain_1d)
        .feeds("no fourth cause of the chain, so dodsaasg_causes.csv has no chain_1d in any row"),
    other_cause<DodsaasgRecord>("C_DOD_21").feeds(kOtherCause),
    other_cause<DodsaasgRecord>("C_DOD_22").feeds(kOtherCause),
    other_cause<DodsaasgRecord>("C_DOD_23").feeds(kOtherCause),
    other_cause<DodsaasgRecord>("C_DOD_24").feeds(kOtherCause),
    other_cause<DodsaasgRecord>("C_DOD_25").feeds(kOtherCause),
    other_cause<DodsaasgRecord>("C_DOD_26").feeds(kOtherCause),
    other_cause<DodsaasgRecord>("C_DOD_27").feeds(kOtherCause),
    other_cause<DodsaasgRecord>("C_DOD_28").feeds(kOtherCause),
    text("C_BOPKOMF07", &DodsaasgRecord::municipality)
        .unused("the municipality is copied into the cause table as read; no step reads it"),
    text("CPRTJEK", &DodsaasgRecord::cpr_check).unused(kCheckDigits),
    text("CPRTYPE", &DodsaasgRecord::cpr_type).unused(kCheckDigits),
}};

// The optional columns of a table: every column but the identifier, in table order.
template <class Record, std::size_t N>
std::span<const OptionalColumn> declared(const std::array<VitalColumn<Record>, N>& columns) {
  // Static, so the returned span stays valid after the call. There is one such array per record
  // type and table length, filled from the table of the first call; a second table with the same
  // type and length would get the first one's list.
  static const std::array<OptionalColumn, N - 1> uses = [&] {
    std::array<OptionalColumn, N - 1> out;
    // Starts at 1 to pass over the identifier, so the six VNDS entries give five optional columns,
    // with HAEND_DATO at index 0.
    for (std::size_t i = 1; i < N; ++i) out[i - 1] = columns[i].use;
    return out;
  }();
  return uses;
}

// assign is compiled for every record type with its whole switch, so records without an
// other_causes list need this version that does nothing. The specialisation below has to be
// declared before anything uses it for DodsaasgRecord.
template <class Record>
void add_other_cause(Record&, std::optional<std::string>) {}
template <>
void add_other_cause(DodsaasgRecord& record, std::optional<std::string> cause) {
  if (cause) record.other_causes.push_back(std::move(*cause));
}

// Fills the record's field from the cell; a date cell holding something that is no date adds
// one to `invalid_dates`.
template <class Record>
void assign(Record& record, const VitalColumn<Record>& column, const SasValue& value, std::uint64_t& invalid_dates) {
  switch (column.kind) {
    case VitalKind::id:  // taken by read_vital before the other cells
      break;
    case VitalKind::date:
      record.*column.date = sas_value_to_date(value);
      // A missing date alone is no error. It is counted only when sas_value_given reports that the
      // cell held something, which keeps empty cells apart from unreadable ones.
      if (!(record.*column.date) && sas_value_given(value)) ++invalid_dates;
      break;
    case VitalKind::text:
      record.*column.text = sas_value_to_string(value);
      break;
    case VitalKind::integer:
      record.*column.integer = sas_value_to_i32_truncated(value);
      break;
    case VitalKind::other_cause:
      add_other_cause(record, sas_value_to_string(value));
      break;
  }
}

template <class Record, std::size_t N>
std::vector<cohort_builder_common::ColumnGap> column_gaps(const std::array<VitalColumn<Record>, N>& columns,
                                                          const std::function<bool(std::string_view)>& has) {
  // The SAS readers and the exported gap functions both end here and differ only in `has`, so the
  // two report from the same declarations.
  return cohort_builder_common::optional_column_gaps(declared(columns), has);
}

template <class Error, class Record, std::size_t N>
std::expected<SasColumnPlan, Error> resolve_columns(const SasReader& reader,
                                                    const std::array<VitalColumn<Record>, N>& columns) {
  // Each column has one accepted name, hence lists of length one. They are built in table order,
  // so the plan's field numbers can be used as indexes into columns.
  std::array<std::array<std::string_view, 1>, N> names;
  std::array<Candidates, N> candidates;
  for (std::size_t i = 0; i < N; ++i) {
    names[i][0] = columns[i].name;
    candidates[i] = names[i];
  }
  auto plan = plan_sas_columns(reader, candidates);
  // Whatever makes the planning fail is reported as a missing PNR; the planner's own result is not
  // passed on.
  if (!plan) return std::unexpected(Error::missing_column("PNR"));
  return std::move(*plan);
}

template <class Error, class Record, std::size_t N>
std::expected<std::vector<Record>, Error> read_vital(const std::filesystem::path& path, const PersonIdSet* persons,
                                                     const std::array<VitalColumn<Record>, N>& columns,
                                                     std::uint64_t* invalid_dates, FileChecks* checks) {
  // Both counts are gathered locally and handed over only at the end of the file. When a read
  // fails part way, the caller's variables keep their old values and no partial list of records is
  // returned.
  std::uint64_t invalid = 0;
  FileChecks counted;
  auto reader = open_sas_reader(path);
  if (!reader) return std::unexpected(Error::sas_at(path_text(path), std::move(reader.error())));
  auto plan = resolve_columns<Error>(*reader, columns);
  if (!plan) return std::unexpected(std::move(plan.error()));
  counted.column_gaps = column_gaps(columns, [&](std::string_view name) {
    for (std::size_t k = 0; k < plan->size(); ++k) {
      // Compares the table's name with the table's name, reached through the plan, so the answer
      // does not depend on how the file itself spells the column.
      if (columns[plan->fields[k]].name == name) return true;
    }
    return false;
  });
  // Only the planned columns are projected, in the plan's order.
  auto rows = build_projection(*reader, plan->names);
  if (!rows) return std::unexpected(Error::sas(std::move(rows.error())));
  std::vector<Record> records;
  std::vector<SasCell> cells;
  // Declared outside the loop and handed to the call for each row. The view taken from it has to
  // be used up before the next row.
  std::string id_text;
  while (true) {
    auto next = rows->next_row();
    if (!next) return std::unexpected(Error::sas(std::move(next.error())));
    // There are two levels: the outer result carries a read error, the inner one is empty at the
    // end of the file. This is the only way out with records, and an empty file gives an empty
    // list.
    if (!*next) {
      if (invalid_dates != nullptr) *invalid_dates = invalid;
      if (checks != nullptr) *checks = std::move(counted);
      return records;
    }
    const ProjectedRow& row = **next;
    if (auto taken = take_planned_cells(row, *plan, cells); !taken)
      return std::unexpected(Error::sas(std::move(taken.error())));
    // Counted before any row is dropped. Of 10 rows with 2 blank identifiers and 5 persons outside
    // the set, records is 10, missing_person is 2 and 3 records are returned.
    ++counted.records;
    // The identifier (the plan's first column) decides whether the row is kept; the other cells
    // are decoded only for kept rows. A blank one is counted: the row is lost to every step.
    const SasValue id = sas7bdat::decode_cell(cells[0], *row.scratch);
    const std::optional<std::string_view> person = sas_value_text_view(id, id_text);
    // Trimming serves only the blank test. The set is searched with the untrimmed text, and the
    // same text goes into the record, so surrounding spaces count in the comparison.
    if (!person || platform::text::trim(*person).empty()) {
      ++counted.missing_person;
      continue;
    }
    // A null set keeps every person, while an empty set keeps none. Rows left out here are not
    // counted as missing_person.
    if (persons != nullptr && !persons->contains(*person)) continue;
    // Value-initialised, so the fields of columns the file lacks stay absent.
    Record record{};
    record.person_id.assign(*person);
    for (std::size_t k = 1; k < plan->size(); ++k) {
      // cells[k] belongs to the table entry plan->fields[k]. Since this runs only for kept rows, a
      // bad date of a person outside the set does not add to invalid.
      assign(record, columns[plan->fields[k]], sas7bdat::decode_cell(cells[k], *row.scratch), invalid);
    }
    records.push_back(std::move(record));
  }
}

bool same_code(std::string_view a, std::string_view b) noexcept { return platform::text::iequals_ascii(a, b); }

}  // namespace

std::expected<std::vector<VndsRecord>, VndsReadError> read_vnds_sas(const std::filesystem::path& path,
                                                                    const PersonIdSet* person_filter,
                                                                    std::uint64_t* invalid_dates,
                                                                    FileChecks* checks) {
  // Only the error type has to be named; the record type and the table length are deduced from the
  // table.
  return read_vital<VndsReadError>(path, person_filter, kVndsColumns, invalid_dates, checks);
}

std::expected<std::vector<DodRecord>, DodReadError> read_dod_sas(const std::filesystem::path& path,
                                                                 const PersonIdSet* person_filter,
                                                                 std::uint64_t* invalid_dates,
                                                                 FileChecks* checks) {
  return read_vital<DodReadError>(path, person_filter, kDodColumns, invalid_dates, checks);
}

std::expected<std::vector<DodsaarsRecord>, DodsaarsReadError> read_dodsaars_sas(const std::filesystem::path& path,
                                                                                const PersonIdSet* person_filter,
                                                                                std::uint64_t* invalid_dates,
                                                                                FileChecks* checks) {
  return read_vital<DodsaarsReadError>(path, person_filter, kDodsaarsColumns, invalid_dates, checks);
}

std::expected<std::vector<DodsaasgRecord>, DodsaasgReadError> read_dodsaasg_sas(const std::filesystem::path& path,
                                                                                const PersonIdSet* person_filter,
                                                                                std::uint64_t* invalid_dates,
                                                                                FileChecks* checks) {
  // This table has two date columns, so one row can add two to invalid_dates; in the other three
  // registers it adds at most one.
  return read_vital<DodsaasgReadError>(path, person_filter, kDodsaasgColumns, invalid_dates, checks);
}

// Resolves the columns without reading a row, through the same function as read_vital, so the plan
// shown here is the one a read would use.
std::expected<RegisterSasColumnPlan, VndsReadError> resolve_vnds_columns(const SasReader& reader) {
  return resolve_columns<VndsReadError>(reader, kVndsColumns);
}
std::expected<RegisterSasColumnPlan, DodReadError> resolve_dod_columns(const SasReader& reader) {
  return resolve_columns<DodReadError>(reader, kDodColumns);
}
std::expected<RegisterSasColumnPlan, DodsaarsReadError> resolve_dodsaars_columns(const SasReader& reader) {
  return resolve_columns<DodsaarsReadError>(reader, kDodsaarsColumns);
}
std::expected<RegisterSasColumnPlan, DodsaasgReadError> resolve_dodsaasg_columns(const SasReader& reader) {
  return resolve_columns<DodsaasgReadError>(reader, kDodsaasgColumns);
}

// VNDS and DOD take the caller's own test for a column, so a file in another form can be checked
// too. The gaps of the cause registers are noted by their readers in `checks`.
std::vector<cohort_builder_common::ColumnGap> vnds_column_gaps(const std::function<bool(std::string_view)>& has) {
  return column_gaps(kVndsColumns, has);
}
std::vector<cohort_builder_common::ColumnGap> dod_column_gaps(const std::function<bool(std::string_view)>& has) {
  return column_gaps(kDodColumns, has);
}

// These spans point to arrays that live until the program ends, so callers may keep them.
std::span<const OptionalColumn> vnds_optional_columns() { return declared(kVndsColumns); }
std::span<const OptionalColumn> dod_optional_columns() { return declared(kDodColumns); }
std::span<const OptionalColumn> dodsaars_optional_columns() { return declared(kDodsaarsColumns); }
std::span<const OptionalColumn> dodsaasg_optional_columns() { return declared(kDodsaasgColumns); }

MigrationClass classify_migration_code(std::optional<std::string_view> code, std::span<const std::string> first_codes,
                                       std::span<const std::string> second_codes) noexcept {
  if (!code) return MigrationClass::Other;
  // The first list is searched to its end before the second, so a code on both lists is
  // Immigration. With first codes I01 and second codes U01, the code u01 misses the first loop,
  // matches the second without regard to case and gives Emigration. Two empty lists give Other for
  // any code.
  for (const std::string& c : first_codes) {
    if (same_code(*code, c)) return MigrationClass::Immigration;
  }
  for (const std::string& c : second_codes) {
    if (same_code(*code, c)) return MigrationClass::Emigration;
  }
  return MigrationClass::Other;
}

}  // namespace cohort_builder_ingest
