/*
 * Builds yearly primary-sector usage per person from up to three sources and publishes it as Arrow
 * tables and panel rows. For each source, resolve_primary_sector_files reads the files in parallel
 * into ordered runs and merges them; build_primary_sector_usage then layers the sources into one
 * main list. The merges walk their inputs head by head, so they depend on lists ordered as
 * compare_keys orders them. The sources are layered in a fixed order, sssy, sysi, ssko, because a
 * source that only fills gaps must see the right gaps. Outputs are made side by side at the end,
 * and their errors are looked at after all have finished.
 */
#include "ingest_flow/costs/primary_sector.hpp"

#include "artifact_registry/artifact_registry.hpp"
#include "cohort_builder_common/input_checks.hpp"
#include "cohort_builder_common/parallel_files.hpp"
#include "cohort_builder_common/trace.hpp"
#include "platform/logging/logging.hpp"
#include "platform/text/text.hpp"
#include "study_config/paths.hpp"
#include "study_reporting/arrow/tables.hpp"

#include <fmt/format.h>
#include <tbb/parallel_invoke.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>

namespace ingest_flow::costs {

namespace {

constexpr std::string_view kTarget = "ingest_flow::costs::primary_sector";
constexpr std::string_view kUsageFile = "primary_sector_usage.arrow";
constexpr std::string_view kSskoFile = "primary_sector_ssko_usage.arrow";

// <0, 0, >0 by person (byte order), then year.
int compare_keys(const PrimarySectorUsageRow& a, const PrimarySectorUsageRow& b) {
  if (int c = a.person_id.compare(b.person_id); c != 0) return c;
  return a.year < b.year ? -1 : a.year > b.year ? 1 : 0;
}

// Leaves person and year alone, so callers must first make sure that both rows have the same key.
void add_values(PrimarySectorUsageRow& into, const PrimarySectorUsageRow& row) {
  into.contacts += row.contacts;
  into.services += row.services;
}

// The runs (each ordered) merged into one ordered list; a key's rows are added in run order, the
// first one taken as it is.
std::vector<PrimarySectorUsageRow> merge_runs(std::vector<std::vector<PrimarySectorUsageRow>>& runs) {
  // An upper bound for the output, since rows that share a key collapse into one.
  std::size_t total = 0;
  for (const auto& run : runs) total += run.size();
  std::vector<PrimarySectorUsageRow> out;
  out.reserve(total);
  // Per run, the position of its next unmerged row; a run is used up when this equals its size.
  std::vector<std::size_t> head(runs.size(), 0);
  for (;;) {
    const PrimarySectorUsageRow* least = nullptr;
    for (std::size_t r = 0; r < runs.size(); ++r) {
      if (head[r] < runs[r].size() && (least == nullptr || compare_keys(runs[r][head[r]], *least) < 0)) {
        least = &runs[r][head[r]];
      }
    }
    if (least == nullptr) break;
    // The key is copied because the loop below moves the row that `least` points to, which would
    // leave its person text unusable for comparing with later runs.
    const PrimarySectorUsageRow key{least->person_id, 0.0, 0.0, least->year};
    bool first = true;
    for (std::size_t r = 0; r < runs.size(); ++r) {
      // A run gives at most one row per round, so a key must be unique within its run; a repeat
      // would come out as a second row. If run A holds p1/2019 with 3 contacts and p1/2020 with 1,
      // and run B holds p1/2019 with 2, the output is p1/2019 with 5 and p1/2020 with 1.
      if (head[r] == runs[r].size() || compare_keys(runs[r][head[r]], key) != 0) continue;
      if (first) {
        out.push_back(std::move(runs[r][head[r]]));
        first = false;
      } else {
        add_values(out.back(), runs[r][head[r]]);
      }
      ++head[r];
    }
  }
  // Its rows have been moved from or added up by now, so the runs are emptied and not left half
  // usable.
  runs.clear();
  return out;
}

// main and rows (both ordered) into one ordered list: a person-year in both is added (add) or
// keeps main's values (fill only); returns the number of rows taken from `rows` as new.
std::uint64_t merge_ordered(std::vector<PrimarySectorUsageRow>& main, const std::vector<PrimarySectorUsageRow>& rows,
                            bool add) {
  std::vector<PrimarySectorUsageRow> out;
  out.reserve(main.size() + rows.size());
  std::uint64_t inserted = 0;
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < main.size() || j < rows.size()) {
    // A used-up list counts as having the larger key, so the other one drains without a separate
    // loop. Take main with p1/2019 at 4 contacts, and rows with p1/2019 at 2 and p1/2020 at 1:
    // adding gives 6 and 1, filling gives 4 and 1, and both return 1.
    const int c = i == main.size() ? 1 : j == rows.size() ? -1 : compare_keys(main[i], rows[j]);
    if (c < 0) {
      out.push_back(std::move(main[i++]));
    } else if (c > 0) {
      // Copied, not moved: the caller keeps `rows`, and the ssko list is still needed for its own
      // table.
      out.push_back(rows[j++]);
      ++inserted;
    } else {
      out.push_back(std::move(main[i++]));
      if (add) add_values(out.back(), rows[j]);
      ++j;
    }
  }
  // Replaced only at the end, because the loop moves rows out of the old list while reading it.
  main = std::move(out);
  return inserted;
}

// An absent path and one of nothing but whitespace both mean that the source is not configured.
bool blank(const std::optional<std::string>& text) { return !text || platform::text::trim(*text).empty(); }

}  // namespace

