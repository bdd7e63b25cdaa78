#pragma once
// Checks of register rows that do not stop a run, counted per file: rows dropped for a blank person
// number ("missing_person"), a blank record key ("missing_{key column}": a record number, a contact
// key, a year, a lookup code), a record key that links to no record read ("unlinked_{key column}":
// a diagnosis whose stay or contact is nowhere), a blank value the row is nothing without
// ("missing_{value column}": a diagnosis code) or an invalid value ("invalid_person_id",
// "invalid_date"), rows kept
// but flagged ("negative_amount"), files with no record ("empty_file"), and the columns a step's
// results depend on that a file lacks ("fallback_column_{column}" where the reader took another
// column in its place, "missing_column_{column}" where it went without). Every reader fills one
// FileChecks per file while it streams the rows (plain counters, no allocation per row; the
// column gaps once, when it resolves the columns) and hands it to record_file_checks, which turns
// them into QC rows (source, key, count, file) and logs one warning naming the file for the rows
// and one for the columns. A file of zero bytes is no register file at all: readers refuse it
// with zero_byte_file_text.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cohort_builder_common {

// One QC row of a file: (source, key, count, file).
struct InputFileCount {
  std::string source;
  std::string key;
  std::uint64_t count = 0;
  std::string file;
  bool operator==(const InputFileCount&) const = default;
};
using InputFileCounts = std::vector<InputFileCount>;

// A column that a step's results depend on and a file lacks. With `instead`, the reader took that
// column in its place (a fallback the register allows); without, the column's field is absent in
// every row of the file. `loses` says what the step's results lack for it.
struct ColumnGap {
  std::string column;   // the register's name of the column ("CPR_BARN", "ATC")
  std::string instead;  // the column read in its place ("CPR_MODER"); empty: none
  std::string loses;    // "the ATC levels and distinct ATC counts"
  // "fallback_column_{column}" or "missing_column_{column}", the column ASCII lower-cased.
  std::string key() const;
  bool operator==(const ColumnGap&) const = default;
};

struct FileChecks {
  std::uint64_t records = 0;            // every record the file holds, before any filter
  std::uint64_t invalid_person_id = 0;  // dropped: a person number that is not 10 digits
  std::uint64_t invalid_date = 0;       // dropped: a date that does not parse or lies after the last year
  std::uint64_t negative_amount = 0;    // kept: returns and corrections are real
  std::uint64_t missing_person = 0;     // dropped: a blank person number
  std::vector<ColumnGap> column_gaps = {};  // in the register's column order; not added up by +=
  std::uint64_t missing_key = 0;            // dropped: a blank record key, the column key_column
  std::string_view key_column = {};         // the register's name of that column ("RECNUM"); static text
  std::uint64_t unlinked_key = 0;           // dropped: a key_column value that no `linked_to` read has
  std::string_view linked_to = {};          // what the key links to ("admission"); static text
  std::uint64_t missing_value = 0;          // dropped: a blank value_column
  std::string_view value_column = {};       // the register's name of that column ("C_DIAG"); static text
  FileChecks& operator+=(const FileChecks& other) noexcept;
  // True when a row was dropped for any of the reasons above.
  bool dropped_rows() const noexcept;
};

// Ten ASCII digits once trimmed; a blank number is "missing", not invalid, and is not tested here.
bool is_person_number(std::string_view text) noexcept;

// The year after which a dated row of the delivery is invalid: the last year of the files read.
// None: no such bound.
struct DateBound {
  std::optional<std::int32_t> last_year;
  bool after(std::int32_t year) const noexcept { return last_year && year > *last_year; }
};

// "{file}: the file is empty (0 bytes); a register file has at least a header" when the file at
// `path` has zero bytes; none otherwise (also when its size cannot be read: the open then fails by
// itself).
std::optional<std::string> zero_byte_file_text(const std::filesystem::path& path);

// Appends the file's QC rows (empty_file = 1 for a file without records; for the others the
// non-zero counts, the blank keys as "missing_{key_column}" ASCII lower-cased and worded "N row(s)
// dropped for a blank {key_column}", the keys that link to nothing as "unlinked_{key_column}"
// ("N row(s) dropped for a {key_column} that links to no {linked_to} read"), the blank values as
// "missing_{value_column}", then one row of 1 per column gap) to `out` and logs a warning
// naming the file for the counts when there is any, and one naming the file and the columns for the gaps:
// "{label} file {file} lacks columns its results depend on: no {column}, {instead} read in its
// place: {loses} ({key}); no {column}: {loses} ({key})". `label` names the register in the
// warnings ("LMDB", "hospital drugs", ...), `source` in the QC rows.
void record_file_checks(std::string_view target, std::string_view source, std::string_view label,
                        std::string_view file, const FileChecks& checks, InputFileCounts& out);

// A configured path of an optional source that names no file: the source is skipped, never "ok".
// Logs one warning naming the path and appends the source's QC status row (source, "status",
// "skipped"), carried as a count of 0 whose label is the status.
void record_unmatched_source(std::string_view target, std::string_view source, std::string_view label,
                             std::string_view pattern, InputFileCounts& out);

}  // namespace cohort_builder_common
