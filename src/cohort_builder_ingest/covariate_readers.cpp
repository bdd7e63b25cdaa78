#include "cohort_builder_ingest/covariate_readers.hpp"

#include "cohort_builder_ingest/parquet_row_utils.hpp"
#include "cohort_builder_ingest/sas_value_utils.hpp"
#include "platform/csv_rows/read_csv_rows.hpp"
#include "platform/text/text.hpp"

#include <algorithm>
#include <array>
#include <limits>

// Every covariate field's accepted column names, declared once. The binary forms (SAS7BDAT,
// Parquet) take the first present name in this order; a CSV header may carry any one of the names
// its form accepts. A few names belong to one form only, as the registers' deliveries differ.
namespace cohort_builder_ingest {
namespace {

// Which forms accept a column name; field_names sorts each name into one list or both by this.
enum class Forms : std::uint8_t { all, csv_only, binary_only };

// One accepted name. The default makes a plain {"PNR"} count for both lists, so a restriction has
// to be written out.
struct FieldName {
  std::string_view name;
  Forms forms = Forms::all;
};

// Two lists of one field's names. N is the number declared, the most either list can hold, so a
// list that leaves a name out has unfilled slots at its end and the counts tell where the names
// stop.
template <std::size_t N>
struct FieldNames {
  std::array<std::string_view, N> binary{};
  std::size_t binary_count = 0;
  std::array<std::string_view, N> csv{};
  std::size_t csv_count = 0;

  // Hands out the filled part of the array alone; the empty slots behind it would otherwise be
  // searched as column names.
  constexpr Candidates binary_names() const { return {binary.data(), binary_count}; }
  constexpr Candidates csv_names() const { return {csv.data(), csv_count}; }
};

// A field's names in both forms, whatever their number.
struct NameSets {
  // Dropping N lets fields with different numbers of names stand in one ColumnNames table. The
  // constructor is not explicit, so a constant such as kAkmStatus converts in place inside that
  // table.
  Candidates binary;
  Candidates csv;
  template <std::size_t N>
  constexpr NameSets(const FieldNames<N>& f) : binary(f.binary_names()), csv(f.csv_names()) {}
};

// Runs at compile time and keeps the declared order in both lists, which matters because the
// binary forms take the first name present.
template <std::size_t N>
consteval FieldNames<N> field_names(const FieldName (&names)[N]) {
  FieldNames<N> out;
  for (const FieldName& n : names) {
    // For kAkmIndustry the binary list becomes BRANCHE, INDUSTRY_CODE, SENR (count 3) and the CSV
    // list BRANCHE, SENR (count 2).
    if (n.forms != Forms::csv_only) out.binary[out.binary_count++] = n.name;
    if (n.forms != Forms::binary_only) out.csv[out.csv_count++] = n.name;
  }
  return out;
}

constexpr auto kSourceTable = field_names({{"SOURCE_TABLE"}});
constexpr auto kPerson = field_names({{"PNR"}, {"PERSON_ID"}});
constexpr auto kYear = field_names({{"YEAR"}});

// Order is precedence in the binary forms: a file holding both SOCIO13 and SOCIO is read by
// SOCIO13.
constexpr auto kAkmStatus = field_names({{"SOCIO_STATUS"}, {"SOCIO13"}, {"SOCIO02"}, {"SOCIO"}});
constexpr auto kAkmIndustry = field_names({{"BRANCHE"}, {"INDUSTRY_CODE", Forms::binary_only}, {"SENR"}});
constexpr auto kAkmWage = field_names({{"AARSLON"}, {"ANNUAL_WAGE", Forms::binary_only}});

// The two validity dates serve as year fallbacks in the binary forms. The UDDF row descriptor has
// no column for them, so a CSV row takes its year from YEAR alone.
constexpr auto kUddfValidFrom = field_names({{"HF_VFRA"}, {"VALID_FROM"}, {"UDD_VALID_FROM"}});
constexpr auto kUddfValidTo = field_names({{"HF_VTIL"}, {"VALID_TO"}, {"UDD_VALID_TO"}});
constexpr auto kUddfLevel = field_names({{"UDD_LEVEL"}, {"HFAUDD"}});
constexpr auto kUddfSource = field_names({{"UDD_SOURCE"}, {"HF_KILDE"}});
constexpr auto kUddfInstitution = field_names({{"UDD_INSTITUTION"}, {"INSTNR"}, {"UDD_FIELD"}});
constexpr auto kUddfYears = field_names({{"UDD_YEARS"}});

// CPR_MODER has to stay last: a binary file with both the child's and the mother's number must be
// keyed by the child's.
constexpr auto kMfrPerson = field_names({{"CPR_BARN"}, {"PNR"}, {"PERSON_ID"}, {"CPR_MODER"}});
// The child's own columns: without one of them the mother's CPR_MODER stands in.
constexpr auto kMfrChild = field_names({{"CPR_BARN"}, {"PNR"}, {"PERSON_ID"}});
constexpr auto kMfrMother = field_names({{"CPR_MODER"}});
constexpr auto kMfrYear = field_names({{"YEAR"}, {"FOEDSELSAAR"}});
constexpr auto kMfrParity = field_names({{"PARITY"}, {"PARITET"}, {"V_PARITET"}});
constexpr auto kMfrBirths =
    field_names({{"BIRTHS_COUNT"}, {"LIVE_BIRTHS", Forms::binary_only}, {"TIDLIGEREFOEDSLER_I_DANMARK"}});
// A binary file whose sole number column is MULTIPLE_BIRTH_NUMBER reads as having none, and the
// gap is noted, because that name is in the CSV list alone.
constexpr auto kMfrMultipleNumber = field_names(
    {{"MULTIPLE_BIRTH_NUMBER", Forms::csv_only}, {"BARNSNUMMER_FLERFOLDSFOEDSEL"}, {"BARNSLEVENDENR_FLERFOLDFOEDSEL"}});
constexpr auto kMfrMultipleFlag = field_names({{"MULTIPLE_BIRTH_FLAG"}, {"FLERFOLDSFOEDSEL_BEREGNET"}});
constexpr auto kMfrGestDays = field_names({{"GESTATIONAL_AGE_DAYS"}, {"GESTATIONSALDER_DAGE"}});
constexpr auto kMfrGestWeeks = field_names({{"GESTATIONAL_AGE_WEEKS"}, {"GESTATIONSALDER_UGER"}});
constexpr auto kMfrGestExtra = field_names({{"GESTATIONAL_AGE_DAYS_AFTER_WEEKS"}, {"GESTATIONSALDER_DAGE_EFTER_UGER"}});
constexpr auto kMfrWeight = field_names({{"BIRTH_WEIGHT_GRAMS"}, {"VAEGT_BARN"}});
constexpr auto kMfrApgar =
    field_names({{"APGAR_SCORE_5MIN"}, {"APGARSCORE_EFTER5MINUTTER"}, {"APGARSCORE"}, {"V_APGAR5"}});
constexpr auto kMfrMaternal = field_names({{"MATERNAL_AGE"}, {"ALDER_MODER"}});
constexpr auto kMfrPaternal = field_names({{"PATERNAL_AGE"}, {"ALDER_FADER"}});

// A CSV form's row: its record with the year read apart, optional, so that a row with a blank
// year is dropped and counted as the binary forms drop and count it, instead of failing the file.
template <class Record>
struct CsvRowOf : Record {
  // Stands beside the inherited YEAR, which the descriptor leaves unfilled; an empty value here is
  // how read_csv_form recognises a blank year.
  std::optional<std::int32_t> year;
  // Moves the base part out of the row and leaves `year` untouched, so it can still be read on the
  // next line. The 0 is reached just for a row with a blank person, since read_csv_form drops the
  // other rows without a year beforehand.
  Record record() && {
    Record r = std::move(*this);
    r.YEAR = year.value_or(0);
    return r;
  }
};
using AkmCsvRow = CsvRowOf<AkmCsvRecord>;
using UddfCsvRow = CsvRowOf<UddfCsvRecord>;

// A column of such a row that fills a member of its record.
template <class Row, class Member, class Base>
constexpr auto record_column(std::string_view name, Member Base::*member) {
  // `&B::PNR` is a pointer to a member of the record, while the descriptor needs one of the row.
  // The cast turns it into a pointer to the same field as inherited by the row, so the value lands
  // directly in the base part.
  return platform::csv_rows::column<void, Row, Member>(name, static_cast<Member Row::*>(member));
}

}  // namespace
}  // namespace cohort_builder_ingest