void merge_primary_sector_rows(std::vector<PrimarySectorUsageRow>& main,
                               const std::vector<PrimarySectorUsageRow>& rows) {
  merge_ordered(main, rows, true);
}

void proxy_primary_sector_rows(ComponentPanel& panel, const std::vector<PrimarySectorUsageRow>& rows, double w_contacts,
                               double w_services) {
  for (const PrimarySectorUsageRow& row : rows) {
    // The services product is rounded first, then the contacts product is added with one rounding.
    // 10 contacts at weight 2 and 4 services at weight 5 give 20 + 20 = 40.
    const double value = std::fma(row.contacts, w_contacts, row.services * w_services);
    panel.push(row.person_id, row.year, "proxy_primary_sector", "proxy_index", value);
    panel.push(row.person_id, row.year, "proxy_primary_sector", "proxy_cost", value);
  }
}

// Listing comes first, then the year filter, then the parallel read, then the merge. A source
// without files to read gives an empty result, not an error, while a failed listing or read fails
// the whole source.
std::expected<PrimarySectorSourceResult, RegisterLoadError> resolve_primary_sector_files(
    const PrimarySectorSource& source) {
  const std::vector<std::string> roots =
      study_config::collect_base_roots(source.config->base_path, source.config->base_paths);
  const bool csv = source.format == study_config::PrimarySectorSourceFormat::Csv;
  study_config::ExpansionResult listed = study_config::resolve_input_files(
      source.name, roots, source.path_spec, csv ? study_config::kCsvForm : study_config::kSasForm);
  if (!listed) return std::unexpected(RegisterLoadError::io_other(listed.error().text));
  PrimarySectorSourceResult result;
  // Tested before the year filter, so that a path matching nothing is recorded as unmatched, while
  // files that merely fall outside the window are not reported that way.
  if (listed->empty()) {
    cohort_builder_common::record_unmatched_source(kTarget, source.name, source.name, source.path_spec,
                                                   result.file_counts);
    return result;
  }
  study_config::YearFilterResult kept =
      study_config::filter_files_by_year_range(std::move(*listed), source.first_year, source.last_year);
  if (kept.dropped > 0) {
    platform::logging::event(platform::logging::Level::Info, kTarget, "Skipped files outside study year range",
                             {{"skipped", std::to_string(kept.dropped)}});
  }
  // The source did name files, so nothing goes into file_counts here; the skip was logged above.
  if (kept.files.empty()) return result;
  const platform::logging::Span span = cohort_builder_common::step_span(source.name + "_files", kept.files.size());
  // The loop below pairs parts[i] with kept.files[i], so results must stay in the order of the
  // file list, whichever file finishes first.
  auto parts = cohort_builder_common::read_files_in_parallel(
      std::span<const std::string>(kept.files), [&](const std::string& file) {
        return cohort_builder_ingest::read_primary_sector_file(file, source.kind, source.format, source.filter, span);
      });
  if (!parts) return std::unexpected(std::move(parts.error()));
  std::vector<std::vector<PrimarySectorUsageRow>> runs;
  runs.reserve(parts->size());
  for (std::size_t i = 0; i < parts->size(); ++i) {
    auto& part = (*parts)[i];
    // Rows lost for a blank person number or for want of a year, and the value columns the file
    // lacks, are named once per file.
    cohort_builder_common::FileChecks checks;
    checks.records = part.counters.rows_read;
    checks.missing_person = part.counters.missing_person;
    checks.invalid_date = part.counters.missing_year;
    checks.column_gaps = std::move(part.column_gaps);
    cohort_builder_common::record_file_checks(kTarget, source.name, source.name, kept.files[i], checks,
                                              result.file_counts);
    cohort_builder_ingest::add_primary_sector_counters(result.counters, part.counters);
    runs.push_back(std::move(part.rows));
  }
  // Merging in file order, not in order of completion, keeps the floating-point sums the same from
  // run to run when a person-year is spread over several files.
  result.rows = merge_runs(runs);
  return result;
}

