#pragma once
// What the hospital-contact steps share: the reader error as a step error, the year-filtered
// file lists and the per-file logging of the register reads.
#include "cohort_builder_common/input_checks.hpp"
#include "cohort_builder_ingest/lpr_io/lpr_reader_error.hpp"
#include "study_config/config.hpp"
#include "study_config/paths.hpp"
#include "study_config/register_load_error.hpp"

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ingest_flow::lpr {

using cohort_builder_ingest::LprReaderError;
using study_config::FileList;
using study_config::RegisterLoadError;
using study_config::YearWindow;

template <class T>
using StepResult = std::expected<T, RegisterLoadError>;

inline constexpr std::string_view kLprLogTarget = "ingest_flow::lpr";

// The LPR variant ("failed to read LPR SAS7BDAT: {}") carrying the reader error's display text,
// naming the file it read ("{file}: {text}", or for an LPR3 pair "{file} and {other}: {text}")
// unless the text names one of them already.
RegisterLoadError lpr_reader_error_text(const LprReaderError& error, const std::string& file,
                                        const std::string& other = {});

// The I/O variant carrying a file-resolution failure, or a failure given as text.
RegisterLoadError lpr_io_error(std::string text);

// The files of a path list (resolve_input_files under the label), less those whose name
// carries a year outside the window; the number left out is logged at INFO as `message` with
// the field `skipped`. A resolution failure is the I/O variant.
StepResult<FileList> resolve_year_filtered_files(std::string_view label, std::span<const std::string> roots,
                                                 std::string_view spec, const YearWindow& window,
                                                 std::string_view skip_message);

// The INFO event `message` with one field per (name, value) pair.
void log_lpr_event(std::string_view message, std::vector<std::pair<std::string, std::string>> fields);

// True when the text is blank after trimming.
bool blank_spec(std::string_view spec) noexcept;

// The QC source of the hospital-contact files' own rows ("lpr").
inline constexpr std::string_view kLprQcSource = "lpr";

// What one hospital-contact file lost: rows dropped for a blank person number, a blank record
// key, a record key that links to nothing read or a blank code, and the optional columns it
// lacks, each warned naming the file ("{label} file {file}: N row(s) dropped for a blank person
// number (missing_person)", "... for a blank RECNUM (missing_recnum)", "... for a RECNUM that
// links to no admission read (unlinked_recnum)", "{label} file {file} lacks columns ...") with
// its QC rows in `out`; nothing when the file lost nothing. The readers do not count a file's
// rows: one that lost something is never reported as empty.
void record_lpr_file_checks(std::string_view label, const std::string& file, cohort_builder_common::FileChecks checks,
                            cohort_builder_common::InputFileCounts& out, std::string_view source = kLprQcSource);

}  // namespace ingest_flow::lpr
