#include "pipeline_runner/release/export_check.hpp"

#include "artifact_registry/artifact_registry.hpp"
#include "orchestrator_core/output_folder.hpp"
#include "pipeline_runner/release/folder.hpp"
#include "pipeline_runner/typst_plots.hpp"
#include "platform/csv/csv.hpp"
#include "platform/files/files.hpp"
#include "platform/logging/logging.hpp"
#include "platform/test_hooks/test_hooks.hpp"
#include "platform/text/text.hpp"
#include "study_config/config_reader.hpp"

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <optional>
#include <set>

#include <sys/stat.h>

#include <fmt/format.h>

namespace pipeline_runner {

namespace artifact_names = artifact_registry::names;

using study_config::RegisterLoadError;

namespace {
constexpr std::string_view kLogTarget = "pipeline_runner::release_screening";
}  // namespace

std::filesystem::path export_base_dir(const std::filesystem::path& stage_dir) {
  std::filesystem::path trimmed = stage_dir;
  // A trailing separator leaves an empty last element; the component before it is the name.
  if (!trimmed.empty() && !trimmed.has_filename() && trimmed.has_relative_path()) trimmed = trimmed.parent_path();
  const std::string name = trimmed.filename().native();
  if ((name == "prematch" || name == "analysis" || name == "prematch_outputs" || name == "analysis_outputs") &&
      trimmed.has_relative_path()) {
    return trimmed.parent_path();
  }
  return stage_dir;
}

std::expected<std::filesystem::path, RegisterLoadError> validate_dst_export_output_dir(
    const std::filesystem::path& stage_dir, std::string_view configured) {
  auto folder = resolve_release_folder(export_base_dir(stage_dir), configured);
  if (!folder)
    return std::unexpected(
        RegisterLoadError::invalid_config(std::string(kReleaseFolderKey), std::move(folder.error())));
  return std::move(*folder);
}

std::vector<std::filesystem::path> export_stage_dirs(const std::filesystem::path& /*base*/,
                                                     const std::filesystem::path& stage_dir) {
  // A stage screens its own folder only: the other stage's files belong to that stage's run
  // (perhaps an earlier one under another configuration) and are screened by it.
  return {stage_dir};
}

namespace {

// The release folder of a stage's outputs: the base they lie in, the folder, and the folder
// relative to the base; none when the configured folder is not a valid one.
struct ReleaseFolder {
  std::filesystem::path base;
  std::filesystem::path folder;
  std::filesystem::path relative;
};
std::optional<ReleaseFolder> release_folder_of(const study_config::PipelineConfig& config,
                                               const std::filesystem::path& stage_dir) {
  std::filesystem::path base = export_base_dir(stage_dir);
  auto folder = resolve_release_folder(base, config.report.dst_export.output_dir);
  if (!folder) return std::nullopt;
  std::filesystem::path relative = strip_path_prefix(*folder, base).value_or(std::filesystem::path());
  return ReleaseFolder{std::move(base), std::move(*folder), std::move(relative)};
}

// The same place, made absolute without "." and "..", for comparing folders named from different
// places.
std::vector<std::filesystem::path> absolute_components(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(p.empty() ? std::filesystem::path(".") : p, ec);
  return path_components((ec ? p : absolute).lexically_normal());
}

// Removes this stage's copies from the release folder's ready/ and review/, saying why (as a
// warning with `warn`, else as information).
void remove_stage_copies(const study_config::PipelineConfig& config, const std::filesystem::path& stage_dir,
                         std::string_view why, bool warn = true) {
  const auto release = release_folder_of(config, stage_dir);
  if (!release) return;
  const auto& [base, folder, relative] = *release;
  auto removed = remove_stage_release_copies(base, relative, release_stage_entry(stage_dir, base));
  const std::string shown = platform::files::path_text(folder);
  if (!removed) {
    platform::logging::warn(kLogTarget, "Could not remove this stage's earlier release copies in {} ({}): {}", shown,
                            why, removed.error().to_string());
  } else if (*removed && warn) {
    platform::logging::warn(kLogTarget, "Removed this stage's earlier release copies from {}/ready and {}/review: {}",
                            shown, shown, why);
  } else if (*removed) {
    platform::logging::info(kLogTarget, "Removed this stage's earlier release copies from {}/ready and {}/review: {}",
                            shown, shown, why);
  }
}

}  // namespace

namespace {

// The files the plots are written to: the configured name, or with a page number in it ("{p}",
// "{0p}", "{n}", "{t}"), every file of its folder the name fits.
std::vector<std::filesystem::path> plot_files(const std::filesystem::path& output) {
  const std::string name = output.filename().string();
  if (name.find('{') == std::string::npos) return {output};
  const std::size_t open = name.find('{');
  const std::size_t close = name.rfind('}');
  const std::string head = name.substr(0, open);
  const std::string tail = close == std::string::npos ? std::string() : name.substr(close + 1);
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(output.parent_path().empty() ? "." : output.parent_path(), ec), end;
       !ec && it != end; it.increment(ec)) {
    const std::string file = it->path().filename().string();
    if (file.size() >= head.size() + tail.size() && file.starts_with(head) && file.ends_with(tail)) {
      out.push_back(it->path());
    }
  }
  std::ranges::sort(out);
  return out;
}

}  // namespace