std::expected<std::optional<PrimarySectorUsageSummary>, RegisterLoadError> build_primary_sector_usage(
    const std::filesystem::path& output_dir, const PipelineConfig& config, const PersonIdSet* cohort_person_ids,
    const BirthDateMap* birth_dates) {
  using Absent = std::optional<PrimarySectorUsageSummary>;
  const auto& section = config.components.primary_sector;
  if (!section) return Absent{};
  const bool has_sssy = !platform::text::trim(section->sssy_path).empty();
  const bool has_sysi = !blank(section->sysi_path);
  const bool has_ssko = !blank(section->ssko_path);
  if (!has_sssy && !has_sysi && !has_ssko) return Absent{};

  const study_config::YearWindow window = study_config::file_year_window(config.study);
  const PrimarySectorRowFilter filter{
      config.study.data_start_year, config.study.data_end_year, config.study.data_min_age,
      config.study.data_max_age,    cohort_person_ids,          birth_dates};
  // Binds what the sources share, namely the row filter, file-year window, config and format, so
  // that the calls differ only in name, path and kind.
  const auto read = [&](std::string name, const std::string& spec, PrimarySectorKind kind) {
    return resolve_primary_sector_files(PrimarySectorSource{filter, window.start, window.end, std::move(name), spec,
                                                            &config, section->source_format, kind});
  };

  PrimarySectorUsageSummary summary;
  summary.ssko_in_usage = !section->ssko_qc_only;
  PrimarySectorCounters totals;
  std::vector<PrimarySectorUsageRow> main;
  std::vector<PrimarySectorUsageRow> ssko;
  // Without sssy the main list starts empty, and every sysi person-year then counts as added.
  if (has_sssy) {
    auto sssy = read("sssy", section->sssy_path, PrimarySectorKind::sssy);
    if (!sssy) return std::unexpected(std::move(sssy.error()));
    summary.rows_read_sssy = sssy->counters.rows_read;
    std::ranges::move(sssy->file_counts, std::back_inserter(summary.file_counts));
    cohort_builder_ingest::add_primary_sector_counters(totals, sssy->counters);
    main = std::move(sssy->rows);
  }
  if (has_sysi) {
    auto sysi = read("sysi", *section->sysi_path, PrimarySectorKind::sysi);
    if (!sysi) return std::unexpected(std::move(sysi.error()));
    summary.rows_read_sysi = sysi->counters.rows_read;
    std::ranges::move(sysi->file_counts, std::back_inserter(summary.file_counts));
    cohort_builder_ingest::add_primary_sector_counters(totals, sysi->counters);
    // Has to come before ssko is merged: once ssko rows were in the main list, a person-year found
    // only there would shut out the sysi values for it.
    summary.sysi_person_years_added = merge_ordered(main, sysi->rows, false);
  }
  if (has_ssko) {
    auto read_ssko = read("ssko", *section->ssko_path, PrimarySectorKind::ssko);
    if (!read_ssko) return std::unexpected(std::move(read_ssko.error()));
    summary.rows_read_ssko = read_ssko->counters.rows_read;
    std::ranges::move(read_ssko->file_counts, std::back_inserter(summary.file_counts));
    cohort_builder_ingest::add_primary_sector_counters(totals, read_ssko->counters);
    ssko = std::move(read_ssko->rows);
    // In QC-only mode the ssko rows stay out of the main list and the panel, yet their counters
    // are already in the totals and their own table is still written.
    if (!section->ssko_qc_only) merge_primary_sector_rows(main, ssko);
  }
  // The two tables and the panel rows only read the merged rows, so they are made side by side;
  // a failure of the usage table is still reported before one of the SSKO table.
  // An empty usage is still written, so that no table of an earlier run is taken for this run's.
  std::expected<void, platform::files::IoError> usage_written;
  // A default-constructed expected holds success, so the check below passes when ssko is not
  // configured and its task does nothing.
  std::expected<void, platform::files::IoError> ssko_written;
  ComponentPanel& panel = summary.panel_rows;
  // Each task writes to one object of its own: a write result or the panel. Keep it so, as nothing
  // here locks, and leave main and ssko unchanged until all three are done.
  tbb::parallel_invoke(
      [&] {
        usage_written = study_reporting::arrow::write_primary_sector_usage_arrow(
            main, artifact_registry::artifact_output_path(output_dir, kUsageFile));
      },
      [&] {
        if (has_ssko) {
          ssko_written = study_reporting::arrow::write_primary_sector_usage_arrow(
              ssko, artifact_registry::artifact_output_path(output_dir, kSskoFile));
        }
      },
      [&] {
        panel.reserve(main.size() * 2);
        for (const PrimarySectorUsageRow& row : main) {
          panel.push(row.person_id, row.year, "primary_sector", "contacts", row.contacts);
        }
        // A second pass, so that the contacts rows of all person-years come before the services
        // rows.
        for (const PrimarySectorUsageRow& row : main) {
          panel.push(row.person_id, row.year, "primary_sector", "services", row.services);
        }
        if (config.components.proxy && config.components.proxy->enabled) {
          const study_config::PrimarySectorProxyWeights& w = config.components.proxy->primary_sector_weights;
          proxy_primary_sector_rows(panel, main, w.contacts, w.services);
        }
      });
  // Reached only after all tasks have ended, so when one table fails the other may already be on
  // disk. The panel rows go away with the unreturned summary.
  for (auto* written : {&usage_written, &ssko_written}) {
    if (!*written) return std::unexpected(RegisterLoadError::io(std::move(written->error())));
  }
  // File names are listed only once the writes have succeeded.
  summary.outputs.emplace_back(kUsageFile);
  if (has_ssko) summary.outputs.emplace_back(kSskoFile);
  // One warning for the sources together; the per-file figures were recorded while each source was
  // read.
  if (totals.missing_year > 0) {
    platform::logging::event(platform::logging::Level::Warn, kTarget,
                             "Primary-sector rows missing year (AFRPER + filename year); those rows were skipped.",
                             {{"missing_year", std::to_string(totals.missing_year)}});
  }
  summary.rows_read = totals.rows_read;
  summary.missing_person = totals.missing_person;
  summary.missing_year = totals.missing_year;
  summary.missing_contacts = totals.missing_contacts;
  summary.missing_services = totals.missing_services;
  // Counts person-years after merging, not input rows, which are in rows_read.
  summary.person_year_rows = main.size();
  return Absent(std::move(summary));
}

}  // namespace ingest_flow::costs
