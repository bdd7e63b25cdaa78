/*
 * Builds the run manifest of a stage's outputs and the argument list for the analysis engine. For
 * the manifest, write_run_manifest scans the output directory, matches each file with its registry
 * entry, groups files by producing step, derives a status for each step and saves the result as
 * JSON; it lists what is on disk at that moment, so outputs must be written first. For the engine,
 * build_analysis_args settles the directories, turns settings into options and appends the
 * caller's arguments. The stage folder list and the parsed analysis settings are both drawn from
 * that same plan.
 */
#include "pipeline_runner/output_layout.hpp"

#include "analysis_core/engine_args.hpp"
#include "analysis_core/engine_cli.hpp"
#include "artifact_registry/artifact_registry.hpp"
#include "orchestrator_core/output_folder.hpp"
#include "orchestrator_core/records.hpp"
#include "pipeline_runner/step_sections.hpp"
#include "platform/files/files.hpp"
#include "platform/json/json.hpp"
#include "platform/text/number_text.hpp"
#include "platform/text/text.hpp"
#include "study_config/engine_settings.hpp"
#include "study_config/paths.hpp"
#include "study_config/resolved_config.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

#include <sys/stat.h>

namespace pipeline_runner {

namespace artifact_names = artifact_registry::names;

namespace {

using study_config::EngineValue;

// Fixes the order of the steps in the manifest. The names are also lookup keys for requests,
// digests, counters and registry producers, so a changed spelling would break those matches.
constexpr std::string_view kSteps[] = {
    "population",     "cohort_base",    "vnds",       "dod",    "lpr",      "scd",   "prescriptions",
    "hospital_drugs", "primary_sector", "components", "cohort", "analysis", "models"};

std::string os_error(const std::error_code& ec) { return platform::text::os_error_text(ec); }

// A number as the engine's command line reads it back.
template <class T>
std::string option_text(const T& value) {
  // Floating types must be tested first because they are arithmetic as well and would otherwise
  // take the plain formatting branch.
  if constexpr (std::is_floating_point_v<T>) {
    return platform::text::float_plain_text(value);
  } else if constexpr (std::is_arithmetic_v<T>) {
    return fmt::format("{}", value);
  } else {
    return value;
  }
}

// The option a set [analysis] key becomes: a list when not empty, joined with ","; a switch when
// the key is false; a path resolved against the base path; a text as written. The directories
// are the stage's own and a table is no option.
template <class Row, class Resolve>
void forward_setting(const Row& row, const study_config::AnalysisConfig& a, const Resolve& resolve,
                     std::vector<std::string>& args) {
  // Rows that fail this test are dropped at compile time, so a row without a key or an option need
  // not have the members used below.
  if constexpr (Row::has_key && Row::has_option && Row::value != EngineValue::Directory) {
    const auto& value = a.*Row::key_member;
    const std::string flag = study_config::engine_flag(row.option);
    if constexpr (Row::value == EngineValue::Switch) {
      // Only an explicit false adds the flag, and no value follows it; true adds nothing.
      if (value == false) args.push_back(flag);
    } else if constexpr (requires {
                           value.empty();
                           value.begin();
                         }) {
      // Returning before the flag is pushed keeps a flag from standing without its value. A list
      // of 1 and 5 becomes the flag followed by the single argument "1,5".
      if (value.empty()) return;
      std::vector<std::string> texts;
      for (const auto& v : value) texts.push_back(option_text(v));
      args.push_back(flag);
      args.push_back(fmt::format("{}", fmt::join(texts, ",")));
    } else {
      // An unset key leaves the choice to the engine, so neither flag nor value is added.
      if (!value) return;
      args.push_back(flag);
      if constexpr (Row::value == EngineValue::Path) {
        args.push_back(resolve(*value));
      } else {
        args.push_back(option_text(*value));
      }
    }
  }
}

}  // namespace

// ---------------------------------------------------------------- run manifest

std::span<const std::string_view> run_manifest_step_names() noexcept { return kSteps; }

// Walks the tree with an explicit stack instead of recursion and returns the regular files with
// paths relative to the root. One folder that cannot be listed fails the whole scan, so a partial
// list is never returned.
std::expected<std::vector<ScannedOutputFile>, RegisterLoadError> scan_output_files(const std::filesystem::path& root) {
  std::vector<ScannedOutputFile> files;
  std::vector<std::filesystem::path> stack{root};
  // Directories already visited, by device and inode, so that linked cycles end.
  std::set<std::pair<dev_t, ino_t>> visited;
  const std::string root_text = root.native();
  while (!stack.empty()) {
    const std::filesystem::path dir = std::move(stack.back());
    stack.pop_back();
    struct ::stat dst;
    // A failed stat is not reported here; the listing that follows is attempted anyway and
    // supplies the error. A folder reachable by two routes is listed once, under the route taken
    // from the stack first.
    if (::stat(dir.c_str(), &dst) == 0 && !visited.insert({dst.st_dev, dst.st_ino}).second) continue;
    std::error_code ec;
    // A folder that cannot be listed: "failed to read {folder}: {cause}".
    const auto unlisted = [&] {
      return std::unexpected(RegisterLoadError::on_file(platform::files::FileOperation::read, dir, ec));
    };
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) return unlisted();
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
      if (ec) return unlisted();
      const std::filesystem::path& p = it->path();
      // stat follows links, so a linked file is recorded with its target's size and times, and a
      // linked folder is walked like a real one.
      struct ::stat st;
      if (::stat(p.c_str(), &st) != 0) continue;  // a broken link
      if (S_ISDIR(st.st_mode)) {
        // A stage or release folder lying inside (the other stage's, the release folder) holds
        // another writer's files: they are not this stage's outputs.
        if (!orchestrator_core::is_marked_output_folder(p)) stack.push_back(p);
      } else if (S_ISREG(st.st_mode)) {
        if (artifact_registry::is_run_housekeeping_file(p.filename().native())) continue;
        std::string rel = p.native();
        // With root "/out", "/out/core/a.arrow" becomes "/core/a.arrow" and then, once leading
        // slashes are gone, "core/a.arrow". A root ending in a slash gives the same result.
        if (rel.starts_with(root_text)) rel.erase(0, root_text.size());
        while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
        // The path ends up in JSON, whose strings must be valid UTF-8, so undecodable bytes are
        // replaced. Such a path may no longer name the file on disk.
        rel = platform::text::utf8_lossy(rel);
        std::replace(rel.begin(), rel.end(), '\\', '/');
        ScannedOutputFile f;
        f.path = std::move(rel);
        f.size_bytes = static_cast<std::uint64_t>(st.st_size);
        // A time before 1970 would wrap to a huge value in the unsigned fields, so both are left
        // unset. Otherwise 2 s and 5 ns are stored as 2 and 2000000005.
        if (st.st_mtim.tv_sec >= 0) {
          f.modified_unix_seconds = static_cast<std::uint64_t>(st.st_mtim.tv_sec);
          f.modified_unix_nanos = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1'000'000'000u +
                                  static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
        }
        files.push_back(std::move(f));
      }
    }
    // A failed increment turns the iterator into the end iterator, which leaves the loop before
    // the check inside it can run; this one catches that case.
    if (ec) return unlisted();
  }
  // Directory listings come in no fixed order; sorting by path makes the manifest order
  // repeatable.
  std::sort(files.begin(), files.end(),
            [](const ScannedOutputFile& a, const ScannedOutputFile& b) { return a.path < b.path; });
  return files;
}

