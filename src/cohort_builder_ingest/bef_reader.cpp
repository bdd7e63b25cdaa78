/*
 * Reads one snapshot of a person register from CSV, Parquet or SAS7BDAT and hands the rows that
 * pass the filters to a sink, one record at a time. A single field table drives all three forms:
 * it names a field's possible columns in each form, the conversion it needs and the record member
 * it fills. The rows go through the same tests in each form: identifier, then age bounds, then
 * person set, and only then are the remaining cells converted. A missing identifier column ends
 * the read, while other absent columns leave their members empty and can be reported as gaps.
 */
#include "cohort_builder_ingest/bef_reader.hpp"

#include "cohort_builder_common/input_checks.hpp"
#include "cohort_builder_common/optional_columns.hpp"

#include "cohort_builder_ingest/parquet_row_utils.hpp"
#include "cohort_builder_ingest/sas_value_utils.hpp"
#include "cohort_builder_ingest/text_cells.hpp"
#include "platform/csv_rows/read_csv_rows.hpp"
#include "platform/parquet/reader.hpp"
#include "platform/text/text.hpp"

#include <algorithm>
#include <array>
#include <limits>

namespace cohort_builder_ingest {

using namespace std::chrono;
using platform::csv_rows::ReadMode;
using platform::csv_rows::ReportRecords;

namespace {

// The kind picks the conversion in the three convert functions and, with it, which member pointer
// of the field is followed. Sex has its own kind because CSV and Parquet parse it as a code,
// though it ends up in an integer member.
enum class BefKind : std::uint8_t { id, sex, integer, date, text };

using IntMember = std::optional<std::int32_t> BefRecord::*;
using DateMember = std::optional<year_month_day> BefRecord::*;
using TextMember = std::optional<std::string> BefRecord::*;

// One row of the field table. The pointer that belongs to the kind must be set: int_member for sex
// and integer, date_member for date, text_member for text. The convert functions follow it without
// a test, so a field with the wrong kind would go through a null member pointer. The identifier
// has none, as PNR is a plain string filled separately.
struct BefField {
  BefKind kind;
  Candidates sas;
  Candidates csv;
  Candidates parquet;
  IntMember int_member = nullptr;
  DateMember date_member = nullptr;
  TextMember text_member = nullptr;
};

// The register's own column name everywhere, and in CSV and Parquet files its English alias.
#define BEF_NAMES(name, alias)                           \
  constexpr std::string_view k_##name##_sas[] = {#name}; \
  constexpr std::string_view k_##name##_alt[] = {#name, alias};
// This line, for example, makes k_KOEN_sas hold "KOEN" and k_KOEN_alt hold "KOEN" and "sex". The
// field macros further down build the same array names from the member's name, so the first
// argument must match the BefRecord member wherever they are used.
BEF_NAMES(KOEN, "sex")
BEF_NAMES(ALDER, "age")
BEF_NAMES(FOED_DAG, "birth_date")
BEF_NAMES(CIVST, "civil_status")
BEF_NAMES(KOM, "municipality")
BEF_NAMES(REG, "region")
BEF_NAMES(ANTPERSH, "household_size")
BEF_NAMES(ANTBOERNH, "household_children")
BEF_NAMES(ANTPERSF, "family_size")
BEF_NAMES(ANTBOERNF, "family_children")
BEF_NAMES(HUSTYPE, "household_type")
BEF_NAMES(FAMILIE_TYPE, "family_type")
BEF_NAMES(FAMILIE_ID, "family_id")
BEF_NAMES(FM_MARK, "fm_mark")
BEF_NAMES(AEGTE_ID, "spouse_id")
BEF_NAMES(MOR_ID, "mother_id")
BEF_NAMES(FAR_ID, "father_id")
BEF_NAMES(OPR_LAND, "origin_country")
BEF_NAMES(IE_TYPE, "ie_type")
BEF_NAMES(STATSB, "citizenship")
BEF_NAMES(BOP_VFRA, "residence_from")
BEF_NAMES(CIV_VFRA, "civil_status_from")
BEF_NAMES(PLADS, "family_position")
BEF_NAMES(CPRTJEK, "cpr_check")
BEF_NAMES(CPRTYPE, "cpr_type")
BEF_NAMES(VERSION, "version")
#undef BEF_NAMES
constexpr std::string_view k_PNR_sas[] = {"PNR"};
constexpr std::string_view k_PNR_alt[] = {"PNR", "person_id", "CPR"};
// FM_MARK must stay first: the gap report and bef_column_names recognise a field by the first of
// its SAS names, and the second spelling serves only to find the column in a file.
constexpr std::string_view k_FM_MARK_sas_both[] = {"FM_MARK", "FMMARK"};
constexpr std::string_view k_SAMBO_ID_sas[] = {"E_FAELLE_ID"};
// CSV takes one alias more than Parquet, and the SAS name differs from the member's, so this field
// cannot use TEXT_FIELD and is written out in the table.
constexpr std::string_view k_SAMBO_ID_csv[] = {"SAMBO_ID", "cohabiting_partner_id", "cohabiting_id"};
constexpr std::string_view k_SAMBO_ID_parquet[] = {"SAMBO_ID", "cohabiting_partner_id"};

// The three helpers give CSV and Parquet the same list of names and set just the pointer that fits
// the kind, so a table entry made with them cannot pair a date member with an integer conversion.
constexpr BefField int_field(Candidates sas, Candidates alt, IntMember m) {
  return {BefKind::integer, sas, alt, alt, m, nullptr, nullptr};
}
constexpr BefField date_field(Candidates sas, Candidates alt, DateMember m) {
  return {BefKind::date, sas, alt, alt, nullptr, m, nullptr};
}
constexpr BefField text_field(Candidates sas, Candidates alt, TextMember m) {
  return {BefKind::text, sas, alt, alt, nullptr, nullptr, m};
}

#define INT_FIELD(name) int_field(k_##name##_sas, k_##name##_alt, &BefRecord::name)
#define DATE_FIELD(name) date_field(k_##name##_sas, k_##name##_alt, &BefRecord::name)
#define TEXT_FIELD(name) text_field(k_##name##_sas, k_##name##_alt, &BefRecord::name)
// The position in this table is the field number used throughout: column arrays, SAS plans and the
// age constants all index by it. The identifier must stay at 0, because loops over the other
// fields start at 1, and inserting a field before FOED_DAG means changing kAlderField and
// kFoedDagField too.
const std::array<BefField, kBefFieldCount> kFields{{
    {BefKind::id, k_PNR_sas, k_PNR_alt, k_PNR_alt},
    {BefKind::sex, k_KOEN_sas, k_KOEN_alt, k_KOEN_alt, &BefRecord::KOEN},
    INT_FIELD(ALDER),
    DATE_FIELD(FOED_DAG),
    TEXT_FIELD(CIVST),
    TEXT_FIELD(KOM),
    TEXT_FIELD(REG),
    INT_FIELD(ANTPERSH),
    INT_FIELD(ANTBOERNH),
    INT_FIELD(ANTPERSF),
    INT_FIELD(ANTBOERNF),
    INT_FIELD(HUSTYPE),
    INT_FIELD(FAMILIE_TYPE),
    TEXT_FIELD(FAMILIE_ID),
    int_field(k_FM_MARK_sas_both, k_FM_MARK_alt, &BefRecord::FM_MARK),
    TEXT_FIELD(AEGTE_ID),
    {BefKind::text, k_SAMBO_ID_sas, k_SAMBO_ID_csv, k_SAMBO_ID_parquet, nullptr, nullptr, &BefRecord::SAMBO_ID},
    TEXT_FIELD(MOR_ID),
    TEXT_FIELD(FAR_ID),
    INT_FIELD(OPR_LAND),
    INT_FIELD(IE_TYPE),
    INT_FIELD(STATSB),
    DATE_FIELD(BOP_VFRA),
    DATE_FIELD(CIV_VFRA),
    INT_FIELD(PLADS),
    TEXT_FIELD(CPRTJEK),
    TEXT_FIELD(CPRTYPE),
    INT_FIELD(VERSION),
}};
#undef INT_FIELD
#undef DATE_FIELD
#undef TEXT_FIELD

// The fields the age test reads; a row failing it is dropped before its other cells are read.
constexpr std::size_t kAlderField = 2;
constexpr std::size_t kFoedDagField = 3;
constexpr bool is_age_field(std::size_t f) { return f == kAlderField || f == kFoedDagField; }

// Every field beyond the identifier, in field order, by its SAS7BDAT name: what the cohort is
// without it. The rest of a snapshot goes into the cohort base as read.
namespace cbc = cohort_builder_common;
constexpr std::string_view kAsRead = "carried into the cohort base as read; no step computes from it";
constexpr std::string_view kSnapshotQc =
    "carried into the cohort base as read; only the snapshot QC table sums it up, no step computes from it";
constexpr std::string_view kBirthDate[] = {"FOED_DAG"};
// One entry for each field but the identifier, which is required and so can leave no gap. The
// names must equal the first SAS name in kFields, since bef_column_gaps finds the field by that
// text; a name that matches none would be reported as absent in every file. ALDER also names the
// birth date, because the age test falls back to it.
constexpr cbc::OptionalColumn kFieldUses[kBefFieldCount - 1] = {
    cbc::feeds("KOEN", "no sex, so the children's sex is missing"),
    cbc::feeds("ALDER", "no age nor birth date, so the age bounds keep every row of the snapshot", kBirthDate),
    cbc::feeds("FOED_DAG", "no birth date, so the children's birth dates and the ages taken from them are missing"),
    cbc::feeds("CIVST",
               "no civil status, so the cohabitation group falls back to unknown where the family type does not say"),
    cbc::feeds("KOM", "no municipality, so the children's municipality is missing"),
    cbc::feeds("REG", "no region, so the children's region is missing"),
    cbc::unused("ANTPERSH", kSnapshotQc),
    cbc::unused("ANTBOERNH", kAsRead),
    cbc::unused("ANTPERSF", kAsRead),
    cbc::unused("ANTBOERNF", kAsRead),
    cbc::unused("HUSTYPE", kAsRead),
    cbc::feeds("FAMILIE_TYPE", "no family type, so the cohabitation group rests on the civil status alone"),
    cbc::feeds("FAMILIE_ID",
               "no family, so siblings are no longer kept apart in the matching and the models cluster by child"),
    cbc::unused("FM_MARK", kAsRead),
    cbc::unused("AEGTE_ID", kAsRead),
    cbc::unused("E_FAELLE_ID", kAsRead),
    cbc::feeds("MOR_ID", "no mother, so her covariates and origin are missing"),
    cbc::feeds("FAR_ID", "no father, so his covariates and origin are missing"),
    cbc::feeds("OPR_LAND", "no origin country, so the ethnicity group is unknown"),
    cbc::feeds("IE_TYPE", "no immigrant type, so a child of non-Danish origin has an unknown ethnicity group"),
    cbc::unused("STATSB", kAsRead),
    cbc::unused("BOP_VFRA", kAsRead),
    cbc::unused("CIV_VFRA", kAsRead),
    cbc::unused("PLADS", kAsRead),
    cbc::unused("CPRTJEK", kAsRead),
    cbc::unused("CPRTYPE", kAsRead),
    cbc::unused("VERSION", kAsRead),
};

// The gaps of a file; `present(f)` tells whether field f has a column.
template <class Present>
std::vector<cbc::ColumnGap> bef_column_gaps(Present&& present) {
  // The use table speaks in SAS names whatever the file's form, so a name is first turned into its
  // field number and `present` answers for the form at hand. E_FAELLE_ID, for example, leads to
  // the field that a CSV file may call SAMBO_ID.
  return cbc::optional_column_gaps(kFieldUses, [&](std::string_view column) {
    for (std::size_t f = 1; f < kBefFieldCount; ++f) {
      if (kFields[f].sas.front() == column) return present(f);
    }
    return false;
  });
}

// The tests shared by the three forms. It holds plain pointers to the person set and the counters,
// so both must outlive the read. A null person set lets everyone through, whereas an empty one
// lets nobody through.
struct Filters {
  std::optional<year_month_day> reference_date;
  std::optional<std::int32_t> min_age;
  std::optional<std::int32_t> max_age;
  const PersonIdSet* persons;
  // When given, the rows dropped for their identifier are counted here: a blank one always, one
  // that is no person number (dropped only then) before the person filter, which would hide it.
  BefDroppedIds* dropped;

