#pragma once
// The descriptive plots: runs the external Typst compiler (`typst` on PATH) on a template the
// user supplies, handing it the descriptive cost tables and the matching love-plot table as
// named inputs. The system draws nothing itself; this finds the input tables, checks the ones
// the template's kind needs, creates the PDF's folder and starts the compiler without a shell.
#include "study_config/config.hpp"
#include "study_config/register_load_error.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pipeline_runner {

// What to do when an input table the template needs is missing. A stage that writes those
// tables fails; a stage that never writes them (no analysis driver ran) skips the plots with a
// warning naming the missing inputs, so that enabling the plots does not break that stage.
enum class TypstMissingInputs : std::uint8_t { fail, skip_with_warning };

// The input path: the configured text or the default relative path; an absolute path as it is;
// else under output_dir, or, for a path under "core", "exports", "optional", "diagnostics" or
// "supplemental", the first existing of its "default" and "profiles" alternatives; else the
// (missing) path under output_dir.
std::filesystem::path resolve_typst_input(const std::optional<std::string>& configured,
                                          const std::filesystem::path& output_dir, std::string_view default_relative);

// One resolved compiler run.
struct TypstPlan {
  std::filesystem::path output;
  std::vector<std::pair<std::string, std::filesystem::path>> inputs;  // the seven tables, in order
  std::vector<std::string> args;                                      // after the program name "typst"
  // The message and the missing input paths when a template check fails.
  std::optional<std::string> check_failure;
  std::vector<std::filesystem::path> missing;
};

// Nothing when [report.typst] is absent or not enabled. The arguments: "compile", the template,
// the PDF, "--input name=path" for the seven tables (an empty path for a default table that does
// not exist), "--input cohort=...", "--input year=...", "--input min_cell_count=..." (the
// release screening's), then "--root" and one "--font-path" per folder. The root is root_dir as
// configured when the template and every input passed lie in it, else the nearest folder that
// holds them all (absolute); the input paths are relative to that root.
std::optional<TypstPlan> plan_typst_plots(const study_config::PipelineConfig& config,
                                          const std::filesystem::path& output_dir);

// A plot request that can never render: a descriptive template with "csv" missing from
// report.formats, so that the tables it reads are never written, and no table of its named in
// report.typst.inputs instead. "invalid config for report.formats: ..."; nothing otherwise.
std::optional<std::string> typst_formats_problem(const study_config::PipelineConfig& config);

// Plans, checks, creates the PDF's folder and runs `typst compile ...`, waiting for it.
// Failures (I/O kind): a failed template check (with the fail policy), the compiler not
// starting, and "typst compile failed with status: {exit status}".
std::expected<void, study_config::RegisterLoadError> render_typst_plots(
    const study_config::PipelineConfig& config, const std::filesystem::path& output_dir,
    TypstMissingInputs missing_inputs = TypstMissingInputs::fail);

}  // namespace pipeline_runner