RunManifestArtifact artifact_from_scanned_file(const ScannedOutputFile& file) {
  RunManifestArtifact a;
  a.path = file.path;
  a.size_bytes = file.size_bytes;
  a.modified_unix_seconds = file.modified_unix_seconds;
  a.modified_unix_nanos = file.modified_unix_nanos;
  // A file unknown to the registry is still listed, but without producer, schema version or role,
  // which the manifest then shows as null.
  if (auto spec = artifact_registry::lookup_artifact_spec(file.path)) {
    a.producer_step = std::string(spec->producer_step);
    a.schema_version = spec->schema_version;
    a.artifact_role = std::string(artifact_registry::layout_role(spec->layout));
    for (auto c : spec->downstream_consumers) a.downstream_consumers.emplace_back(c);
  }
  return a;
}

std::vector<OutputDirectoryEntry> run_manifest_output_directories() {
  using artifact_registry::ArtifactLayout;
  std::vector<OutputDirectoryEntry> out;
  // The order here is the order of the directories in the manifest.
  for (auto layout :
       {ArtifactLayout::core, ArtifactLayout::supplemental, ArtifactLayout::diagnostics, ArtifactLayout::exports}) {
    out.push_back({std::string(artifact_registry::layout_role(layout)),
                   std::string(artifact_registry::layout_directory(layout))});
  }
  return out;
}

void run_manifest_step_outputs(std::string_view step, const PipelineReportRequest& r, std::vector<std::string>& out) {
  step_section_files(step, r, out);
}

