/*
 * Reads one DIAGNOSER and DIAGNOSE file pair into a single row list by describing each file with a
 * constant layout, so that one SAS7BDAT loop and one Parquet loop serve both. A row passes the key
 * check, then the blank-code check, and only then has its remaining cells turned into texts by
 * make_row. Positions in a layout's required list are used throughout: the resolved columns come
 * back in that order, so the same number finds a name, a column and a cell. The two single-file
 * Parquet readers share the Parquet loop but keep blank codes and discard the counts.
 */
#include "cohort_builder_ingest/lpr_io/lpr3_diagnoses.hpp"

#include "platform/text/text.hpp"

#include <fmt/format.h>

#include <tuple>

namespace cohort_builder_ingest {

using platform::columnar::RecordBatch;

namespace {

// Which required column fills which field (positions in the required list).
struct DiagnosisLayout {
  std::string_view label;
  std::span<const std::string_view> required;
  std::string_view source_table;
  // This and the positions below index `required`, so reordering a column list means changing the
  // layout's numbers as well.
  std::size_t code;
  std::optional<std::size_t> detail_1;
  // An empty slot leaves the row's field absent; the column is not looked for.
  std::optional<std::size_t> detail_2;
  std::optional<std::size_t> detail_3;
  std::size_t later_disproved;
};

// The contact key must stay first, since both readers take position 0 as the key without asking
// the layout. The last two columns fill no field, yet a file without them is still refused.
constexpr std::string_view kDiagnoserColumns[] = {"DW_EK_KONTAKT",       "DIAGNOSEKODE",           "DIAGNOSETYPE",
                                                  "DIAGNOSETYPE_TEKST",  "LPRINDBERETNINGSSYSTEM", "SENERE_AFKRAEFTET",
                                                  "DIAGNOSEKODE_PARENT", "DIAGNOSETYPE_PARENT"};
constexpr std::string_view kDiagnoseColumns[] = {
    "DW_EK_KONTAKT", "DIAG_KODE", "DIAG_KODE_TYPE", "DIAG_PARENT_KODE", "DIAG_PARENT_KODE_TYPE", "SENERE_AFKRAEFTET"};

const DiagnosisLayout kDiagnoser{"LPR3_DIAGNOSER", kDiagnoserColumns, "DIAGNOSER", 1, 2, 3, 4, 5};
// The positions are not in ascending order here: detail_1 takes position 3 (DIAG_PARENT_KODE) and
// detail_3 takes position 2 (DIAG_KODE_TYPE). Position 4 is required but fills no field.
const DiagnosisLayout kDiagnose{"LPR3_DIAGNOSE", kDiagnoseColumns, "DIAGNOSE", 1, 3, std::nullopt, 2, 5};

// Every row is counted; one with a blank contact key links to no contact: counted, and dropped
// with the key set (without one the row is returned as read, its key empty). One whose key the
// scope lacks is filtered or, linking to no contact read, counted as lost.
bool counted_and_kept(const LprKeyScope& keys, std::string_view key, cohort_builder_common::FileChecks& counted) {
  ++counted.records;
  // Trimmed for the test only: a key of spaces counts as blank, while a kept row stores its key as
  // read.
  if (platform::text::trim(key).empty()) {
    ++counted.missing_key;
    if (keys.kept != nullptr) return false;
  }
  return keys.keeps(key, counted.unlinked_key);
}

// Rows read through read_lpr3_diagnoses drop a blank code (no diagnosis), counted; the readers of
// one whole Parquet file keep every row.
enum class BlankCodes : std::uint8_t { dropped, kept };

// Rows with a blank code, when they are dropped: counted.
bool dropped_for_code(std::optional<std::string_view> code, BlankCodes blank_codes,
                      cohort_builder_common::FileChecks& counted) {
  // A missing cell and a text of only blanks are treated alike.
  if (blank_codes == BlankCodes::kept || !platform::text::trim(code.value_or(std::string_view{})).empty()) {
    return false;
  }
  ++counted.missing_value;
  return true;
}

// Builds a row from the cell texts in required-list order (get(i) gives the i-th text).
template <class Get>
LprResult<Lpr3DiagnosisRow> make_row(const DiagnosisLayout& layout, std::string contact_id, Get&& get) {
  Lpr3DiagnosisRow row;
  row.contact_id = std::move(contact_id);
  row.source_table = std::string(layout.source_table);
  // An error from get ends the whole read through the callers, so a cell that cannot be read never
  // yields a partly filled row.
  auto code = get(layout.code);
  if (!code) return std::unexpected(std::move(code.error()));
  // A missing code becomes the empty text, whereas the missing details below stay absent.
  row.diagnosis_code = std::move(*code).value_or(std::string{});
  // Pairs each slot with the field it fills, so one loop covers both layouts. later_disproved has
  // a plain position and is wrapped in an optional only to give all four pairs the same type.
  for (auto [slot, member] :
       {std::pair{layout.detail_1, &Lpr3DiagnosisRow::detail_1},
        std::pair{layout.detail_2, &Lpr3DiagnosisRow::detail_2},
        std::pair{layout.detail_3, &Lpr3DiagnosisRow::detail_3},
        std::pair{std::optional<std::size_t>(layout.later_disproved), &Lpr3DiagnosisRow::later_disproved}}) {
    if (!slot) continue;
    auto text = get(*slot);
    if (!text) return std::unexpected(std::move(text.error()));
    row.*member = std::move(*text);
  }
  return row;
}

// Blank codes are always dropped in this form, which is why there is no BlankCodes parameter as in
// read_parquet.
LprResult<void> read_sas(const std::filesystem::path& path, const DiagnosisLayout& layout, const LprKeyScope& keys,
                         std::vector<Lpr3DiagnosisRow>& rows, cohort_builder_common::FileChecks& counted) {
  auto file = open_lpr_sas_file(path);
  if (!file) return std::unexpected(std::move(file.error()));
  auto columns = resolve_lpr_sas_columns(file->names, layout.required, layout.label);
  if (!columns) return std::unexpected(std::move(columns.error()));
  // Two separate cells, because the key's view is still needed for make_row after the code has
  // been read.
  LprTextCell key;
  LprTextCell code;
  return for_each_lpr_sas_row(
      file->reader, *columns, layout.label, [&](std::span<const sas7bdat::SasCell> cells) -> LprResult<void> {
        const std::string_view k = key.read_or_empty(cells[0]);
        // Returning success without storing anything skips the row; an error would end the file.
        if (!counted_and_kept(keys, k, counted)) return {};
        // The key is tested first, so a row rejected for its key never adds to missing_value, even
        // if its code is blank too.
        if (dropped_for_code(code.read(cells[layout.code]), BlankCodes::dropped, counted)) return {};
        auto row = make_row(layout, std::string(k), [&](std::size_t i) {
          return LprResult<std::optional<std::string>>(sas_value_to_string(sas7bdat::decode_cell(cells[i])));
        });
        if (!row) return std::unexpected(std::move(row.error()));
        rows.push_back(std::move(*row));
        return {};
      });
}

// Same steps as read_sas, but errors can also come from single cells, and the caller chooses what
// happens to blank codes.
LprResult<void> read_parquet(const std::filesystem::path& path, const DiagnosisLayout& layout, const LprKeyScope& keys,
                             BlankCodes blank_codes, std::vector<Lpr3DiagnosisRow>& rows,
                             cohort_builder_common::FileChecks& counted) {
  auto file = LprParquetFile::open(path);
  if (!file) return std::unexpected(std::move(file.error()));
  auto columns = resolve_lpr_parquet_columns(file->column_index(), layout.required, layout.label);
  if (!columns) return std::unexpected(std::move(columns.error()));
  // One buffer per text: with a shared one, reading the code could overwrite the key that `k`
  // still views.
  std::string key_scratch;
  std::string code_scratch;
  return file->for_each_batch([&](const RecordBatch& batch) -> LprResult<void> {
    for (std::int64_t r = 0; r < batch.num_rows; ++r) {
      auto key = lpr_text_view_cell(batch, r, (*columns)[0], key_scratch);
      if (!key) return std::unexpected(std::move(key.error()));
      const std::string_view k = key->value_or(std::string_view{});
      if (!counted_and_kept(keys, k, counted)) continue;
      auto code = lpr_text_view_cell(batch, r, (*columns)[layout.code], code_scratch);
      if (!code) return std::unexpected(std::move(code.error()));
      if (dropped_for_code(*code, blank_codes, counted)) continue;
      auto row = make_row(layout, std::string(k),
                          [&](std::size_t i) { return lpr_optional_string_cell(batch, r, (*columns)[i]); });
      if (!row) return std::unexpected(std::move(row.error()));
      rows.push_back(std::move(*row));
    }
    return {};
  });
}

LprResult<std::vector<Lpr3DiagnosisRow>> read_all_parquet(const std::filesystem::path& path,
                                                          const DiagnosisLayout& layout) {
  std::vector<Lpr3DiagnosisRow> rows;
  cohort_builder_common::FileChecks counted;
  // The empty scope carries no key set, and the counts are local because these readers have no way
  // to report them.
  if (auto read = read_parquet(path, layout, {}, BlankCodes::kept, rows, counted); !read) {
    return std::unexpected(std::move(read.error()));
  }
  return rows;
}

}  // namespace

LprResult<std::vector<Lpr3DiagnosisRow>> read_lpr3_diagnoser_parquet(const std::filesystem::path& path) {
  return read_all_parquet(path, kDiagnoser);
}

LprResult<std::vector<Lpr3DiagnosisRow>> read_lpr3_diagnose_parquet(const std::filesystem::path& path) {
  return read_all_parquet(path, kDiagnose);
}

LprResult<std::vector<Lpr3DiagnosisRow>> read_lpr3_diagnoses(const std::filesystem::path& diagnoser,
                                                             const std::filesystem::path& diagnose,
                                                             const LprKeyScope& contact_keys,
                                                             Lpr3DiagnosisChecks* checks) {
  // The format is judged from the path alone, which lets a mixed pair fail before a file is
  // opened.
  const bool parquet = path_has_parquet_extension(diagnoser);
  if (parquet != path_has_parquet_extension(diagnose)) {
    return std::unexpected(LprReaderError::io(fmt::format(
        "mixed LPR3 diagnosis file formats are not supported: {} and {}", path_text(diagnoser), path_text(diagnose))));
  }
  // The key filter is applied while reading: rows of other contacts are never stored.
  std::vector<Lpr3DiagnosisRow> rows;
  Lpr3DiagnosisChecks counted;
  // Both files append to the same `rows`, so this order puts the DIAGNOSER rows first.
  for (const auto& [path, layout, file_checks] : {std::tuple{&diagnoser, &kDiagnoser, &counted.diagnoser},
                                                  std::tuple{&diagnose, &kDiagnose, &counted.diagnose}}) {
    file_checks->key_column = "DW_EK_KONTAKT";
    file_checks->linked_to = "contact";
    // Taken from the layout so that the reported name follows the column read: position 1 is
    // DIAGNOSEKODE in one file and DIAG_KODE in the other.
    file_checks->value_column = layout->required[layout->code];
    auto read = parquet ? read_parquet(*path, *layout, contact_keys, BlankCodes::dropped, rows, *file_checks)
                        : read_sas(*path, *layout, contact_keys, rows, *file_checks);
    // A failure in the second file also discards the rows of the first.
    if (!read) return std::unexpected(std::move(read.error()));
  }
  // Written only on success; after an error the caller's checks are unchanged.
  if (checks != nullptr) *checks = std::move(counted);
  return rows;
}

}  // namespace cohort_builder_ingest
