#pragma once
// Loading the hand-off tables the analysis stage works on: "component_panel.arrow" into the
// compact component panel, "cohort_analysis.arrow" into analysis cohort rows and
// "residence_periods.arrow" into residence periods, each in file order. Each table is looked for under "core" in the
// input directory, then directly in it.
#include <filesystem>
#include <string_view>

#include "pipeline_runner/services.hpp"

namespace pipeline_runner {

// The path to read: `artifact_output_path(dir, name)` if the file system has metadata for it,
// else `dir / name` if it has; else InvalidPath named by the file with the message
// "missing required analysis artifact in {dir} (checked '{first}' and '{second}')".
LoadResult<std::filesystem::path> locate_analysis_artifact(const std::filesystem::path& dir, std::string_view name);

// Reads the panel, then the cohort, then the residence periods (a row needs a person_id that is
// not blank; an absent date is an open end). Columns are found by exact name; a missing column, a column
// of another type or a null cell reads as absent. A panel row needs all five cells and a
// person_id that is not blank (kept as read, untrimmed); a cohort row needs a person_id that is
// not blank and an index_date (an absent exposed or unexposed flag reads as false). Other rows
// are skipped. A file that cannot be opened is InvalidPath named by the file with the reader's
// text; a record batch that cannot be read is an I/O error "{path}: {error}".
LoadResult<AnalysisInputs> load_analysis_inputs(const std::filesystem::path& dir);

}  // namespace pipeline_runner