namespace platform::csv_rows {

// A specialization must stand in its template's namespace and be declared before the first use
// that would instantiate it, so the enclosing namespace is closed here and these descriptors
// precede read_csv_form.
template <>
struct CsvRowDescriptor<cohort_builder_ingest::AkmCsvRow> {
  using R = cohort_builder_ingest::AkmCsvRow;
  using B = cohort_builder_ingest::AkmCsvRecord;
  // Names the record callers receive, not the wrapping row type private to this file.
  static constexpr std::string_view type_name = "cohort_builder_ingest::AkmCsvRecord";
  // The alternative names come from the same constants as Akm::kNames, so what a row is filled
  // from and what the gap check looks for agree. INDUSTRY_CODE and ANNUAL_WAGE are not in the CSV
  // lists: a header with those names alone leaves the two fields unfilled.
  static constexpr auto columns = std::tuple{
      cohort_builder_ingest::record_column<R>("PNR", &B::PNR).also_named(cohort_builder_ingest::kPerson.csv_names()),
      column("YEAR", &R::year, Presence::in_header),
      cohort_builder_ingest::record_column<R>("SOCIO_STATUS", &B::SOCIO_STATUS)
          .also_named(cohort_builder_ingest::kAkmStatus.csv_names()),
      cohort_builder_ingest::record_column<R>("BRANCHE", &B::BRANCHE)
          .also_named(cohort_builder_ingest::kAkmIndustry.csv_names()),
      cohort_builder_ingest::record_column<R>("AARSLON", &B::AARSLON)
          .also_named(cohort_builder_ingest::kAkmWage.csv_names()),
      cohort_builder_ingest::record_column<R>("SOURCE_TABLE", &B::SOURCE_TABLE)};
};

// Without the validity dates among its columns, a row with a person and a blank YEAR is dropped
// here, where a binary form could still take the year from HF_VFRA, HF_VTIL or the file name.
template <>
struct CsvRowDescriptor<cohort_builder_ingest::UddfCsvRow> {
  using R = cohort_builder_ingest::UddfCsvRow;
  using B = cohort_builder_ingest::UddfCsvRecord;
  static constexpr std::string_view type_name = "cohort_builder_ingest::UddfCsvRecord";
  static constexpr auto columns = std::tuple{
      cohort_builder_ingest::record_column<R>("PNR", &B::PNR).also_named(cohort_builder_ingest::kPerson.csv_names()),
      column("YEAR", &R::year, Presence::in_header),
      cohort_builder_ingest::record_column<R>("UDD_LEVEL", &B::UDD_LEVEL)
          .also_named(cohort_builder_ingest::kUddfLevel.csv_names()),
      cohort_builder_ingest::record_column<R>("UDD_SOURCE", &B::UDD_SOURCE)
          .also_named(cohort_builder_ingest::kUddfSource.csv_names()),
      cohort_builder_ingest::record_column<R>("UDD_INSTITUTION", &B::UDD_INSTITUTION)
          .also_named(cohort_builder_ingest::kUddfInstitution.csv_names()),
      cohort_builder_ingest::record_column<R>("UDD_YEARS", &B::UDD_YEARS),
      cohort_builder_ingest::record_column<R>("SOURCE_TABLE", &B::SOURCE_TABLE)};
};

// Fills MfrCsvRecord directly with no CsvRowOf around it, because its YEAR is already optional.
// The three gestational age columns are kept apart here and merged later by mfr_record.
template <>
struct CsvRowDescriptor<cohort_builder_ingest::MfrCsvRecord> {
  using R = cohort_builder_ingest::MfrCsvRecord;
  static constexpr std::string_view type_name = "cohort_builder_ingest::MfrCsvRecord";
  static constexpr auto columns = std::tuple{
      column("PNR", &R::PNR).also_named(cohort_builder_ingest::kMfrPerson.csv_names()),
      column("YEAR", &R::YEAR, Presence::in_header).also_named(cohort_builder_ingest::kMfrYear.csv_names()),
      column("PARITY", &R::PARITY).also_named(cohort_builder_ingest::kMfrParity.csv_names()),
      column("BIRTHS_COUNT", &R::BIRTHS_COUNT).also_named(cohort_builder_ingest::kMfrBirths.csv_names()),
      column("MULTIPLE_BIRTH_NUMBER", &R::MULTIPLE_BIRTH_NUMBER)
          .also_named(cohort_builder_ingest::kMfrMultipleNumber.csv_names()),
      column("MULTIPLE_BIRTH_FLAG", &R::MULTIPLE_BIRTH_FLAG)
          .also_named(cohort_builder_ingest::kMfrMultipleFlag.csv_names()),
      column("GESTATIONAL_AGE_DAYS", &R::GESTATIONAL_AGE_DAYS)
          .also_named(cohort_builder_ingest::kMfrGestDays.csv_names()),
      column("GESTATIONAL_AGE_WEEKS", &R::GESTATIONAL_AGE_WEEKS)
          .also_named(cohort_builder_ingest::kMfrGestWeeks.csv_names()),
      column("GESTATIONAL_AGE_DAYS_AFTER_WEEKS", &R::GESTATIONAL_AGE_DAYS_AFTER_WEEKS)
          .also_named(cohort_builder_ingest::kMfrGestExtra.csv_names()),
      column("BIRTH_WEIGHT_GRAMS", &R::BIRTH_WEIGHT_GRAMS).also_named(cohort_builder_ingest::kMfrWeight.csv_names()),
      column("APGAR_SCORE_5MIN", &R::APGAR_SCORE_5MIN).also_named(cohort_builder_ingest::kMfrApgar.csv_names()),
      column("MATERNAL_AGE", &R::MATERNAL_AGE).also_named(cohort_builder_ingest::kMfrMaternal.csv_names()),
      column("PATERNAL_AGE", &R::PATERNAL_AGE).also_named(cohort_builder_ingest::kMfrPaternal.csv_names()),
      column("SOURCE_TABLE", &R::SOURCE_TABLE)};
};

}  // namespace platform::csv_rows