ScreeningContext screening_context(const study_config::PipelineConfig& config, const std::filesystem::path& stage_dir,
                                   const std::optional<std::filesystem::path>& other_stage) {
  ScreeningContext context;
  if (const auto plan = plan_typst_plots(config, stage_dir)) context.drawn_from_tables = plot_files(plan->output);
  if (!other_stage || absolute_components(*other_stage) == absolute_components(stage_dir)) return context;
  const auto release = release_folder_of(config, *other_stage);
  if (!release) return context;
  const std::filesystem::path roots[] = {*other_stage};
  (void)walk_output_tree(roots, [&](const std::filesystem::path& path, std::filesystem::file_status own) {
    if (starts_with_components(path, release->folder)) return false;
    if (std::filesystem::is_directory(own)) return !orchestrator_core::is_marked_output_folder(path);
    if (!std::filesystem::is_regular_file(own) || export_extension(path) != ".csv") return false;
    const auto relative = strip_path_prefix(path, release->base);
    if (!relative) return false;
    const std::filesystem::path copy = release->folder / classify_output_path("ready", *relative);
    std::error_code ec;
    if (std::filesystem::is_regular_file(std::filesystem::symlink_status(copy, ec))) {
      context.released.push_back({path, copy});
    }
    return false;
  });
  return context;
}

std::expected<void, RegisterLoadError> write_dst_export_check(const study_config::PipelineConfig& config,
                                                              const std::filesystem::path& stage_dir,
                                                              const ScreenExportOutputs& screen,
                                                              const std::optional<std::filesystem::path>& other_stage) {
  const std::filesystem::path base = export_base_dir(stage_dir);
  if (auto folder = validate_dst_export_output_dir(stage_dir, config.report.dst_export.output_dir); !folder) {
    return std::unexpected(folder.error());
  }
  const std::filesystem::path check_file =
      artifact_registry::artifact_output_path(stage_dir, artifact_names::kDstExportCheckCsv);
  if (!config.report.dst_export.enabled) {
    // With the export off, the copies and the check table of an earlier run with it on would
    // still read as this run's release.
    remove_stage_copies(config, stage_dir, "the release export is off");
    if (auto gone = platform::files::remove_file_if_exists(check_file); !gone) {
      return std::unexpected(
          RegisterLoadError::on_file(platform::files::FileOperation::remove, check_file, gone.error()));
    }
    return {};
  }
  const std::vector<std::filesystem::path> stage_dirs = export_stage_dirs(base, stage_dir);
  auto result =
      screen(base, stage_dirs, check_file, config.report.dst_export, screening_context(config, stage_dir, other_stage));
  // Where an end-to-end test has the screening run out of memory, its copies written: a failed
  // allocation inside it goes on to the stage, which fails as out of memory.
  platform::test_hooks::bad_alloc_at("release_screening");
  if (result) return {};
  const ExportCheckError& e = result.error();
  if (e.kind == ExportCheckError::Kind::Interrupted) {
    if (auto stop = RegisterLoadError::if_interrupted()) return std::unexpected(std::move(*stop));
  }
  switch (e.kind) {
    case ExportCheckError::Kind::InvalidConfig:
      return std::unexpected(RegisterLoadError::invalid_config(e.key, e.message));
    case ExportCheckError::Kind::InvalidPath:
      return std::unexpected(RegisterLoadError::invalid_path(e.key, e.message));
    default:
      return std::unexpected(RegisterLoadError::io_other(e.message));
  }
}

