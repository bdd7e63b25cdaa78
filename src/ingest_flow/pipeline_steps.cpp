/*
 * Decides for each pipeline step whether the result of an earlier run can be reused, and keeps the
 * output folder and its "run_manifest.json" in line with that decision. A constant table declares
 * what each step reads: configuration paths, source files and upstream steps. Digests over the
 * first two are compared with those the manifest recorded, and steps rerun in this run pass their
 * need to rerun on to the steps that read from them. StepRunPlan::should_run ties this together
 * and has side effects, so it must be asked upstream first and before a step reads its files.
 * Further functions judge a finished output folder, remove earlier outputs and look up the tables
 * handed to the next stage.
 */
#include "ingest_flow/pipeline_steps.hpp"

#include "artifact_registry/artifact_registry.hpp"
#include "platform/arrow_ipc/arrow_ipc.hpp"
#include "platform/digest/digest.hpp"
#include "platform/files/files.hpp"
#include "platform/json/json.hpp"
#include "platform/logging/logging.hpp"
#include "platform/text/text.hpp"
#include "study_config/config_reader.hpp"
#include "study_config/paths.hpp"
#include "study_config/source_keys.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <initializer_list>

namespace ingest_flow {

namespace {

constexpr std::string_view kTarget = "ingest_flow::pipeline_steps";

// Bare file names, which find_handoff_table looks up first under "core" and then directly in the
// output folder.
constexpr std::string_view kHandoffTables[] = {"cohort_base.arrow", "scd_results.arrow", "cohort_analysis.arrow",
                                               "component_panel.arrow", "residence_periods.arrow"};

// Step names, list entries and manifest statuses are compared without regard to ASCII case, so
// "LPR" in a configured list selects the step "lpr".
bool names_match(std::string_view entry, std::string_view name) { return platform::text::iequals_ascii(entry, name); }

// Whether any entry of the list is "all" or one of the names.
bool list_names_any(const std::vector<std::string>& list, std::initializer_list<std::string_view> names) {
  // An empty list names nothing and gives false. A caller for whom an empty list means every step,
  // such as step_requested, has to test for that first.
  for (const auto& entry : list) {
    if (names_match(entry, "all")) return true;
    for (std::string_view name : names) {
      if (names_match(entry, name)) return true;
    }
  }
  return false;
}

// The configuration every step reads: the roots its input paths resolve against and [study]
// (years, ages), which filter every register.
constexpr std::string_view kCommonSections[] = {"base_path", "base_paths", "study"};

// The configuration no step's output depends on: how the stages run, and what only the report
// step (which runs in every run) reads. Every key of the configuration lies under a step's
// declaration or here; a test walks them all.
constexpr std::string_view kReadByNoStep[] = {"pipeline", "orchestrator", "report"};

// Per step, its one declaration of what it reads: its own configuration (sections, sub-tables or
// single keys), the source keys whose delivery files it reads (keys of
// study_config::source_keys()) and the steps whose outputs or in-memory results it reads. A
// step's configuration digest covers its upstream steps' configuration too, so a change that
// reruns a step also reruns every step after it.
constexpr std::string_view kPopulationSections[] = {"population_files", "cohort.bef", "cohort.age_at_dx_min",
                                                    "cohort.age_at_dx_max"};
constexpr std::string_view kLprSections[] = {"components.lpr"};
constexpr std::string_view kVndsSections[] = {"cohort.vnds"};
constexpr std::string_view kDodSections[] = {"cohort.dod", "cohort.dodsaars", "cohort.dodsaasg"};
constexpr std::string_view kComponentsSections[] = {"components"};
constexpr std::string_view kPrescriptionsSections[] = {"components.prescriptions", "components.proxy"};
constexpr std::string_view kHospitalDrugsSections[] = {"components.hospital_drugs"};
constexpr std::string_view kPrimarySectorSections[] = {"components.primary_sector", "components.proxy"};
constexpr std::string_view kCohortSections[] = {"cohort"};
// The analysis dataset also takes its bootstrap, its age bands and which table forms to write.
constexpr std::string_view kAnalysisSections[] = {"analysis",
                                                  "missingness",
                                                  "outcomes",
                                                  "components",
                                                  "report.descriptive_bootstrap",
                                                  "report.formats",
                                                  "models.calibration_age_bands"};
constexpr std::string_view kModelsSections[] = {"models"};

constexpr std::string_view kAfterPopulation[] = {"population"};
constexpr std::string_view kAfterCohortBase[] = {"cohort_base"};
// The cohort step derives its tables from every other step's results, the cost components'
// (read afresh in each run, under the components' settings) among them.
constexpr std::string_view kAfterCohortInputs[] = {"cohort_base", "scd", "vnds", "dod", "components"};
constexpr std::string_view kAfterCohort[] = {"cohort", "components"};
constexpr std::string_view kAfterAnalysis[] = {"analysis"};

// These texts must equal keys of study_config::source_keys(): step_input_lines looks each one up
// there and passes over one it does not find, which would leave that source out of the step's
// input digest.
constexpr std::string_view kPopulationKeys[] = {"population_files.population1",     "population_files.population2",
                                                "population_files.population3",     "population_files.population4",
                                                "population_files.relation_pop2",   "population_files.relation_pop4",
                                                "population_files.public_stats_csv"};
constexpr std::string_view kCohortBaseKeys[] = {"cohort.bef.source_path"};
constexpr std::string_view kLprKeys[] = {"components.lpr.lpr2_admissions_path", "components.lpr.lpr2_visits_path",
                                         "components.lpr.lpr2_diagnoses_path",  "components.lpr.lpr3_kontakter_path",
                                         "components.lpr.lpr3_kontakt_path",    "components.lpr.lpr3_diagnoser_path",
                                         "components.lpr.lpr3_diagnose_path"};
constexpr std::string_view kVndsKeys[] = {"cohort.vnds.source_path"};
constexpr std::string_view kDodKeys[] = {"cohort.dod.source_path", "cohort.dodsaars.source_path",
                                         "cohort.dodsaasg.source_path"};
// The three slices below address this list by position: entry 0 is prescriptions, entries 1 and 2
// are hospital drugs, entries 3 to 5 are primary sector. Adding or moving a key here means
// adjusting their offsets and counts, or a step would watch another step's files.
constexpr std::string_view kComponentsKeys[] = {
    "components.prescriptions.source_path",  "components.hospital_drugs.source_path",
    "components.hospital_drugs.lookup_path", "components.primary_sector.sssy_path",
    "components.primary_sector.ssko_path",   "components.primary_sector.sysi_path"};
// Slices of the components list: prescriptions, hospital drugs, primary sector.
constexpr std::span<const std::string_view> kPrescriptionsKeys = std::span(kComponentsKeys).subspan(0, 1);
constexpr std::span<const std::string_view> kHospitalDrugsKeys = std::span(kComponentsKeys).subspan(1, 2);
constexpr std::span<const std::string_view> kPrimarySectorKeys = std::span(kComponentsKeys).subspan(3, 3);

// One row of the declaration table. The spans point at the constant arrays above, so a row owns
// nothing and can be handed out by pointer or span for the life of the program.
struct StepReads {
  std::string_view step;
  std::span<const std::string_view> sections;
  // Direct upstream steps only. add_step_sections follows them further up for the configuration,
  // while check_step_resume looks just at these.
  std::span<const std::string_view> upstream;
  // Empty for a step without source files of its own; a changed delivery then reaches it through
  // an upstream step that ran again.
  std::span<const std::string_view> sources;
  bool every_source = false;  // reads the background registers and every other step's results
};

// The upstream entries must stay free of cycles, because add_step_sections follows them
// recursively without remembering visited steps. Here each row names only steps from rows above
// it, which is also the order in which decisions have to be made for a rerun to carry downstream.
constexpr StepReads kStepReads[] = {
    {"population", kPopulationSections, {}, kPopulationKeys},
    {"cohort_base", kPopulationSections, kAfterPopulation, kCohortBaseKeys},
    {"lpr", kLprSections, kAfterCohortBase, kLprKeys},
    {"scd", kLprSections, kAfterCohortBase, kLprKeys},
    {"vnds", kVndsSections, kAfterCohortBase, kVndsKeys},
    {"dod", kDodSections, kAfterCohortBase, kDodKeys},
    {"components", kComponentsSections, kAfterCohortBase, kComponentsKeys},
    {"prescriptions", kPrescriptionsSections, kAfterCohortBase, kPrescriptionsKeys},
    {"hospital_drugs", kHospitalDrugsSections, kAfterCohortBase, kHospitalDrugsKeys},
    {"primary_sector", kPrimarySectorSections, kAfterCohortBase, kPrimarySectorKeys},
    {"cohort", kCohortSections, kAfterCohortInputs, {}, true},
    {"analysis", kAnalysisSections, kAfterCohort, {}},
    {"models", kModelsSections, kAfterAnalysis, {}},
};

// Gives a pointer into the constant table, or null for a name that has no row; the callers turn
// null into an empty list.
const StepReads* step_reads(std::string_view step) {
  for (const StepReads& s : kStepReads) {
    if (names_match(s.step, step)) return &s;
  }
  return nullptr;
}

// Collected on the first call and kept, so the returned span stays valid. The views do not own
// their text: the keys behind study_config::source_keys() have to outlive them.
std::span<const std::string_view> every_source_key() {
  static const std::vector<std::string_view> keys = [] {
    std::vector<std::string_view> out;
    for (const study_config::SourceKey& k : study_config::source_keys()) out.push_back(k.key);
    return out;
  }();
  return keys;
}

// One line of the inputs list: "{path}\t{size}\t{mtime ns}", or the path with "-" for a file
// that cannot be queried. A pipe (the reference counts may be one) has no size, and its time
// changes with every read: it is listed by its kind alone.
std::string input_file_line(const std::string& path) {
  struct ::stat st;
  // stat follows symbolic links, so the line describes the file a link leads to, and a change of
  // the target shows even when the link itself is untouched.
  if (::stat(path.c_str(), &st) != 0) return fmt::format("{}\t-\t-", path);
  if (!S_ISREG(st.st_mode)) return fmt::format("{}\tnot a regular file\t-", path);
  // Seconds and nanoseconds are joined into one signed count: 2 s and 5 ns give 2000000005. Being
  // signed, it also holds a time before 1970, as a negative number.
  const std::int64_t ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return fmt::format("{}\t{}\t{}", path, static_cast<std::uint64_t>(st.st_size), ns);
}

// The digest of an inputs list, one line each.
std::string input_lines_digest(std::span<const std::string> lines) {
  // The newline after each line keeps the boundaries in the digest: "ab", "c" and "a", "bc" give
  // different texts. An empty list digests the empty text, so a step without source files gets the
  // same value in each run.
  std::string text;
  for (const std::string& line : lines) {
    text += line;
    text += '\n';
  }
  return platform::digest::sha256_hex(text);
}

// The step's sections, then its upstream steps' (depth first), each once.
void add_step_sections(std::string_view step, std::vector<std::string_view>& out) {
  // A name without a row adds nothing. The check against `out` keeps the first place of a section
  // that several steps share, including the common ones the caller put there beforehand.
  for (const StepReads& s : kStepReads) {
    if (!names_match(s.step, step)) continue;
    for (std::string_view section : s.sections) {
      if (std::ranges::find(out, section) == out.end()) out.push_back(section);
    }
    for (std::string_view up : s.upstream) add_step_sections(up, out);
  }
}

// Why an Arrow output cannot be reused (it does not open with its schema and footer), or nothing;
// other files pass.
std::optional<std::string> arrow_table_problem(const std::filesystem::path& path) {
  if (path.extension() != ".arrow") return std::nullopt;
  auto opened = platform::arrow_ipc::FileReader::open(path);
  if (!opened) return opened.error().to_string();
  return std::nullopt;
}

// Follows links, so a link to a regular file counts as present; a folder or a pipe does not.
// Removal is stricter and uses lstat in removable_output.
bool regular_file_exists(const std::filesystem::path& path) {
  struct ::stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// An object of `{key: value}` members read by `read_member`; a key given twice is an error.
template <class ReadMember>
std::optional<std::string> read_members(const platform::json::Value& v, std::string_view expected,
                                        ReadMember&& read_member) {
  using platform::json::Kind;
  // Returns the message of the first error, or nothing on success. Members are handled in file
  // order, so by the time an error shows, `read_member` may already have stored the earlier ones;
  // the target is then to be discarded.
  if (v.kind != Kind::Object) return platform::json::invalid_type(v, expected);
  // Each key is compared with those before it: for a, b, a the first two members are read and the
  // third is reported as a duplicate. The cost grows with the square of the member count.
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
    // The reference into `counters` stays valid because the counts of this section are read to the
    // end before the next section appends another group.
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

// Fills `step` from one entry of the manifest's "steps" array. Both digests land in optionals, so
// that an entry without one can be told from an entry with a different one.
std::optional<std::string> read_step_entry(const platform::json::Value& v, ResumeManifestStep& step) {
  using namespace platform::json;
  const Field fields[] = {
      {"name", true, store(step.name, read_string)},
      {"status", true, store(step.status, read_string)},
      {"outputs", false, store(step.outputs, read_string_list)},
      {"config_sha256", false, store_optional(step.config_sha256, read_string)},
      {"inputs_sha256", false, store_optional(step.inputs_sha256, read_string)},
      {"counters", false, [&](const Value& c) { return read_counters(c, step.counters); }},
  };
  return read_record(v, "ResumeManifestStep", fields);
}

// The earlier run's manifest, or nothing when resume is off or the manifest does not read.
std::optional<ResumeManifest> manifest_for_resume(const PipelineConfig& config) {
  // Yields nothing for a manifest that cannot be read or parsed just as for resume being off: the
  // caller then has no earlier result to report, which is not an error of this run.
  if (!config.pipeline || !config.pipeline->resume_from_manifest) return std::nullopt;
  const std::filesystem::path dir(std::string(platform::text::trim(config.report.output_dir)));
  auto bytes = platform::files::read_all(artifact_registry::artifact_output_path(dir, "run_manifest.json"));
  if (!bytes) return std::nullopt;
  auto manifest = read_resume_manifest(*bytes);
  if (!manifest) return std::nullopt;
  return std::move(*manifest);
}

std::optional<std::string> read_steps(const platform::json::Value& v, std::vector<ResumeManifestStep>& steps) {
  using platform::json::Kind;
  // One entry that does not read fails the whole list, and with it the manifest. No step is then
  // taken as reusable on the strength of a half-read file.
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

// Reads the file inventory. The time and the producing step may be absent: without a time only the
// size is compared later, and without a producer the file is not checked at all.
std::optional<std::string> read_files(const platform::json::Value& v, std::vector<ResumeManifestFile>& files) {
  using namespace platform::json;
  if (v.kind != Kind::Array) return invalid_type(v, "a sequence");
  files.clear();
  files.reserve(v.items.size());
  for (const auto& item : v.items) {
    ResumeManifestFile file;
    const Field fields[] = {
        {"path", true, store(file.path, read_string)},
        {"size_bytes", true, store(file.size_bytes, read_u64)},
        {"modified_unix_nanos", false, store_optional(file.modified_unix_nanos, read_u64)},
        {"producer_step", false, store_optional(file.producer_step, read_string)},
    };
    if (auto e = read_record(item, "ResumeManifestFile", fields)) return e;
    files.push_back(std::move(file));
  }
  return std::nullopt;
}

// The manifest itself is rewritten after the inventory is taken, so its recorded size is never
// its size on disk.
bool inventory_checked(const ResumeManifestFile& file) {
  // Files without a producing step are outside the comparison, since they cannot be put down to
  // any step.
  if (!file.producer_step) return false;
  // The part after the last slash: in "core/a.arrow" rfind gives 4 and the name starts at 5.
  // Without a slash rfind gives npos, npos + 1 wraps to 0, and the whole path is the name.
  const std::string_view name = std::string_view(file.path).substr(file.path.rfind('/') + 1);
  return name != "run_manifest.json" && !artifact_registry::is_run_housekeeping_file(name);
}

// The first inventory file (of `step` when one is given) that is gone, has another size or
// another modification time than the inventory recorded: an edit that keeps the size shows in
// the time.
std::optional<std::string> resized_inventory_file(const ResumeManifest& manifest, const std::filesystem::path& dir,
                                                  std::optional<std::string_view> step) {
  for (const ResumeManifestFile& file : manifest.files) {
    if (!inventory_checked(file)) continue;
    if (step && !names_match(*file.producer_step, *step)) continue;
    // relative_path drops a leading root, so a recorded "/core/a.arrow" is looked up as
    // "core/a.arrow" under `dir`. A plain join would let the absolute path replace `dir`.
    const std::filesystem::path path = dir / std::filesystem::path(file.path).relative_path();
    struct ::stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) != file.size_bytes) {
      return file.path;
    }
    if (file.modified_unix_nanos) {
      // The recorded field is unsigned, so a time before 1970 counts as 0 here. The nanoseconds
      // must match exactly; a file copied or touched since then counts as changed even with the
      // same content.
      const std::uint64_t nanos = st.st_mtim.tv_sec < 0
                                      ? 0
                                      : static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1'000'000'000u +
                                            static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
      if (nanos != *file.modified_unix_nanos) return file.path;
    }
  }
  return std::nullopt;
}

// The folder is one the program writes: it carries the output-folder marker or a stage manifest.
bool program_owned_folder(const std::filesystem::path& dir) {
  for (std::string_view name :
       {artifact_registry::kOutputFolderMarkerFileName, std::string_view("prematch_manifest.json"),
        std::string_view("analysis_manifest.json")}) {
    struct ::stat st;
    // lstat does not follow links, so a link that bears a marker's name does not make the folder
    // count as the program's own. One regular file among the three names is enough.
    if (::lstat((dir / name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) return true;
  }
  return false;
}

// A listed output the program may remove: a relative path without "." or ".." parts, every
// folder on the way a real folder (no link) and none another stage's or the release folder (a
// folder the program marked: a manifest of an earlier version listed their files too), and the
// file itself a regular file (no link).
bool removable_output(const std::filesystem::path& dir, std::string_view output) {
  const std::filesystem::path rel(output);
  // A rooted path would leave `dir` when joined to it, so it is refused before anything on disk is
  // looked at.
  if (output.empty() || rel.is_absolute() || rel.has_root_name() || rel.has_root_directory()) return false;
  std::filesystem::path at = dir;
  std::size_t parts = 0;
  // A first pass over the text alone refuses the special parts and counts the rest. A trailing
  // slash, as in "core/", yields an empty last part and is refused too. The count tells the second
  // pass which part is the file.
  for (auto it = rel.begin(); it != rel.end(); ++it) {
    if (it->empty() || *it == "." || *it == "..") return false;
    ++parts;
  }
  // The second pass checks each level on disk. For "core/a.arrow" `parts` is 2: "core" must be a
  // real folder that is not itself marked as owned, then "a.arrow" must be a regular file. `dir`
  // itself is not tested here; callers test it with program_owned_folder first.
  std::size_t seen = 0;
  for (const auto& part : rel) {
    at /= part;
    struct ::stat st;
    // An output that is already gone is not removable either, so callers do not report it as
    // removed.
    if (::lstat(at.c_str(), &st) != 0) return false;
    const bool last = ++seen == parts;
    if (last ? !S_ISREG(st.st_mode) : !S_ISDIR(st.st_mode)) return false;
    if (!last && program_owned_folder(at)) return false;
  }
  return true;
}

// Text for the log: the names lpr and scd give ["lpr", "scd"], and an empty list gives [].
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

// Parses the manifest text as a whole: an error in the steps or in the files gives the message
// instead of a partial manifest. It touches no file, so each caller decides whether an unreadable
// manifest means "no earlier run" or is a reason to report.
std::expected<ResumeManifest, std::string> read_resume_manifest(std::string_view bytes) {
  auto doc = platform::json::parse(bytes);
  if (!doc) return std::unexpected(std::move(doc.error()));
  ResumeManifest manifest;
  const platform::json::Field fields[] = {
      {"steps", false, [&](const platform::json::Value& v) { return read_steps(v, manifest.steps); }},
      {"files", false, [&](const platform::json::Value& v) { return read_files(v, manifest.files); }},
  };
  if (auto e = platform::json::read_record(*doc, "ResumeManifest", fields)) return std::unexpected(std::move(*e));
  return manifest;
}

bool step_requested(const PipelineConfig& config, std::string_view step) {
  // Without a pipeline section or with an empty list the whole pipeline is meant. A list that
  // holds "all" has the same effect through list_names_any.
  if (!config.pipeline || config.pipeline->steps.empty()) return true;
  return list_names_any(config.pipeline->steps, {step});
}

// The common paths come first, then the step's own and those of its upstream steps. For "lpr" that
// is base_path, base_paths, study, components.lpr, and from cohort_base population_files,
// cohort.bef and the two age limits; population adds nothing new, so eight paths result. An
// unknown step gets the three common ones.
std::vector<std::string_view> step_config_key_paths(std::string_view step) {
  std::vector<std::string_view> paths(std::begin(kCommonSections), std::end(kCommonSections));
  add_step_sections(step, paths);
  return paths;
}

std::span<const std::string_view> config_key_paths_read_by_no_step() { return kReadByNoStep; }

std::string step_config_digest(const PipelineConfig& config, std::string_view step) {
  return study_config::config_values_digest(config, step_config_key_paths(step));
}

std::vector<std::pair<std::string, std::string>> step_settings_digests(const PipelineConfig& config,
                                                                       std::span<const std::string> steps) {
  // The union of the paths of the given steps, in the order first met. The steps lpr and scd
  // declare the same sections and upstream, so together they give the same eight paths as one of
  // them alone.
  std::vector<std::string_view> read;
  for (const std::string& step : steps) {
    for (std::string_view path : step_config_key_paths(step)) {
      if (std::ranges::find(read, path) == read.end()) read.push_back(path);
    }
  }
  return study_config::config_key_digests(config, read);
}

// Gives the declared source keys, or every known key for the cohort step, whose row sets
// `every_source`. A name without a row gives an empty list.
std::span<const std::string_view> step_source_keys(std::string_view step) {
  const StepReads* reads = step_reads(step);
  if (!reads) return {};
  return reads->every_source ? every_source_key() : reads->sources;
}

// Describes the files a step would read if it started now, by querying the disk on each call. The
// result is both digested for the manifest and compared line by line in
// StepInputsRead::changed_file.
std::vector<std::string> step_input_lines(const PipelineConfig& config, std::string_view step) {
  std::vector<std::string> lines;
  for (std::string_view key : step_source_keys(step)) {
    const study_config::SourceKey* source = study_config::find_source_key(key);
    const std::optional<std::string> value = source ? source->value(config) : std::nullopt;
    // A source that is unknown, unset or blank adds no line. Configuring it later adds lines and
    // so changes the digest.
    if (!value) continue;
    const std::string_view configured = platform::text::trim(*value);
    if (configured.empty()) continue;
    // Every file the reader meets, those it passes over among them: a file that turns up or goes
    // anywhere its reader looks changes what the step reads, or what it says of the delivery.
    auto files = study_config::source_key_files(config, *source);
    if (!files) {
      // A source whose files cannot be listed still leaves a line with its configured value and
      // the error. The digest therefore changes once the listing works or fails differently,
      // instead of looking like a source without files.
      lines.push_back(fmt::format("{}\t!\t{}", configured, files.error().to_string()));
      continue;
    }
    for (const study_config::FileList* part : {&files->read, &files->duplicates, &files->unread}) {
      for (const std::string& file : *part) lines.push_back(input_file_line(file));
    }
  }
  // Sorting makes the digest independent of the order in which sources are declared and files are
  // found. The walk in changed_file also depends on it.
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Looks at the files as they are at this moment; StepInputsRead::digest gives the state noted
// before the step read them.
std::string step_inputs_digest(const PipelineConfig& config, std::string_view step) {
  return input_lines_digest(step_input_lines(config, step));
}

// The first note of a step stands. In the loader, lpr and scd are noted before the shared cache
// reads their files; when should_run notes them again afterwards, replacing the lines would hide a
// change made during that reading.
void StepInputsRead::note(const PipelineConfig& config, std::string_view step) {
  for (const auto& [name, lines] : steps_) {
    if (names_match(name, step)) return;
  }
  steps_.emplace_back(std::string(step), step_input_lines(config, step));
}

void StepInputsRead::note_requested(const PipelineConfig& config, std::span<const std::string_view> steps) {
  for (std::string_view step : steps) {
    if (step_requested(config, step)) note(config, step);
  }
}

// Computed from the noted lines without querying the disk again, so it stands for what the step
// found before reading. Nothing is returned for a step that was never noted, which differs from
// the digest of a step with no files.
std::optional<std::string> StepInputsRead::digest(std::string_view step) const {
  for (const auto& [name, lines] : steps_) {
    if (names_match(name, step)) return input_lines_digest(lines);
  }
  return std::nullopt;
}

// Lists the files of each noted step again and describes the first difference of the first step
// that has one, or returns nothing when the delivery is as it was.
std::optional<std::string> StepInputsRead::changed_file(const PipelineConfig& config) const {
  for (const auto& [step, read] : steps_) {
    const std::vector<std::string> now = step_input_lines(config, step);
    if (now == read) continue;
    // The first line that differs, in path order: a file changed, gone or new.
    auto r = read.begin();
    auto n = now.begin();
    while (r != read.end() && n != now.end() && *r == *n) {
      ++r;
      ++n;
    }
    // An empty view stands for a list that has run out, so the comparison below also covers a
    // difference at the very end of either list.
    const std::string_view then = r != read.end() ? std::string_view(*r) : std::string_view();
    const std::string_view current = n != now.end() ? std::string_view(*n) : std::string_view();
    // The path is the text before the first tab. For an empty view find gives npos and the path is
    // empty as well.
    const std::string_view then_path = then.substr(0, then.find('\t'));
    const std::string_view current_path = current.substr(0, current.find('\t'));
    std::string what;
    // Both lists are sorted, so the smaller path is the one the other list lacks. Noted a, b and
    // now a, c: b sorts before c, so b is gone. Noted a, c and now a, b, c: b is new. The same
    // path on both sides means that its size or time differs.
    if (!then.empty() && (current.empty() || then_path < current_path)) {
      what = fmt::format("{} is gone or no longer matches", then_path);
    } else if (!current.empty() && (then.empty() || current_path < then_path)) {
      what = fmt::format("{} is new", current_path);
    } else {
      what = fmt::format("{} has another size or modification time", current_path);
    }
    return fmt::format("the delivery changed while it was read: {} since the {} step read its files", what, step);
  }
  return std::nullopt;
}

std::span<const std::string_view> step_upstream(std::string_view step) {
  const StepReads* reads = step_reads(step);
  return reads ? reads->upstream : std::span<const std::string_view>();
}

// Completes the log sentence "Running ... step again: ...". The meaning of `detail` depends on the
// verdict: an output path, an upstream step, an error text or a full reason. An empty result means
// there is nothing to explain, and should_run then logs no reason.
std::string StepResumeCheck::rerun_reason() const {
  switch (verdict) {
    case StepResumeVerdict::config_changed:
      return "the configuration it reads changed since it completed";
    case StepResumeVerdict::inputs_changed:
      return detail.empty() ? "its input files changed since it completed" : detail;
    case StepResumeVerdict::output_resized:
      return fmt::format("its output {} is missing or changed", detail);
    case StepResumeVerdict::output_missing:
      return fmt::format("its output {} is missing", detail);
    case StepResumeVerdict::output_unreadable:
      return fmt::format("its output {} does not open: {}", detail_path, detail);
    case StepResumeVerdict::upstream_rebuilt:
      return fmt::format("the {} step it reads from ran again", detail);
    case StepResumeVerdict::no_record:
    case StepResumeVerdict::reusable:
      break;
  }
  return {};
}

// Compares a step with its manifest entry and stops at the first check that fails: configuration,
// input files, presence and readability of the outputs, recorded size and time, upstream reruns. A
// step whose configuration and inputs both changed is thus reported as config_changed. `rebuilt`
// holds the steps already decided to run again in this run; with an empty list the upstream check
// cannot fail.
StepResumeCheck check_step_resume(const PipelineConfig& config, std::string_view step,
                                  std::span<const std::string> rebuilt) {
  StepResumeCheck check;
  if (!config.pipeline || !config.pipeline->resume_from_manifest) return check;
  // Forcing is decided before any file is touched.
  if (list_names_any(config.pipeline->force_steps, {step})) return check;

  // The folder comes from the configuration, not from the `output_dir` handed to the steps. Both
  // have to name the same folder for the outputs checked here to be the ones later steps read.
  const std::filesystem::path dir(std::string(platform::text::trim(config.report.output_dir)));
  auto bytes = platform::files::read_all(artifact_registry::artifact_output_path(dir, "run_manifest.json"));
  if (!bytes) return check;
  auto manifest = read_resume_manifest(*bytes);
  if (!manifest) return check;

  // The body returns on each path once a name matches, so a later entry of the same name is never
  // reached. A completed entry that lists no outputs is treated like no record, since there would
  // be nothing to check.
  for (const ResumeManifestStep& entry : manifest->steps) {
    if (!names_match(entry.name, step)) continue;
    // Only the first entry of a name counts.
    if (!names_match(entry.status, "completed") || entry.outputs.empty()) return check;
    // An optional without a value is unequal to any string. An entry without a recorded digest,
    // such as one reset by forget_step_digest, is therefore never reused.
    if (entry.config_sha256 != step_config_digest(config, step)) {
      check.verdict = StepResumeVerdict::config_changed;
      return check;
    }
    // Covers only the step's own source files. Changed files of an upstream step make that step
    // run again, and the check against `rebuilt` below carries this on.
    if (entry.inputs_sha256 != step_inputs_digest(config, step)) {
      check.verdict = StepResumeVerdict::inputs_changed;
      if (!entry.inputs_sha256) {
        check.detail = "its input files were not recorded when it completed, or changed while it read them";
      }
      return check;
    }
    for (const std::string& output : entry.outputs) {
      const std::filesystem::path path = dir / output;  // an absolute output replaces dir
      if (!regular_file_exists(path)) {
        check.verdict = StepResumeVerdict::output_missing;
        check.detail = output;
        return check;
      }
      if (auto damaged = arrow_table_problem(path)) {
        check.verdict = StepResumeVerdict::output_unreadable;
        check.detail_path = output;
        check.detail = std::move(*damaged);
        return check;
      }
    }
    // Comes after the loop over the listed outputs, so a file that is gone is reported as missing
    // rather than changed. It adds the recorded size and time, and it covers inventory files of
    // this step that its output list may not name.
    if (auto resized = resized_inventory_file(*manifest, dir, step)) {
      check.verdict = StepResumeVerdict::output_resized;
      check.detail = std::move(*resized);
      return check;
    }
    // Looking at direct upstream steps is enough while decisions are made in order: a rerun of
    // cohort_base makes scd run again, scd then stands in `rebuilt` itself and makes cohort run
    // again.
    for (std::string_view upstream : step_upstream(step)) {
      if (std::ranges::any_of(rebuilt, [&](const std::string& r) { return names_match(r, upstream); })) {
        check.verdict = StepResumeVerdict::upstream_rebuilt;
        check.detail = std::string(upstream);
        return check;
      }
    }
    check.verdict = StepResumeVerdict::reusable;
    return check;
  }
  return check;
}

// Judges the step by itself, with no knowledge of upstream steps that run again in this run. It
// can therefore say "skipped" for a step that StepRunPlan later runs; use the plan where the
// answer decides what is executed.
bool step_skipped_via_resume(const PipelineConfig& config, std::string_view step) {
  return check_step_resume(config, step, {}).verdict == StepResumeVerdict::reusable;
}

// Collects the entries of steps that could be skipped, judged one by one without upstream reruns,
// so a step in the result may still run. The loader calls this before the first should_run,
// because that call can reset digests and remove the outputs these checks look at.
std::vector<ResumeManifestStep> resumable_steps(const PipelineConfig& config) {
  std::vector<ResumeManifestStep> out;
  const auto manifest = manifest_for_resume(config);
  if (!manifest) return out;
  for (std::string_view step : kPipelineStepNames) {
    if (!step_requested(config, step)) continue;
    if (check_step_resume(config, step, {}).verdict != StepResumeVerdict::reusable) continue;
    const auto entry =
        std::ranges::find_if(manifest->steps, [&](const ResumeManifestStep& e) { return names_match(e.name, step); });
    // check_step_resume reads the manifest from disk for itself, so the copy held here need not be
    // the one it judged; an entry not found is simply left out.
    if (entry != manifest->steps.end()) out.push_back(*entry);
  }
  return out;
}

bool step_should_run(const PipelineConfig& config, std::string_view step) {
  return step_requested(config, step) && !step_skipped_via_resume(config, step);
}

// Returns the first reason why a finished run no longer matches its input files or its outputs on
// disk, or nothing. Unlike check_step_resume it does not depend on the resume setting and does not
// compare the recorded configuration digests.
std::optional<std::string> recorded_run_outdated(const PipelineConfig& config,
                                                 const std::filesystem::path& output_dir) {
  const std::filesystem::path path = artifact_registry::artifact_output_path(output_dir, "run_manifest.json");
  auto bytes = platform::files::read_all(path);
  if (!bytes) return fmt::format("its run manifest {} does not read", platform::files::path_text(path));
  auto manifest = read_resume_manifest(*bytes);
  if (!manifest) {
    return fmt::format("its run manifest {} does not parse: {}", platform::files::path_text(path), manifest.error());
  }
  for (const ResumeManifestStep& step : manifest->steps) {
    if (!names_match(step.status, "completed")) continue;
    // Here too a step without a recorded input digest counts as changed.
    if (step.inputs_sha256 != step_inputs_digest(config, step.name)) {
      return fmt::format("the input files of its {} step changed since it completed", step.name);
    }
    // What a step lists it meant to write, whether or not the inventory found it there.
    for (const std::string& output : step.outputs) {
      if (!regular_file_exists(output_dir / output)) {
        return fmt::format("its output {} of the {} step is missing", output, step.name);
      }
    }
  }
  // Without a step the inventory is checked for all producing steps at once, including steps whose
  // entry is not marked completed.
  if (auto resized = resized_inventory_file(*manifest, output_dir, std::nullopt)) {
    return fmt::format("its output {} is missing or changed", *resized);
  }
  return std::nullopt;
}

// Checks the outputs like recorded_run_outdated but leaves the delivery alone: it takes no
// configuration, so changed input files do not matter here.
std::optional<std::string> written_outputs_missing(const std::filesystem::path& output_dir) {
  const std::filesystem::path path = artifact_registry::artifact_output_path(output_dir, "run_manifest.json");
  auto bytes = platform::files::read_all(path);
  if (!bytes) {
    return fmt::format("its run manifest {} is gone: {}", platform::files::path_text(path), bytes.error().message());
  }
  auto manifest = read_resume_manifest(*bytes);
  if (!manifest) {
    return fmt::format("its run manifest {} does not parse: {}", platform::files::path_text(path), manifest.error());
  }
  for (const ResumeManifestStep& step : manifest->steps) {
    if (!names_match(step.status, "completed")) continue;
    for (const std::string& output : step.outputs) {
      if (!regular_file_exists(output_dir / output)) {
        return fmt::format("its output {} of the {} step is missing", output, step.name);
      }
    }
  }
  if (auto resized = resized_inventory_file(*manifest, output_dir, std::nullopt)) {
    return fmt::format("its output {} is missing or not as written", *resized);
  }
  return std::nullopt;
}

namespace {

// The removal of remove_earlier_step_outputs, of every listed file or only of `only`.
std::vector<std::string> remove_listed_step_outputs(const PipelineConfig& config, std::string_view step,
                                                    std::optional<std::string_view> only) {
  std::vector<std::string> removed;
  const std::filesystem::path dir(std::string(platform::text::trim(config.report.output_dir)));
  // Nothing is removed from a folder that bears no mark of the program, even if a manifest lies in
  // it. This guards against a configured path that points at some other folder.
  if (!program_owned_folder(dir)) return removed;
  auto bytes = platform::files::read_all(artifact_registry::artifact_output_path(dir, "run_manifest.json"));
  if (!bytes) return removed;
  auto manifest = read_resume_manifest(*bytes);
  if (!manifest) return removed;
  std::vector<std::string> listed;
  const auto entry =
      std::ranges::find_if(manifest->steps, [&](const ResumeManifestStep& e) { return names_match(e.name, step); });
  // The step entry names what the step meant to write, the inventory what was found and put down
  // to it. Neither has to contain the other, so both are collected.
  if (entry != manifest->steps.end()) listed = entry->outputs;
  for (const ResumeManifestFile& file : manifest->files) {
    if (file.producer_step && names_match(*file.producer_step, step)) listed.push_back(file.path);
  }
  // A file named by both sources would be handled twice. std::unique drops only neighbouring
  // equals, hence the sort before it.
  std::sort(listed.begin(), listed.end());
  listed.erase(std::unique(listed.begin(), listed.end()), listed.end());
  for (const std::string& output : listed) {
    // Compared as text with the path as the manifest recorded it, so another spelling of the same
    // path does not match.
    if (only && output != *only) continue;
    if (!removable_output(dir, output)) continue;
    const std::filesystem::path path = dir / output;
    // A file that cannot be removed is logged and left out of the result, and the others are still
    // tried; a failed removal does not stop the run.
    if (auto gone = platform::files::remove_file_if_exists(path); !gone) {
      platform::logging::warn(kTarget, "Could not remove the earlier output {} of the {} step: {}",
                              platform::files::path_text(path), step, gone.error().message());
      continue;
    }
    removed.push_back(output);
  }
  if (!removed.empty()) {
    platform::logging::info(kTarget, "Removed {} output(s) an earlier run wrote for the {} step: {}", removed.size(),
                            step, fmt::join(removed, ", "));
  }
  return removed;
}

}  // namespace

std::vector<std::string> remove_earlier_step_outputs(const PipelineConfig& config, std::string_view step) {
  return remove_listed_step_outputs(config, step, std::nullopt);
}

// True only when the file was really removed by this call. A file the manifest does not list for
// the step, one already gone and one that could not be removed all give false.
bool remove_earlier_step_output(const PipelineConfig& config, std::string_view step, std::string_view output) {
  return !remove_listed_step_outputs(config, step, output).empty();
}

// Removes by path without consulting the run manifest, so it also reaches a file that no step
// entry lists. The folder mark and the path rules of removable_output still apply.
bool remove_owned_output(const std::filesystem::path& dir, std::string_view output) {
  if (!program_owned_folder(dir) || !removable_output(dir, output)) return false;
  const std::filesystem::path path = dir / output;
  if (auto gone = platform::files::remove_file_if_exists(path); !gone) {
    platform::logging::warn(kTarget, "Could not remove {}: {}", platform::files::path_text(path),
                            gone.error().message());
    return false;
  }
  platform::logging::info(kTarget, "Removed {}, an output of a feature this run has off",
                          platform::files::path_text(path));
  return true;
}

namespace {

// Sets `field` of the entries of `steps` (every step when empty) in the output folder's
// "run_manifest.json" to null, the file rewritten whole; a manifest that cannot be rewritten is
// removed.
void forget_recorded_digest(const PipelineConfig& config, std::span<const std::string_view> steps,
                            std::string_view field) {
  const std::filesystem::path dir(std::string(platform::text::trim(config.report.output_dir)));
  const std::filesystem::path path = artifact_registry::artifact_output_path(dir, "run_manifest.json");
  auto bytes = platform::files::read_all(path);
  if (!bytes) return;
  // With exceptions switched off by the last argument, text that does not parse gives a discarded
  // value, which is tested next. The ordered type keeps the keys in their order when the file is
  // written back, and fields that read_resume_manifest does not read survive as well.
  nlohmann::ordered_json manifest = nlohmann::ordered_json::parse(*bytes, nullptr, false);
  if (manifest.is_discarded() || !manifest.is_object() || !manifest.contains("steps") ||
      !manifest["steps"].is_array()) {
    return;
  }
  const std::string key(field);
  bool changed = false;
  for (auto& entry : manifest["steps"]) {
    // The name is tested before it is read, because the non-const operator[] would add an absent
    // key to the entry.
    if (!entry.is_object() || !entry.contains("name") || !entry["name"].is_string()) continue;
    const std::string name = entry["name"].get<std::string>();
    if (!steps.empty() && std::ranges::none_of(steps, [&](std::string_view s) { return names_match(name, s); })) {
      continue;
    }
    // An entry without the field or with null already says "no digest", so it does not count as a
    // change and the file is not rewritten for it.
    if (!entry.contains(key) || entry[key].is_null()) continue;
    entry[key] = nullptr;
    changed = true;
  }
  if (!changed) return;
  // If the new text cannot be written, the old manifest would still carry the digests that no
  // longer hold. Without a manifest the next run finds no record and runs its steps again, which
  // costs time but reuses nothing wrongly.
  if (!platform::files::write_atomic(path, platform::json::write_pretty(manifest))) {
    platform::logging::warn(kTarget, "Could not mark steps as rerunning in {}; its earlier result is removed instead",
                            platform::files::path_text(path));
    (void)platform::files::remove_file_if_exists(path);
  }
}

}  // namespace

// Once the digest is null, the comparison in check_step_resume cannot succeed, so a run that ends
// early leaves no entry that would pass off half-rewritten outputs as finished.
void forget_step_digest(const PipelineConfig& config, std::string_view step) {
  const std::string_view steps[] = {step};
  forget_recorded_digest(config, steps, "config_sha256");
}

// The empty list selects every step. Afterwards no entry matches its input files, neither for
// check_step_resume nor for recorded_run_outdated.
void forget_step_inputs(const PipelineConfig& config) { forget_recorded_digest(config, {}, "inputs_sha256"); }

// Decides once per step and carries out what the decision entails: notes the input files, records
// the rerun, resets the digest and removes the earlier outputs. Ask for steps in upstream order,
// since the check sees only the reruns decided so far.
bool StepRunPlan::should_run(std::string_view step) {
  // The stored answer is needed for correctness as well as speed: after a rerun was decided, the
  // outputs are gone and a second check would see another state. Names are compared exactly here,
  // so callers must keep to one spelling.
  for (const auto& [name, runs] : decided_) {
    if (name == step) return runs;
  }
  bool runs = false;
  if (step_requested(config_, step)) {
    // Noted before the check and before the step reads anything, and also for a step that ends up
    // skipped.
    if (inputs_ != nullptr) inputs_->note(config_, step);
    const StepResumeCheck check = check_step_resume(config_, step, rebuilt_);
    runs = check.verdict != StepResumeVerdict::reusable;
    // Added after this step's own check and before any later step asks, so that downstream steps
    // find it. A step that runs because it is forced or because resume is off is added as well.
    if (runs) rebuilt_.emplace_back(step);
    if (const std::string reason = check.rerun_reason(); !reason.empty()) {
      platform::logging::info(kTarget, "Running {} step again: {}.", step, reason);
    }
    // Its outputs are about to be rewritten under another configuration: the manifest must not
    // vouch for them with the old digest should this run end before writing its own.
    if (check.verdict == StepResumeVerdict::config_changed || check.verdict == StepResumeVerdict::inputs_changed) {
      forget_step_digest(config_, step);
    }
    // What the earlier run wrote for the step must not outlive it where this run writes less.
    if (runs) remove_earlier_step_outputs(config_, step);
  }
  // A step that was not requested is stored too, as false; its earlier outputs and its manifest
  // entry stay untouched.
  decided_.emplace_back(std::string(step), runs);
  return runs;
}

// Logs the plan and warns about configured sources whose step is switched off. It changes nothing
// on disk, and it judges each step without upstream reruns, so the steps that really run may be
// more than those listed as enabled.
void log_step_plan(const PipelineConfig& config) {
  using platform::logging::Level;
  // Working out the plan queries input files and opens output tables for each step, twice for a
  // requested one, so it is done only when the message will be written.
  if (platform::logging::enabled(Level::Info, kTarget)) {
    std::vector<std::string_view> requested;
    // Shows the list as configured. An empty list in the log means that every step is requested,
    // not none.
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
  // A source counts as covered when either the general "components" step or its own step is
  // listed; the warning comes only when both are absent.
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

// When the table exists in both places, the one under "core" is taken. Nothing is returned when
// neither is a regular file.
std::optional<std::filesystem::path> find_handoff_table(const std::filesystem::path& dir, std::string_view name) {
  std::filesystem::path placed = dir / "core" / name;
  if (regular_file_exists(placed)) return placed;
  std::filesystem::path bare = dir / name;
  if (regular_file_exists(bare)) return bare;
  return std::nullopt;
}

std::expected<void, RegisterLoadError> check_handoff_artifacts(const std::filesystem::path& output_dir) {
  // All absent tables are collected first, so that one error names them together. Each is reported
  // with its place under "core", although a file directly in the output folder would also be
  // accepted.
  std::vector<std::string> missing;
  for (std::string_view name : kHandoffTables) {
    if (!find_handoff_table(output_dir, name))
      missing.push_back(platform::files::path_text(output_dir / "core" / name));
  }
  if (missing.empty()) return {};
  return std::unexpected(RegisterLoadError::invalid_path(
      "prematch_handoff_artifacts", fmt::format("missing required handoff artifacts in {}: {}",
                                                platform::files::path_text(output_dir), fmt::join(missing, ", "))));
}

}  // namespace ingest_flow
