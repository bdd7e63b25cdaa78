/*
 * Builds the pipeline's run report as Markdown and writes it to the output directory. The text
 * grows in one string, section by section: first from the request, then from the run summary, the
 * product and ATC lists, the model fit file and the plots on disk. Sections without data are left
 * out. A failure while collecting the summary or reading the fits ends the build, and the writer
 * then returns that error before it touches the target. Finished text passes through the
 * blank-line clean-up just before it is written.
 */
#include "pipeline_runner/run_report/report_md.hpp"

#include <algorithm>
#include <numeric>
#include <system_error>

#include <fmt/format.h>

#include "artifact_registry/artifact_registry.hpp"
#include "pipeline_runner/run_report/strobe.hpp"
#include "platform/csv_rows/read_csv_rows.hpp"
#include "platform/files/files.hpp"
#include "platform/text/text.hpp"

namespace pipeline_runner::run_report {

namespace artifact_names = artifact_registry::names;
namespace {

namespace fs = std::filesystem;
using study_config::RegisterLoadError;

// The error_code overload keeps the file system check from throwing; a path that can't be examined
// counts as absent.
bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) && !ec;
}

// Puts the message together as operation, path and detail, for example "failed to read <path>:
// <detail>".
RegisterLoadError report_io_error(std::string_view operation, const fs::path& path, std::string_view detail) {
  return RegisterLoadError::io_other(fmt::format("{} {}: {}", operation, platform::files::path_text(path), detail));
}

// The cross-validated rows of "model_fit_components.csv", lowest RMSE first (stable); nothing
// when the file is absent or an earlier run left it. A file of this run that does not read is an
// error.
std::expected<std::vector<study_reporting::ModelComponentFitRow>, RegisterLoadError> cv_component_fits(
    const fs::path& output_dir) {
  const fs::path path = artifact_registry::artifact_output_path(output_dir, artifact_names::kModelFitComponentsCsv);
  if (!path_exists(path)) return std::vector<study_reporting::ModelComponentFitRow>{};
  const auto manifest = read_stage_manifests(output_dir);
  // The file's age is checked before its content, so a leftover from an earlier run can't fail the
  // report by being unreadable. Without a manifest there is no start time to pass on.
  if (!written_since(path, manifest ? manifest->started_unix_seconds : std::nullopt)) {
    return std::vector<study_reporting::ModelComponentFitRow>{};
  }
  auto rows = platform::csv_rows::read_report_rows_strict<study_reporting::ModelComponentFitRow>(path);
  if (!rows) return std::unexpected(report_io_error("failed to read", path, rows.error().to_string()));
  std::vector<study_reporting::ModelComponentFitRow> cv;
  for (auto& r : *rows) {
    // Rows are moved out of the list just read, so it must not be used after this loop.
    if (r.source == "cv") cv.push_back(std::move(r));
  }
  std::stable_sort(cv.begin(), cv.end(), [](const auto& a, const auto& b) { return a.rmse < b.rmse; });
  return cv;
}

}  // namespace