namespace cohort_builder_ingest {

namespace {

using platform::csv_rows::ReadMode;

// ---- cell access shared by the Parquet and SAS7BDAT forms -------------------------------------

template <class T, class Error>
using Got = std::expected<std::optional<T>, Error>;

// The cells of one SAS7BDAT row.
template <class Error>
struct SasCells {
  // A reference to the current row: the cells object is a temporary made for one `build` call and
  // must not be kept beyond it.
  const ProjectedRow& row;

  // The result has two layers. An error means the cell could not be taken and ends the whole read;
  // an empty optional means there is no value, which `build` stores as an absent field or, for a
  // key, answers by skipping the row.
  Got<std::string, Error> text(std::optional<std::size_t> slot) const {
    auto v = sas_optional_text(row, slot);
    if (!v) return std::unexpected(Error::sas(std::move(v.error())));
    return std::move(*v);
  }
  Got<std::int32_t, Error> i32(std::optional<std::size_t> slot) const {
    auto v = sas_optional_i32(row, slot);
    if (!v) return std::unexpected(Error::sas(std::move(v.error())));
    return *v;
  }
  Got<double, Error> f64(std::optional<std::size_t> slot) const {
    auto v = sas_optional_f64(row, slot);
    if (!v) return std::unexpected(Error::sas(std::move(v.error())));
    return *v;
  }
  // The calendar year of the cell read as a date.
  Got<std::int32_t, Error> date_year(std::optional<std::size_t> slot) const {
    auto v = sas_optional_date(row, slot);
    if (!v) return std::unexpected(Error::sas(std::move(v.error())));
    // No date is no error: the empty result lets uddf_year go on to its next source.
    if (!*v) return std::nullopt;
    return static_cast<int>((*v)->year());
  }
};

// The cells of one row of a Parquet record batch.
template <class Error>
struct ParquetCells {
  // Batch and row index together name the row, so the column slots found once for the file serve
  // each batch.
  const RecordBatch& batch;
  std::int64_t row;

  // Turns a getter's error into the register's own error type, keeping its text, and passes a
  // value or a blank cell on unchanged.
  template <class T>
  static Got<T, Error> wrap(CellResult<T>&& r) {
    if (!r) return std::unexpected(Error::parquet(r.error().to_string()));
    return std::move(*r);
  }
  Got<std::string, Error> text(std::optional<std::size_t> slot) const {
    // A column the file lacks reads like a blank cell, so `build` can ask for each field without
    // testing its slot. The same holds for the getters below.
    if (!slot) return std::nullopt;
    return wrap(get_string_cell(batch, *slot, row));
  }
  Got<std::int32_t, Error> i32(std::optional<std::size_t> slot) const {
    if (!slot) return std::nullopt;
    return wrap(get_i32_cell(batch, *slot, row));
  }
  Got<double, Error> f64(std::optional<std::size_t> slot) const {
    if (!slot) return std::nullopt;
    return wrap(parquet_get_f64(batch, *slot, row));
  }
  Got<std::int32_t, Error> date_year(std::optional<std::size_t> slot) const {
    if (!slot) return std::nullopt;
    return wrap(parquet_get_year(batch, *slot, row));
  }
};

// Assigns a got value to a field, or leaves the enclosing function with its error.
#define TAKE(field, expr)                                       \
  do {                                                          \
    auto got_ = (expr);                                         \
    if (!got_) return std::unexpected(std::move(got_.error())); \
    field = std::move(*got_);                                   \
  } while (false)

using Find = std::function<std::optional<std::size_t>(Candidates)>;

using cohort_builder_common::ColumnGap;
using cohort_builder_common::OptionalColumn;
namespace cbc = cohort_builder_common;

// The columns of a file, as each form finds a field: the binary forms by the candidate search,
// CSV by exact header names.
struct BinaryColumns {
  // Refers to the driver's `find`, which in turn refers to the driver's column map or batches; all
  // of them must outlive this object.
  const Find& find;
  bool has(NameSets f) const { return find(f.binary).has_value(); }
};
struct CsvColumns {
  // Used within the header callback of read_csv_form, before the rows arrive, so the reference
  // need not outlast that call.
  const platform::csv::Record& header;
  // One accepted name in the header is enough. The names are those the row descriptor uses, so a
  // column under a binary-only name counts as lacking.
  bool has(NameSets f) const {
    return std::ranges::any_of(f.csv,
                               [&](std::string_view name) { return platform::csv_rows::header_has(header, name); });
  }
};

// A declared optional column and the names each form finds it by.
struct ColumnNames {
  // The key under which kUses declares the column. It need not be the first name searched:
  // BARNSNUMMER_FLERFOLDSFOEDSEL is looked for in a CSV header as MULTIPLE_BIRTH_NUMBER first.
  std::string_view column;
  NameSets names;
};

// Both tables of a register name the same columns in the same order.
template <std::size_t N>
consteval bool same_columns(const OptionalColumn (&uses)[N], const ColumnNames (&names)[N]) {
  // Both arrays share N, so tables of different lengths fail to compile at the call; the loop
  // finds a differing name or order at equal length.
  for (std::size_t i = 0; i < N; ++i) {
    if (uses[i].column != names[i].column) return false;
  }
  return true;
}

// Whether the file has a declared column of the register, by any name its form reads.
template <class Register, class Columns>
auto covariate_has(const Columns& c) {
  // The returned function refers to `c`, so it must be used while the columns object lives.
  return [&c](std::string_view column) {
    for (const ColumnNames& n : Register::kNames) {
      if (n.column == column) return c.has(n.names);
    }
    // A name without an entry answers as if the file lacked the column. The same_columns assertion
    // of each register rules that out for its declared columns.
    return false;
  };
}

// The optional columns of the register that the file lacks, as its table declares them, and the
// stand-ins it lacks whose rows are counted as they are read.
template <class Register, class Columns>
void note_covariate_columns(const Columns& c, FileChecks* checks, cbc::StandInNeeds& needs) {
  // Without a FileChecks there is nowhere to report to: `needs` stays as it was constructed, and
  // the drivers then skip the counting per row.
  if (checks == nullptr) return;
  checks->column_gaps = cbc::optional_column_gaps(Register::kUses, covariate_has<Register>(c));
  needs = cbc::lacking_stand_ins(Register::kUses, covariate_has<Register>(c));
}

// A record the reader keeps, counted for the lacking stand-ins it would have read.
template <class Register>
void count_stand_in_rows(const typename Register::Record& r, cbc::StandInNeeds& needs) {
  for (cbc::StandInNeeds::Need& need : needs.lacking) {
    if (Register::needs(need, r)) ++need.rows;
  }
}

template <class Register>
void finish_covariate_columns(FileChecks* checks, const cbc::StandInNeeds& needs) {
  // Runs after the last row, since the row counts in `needs` are not complete before; a read that
  // fails returns without reaching it.
  if (checks != nullptr) cbc::add_stand_in_gaps(Register::kUses, needs, checks->column_gaps);
}

// The rows a binary form skips for a blank key: a person, else a year.
struct Skipped {
  // The two counts do not overlap: a row blank in both keys is counted under `person`, which is
  // tested first.
  std::uint64_t person = 0;
  std::uint64_t year = 0;
};

// A row's keys, its person and then its year (`year_of()`); none, counted in `skipped`, for a row
// without one, whose other cells are not read.
template <class Error, class Cells, class YearOf>
Got<std::pair<std::string, std::int32_t>, Error> row_keys(const Cells& cells, std::optional<std::size_t> person_slot,
                                                          YearOf&& year_of, Skipped& skipped) {
  // The person is read before the year, so an unreadable year cell in a row without a person does
  // not fail the file.
  auto person = cells.text(person_slot);
  if (!person) return std::unexpected(std::move(person.error()));
  if (!*person) {
    ++skipped.person;
    return std::nullopt;
  }
  // `year_of` is a callable, not a value, so that the year cells are touched just for rows that
  // have a person. It also lets UDDF bring its longer chain of fallbacks.
  auto year = year_of();
  if (!year) return std::unexpected(std::move(year.error()));
  if (!*year) {
    ++skipped.year;
    return std::nullopt;
  }
  // The outer dereference goes through the expected, the inner through the optional; both were
  // tested above.
  return std::pair{std::move(**person), **year};
}

// The year of a register whose year column, when the file has none, is the file name's.
template <class Error, class Cells>
Got<std::int32_t, Error> column_or_file_year(const Cells& cells, std::optional<std::size_t> slot,
                                             std::optional<std::int32_t> file_year) {
  // The presence of the column decides, not its content. A blank cell in an existing year column
  // is not filled from the file name: the row is skipped and counted as missing its year.
  // uddf_year differs here, as it falls back row by row.
  if (slot) return cells.i32(slot);
  return file_year;
}

constexpr std::string_view kAsRead = "carried into the records as read; no covariate reads it";

// ---- AKM --------------------------------------------------------------------------------------

struct Akm {
  using Record = AkmCsvRecord;
  using Error = AkmReadError;
  // Positions of the fields in one file, found once by `resolve` and used for each row. An empty
  // slot is a column the file lacks.
  struct Slots {
    std::optional<std::size_t> person, year, status, industry, wage, source;
    std::optional<std::int32_t> file_year;
  };

