#include "pipeline_runner/validation.hpp"

#include "artifact_registry/artifact_registry.hpp"
#include "ingest_flow/population/population_step.hpp"
#include "ingest_flow/scd/scd_step.hpp"
#include "orchestrator_core/manifests.hpp"
#include "pipeline_runner/analysis/table1_variables.hpp"
#include "pipeline_runner/release/export_check.hpp"
#include "pipeline_runner/typst_plots.hpp"
#include "platform/files/files.hpp"
#include "platform/logging/logging.hpp"
#include "platform/text/text.hpp"
#include "study_config/engine_settings.hpp"
#include "study_config/path_keys.hpp"
#include "study_config/paths.hpp"
#include "study_config/resolved_config.hpp"
#include "study_config/source_keys.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <set>

#include <sys/stat.h>
#include <unistd.h>

namespace pipeline_runner {

using study_config::FileList;
using study_config::PipelineConfig;
using study_config::RegisterLoadError;

namespace {

constexpr std::string_view kValidationTarget = "pipeline_runner::runner::validation";

bool has_control_characters(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t cp;
    if (!platform::text::decode_utf8(text, pos, cp)) {
      ++pos;
      continue;
    }
    if (cp <= 31 || (cp >= 127 && cp <= 159)) return true;
  }
  return false;
}

bool extension_allowed(std::string_view path, std::string_view allowed) {
  auto ext = study_config::path_extension(path);
  if (!ext || !platform::text::is_valid_utf8(*ext)) return false;
  std::size_t start = 0;
  while (start <= allowed.size()) {
    const std::size_t comma = allowed.find(',', start);
    const std::string_view name =
        allowed.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (platform::text::iequals_ascii(name, *ext)) return true;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return false;
}

// One source key of the configuration's table under this configuration.
struct SourceRow {
  std::string_view key;
  std::optional<std::string> value;
  std::string allowed;                       // the forms its setting names: a pattern must name one
  std::string forms;                         // those its reader takes (study_config::reader_forms)
  std::optional<SourceFormatChoice> format;  // the format setting beside the key, where there is one
  bool one_file = false;                     // its step reads one file: the path list names one
  bool validated = true;                     // its files are looked for before a run
  bool every_form = false;                   // each file is read in the form its extension names
};

// The comma-separated names as ".a, .b".
std::string extension_list(std::string_view allowed) {
  std::string out;
  std::size_t start = 0;
  while (start <= allowed.size()) {
    const std::size_t comma = allowed.find(',', start);
    if (!out.empty()) out += ", ";
    out += '.';
    out += allowed.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// The extensions of `files`, ASCII lower-cased, each once in first-seen order, as ".a, .b"
// (files without one as "no extension").
std::string matched_forms(std::span<const std::string> files) {
  std::vector<std::string> seen;
  for (const std::string& f : files) {
    const auto ext = study_config::path_extension(f);
    std::string form = ext && platform::text::is_valid_utf8(*ext)
                           ? "." + platform::text::to_ascii_lower(*ext)
                           : std::string(ext ? "an extension that is not UTF-8" : "no extension");
    if (std::ranges::find(seen, form) == seen.end()) seen.push_back(std::move(form));
  }
  return fmt::format("{}", fmt::join(seen, ", "));
}

// The setting beside the key that would read `files` in place of the form in use, or else the form
// they are of.
std::string reading_note(std::span<const std::string> files, std::string_view allowed,
                         const std::optional<SourceFormatChoice>& format) {
  if (format) {
    for (std::string_view name : format->formats) {
      if (extension_allowed(fmt::format("x.{}", name), allowed)) continue;  // the format in use
      const bool reads = std::ranges::any_of(files, [&](const std::string& f) { return extension_allowed(f, name); });
      if (reads) return fmt::format("; {} = \"{}\" would read them", format->key, name);
    }
  }
  return fmt::format("; they are {} files, a form this register is not read from", matched_forms(files));
}

// What the message adds when files matched but none has an allowed extension: how many, and the
// setting that would read them or else the form they are of.
std::string extension_mismatch_note(std::span<const std::string> files, std::string_view allowed,
                                    const std::optional<SourceFormatChoice>& format) {
  return fmt::format("; {} file(s) matched, none with the extension {}", files.size(), extension_list(allowed)) +
         reading_note(files, allowed, format);
}

// At most ten paths, then how many more.
std::string file_list(std::span<const std::string> files) {
  constexpr std::size_t kShown = 10;
  std::string out;
  for (std::size_t i = 0; i < files.size() && i < kShown; ++i) {
    if (i > 0) out += ", ";
    out += platform::text::utf8_lossy(files[i]);
  }
  if (files.size() > kShown) out += fmt::format(" and {} more", files.size() - kShown);
  return out;
}

// The forms of the files read that the duplicates share their names with, as ".a, .b".
std::string namesake_forms(const study_config::RegisterFiles& files) {
  std::set<std::string> names;
  for (const std::string& f : files.duplicates) names.insert(study_config::form_free_name(f));
  std::vector<std::string> namesakes;
  for (const std::string& f : files.read) {
    if (names.contains(study_config::form_free_name(f))) namesakes.push_back(f);
  }
  return matched_forms(namesakes);
}

// What a pattern matched beside the files its register reads. Read in part, the register would
// lose a file of another form without a namesake among them without a word, so such a file is
// refused, naming the files and the setting that reads them (not for a register that reads every
// form, whose reader names what it skips); files beside their namesakes are the same files in
// another form, passed over with one warning for the key.
std::expected<void, RegisterLoadError> check_passed_over(std::string_view key, std::string_view configured,
                                                         const study_config::RegisterFiles& files,
                                                         std::string_view allowed,
                                                         const std::optional<SourceFormatChoice>& format,
                                                         bool every_form) {
  if (!every_form && !files.unread.empty()) {
    return std::unexpected(RegisterLoadError::invalid_path(
        std::string(key),
        fmt::format("configured='{}' matched {} file(s) of another form than the {} files it reads, without a file of "
                    "the same name among those: {}{}; read in part, the register would lose them: give each file in a "
                    "form it reads",
                    configured, files.unread.size(), extension_list(allowed), file_list(files.unread),
                    reading_note(files.unread, allowed, format))));
  }
  if (!files.duplicates.empty()) {
    platform::logging::warn(kValidationTarget,
                            "{}: {} matched file(s) of another form ({}) passed over, each beside a file of the same "
                            "name that is read ({})",
                            key, files.duplicates.size(), matched_forms(files.duplicates), namesake_forms(files));
  }
  return {};
}

// The reference population counts: one file the user names, no register; it may be a pipe.
constexpr std::string_view kReferenceCountsKey = "population_files.public_stats_csv";

// A register file must be a regular file (or a link to one): a FIFO, socket or device that a
// pattern happens to match would block the first read, or feed it something that is no file.
// `files` are those its reader reads.
std::expected<void, RegisterLoadError> refuse_special_files(std::string_view key, std::span<const std::string> files) {
  if (key == kReferenceCountsKey) return {};
  for (const std::string& f : files) {
    struct ::stat st;
    if (::stat(f.c_str(), &st) != 0) {
      // A link that leads to no file (dangling, or a loop) is refused by name, never passed over;
      // a plain path that does not exist is left to its reader, which names it.
      struct ::stat link;
      if (::lstat(f.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) continue;
      return std::unexpected(RegisterLoadError::invalid_path(
          std::string(key), fmt::format("'{}' is a symbolic link that leads to no file (dangling, or a loop of "
                                        "links); a register file must be a regular file",
                                        platform::text::utf8_lossy(f))));
    }
    if (S_ISREG(st.st_mode)) continue;
    // A folder named like a register file and matched by the pattern holds no rows of its own:
    // passed over, it would drop a year of the register without a word.
    const char* kind = S_ISDIR(st.st_mode)                          ? "a folder"
                       : S_ISFIFO(st.st_mode)                       ? "a FIFO (named pipe)"
                       : S_ISSOCK(st.st_mode)                       ? "a socket"
                       : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? "a device"
                                                                    : "not a regular file";
    return std::unexpected(RegisterLoadError::invalid_path(
        std::string(key), fmt::format("'{}' is {}; a register file must be a regular file", f, kind)));
  }
  return {};
}

// The source keys in the table's order: the validated ones only, or every key (MFR and SYSI,
// whose readers meet their files later, last) for the output-folder check.
std::vector<SourceRow> source_rows(const PipelineConfig& c, bool validated_only) {
  std::vector<SourceRow> rows;
  for (const study_config::SourceKey& k : study_config::source_keys()) {
    if (validated_only && !k.validated) continue;
    SourceRow row{k.key,           k.value(c),
                  k.extensions(c), study_config::reader_forms(k, c),
                  std::nullopt,    k.one_file != nullptr && k.one_file(c),
                  k.validated,     k.every_form};
    if (!k.format_key.empty()) row.format = SourceFormatChoice{k.format_key, k.formats};
    rows.push_back(std::move(row));
  }
  return rows;
}

// A path made absolute as written, and with its links resolved (as far as it exists).
struct PathForms {
  std::filesystem::path lexical;
  std::filesystem::path resolved;
};

// Without a trailing separator, so that "a/b/" and "a/b" compare equal.
std::filesystem::path without_trailing_separator(std::filesystem::path p) {
  if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  return p;
}

PathForms path_forms(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(p, ec);
  if (ec) absolute = p;
  absolute = without_trailing_separator(absolute.lexically_normal());
  std::filesystem::path resolved = std::filesystem::weakly_canonical(absolute, ec);
  if (ec) resolved = absolute;
  return {absolute, without_trailing_separator(resolved)};
}

// The components of `inner` begin with those of `outer` and go on past them.
bool lies_below(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (i == inner.end() || *i != *o) return false;
  }
  return i != inner.end();
}

bool lies_below(const PathForms& inner, const PathForms& outer) {
  return lies_below(inner.lexical, outer.lexical) || lies_below(inner.resolved, outer.resolved);
}

bool same_folder(const PathForms& a, const PathForms& b) { return a.lexical == b.lexical || a.resolved == b.resolved; }

// Every file of the registers' forms the configured sources of the resolved `config` name, where
// their readers look; the public reference counts only when asked for.
std::vector<std::string> configured_source_files(const PipelineConfig& config, bool with_reference_counts) {
  std::vector<std::string> out;
  for (const study_config::SourceKey& key : study_config::source_keys()) {
    if (!with_reference_counts && key.key == kReferenceCountsKey) continue;
    const std::optional<std::string> value = key.value(config);
    if (!value || has_control_characters(platform::text::trim(*value))) continue;
    auto files = study_config::source_key_files(config, key);
    if (!files) continue;
    for (FileList* part : {&files->read, &files->duplicates}) {
      std::ranges::move(*part, std::back_inserter(out));
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> output_folder_input_overlap(const PipelineConfig& loaded,
                                                       std::span<const std::filesystem::path> folders) {
  if (folders.empty()) return std::nullopt;
  const PipelineConfig config = study_config::resolve_pipeline_config(loaded);
  const std::vector<std::string> roots = study_config::collect_base_roots(config.base_path, config.base_paths);
  std::vector<PathForms> outputs;
  for (const auto& f : folders) outputs.push_back(path_forms(f.empty() ? std::filesystem::path(".") : f));
  const auto refusal = [](const std::filesystem::path& folder, std::string_view input) {
    return fmt::format("Output folder {} holds input files ({}); choose a folder of its own",
                       platform::files::path_text(folder), input);
  };
  for (const auto& root : roots) {
    const PathForms r = path_forms(root);
    for (std::size_t i = 0; i < outputs.size(); ++i) {
      // The root itself, or a folder above it: it holds what the sources name below the root.
      if (same_folder(r, outputs[i]) || lies_below(r, outputs[i])) return refusal(folders[i], root);
    }
  }
  for (const std::string& file : configured_source_files(config, true)) {
    const PathForms f = path_forms(file);
    for (std::size_t i = 0; i < outputs.size(); ++i) {
      if (lies_below(f, outputs[i])) return refusal(folders[i], file);
    }
  }
  return std::nullopt;
}

namespace {

// The folders the delivery is read from: the roots, and every configured register file's folder.
std::vector<std::string> register_folders(const PipelineConfig& loaded) {
  const PipelineConfig config = study_config::resolve_pipeline_config(loaded);
  std::vector<std::string> folders = study_config::collect_base_roots(config.base_path, config.base_paths);
  // The reference counts are one public file the user names, not a register delivery.
  for (const std::string& file : configured_source_files(config, false)) {
    std::string parent = std::filesystem::path(file).parent_path().string();
    if (parent.empty()) parent = ".";
    if (std::find(folders.begin(), folders.end(), parent) == folders.end()) folders.push_back(std::move(parent));
  }
  return folders;
}

// The register folder that is `folder` or holds it; none when no register folder does.
std::optional<std::string> register_folder_holding(std::span<const std::string> registers,
                                                   const std::filesystem::path& folder) {
  const PathForms o = path_forms(folder.empty() ? std::filesystem::path(".") : folder);
  for (const std::string& r : registers) {
    const PathForms forms = path_forms(r);
    if (same_folder(o, forms) || lies_below(o, forms)) return r;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> output_folder_inside_inputs(const PipelineConfig& loaded,
                                                       std::span<const NamedOutputFolder> folders) {
  if (folders.empty()) return std::nullopt;
  const std::vector<std::string> registers = register_folders(loaded);
  for (const NamedOutputFolder& out : folders) {
    auto holding = register_folder_holding(registers, out.folder);
    if (!holding) continue;
    return fmt::format(
        "invalid config for {}: output folder {} lies inside the register folder {}; the program writes nothing "
        "into the delivery, choose a folder outside it",
        out.key, platform::files::path_text(out.folder), *holding);
  }
  return std::nullopt;
}

namespace {

// The limit `name` of the nearest folder of `path` that exists, or `fallback`.
std::size_t path_limit(const std::filesystem::path& path, int name, std::size_t fallback) {
  std::filesystem::path at = path.empty() ? std::filesystem::path(".") : path;
  for (;;) {
    const long limit = ::pathconf(at.c_str(), name);
    if (limit > 0) return static_cast<std::size_t>(limit);
    if (!at.has_relative_path()) break;
    at = at.parent_path();
    if (at.empty()) at = ".";
    if (at == ".") {
      const long here = ::pathconf(".", name);
      return here > 0 ? static_cast<std::size_t>(here) : fallback;
    }
  }
  return fallback;
}

// ".tmp.{pid}.{n}", with room for the widest numbers.
constexpr std::size_t kTemporarySuffix = 48;

}  // namespace

std::optional<std::string> path_beyond_limits(std::string_view key, const std::filesystem::path& path,
                                              std::size_t room) {
  const std::size_t name_max = path_limit(path, _PC_NAME_MAX, NAME_MAX);
  for (const auto& part : path) {
    if (part.native().size() <= name_max) continue;
    return fmt::format(
        "invalid config for {}: {} has a name of {} bytes; the file system allows at most {} bytes for a file or "
        "folder name: choose a shorter name",
        key, platform::files::path_text(path), part.native().size(), name_max);
  }
  // PATH_MAX counts the closing NUL.
  const std::size_t path_max = path_limit(path, _PC_PATH_MAX, PATH_MAX) - 1;
  const std::size_t length = path.native().size();
  if (length + room <= path_max) return std::nullopt;
  return fmt::format(
      "invalid config for {}: {} is {} bytes long, and what is written below it takes up to {} bytes more; the "
      "system allows at most {} bytes for a path: choose a shorter one",
      key, platform::files::path_text(path), length, room, path_max);
}

std::size_t output_folder_room(const PipelineConfig& config) {
  // "review/analysis/" and a copy's flat name ("{layout}_{profile}__{name}"), longer than the
  // registered file's place in its profile folder.
  constexpr std::string_view kEntry = "review/analysis/";
  return kEntry.size() + artifact_registry::longest_layout_relative_path() + 2 +
         study_config::analysis_variant_label(config).size() + kTemporarySuffix;
}

namespace {

// The release folder's setting as the configuration file names it.
constexpr std::string_view kReleaseFolderSetting = "report.dst_export.output_dir";

// The release folder of a stage folder and the base it is relative to; none when the setting
// does not name a valid one (refused elsewhere).
struct ReleasePlace {
  PathForms folder;
  PathForms base;
  std::filesystem::path shown;
};
std::optional<ReleasePlace> release_place(const PipelineConfig& config, const std::filesystem::path& stage_dir) {
  auto release = validate_dst_export_output_dir(stage_dir, config.report.dst_export.output_dir);
  if (!release) return std::nullopt;
  const std::filesystem::path base = export_base_dir(stage_dir);
  return ReleasePlace{path_forms(*release), path_forms(base.empty() ? std::filesystem::path(".") : base), *release};
}

}  // namespace

std::optional<std::string> release_folder_overlap(const PipelineConfig& config,
                                                  std::span<const NamedOutputFolder> stages,
                                                  std::span<const NamedOutputFolder> files) {
  for (const NamedOutputFolder& owner : stages) {
    const auto release = release_place(config, owner.folder);
    if (!release) continue;
    const std::string release_text = platform::files::path_text(release->shown);
    const std::string owner_text = platform::files::path_text(owner.folder);
    const auto inside = [&](const NamedOutputFolder& named, std::string_view what) -> std::optional<std::string> {
      const PathForms forms = path_forms(named.folder);
      const bool same = same_folder(forms, release->folder);
      if (!same && !lies_below(forms, release->folder)) return std::nullopt;
      return fmt::format(
          "invalid config for {}: the {} {} {} the release folder {} ({} of the stage folder {}), whose ready/ and "
          "review/ the release screening empties and hands over: choose a folder outside it",
          named.key, what, platform::files::path_text(named.folder), same ? "is" : "lies inside", release_text,
          kReleaseFolderSetting, owner_text);
    };
    for (const NamedOutputFolder& stage : stages) {
      if (auto refused = inside(stage, "stage folder")) return refused;
    }
    for (const NamedOutputFolder& file : files) {
      if (auto refused = inside(file, "file")) return refused;
    }
    // Set below its base into a stage folder, the release folder would be emptied and handed over
    // with the stage's own files.
    for (const NamedOutputFolder& stage : stages) {
      const PathForms forms = path_forms(stage.folder);
      if (!lies_below(forms, release->base)) continue;
      if (!same_folder(release->folder, forms) && !lies_below(release->folder, forms)) continue;
      return fmt::format(
          "invalid config for {}: the release folder {} of the stage folder {} lies inside the stage folder {} ({}); "
          "the release screening would empty and hand over the stage's own files: choose a release folder outside it",
          kReleaseFolderSetting, release_text, owner_text, platform::files::path_text(stage.folder), stage.key);
    }
  }
  return std::nullopt;
}

namespace {

constexpr std::string_view kControlCharacterMessage =
    "path contains control characters (likely from unescaped backslashes in TOML). Use single quotes or forward "
    "slashes.";

constexpr std::string_view kPlotOutputKey = "report.typst.output_path";

constexpr std::string_view kLayoutFolders[] = {"core", "supplemental", "diagnostics", "exports"};

// A file name the stage writes itself (a registered output other than the plots, a stage
// manifest, the log, the run's housekeeping): the plots must not take its place.
bool names_stage_file(const std::string& name) {
  if (name == artifact_registry::names::kDescriptivePlotsPdf) return false;
  return artifact_registry::lookup_artifact_spec(name).has_value() ||
         artifact_registry::is_run_housekeeping_file(name) ||
         name == orchestrator_core::prematch_manifest_file({}).filename().native() ||
         name == orchestrator_core::analysis_manifest_file({}).filename().native() || name == "orchestrator.log";
}

// The plot PDF's place: relative to the stage folder and inside it, never in the delivery, the
// release folder, another stage's folder, a folder, or on a file the stage writes.
std::optional<std::string> plot_output_problem(const PipelineConfig& config, const std::filesystem::path& stage_dir,
                                               std::span<const std::filesystem::path> tree) {
  if (!config.report.typst || !config.report.typst->enabled || !config.report.typst->output_path) return std::nullopt;
  const std::string_view written = platform::text::trim(*config.report.typst->output_path);
  const auto refused = [&](std::string_view why) {
    return fmt::format("invalid config for {}: {}, got '{}'", kPlotOutputKey, why, written);
  };
  if (written.empty()) return refused("must name a file inside the stage folder");
  const std::filesystem::path path{std::string(written)};
  // A place in the delivery is named as such first: an absolute path or ".." leads there.
  const std::filesystem::path target = path.is_absolute() ? path : stage_dir / path;
  if (auto holding = register_folder_holding(register_folders(config), target.parent_path())) {
    return fmt::format(
        "invalid config for {}: '{}' lies inside the register folder {}; the program writes nothing into the "
        "delivery, name a file inside the stage folder",
        kPlotOutputKey, written, *holding);
  }
  if (path.is_absolute()) return refused("must be a path relative to the stage folder, not an absolute path");
  const std::filesystem::path normal = path.lexically_normal();
  const auto parts = path_components(normal);
  if (parts.empty() || parts.front() == ".." || !normal.has_filename()) {
    return refused(fmt::format("must name a file inside the stage folder {}", platform::files::path_text(stage_dir)));
  }
  // Nor in the release folder of any stage of the tree: the screening empties it and hands it over.
  const PathForms placed = path_forms(stage_dir / normal);
  std::vector<std::filesystem::path> stages = {stage_dir};
  stages.insert(stages.end(), tree.begin(), tree.end());
  for (const std::filesystem::path& stage : stages) {
    const auto release = release_place(config, stage);
    if (!release || !(same_folder(placed, release->folder) || lies_below(placed, release->folder))) continue;
    return refused(fmt::format("must not lie inside the release folder {}, which only the release screening fills",
                               platform::files::path_text(release->shown)));
  }
  if (auto beyond = path_beyond_limits(kPlotOutputKey, stage_dir / normal, kTemporarySuffix)) return beyond;
  if (names_stage_file(normal.filename().native())) {
    return refused(fmt::format("must not take the place of the stage's own file {}", normal.filename().native()));
  }
  // The compiler cannot write a document over a folder: a layout folder of the stage, or any
  // folder there already.
  std::error_code ec;
  const bool layout_folder = parts.size() == 1 && std::ranges::any_of(kLayoutFolders, [&](std::string_view l) {
                               return parts[0].native() == l;
                             });
  if (layout_folder || std::filesystem::is_directory(stage_dir / normal, ec)) {
    return refused(fmt::format("must name a file, not the folder {}", platform::files::path_text(normal)));
  }
  // Nor into the other stage's folder lying inside this one: its files are its own.
  const PathForms own = path_forms(stage_dir);
  for (const std::filesystem::path& other : tree) {
    const PathForms forms = path_forms(other);
    if (!lies_below(forms, own) || !(same_folder(placed, forms) || lies_below(placed, forms))) continue;
    return refused(fmt::format("must not lie inside {}, the folder of the other stage, whose files are its own",
                               platform::files::path_text(other)));
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> refused_settings(const PipelineConfig& loaded, const std::filesystem::path& stage_dir,
                                            std::span<const std::filesystem::path> tree) {
  if (auto problem = study_config::settings_problem(loaded)) return problem;
  for (const study_config::PathSettingValue& v : study_config::path_setting_values(loaded)) {
    if (has_control_characters(v.value)) {
      return RegisterLoadError::invalid_path(v.key, std::string(kControlCharacterMessage)).to_string();
    }
  }
  if (auto problem = plot_output_problem(loaded, stage_dir, tree)) return problem;
  if (auto problem = typst_formats_problem(loaded)) return problem;
  if (loaded.components.lpr && study_config::is_build_mode(loaded)) {
    if (auto problem = ingest_flow::scd::scd_contact_types_problem(*loaded.components.lpr)) return problem->to_string();
  }
  // Met by the population step and the Table 1 reports otherwise, after a stage wrote its files.
  if (loaded.population_files && study_config::is_build_mode(loaded) &&
      loaded.population_files->base_source != study_config::PopulationBaseSource::Disabled) {
    if (auto problem = ingest_flow::universe_populations_problem(*loaded.population_files)) return problem->to_string();
  }
  if (auto problem = analysis::unknown_table1_column(study_config::table1_settings(loaded))) {
    return problem->to_string();
  }
  return std::nullopt;
}

std::optional<std::string> small_cell_thresholds_warning(const PipelineConfig& config) {
  // The value in force: an unset key is the engine's default, which the disclosure report judges by
  // just as well as one written out.
  const std::uint64_t disclosure = config.analysis && config.analysis->disclosure_min_cell
                                       ? *config.analysis->disclosure_min_cell
                                       : study_config::engine_defaults().disclosure_min_cell;
  const std::uint64_t release = config.report.dst_export.min_cell_count;
  if (disclosure == release) return std::nullopt;
  return fmt::format(
      "analysis.disclosure_min_cell = {} and report.dst_export.min_cell_count = {} differ: the disclosure report "
      "judges small cells at {}, the release copies mask counts of 1 to {}",
      disclosure, release, disclosure, release);
}

std::vector<std::string> warn_file_year_window(const study_config::StudyConfig& study,
                                               const study_config::CohortConfig& cohort) {
  std::vector<std::string> out;
  if (study.data_start_year && !study.baseline_start_year && cohort.baseline_years != 0) {
    out.emplace_back(
        "baseline_years is set but baseline_start_year is not; file filtering uses data_start_year and may drop "
        "baseline history");
  } else if (study.baseline_start_year && study.data_start_year &&
             *study.baseline_start_year < *study.data_start_year) {
    out.push_back(fmt::format(
        "baseline_start_year ({}) is earlier than data_start_year ({}); file filtering will expand to include "
        "baseline history",
        *study.baseline_start_year, *study.data_start_year));
  }
  if (study.data_end_year && study.followup_end_year && *study.followup_end_year > *study.data_end_year) {
    out.push_back(fmt::format(
        "followup_end_year ({}) is later than data_end_year ({}); file filtering will expand to include follow-up "
        "years",
        *study.followup_end_year, *study.data_end_year));
  }
  return out;
}

std::expected<void, RegisterLoadError> resolve_source_files(std::string_view key,
                                                            const std::optional<std::string>& value,
                                                            std::span<const std::string> roots, std::string_view forms,
                                                            const std::optional<SourceFormatChoice>& format,
                                                            bool one_file, bool every_form) {
  if (!value) return {};
  const std::string_view configured = platform::text::trim(*value);
  if (configured.empty()) return {};
  if (has_control_characters(configured)) {
    return std::unexpected(RegisterLoadError::invalid_path(std::string(key), std::string(kControlCharacterMessage)));
  }
  // The value as the resolved configuration placed it, looked for as its reader looks: a reader of
  // every form looks for each of them, the one its setting names first, but a pattern without a
  // file of that form is refused as for any other register.
  const std::string_view resolved = configured;
  const std::string roots_text = fmt::format("{}", fmt::join(roots, ";"));
  auto files = study_config::register_files(
      roots, resolved, every_form ? study_config::every_form_preferring(forms) : std::string(forms));
  if (!files) {
    return std::unexpected(RegisterLoadError::invalid_path(
        std::string(key), fmt::format("failed to resolve files for configured='{}', resolved='{}', roots={}: {}",
                                      configured, resolved, roots_text, files.error().to_string())));
  }
  const auto of_forms = [&](const std::string& f) { return extension_allowed(f, forms); };
  const auto kept = static_cast<std::size_t>(std::ranges::count_if(files->read, of_forms));
  const std::size_t matched = files->read.size() + files->duplicates.size() + files->unread.size();
  const bool verbose = study_config::verbose_paths_enabled();
  if (kept < matched && verbose) {
    std::fputs(
        fmt::format("[pipeline] {} resolved to {} ({} of {} files match .{})\n", key, resolved, kept, matched, forms)
            .c_str(),
        stderr);
  }
  if (kept > 0) {
    if (auto special = refuse_special_files(key, files->read); !special) return special;
    if (auto passed = check_passed_over(key, configured, *files, forms, format, every_form); !passed) return passed;
    // Its step opens one file, the one found here: which of several it would be is no guess to make.
    if (one_file && files->read.size() > 1) {
      return std::unexpected(RegisterLoadError::invalid_path(
          std::string(key), fmt::format("configured='{}' names {} files, roots={}: {}; its step reads one file: name "
                                        "that one",
                                        configured, files->read.size(), roots_text, file_list(files->read))));
    }
    if (verbose)
      std::fputs(fmt::format("[pipeline] {} resolved to {} ({} file(s))\n", key, resolved, kept).c_str(), stderr);
    return {};
  }
  std::string message =
      fmt::format("no matching files for configured='{}', resolved='{}', roots={}", configured, resolved, roots_text);
  std::vector<std::string> others = files->unread;
  for (const std::string& f : files->read) {
    if (!of_forms(f)) others.push_back(f);
  }
  // Files of the form read, passed over beside namesakes of a form read first, are no others.
  for (const std::string& f : files->duplicates) {
    if (!of_forms(f)) others.push_back(f);
  }
  if (!others.empty()) message += extension_mismatch_note(others, forms, format);
  return std::unexpected(RegisterLoadError::invalid_path(std::string(key), std::move(message)));
}

std::expected<void, RegisterLoadError> validate_input_sources(const PipelineConfig& config) {
  const std::vector<std::string> roots = study_config::collect_base_roots(config.base_path, config.base_paths);
  for (const auto& w : warn_file_year_window(config.study, config.cohort)) {
    platform::logging::warn(kValidationTarget, "{}", w);
  }
  if (auto w = small_cell_thresholds_warning(config)) {
    platform::logging::warn(kValidationTarget, "{}", *w);
  }
  // A blank path would read no file at all and drop the register without a word; a register is
  // left out by leaving out its key or section, never by an empty value.
  for (const auto& row : source_rows(config, false)) {
    if (row.value && platform::text::trim(*row.value).empty()) {
      return std::unexpected(RegisterLoadError::invalid_config(
          std::string(row.key), "the path is blank; name the register's files, or leave out the key (or its "
                                "section) to go without the register"));
    }
  }
  for (const auto& row : source_rows(config, false)) {
    if (!row.validated) {
      // Read later by their own steps, which meet a missing file themselves; a special file
      // among what they would read is refused now all the same, and so are files only of
      // another form than the format setting beside the key: read as nothing, they would drop
      // the register without a word.
      if (!row.value) continue;
      const std::string_view configured = platform::text::trim(*row.value);
      auto files = study_config::register_files(roots, configured, row.forms);
      if (!files) continue;
      if (auto special = refuse_special_files(row.key, files->read); !special) return special;
      if (row.format && files->read.empty() && !files->unread.empty()) {
        return std::unexpected(RegisterLoadError::invalid_path(
            std::string(row.key),
            fmt::format("no matching files for configured='{}', resolved='{}', roots={}{}", configured, configured,
                        fmt::join(roots, ";"), extension_mismatch_note(files->unread, row.allowed, row.format))));
      }
      if (files->read.empty()) continue;
      if (auto passed = check_passed_over(row.key, configured, *files, row.allowed, row.format, row.every_form);
          !passed)
        return passed;
      continue;
    }
    if (auto r = resolve_source_files(row.key, row.value, roots, row.allowed, row.format, row.one_file, row.every_form);
        !r)
      return r;
  }
  return {};
}

}  // namespace pipeline_runner