std::expected<void, RegisterLoadError> write_dst_export_check(const study_config::PipelineConfig& config,
                                                              const std::filesystem::path& stage_dir) {
  return write_dst_export_check(config, stage_dir, screen_export_stage_outputs);
}

void withdraw_stage_release_copies(const study_config::PipelineConfig& config, const std::filesystem::path& stage_dir) {
  if (!config.report.dst_export.enabled) return;
  remove_stage_copies(config, stage_dir, "the stage failed");
}

void withdraw_release_copies_before_attempt(const study_config::PipelineConfig& config,
                                            const std::filesystem::path& stage_dir) {
  if (!config.report.dst_export.enabled) return;
  remove_stage_copies(config, stage_dir, "the stage runs again and writes them afresh", false);
}

void remove_stageless_release_entries(const study_config::PipelineConfig& config,
                                      const std::filesystem::path& stage_dir,
                                      std::span<const std::filesystem::path> tree_folders) {
  if (!config.report.dst_export.enabled) return;
  const auto release = release_folder_of(config, stage_dir);
  if (!release) return;
  // The entries of every stage of the tree whose copies go to this release folder: which ones
  // belong to a stage follows from where the stage folders lie, not from their names.
  const auto folder = absolute_components(release->folder);
  std::vector<std::filesystem::path> entries = {release_stage_entry(stage_dir, release->base)};
  for (const std::filesystem::path& stage : tree_folders) {
    const auto other = release_folder_of(config, stage);
    if (other && absolute_components(other->folder) == folder) {
      entries.push_back(release_stage_entry(stage, other->base));
    }
  }
  if (auto removed = remove_stageless_release_entries(release->base, release->relative, entries); !removed) {
    platform::logging::warn(kLogTarget, "Could not remove entries of no stage in {}: {}",
                            platform::files::path_text(release->folder), removed.error().to_string());
  }
}

namespace {

// The entry's place as a reader finds it: "{release}/ready/{entry}", or the areas for copies lying
// flat.
std::string entry_text(const std::filesystem::path& folder, const std::filesystem::path& entry) {
  if (entry.empty()) return platform::files::path_text(folder / "ready") + " and review";
  return platform::files::path_text(folder / "ready" / entry);
}

}  // namespace

std::optional<std::string> release_folder_through_link(const study_config::PipelineConfig& config,
                                                       const std::filesystem::path& stage_dir) {
  if (!config.report.dst_export.enabled) return std::nullopt;
  const auto release = release_folder_of(config, stage_dir);
  if (!release) return std::nullopt;
  auto link = release_folder_link(release->base, release->relative);
  if (!link) return std::nullopt;
  return RegisterLoadError::invalid_config(std::string(kReleaseFolderKey), std::move(*link)).to_string();
}

std::optional<std::string> release_entry_problem(const study_config::PipelineConfig& config,
                                                 const std::filesystem::path& stage_dir) {
  if (!config.report.dst_export.enabled) return std::nullopt;
  const auto release = release_folder_of(config, stage_dir);
  if (!release) return std::nullopt;
  auto problem = release_entry_problem(release->base, release->relative, release_stage_entry(stage_dir, release->base));
  if (!problem) return std::nullopt;
  return fmt::format("invalid config for report.dst_export.output_dir: {}", *problem);
}

void restore_release_entry_owner(const study_config::PipelineConfig& config, const std::filesystem::path& stage_dir) {
  if (!config.report.dst_export.enabled) return;
  const auto release = release_folder_of(config, stage_dir);
  if (!release) return;
  const std::filesystem::path entry = release_stage_entry(stage_dir, release->base);
  if (read_release_entry_owner(release->base, release->relative, entry)) return;
  if (auto written = write_release_entry_owner(release->base, release->relative, entry, release_owner_text(stage_dir));
      !written) {
    platform::logging::warn(kLogTarget, "Could not write the owner record of the release entry {}: {}",
                            entry_text(release->folder, entry), written.error().to_string());
  }
}