std::expected<std::string, RegisterLoadError> build_report_md(
    const fs::path& output_dir, const ReportMdRequest& request,
    const std::optional<std::vector<HospitalDrugProductSummary>>& top_products,
    const std::optional<std::vector<HospitalDrugAtcSummary>>& top_atc_codes) {
  std::string out = "# Varnak Pipeline Report\n\n";
  out += fmt::format("Study: {}\n\n", request.study_name);
  out += fmt::format("- Source mode: `{}`\n", request.source_mode);
  out += fmt::format("- Profile ID: `{}`\n\n", request.profile_id);

  // Collected before any section is written, because both the censoring lines and the STROBE
  // section draw on it.
  auto summary = collect_run_summary(output_dir, request.profile_id);
  if (!summary) return std::unexpected(std::move(summary.error()));

  out += "## Pipeline Snapshot\n\n";
  if (const auto& p = request.population) {
    // The 64-bit start value sets the type of the sum; a plain 0 would add up in int. Tables are
    // added without removing people who appear in several: counts of 100 and 120 are reported as 2
    // tables with a total of 220.
    const std::uint64_t total = std::accumulate(p->unique_persons.begin(), p->unique_persons.end(), std::uint64_t{0});
    out += fmt::format("- Population tables: {} (total unique-person counts across tables: {})\n",
                       p->unique_persons.size(), total);
  }
  if (request.cohort_base) out += fmt::format("- Cohort base rows: {}\n", request.cohort_base->rows);
  if (request.scd) {
    out +=
        fmt::format("- SCD diagnosed people: {} (total diagnoses: {})\n", request.scd->people, request.scd->diagnoses);
  }
  if (request.cohort_analysis) out += fmt::format("- Cohort analysis rows: {}\n", request.cohort_analysis->rows);
  if (request.cohort) {
    out += fmt::format("- Cohort table rows: {} (eligible rows: {})\n", request.cohort->rows,
                       request.cohort->eligible_rows);
  }
  // The censoring table's rows are each censored from their own index date; the analysis cohort
  // censors a child by its last snapshot, so a child who left and came back is not censored there.
  // Both are named for what they count.
  if (const auto& c = request.censoring) {
    out += fmt::format(
        "- Censoring rows of cohort_censoring.csv (each row from its own index date): total={} eligible={} death={} "
        "emigration={}\n",
        c->total, c->eligible, c->death, c->emigration);
    // The second line appears only when the summary's censoring counts are marked as coming from
    // the analysis cohort, since its wording names that cohort's file.
    if (const auto& a = summary->censoring; a && a->analysis_cohort) {
      out += fmt::format(
          "- Censoring in the analysis cohort (cohort_analysis.arrow, each child by its last snapshot): rows={} "
          "eligible={} death={} emigration={}\n",
          a->rows, a->eligible, a->deaths, a->emigrations);
    }
  }
  if (request.analysis) {
    out += fmt::format("- Analysis dataset rows: {} (matched component rows: {})\n", request.analysis->dataset_rows,
                       request.analysis->matched_component_rows);
  }
  if (request.models) out += fmt::format("- Model-ready rows: {}\n", request.models->model_ready_rows);
  if (request.model_fit) {
    out += fmt::format("- Model fit rows used: {} / {}\n", request.model_fit->rows_used, request.model_fit->input_rows);
  }
  if (request.descriptive) out += fmt::format("- Descriptive rows: {}\n", request.descriptive->rows);
  if (request.qc) out += fmt::format("- QC rows: {}\n", request.qc->rows);
  out += "\n";

  write_strobe_section(out, request, *summary);

  if (const auto& h = request.hospital_drugs) {
    out += "## Hospital Drugs\n\n";
    out += fmt::format("- Total records: {}\n- Missing person id: {}\n- Missing dates: {}\n- Person-years: {}\n\n",
                       h->total_records, h->missing_person_id, h->missing_dates, h->person_years);
  }
  // A list that is absent and one that is empty are treated alike: no heading and no table.
  if (top_products && !top_products->empty()) {
    out += "### Top hospital drug products by cost\n\n";
    out += "| Rank | Product code | ATC | Name | Total cost | Share |\n";
    out += "| --- | --- | --- | --- | --- | --- |\n";
    // The rank is just the position in the list. Nothing is sorted here, so the caller must pass
    // the products with the highest cost first; entries after the tenth are not shown.
    for (std::size_t i = 0; i < top_products->size() && i < 10; ++i) {
      const auto& p = (*top_products)[i];
      // The share arrives as a fraction and is shown as a percentage: 0.1234 becomes 12.34%. A
      // product without an ATC code or name gets an empty cell, which keeps the columns aligned.
      out += fmt::format("| {} | {} | {} | {} | {} | {}% |\n", i + 1, p.product_code, p.atc.value_or(""),
                         p.name.value_or(""), fixed(p.total_cost, 2), fixed(p.share_of_total * 100.0, 2));
    }
    out += "\n";
  }
  if (top_atc_codes && !top_atc_codes->empty()) {
    out += "### Top hospital drug ATC codes by cost\n\n";
    out += "| Rank | ATC | Total cost | Share |\n";
    out += "| --- | --- | --- | --- |\n";
    // The same rule as for products: the incoming order gives the rank, and ten rows at most are
    // shown.
    for (std::size_t i = 0; i < top_atc_codes->size() && i < 10; ++i) {
      const auto& a = (*top_atc_codes)[i];
      out += fmt::format("| {} | {} | {} | {}% |\n", i + 1, a.atc_code, fixed(a.total_cost, 2),
                         fixed(a.share_of_total * 100.0, 2));
    }
    out += "\n";
  }

  // An empty result only drops the section, while a read error gives up the whole report.
  auto fits = cv_component_fits(output_dir);
  if (!fits) return std::unexpected(std::move(fits.error()));
  if (!fits->empty()) {
    out += "## Per-component model fit summary\n\n";
    out += "| Rank | Component | Model | RMSE | MAE | RMSLE | R2 |\n";
    out += "| --- | --- | --- | --- | --- | --- | --- |\n";
    // The fits come sorted by RMSE across all components together, so these ten are the lowest
    // overall and a component may be missing or appear more than once.
    for (std::size_t i = 0; i < fits->size() && i < 10; ++i) {
      const auto& f = (*fits)[i];
      out += fmt::format("| {} | {} | {} | {} | {} | {} | {} |\n", i + 1, f.component, f.model, fixed(f.rmse, 3),
                         fixed(f.mae, 3), fixed(f.rmsle, 3), fixed(f.r2, 3));
    }
    out += "\n";
  }

  for (std::string_view plot : {artifact_names::kDescriptivePlotsPdf, artifact_names::kDescriptivePlotsSvg,
                                artifact_names::kDescriptivePlotsPng}) {
    // Both names are mapped to their layout path before comparing, so an output listed by its bare
    // name and one listed by its relative path can both match.
    const std::string placed = artifact_registry::layout_relative_path(plot);
    const bool this_run = std::ranges::any_of(
        request.outputs, [&](const std::string& f) { return artifact_registry::layout_relative_path(f) == placed; });
    // The plot must be listed among the request's outputs and also exist on disk. Existence alone
    // would let a plot from an earlier run into this report.
    if (this_run && path_exists(artifact_registry::artifact_output_path(output_dir, plot))) {
      out += fmt::format("## Descriptive plots\n\n- Generated plots: `{}`\n\n", plot);
      // One plot file is enough; the order of the loop prefers PDF, then SVG, then PNG.
      break;
    }
  }
  return out;
}

