/*
 * Rebuilds the figures of the run report from the files a stage left on disk. collect_run_summary
 * drives the work: it finds each file by a fixed search order, takes the start time and
 * configuration path from the stage manifest, and fills one RunSummary. A file that is missing or
 * does not read leaves its part empty; the one error returned is a configuration whose digest no
 * longer matches the manifest. Model outputs and matching counts older than the recorded start are
 * dropped, while cohort, table 1 and descriptive files are taken whatever their age.
 */
#include "pipeline_runner/run_report/run_summary.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <system_error>
#include <unordered_map>

#include <fmt/format.h>

#include "artifact_registry/artifact_registry.hpp"
#include "cohort_builder_common/utils.hpp"
#include "cohort_builder_ingest/arrow_ipc_reader.hpp"
#include "platform/csv/csv.hpp"
#include "platform/csv_rows/read_csv_rows.hpp"
#include "platform/digest/digest.hpp"
#include "platform/files/files.hpp"
#include "platform/json/json.hpp"
#include "platform/text/text.hpp"
#include "study_config/engine_settings.hpp"
#include "study_reporting/csv/matching_rows.hpp"

namespace pipeline_runner::run_report {

namespace artifact_names = artifact_registry::names;

namespace {

namespace fs = std::filesystem;
using artifact_registry::ArtifactLayout;
using platform::csv_rows::read_report_rows_lenient;

// The table of a descriptive stem.
std::string descriptive_csv(std::string_view stem) { return artifact_registry::format_file_name(stem, "csv"); }

// An error during the check counts as absent, so a lookup moves on to its next place instead of
// throwing.
bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) && !ec;
}

