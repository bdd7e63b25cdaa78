#include "ingest_flow/pipeline_steps.hpp"

#include "artifact_registry/artifact_registry.hpp"
#include "platform/files/files.hpp"
#include "platform/json/json.hpp"
#include "platform/logging/logging.hpp"
#include "platform/text/text.hpp"

#include <fmt/format.h>

#include <sys/stat.h>

#include <initializer_list>

namespace ingest_flow {

namespace {

constexpr std::string_view kTarget = "ingest_flow::pipeline_steps";

constexpr std::string_view kHandoffTables[] = {"cohort_base.arrow", "scd_results.arrow", "cohort_analysis.arrow",
                                               "component_panel.arrow"};

bool names_match(std::string_view entry, std::string_view name) { return platform::text::iequals_ascii(entry, name); }

// Whether any entry of the list is "all" or one of the names.
bool list_names_any(const std::vector<std::string>& list, std::initializer_list<std::string_view> names) {
  for (const auto& entry : list) {
    if (names_match(entry, "all")) return true;
    for (std::string_view name : names) {
      if (names_match(entry, name)) return true;
    }
  }
  return false;
}

bool regular_file_exists(const std::filesystem::path& path) {
  struct ::stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// An object of `{key: value}` members read by `read_member`; a key given twice is an error.
template <class ReadMember>
std::optional<std::string> read_members(const platform::json::Value& v, std::string_view expected,
                                        ReadMember&& read_member) {
  using platform::json::Kind;
  if (v.kind != Kind::Object) return platform::json::invalid_type(v, expected);
  for (std::size_t i = 0; i < v.members.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (v.members[j].key == v.members[i].key) return fmt::format("duplicate field `{}`", v.members[i].key);
    }
    if (auto e = read_member(v.members[i])) return e;
  }
  return std::nullopt;
}

std::optional<std::string> read_counters(const platform::json::Value& v, StepCounters& counters) {
  counters.clear();
  return read_members(v, "a map", [&](const platform::json::Member& section) {
    CounterGroup& group = counters.emplace_back();
    group.section = section.key;
    return read_members(section.value, "a map", [&](const platform::json::Member& count) -> std::optional<std::string> {
      auto value = platform::json::read_u64(count.value);
      if (!value) return std::move(value.error());
      group.counts.emplace_back(count.key, *value);
      return std::nullopt;
    });
  });
}

std::optional<std::string> read_step_entry(const platform::json::Value& v, ResumeManifestStep& step) {
  using namespace platform::json;
  const Field fields[] = {
      {"name", true, store(step.name, read_string)},
      {"status", true, store(step.status, read_string)},
      {"outputs", false, store(step.outputs, read_string_list)},
      {"counters", false, [&](const Value& c) { return read_counters(c, step.counters); }},
  };
  return read_record(v, "ResumeManifestStep", fields);
}

// The earlier run's manifest, or nothing when resume is off or the manifest does not read.
std::optional<ResumeManifest> manifest_for_resume(const PipelineConfig& config) {
  if (!config.pipeline || !config.pipeline->resume_from_manifest) return std::nullopt;
  const std::filesystem::path dir(std::string(platform::text::trim(config.report.output_dir)));
  auto bytes = platform::files::read_all(artifact_registry::artifact_output_path(dir, "run_manifest.json"));
  if (!bytes) return std::nullopt;
  auto manifest = read_resume_manifest(*bytes);
  if (!manifest) return std::nullopt;
  return std::move(*manifest);
}

// The entry that lets `step` be skipped: the first of its name, "completed", with outputs that
// all exist as regular files.
const ResumeManifestStep* resumable_entry(const PipelineConfig& config, const ResumeManifest& manifest,
                                          std::string_view step) {
  if (list_names_any(config.pipeline->force_steps, {step})) return nullptr;
  const std::filesystem::path dir(std::string(platform::text::trim(config.report.output_dir)));
  for (const ResumeManifestStep& entry : manifest.steps) {
    if (!names_match(entry.name, step)) continue;
    // Only the first entry of a name counts.
    if (!names_match(entry.status, "completed") || entry.outputs.empty()) return nullptr;
    for (const std::string& output : entry.outputs) {
      if (!regular_file_exists(dir / output)) return nullptr;  // an absolute output replaces dir
    }
    return &entry;
  }
  return nullptr;
}

std::optional<std::string> read_steps(const platform::json::Value& v, std::vector<ResumeManifestStep>& steps) {
  using platform::json::Kind;
  if (v.kind != Kind::Array) return platform::json::invalid_type(v, "a sequence");
  steps.clear();
  steps.reserve(v.items.size());
  for (const auto& item : v.items) {
    ResumeManifestStep step;
    if (auto e = read_step_entry(item, step)) return e;
    steps.push_back(std::move(step));
  }
  return std::nullopt;
}

std::string quoted_list(const std::vector<std::string_view>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    out += names[i];
    out += '"';
  }
  out += ']';
  return out;
}

}  // namespace