// Tidies blank lines after Markdown tables and turns CRLF line ends into LF. It splits the text
// into views, picks the lines to keep and joins them again. Blank lines elsewhere stay as they
// are, and so does everything between code fences apart from the line ends.
std::string normalize_report_blank_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const bool last = end == std::string_view::npos;
    // A last line without a newline runs to the end of the text, and the step past it then ends
    // the loop. Text that does end in a newline yields no extra empty line.
    if (last) end = text.size();
    std::string_view l = text.substr(start, end - start);
    if (!last && !l.empty() && l.back() == '\r') l.remove_suffix(1);
    lines.push_back(l);
    start = end + 1;
  }
  std::vector<std::string_view> kept;
  kept.reserve(lines.size());
  bool in_fence = false, table = false, pending = false;
  for (std::string_view l : lines) {
    const std::string_view t = platform::text::trim(l);
    // Each fence line switches between inside and outside. The test comes first so that a closing
    // fence is recognised while inside a block.
    if (t.starts_with("```")) {
      in_fence = !in_fence;
      kept.push_back(l);
      table = pending = false;
    } else if (in_fence) {
      kept.push_back(l);
    } else if (t.empty()) {
      if (table) {
        // A blank line after a table row is only remembered, since what follows decides whether it
        // is needed. If the text ends there, it is dropped.
        pending = true;
      } else {
        kept.push_back(l);
      }
    } else {
      // However many blank lines followed the table, one is put back: a table row, two blank lines
      // and a paragraph become the row, one blank line and the paragraph.
      if (table && pending) kept.push_back({});
      pending = false;
      kept.push_back(l);
      // Tested on the trimmed line, so an indented row still counts as part of a table.
      table = t.starts_with("|");
    }
  }
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i) out += '\n';
    out += kept[i];
  }
  // Joining puts newlines only between lines, so the final one has to be restored when the input
  // had it.
  if (text.ends_with('\n')) out += '\n';
  return out;
}

// The report is built completely before any directory or file is made, so a failed build leaves
// the output directory's report as it was.
std::expected<void, RegisterLoadError> write_report_md(
    const fs::path& output_dir, const ReportMdRequest& request,
    const std::optional<std::vector<HospitalDrugProductSummary>>& top_products,
    const std::optional<std::vector<HospitalDrugAtcSummary>>& top_atc_codes) {
  auto text = build_report_md(output_dir, request, top_products, top_atc_codes);
  if (!text) return std::unexpected(std::move(text.error()));
  const fs::path target = artifact_registry::artifact_output_path(output_dir, artifact_names::kReportMd);
  // The report's layout path may lie in a subdirectory that does not exist yet, so its parents are
  // made before the write.
  if (auto made = platform::files::create_parent_dirs(target); !made) {
    return std::unexpected(
        RegisterLoadError::on_file(platform::files::FileOperation::create, target.parent_path(), made.error()));
  }
  // Through a temporary file renamed over the target: a failed write leaves the last report whole.
  if (auto written = platform::files::write_atomic(target, normalize_report_blank_lines(*text)); !written) {
    return std::unexpected(RegisterLoadError::on_file(platform::files::FileOperation::write, target, written.error()));
  }
  return {};
}

}  // namespace pipeline_runner::run_report