std::optional<std::string> release_entry_of_another_tree(const study_config::PipelineConfig& config,
                                                         std::span<const NamedOutputFolder> stages,
                                                         std::span<const std::filesystem::path> tree) {
  if (!config.report.dst_export.enabled) return std::nullopt;
  std::vector<std::string> own;
  for (const std::filesystem::path& t : tree) own.push_back(release_owner_text(t));
  for (const NamedOutputFolder& stage : stages) {
    const auto release = release_folder_of(config, stage.folder);
    if (!release) continue;
    const std::filesystem::path entry = release_stage_entry(stage.folder, release->base);
    const auto owner = read_release_entry_owner(release->base, release->relative, entry);
    if (!owner || owner->empty() || std::ranges::find(own, *owner) != own.end()) continue;
    // A folder no longer there (or no longer an output folder) leaves the entry to whoever takes it.
    if (!orchestrator_core::is_marked_output_folder(std::filesystem::path(*owner))) continue;
    return fmt::format(
        "invalid config for report.dst_export.output_dir: the release entry {} holds the copies of {}, a stage "
        "folder of another output tree; {} = {} would put its copies in their place, and either tree would hand "
        "over the other's tables: choose another release folder, or move or remove {}",
        entry_text(release->folder, entry), platform::text::utf8_lossy(*owner), stage.key,
        platform::files::path_text(stage.folder), platform::text::utf8_lossy(*owner));
  }
  return std::nullopt;
}

std::optional<std::string> release_entry_changed(const study_config::PipelineConfig& config,
                                                 const std::filesystem::path& stage_dir) {
  if (!config.report.dst_export.enabled) return std::nullopt;
  const auto release = release_folder_of(config, stage_dir);
  if (!release) return std::nullopt;
  const std::filesystem::path entry = release_stage_entry(stage_dir, release->base);
  const std::string shown = entry_text(release->folder, entry);
  if (const auto owner = read_release_entry_owner(release->base, release->relative, entry);
      owner && *owner != release_owner_text(stage_dir)) {
    return fmt::format("its release entry {} was written for {}", shown, platform::text::utf8_lossy(*owner));
  }
  auto copies = release_entry_copies(release->base, release->relative, entry);
  if (!copies) return fmt::format("its release entry {} does not read: {}", shown, copies.error().to_string());

  // The copies the check table lists, by their place below the release folder.
  const std::filesystem::path check_file =
      artifact_registry::artifact_output_path(stage_dir, artifact_names::kDstExportCheckCsv);
  struct ::stat table_stat {};
  // An empty entry without a check table lists nothing to miss.
  if (copies->empty() && ::lstat(check_file.c_str(), &table_stat) != 0 && errno == ENOENT) return std::nullopt;
  auto source = platform::csv::FileSource::open(check_file);
  if (!source || ::stat(check_file.c_str(), &table_stat) != 0) {
    return fmt::format("its check table {} does not read", platform::files::path_text(check_file));
  }
  std::set<std::filesystem::path> listed;
  platform::csv::RecordReader reader(*source);
  platform::csv::Record record;
  std::optional<std::size_t> path_at, status_at, reasons_at;
  if (reader.next(record).value_or(false)) {
    for (std::size_t i = 0; i < record.size(); ++i) {
      if (record[i] == "path") path_at = i;
      if (record[i] == "status") status_at = i;
      if (record[i] == "reasons") reasons_at = i;
    }
  }
  if (!path_at || !status_at || !reasons_at) {
    return fmt::format("its check table {} does not read", platform::files::path_text(check_file));
  }
  while (true) {
    auto more = reader.next(record);
    if (!more) return fmt::format("its check table {} does not read", platform::files::path_text(check_file));
    if (!*more) break;
    if (record.size() <= std::max({*path_at, *status_at, *reasons_at})) continue;
    const std::filesystem::path path{std::string(record[*path_at])};
    const std::string_view status = record[*status_at];
    if (status == "ready") listed.insert(classify_output_path("ready", path));
    if (status == "review") {
      listed.insert(classify_output_path("review", path));
      if (record[*reasons_at].find("Masked ready copy written") != std::string_view::npos) {
        listed.insert(classify_output_path("ready", path));
      }
    }
  }
  // The copies are written before the table: one written after it is another run's.
  const std::int64_t table_ns = table_stat.st_mtim.tv_sec * 1'000'000'000LL + table_stat.st_mtim.tv_nsec;
  for (const ReleaseCopy& copy : *copies) {
    if (!listed.contains(copy.path)) {
      return fmt::format("its release folder {} holds {}, which its check table does not list",
                         platform::files::path_text(release->folder), platform::files::path_text(copy.path));
    }
    if (copy.modified_ns > table_ns) {
      return fmt::format("its release copy {} was written after its check table",
                         platform::files::path_text(release->folder / copy.path));
    }
  }
  // A listed copy that is gone (withdrawn by the other stage, or removed by hand) leaves the
  // release short of what the stage screened; an area the configuration leaves out has none.
  const auto& settings = config.report.dst_export;
  for (const std::filesystem::path& path : listed) {
    const std::string area = path.begin()->native();
    if ((area == "ready" && !settings.include_ready) || (area == "review" && !settings.include_review)) continue;
    if (std::ranges::find(*copies, path, &ReleaseCopy::path) == copies->end()) {
      return fmt::format("its release copy {}, which its check table lists, is missing",
                         platform::files::path_text(release->folder / path));
    }
  }
  return std::nullopt;
}