std::expected<ResumeManifest, std::string> read_resume_manifest(std::string_view bytes) {
  auto doc = platform::json::parse(bytes);
  if (!doc) return std::unexpected(std::move(doc.error()));
  ResumeManifest manifest;
  const platform::json::Field fields[] = {
      {"steps", false, [&](const platform::json::Value& v) { return read_steps(v, manifest.steps); }},
  };
  if (auto e = platform::json::read_record(*doc, "ResumeManifest", fields)) return std::unexpected(std::move(*e));
  return manifest;
}

bool step_requested(const PipelineConfig& config, std::string_view step) {
  if (!config.pipeline || config.pipeline->steps.empty()) return true;
  return list_names_any(config.pipeline->steps, {step});
}

bool step_skipped_via_resume(const PipelineConfig& config, std::string_view step) {
  if (!config.pipeline || !config.pipeline->resume_from_manifest) return false;
  // Forcing is decided before any file is touched.
  if (list_names_any(config.pipeline->force_steps, {step})) return false;
  const auto manifest = manifest_for_resume(config);
  return manifest && resumable_entry(config, *manifest, step) != nullptr;
}

std::vector<ResumeManifestStep> resumable_steps(const PipelineConfig& config) {
  std::vector<ResumeManifestStep> out;
  const auto manifest = manifest_for_resume(config);
  if (!manifest) return out;
  for (std::string_view step : kPipelineStepNames) {
    if (!step_requested(config, step)) continue;
    if (const ResumeManifestStep* entry = resumable_entry(config, *manifest, step)) out.push_back(*entry);
  }
  return out;
}

bool step_should_run(const PipelineConfig& config, std::string_view step) {
  return step_requested(config, step) && !step_skipped_via_resume(config, step);
}

void log_step_plan(const PipelineConfig& config) {
  using platform::logging::Level;
  if (platform::logging::enabled(Level::Info, kTarget)) {
    std::vector<std::string_view> requested;
    if (config.pipeline) {
      for (const auto& s : config.pipeline->steps) requested.push_back(s);
    }
    std::vector<std::string_view> enabled;
    for (std::string_view step : kPipelineStepNames) {
      if (step_should_run(config, step)) enabled.push_back(step);
    }
    std::vector<std::string_view> skipped;
    for (std::string_view step : kPipelineStepNames) {
      if (step_requested(config, step) && step_skipped_via_resume(config, step)) skipped.push_back(step);
    }
    platform::logging::event(Level::Info, kTarget, "Pipeline step plan",
                             {{"requested", quoted_list(requested)},
                              {"enabled", quoted_list(enabled)},
                              {"skipped_via_resume", quoted_list(skipped)}});
  }

  // Every step is requested when no list is given, so no source can lack its step.
  if (!config.pipeline || config.pipeline->steps.empty()) return;
  const std::vector<std::string>& steps = config.pipeline->steps;
  const auto& components = config.components;
  if (!list_names_any(steps, {"population"}) && config.population_files) {
    platform::logging::warn(kTarget, "Population files configured but population step is disabled.");
  }
  if (!list_names_any(steps, {"components", "hospital_drugs"}) && components.hospital_drugs) {
    platform::logging::warn(kTarget, "Hospital drugs configured but components/hospital_drugs steps are disabled.");
  }
  if (!list_names_any(steps, {"components", "prescriptions"}) && components.prescriptions) {
    platform::logging::warn(kTarget, "Prescriptions configured but components/prescriptions steps are disabled.");
  }
  if (!list_names_any(steps, {"components", "primary_sector"}) && components.primary_sector) {
    platform::logging::warn(kTarget, "Primary sector configured but components/primary_sector steps are disabled.");
  }
}

std::optional<std::filesystem::path> find_handoff_table(const std::filesystem::path& dir, std::string_view name) {
  std::filesystem::path placed = dir / "core" / name;
  if (regular_file_exists(placed)) return placed;
  std::filesystem::path bare = dir / name;
  if (regular_file_exists(bare)) return bare;
  return std::nullopt;
}

std::expected<void, RegisterLoadError> check_handoff_artifacts(const std::filesystem::path& output_dir) {
  std::vector<std::string> missing;
  for (std::string_view name : kHandoffTables) {
    if (!find_handoff_table(output_dir, name)) missing.push_back(platform::files::path_text(output_dir / "core" / name));
  }
  if (missing.empty()) return {};
  return std::unexpected(RegisterLoadError::invalid_path(
      "prematch_handoff_artifacts", fmt::format("missing required handoff artifacts in {}: {}",
                                                platform::files::path_text(output_dir), fmt::join(missing, ", "))));
}

}  // namespace ingest_flow
