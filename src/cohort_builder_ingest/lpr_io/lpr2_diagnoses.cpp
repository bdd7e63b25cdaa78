/*
 * Reads the diagnosis rows of one file, SAS7BDAT or Parquet by the path's extension, into a list
 * of Lpr2DiagnosisRow. Both readers first find their columns, then pass each row through the same
 * two tests, kept_recnum and then blank_code, and build a row from what is left. Counts gather in
 * a local FileChecks that is given to the caller after the last row, so a failed read returns its
 * error and leaves the caller's checks as they were. The RECNUM walk at the end has no such tests
 * or counts and hands each key to a callback.
 */
#include "cohort_builder_ingest/lpr_io/lpr2_diagnoses.hpp"

#include "platform/text/text.hpp"

namespace cohort_builder_ingest {

using namespace std::chrono;
using platform::columnar::RecordBatch;

namespace {

// The order matters: read_sas takes its cells by position, RECNUM as cells[0] through
// LEVERANCEDATO as cells[3].
constexpr std::string_view kRequired[] = {"RECNUM", "C_DIAG", "C_DIAGTYPE", "LEVERANCEDATO"};
constexpr std::string_view kRecnumCandidates[] = {"RECNUM", "recnum"};
constexpr std::string_view kCodeCandidates[] = {"C_DIAG", "diagnosis_code"};
constexpr std::string_view kTypeCandidates[] = {"C_DIAGTYPE", "diagnosis_type"};
constexpr std::string_view kSubtypeCandidates[] = {"C_TILDIAG", "diagnosis_subtype"};
// D_INDDTO comes last, so the admission date is used just when neither diagnosis date column is
// present.
constexpr std::string_view kDateCandidates[] = {"LEVERANCEDATO", "diagnosis_date", "D_INDDTO"};
constexpr std::string_view kParquetLabel = "LPR2_DIAG(PARQUET)";

namespace cbc = cohort_builder_common;

// The optional columns by the register's names: SAS7BDAT files need every one but C_TILDIAG.
constexpr std::string_view kUnread = "read by no step: the SCD classification reads the code and its date";
constexpr cbc::OptionalColumn kSasUses[] = {cbc::unused("C_TILDIAG", kUnread)};
constexpr cbc::OptionalColumn kParquetUses[] = {
    cbc::unused("C_DIAGTYPE", kUnread),
    cbc::unused("C_TILDIAG", kUnread),
    cbc::feeds("LEVERANCEDATO", "no diagnosis dates, so each diagnosis is dated by its admission"),
};

// The last return serves LEVERANCEDATO. A further entry in kParquetUses needs its own branch here,
// or its presence would be judged by the date columns.
Candidates parquet_candidates(std::string_view column) {
  if (column == "C_DIAGTYPE") return kTypeCandidates;
  if (column == "C_TILDIAG") return kSubtypeCandidates;
  return kDateCandidates;
}

// Counts the row; true when it is kept for its RECNUM. A blank one links to no stay; one the
// scope lacks is filtered or, linking to no admission read, counted as lost.
bool kept_recnum(std::string_view recnum, const LprKeyScope& scope, cbc::FileChecks& counted) {
  // Counted before either test, so records includes the dropped rows: of 5 rows in scope, one with
  // a blank RECNUM and one with a blank code, records is 5 and 3 rows are returned.
  ++counted.records;
  if (platform::text::trim(recnum).empty()) {
    ++counted.missing_key;
    return false;
  }
  return scope.keeps(recnum, counted.unlinked_key);
}

// A blank code is no diagnosis: dropped and counted, in both forms alike.
bool blank_code(std::string_view code, cbc::FileChecks& counted) {
  // Runs after kept_recnum, so a row with both RECNUM and code blank counts once, under
  // missing_key.
  if (!platform::text::trim(code).empty()) return false;
  ++counted.missing_value;
  return true;
}

cbc::FileChecks diagnosis_checks() {
  cbc::FileChecks counted;
  counted.key_column = "RECNUM";
  counted.linked_to = "admission";
  counted.value_column = "C_DIAG";
  return counted;
}

// Called once the whole file has been read. A null pointer means the caller wants no counts.
void hand_over(cbc::FileChecks&& counted, cbc::FileChecks* checks) {
  if (checks != nullptr) *checks = std::move(counted);
}

std::string sas_label(const std::filesystem::path& path) { return "LPR2_DIAG (" + path_text(path) + ")"; }

LprResult<std::vector<Lpr2DiagnosisRow>> read_sas(const std::filesystem::path& path, const LprKeyScope& recnums,
                                                  cbc::FileChecks* checks) {
  auto file = open_lpr_sas_file(path);
  if (!file) return std::unexpected(std::move(file.error()));
  const std::string label = sas_label(path);
  auto columns = resolve_lpr_sas_columns(file->names, kRequired, label);
  if (!columns) return std::unexpected(std::move(columns.error()));
  const auto subtype_at = file->names.find("C_TILDIAG");
  const bool has_subtype = subtype_at != file->names.end();
  // The subtype index goes behind the four required ones, which makes its cell the fifth,
  // cells[4]; the row step checks that a fifth cell exists before it reads it.
  if (has_subtype) push_unique_index(*columns, subtype_at->second);
  cbc::FileChecks counted = diagnosis_checks();
  // The lambda can ignore the column name because kSasUses has C_TILDIAG as its one entry.
  counted.column_gaps = cbc::optional_column_gaps(kSasUses, [&](std::string_view) { return has_subtype; });
  std::vector<Lpr2DiagnosisRow> rows;
  // The RECNUM view is still needed after the code has been read, so each column has its own cell
  // object; both are reused from row to row.
  LprTextCell recnum;
  LprTextCell code;
  auto read = for_each_lpr_sas_row(
      file->reader, *columns, label, [&](std::span<const sas7bdat::SasCell> cells) -> LprResult<void> {
        const std::string_view key = recnum.read_or_empty(cells[0]);
        if (!kept_recnum(key, recnums, counted)) return {};
        const std::string_view diagnosis = code.read_or_empty(cells[1]);
        if (blank_code(diagnosis, counted)) return {};
        Lpr2DiagnosisRow row;
        row.recnum = std::string(key);
        row.diagnosis_code = std::string(diagnosis);
        row.diagnosis_type = sas_value_to_string(sas7bdat::decode_cell(cells[2]));
        row.diagnosis_date = sas_value_to_date(sas7bdat::decode_cell(cells[3]));
        if (has_subtype && cells.size() > 4) {
          row.diagnosis_subtype = sas_value_to_string(sas7bdat::decode_cell(cells[4]));
        }
        rows.push_back(std::move(row));
        return {};
      });
  if (!read) return std::unexpected(std::move(read.error()));
  hand_over(std::move(counted), checks);
  return rows;
}

// The error names the first candidate alone: a file with neither RECNUM nor recnum is reported as
// lacking RECNUM.
LprResult<std::size_t> required_field(const ColumnNameMap& index, Candidates candidates, std::string_view label) {
  if (auto at = find_first_candidate(index, candidates)) return *at;
  return std::unexpected(LprReaderError::missing_columns(std::string(label), {std::string(candidates.front())}));
}

LprResult<std::vector<Lpr2DiagnosisRow>> read_parquet(const std::filesystem::path& path, const LprKeyScope& recnums,
                                                      cbc::FileChecks* checks) {
  auto file = LprParquetFile::open(path);
  if (!file) return std::unexpected(std::move(file.error()));
  const ColumnNameMap& names = file->column_index();
  auto recnum_at = required_field(names, kRecnumCandidates, kParquetLabel);
  if (!recnum_at) return std::unexpected(std::move(recnum_at.error()));
  auto code_at = required_field(names, kCodeCandidates, kParquetLabel);
  if (!code_at) return std::unexpected(std::move(code_at.error()));
  // These three may be absent without an error. An absent column stays nullopt here and shows up
  // in column_gaps instead.
  const auto type_at = find_first_candidate(names, kTypeCandidates);
  const auto subtype_at = find_first_candidate(names, kSubtypeCandidates);
  const auto date_at = find_first_candidate(names, kDateCandidates);
  cbc::FileChecks counted = diagnosis_checks();
  counted.column_gaps = cbc::optional_column_gaps(kParquetUses, [&](std::string_view column) {
    return find_first_candidate(names, parquet_candidates(column)).has_value();
  });
  std::vector<Lpr2DiagnosisRow> rows;
  std::string recnum_scratch;
  std::string code_scratch;
  auto read = file->for_each_batch([&](const RecordBatch& batch) -> LprResult<void> {
    for (std::int64_t r = 0; r < batch.num_rows; ++r) {
      // An error in one cell ends the whole read, and the rows gathered so far are discarded with
      // it.
      auto key = lpr_text_view_cell(batch, r, *recnum_at, recnum_scratch);
      if (!key) return std::unexpected(std::move(key.error()));
      const std::string_view recnum = key->value_or(std::string_view{});
      if (!kept_recnum(recnum, recnums, counted)) continue;
      auto code = lpr_text_view_cell(batch, r, *code_at, code_scratch);
      if (!code) return std::unexpected(std::move(code.error()));
      if (blank_code(code->value_or(std::string_view{}), counted)) continue;
      // The double dereference relies on blank_code: a missing cell was turned into empty text
      // there and skipped, so the code holds a value here.
      Lpr2DiagnosisRow row{std::string(recnum), std::string(**code), {}, {}, {}};
      // The remaining cells are decoded for kept rows alone, so a bad date in a row outside the
      // scope does not fail the file.
      auto type = lpr_optional_string_cell(batch, r, type_at);
      if (!type) return std::unexpected(std::move(type.error()));
      auto subtype = lpr_optional_string_cell(batch, r, subtype_at);
      if (!subtype) return std::unexpected(std::move(subtype.error()));
      auto date = lpr_optional_date_cell(batch, r, date_at);
      if (!date) return std::unexpected(std::move(date.error()));
      row.diagnosis_type = std::move(*type);
      row.diagnosis_subtype = std::move(*subtype);
      row.diagnosis_date = *date;
      rows.push_back(std::move(row));
    }
    return {};
  });
  if (!read) return std::unexpected(std::move(read.error()));
  hand_over(std::move(counted), checks);
  return rows;
}

}  // namespace

LprResult<std::vector<Lpr2DiagnosisRow>> read_lpr2_diagnoses(const std::filesystem::path& path,
                                                             const LprKeyScope& recnums,
                                                             cohort_builder_common::FileChecks* checks) {
  // The extension alone decides, without a look at the content; a path without the Parquet one is
  // opened as SAS7BDAT.
  return path_has_parquet_extension(path) ? read_parquet(path, recnums, checks) : read_sas(path, recnums, checks);
}

std::span<const cohort_builder_common::OptionalColumn> lpr2_diagnosis_optional_columns(bool parquet) {
  // The arrays differ in length, so both branches are turned into the same span type first. They
  // have static storage, so the span stays valid after the call.
  return parquet ? std::span<const cohort_builder_common::OptionalColumn>(kParquetUses)
                 : std::span<const cohort_builder_common::OptionalColumn>(kSasUses);
}

// Calls visit while the file is being read, so an error partway comes after earlier keys have
// already been visited.
LprResult<void> for_each_lpr2_diagnosis_recnum(const std::filesystem::path& path,
                                               const std::function<void(std::string_view)>& visit) {
  const std::string label = sas_label(path);
  if (path_has_parquet_extension(path)) {
    auto file = LprParquetFile::open(path);
    if (!file) return std::unexpected(std::move(file.error()));
    auto at = require_lpr_column(file->column_index(), label, "RECNUM");
    if (!at) return std::unexpected(std::move(at.error()));
    std::string scratch;
    return file->for_each_batch([&](const RecordBatch& batch) -> LprResult<void> {
      for (std::int64_t r = 0; r < batch.num_rows; ++r) {
        auto key = lpr_text_view_cell(batch, r, *at, scratch);
        if (!key) return std::unexpected(std::move(key.error()));
        // The text may lie in the scratch buffer that the next row reuses, so a visitor that wants
        // to keep it must copy it.
        visit(key->value_or(std::string_view{}));
      }
      return {};
    });
  }
  auto file = open_lpr_sas_file(path);
  if (!file) return std::unexpected(std::move(file.error()));
  auto at = require_lpr_column(file->names, label, "RECNUM");
  if (!at) return std::unexpected(std::move(at.error()));
  // With a single column asked for, its cell is cells[0] wherever the column stands in the file.
  const std::size_t columns[] = {*at};
  LprTextCell recnum;
  return for_each_lpr_sas_row(file->reader, columns, label,
                              [&](std::span<const sas7bdat::SasCell> cells) -> LprResult<void> {
                                visit(recnum.read_or_empty(cells[0]));
                                return {};
                              });
}

LprResult<std::vector<std::string>> read_lpr2_diagnosis_recnums(const std::filesystem::path& path) {
  std::vector<std::string> out;
  // Copies each key, since the view is good for the call alone. On an error the partly filled list
  // is dropped.
  auto read = for_each_lpr2_diagnosis_recnum(path, [&](std::string_view key) { out.emplace_back(key); });
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

}  // namespace cohort_builder_ingest