// Bytes that are not valid UTF-8 are treated like a file that could not be read.
std::optional<std::string> read_utf8(const fs::path& p) {
  auto bytes = platform::files::read_all(p);
  if (!bytes || !platform::text::is_valid_utf8(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

// A missing path, a failed read and a table without rows all give an empty list. A caller that
// must tell these apart has to read the file itself, as collect_run_summary does for table 1.
template <class Row>
std::vector<Row> rows_of(const std::optional<fs::path>& path) {
  if (!path) return {};
  auto rows = read_report_rows_lenient<Row>(*path);
  return rows ? std::move(*rows) : std::vector<Row>{};
}

// A model output is read only when this run wrote it.
std::optional<fs::path> this_run(std::optional<fs::path> path, std::optional<std::uint64_t> started) {
  // Without a recorded start time written_since accepts everything, so the path passes through
  // unchanged.
  if (path && !written_since(*path, started)) return std::nullopt;
  return path;
}

// The profile as a directory name: ASCII letters, digits, '-' and '_' kept, every other
// character (a multi-byte one included) replaced by one '_'.
std::string clean_profile(std::string_view profile) {
  std::string out;
  std::size_t pos = 0;
  while (pos < profile.size()) {
    const unsigned char c = static_cast<unsigned char>(profile[pos]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
      out += static_cast<char>(c);
      ++pos;
      continue;
    }
    out += '_';
    char32_t cp = 0;
    const std::size_t start = pos;
    // A sequence that does not decode is stepped over by one byte, which keeps the loop moving and
    // gives each such byte its own '_'. The profile "a/ø" becomes "a__": one for the slash and one
    // for the two-byte letter.
    if (!platform::text::decode_utf8(profile, pos, cp)) pos = start + 1;
  }
  return out;
}

// Keeps what follows the last separator of either kind, trimmed: "tables/flow.csv " gives
// "flow.csv".
std::string clean_file_name(std::string_view file) {
  const auto sep = file.find_last_of("/\\");
  return std::string(platform::text::trim(sep == std::string_view::npos ? file : file.substr(sep + 1)));
}

// Path components for equality: separators of both kinds, empty and "." components after the
// first dropped.
std::vector<std::string> components_of(const fs::path& p) {
  const std::string text = p.generic_string();
  std::vector<std::string> out;
  std::size_t start = 0;
  bool first = true;
  if (!text.empty() && (text[0] == '/' || text[0] == '\\')) out.emplace_back("/");
  // The index runs one past the last character so that the final component is stored too.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '/' || text[i] == '\\') {
      std::string part = text.substr(start, i - start);
      start = i + 1;
      if (part.empty()) continue;
      // A leading "." survives only in a relative path: "./a" gives ".", "a", while "/./a" gives
      // "/", "a". A ".." is kept as it stands, so "a/../b" and "b" differ.
      if (part == "." && !(first && out.empty())) continue;
      out.push_back(std::move(part));
      first = false;
    }
  }
  return out;
}

// Null means no value and is accepted; any other kind that is not a string lowers `ok`. The flag
// is never raised here, so one flag can cover several calls.
std::optional<std::string> optional_text(const platform::json::Value& v, bool& ok) {
  if (v.kind == platform::json::Kind::Null) return std::nullopt;
  if (v.kind != platform::json::Kind::String) {
    ok = false;
    return std::nullopt;
  }
  return v.text;
}

// The whole trimmed text must be the number, so "12.5%" and "1,234" give nothing. from_chars also
// accepts "inf" and "nan", hence the finite check.
std::optional<double> finite_number(std::string_view text) {
  text = platform::text::trim(text);
  if (text.empty()) return std::nullopt;
  double v = 0.0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || ptr != text.data() + text.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// Records after the header, those that fail to decode included; nothing when the file does not
// open.
std::optional<std::uint64_t> count_records(const fs::path& path) {
  auto file = platform::csv::FileSource::open(path);
  if (!file) return std::nullopt;
  platform::csv::RecordReader reader(*file);
  platform::csv::Record rec;
  std::uint64_t records = 0;
  while (true) {
    auto more = reader.next(rec);
    // A read error ends the loop just as the end of the file does, and the records counted so far
    // stand.
    if (!more || !*more) break;
    ++records;
  }
  // The header is taken off here; the test for zero keeps an empty file from wrapping around to a
  // huge unsigned number.
  return records == 0 ? 0 : records - 1;
}

using CohortCsvRow = study_reporting::CohortTableCensoringCsvRow;

// What the counters take of one cohort row.
struct CohortRowFacts {
  // Borrowed from the row or batch being read, so it must be used or copied before the callback
  // returns.
  std::string_view person_id;
  bool eligible = false;
  bool death = false;
  bool emigration = false;
};

// An event counts when its date is present or when the censor reason names it: an empty death date
// with the reason "DoD" is still a death. One row can carry both events.
CohortRowFacts facts_of(const CohortCsvRow& row) {
  return {row.person_id, row.eligible_resident,
          is_present_value(row.death_date) || censor_reason_mentions(row.censor_reason, "death", "dod"),
          is_present_value(row.emigration_date) || censor_reason_mentions(row.censor_reason, "emigration", "udvand")};
}

// Calls on_row(facts) for every row of the analysis cohort table; false when it does not read.
template <class OnRow>
bool visit_analysis_cohort(const fs::path& path, OnRow&& on_row) {
  namespace ingest = cohort_builder_ingest;
  auto file = ingest::read_arrow_ipc_batches(path);
  if (!file) return false;
  const auto person = ingest::batch_column_index(*file, "person_id");
  const auto eligible = ingest::batch_column_index(*file, "is_resident_eligible");
  const auto death = ingest::batch_column_index(*file, "death_date");
  const auto emigration = ingest::batch_column_index(*file, "emigration_date");
  const auto reason = ingest::batch_column_index(*file, "censor_reason");
  // All five columns are required; a file lacking one is reported as not readable, and the caller
  // then turns to its next source.
  if (!person || !eligible || !death || !emigration || !reason) return false;
  for (std::size_t b = 0; b < file->num_batches(); ++b) {
    auto batch = file->read_batch(b);
    // Earlier batches have already reached on_row at this point, so on false the caller must throw
    // away what it gathered.
    if (!batch) return false;
    for (std::int64_t r = 0; r < batch->num_rows; ++r) {
      // A cell that yields no value counts as empty text here and as false for eligibility.
      const std::string_view why = ingest::arrow_get_string_view(*batch, reason, r).value_or(std::string_view{});
      on_row(CohortRowFacts{
          ingest::arrow_get_string_view(*batch, person, r).value_or(std::string_view{}),
          ingest::arrow_get_bool(*batch, eligible, r).value_or(false),
          ingest::arrow_get_date(*batch, death, r).has_value() || censor_reason_mentions(why, "death", "dod"),
          ingest::arrow_get_date(*batch, emigration, r).has_value() ||
              censor_reason_mentions(why, "emigration", "udvand")});
    }
  }
  return true;
}

// The cohort's counters: the rows of the analysis cohort, else of "cohort_censoring.csv", else of
// "cohort_table.csv", give the row counts and each child's last row; "cohort_table.csv" gives the
// exposure. Nothing when "cohort_table.csv" does not read.
class CohortCounter {
 public:
  // Meant for one call on a fresh object, because the totals and children build up in the members.
  // The table is required even when another source supplies the rows, since exposure is taken from
  // it alone.
  std::optional<CohortCensoringCounts> count(const std::optional<fs::path>& table,
                                             const std::optional<fs::path>& censoring,
                                             const std::optional<fs::path>& analysis_cohort) {
    if (!table) return std::nullopt;
    bool all_rows_read = false;
    if (analysis_cohort) {
      all_rows_read = visit_analysis_cohort(*analysis_cohort, [&](const CohortRowFacts& row) { add_cohort_row(row); });
      // Drops the rows of a source that failed midway; without the reset they would be counted
      // again from the next source.
      if (!all_rows_read) *this = CohortCounter{};
      counts_.analysis_cohort = all_rows_read;
    }
    if (!all_rows_read && censoring) {
      all_rows_read = visit(*censoring, [&](CohortCsvRow&& row) { add_cohort_row(facts_of(row)); });
      if (!all_rows_read) *this = CohortCounter{};
    }
    const bool table_read = visit(*table, [&](CohortCsvRow&& row) {
      // These two count rows, not children: an eligible control listed in three matched sets adds
      // 3 here but 1 to the unexposed children below.
      counts_.exposed_eligible_rows += row.exposed && row.eligible_resident;
      counts_.unexposed_eligible_rows += row.unexposed && row.eligible_resident;
      // When another source has supplied every row, the table only looks children up and must not
      // add to the totals. Otherwise it is also the source of the rows. A row whose person is
      // unknown to the other source has been counted above but sets no child's exposure.
      Child* child = all_rows_read ? find(row.person_id, false) : &add_cohort_row(facts_of(row));
      if (child == nullptr) return;
      // The last row of a person decides: an exposed row followed by an unexposed one leaves the
      // child unexposed.
      child->exposed = row.exposed;
      child->unexposed = row.unexposed;
    });
    if (!table_read) return std::nullopt;

    CohortCensoringCounts c = counts_;
    c.children = children_.size();
    for (const Child& child : children_) {
      // Ineligible children count in `children` and nowhere else among the child figures.
      // Eligibility is that of the child's last row.
      if (!child.eligible) continue;
      ++c.eligible_children;
      if (child.exposed) {
        ++c.exposed_eligible_children;
        c.deaths_exposed_children += child.death;
        c.emigrations_exposed_children += child.emigration;
      }
      // Tested apart from exposure, so a child whose last table row carries both flags counts in
      // both groups.
      if (child.unexposed) {
        ++c.unexposed_eligible_children;
        c.deaths_unexposed_children += child.death;
        c.emigrations_unexposed_children += child.emigration;
      }
    }
    return c;
  }

 private:
  struct Child {
    bool eligible = false;
    bool death = false;
    bool emigration = false;
    bool exposed = false;
    bool unexposed = false;
  };

  template <class OnRow>
  static bool visit(const fs::path& path, OnRow&& on_row) {
    auto read = platform::csv_rows::visit_report_rows<CohortCsvRow>(path, platform::csv_rows::ReadMode::lenient,
                                                                    std::forward<OnRow>(on_row));
    return read && *read;
  }

  // The child of a person id, made when `create` is set. A row without a person id is a child
  // of its own.
  Child* find(std::string_view person_id, bool create) {
    // Rows without an id cannot be matched later, so they get no slot and a lookup that may not
    // create finds nothing.
    if (person_id.empty()) return create ? &children_.emplace_back() : nullptr;
    if (!create) {
      auto it = slot_.find(person_id);
      return it == slot_.end() ? nullptr : &children_[it->second];
    }
    // The slot stores the vector's size before the child is appended, which is the new child's
    // index. Both containers must therefore grow together.
    auto [it, fresh] = slot_.try_emplace(std::string(person_id), children_.size());
    if (fresh) children_.emplace_back();
    // Points into children_, which may move when another child is added, so the pointer is good
    // only until the next insertion.
    return &children_[it->second];
  }

  // Row totals add up while the child's flags are overwritten. Two rows of one person, the first
  // with a death and the second without, give one death among the rows but leave the child without
  // one.
  Child& add_cohort_row(const CohortRowFacts& row) {
    ++counts_.rows;
    counts_.eligible += row.eligible;
    counts_.deaths += row.death;
    counts_.emigrations += row.emigration;
    // A row with both events adds one to deaths and one to emigrations but only one here, so those
    // two can sum to more than `censored`.
    counts_.censored += row.death || row.emigration;
    Child& child = *find(row.person_id, true);
    child.eligible = row.eligible;
    child.death = row.death;
    child.emigration = row.emigration;
    return child;
  }

  CohortCensoringCounts counts_;
  std::unordered_map<std::string, std::size_t, cohort_builder_common::TextHash, std::equal_to<>> slot_;
  std::vector<Child> children_;
};

// Both steps must be present, since half a pair is no flow to report; when a step is repeated, its
// last row counts.
std::optional<MatchingFlowCounts> matching_flow(const std::optional<fs::path>& path) {
  std::optional<std::uint64_t> exposed;
  std::optional<std::uint64_t> controls;
  for (const auto& row : rows_of<study_reporting::MatchingFlowDiagramCountRow>(path)) {
    if (row.step == "matched_exposed_children") exposed = row.count;
    if (row.step == "matched_controls_selected") controls = row.count;
  }
  if (!exposed || !controls) return std::nullopt;
  return MatchingFlowCounts{*exposed, *controls};
}

}  // namespace

// With no start time there is nothing to compare against and every path passes; with one, a file
// whose time cannot be read fails.
bool written_since(const fs::path& path, std::optional<std::uint64_t> started_unix_seconds) {
  if (!started_unix_seconds) return true;
  std::error_code ec;
  const auto written = fs::last_write_time(path, ec);
  if (ec) return false;
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::file_clock::to_sys(written).time_since_epoch());
  // Whole seconds are compared, so a file written at 1000.9 passes for a start of 1000. The sign
  // is checked before the cast, because a time before 1970 would otherwise turn into a very large
  // unsigned number.
  return seconds.count() >= 0 && static_cast<std::uint64_t>(seconds.count()) >= *started_unix_seconds;
}