// Gives one entry per known step, requested or not. Outputs come from what the request declares
// for the step or, failing that, from the scanned files of that producer, and the status follows
// from the final list.
std::vector<RunManifestStep> output_request_status(
    const PipelineConfig& config, const PipelineReportRequest& request,
    const std::vector<std::pair<std::string, std::vector<std::string>>>& producer_map) {
  std::vector<RunManifestStep> steps;
  for (std::string_view name : kSteps) {
    RunManifestStep s;
    s.name = std::string(name);
    s.requested = step_requested(config, name);
    std::vector<std::string> declared;
    run_manifest_step_outputs(name, request, declared);
    // Declared paths are brought to the same layout-relative form that write_run_manifest uses for
    // the producer map, so both sources read alike.
    for (auto& d : declared) d = artifact_registry::layout_relative_path(d);
    // The scanned files are only a fallback: a step that declares even one output does not get the
    // files found on disk added.
    if (s.requested && declared.empty()) {
      for (const auto& [producer, paths] : producer_map) {
        if (producer == name) declared = paths;
      }
    }
    // Must come before the status is chosen, so that a step not requested lists no outputs even if
    // the request declares some.
    if (!s.requested) declared.clear();
    std::sort(declared.begin(), declared.end());
    // unique removes only neighbouring duplicates, hence the sort before it.
    declared.erase(std::unique(declared.begin(), declared.end()), declared.end());
    s.outputs = std::move(declared);
    // A requested step with two outputs is "completed", the same step with none is
    // "requested_no_outputs", and an unrequested one is "not_requested" whatever it declared.
    s.status = !s.requested ? "not_requested" : s.outputs.empty() ? "requested_no_outputs" : "completed";
    // Digests and counters belong to completed steps alone; for the others the manifest shows null
    // digests and has no counters key.
    if (s.status == "completed") {
      // The inputs as the step found them before reading, where it noted them; a change since is
      // the stage's to find before it completes.
      s.completed =
          CompletedStepRecord{ingest_flow::step_config_digest(config, name),
                              request.inputs_read.digest(name).value_or(ingest_flow::step_inputs_digest(config, name))};
      s.counters = step_counters(name, request);
    }
    steps.push_back(std::move(s));
  }
  return steps;
}

// The ordered JSON type keeps keys in insertion order, so the order of these statements is the
// order in the written file. Absent optional values are written as null, with the exception of
// counters.
std::string serialize_run_manifest(const RunManifest& m) {
  using ojson = nlohmann::ordered_json;
  ojson j = ojson::object();
  j["generated_unix_seconds"] = m.generated_unix_seconds;
  j["study_name"] = m.study_name;
  j["source_mode"] = m.source_mode;
  j["profile_id"] = m.profile_id;
  j["output_dir"] = m.output_dir;
  j["output_layout_version"] = m.output_layout_version;
  ojson dirs = ojson::array();
  for (const auto& d : m.output_directories) {
    ojson e = ojson::object();
    e["role"] = d.role;
    e["path"] = d.path;
    dirs.push_back(std::move(e));
  }
  j["output_directories"] = std::move(dirs);
  ojson steps = ojson::array();
  for (const auto& s : m.steps) {
    ojson e = ojson::object();
    e["name"] = s.name;
    e["requested"] = s.requested;
    e["status"] = s.status;
    e["outputs"] = s.outputs;
    e["config_sha256"] = s.completed ? ojson(s.completed->config_sha256) : ojson(nullptr);
    e["inputs_sha256"] = s.completed ? ojson(s.completed->inputs_sha256) : ojson(nullptr);
    // Unlike the digests, missing counters leave the key out altogether.
    if (s.counters) {
      ojson counters = ojson::object();
      for (const auto& group : *s.counters) {
        ojson counts = ojson::object();
        for (const auto& [key, value] : group.counts) counts[key] = value;
        counters[group.section] = std::move(counts);
      }
      e["counters"] = std::move(counters);
    }
    steps.push_back(std::move(e));
  }
  j["steps"] = std::move(steps);
  ojson files = ojson::array();
  for (const auto& f : m.files) {
    ojson e = ojson::object();
    e["path"] = f.path;
    e["size_bytes"] = f.size_bytes;
    e["modified_unix_seconds"] = f.modified_unix_seconds ? ojson(*f.modified_unix_seconds) : ojson(nullptr);
    e["modified_unix_nanos"] = f.modified_unix_nanos ? ojson(*f.modified_unix_nanos) : ojson(nullptr);
    e["producer_step"] = f.producer_step ? ojson(*f.producer_step) : ojson(nullptr);
    e["schema_version"] = f.schema_version ? ojson(*f.schema_version) : ojson(nullptr);
    e["artifact_role"] = f.artifact_role ? ojson(*f.artifact_role) : ojson(nullptr);
    e["downstream_consumers"] = f.downstream_consumers;
    files.push_back(std::move(e));
  }
  j["files"] = std::move(files);
  return platform::json::write_pretty(j);
}