std::span<const std::string_view> release_setting_key_paths() {
  static constexpr std::string_view kPaths[] = {"report.dst_export"};
  return kPaths;
}

bool is_release_setting(std::string_view key) { return study_config::key_under(key, release_setting_key_paths()); }

std::vector<orchestrator_core::SettingStamp> release_settings(const study_config::PipelineConfig& config) {
  std::vector<orchestrator_core::SettingStamp> out;
  for (auto& [key, digest] : study_config::config_key_digests(config, release_setting_key_paths())) {
    out.push_back({std::move(key), std::move(digest)});
  }
  return out;
}

namespace {

// The release settings among a stage manifest's recorded settings; none when it records none (an
// earlier version's manifest, or none at all).
std::optional<std::vector<orchestrator_core::SettingStamp>> release_part(
    const std::optional<std::vector<orchestrator_core::SettingStamp>>& recorded) {
  if (!recorded) return std::nullopt;
  std::vector<orchestrator_core::SettingStamp> release;
  std::ranges::copy_if(*recorded, std::back_inserter(release), is_release_setting,
                       &orchestrator_core::SettingStamp::key);
  if (release.empty()) return std::nullopt;
  return release;
}

// The release settings the completed stage manifest in `stage_dir` (a prematch or an analysis
// folder) records; none when there is no completed manifest, or it records none (an earlier
// version's).
std::optional<std::vector<orchestrator_core::SettingStamp>> recorded_release_settings(
    const std::filesystem::path& stage_dir) {
  namespace oc = orchestrator_core;
  std::optional<std::vector<oc::SettingStamp>> recorded;
  auto analysis = oc::read_analysis_manifest(oc::analysis_manifest_file(stage_dir));
  if (analysis && *analysis) {
    if ((*analysis)->envelope.status == oc::StageStatus::completed) recorded = (*analysis)->settings_sha256;
  } else if (auto prematch = oc::read_prematch_manifest(oc::prematch_manifest_file(stage_dir)); prematch && *prematch) {
    if ((*prematch)->envelope.status == oc::StageStatus::completed) recorded = (*prematch)->settings_sha256;
  }
  return release_part(recorded);
}

// The keys whose digest differs between `recorded` and `now`, or that only one of them has.
std::vector<std::string> changed_release_settings(std::span<const orchestrator_core::SettingStamp> recorded,
                                                  std::span<const orchestrator_core::SettingStamp> now) {
  std::vector<std::string> changed;
  for (const auto& stamp : now) {
    const auto then = std::ranges::find(recorded, stamp.key, &orchestrator_core::SettingStamp::key);
    if (then == recorded.end() || then->sha256 != stamp.sha256) changed.push_back(stamp.key);
  }
  for (const auto& stamp : recorded) {
    if (std::ranges::find(now, stamp.key, &orchestrator_core::SettingStamp::key) == now.end()) {
      changed.push_back(stamp.key);
    }
  }
  return changed;
}

// The entry's ready and review places, for the messages.
std::string entry_areas_text(const std::filesystem::path& folder, const std::filesystem::path& entry) {
  if (entry.empty()) return entry_text(folder, entry);
  return fmt::format("{} and {}", platform::files::path_text(folder / "ready" / entry),
                     platform::files::path_text(folder / "review" / entry));
}

}  // namespace

