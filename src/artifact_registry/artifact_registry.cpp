/*
 * Turns an artifact's file name into its registry entry and its place below an output directory. A
 * lookup tries the table of fixed names first, then the two families whose names follow a pattern,
 * and hands out views into constants that live as long as the program. layout_relative_path builds
 * on that lookup, and artifact_output_path joins its result to a directory; the scoped functions
 * skip the table and take the layout from the caller. The last functions make and recognise the
 * names of housekeeping files, which are not in the table. Nothing here touches the disk or keeps
 * state, so calls may come in any order.
 */
#include "artifact_registry/artifact_registry.hpp"

#include "platform/files/files.hpp"
#include "platform/text/number_text.hpp"
#include "platform/text/text.hpp"

#include <algorithm>
#include <array>

namespace artifact_registry {
namespace {

// A table row. It holds only views over literals, so the whole table can be a compile-time
// constant.
struct Entry {
  std::string_view name;
  std::string_view producer;
  // One or two readers. A row that names one leaves the second view empty, and consumer_count
  // relies on that; a third reader needs a larger array and a new way of counting.
  std::array<std::string_view, 2> consumers;
  ArtifactLayout layout;
};

// Tests only the second slot, so the result is 1 or 2 and never 0: {"analysis"} gives 1,
// {"analysis", "matching"} gives 2. The first slot must therefore be filled in every row.
constexpr std::size_t consumer_count(const Entry& e) { return e.consumers[1].empty() ? 1 : 2; }

// The rows are searched from top to bottom and the first equal name wins, so a name must occur
// only once. Their order has no other meaning, but the order of the readers within a row is kept
// in the result.
constexpr Entry kNamed[] = {
    {names::kAnalysisDatasetArrow, "analysis", {"semicontinuous_models"}, ArtifactLayout::core},
    {names::kAnalysisDatasetWideArrow, "analysis", {"analysis_reports"}, ArtifactLayout::supplemental},
    {names::kBefSnapshotsCsv, "cohort_base", {"study_qa"}, ArtifactLayout::diagnostics},
    {names::kBefSnapshotQcCsv, "cohort_base", {"study_qa"}, ArtifactLayout::diagnostics},
    {names::kCohortAnalysisArrow, "cohort", {"analysis", "matching"}, ArtifactLayout::core},
    {names::kCohortBaseArrow, "cohort_base", {"analysis", "matching"}, ArtifactLayout::core},
    {names::kCohortCensoringCsv, "dod", {"study_qa"}, ArtifactLayout::diagnostics},
    {names::kCohortDiagnosticsCsv, "cohort", {"study_qa"}, ArtifactLayout::diagnostics},
    {names::kCohortTableCsv, "cohort", {"study_qa"}, ArtifactLayout::diagnostics},
    {names::kComponentCoverageCsv, "components", {"study_qa"}, ArtifactLayout::diagnostics},
    {names::kComponentPanelArrow, "components", {"analysis"}, ArtifactLayout::core},
    {names::kCostValidationCsv, "components", {"study_qa"}, ArtifactLayout::diagnostics},
    {names::kDescriptivePlotsPdf, "analysis", {"reporting"}, ArtifactLayout::exports},
    {names::kDescriptivePlotsPng, "analysis", {"reporting"}, ArtifactLayout::exports},
    {names::kDescriptivePlotsSvg, "analysis", {"reporting"}, ArtifactLayout::exports},
    {names::kDodDeathsCsv, "dod", {"study_qa"}, ArtifactLayout::diagnostics},
    {names::kDodsaarsCausesCsv, "dod", {"study_qa"}, ArtifactLayout::diagnostics},
    {names::kDodsaasgCausesCsv, "dod", {"study_qa"}, ArtifactLayout::diagnostics},
    {names::kDisclosureReportCsv, "analysis", {"disclosure"}, ArtifactLayout::diagnostics},
    {names::kDstExportCheckCsv, "analysis", {"dst"}, ArtifactLayout::diagnostics},
    {names::kTable1ContinuousCsv, "analysis", {"reporting", "dst"}, ArtifactLayout::supplemental},
    {names::kTable1CategoricalCsv, "analysis", {"reporting", "dst"}, ArtifactLayout::supplemental},
    {names::kTable1PresentationCsv, "analysis", {"reporting", "dst"}, ArtifactLayout::exports},
    {names::kTable1ManuscriptCsv, "analysis", {"reporting", "dst"}, ArtifactLayout::exports},
    {names::kTableS1BalancePrePostCsv, "analysis", {"reporting", "dst"}, ArtifactLayout::supplemental},
    {names::kTableS2MatchingByIndexYearRegionCsv, "analysis", {"reporting", "dst"}, ArtifactLayout::supplemental},
    {names::kTableS3MatchedVsUnmatchedExposedCsv, "analysis", {"reporting", "dst"}, ArtifactLayout::supplemental},
    {names::kTableS4Table1VariableCrosswalkCsv, "analysis", {"reporting", "dst"}, ArtifactLayout::exports},
    {names::kMatchingImplementationCsv, "analysis", {"reporting", "dst"}, ArtifactLayout::exports},
    {names::kMatchingRatioDistributionCsv, "analysis", {"reporting", "dst"}, ArtifactLayout::exports},
    {names::kMatchingBalanceCsv, "analysis", {"reporting", "dst"}, ArtifactLayout::supplemental},
    {names::kMatchingLovePlotCsv, "analysis", {"reporting", "dst"}, ArtifactLayout::exports},
    {names::kMatchingOutcomeQcCsv, "analysis", {"reporting", "study_qa"}, ArtifactLayout::diagnostics},
    {names::kMatchingTierBalanceCsv, "analysis", {"reporting", "dst"}, ArtifactLayout::supplemental},
    {names::kMatchingTierBirthDateDistanceCsv, "analysis", {"reporting", "dst"}, ArtifactLayout::exports},
    {names::kMatchingFlowDiagramCountsCsv, "analysis", {"reporting", "dst"}, ArtifactLayout::exports},
    {names::kMatchingOverlapQuantilesCsv, "analysis", {"reporting", "dst"}, ArtifactLayout::supplemental},
    {names::kMatchingIndexYearDistributionCsv, "analysis", {"reporting", "dst"}, ArtifactLayout::supplemental},
    {names::kHospitalDrugAtcArrow, "hospital_drugs", {"analysis"}, ArtifactLayout::core},
    {names::kHospitalDrugLookupCsv, "hospital_drugs", {"study_qa"}, ArtifactLayout::diagnostics},
    {names::kHospitalDrugProductsArrow, "hospital_drugs", {"analysis"}, ArtifactLayout::core},
    {names::kHospitalDrugsUsageArrow, "hospital_drugs", {"analysis"}, ArtifactLayout::core},
    {names::kLmdbCostPlaceholderArrow, "prescriptions", {"analysis"}, ArtifactLayout::supplemental},
    {names::kLmdbUsageArrow, "prescriptions", {"analysis"}, ArtifactLayout::core},
    {names::kLprCostPlaceholderArrow, "lpr", {"analysis"}, ArtifactLayout::supplemental},
    {names::kLprProxyUsageArrow, "lpr", {"analysis"}, ArtifactLayout::core},
    {names::kLprUnifiedContactsArrow, "lpr", {"analysis"}, ArtifactLayout::core},
    {names::kLprUnifiedEpisodesArrow, "lpr", {"analysis"}, ArtifactLayout::core},
    {names::kModelFitCalibrationCsv, "models", {"study_qa"}, ArtifactLayout::diagnostics},
    {names::kModelFitCoefficientsCsv, "models", {"study_qa"}, ArtifactLayout::diagnostics},
    {names::kModelFitComponentsCsv, "models", {"study_qa"}, ArtifactLayout::diagnostics},
    {names::kModelFitCvRankingCsv, "models", {"study_qa"}, ArtifactLayout::diagnostics},
    {names::kModelFitCvSummaryCsv, "models", {"study_qa"}, ArtifactLayout::diagnostics},
    {names::kModelFitInSampleCsv, "models", {"study_qa"}, ArtifactLayout::diagnostics},
    {names::kModelFitInformationCriteriaCsv, "models", {"study_qa"}, ArtifactLayout::diagnostics},
    {names::kModelFitTablesMd, "models", {"reporting"}, ArtifactLayout::exports},
    {names::kModelFitTweedieCvRankingCsv, "models", {"study_qa"}, ArtifactLayout::diagnostics},
    {names::kModelFitTweedieIcCsv, "models", {"study_qa"}, ArtifactLayout::diagnostics},
    {names::kModelMtpCalibrationBinsCsv, "models", {"study_qa"}, ArtifactLayout::diagnostics},
    {names::kModelMtpConvergenceCsv, "models", {"study_qa"}, ArtifactLayout::diagnostics},
    {names::kModelMtpPosteriorParamsCsv, "models", {"study_qa"}, ArtifactLayout::diagnostics},
    {names::kModelMtpSummaryCsv, "models", {"study_qa"}, ArtifactLayout::diagnostics},
    {names::kModelReadyCostsArrow, "models", {"semicontinuous_models"}, ArtifactLayout::core},
    {names::kPopulationQcCsv, "population", {"study_qa"}, ArtifactLayout::diagnostics},
    {names::kRelationsIndexCsv, "population", {"matching", "analysis"}, ArtifactLayout::core},
    {names::kPrimarySectorSskoUsageArrow, "primary_sector", {"analysis"}, ArtifactLayout::supplemental},
    {names::kPrimarySectorUsageArrow, "primary_sector", {"analysis"}, ArtifactLayout::core},
    {names::kQcSummaryCsv, "analysis", {"study_qa"}, ArtifactLayout::diagnostics},
    {names::kReportMd, "analysis", {"reporting"}, ArtifactLayout::exports},
    {names::kResidencePeriodsArrow, "cohort", {"analysis", "matching"}, ArtifactLayout::core},
    {names::kRunManifestJson, "analysis", {"orchestrator"}, ArtifactLayout::diagnostics},
    {names::kScdDiagnosesArrow, "scd", {"study_qa"}, ArtifactLayout::diagnostics},
    {names::kScdResultsArrow, "scd", {"analysis", "matching"}, ArtifactLayout::core},
    {names::kScdUnmappedCodesCsv, "scd", {"study_qa"}, ArtifactLayout::diagnostics},
    {names::kVndsPersonSummaryCsv, "vnds", {"study_qa"}, ArtifactLayout::diagnostics},
    {names::kVndsUnmappedCodesCsv, "vnds", {"study_qa"}, ArtifactLayout::diagnostics},
};
// Stops the build when a row is added or dropped without a change to this number. It counts rows
// only and would not notice a duplicate name.
static_assert(std::size(kNamed) == 76);

// The name is empty because this row stands for all levels; lookup_artifact_spec matches the
// pattern itself and uses the row only for the other fields.
constexpr Entry kAtcLevelFamily{"", "prescriptions", {"analysis"}, ArtifactLayout::core};
constexpr Entry kDescriptiveFamily{"", "analysis", {"reporting"}, ArtifactLayout::exports};

// Stems and extensions combine freely: each of the six stems is known with each of the four
// extensions.
constexpr std::string_view kDescriptiveStems[] = {
    names::kDescriptiveGapByScd,       names::kDescriptiveAnnualByScd,    names::kDescriptiveAgebandByScd,
    names::kDescriptiveComponentByScd, names::kDescriptiveAnnualSexByScd, names::kDescriptiveComponentGapByScd,
};
// Written without the dot, since the lookup compares the text after it. All have three letters,
// which longest_layout_relative_path counts on.
constexpr std::string_view kDescriptiveExtensions[] = {"csv", "png", "pdf", "svg"};

// The span points into the row itself, so the argument must be one of the static rows. A spec made
// from a local copy or a temporary would refer to readers that no longer exist.
ArtifactSpec spec_of(const Entry& e) {
  return ArtifactSpec{e.producer, std::span<const std::string_view>(e.consumers.data(), consumer_count(e)), 1,
                      e.layout};
}

bool contains(std::span<const std::string_view> set, std::string_view s) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

}  // namespace

// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// a layout is added.
std::string_view layout_directory(ArtifactLayout layout) noexcept {
  switch (layout) {
    case ArtifactLayout::core:
      return "core";
    case ArtifactLayout::supplemental:
      return "supplemental";
    case ArtifactLayout::diagnostics:
      return "diagnostics";
    case ArtifactLayout::exports:
      return "exports";
  }
  // Reached only for a value outside the enumerators, made by a cast for instance; it falls back
  // to the first layout.
  return "core";
}

// Differs from layout_directory in two cases, "diagnostic" and "export". The two must not be
// swapped: one result names a folder, the other is a value written into the manifest.
std::string_view layout_role(ArtifactLayout layout) noexcept {
  switch (layout) {
    case ArtifactLayout::core:
      return "core";
    case ArtifactLayout::supplemental:
      return "supplemental";
    case ArtifactLayout::diagnostics:
      return "diagnostic";
    case ArtifactLayout::exports:
      return "export";
  }
  return "core";
}

std::optional<ArtifactSpec> lookup_artifact_spec(std::string_view name) {
  const auto slash = name.rfind('/');
  // Without a slash the whole name is the key. With one, "exports/report.md" gives "report.md",
  // and the folder in front plays no part in the result.
  const std::string_view key = slash == std::string_view::npos ? name : name.substr(slash + 1);
  // Rows are taken by reference because spec_of keeps a pointer into the row; a copy per round
  // would leave the span dangling.
  for (const Entry& e : kNamed) {
    if (e.name == key) return spec_of(e);
  }
  constexpr std::string_view atc_prefix = "lmdb_atc_level";
  constexpr std::string_view atc_suffix = ".arrow";
  // The prefix has 14 bytes and the suffix 6, so a key must be longer than 20. The strict
  // comparison leaves at least one character for the level and keeps the subtraction below from
  // wrapping.
  if (key.size() > atc_prefix.size() + atc_suffix.size() && key.starts_with(atc_prefix) && key.ends_with(atc_suffix)) {
    const auto middle = key.substr(atc_prefix.size(), key.size() - atc_prefix.size() - atc_suffix.size());
    // An unsigned 8-bit decimal: optional '+', then at least one digit, leading zeros allowed.
    const auto level = platform::text::parse_integer<std::uint8_t>(middle);
    // "lmdb_atc_level03.arrow" has the middle "03" and passes as level 3. Level 8 parses but is
    // refused here, and then fails the descriptive test too, as "arrow" is not among those
    // extensions.
    if (level && *level >= 1 && *level <= 7) return spec_of(kAtcLevelFamily);
  }
  // Splits at the last dot, so "descriptive_gap_by_scd.csv.bak" has the extension "bak" and is not
  // matched.
  if (const auto dot = key.rfind('.'); dot != std::string_view::npos) {
    if (contains(kDescriptiveExtensions, key.substr(dot + 1)) && contains(kDescriptiveStems, key.substr(0, dot))) {
      return spec_of(kDescriptiveFamily);
    }
  }
  return std::nullopt;
}

std::size_t longest_layout_relative_path() noexcept {
  std::size_t longest = 0;
  // Counts the folder, one slash and the name: "core/" with a 17-byte name makes 22.
  const auto fit = [&](ArtifactLayout layout, std::size_t name) {
    longest = std::max(longest, layout_directory(layout).size() + 1 + name);
  };
  for (const Entry& e : kNamed) fit(e.layout, e.name.size());
  // The 4 is the dot and three letters, the same for all of kDescriptiveExtensions; a longer
  // extension there needs a larger number here.
  for (std::string_view stem : kDescriptiveStems) fit(kDescriptiveFamily.layout, stem.size() + 4);  // ".csv" and kin
  // Uses 255 because it gives the longest name the helper can build, three digits, although the
  // lookup accepts only 1 to 7. The bound is 28 bytes and does not decide the maximum.
  fit(kAtcLevelFamily.layout, lmdb_atc_level_file_name(255).size());
  return longest;
}

std::string layout_relative_path(std::string_view name) {
  // Must come before the lookup, which ignores folders: "core/cohort_base.arrow" would be found
  // and become "core/core/cohort_base.arrow". Because of this test, passing a result through the
  // function again leaves it unchanged.
  if (name.find_first_of("/\\") != std::string_view::npos) {
    std::string placed(name);
    std::replace(placed.begin(), placed.end(), '\\', '/');
    return placed;
  }
  // Must also precede the lookup, since the manifest has a diagnostics row and would otherwise
  // move to "diagnostics/run_manifest.json".
  if (name == names::kRunManifestJson) return std::string(name);
  const auto spec = lookup_artifact_spec(name);
  if (!spec) return std::string(name);
  std::string out(layout_directory(spec->layout));
  out += '/';
  out += name;
  return out;
}

std::filesystem::path artifact_output_path(const std::filesystem::path& dir, std::string_view name) {
  return dir / layout_relative_path(name);
}

// Writes the level without leading zeros and does not check its range: 0 or 255 gives a
// well-formed name that lookup_artifact_spec does not know.
std::string lmdb_atc_level_file_name(std::uint8_t level) {
  return "lmdb_atc_level" + std::to_string(static_cast<unsigned>(level)) + ".arrow";
}

// The dot is added here, so the extension is passed without one, as in kDescriptiveExtensions.
std::string format_file_name(std::string_view stem, std::string_view ext) {
  std::string out(stem);
  out += '.';
  out += ext;
  return out;
}

std::string scoped_artifact_path(ArtifactLayout layout, std::string_view scope, std::string_view file) {
  const std::string sanitised = platform::text::ascii_name_text(scope);
  const auto sep = file.find_last_of("/\\");
  // Cuts at either kind of separator, unlike the lookup, which knows only '/'. Trimming comes
  // after the cut, so blanks right behind a separator go too: "  dir\x.csv  " becomes "x.csv".
  const std::string_view file_part = platform::text::trim(sep == std::string_view::npos ? file : file.substr(sep + 1));

  std::string out(layout_directory(layout));
  out += '/';
  // Compares the cleaned scope, and exactly: "Default" and " default" (cleaned to "_default") each
  // get a folder of their own.
  if (sanitised != "default") {
    out += sanitised;
    out += '/';
  }
  out += file_part;
  return out;
}

// The relative part starts with a layout folder, so it is never absolute and the result stays
// joined to dir, whatever file holds.
std::filesystem::path scoped_artifact_output_path(const std::filesystem::path& dir, ArtifactLayout layout,
                                                  std::string_view scope, std::string_view file) {
  return dir / scoped_artifact_path(layout, scope, file);
}

namespace {
// Shared by the function that builds the record's name and the one that recognises it, so the two
// cannot drift apart.
constexpr std::string_view kReleaseEntryOwner = ".varnak_release_entry";
}  // namespace

// An empty entry gives the bare name without a trailing dot, which is_release_entry_owner would
// not accept.
std::string release_entry_owner_file_name(std::string_view entry) {
  if (entry.empty()) return std::string(kReleaseEntryOwner);
  return std::string(kReleaseEntryOwner) + "." + std::string(entry);
}

bool is_release_entry_owner(std::string_view file_name) noexcept {
  // The length test comes first so that the index is in range, and it demands a character after
  // the dot: ".varnak_release_entry." is refused. A temporary file written for the bare record,
  // such as ".varnak_release_entry.tmp.12.1", has the same beginning, so it is excluded
  // explicitly.
  return file_name == kReleaseEntryOwner ||
         (file_name.size() > kReleaseEntryOwner.size() + 1 && file_name.starts_with(kReleaseEntryOwner) &&
          file_name[kReleaseEntryOwner.size()] == '.' && !platform::files::temporary_file_owner(file_name));
}

// Leftover temporary files of an owner record are turned down by is_release_entry_owner but still
// count as housekeeping through the last condition.
bool is_run_housekeeping_file(std::string_view file_name) noexcept {
  return file_name == kRunLockFileName || file_name == kOutputFolderMarkerFileName ||
         is_release_entry_owner(file_name) || platform::files::temporary_file_owner(file_name).has_value();
}

}  // namespace artifact_registry