  // Takes the search as a function, so the same code serves the SAS7BDAT column map and the
  // Parquet column index. Person and year are the sole requirements; a missing optional column is
  // an empty slot and no error.
  static std::expected<Slots, Error> resolve(const Find& find, const std::filesystem::path& path) {
    Slots s;
    s.person = find(kPerson.binary_names());
    s.year = find(kYear.binary_names());
    // The file name is consulted when no year column exists, which is what column_or_file_year
    // relies on.
    if (!s.year) s.file_year = year_from_file_name(path);
    s.status = find(kAkmStatus.binary_names());
    s.industry = find(kAkmIndustry.binary_names());
    s.wage = find(kAkmWage.binary_names());
    s.source = find(kSourceTable.binary_names());
    if (!s.person) return std::unexpected(Error::missing_column("PNR"));
    // Without either source each row would lack its year, so the file is refused before a row is
    // read.
    if (!s.year && !s.file_year) return std::unexpected(Error::missing_column("YEAR (or inferable file year)"));
    return s;
  }

  // The parents' socio-economic groups come from the status alone.
  static constexpr OptionalColumn kUses[] = {
      cbc::feeds("SOCIO_STATUS",
                 "no labour-market status (nor SOCIO13, SOCIO02 or SOCIO), so its parents' socio-economic group is "
                 "missing_other"),
      cbc::unused("BRANCHE", kAsRead),
      cbc::unused("AARSLON", kAsRead),
      cbc::unused("SOURCE_TABLE", kAsRead),
  };
  // Must list the columns of kUses in the same order; the assertion below stops the build when an
  // edit touches one table and not the other.
  static constexpr ColumnNames kNames[] = {
      {"SOCIO_STATUS", kAkmStatus}, {"BRANCHE", kAkmIndustry}, {"AARSLON", kAkmWage}, {"SOURCE_TABLE", kSourceTable}};
  static_assert(same_columns(kUses, kNames));
  static bool needs(const cbc::StandInNeeds::Need&, const Record&) { return false; }  // no stand-ins

  // Written once for SasCells and ParquetCells, which offer the same getters. Three outcomes: an
  // error ends the read, an empty optional is a row already counted in `skipped`, and a record
  // goes on to the keep predicate.
  template <class Cells>
  static Got<Record, Error> build(const Cells& cells, const Slots& s, Skipped& skipped) {
    Record r;
    // Declared ahead because TAKE assigns inside a block of its own; a variable declared there
    // would be gone by the next line.
    std::optional<std::pair<std::string, std::int32_t>> keys;
    TAKE(keys, row_keys<Error>(
                   cells, s.person, [&] { return column_or_file_year<Error>(cells, s.year, s.file_year); }, skipped));
    // Leaves before the other cells are read, so a damaged cell in a skipped row does not fail the
    // file.
    if (!keys) return std::nullopt;
    r.PNR = std::move(keys->first);
    r.YEAR = keys->second;
    TAKE(r.SOCIO_STATUS, cells.text(s.status));
    TAKE(r.BRANCHE, cells.text(s.industry));
    TAKE(r.AARSLON, cells.f64(s.wage));
    TAKE(r.SOURCE_TABLE, cells.text(s.source));
    return r;
  }
};

// ---- UDDF -------------------------------------------------------------------------------------

// The first counting year of: the year cell, the valid-from year, the valid-to year (each only
// within 1900..2100, every existing column read), then the file-name year.
template <class Cells, class Error>
Got<std::int32_t, Error> uddf_year(const Cells& cells, std::optional<std::size_t> year_slot,
                                   std::optional<std::size_t> from_slot, std::optional<std::size_t> to_slot,
                                   std::optional<std::int32_t> file_year) {
  // Holds the three candidates side by side so that each can be read before one is chosen.
  std::optional<std::int32_t> year, from, to;
  // The three reads come before the first choice, so a validity date that cannot be read fails the
  // file even where the year cell is good.
  TAKE(year, cells.i32(year_slot));
  TAKE(from, cells.date_year(from_slot));
  TAKE(to, cells.date_year(to_slot));
  // A year outside the accepted range is passed over like a blank one: with a year cell of 0 and a
  // valid-from date in 2008 the result is 2008, whatever the file name says.
  if (auto y = plausible_year(year)) return y;
  if (auto y = plausible_year(from)) return y;
  if (auto y = plausible_year(to)) return y;
  // May be empty too, in which case row_keys skips the row and counts it as missing its year.
  return file_year;
}

// Differs from Akm mainly in its year, which can come from four places and is settled for each
// row.
struct Uddf {
  using Record = UddfCsvRecord;
  using Error = UddfReadError;
  struct Slots {
    std::optional<std::size_t> person, year, valid_from, valid_to, level, source, institution, years, table;
    std::optional<std::int32_t> file_year;
  };