// Placeholders match in any letter case and with surrounding blanks, so " NA " is absent, while
// "0" is a present value.
bool is_present_value(std::string_view text) {
  const std::string lower = platform::text::to_ascii_lower(platform::text::trim(text));
  return !(lower.empty() || lower == "na" || lower == "none" || lower == "null");
}

// Only the reason is lowered, so the needles must be given in lower case. They match anywhere in
// the text: "Udvandret 2010" contains "udvand".
bool censor_reason_mentions(std::string_view reason, std::string_view needle_a, std::string_view needle_b) {
  const std::string lower = platform::text::to_ascii_lower(platform::text::trim(reason));
  if (lower.empty() || lower == "na" || lower == "none" || lower == "null") return false;
  return lower.find(needle_a) != std::string::npos || lower.find(needle_b) != std::string::npos;
}

// Accepts two shapes: an object with named members, or an array of at most two items holding the
// input folder and then the configuration path. The array form carries neither a start time nor a
// digest, so checks that depend on them are skipped. Unknown object keys are ignored, but a wrong
// type in a path or digest rejects the whole manifest.
std::optional<StageManifestPaths> parse_stage_manifest_paths(std::string_view text) {
  auto doc = platform::json::parse(text);
  if (!doc) return std::nullopt;
  StageManifestPaths out;
  bool ok = true;
  if (doc->kind == platform::json::Kind::Object) {
    bool seen_input = false, seen_config = false, seen_digest = false;
    for (const auto& m : doc->members) {
      if (m.key == "execution" && m.value.kind == platform::json::Kind::Object) {
        for (const auto& e : m.value.members) {
          // A start time of any other kind is passed over without rejecting the manifest, which
          // leaves files unfiltered by age.
          if (e.key == "started_unix_seconds" && e.value.kind == platform::json::Kind::Unsigned) {
            out.started_unix_seconds = e.value.unsigned_;
          }
        }
        continue;
      }
      bool* seen = m.key == "input_dir"       ? &seen_input
                   : m.key == "config_path"   ? &seen_config
                   : m.key == "config_sha256" ? &seen_digest
                                              : nullptr;
      if (!seen) continue;
      // A repeated key rejects the manifest, so neither of two competing values is picked.
      if (*seen) return std::nullopt;
      *seen = true;
      auto value = optional_text(m.value, ok);
      if (!ok) return std::nullopt;
      (m.key == "input_dir"     ? out.input_dir
       : m.key == "config_path" ? out.config_path
                                : out.config_sha256) = std::move(value);
    }
    return out;
  }
  if (doc->kind == platform::json::Kind::Array && doc->items.size() <= 2) {
    if (doc->items.size() > 0) out.input_dir = optional_text(doc->items[0], ok);
    if (doc->items.size() > 1) out.config_path = optional_text(doc->items[1], ok);
    if (!ok) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

std::optional<StageManifestPaths> read_stage_manifests(const fs::path& output_dir) {
  // The order is the priority: the prematch manifest is used only when the analysis one is absent,
  // unreadable or does not parse. The first that parses wins even if it names no paths.
  for (std::string_view name : {"analysis_manifest.json", "prematch_manifest.json"}) {
    const fs::path p = output_dir / name;
    if (!path_exists(p)) continue;
    auto text = read_utf8(p);
    if (!text) continue;
    if (auto parsed = parse_stage_manifest_paths(*text)) return parsed;
  }
  return std::nullopt;
}

// Compares spelling by component, so "out//diagnostics" and "out/diagnostics/" are one folder. The
// first spelling and its place in the search order are kept. The disk is not consulted, so two
// links to one folder stay separate.
void push_unique_path(std::vector<fs::path>& candidates, const fs::path& path) {
  const auto key = components_of(path);
  for (const fs::path& c : candidates) {
    if (components_of(c) == key) return;
  }
  candidates.push_back(path);
}

std::optional<fs::path> first_existing_in(const std::vector<fs::path>& candidates, std::string_view file_name) {
  for (const fs::path& dir : candidates) {
    fs::path p = dir / file_name;
    if (path_exists(p)) return p;
  }
  return std::nullopt;
}

// The registered place below the output folder comes first, then the registered place below the
// manifest's input folder. Only after both are the collected folders tried, in the order they were
// pushed: the output's diagnostics, the input's diagnostics, then two prematch folders beside the
// output. For "runs/analysis" the first of those is "runs/outputs/prematch/diagnostics".
std::optional<fs::path> locate_run_artifact(const fs::path& output_dir, std::string_view file_name) {
  const fs::path layout = artifact_registry::artifact_output_path(output_dir, file_name);
  if (path_exists(layout)) return layout;
  std::vector<fs::path> candidates;
  push_unique_path(candidates, output_dir / "diagnostics");
  if (auto manifest = read_stage_manifests(output_dir); manifest && manifest->input_dir) {
    const fs::path input_dir(*manifest->input_dir);
    if (const fs::path placed = artifact_registry::artifact_output_path(input_dir, file_name); path_exists(placed))
      return placed;
    push_unique_path(candidates, input_dir / "diagnostics");
  }
  // An empty path or a bare root has no parent to look beside.
  if (output_dir.has_relative_path() && output_dir != output_dir.root_path()) {
    const fs::path parent = output_dir.parent_path();
    push_unique_path(candidates, parent / "outputs/prematch/diagnostics");
    push_unique_path(candidates, parent / "prematch_outputs/diagnostics");
  }
  return first_existing_in(candidates, file_name);
}

std::optional<fs::path> locate_profile_artifact(const fs::path& output_dir, std::string_view profile_id,
                                                std::string_view file_name) {
  const std::string profile = clean_profile(profile_id);
  const std::string file = clean_file_name(file_name);
  // The default profile's files lie directly in exports, those of another profile in a folder of
  // its own. For "default" the search is exports, exports/default, then exports/profiles/default.
  fs::path first = output_dir / "exports";
  if (profile != "default") first /= profile;
  first /= file;
  if (path_exists(first)) return first;
  if (fs::path p = output_dir / "exports" / profile / file; path_exists(p)) return p;
  if (fs::path p = output_dir / "exports" / "profiles" / profile / file; path_exists(p)) return p;
  // The last place tried does not depend on the profile, so a file found here may belong to no
  // particular one. It is looked up by the name as given, not the cleaned one.
  if (fs::path p = artifact_registry::artifact_output_path(output_dir, file_name); path_exists(p)) return p;
  return std::nullopt;
}

// Keeps three failures apart because the caller treats them differently: a file that cannot be
// used, one that changed since the stage began, and one that does not parse.
std::expected<study_config::PipelineConfig, ConfigRereadFailure> reread_stage_config(
    const StageManifestPaths& manifest) {
  if (!manifest.config_path) return std::unexpected(ConfigUnavailable{});
  // One read: the digest and the parse see the same bytes.
  auto bytes = platform::files::read_all(fs::path(*manifest.config_path));
  if (!bytes) return std::unexpected(ConfigUnavailable{});
  // The digest is compared before the text check and the parse, so an edited file is reported as
  // changed even if it no longer parses. A manifest without a digest skips the comparison.
  if (manifest.config_sha256) {
    std::string now = platform::digest::sha256_hex(*bytes);
    if (now != *manifest.config_sha256) {
      return std::unexpected(ConfigChanged{*manifest.config_path, *manifest.config_sha256, std::move(now)});
    }
  }
  if (!platform::text::is_valid_utf8(*bytes)) return std::unexpected(ConfigUnavailable{});
  auto config = study_config::parse_pipeline_config_toml(*bytes);
  if (!config) return std::unexpected(std::move(config.error()));
  return std::move(*config);
}

study_config::RegisterLoadError config_changed_error(const ConfigChanged& changed) {
  return study_config::RegisterLoadError::io_other(fmt::format(
      "configuration file {} changed during the run (SHA-256 {} at the start of the stage, {} now); the run "
      "report would show settings the run did not use",
      changed.path, changed.recorded_sha256, changed.current_sha256));
}

RunSummarySettings reported_settings(const study_config::PipelineConfig& config) {
  using study_config::configured_engine_value;
  using Options = study_config::EngineOptions;
  RunSummarySettings s;
  s.match_ratios = configured_engine_value<&Options::match_ratios>(config);
  // Without a bootstrap section the iteration count keeps its initial value.
  if (config.report.descriptive_bootstrap) s.bootstrap_iterations = config.report.descriptive_bootstrap->iterations;
  s.follow_up_years = configured_engine_value<&Options::follow_up_years>(config);
  s.match_caliper_days = configured_engine_value<&Options::match_caliper_days>(config);
  // Largest ratio first, then repeats dropped, which needs equal values side by side: 1, 4, 4, 2
  // becomes 4, 2, 1.
  std::sort(s.match_ratios.begin(), s.match_ratios.end(), std::greater<>());
  s.match_ratios.erase(std::unique(s.match_ratios.begin(), s.match_ratios.end()), s.match_ratios.end());
  s.require_full_baseline = config.cohort.require_full_baseline;
  s.baseline_years = config.cohort.baseline_years;
  return s;
}

std::expected<RunSummary, study_config::RegisterLoadError> collect_run_summary(const fs::path& output_dir,
                                                                               std::string_view profile_id) {
  RunSummary out;

  out.censoring = CohortCounter{}.count(locate_run_artifact(output_dir, artifact_names::kCohortTableCsv),
                                        locate_run_artifact(output_dir, artifact_names::kCohortCensoringCsv),
                                        locate_run_artifact(output_dir, artifact_names::kCohortAnalysisArrow));

  const auto manifest = read_stage_manifests(output_dir);
  // With no manifest, or one without a start time, this stays empty and this_run lets existing
  // files through whatever their age.
  const auto started = manifest ? manifest->started_unix_seconds : std::nullopt;
  out.matching_flow = matching_flow(this_run(
      locate_profile_artifact(output_dir, profile_id, artifact_names::kMatchingFlowDiagramCountsCsv), started));
  if (manifest) {
    // Only a changed configuration stops the summary, because its settings would be wrong for this
    // run. One that is unavailable or does not parse just leaves the settings unfilled.
    auto config = reread_stage_config(*manifest);
    if (config) {
      out.settings = reported_settings(*config);
    } else if (const auto* changed = std::get_if<ConfigChanged>(&config.error())) {
      return std::unexpected(config_changed_error(*changed));
    }
  }

  for (auto& row : rows_of<study_reporting::CohortDiagnosticCsvRow>(
           locate_run_artifact(output_dir, artifact_names::kCohortDiagnosticsCsv))) {
    // A metric that occurs twice keeps the value of its later row.
    out.cohort_diagnostics[row.metric] = row.value;
  }
  for (auto& row :
       rows_of<study_reporting::QcMetricCsvRow>(locate_run_artifact(output_dir, artifact_names::kQcSummaryCsv))) {
    out.qc_metrics[{row.source, row.key}] = row.value;
  }
  if (auto path = locate_profile_artifact(output_dir, profile_id, artifact_names::kTable1PresentationCsv)) {
    if (auto rows = read_report_rows_lenient<study_reporting::Table1CsvRow>(*path)) {
      std::vector<Table1ValueRow> values;
      for (auto& row : *rows) {
        // Rows whose value is not a finite number are left out. A table that was read but holds
        // none gives an empty list, while one that was not found or read leaves table1_values
        // unset.
        if (auto v = finite_number(row.value)) {
          values.push_back(
              {std::move(row.variable), std::move(row.category), std::move(row.group), std::move(row.statistic), *v});
        }
      }
      out.table1_values = std::move(values);
    }
  }
  out.descriptive_annual = rows_of<DescriptiveAnnualCsvRow>(
      locate_profile_artifact(output_dir, profile_id, descriptive_csv(artifact_names::kDescriptiveAnnualByScd)));
  // Judged from the table, not from the configuration: a single confidence bound on one row is
  // enough.
  out.bootstrap_ran =
      std::any_of(out.descriptive_annual.begin(), out.descriptive_annual.end(),
                  [](const DescriptiveAnnualCsvRow& r) { return r.mean_cost_ci_low || r.mean_cost_ci_high; });
  out.descriptive_gap = rows_of<DescriptiveGapCsvRow>(
      locate_profile_artifact(output_dir, profile_id, descriptive_csv(artifact_names::kDescriptiveGapByScd)));
  out.descriptive_component_gap = rows_of<DescriptiveComponentGapCsvRow>(
      locate_profile_artifact(output_dir, profile_id, descriptive_csv(artifact_names::kDescriptiveComponentGapByScd)));
  out.model_fit_in_sample =
      rows_of<ModelFitCsvRow>(this_run(locate_run_artifact(output_dir, artifact_names::kModelFitInSampleCsv), started));
  out.model_fit_cv_ranking = rows_of<ModelFitCsvRow>(
      this_run(locate_run_artifact(output_dir, artifact_names::kModelFitCvRankingCsv), started));
  out.model_information_criteria = rows_of<ModelInformationCriteriaCsvRow>(
      this_run(locate_run_artifact(output_dir, artifact_names::kModelFitInformationCriteriaCsv), started));
  out.model_calibration = rows_of<ModelCalibrationCsvRow>(
      this_run(locate_run_artifact(output_dir, artifact_names::kModelFitCalibrationCsv), started));
  if (auto path = this_run(locate_run_artifact(output_dir, artifact_names::kModelFitTablesMd), started)) {
    out.model_fit_tables_md = read_utf8(*path);
  }
  for (auto& row : rows_of<study_reporting::MtpSummaryCsvRow>(
           this_run(locate_run_artifact(output_dir, artifact_names::kModelMtpSummaryCsv), started))) {
    constexpr std::string_view kAttempt = "attempt_", kFailure = "_failure";
    const std::string_view metric = row.metric;
    // The length must exceed both parts together, so the name between them is never empty and the
    // two cannot overlap, as they would in "attempt_failure". "attempt_2_failure" has 17
    // characters against 8 + 8 and yields "2".
    if (metric.size() > kAttempt.size() + kFailure.size() && metric.starts_with(kAttempt) &&
        metric.ends_with(kFailure)) {
      out.mtp_attempt_failures.emplace_back(
          metric.substr(kAttempt.size(), metric.size() - kAttempt.size() - kFailure.size()), row.value);
    }
    // Attempt failures are stored here as well. This move has to come after the list above has
    // copied the value.
    out.mtp_summary[row.metric] = std::move(row.value);
  }
  out.mtp_posterior_params = rows_of<MtpPosteriorParamCsvRow>(
      this_run(locate_run_artifact(output_dir, artifact_names::kModelMtpPosteriorParamsCsv), started));
  out.mtp_calibration_bins = rows_of<MtpCalibrationBinCsvRow>(
      this_run(locate_run_artifact(output_dir, artifact_names::kModelMtpCalibrationBinsCsv), started));

  const std::pair<std::string_view, std::string_view> counted[] = {
      {"annual_by_sex", artifact_names::kDescriptiveAnnualSexByScd},
      {"ageband", artifact_names::kDescriptiveAgebandByScd},
      {"component", artifact_names::kDescriptiveComponentByScd},
      {"component_gap", artifact_names::kDescriptiveComponentGapByScd},
  };
  for (const auto& [label, stem] : counted) {
    if (auto path = locate_profile_artifact(output_dir, profile_id, descriptive_csv(stem))) {
      // A table that does not open leaves its label out of the map, whereas an empty one is
      // entered with 0.
      if (auto n = count_records(*path)) out.descriptive_row_counts[std::string(label)] = *n;
    }
  }
  return out;
}

}  // namespace pipeline_runner::run_report