std::optional<std::string> release_settings_changed(
    const study_config::PipelineConfig& config,
    const std::optional<std::vector<orchestrator_core::SettingStamp>>& recorded) {
  const auto release = release_part(recorded);
  if (!release) return "its stage manifest records no release settings (an earlier version's)";
  const std::vector<std::string> changed = changed_release_settings(*release, release_settings(config));
  if (changed.empty()) return std::nullopt;
  return fmt::format("its stage manifest records other release settings ({})", fmt::join(changed, ", "));
}

std::expected<bool, std::string> withdraw_release_copies_screened_otherwise(
    const study_config::PipelineConfig& config, const std::filesystem::path& stage_dir,
    std::span<const std::filesystem::path> tree_folders, std::string_view rerun) {
  const auto own = release_folder_of(config, stage_dir);
  if (!own) return false;
  const std::vector<orchestrator_core::SettingStamp> now = release_settings(config);
  std::vector<std::string> tree_owners;
  for (const std::filesystem::path& t : tree_folders) tree_owners.push_back(release_owner_text(t));
  // An entry is a release folder's and its place there. The stage's own is its screening's to
  // replace; the other stages' copies are looked for wherever their release folder lies (beside
  // this one, below a stage folder, in another folder of the tree).
  using EntryPlace = std::pair<std::vector<std::filesystem::path>, std::filesystem::path>;
  std::vector<EntryPlace> seen = {{absolute_components(own->folder), release_stage_entry(stage_dir, own->base)}};
  bool withdrawn = false;
  for (const std::filesystem::path& other : tree_folders) {
    const auto release = release_folder_of(config, other);
    if (!release) continue;
    const std::filesystem::path entry = release_stage_entry(other, release->base);
    EntryPlace place{absolute_components(release->folder), entry};
    if (std::ranges::find(seen, place) != seen.end()) continue;
    seen.push_back(std::move(place));
    // An entry that does not read is withdrawn all the same: nothing says what it holds.
    const auto copies = release_entry_copies(release->base, release->relative, entry);
    if (copies && copies->empty()) continue;

    // The stage folder that vouches for the copies: the one the owner record names.
    std::optional<std::filesystem::path> screened_by = other;
    std::string why;
    if (const auto owner = read_release_entry_owner(release->base, release->relative, entry);
        owner && !owner->empty()) {
      const auto named = std::ranges::find(tree_owners, *owner);
      if (named != tree_owners.end()) {
        screened_by = tree_folders[static_cast<std::size_t>(named - tree_owners.begin())];
      } else if (orchestrator_core::is_marked_output_folder(std::filesystem::path(*owner))) {
        continue;  // another output tree's, left to its runs
      } else {
        screened_by.reset();
        why = fmt::format("none recorded: the stage folder {} that wrote them is gone",
                          platform::text::utf8_lossy(*owner));
      }
    }
    if (screened_by) {
      const auto recorded = recorded_release_settings(*screened_by);
      if (!recorded) {
        why =
            fmt::format("none recorded by a completed stage manifest in {}", platform::files::path_text(*screened_by));
      } else {
        const std::vector<std::string> changed = changed_release_settings(*recorded, now);
        if (changed.empty()) continue;
        why = fmt::format("{}", fmt::join(changed, ", "));
      }
    }
    const std::string shown = entry_areas_text(release->folder, entry);
    auto removed = remove_stage_release_copies(release->base, release->relative, entry);
    if (!removed) {
      return std::unexpected(
          fmt::format("The release copies in {} were screened under other release settings ({}) and could not be "
                      "withdrawn: {}",
                      shown, why, removed.error().to_string()));
    }
    platform::logging::warn(kLogTarget,
                            "The release copies in {} were screened under other release settings ({}): withdrawn; "
                            "run {} again",
                            shown, why, rerun);
    withdrawn = true;
  }
  return withdrawn;
}

}  // namespace pipeline_runner