  static std::expected<Slots, Error> resolve(const Find& find, const std::filesystem::path& path) {
    Slots s;
    s.person = find(kPerson.binary_names());
    s.year = find(kYear.binary_names());
    s.valid_from = find(kUddfValidFrom.binary_names());
    s.valid_to = find(kUddfValidTo.binary_names());
    // Taken even when a year column exists, unlike in Akm and Mfr, because uddf_year needs it for
    // single rows whose year and dates are blank or implausible.
    s.file_year = year_from_file_name(path);
    s.level = find(kUddfLevel.binary_names());
    s.source = find(kUddfSource.binary_names());
    s.institution = find(kUddfInstitution.binary_names());
    s.years = find(kUddfYears.binary_names());
    s.table = find(kSourceTable.binary_names());
    if (!s.person) return std::unexpected(Error::missing_column("PNR"));
    // Any one of the four sources is enough to accept the file; rows that still end up without a
    // year are dropped one by one.
    if (!s.year && !s.valid_from && !s.valid_to && !s.file_year) {
      return std::unexpected(Error::missing_column("YEAR or HF_VFRA/HF_VTIL (or inferable file year)"));
    }
    return s;
  }

  // The parents' education groups come from the level and its source.
  static constexpr OptionalColumn kUses[] = {
      cbc::feeds("UDD_LEVEL",
                 "no education level (nor HFAUDD), so its parents' education group is no_completed_or_missing"),
      cbc::feeds("UDD_SOURCE",
                 "no source of the level (nor HF_KILDE), so a level the register marks as not completed (source 9, "
                 "10 or 18) counts in the parents' education group as completed"),
      cbc::unused("UDD_INSTITUTION", kAsRead),
      cbc::unused("UDD_YEARS", kAsRead),
      cbc::unused("SOURCE_TABLE", kAsRead),
  };
  // The validity dates have no entry here or in kUses: they are a source of the year and not an
  // optional column, so a file without them reports no gap.
  static constexpr ColumnNames kNames[] = {{"UDD_LEVEL", kUddfLevel},
                                           {"UDD_SOURCE", kUddfSource},
                                           {"UDD_INSTITUTION", kUddfInstitution},
                                           {"UDD_YEARS", kUddfYears},
                                           {"SOURCE_TABLE", kSourceTable}};
  static_assert(same_columns(kUses, kNames));
  static bool needs(const cbc::StandInNeeds::Need&, const Record&) { return false; }  // no stand-ins

  template <class Cells>
  static Got<Record, Error> build(const Cells& cells, const Slots& s, Skipped& skipped) {
    Record r;
    std::optional<std::pair<std::string, std::int32_t>> keys;
    // The comma in `uddf_year<Cells, Error>` stands inside the parentheses of the row_keys call,
    // so the preprocessor still sees one macro argument. Outside parentheses it would split the
    // argument.
    TAKE(keys, row_keys<Error>(
                   cells, s.person,
                   [&] { return uddf_year<Cells, Error>(cells, s.year, s.valid_from, s.valid_to, s.file_year); },
                   skipped));
    if (!keys) return std::nullopt;
    r.PNR = std::move(keys->first);
    r.YEAR = keys->second;
    TAKE(r.UDD_LEVEL, cells.text(s.level));
    TAKE(r.UDD_SOURCE, cells.text(s.source));
    TAKE(r.UDD_INSTITUTION, cells.text(s.institution));
    TAKE(r.UDD_YEARS, cells.f64(s.years));
    TAKE(r.SOURCE_TABLE, cells.text(s.table));
    return r;
  }
};

// ---- MFR --------------------------------------------------------------------------------------

struct Mfr {
  using Record = MfrRecord;
  using Error = MfrReadError;
  // The three gestational age slots are separate here although the record has one field for them;
  // `build` merges their cells.
  struct Slots {
    std::optional<std::size_t> person, year, parity, births, multiple_number, multiple_flag, gest_days, gest_weeks,
        gest_extra, weight, apgar, maternal, paternal, source;
    std::optional<std::int32_t> file_year;
  };

  static std::expected<Slots, Error> resolve(const Find& find, const std::filesystem::path& path) {
    Slots s;
    s.person = find(kMfrPerson.binary_names());
    // Reached when none of the four person names is present, CPR_MODER included. A file with the
    // mother's number alone is accepted, and the gap declared for CPR_BARN tells that its births
    // are keyed by her.
    if (!s.person) return std::unexpected(Error::missing_column("CPR_BARN"));
    s.year = find(kMfrYear.binary_names());
    if (!s.year) {
      s.file_year = year_from_file_name(path);
      if (!s.file_year) return std::unexpected(Error::missing_column("YEAR/FOEDSELSAAR (or inferable file year)"));
    }
    s.parity = find(kMfrParity.binary_names());
    s.births = find(kMfrBirths.binary_names());
    s.multiple_number = find(kMfrMultipleNumber.binary_names());
    s.multiple_flag = find(kMfrMultipleFlag.binary_names());
    s.gest_days = find(kMfrGestDays.binary_names());
    s.gest_weeks = find(kMfrGestWeeks.binary_names());
    s.gest_extra = find(kMfrGestExtra.binary_names());
    s.weight = find(kMfrWeight.binary_names());
    s.apgar = find(kMfrApgar.binary_names());
    s.maternal = find(kMfrMaternal.binary_names());
    s.paternal = find(kMfrPaternal.binary_names());
    s.source = find(kSourceTable.binary_names());
    return s;
  }

