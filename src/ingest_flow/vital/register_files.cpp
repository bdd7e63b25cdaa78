/*
 * Turns the files of one register into a single vector of records, with counts of unreadable dates
 * and per-file findings beside it. Both readers are templates over a register type, which selects
 * the record type, labels, error kind and file reader at compile time. The SAS form reads files in
 * parallel into separate per-file results and merges them afterwards in list order; the CSV form
 * goes file by file, maps each row by header name and converts its text cells with the parsing
 * functions defined here. Callers in other translation units rely on the explicit instantiations
 * at the end.
 */
#include "ingest_flow/vital/register_files.hpp"

#include "cohort_builder_common/parallel_files.hpp"
#include "cohort_builder_common/trace.hpp"
#include "cohort_builder_ingest/register_errors.hpp"
#include "cohort_builder_ingest/text_cells.hpp"
#include "cohort_builder_ingest/vital_readers.hpp"
#include "platform/csv_rows/read_csv_rows.hpp"
#include "platform/files/files.hpp"
#include "platform/logging/logging.hpp"
#include "platform/text/number_text.hpp"
#include "platform/text/text.hpp"

#include <fmt/format.h>
#include "study_config/paths.hpp"

#include <filesystem>
#include <span>
#include <type_traits>
#include <utility>

namespace ingest_flow::vital {

// The CSV forms of the two registers that have one, matched by header name.
struct DodCsvRow {
  // The plain string makes this column required, while the optional members let a file without
  // those columns still be read; csv_column_gaps then reports the ones that matter.
  std::string PNR;
  std::optional<std::string> DODDATO;
  std::optional<std::int32_t> ALDER_HAEND;
  std::optional<std::string> CPRTJEK;
  std::optional<std::string> CPRTYPE;
};

struct VndsCsvRow {
  std::string PNR;
  std::optional<std::string> CPRTJEK;
  std::optional<std::string> CPRTYPE;
  std::optional<std::string> HAEND_DATO;
  std::optional<std::string> INDUD_KODE;
  // Held as text and converted later by parse_register_int, so a cell that is no number becomes an
  // absent country code.
  std::optional<std::string> INDUD_LAND;
};

}  // namespace ingest_flow::vital

namespace platform::csv_rows {

// Ties header names to row members for the CSV reader. The specialization has to stand in the
// template's own namespace and ahead of the code that instantiates the reader for this row type.
template <>
struct CsvRowDescriptor<ingest_flow::vital::DodCsvRow> {
  using R = ingest_flow::vital::DodCsvRow;
  static constexpr std::string_view type_name = "ingest_flow::vital::dod::DodCsvRow";
  static constexpr auto columns =
      std::tuple{column("PNR", &R::PNR), column("DODDATO", &R::DODDATO), column("ALDER_HAEND", &R::ALDER_HAEND),
                 column("CPRTJEK", &R::CPRTJEK), column("CPRTYPE", &R::CPRTYPE)};
};

template <>
struct CsvRowDescriptor<ingest_flow::vital::VndsCsvRow> {
  using R = ingest_flow::vital::VndsCsvRow;
  static constexpr std::string_view type_name = "ingest_flow::vital::vnds::VndsCsvRow";
  static constexpr auto columns = std::tuple{column("PNR", &R::PNR),
                                             column("CPRTJEK", &R::CPRTJEK),
                                             column("CPRTYPE", &R::CPRTYPE),
                                             column("HAEND_DATO", &R::HAEND_DATO),
                                             column("INDUD_KODE", &R::INDUD_KODE),
                                             column("INDUD_LAND", &R::INDUD_LAND)};
};

}  // namespace platform::csv_rows