// Returns the error text on failure and nothing on success, the reverse of the expected-style
// results used elsewhere here. The parent directory has to exist before the file can be written.
std::optional<std::string> save_run_manifest_json(const std::filesystem::path& path, const RunManifest& manifest) {
  if (auto made = platform::files::create_parent_dirs(path); !made) {
    return fmt::format("Failed to create run-manifest parent directory {}: {}",
                       orchestrator_core::path_text(path.parent_path()), os_error(made.error()));
  }
  const std::string bytes = serialize_run_manifest(manifest);
  if (auto r = platform::files::write_atomic(path, bytes); !r) {
    return fmt::format("Failed to write run manifest {}: {}", orchestrator_core::path_text(path), os_error(r.error()));
  }
  return std::nullopt;
}

// Scanning comes first, because step status may depend on the files found; a failed scan ends the
// call before anything is written.
std::expected<void, RegisterLoadError> write_run_manifest(const PipelineConfig& config,
                                                          const std::filesystem::path& output_dir,
                                                          const PipelineReportRequest& request) {
  auto scanned = scan_output_files(output_dir);
  if (!scanned) return std::unexpected(scanned.error());
  RunManifest m;
  std::vector<std::pair<std::string, std::vector<std::string>>> producer_map;
  for (const auto& f : *scanned) {
    RunManifestArtifact a = artifact_from_scanned_file(f);
    // A file without a known producer appears in the file list but cannot count as the output of a
    // step.
    if (a.producer_step) {
      auto it = std::find_if(producer_map.begin(), producer_map.end(),
                             [&](const auto& e) { return e.first == *a.producer_step; });
      // The first file of a producer opens its group and later ones join it, so each producer has
      // one entry.
      if (it == producer_map.end()) it = producer_map.insert(producer_map.end(), {*a.producer_step, {}});
      it->second.push_back(artifact_registry::layout_relative_path(a.path));
    }
    m.files.push_back(std::move(a));
  }
  m.steps = output_request_status(config, request, producer_map);
  m.output_directories = run_manifest_output_directories();
  m.generated_unix_seconds = orchestrator_core::unix_now_seconds();
  m.study_name = config.study.name;
  m.source_mode = study_config::cohort_source_mode_name(config);
  m.profile_id = study_config::analysis_variant_label(config);
  m.output_dir = orchestrator_core::path_text(output_dir);
  if (auto err = save_run_manifest_json(
          artifact_registry::artifact_output_path(output_dir, artifact_names::kRunManifestJson), m)) {
    return std::unexpected(RegisterLoadError::io_other(*err));
  }
  return {};
}

// ---------------------------------------------------------------- engine argument list

std::filesystem::path prematch_output_dir(const PipelineConfig& config) { return config.report.output_dir; }

namespace {

// The flag is taken from the settings table, so the code that adds the log option and the code
// that searches for it use the same spelling.
std::string log_file_flag() {
  return study_config::engine_flag(study_config::engine_setting_of<&study_config::EngineOptions::log_file>().option);
}

}  // namespace