  // The child's person column, else the mother's in its place; and each birth covariate's columns.
  // A column that stands in is declared by the register's own name, which its warning shows.
  static constexpr std::string_view kMother[] = {"CPR_MODER"};
  static constexpr std::string_view kChild[] = {"CPR_BARN"};
  static constexpr std::string_view kEarlierBirths[] = {"TIDLIGEREFOEDSLER_I_DANMARK"};
  // The order is tied to `needs`, which asks stands_for(0) about parity and stands_for(1) about
  // the multiple-birth flag. Swapping the two names would pair each with the wrong blank field.
  static constexpr std::string_view kParityAndMultiple[] = {"PARITY", "MULTIPLE_BIRTH_FLAG"};
  // The number comes before the earlier births, in line with `needs`, which counts a row for the
  // earlier births when both flag and number are blank.
  static constexpr std::string_view kMultipleStandIns[] = {"BARNSNUMMER_FLERFOLDSFOEDSEL",
                                                           "TIDLIGEREFOEDSLER_I_DANMARK"};
  static constexpr std::string_view kMultipleFlag[] = {"MULTIPLE_BIRTH_FLAG"};
  static constexpr std::string_view kWeeks[] = {"GESTATIONSALDER_UGER"};
  static constexpr std::string_view kDays[] = {"GESTATIONAL_AGE_DAYS"};
  static constexpr OptionalColumn kUses[] = {
      cbc::feeds_or("CPR_BARN", kMother,
                    "its births are looked up by the mother's person number, not the child's, so the cohort's "
                    "children find none of them",
                    "no child's person number, so the cohort's children find none of its births"),
      cbc::stands_in("CPR_MODER", kChild,
                     "their births are found by no child either way: the mother's number stands in only for a file "
                     "without the child's"),
      cbc::feeds_or("PARITY", kEarlierBirths,
                    "parity is taken as the earlier births plus one, which gives a first birth (no earlier births) "
                    "none, so its first children have no parity category",
                    "no parity nor earlier births (PARITET, TIDLIGEREFOEDSLER_I_DANMARK), so no parity category"),
      cbc::stands_in("TIDLIGEREFOEDSLER_I_DANMARK", kParityAndMultiple,
                     "those births have no parity category (a blank PARITY), or no multiple-birth category (a blank "
                     "MULTIPLE_BIRTH_FLAG and BARNSNUMMER_FLERFOLDSFOEDSEL)"),
      cbc::feeds_or("MULTIPLE_BIRTH_FLAG", kMultipleStandIns,
                    "the multiple-birth category is read from it instead, which does not tell the first child of a "
                    "multiple birth from a single birth",
                    "no multiple-birth flag, number nor earlier births, so no multiple-birth category"),
      cbc::stands_in("BARNSNUMMER_FLERFOLDSFOEDSEL", kMultipleFlag,
                     "those births take the multiple-birth category from the earlier births, which does not tell the "
                     "first child of a multiple birth from a single birth, or have none without them"),
      cbc::feeds("GESTATIONAL_AGE_DAYS", "no gestational age in days or weeks, so no gestational age category", kWeeks),
      cbc::stands_in("GESTATIONSALDER_UGER", kDays, "those births have no gestational age category"),
      cbc::unused("GESTATIONAL_AGE_DAYS_AFTER_WEEKS",
                  "the gestational age categories change at whole weeks (32, 37, 42), so the days beyond the weeks "
                  "change none"),
      cbc::feeds("BIRTH_WEIGHT_GRAMS", "no birth weight (nor VAEGT_BARN), so no birth weight category"),
      cbc::feeds("APGAR_SCORE_5MIN", "no Apgar score at five minutes, so no Apgar category"),
      cbc::feeds("MATERNAL_AGE", "no mother's age (nor ALDER_MODER), so no maternal age group"),
      cbc::unused("PATERNAL_AGE", kAsRead),
      cbc::unused("SOURCE_TABLE", kAsRead),
  };
  // CPR_BARN maps to kMfrChild and not to kMfrPerson. With the latter, a file holding just
  // CPR_MODER would seem to have the child's column and its gap would go unreported.
  static constexpr ColumnNames kNames[] = {{"CPR_BARN", kMfrChild},
                                           {"CPR_MODER", kMfrMother},
                                           {"PARITY", kMfrParity},
                                           {"TIDLIGEREFOEDSLER_I_DANMARK", kMfrBirths},
                                           {"MULTIPLE_BIRTH_FLAG", kMfrMultipleFlag},
                                           {"BARNSNUMMER_FLERFOLDSFOEDSEL", kMfrMultipleNumber},
                                           {"GESTATIONAL_AGE_DAYS", kMfrGestDays},
                                           {"GESTATIONSALDER_UGER", kMfrGestWeeks},
                                           {"GESTATIONAL_AGE_DAYS_AFTER_WEEKS", kMfrGestExtra},
                                           {"BIRTH_WEIGHT_GRAMS", kMfrWeight},
                                           {"APGAR_SCORE_5MIN", kMfrApgar},
                                           {"MATERNAL_AGE", kMfrMaternal},
                                           {"PATERNAL_AGE", kMfrPaternal},
                                           {"SOURCE_TABLE", kSourceTable}};
  static_assert(same_columns(kUses, kNames));

  // Whether a record read without the stand-in `need.column` would have read it: a cell of a
  // column it stands in for that the file has is blank, and not filled by a column read before it.
  // The record's fields of a column the file lacks are absent, so a blank gestational age in days
  // is an absent age.
  static bool needs(const cbc::StandInNeeds::Need& need, const Record& r) {
    const std::string_view column = need.column;
    if (column == "TIDLIGEREFOEDSLER_I_DANMARK") {
      // Suppose the file lacks the earlier births but has the columns they stand in for. A birth
      // with a blank parity counts. One with parity 2, a blank flag and multiple-birth number 1
      // does not, since the number already fills the flag's place.
      return (need.stands_for(0) && !r.parity) ||
             (need.stands_for(1) && !r.multiple_birth_flag && !r.multiple_birth_number);
    }
    // A blank flag is enough, because the number is the first column to stand in for it.
    if (column == "BARNSNUMMER_FLERFOLDSFOEDSEL") return !r.multiple_birth_flag;
    if (column == "GESTATIONSALDER_UGER") return !r.gestational_age_days;
    return false;  // CPR_MODER: a blank child's number drops the row whatever the mother's
  }