  bool person_passes(std::string_view pnr) const { return persons == nullptr || persons->contains(pnr); }
  // False for a row dropped for its identifier; counted when `count` (not in a checking pass).
  bool id_passes(std::optional<std::string_view> pnr, bool count = true) const {
    // No cell, an empty one and one of blanks alone are all a missing identifier. Such a row is
    // dropped even when nothing is counted, so after this test passes the optional holds a value
    // and callers may dereference it.
    if (!pnr || platform::text::trim(*pnr).empty()) {
      if (count && dropped != nullptr) ++dropped->missing_person_id;
      return false;
    }
    // Whether counters were given changes the outcome and not just the counting: an identifier
    // such as "ABC" passes here without them and is dropped with them.
    if (dropped == nullptr || cohort_builder_common::is_person_number(*pnr)) return true;
    if (count) ++dropped->invalid_person_id;
    return false;
  }
  bool has_age_bounds() const { return min_age || max_age; }
  template <class Present>
  void note_columns(Present&& present) const {
    if (dropped != nullptr) dropped->column_gaps = bef_column_gaps(present);
  }
  // Only the age and birth date of the record are looked at, so a record with just those two
  // fields converted is enough.
  bool age_passes(const BefRecord& r) const { return bef_record_within_age_range(r, reference_date, min_age, max_age); }
};

// Empty text becomes no value, so a blank CSV cell reads like a null cell in the other forms.
std::optional<std::string> text_or_none(std::string_view text) {
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

// ---- CSV -------------------------------------------------------------------------------------

using CsvColumns = std::array<std::optional<std::size_t>, kBefFieldCount>;

std::expected<CsvColumns, BefReadError> read_csv_header(ReportRecords& in) {
  auto has_header = in.read_header();
  if (!has_header)
    return std::unexpected(BefReadError::io("failed reading BEF CSV headers: " + has_header.error().message));
  CsvColumns columns{};
  // A file without a header line leaves all columns unset and so ends as a missing PNR column
  // rather than as a read error.
  if (*has_header) {
    for (std::size_t f = 0; f < kBefFieldCount; ++f) columns[f] = find_csv_header_index(in.header(), kFields[f].csv);
  }
  if (!columns[0]) return std::unexpected(BefReadError::missing_column("PNR"));
  return columns;
}

// After a date field was converted: a birth date that was `given` but read as none is unreadable.
void note_unreadable_date(BefRecord& rec, const BefField& field, bool given) {
  // The test on the member limits this to FOED_DAG; the other date fields lose an unreadable value
  // without a mark. An empty cell is not marked either, which keeps "not given" apart from "given
  // but not understood".
  if (field.date_member == &BefRecord::FOED_DAG && given && !rec.FOED_DAG) rec.birth_date_unreadable = true;
}

void convert_csv_field(BefRecord& rec, const BefField& field, std::string_view cell) {
  switch (field.kind) {
    // The caller sets PNR itself, from the trimmed text it has already filtered on.
    case BefKind::id:
      break;
    case BefKind::sex:
      rec.*field.int_member = parse_sex_code(cell);
      break;
    case BefKind::integer:
      rec.*field.int_member = parse_lenient_i32(cell);
      break;
    case BefKind::date:
      rec.*field.date_member = parse_bef_date(cell);
      note_unreadable_date(rec, field, !platform::text::trim(cell).empty());
      break;
    case BefKind::text:
      rec.*field.text_member = text_or_none(platform::text::trim(cell));
      break;
  }
}

// Every record of the opened file; with on_record null, only the file's structure is checked.
std::expected<void, BefReadError> visit_bef_csv(ReportRecords& in, const Filters& filters, const BefSink* on_record) {
  auto columns = read_csv_header(in);
  if (!columns) return std::unexpected(std::move(columns.error()));
  // Gaps are noted only in the delivering pass. The checking pass stops short of the filters
  // altogether, so it cannot count a dropped row that the second pass would count again.
  if (on_record != nullptr) filters.note_columns([&](std::size_t f) { return (*columns)[f].has_value(); });
  while (true) {
    auto more = in.next();
    if (!more) return std::unexpected(BefReadError::io("failed reading BEF CSV row: " + more.error().message));
    if (!*more) return {};
    // The checking pass still has to pull every record, since damage far down the file shows only
    // when next() reaches it.
    if (on_record == nullptr) continue;
    const platform::csv::Record& rec = in.record();
    const std::string_view pnr = platform::text::trim(rec[*(*columns)[0]]);
    if (!filters.id_passes(pnr)) continue;
    // The age test first: it reads two cells, while the person lookup is a cache miss or three
    // in a set of millions, and most rows of a snapshot fail the age test.
    BefRecord record;
    for (std::size_t f : {kAlderField, kFoedDagField}) {
      if (auto c = (*columns)[f]) convert_csv_field(record, kFields[f], rec[*c]);
    }
    // Without age bounds the age test passes everyone, so the order matters only for speed. A row
    // that fails here has already been through the identifier test, so its bad identifier was
    // counted whatever its age.
    if (!filters.age_passes(record) || !filters.person_passes(pnr)) continue;
    record.PNR.assign(pnr);
    for (std::size_t f = 1; f < kBefFieldCount; ++f) {
      // The two age fields were converted above, before the tests, and are left out so that no
      // cell is converted twice.
      if (auto c = (*columns)[f]; c && !is_age_field(f)) convert_csv_field(record, kFields[f], rec[*c]);
    }
    if (auto delivered = (*on_record)(std::move(record)); !delivered) return delivered;
  }
}

std::expected<void, BefReadError> for_each_bef_csv(const std::filesystem::path& path, const Filters& filters,
                                                   const BefSink& sink) {
  // Two passes: the file's structure first, so that a damaged file gives the sink nothing; then
  // record by record, so that the records are never all held at once.
  for (int pass = 0; pass < 2; ++pass) {
    // The file is opened afresh for each pass, because the source is moved into the reader and
    // read to its end. The second pass therefore reads the path again, and the file must not
    // change between the two.
    auto file = platform::csv::FileSource::open(path);
    if (!file) {
      return std::unexpected(BefReadError::io("failed opening BEF CSV " + path.string() + ": " +
                                              platform::text::os_error_text(file.error())));
    }
    ReportRecords in(ReadMode::strict);
    in.open(std::move(*file));
    if (pass == 0) {
      if (auto checked = visit_bef_csv(in, filters, nullptr); !checked) return checked;
      continue;
    }
    return visit_bef_csv(in, filters, &sink);
  }
  return {};
}

// ---- Parquet ---------------------------------------------------------------------------------

using ParquetColumns = std::array<std::optional<std::size_t>, kBefFieldCount>;

// Whether the getter a field uses may fail on a column of this type.
bool bef_getter_may_fail(BefKind kind, const platform::columnar::DataType& type) {
  using platform::columnar::TypeId;
  // A Date32 column is the one case decided by the field's kind; for the rest the column's type
  // alone tells. Answering true too often costs an extra pass over that column, while answering
  // false wrongly would let an error surface after records were handed on.
  if (kind == BefKind::date && type.id() == TypeId::Date32) return false;
  return !parquet_getters_cannot_fail(type);
}

// The identifier of a row as text (empty when the cell gives none).
std::expected<std::string_view, BefReadError> parquet_pnr(const Array& column, std::int64_t row, std::string& scratch) {
  auto pnr = parquet_text_view(column, row, scratch);
  if (!pnr) return std::unexpected(BefReadError::io(pnr.error().to_string()));
  return pnr->value_or(std::string_view{});
}

std::expected<void, BefReadError> convert_parquet_field(BefRecord& rec, const BefField& field, const Array& column,
                                                        std::int64_t row) {
  // Getter errors are passed up instead of being read as no value; whether they end the read is
  // for the caller to decide, as visit does for the age cells.
  const auto fail = [](const IoError& e) { return std::unexpected(BefReadError::io(e.to_string())); };
  switch (field.kind) {
    case BefKind::id:
      break;
    case BefKind::sex: {
      auto text = parquet_get_string(column, row);
      if (!text) return fail(text.error());
      rec.*field.int_member = *text ? parse_sex_code(**text) : std::nullopt;
      break;
    }
    case BefKind::integer: {
      auto v = parquet_get_i32(column, row);
      if (!v) return fail(v.error());
      rec.*field.int_member = *v;
      break;
    }
    case BefKind::date: {
      auto v = parquet_get_date(column, row);
      if (!v) return fail(v.error());
      rec.*field.date_member = *v;
      // The getter gives no date both for a null cell and for text it cannot read, so the cell is
      // asked separately whether it held something.
      note_unreadable_date(rec, field, parquet_cell_given(column, row));
      break;
    }
    case BefKind::text: {
      auto v = parquet_get_string(column, row);
      if (!v) return fail(v.error());
      rec.*field.text_member = std::move(*v);
      break;
    }
  }
  return {};
}

// A row of a column that may come in several arrays, asked for in ascending row order.
class ChunkCursor {
 public:
  // Keeps a pointer to the column, so the vector of columns it comes from must stay alive and in
  // place while the cursor is used.
  explicit ChunkCursor(const platform::columnar::Column& column) : column_(&column) {}
  // The array holding the row and the row's position in it.
  std::pair<const Array*, std::int64_t> at(std::int64_t row) {
    while (row - start_ >= column_->chunks[chunk_].length()) start_ += column_->chunks[chunk_++].length();
    // Arrays that end before the row are passed over, empty ones included: with lengths 3, 0 and
    // 5, row 3 moves start_ to 3, skips the empty array and gives position 0 of the third. The
    // cursor cannot go back, so an earlier row would give a negative position, and a row past the
    // last array would run off the list.
    return {&column_->chunks[chunk_], row - start_};
  }

 private:
  const platform::columnar::Column* column_;
  std::size_t chunk_ = 0;
  std::int64_t start_ = 0;
};

// One Parquet file streamed row group by row group: only the identifier and age columns of
// every row are read; the other columns of a row group are read only when one of its rows is
// kept, and only kept rows are converted.
class BefParquetStream {
 public:
  static std::expected<BefParquetStream, BefReadError> open(const std::filesystem::path& path) {
    auto file = platform::parquet::FileReader::open(path);
    if (!file) return std::unexpected(BefReadError::io(file.error().to_string()));
    BefParquetStream stream(std::move(*file));
    // Names are mapped to positions once, and each field then looks up its candidates in that map.
    // When two columns share a name, the later one is used.
    const auto index = build_name_map(
        stream.file_.schema()->fields, [](const platform::columnar::Field& f) { return std::string_view(f.name); },
        DuplicateNames::last_wins);
    for (std::size_t f = 0; f < kBefFieldCount; ++f)
      stream.columns_[f] = find_first_batch_column(index, kFields[f].parquet);
    if (!stream.columns_[0]) return std::unexpected(BefReadError::missing_column("PNR"));
    return stream;
  }

  // A getter failure in a row that is read (an identifier that passes the person filter) ends
  // the read before any record is handed on: when a column's type lets its getter fail, that
  // column is checked over the whole file first.
  std::expected<void, BefReadError> check_failing_getters(const Filters& filters) {
    // Field numbers, not file positions. The identifier goes first in `wanted`, so risky[i]
    // belongs to column i + 1 of the result, and leaving that column out of `others` makes the two
    // lists line up again.
    std::vector<std::size_t> risky;
    for (std::size_t f = 1; f < kBefFieldCount; ++f) {
      if (columns_[f] && bef_getter_may_fail(kFields[f].kind, field_type(f))) risky.push_back(f);
    }
    if (risky.empty()) return {};
    std::vector<std::size_t> wanted{*columns_[0]};
    for (std::size_t f : risky) wanted.push_back(*columns_[f]);
    for (std::size_t g = 0; g < file_.num_row_groups(); ++g) {
      auto read = read_columns(g, wanted);
      if (!read) return std::unexpected(std::move(read.error()));
      ChunkCursor id((*read)[0]);
      std::vector<ChunkCursor> others;
      for (std::size_t i = 1; i < read->size(); ++i) others.emplace_back((*read)[i]);
      for (std::int64_t row = 0; row < file_.row_group_num_rows(g); ++row) {
        auto [ids, at] = id.at(row);
        auto pnr = parquet_pnr(*ids, at, scratch_);
        if (!pnr) return std::unexpected(std::move(pnr.error()));
        // Rows are not counted here because visit meets them again and counts them then. The age
        // bounds are not applied, so a cell that fails in a row of the right person ends the read
        // even if the row's age would have dropped it.
        if (!filters.id_passes(*pnr, false) || !filters.person_passes(*pnr))
          continue;
        // The probe is filled and thrown away; only the success of the conversions matters.
        BefRecord probe;
        for (std::size_t i = 0; i < risky.size(); ++i) {
          auto [cells, pos] = others[i].at(row);
          if (auto ok = convert_parquet_field(probe, kFields[risky[i]], *cells, pos); !ok) return ok;
        }
      }
    }
    return {};
  }

  std::expected<void, BefReadError> visit(const Filters& filters, const BefSink& on_record) {
    // The columns read for every row: identifier, then the age fields when the test needs them.
    std::vector<std::size_t> first{*columns_[0]};
    // Runs parallel to `first`: one holds the position in the file, the other the field number.
    // With age bounds and both age columns present it becomes 0, 2, 3. Without bounds it stays at
    // 0, and the age columns are read with the rest, for kept rows only.
    std::vector<std::size_t> first_fields{0};
    for (std::size_t f : {kAlderField, kFoedDagField}) {
      if (columns_[f] && filters.has_age_bounds()) {
        first.push_back(*columns_[f]);
        first_fields.push_back(f);
      }
    }
    std::vector<std::size_t> rest;
    std::vector<std::size_t> rest_fields;
    for (std::size_t f = 1; f < kBefFieldCount; ++f) {
      if (columns_[f] && std::find(first_fields.begin(), first_fields.end(), f) == first_fields.end()) {
        rest.push_back(*columns_[f]);
        rest_fields.push_back(f);
      }
    }

    std::vector<std::int64_t> kept_rows;
    for (std::size_t g = 0; g < file_.num_row_groups(); ++g) {
      kept_rows.clear();
      auto head = read_columns(g, first);
      if (!head) return std::unexpected(std::move(head.error()));
      {
        // These cursors end up at the end of the row group, which is why the kept rows below get
        // new ones over the same columns.
        std::vector<ChunkCursor> cursors(head->begin(), head->end());
        for (std::int64_t row = 0; row < file_.row_group_num_rows(g); ++row) {
          auto [ids, at] = cursors[0].at(row);
          auto pnr = parquet_pnr(*ids, at, scratch_);
          if (!pnr) return std::unexpected(std::move(pnr.error()));
          if (!filters.id_passes(*pnr)) continue;
          // The age test before the person lookup (see the CSV form). A cell that fails still
          // fails the read only in a row of the person filter.
          if (first.size() > 1) {
            BefRecord ages;
            // A failed conversion is held back until the person lookup has spoken. It stops the
            // loop and skips the age test, since the ages are then incomplete; a row outside the
            // person set is dropped and its error forgotten, and a row inside it returns the
            // error.
            std::expected<void, BefReadError> converted;
            for (std::size_t i = 1; i < first.size() && converted; ++i) {
              auto [cells, pos] = cursors[i].at(row);
              converted = convert_parquet_field(ages, kFields[first_fields[i]], *cells, pos);
            }
            if (converted && !filters.age_passes(ages)) continue;
            if (!filters.person_passes(*pnr)) continue;
            if (!converted) return converted;
          } else if (!filters.person_passes(*pnr)) {
            continue;
          }
          // Only the row number is kept, so the identifier and ages of a kept row are converted a
          // second time below. That costs little when few rows are kept and avoids holding
          // half-filled records.
          kept_rows.push_back(row);
        }
      }
      // Without this test the remaining columns would be read from the file for a row group that
      // delivers nothing.
      if (kept_rows.empty()) continue;
      auto tail = read_columns(g, rest);
      if (!tail) return std::unexpected(std::move(tail.error()));
      std::vector<ChunkCursor> head_cursors(head->begin(), head->end());
      std::vector<ChunkCursor> tail_cursors(tail->begin(), tail->end());
      for (const std::int64_t row : kept_rows) {
        BefRecord record;
        auto [ids, at] = head_cursors[0].at(row);
        auto pnr = parquet_pnr(*ids, at, scratch_);
        if (!pnr) return std::unexpected(std::move(pnr.error()));
        // The identifier is copied into the record before the next row reuses scratch_.
        record.PNR.assign(*pnr);
        for (std::size_t i = 1; i < first.size(); ++i) {
          auto [cells, pos] = head_cursors[i].at(row);
          if (auto ok = convert_parquet_field(record, kFields[first_fields[i]], *cells, pos); !ok) return ok;
        }
        for (std::size_t i = 0; i < rest.size(); ++i) {
          auto [cells, pos] = tail_cursors[i].at(row);
          if (auto ok = convert_parquet_field(record, kFields[rest_fields[i]], *cells, pos); !ok) return ok;
        }
        // An error from the sink ends the read at once and is returned as it is; the records
        // delivered before it stay delivered.
        if (auto delivered = on_record(std::move(record)); !delivered) return delivered;
      }
    }
    return {};
  }

  bool has_column(std::size_t f) const { return columns_[f].has_value(); }

 private:
  explicit BefParquetStream(platform::parquet::FileReader file) : file_(std::move(file)) {}

  // The field must have a column, so callers test columns_[f] first.
  const platform::columnar::DataType& field_type(std::size_t f) const {
    return file_.schema()->fields[*columns_[f]].type;
  }

  std::expected<std::vector<platform::columnar::Column>, BefReadError> read_columns(
      std::size_t group, std::span<const std::size_t> wanted) {
    auto read = file_.read_row_group_columns(group, wanted);
    if (!read) return std::unexpected(BefReadError::io(read.error().to_string()));
    return std::move(*read);
  }

  platform::parquet::FileReader file_;
  // Positions in the file's schema, indexed by field number; empty for a field without a column.
  ParquetColumns columns_{};
  std::string scratch_;
};

std::expected<void, BefReadError> for_each_bef_parquet(const std::filesystem::path& path, const Filters& filters,
                                                       const BefSink& sink) {
  auto stream = BefParquetStream::open(path);
  if (!stream) return std::unexpected(std::move(stream.error()));
  // The gaps are noted before any row is read, so they are filled in even if a later step fails.
  // The check must come before visit, because visit hands on records as it goes and cannot take
  // them back.
  filters.note_columns([&](std::size_t f) { return stream->has_column(f); });
  if (auto checked = stream->check_failing_getters(filters); !checked) return checked;
  return stream->visit(filters, sink);
}

// ---- SAS7BDAT --------------------------------------------------------------------------------

void convert_sas_field(BefRecord& rec, const BefField& field, const SasValue& value) {
  switch (field.kind) {
    // Used when a whole row is parsed without filters, by parse_bef_sas_row; the streaming read
    // sets PNR itself. A missing value becomes empty text there and no row is dropped for it.
    case BefKind::id: {
      auto text = sas_value_to_string(value);
      rec.PNR = text ? std::move(*text) : std::string();
      break;
    }
    // Sex is read as a number here, without the code parser the other two forms use.
    case BefKind::sex:
    case BefKind::integer:
      rec.*field.int_member = sas_value_to_i32_truncated(value);
      break;
    case BefKind::date:
      rec.*field.date_member = sas_value_to_date(value);
      note_unreadable_date(rec, field, sas_value_given(value));
      break;
    case BefKind::text:
      rec.*field.text_member = sas_value_to_string(value);
      break;
  }
}

std::expected<void, BefReadError> for_each_bef_sas(const std::filesystem::path& path, const Filters& filters,
                                                   const BefSink& sink) {
  auto reader = open_sas_reader(path);
  if (!reader) return std::unexpected(BefReadError::sas_at(path_text(path), std::move(reader.error())));
  auto plan = resolve_bef_sas_columns(*reader);
  if (!plan) return std::unexpected(std::move(plan.error()));
  // The plan lists only the fields found in the file, so a field number missing from it is an
  // absent column.
  filters.note_columns(
      [&](std::size_t f) { return std::find(plan->fields.begin(), plan->fields.end(), f) != plan->fields.end(); });
  auto rows = build_projection(*reader, plan->names);
  if (!rows) return std::unexpected(BefReadError::sas(std::move(rows.error())));

  std::vector<sas7bdat::SasCell> cells;
  std::string text;
  while (true) {
    auto next = rows->next_row();
    if (!next) return std::unexpected(BefReadError::sas(std::move(next.error())));
    if (!*next) return {};
    const ProjectedRow& row = **next;
    // Every planned cell is taken first, so a damaged cell fails the read whether or not the
    // row is kept; only the cells of kept rows are decoded.
    if (auto taken = take_planned_cells(row, *plan, cells); !taken) {
      return std::unexpected(BefReadError::sas(std::move(taken.error())));
    }
    // The code relies on the identifier being first in the plan, as cells[0] here and in the loops
    // from 1 below. `id` is kept in a variable because the view taken from it may refer to its
    // text.
    const SasValue id = sas7bdat::decode_cell(cells[0], *row.scratch);
    const std::optional<std::string_view> pnr = sas_value_text_view(id, text);
    if (!filters.id_passes(pnr)) continue;
    BefRecord record;
    // The age test before the person lookup (see the CSV form).
    if (filters.has_age_bounds()) {
      for (std::size_t k = 1; k < plan->size(); ++k) {
        if (is_age_field(plan->fields[k])) {
          convert_sas_field(record, kFields[plan->fields[k]], sas7bdat::decode_cell(cells[k], *row.scratch));
        }
      }
      if (!filters.age_passes(record)) continue;
    }
    if (!filters.person_passes(*pnr)) continue;
    record.PNR.assign(*pnr);
    for (std::size_t k = 1; k < plan->size(); ++k) {
      // With bounds the age fields were decoded before the test and are skipped here; without
      // bounds that step did not run, so they must be decoded now. The two conditions have to stay
      // in agreement, or an age field is lost.
      if (filters.has_age_bounds() && is_age_field(plan->fields[k])) continue;
      convert_sas_field(record, kFields[plan->fields[k]], sas7bdat::decode_cell(cells[k], *row.scratch));
    }
    if (auto delivered = sink(std::move(record)); !delivered) return delivered;
  }
}

}  // namespace

std::optional<std::size_t> find_csv_header_index(const platform::csv::Record& header, Candidates names) {
  // The order of the header decides, not the order of the names: for PNR, a header "CPR,PNR" gives
  // position 0 although "PNR" is the first candidate. Blanks around a header and ASCII case make
  // no difference.
  for (std::size_t i = 0; i < header.size(); ++i) {
    const std::string_view h = platform::text::trim(header[i]);
    for (std::string_view name : names) {
      if (platform::text::iequals_ascii(h, name)) return i;
    }
  }
  return std::nullopt;
}

std::span<const cohort_builder_common::OptionalColumn> bef_optional_columns() { return kFieldUses; }

// The field is asked for by its first SAS name, compared exactly, whichever form's names are
// wanted; an unknown name gives an empty list. "E_FAELLE_ID" with the Parquet form, for example,
// gives "SAMBO_ID" and "cohabiting_partner_id".
Candidates bef_column_names(std::string_view column, cohort_builder_common::FileForm form) {
  for (const BefField& f : kFields) {
    if (f.sas.front() != column) continue;
    switch (form) {
      case cohort_builder_common::FileForm::sas7bdat:
        return f.sas;
      case cohort_builder_common::FileForm::csv:
        return f.csv;
      case cohort_builder_common::FileForm::parquet:
        break;
    }
    return f.parquet;
  }
  return {};
}

bool bef_record_within_age_range(const BefRecord& record, std::optional<year_month_day> reference_date,
                                 std::optional<std::int32_t> min_age, std::optional<std::int32_t> max_age) noexcept {
  if (!min_age && !max_age) return true;
  std::int64_t age = 0;
  // A recorded age wins over the birth date, even when the two disagree. The birth date counts
  // only with a reference date, and a row that offers neither way to an age is kept.
  if (record.ALDER) {
    age = *record.ALDER;
  } else if (reference_date && record.FOED_DAG) {
    const year_month_day birth = *record.FOED_DAG;
    age = static_cast<int>(reference_date->year()) - static_cast<int>(birth.year());
    const unsigned rm = static_cast<unsigned>(reference_date->month());
    const unsigned bm = static_cast<unsigned>(birth.month());
    // The birthday has not yet come in the reference year. Born 2000-03-16 with reference date
    // 2020-03-15, the years give 20, the months are equal and 15 is below 16, so the age is 19;
    // one day later it is 20.
    if (rm < bm || (rm == bm && static_cast<unsigned>(reference_date->day()) < static_cast<unsigned>(birth.day())))
      --age;
  } else {
    return true;
  }
  // Both bounds are inclusive: with 18 and 25, the ages 18 and 25 are kept.
  if (min_age && age < *min_age) return false;
  if (max_age && age > *max_age) return false;
  return true;
}

std::expected<BefSasColumnPlan, BefReadError> resolve_bef_sas_columns(const SasReader& reader) {
  std::array<Candidates, kBefFieldCount> candidates;
  // Passed in field order, so the field numbers in the plan can be used directly as positions in
  // kFields.
  for (std::size_t f = 0; f < kBefFieldCount; ++f) candidates[f] = kFields[f].sas;
  auto plan = plan_sas_columns(reader, candidates);
  if (!plan) return std::unexpected(BefReadError::missing_column("PNR"));
  return std::move(*plan);
}

// Converts every planned cell without any filter. positions[k] and fields[k] describe the same
// column, and a damaged cell fails the whole row.
std::expected<BefRecord, BefReadError> parse_bef_sas_row(const BefSasColumnPlan& plan, const ProjectedRow& row) {
  BefRecord record;
  for (std::size_t k = 0; k < plan.size(); ++k) {
    auto value = decode_projected(row, plan.positions[k]);
    if (!value) return std::unexpected(BefReadError::sas(std::move(value.error())));
    convert_sas_field(record, kFields[plan.fields[k]], *value);
  }
  return record;
}

std::expected<std::uint64_t, BefReadError> for_each_bef_record(const std::filesystem::path& path,
                                                               std::optional<year_month_day> reference_date,
                                                               std::optional<std::int32_t> min_age,
                                                               std::optional<std::int32_t> max_age,
                                                               const PersonIdSet* person_filter, const BefSink& sink,
                                                               BefDroppedIds* dropped) {
  const Filters filters{reference_date, min_age, max_age, person_filter, dropped};
  std::uint64_t count = 0;
  const BefSink counting = [&](BefRecord&& r) -> std::expected<void, BefReadError> {
    auto delivered = sink(std::move(r));
    // Only records the sink accepted are counted, and the count stays at its maximum instead of
    // wrapping to 0.
    if (delivered && count != std::numeric_limits<std::uint64_t>::max()) ++count;
    return delivered;
  };
  std::expected<void, BefReadError> read;
  if (path_has_csv_extension(path)) {
    read = for_each_bef_csv(path, filters, counting);
  } else if (path_has_parquet_extension(path)) {
    read = for_each_bef_parquet(path, filters, counting);
  } else {
    // Any path without a CSV or Parquet extension is read as SAS7BDAT.
    read = for_each_bef_sas(path, filters, counting);
  }
  if (!read) return std::unexpected(std::move(read.error()));
  return count;
}

std::expected<std::vector<BefRecord>, BefReadError> read_bef_csv(platform::csv::FileSource file,
                                                                 std::optional<year_month_day> reference_date,
                                                                 std::optional<std::int32_t> min_age,
                                                                 std::optional<std::int32_t> max_age,
                                                                 const PersonIdSet* person_filter) {
  // No counters are given, so identifiers that are not person numbers are kept and column gaps are
  // not reported.
  const Filters filters{reference_date, min_age, max_age, person_filter, nullptr};
  ReportRecords in(ReadMode::strict);
  in.open(std::move(file));
  std::vector<BefRecord> records;
  const BefSink keep = [&](BefRecord&& r) -> std::expected<void, BefReadError> {
    records.push_back(std::move(r));
    return {};
  };
  // One pass is enough here: the records are collected first, and after an error they are
  // discarded, so the caller does not see part of a damaged file.
  if (auto read = visit_bef_csv(in, filters, &keep); !read) return std::unexpected(std::move(read.error()));
  return records;
}

std::expected<std::vector<BefRecord>, BefReadError> read_bef_parquet(const std::filesystem::path& path,
                                                                     std::optional<year_month_day> reference_date,
                                                                     std::optional<std::int32_t> min_age,
                                                                     std::optional<std::int32_t> max_age,
                                                                     const PersonIdSet* person_filter) {
  std::vector<BefRecord> records;
  // As in read_bef_csv, no counters are passed, with the same effect on odd identifiers.
  auto read = for_each_bef_parquet(path, Filters{reference_date, min_age, max_age, person_filter, nullptr},
                                   [&](BefRecord&& r) -> std::expected<void, BefReadError> {
                                     records.push_back(std::move(r));
                                     return {};
                                   });
  if (!read) return std::unexpected(std::move(read.error()));
  return records;
}

}  // namespace cohort_builder_ingest