// Each directory is chosen in the order caller's argument, [analysis] key, default. The argument
// list holds configured options first, then the forwarded ones, then a log file option if neither
// group brought one.
AnalysisInvocation build_analysis_args(const PipelineConfig& config,
                                       const std::optional<std::filesystem::path>& input_dir,
                                       const std::optional<std::filesystem::path>& output_dir,
                                       std::vector<std::string> forwarded) {
  const std::optional<std::string> root = study_config::catalog_base_path(config);
  // The view points into root, which must therefore outlive each call of resolve.
  const std::optional<std::string_view> root_view =
      root ? std::optional<std::string_view>(*root) : std::optional<std::string_view>();
  auto resolve = [&](const std::string& text) { return study_config::resolve_path_spec(root_view, text); };
  const std::optional<study_config::AnalysisConfig>& a = config.analysis;

  AnalysisInvocation inv;
  if (input_dir) {
    inv.input_dir = *input_dir;
  } else if (a && a->input_dir) {
    // A configured directory is resolved against the base path, whereas one given by the caller is
    // used as it stands.
    inv.input_dir = resolve(*a->input_dir);
  } else {
    inv.input_dir = prematch_output_dir(config);
  }
  if (output_dir) {
    inv.output_dir = *output_dir;
  } else if (a && a->output_dir) {
    inv.output_dir = resolve(*a->output_dir);
  } else {
    // The default is derived from the input directory just settled, so the input must be decided
    // before the output.
    inv.output_dir = analysis_core::default_analysis_output_dir(inv.input_dir);
  }

  std::vector<std::string>& args = inv.args;
  if (a) {
    study_config::for_each_engine_setting([&](const auto& row) { forward_setting(row, *a, resolve, args); });
  }
  // Forwarded arguments go last, so a log file given there takes precedence over a configured one
  // in engine_log_file.
  args.insert(args.end(), std::make_move_iterator(forwarded.begin()), std::make_move_iterator(forwarded.end()));
  // Has to run after both groups are in place; checked earlier, it would add the default beside a
  // log file the caller had forwarded.
  if (!engine_log_file(inv)) {
    args.push_back(log_file_flag());
    args.push_back(orchestrator_core::path_text(inv.output_dir / "analysis.log"));
  }
  return inv;
}

// Accepts the value as the next argument or after "=" in the same one. The loop does not stop at a
// match, so the last occurrence wins.
std::optional<std::filesystem::path> engine_log_file(const AnalysisInvocation& invocation) {
  const std::string flag = log_file_flag();
  std::optional<std::filesystem::path> found;
  const std::vector<std::string>& args = invocation.args;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == flag) {
      // A flag with nothing after it yields an empty path, not an absent one, so
      // build_analysis_args still regards the log file as given and adds no default.
      found = i + 1 < args.size() ? std::filesystem::path(args[i + 1]) : std::filesystem::path();
    } else if (args[i].starts_with(flag) && args[i].size() > flag.size() && args[i][flag.size()] == '=') {
      // Requiring "=" right after the flag keeps a longer option that begins with the same text
      // from matching.
      found = std::filesystem::path(args[i].substr(flag.size() + 1));
    }
  }
  return found;
}

// Copies the forwarded arguments, so the caller's span stays untouched while the plan takes over
// its own strings.
AnalysisInvocation plan_in_process_analysis(const PipelineConfig& config,
                                            const std::optional<std::filesystem::path>& input_dir,
                                            const std::optional<std::filesystem::path>& output_dir,
                                            std::span<const std::string> forwarded) {
  return build_analysis_args(config, input_dir, output_dir,
                             std::vector<std::string>(forwarded.begin(), forwarded.end()));
}

// Lists the prematch output, analysis input and analysis output in that order, each once. With no
// input set anywhere, the input is the prematch output, so at most two folders remain.
std::vector<std::filesystem::path> configured_stage_folders(const PipelineConfig& resolved,
                                                            const std::optional<std::filesystem::path>& input_dir,
                                                            const std::optional<std::filesystem::path>& output_dir) {
  const AnalysisInvocation plan = plan_in_process_analysis(resolved, input_dir, output_dir, {});
  std::vector<std::filesystem::path> folders;
  for (const std::filesystem::path& f : {prematch_output_dir(resolved), plan.input_dir, plan.output_dir}) {
    // Paths are compared as written, not on disk, so two spellings of one folder both stay in the
    // list.
    if (std::find(folders.begin(), folders.end(), f) == folders.end()) folders.push_back(f);
  }
  return folders;
}

// Turns the [analysis] section into engine arguments and has the engine's own argument reader
// parse them, so configured settings pass through the same reading as forwarded ones. A refusal
// becomes an InvalidConfig error for "analysis" with the reader's text.
std::expected<analysis_core::AnalysisSettings, RegisterLoadError> configured_analysis_settings(
    const PipelineConfig& config, const std::filesystem::path& dir) {
  // Passing dir as both input and output overrides the configured directories, which therefore
  // play no part in the settings returned.
  const AnalysisInvocation plan = plan_in_process_analysis(config, dir, dir, {});
  auto settings =
      analysis_core::analysis_settings_from_forwarded_args("analysis_core", plan.input_dir, plan.output_dir, plan.args);
  if (!settings)
    return std::unexpected(RegisterLoadError::invalid_config("analysis", std::move(settings.error().text)));
  return std::move(*settings);
}

}  // namespace pipeline_runner