namespace ingest_flow::vital {

namespace {

namespace fs = std::filesystem;
namespace logging = platform::logging;

constexpr std::string_view kTarget = "ingest_flow::vital";

// The level is tested first so that the field list is not built when INFO is off for the target.
void log_file_event(std::string_view target, std::string message, const std::string& file) {
  if (!logging::enabled(logging::Level::Info, target)) return;
  logging::event(logging::Level::Info, target, message, {{"file", file}});
}

// A failure of the CSV form says so: the register's kind would call it a SAS7BDAT failure.
template <class Register>
RegisterLoadError csv_failure(std::string text) {
  return RegisterLoadError::io_other(fmt::format("failed to read {} CSV: {}", Register::label, text));
}

std::vector<std::string> base_roots(const PipelineConfig& config) {
  return study_config::collect_base_roots(config.base_path, config.base_paths);
}

// Each branch returns a different record type, so the auto return type can be deduced only because
// if constexpr discards the other branches. The static_assert in the last branch turns a register
// without a reader into a compile error instead of reading it as VNDS.
template <class Register>
auto read_sas_file(const fs::path& path, const PersonIdSet* person_filter, std::uint64_t* invalid_dates,
                   cohort_builder_common::FileChecks* checks) {
  namespace cbi = cohort_builder_ingest;
  if constexpr (std::is_same_v<Register, DodRegisterFiles>) {
    return cbi::read_dod_sas(path, person_filter, invalid_dates, checks);
  } else if constexpr (std::is_same_v<Register, DodsaarsRegisterFiles>) {
    return cbi::read_dodsaars_sas(path, person_filter, invalid_dates, checks);
  } else if constexpr (std::is_same_v<Register, DodsaasgRegisterFiles>) {
    return cbi::read_dodsaasg_sas(path, person_filter, invalid_dates, checks);
  } else {
    static_assert(std::is_same_v<Register, VndsRegisterFiles>);
    return cbi::read_vnds_sas(path, person_filter, invalid_dates, checks);
  }
}

// The columns of a CSV file's header that the steps' results depend on and the file lacks.
template <class Register>
std::vector<cohort_builder_common::ColumnGap> csv_column_gaps(const platform::csv::Record& header) {
  // The gap rules ask about columns through this predicate, so they need to know nothing of the
  // CSV header type. It refers to `header` and must not outlive this call.
  const auto has = [&](std::string_view name) { return platform::csv_rows::header_has(header, name); };
  if constexpr (std::is_same_v<Register, DodRegisterFiles>) {
    return cohort_builder_ingest::dod_column_gaps(has);
  } else {
    static_assert(std::is_same_v<Register, VndsRegisterFiles>);
    return cohort_builder_ingest::vnds_column_gaps(has);
  }
}

// One warning per file whose date cells held something that is no date.
template <class Register>
void warn_invalid_dates(std::string_view file, std::uint64_t invalid_dates) {
  if (invalid_dates == 0) return;
  logging::warn(kTarget, "{} file {}: {} date value(s) that are no date were read as missing (invalid_date)",
                Register::label, file, invalid_dates);
}

// A date cell of the CSV form; text that is given but no date adds one to `invalid_dates`.
std::optional<std::chrono::year_month_day> csv_date(const std::optional<std::string>& text,
                                                    std::uint64_t& invalid_dates) {
  // The view looks into `text`, which outlives the call, so no copy of the cell is made.
  auto date = parse_register_date(text ? std::optional<std::string_view>(*text) : std::nullopt);
  // Blank cells count as missing, not as invalid: "20.05.2019" adds one, while two spaces or an
  // absent cell add nothing.
  if (!date && text && !platform::text::trim(*text).empty()) ++invalid_dates;
  return date;
}

// CSV register instances: the CSV row, its conversion and the texts of its log events.
template <class Register>
struct CsvForm;

// The specializations give read_register_csv_files its row type, log texts and conversion. A
// register without one does not compile there, which limits the CSV form to DOD and VNDS.
template <>
struct CsvForm<DodRegisterFiles> {
  using Row = DodCsvRow;
  static constexpr std::string_view target = "ingest_flow::vital::dod";
  static constexpr std::string_view skip_message = "Skipped DOD CSV files outside study year range";
  static constexpr std::string_view read_message = "Reading DOD CSV file";
  static DodRecord record(DodCsvRow&& row, std::uint64_t& invalid_dates) {
    DodRecord r;
    // The identifier is moved over untrimmed, in the same spelling that the person filter was
    // asked about.
    r.person_id = std::move(row.PNR);
    r.death_date = csv_date(row.DODDATO, invalid_dates);
    r.age_at_death = row.ALDER_HAEND;
    r.cpr_check = retained_text(std::move(row.CPRTJEK));
    r.cpr_type = retained_text(std::move(row.CPRTYPE));
    return r;
  }
};

template <>
struct CsvForm<VndsRegisterFiles> {
  using Row = VndsCsvRow;
  static constexpr std::string_view target = "ingest_flow::vital::vnds";
  static constexpr std::string_view skip_message = "Skipped VNDS CSV files outside study year range";
  static constexpr std::string_view read_message = "Reading VNDS CSV file";
  static VndsRecord record(VndsCsvRow&& row, std::uint64_t& invalid_dates) {
    VndsRecord r;
    r.person_id = std::move(row.PNR);
    r.event_date = csv_date(row.HAEND_DATO, invalid_dates);
    r.event_code = retained_text(std::move(row.INDUD_KODE));
    // Parsed from the cell while the row still owns it; text that is no 32-bit number gives no
    // code and is not counted among the invalid dates.
    r.country_code = parse_register_int(row.INDUD_LAND);
    r.cpr_check = retained_text(std::move(row.CPRTJEK));
    r.cpr_type = retained_text(std::move(row.CPRTYPE));
    return r;
  }
};

// Digits only, at most `max` of them, as a number; none for an empty or longer run.
std::optional<unsigned> digit_run(std::string_view text, std::size_t min, std::size_t max) {
  // The length check also rules out overflow: the longest run asked for here has 8 digits, and
  // 99999999 fits an unsigned of 32 bits. Callers pass a `min` of at least 1, since with 0 an
  // empty text would come out as the number 0.
  if (text.size() < min || text.size() > max) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value;
}

}  // namespace

std::optional<std::chrono::year_month_day> parse_register_date(std::optional<std::string_view> text) noexcept {
  if (!text) return std::nullopt;
  const std::string_view t = platform::text::trim(*text);
  if (t.empty()) return std::nullopt;
  // A dash anywhere commits the text to the dashed form, with no fallback to eight digits. For
  // "2019-5-3" the dashes are at 4 and 6, which gives the parts "2019", "5" and "3". A third dash
  // lands in the day part and fails as a non-digit or by length.
  if (const auto first = t.find('-'); first != std::string_view::npos) {
    const auto second = t.find('-', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    const auto y = digit_run(t.substr(0, first), 4, 4);
    const auto m = digit_run(t.substr(first + 1, second - first - 1), 1, 2);
    const auto d = digit_run(t.substr(second + 1), 1, 2);
    if (!y || !m || !d) return std::nullopt;
    return cohort_builder_ingest::make_date(*y, *m, *d);
  }
  // Exactly eight digits are split by division: 20190503 gives 20190503 / 10000 = 2019, 201905 %
  // 100 = 5 and 20190503 % 100 = 3.
  const auto all = digit_run(t, 8, 8);
  if (!all) return std::nullopt;
  return cohort_builder_ingest::make_date(*all / 10000, *all / 100 % 100, *all % 100);
}

std::optional<std::int32_t> parse_register_int(std::optional<std::string_view> text) noexcept {
  if (!text) return std::nullopt;
  std::string_view t = platform::text::trim(*text);
  bool negative = false;
  // One sign at most is taken off; in "+-5" the second sign is left over and fails the digit test,
  // as does a space after the sign.
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  // Ten digits are enough for the 32-bit range and keep the sum far inside 64 bits. Leading zeros
  // count towards the ten, so an eleven-digit "00000000012" gives no value. A lone sign is empty
  // by now and is turned down too.
  if (t.empty() || t.size() > 10) return std::nullopt;
  std::int64_t value = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  // Negated before the range check because the range is not symmetric: -2147483648 is accepted,
  // 2147483648 is not.
  if (negative) value = -value;
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

// Trimming serves the test alone: " A " comes back with its spaces, "  " comes back as none.
std::optional<std::string> retained_text(std::optional<std::string> text) {
  if (!text || platform::text::trim(*text).empty()) return std::nullopt;
  return text;
}

template <class Register>
RegisterRecords<Register> read_register_files_parallel(const PipelineConfig& config, std::string_view path_spec,
                                                       const PersonIdSet* person_filter, std::uint64_t* invalid_dates,
                                                       cohort_builder_common::InputFileCounts* file_counts) {
  using Record = typename Register::Record;
  const std::vector<std::string> roots = base_roots(config);
  // Files of other forms the pattern matches are passed over, as the validation said.
  auto files = study_config::resolve_input_files(Register::label, roots, path_spec, study_config::kSasForm);
  if (!files) return std::unexpected(RegisterLoadError::io_other(files.error().text));

  // The span carries the number of files as the step's size, and each file read advances it by
  // one. The `entered` guard has to be a named local: as a temporary it would end at once, and the
  // reads and the merge would run outside the span.
  const logging::Span span = cohort_builder_common::step_span(Register::files_key, files->size());
  const auto entered = span.enter();
  const std::string message = "Reading " + std::string(Register::label) + " file";
  // Each task fills a result of its own, so the counters need no locking and can be matched to
  // their file after the parallel part.
  struct FileRecords {
    std::vector<Record> records;
    std::uint64_t invalid_dates = 0;
    cohort_builder_common::FileChecks checks;
  };
  auto per_file = cohort_builder_common::read_files_in_parallel(
      std::span<const std::string>(*files),
      [&](const std::string& file) -> std::expected<FileRecords, RegisterLoadError> {
        log_file_event(kTarget, message, file);
        FileRecords read;
        auto records = read_sas_file<Register>(fs::path(file), person_filter, &read.invalid_dates, &read.checks);
        if (!records) {
          // The file's name is put into the text here because the error is passed on without its
          // index in the list.
          return std::unexpected(RegisterLoadError::with_text(
              Register::error_kind, cohort_builder_ingest::in_file(file, records.error().to_string())));
        }
        cohort_builder_common::advance_step_progress(span, 1);
        read.records = std::move(*records);
        return read;
      });
  // One failed file fails the call; records of files that were read are dropped, and the caller's
  // counters are left as they were.
  if (!per_file) return std::unexpected(std::move(per_file.error()));

  std::size_t total = 0;
  std::uint64_t invalid = 0;
  // Stands in when the caller passes no counts: record_file_checks takes a reference, and it must
  // still run for its warnings.
  cohort_builder_common::InputFileCounts unkept;
  // Runs after the parallel part so that warnings and counts follow the file list and not the
  // order in which tasks finish. Index i names the same file in both vectors.
  for (std::size_t i = 0; i < per_file->size(); ++i) {
    const FileRecords& read = (*per_file)[i];
    total += read.records.size();
    invalid += read.invalid_dates;
    // In file order. A SAS7BDAT file without rows is no finding of its own here (a small
    // delivery's cause-of-death register may hold none); what a file with rows lost is.
    warn_invalid_dates<Register>((*files)[i], read.invalid_dates);
    if (read.checks.records > 0) {
      cohort_builder_common::record_file_checks(kTarget, Register::source, Register::label,
                                                platform::files::path_text(fs::path((*files)[i])), read.checks,
                                                file_counts != nullptr ? *file_counts : unkept);
    }
  }
  // Assigned, not added, and only on success. A caller that sums over several registers has to
  // keep its own total, as read_cause_register does.
  if (invalid_dates != nullptr) *invalid_dates = invalid;
  std::vector<Record> out;
  // The total is known from the loop above, so the vector is allocated once and the records are
  // moved into it, not copied.
  out.reserve(total);
  for (auto& read : *per_file) std::move(read.records.begin(), read.records.end(), std::back_inserter(out));
  return out;
}

template <class Register>
RegisterRecords<Register> read_register_csv_files(const PipelineConfig& config, std::string_view path_spec,
                                                  const PersonIdSet* person_filter, std::uint64_t* invalid_dates,
                                                  cohort_builder_common::InputFileCounts* file_counts) {
  using Form = CsvForm<Register>;
  using Record = typename Register::Record;
  const std::vector<std::string> roots = base_roots(config);
  auto expanded = study_config::resolve_input_files(Register::label, roots, path_spec, study_config::kCsvForm);
  if (!expanded) return std::unexpected(RegisterLoadError::io_other(expanded.error().text));
  // This form narrows the list by the study's data years before a file is opened; the SAS form
  // reads what the pattern resolves to.
  auto kept = study_config::filter_files_by_year_range(std::move(*expanded), config.study.data_start_year,
                                                       config.study.data_end_year);
  if (kept.dropped > 0 && logging::enabled(logging::Level::Info, Form::target)) {
    logging::event(logging::Level::Info, Form::target, Form::skip_message, {{"skipped", std::to_string(kept.dropped)}});
  }

  std::vector<Record> out;
  std::uint64_t invalid = 0;
  cohort_builder_common::InputFileCounts unkept;
  for (const std::string& file : kept.files) {
    log_file_event(Form::target, std::string(Form::read_message), file);
    // Tested before the CSV reader gets the file, so that a file of zero bytes fails with its own
    // text, unlike a file with just a header, which passes as empty.
    if (auto empty = cohort_builder_common::zero_byte_file_text(fs::path(file))) {
      return std::unexpected(csv_failure<Register>(std::move(*empty)));
    }
    std::uint64_t file_invalid = 0;
    cohort_builder_common::FileChecks checks;
    // The header callback notes missing columns and the row callback filters and converts. Rows go
    // straight into `out`, so the file is not held as a second vector of rows.
    auto read = platform::csv_rows::visit_report_rows<typename Form::Row>(
        fs::path(file), platform::csv_rows::ReadMode::strict,
        [&](const platform::csv::Record& header) { checks.column_gaps = csv_column_gaps<Register>(header); },
        [&](typename Form::Row&& row) {
          // Counted ahead of both filters, so zero means that the file had no rows at all and not
          // that its rows were dropped.
          ++checks.records;
          // Comes before the person filter; otherwise a blank identifier would be dropped as a
          // person outside the filter and be absent from the missing_person count.
          if (platform::text::trim(row.PNR).empty()) {
            ++checks.missing_person;
            return;
          }
          // Rows of other persons leave before conversion, so their bad dates do not enter the
          // invalid count. With a null filter all persons are kept.
          if (person_filter != nullptr && !person_filter->contains(std::string_view(row.PNR))) return;
          out.push_back(Form::record(std::move(row), file_invalid));
        });
    // Rows of this file may already be in `out`; returning the error discards them together with
    // those of earlier files.
    if (!read) {
      return std::unexpected(
          csv_failure<Register>(platform::files::path_text(fs::path(file)) + ": " + read.error().to_string()));
    }
    warn_invalid_dates<Register>(file, file_invalid);
    invalid += file_invalid;
    // Called for files without records as well, since a file with just a header is a finding in
    // this form; the SAS form skips that case.
    cohort_builder_common::record_file_checks(Form::target, Register::source, Register::label,
                                              platform::files::path_text(fs::path(file)), checks,
                                              file_counts != nullptr ? *file_counts : unkept);
  }
  if (invalid_dates != nullptr) *invalid_dates = invalid;
  return out;
}

// The template bodies are in this source file, so other units can link only to the instantiations
// listed here. A new register needs its line here, a branch in read_sas_file and, for CSV, a
// CsvForm and a branch in csv_column_gaps.
template RegisterRecords<DodRegisterFiles> read_register_files_parallel<DodRegisterFiles>(
    const PipelineConfig&, std::string_view, const PersonIdSet*, std::uint64_t*,
    cohort_builder_common::InputFileCounts*);
template RegisterRecords<DodsaarsRegisterFiles> read_register_files_parallel<DodsaarsRegisterFiles>(
    const PipelineConfig&, std::string_view, const PersonIdSet*, std::uint64_t*,
    cohort_builder_common::InputFileCounts*);
template RegisterRecords<DodsaasgRegisterFiles> read_register_files_parallel<DodsaasgRegisterFiles>(
    const PipelineConfig&, std::string_view, const PersonIdSet*, std::uint64_t*,
    cohort_builder_common::InputFileCounts*);
template RegisterRecords<VndsRegisterFiles> read_register_files_parallel<VndsRegisterFiles>(
    const PipelineConfig&, std::string_view, const PersonIdSet*, std::uint64_t*,
    cohort_builder_common::InputFileCounts*);
template RegisterRecords<DodRegisterFiles> read_register_csv_files<DodRegisterFiles>(
    const PipelineConfig&, std::string_view, const PersonIdSet*, std::uint64_t*,
    cohort_builder_common::InputFileCounts*);
template RegisterRecords<VndsRegisterFiles> read_register_csv_files<VndsRegisterFiles>(
    const PipelineConfig&, std::string_view, const PersonIdSet*, std::uint64_t*,
    cohort_builder_common::InputFileCounts*);

}  // namespace ingest_flow::vital