  template <class Cells>
  static Got<Record, Error> build(const Cells& cells, const Slots& s, Skipped& skipped) {
    Record r;
    std::optional<std::pair<std::string, std::int32_t>> keys;
    TAKE(keys, row_keys<Error>(
                   cells, s.person, [&] { return column_or_file_year<Error>(cells, s.year, s.file_year); }, skipped));
    if (!keys) return std::nullopt;
    r.person_id = std::move(keys->first);
    r.year = keys->second;
    // Raw cells kept in locals, as the record stores just the age merged from them.
    std::optional<std::int32_t> days, weeks, extra;
    TAKE(r.parity, cells.i32(s.parity));
    TAKE(r.births_count, cells.i32(s.births));
    TAKE(r.multiple_birth_number, cells.i32(s.multiple_number));
    TAKE(r.multiple_birth_flag, cells.i32(s.multiple_flag));
    TAKE(days, cells.i32(s.gest_days));
    TAKE(weeks, cells.i32(s.gest_weeks));
    TAKE(extra, cells.i32(s.gest_extra));
    TAKE(r.birth_weight_grams, cells.i32(s.weight));
    TAKE(r.apgar_score_5min, cells.i32(s.apgar));
    TAKE(r.maternal_age, cells.i32(s.maternal));
    TAKE(r.paternal_age, cells.i32(s.paternal));
    // Has to follow the three reads above; mfr_record calls the same function, so CSV and binary
    // files give the same age for the same cells.
    r.gestational_age_days = gestational_age_days(days, weeks, extra);
    TAKE(r.source_table, cells.text(s.source));
    return r;
  }
};

#undef TAKE

// ---- the two drivers --------------------------------------------------------------------------

// A row the binary forms skip for its blank person or year is counted with the file's rows; the
// CSV form hands a row with a blank person to the keep predicate, whose caller counts it.
void count_skipped(FileChecks* checks, const Skipped& skipped) {
  // Callers that want no checks pass null, and the skipped rows are then dropped without a trace.
  if (checks == nullptr) return;
  // These rows did not reach the keep predicate, so they are added to the total here. The sums are
  // added, not assigned, which preserves what has been counted in the same FileChecks during the
  // read.
  checks->records += skipped.person + skipped.year;
  checks->missing_person += skipped.person;
  checks->missing_key += skipped.year;
  // Set even when no row was skipped, so the name of the key that missing_key refers to is there
  // after each successful read.
  checks->key_column = "YEAR";
}

// Streams row by row and holds just the kept records. The columns are resolved and their gaps
// noted before the rows are opened, so a file without a required column fails without reading a
// row.
template <class Register>
std::expected<std::vector<typename Register::Record>, typename Register::Error> read_sas_form(
    const std::filesystem::path& path, const KeepPredicate<typename Register::Record>& keep, FileChecks* checks) {
  using Error = typename Register::Error;
  auto reader = open_sas_reader(path);
  // The error of opening carries the path; those of later steps in this function are passed on
  // without it.
  if (!reader) return std::unexpected(Error::sas_at(path_text(path), std::move(reader.error())));
  // Kept in a named local because `find` captures it by reference and is used until the columns
  // are noted.
  const ColumnNameMap map = build_covariate_column_map(*reader);
  const Find find = [&](Candidates c) { return find_first_covariate_column(map, c); };
  auto slots = Register::resolve(find, path);
  if (!slots) return std::unexpected(std::move(slots.error()));
  const BinaryColumns columns{find};
  cbc::StandInNeeds needs;
  note_covariate_columns<Register>(columns, checks, needs);
  auto rows = open_all_column_rows(*reader);
  if (!rows) return std::unexpected(Error::sas(std::move(rows.error())));
  std::vector<typename Register::Record> records;
  Skipped skipped;
  while (true) {
    auto next = rows->next_row();
    if (!next) return std::unexpected(Error::sas(std::move(next.error())));
    // An empty optional marks the end of the rows and is the one successful way out. On an error
    // the skipped counts are not written, though the column gaps already are.
    if (!*next) {
      count_skipped(checks, skipped);
      finish_covariate_columns<Register>(checks, needs);
      return records;
    }
    auto record = Register::build(SasCells<Error>{**next}, *slots, skipped);
    if (!record) return std::unexpected(std::move(record.error()));
    // `*record` is empty for a row skipped over its keys, which the predicate must not see: it is
    // counted in `skipped` already.
    if (*record && keep(**record)) {
      // Placed after `keep`, so rows filtered out do not inflate the counts, and before the move,
      // since `needs` reads the record's fields.
      if (!needs.empty()) count_stand_in_rows<Register>(**record, needs);
      records.push_back(std::move(**record));
    }
  }
}

// Unlike the SAS7BDAT form, this loads the batches of the whole file before the first row is
// converted, so its memory grows with the file and not just with the kept records.
template <class Register>
std::expected<std::vector<typename Register::Record>, typename Register::Error> read_parquet_form(
    const std::filesystem::path& path, const KeepPredicate<typename Register::Record>& keep, FileChecks* checks) {
  using Error = typename Register::Error;
  auto file = load_parquet_batches(path);
  if (!file) return std::unexpected(Error::parquet(file.error().to_string()));
  // One column index serves the whole file, so the slots are resolved once and used for each
  // batch.
  const Find find = [&](Candidates c) { return find_first_batch_column(file->column_index, c); };
  auto slots = Register::resolve(find, path);
  if (!slots) return std::unexpected(std::move(slots.error()));
  const BinaryColumns columns{find};
  cbc::StandInNeeds needs;
  note_covariate_columns<Register>(columns, checks, needs);
  std::vector<typename Register::Record> records;
  Skipped skipped;
  for (const RecordBatch& batch : file->batches) {
    for (std::int64_t row = 0; row < batch.num_rows; ++row) {
      auto record = Register::build(ParquetCells<Error>{batch, row}, *slots, skipped);
      if (!record) return std::unexpected(std::move(record.error()));
      if (*record && keep(**record)) {
        if (!needs.empty()) count_stand_in_rows<Register>(**record, needs);
        records.push_back(std::move(**record));
      }
    }
  }
  // Reached when no cell failed; an early return above leaves the row counts unwritten, as in
  // read_sas_form.
  count_skipped(checks, skipped);
  finish_covariate_columns<Register>(checks, needs);
  return records;
}

// A CSV file through its row descriptor; each mapped row goes through `make` to the record. A row
// with a person and a blank year is dropped and counted, as the binary forms drop it; a row with
// a blank person goes to the keep predicate (year 0), whose caller counts it. The header tells
// the columns the file lacks.
template <class Register, class CsvRow, class Record, class Make>
std::expected<std::vector<Record>, typename Register::Error> read_csv_form(platform::csv::FileSource file,
                                                                           const KeepPredicate<Record>& keep,
                                                                           FileChecks* checks, Make make) {
  std::vector<Record> records;
  Skipped skipped;
  cbc::StandInNeeds needs;
  // The header callback notes the gaps and sets up `needs`, which the row callback then counts in;
  // both write to the locals above. Strict mode makes a failure the result of the visit, tested
  // below.
  auto read = platform::csv_rows::visit_report_rows<CsvRow>(
      std::move(file), ReadMode::strict,
      [&](const platform::csv::Record& header) { note_covariate_columns<Register>(CsvColumns{header}, checks, needs); },
      [&](CsvRow&& row) {
        bool blank_year;
        // AKM and UDDF rows have the optional `year` and also inherit a YEAR that is not filled
        // from the file, so `year` has to be asked for first. MfrCsvRecord has no `year`, and its
        // own YEAR is the optional one.
        if constexpr (requires { row.year; }) {
          blank_year = !row.year;
        } else {
          blank_year = !row.YEAR;
        }
        // The test precedes `make`, which turns a blank year into 0 and would hide it. With PNR "
        // " and no year the row goes on to the predicate; with a PNR it is counted and dropped
        // here, so no row is counted in both places.
        if (blank_year && !platform::text::trim(row.PNR).empty()) {
          ++skipped.year;
          return;
        }
        // Consumes the row, so nothing below may read `row` again.
        Record record = make(std::move(row));
        if (!keep(record)) return;
        if (!needs.empty()) count_stand_in_rows<Register>(record, needs);
        records.push_back(std::move(record));
      });
  // Records gathered before a failing row are discarded: the caller gets the error alone.
  if (!read) return std::unexpected(Register::Error::csv(read.error().to_string()));
  count_skipped(checks, skipped);
  finish_covariate_columns<Register>(checks, needs);
  return records;
}

// Wraps the member call in a plain function that can be passed as `make`.
template <class Record>
Record record_of(CsvRowOf<Record>&& row) {
  // A named rvalue reference is an lvalue, and `record()` is callable on rvalues alone, hence the
  // move.
  return std::move(row).record();
}

MfrRecord mfr_record(MfrCsvRecord&& c) {
  MfrRecord r;
  r.person_id = std::move(c.PNR);
  // Like CsvRowOf::record, this yields 0 just for a row with a blank person; the others without a
  // year are dropped before.
  r.year = c.YEAR.value_or(0);
  r.parity = c.PARITY;
  r.births_count = c.BIRTHS_COUNT;
  r.multiple_birth_number = c.MULTIPLE_BIRTH_NUMBER;
  r.multiple_birth_flag = c.MULTIPLE_BIRTH_FLAG;
  // Reduces the three raw columns to one age here, so the record that `needs` and the predicate
  // see has the same shape as in the binary forms.
  r.gestational_age_days =
      gestational_age_days(c.GESTATIONAL_AGE_DAYS, c.GESTATIONAL_AGE_WEEKS, c.GESTATIONAL_AGE_DAYS_AFTER_WEEKS);
  r.birth_weight_grams = c.BIRTH_WEIGHT_GRAMS;
  r.apgar_score_5min = c.APGAR_SCORE_5MIN;
  r.maternal_age = c.MATERNAL_AGE;
  r.paternal_age = c.PATERNAL_AGE;
  r.source_table = std::move(c.SOURCE_TABLE);
  return r;
}

}  // namespace

// Gets an opened file and no path, so there is no file name to take a year from: a row with a
// person and a blank YEAR is dropped and counted.
std::expected<std::vector<AkmCsvRecord>, AkmReadError> read_akm_csv(platform::csv::FileSource file,
                                                                    const KeepPredicate<AkmCsvRecord>& keep,
                                                                    FileChecks* checks) {
  return read_csv_form<Akm, AkmCsvRow>(std::move(file), keep, checks, record_of<AkmCsvRecord>);
}
std::expected<std::vector<AkmCsvRecord>, AkmReadError> read_akm_parquet(const std::filesystem::path& path,
                                                                        const KeepPredicate<AkmCsvRecord>& keep,
                                                                        FileChecks* checks) {
  return read_parquet_form<Akm>(path, keep, checks);
}
std::expected<std::vector<AkmCsvRecord>, AkmReadError> read_akm_sas(const std::filesystem::path& path,
                                                                    const KeepPredicate<AkmCsvRecord>& keep,
                                                                    FileChecks* checks) {
  return read_sas_form<Akm>(path, keep, checks);
}

std::expected<std::vector<UddfCsvRecord>, UddfReadError> read_uddf_csv(platform::csv::FileSource file,
                                                                       const KeepPredicate<UddfCsvRecord>& keep,
                                                                       FileChecks* checks) {
  return read_csv_form<Uddf, UddfCsvRow>(std::move(file), keep, checks, record_of<UddfCsvRecord>);
}
std::expected<std::vector<UddfCsvRecord>, UddfReadError> read_uddf_parquet(const std::filesystem::path& path,
                                                                           const KeepPredicate<UddfCsvRecord>& keep,
                                                                           FileChecks* checks) {
  return read_parquet_form<Uddf>(path, keep, checks);
}
std::expected<std::vector<UddfCsvRecord>, UddfReadError> read_uddf_sas(const std::filesystem::path& path,
                                                                       const KeepPredicate<UddfCsvRecord>& keep,
                                                                       FileChecks* checks) {
  return read_sas_form<Uddf>(path, keep, checks);
}

std::expected<std::vector<MfrRecord>, MfrReadError> read_mfr_csv(platform::csv::FileSource file,
                                                                 const KeepPredicate<MfrRecord>& keep,
                                                                 FileChecks* checks) {
  // The row type is MfrCsvRecord itself, while the result type, MfrRecord, is deduced from `keep`;
  // mfr_record bridges the two.
  return read_csv_form<Mfr, MfrCsvRecord>(std::move(file), keep, checks, mfr_record);
}
std::expected<std::vector<MfrRecord>, MfrReadError> read_mfr_parquet(const std::filesystem::path& path,
                                                                     const KeepPredicate<MfrRecord>& keep,
                                                                     FileChecks* checks) {
  return read_parquet_form<Mfr>(path, keep, checks);
}
std::expected<std::vector<MfrRecord>, MfrReadError> read_mfr_sas(const std::filesystem::path& path,
                                                                 const KeepPredicate<MfrRecord>& keep,
                                                                 FileChecks* checks) {
  return read_sas_form<Mfr>(path, keep, checks);
}

// Gives the year choice of the UDDF form for a single SAS7BDAT row, through the same uddf_year
// that the reader uses, so the two cannot drift apart.
SasResult<std::optional<std::int32_t>> uddf_cell_to_year(const ProjectedRow& row, std::optional<std::size_t> year_slot,
                                                         std::optional<std::size_t> valid_from_slot,
                                                         std::optional<std::size_t> valid_to_slot,
                                                         std::optional<std::int32_t> file_year) {
  auto year = uddf_year<SasCells<UddfReadError>, UddfReadError>(SasCells<UddfReadError>{row}, year_slot,
                                                                valid_from_slot, valid_to_slot, file_year);
  // Dereferenced without a test: the cells here are SasCells, whose getters build their errors
  // with Error::sas and nothing else.
  if (!year) return std::unexpected(*year.error().sas_error());
  return *year;
}

std::optional<std::int32_t> gestational_age_days(std::optional<std::int32_t> days, std::optional<std::int32_t> weeks,
                                                 std::optional<std::int32_t> days_after_weeks) noexcept {
  // Days win whenever they are positive. A 0 or a negative number is treated as blank and falls
  // through to the weeks.
  if (days && *days > 0) return days;
  // Days beyond the weeks mean nothing without the weeks, so they give no age by themselves.
  if (!weeks || *weeks <= 0) return std::nullopt;
  constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
  // Multiplied in 64 bits, as 400,000,000 weeks would give 2,800,000,000 days, beyond the 32-bit
  // maximum of 2,147,483,647; such a result is capped at that maximum.
  std::int64_t total = std::min<std::int64_t>(std::int64_t{*weeks} * 7, kMax);
  // 39 weeks and 4 days give 273 + 4 = 277. The extra days are held to 0..6, so 9 adds 6 (279) and
  // a negative number adds nothing. The second cap covers a total already at the maximum.
  if (days_after_weeks) total = std::min<std::int64_t>(total + std::clamp(*days_after_weeks, 0, 6), kMax);
  return static_cast<std::int32_t>(total);
}

// The spans point at static constexpr arrays, so they stay valid for the whole run.
std::span<const cohort_builder_common::OptionalColumn> akm_optional_columns() { return Akm::kUses; }
std::span<const cohort_builder_common::OptionalColumn> uddf_optional_columns() { return Uddf::kUses; }
std::span<const cohort_builder_common::OptionalColumn> mfr_optional_columns() { return Mfr::kUses; }

namespace {
template <class Register>
Candidates covariate_column_names(std::string_view column, cohort_builder_common::FileForm form) {
  for (const ColumnNames& n : Register::kNames) {
    // Any form other than CSV gets the binary list, which SAS7BDAT and Parquet share. `column`
    // must be a name declared in kNames, compared exactly: an accepted alternative such as SOCIO13
    // is not found.
    if (n.column == column) return form == cohort_builder_common::FileForm::csv ? n.names.csv : n.names.binary;
  }
  return {};
}
}  // namespace

Candidates akm_column_names(std::string_view column, cohort_builder_common::FileForm form) {
  return covariate_column_names<Akm>(column, form);
}
Candidates uddf_column_names(std::string_view column, cohort_builder_common::FileForm form) {
  return covariate_column_names<Uddf>(column, form);
}
Candidates mfr_column_names(std::string_view column, cohort_builder_common::FileForm form) {
  return covariate_column_names<Mfr>(column, form);
}

// The filter is captured by value, so the returned predicate can outlive the caller's own filter
// object.
KeepPredicate<AkmCsvRecord> filter_akm_by_year_span(YearSpanFilter filter) {
  return [filter](const AkmCsvRecord& r) { return filter.keeps(r.PNR, r.YEAR); };
}
KeepPredicate<UddfCsvRecord> filter_uddf_by_year_span(YearSpanFilter filter) {
  return [filter](const UddfCsvRecord& r) { return filter.keeps(r.PNR, r.YEAR); };
}
KeepPredicate<MfrRecord> filter_mfr_by_year_span(YearSpanFilter filter) {
  // The MFR record calls its keys person_id and year, not PNR and YEAR. From a CSV file a row with
  // a blank person can arrive here with year 0.
  return [filter](const MfrRecord& r) { return filter.keeps(r.person_id, r.year); };
}

}  // namespace cohort_builder_ingest
