#pragma once
// The judgement of one output file for the release procedure: "ready" (may be handed over as
// it is), "review" (a person looks first) or "block" (must not leave the server), with every
// finding as a reason text. Reads metadata, the extension and, for delimited tables, the header
// and the records; never changes the file. Never fails: problems become reasons.
#include "study_config/config.hpp"

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pipeline_runner {

enum class ExportStatus : std::uint8_t { ready, review, block };

// "ready", "review", "block".
std::string_view export_status_text(ExportStatus status) noexcept;

struct ExportCheckRecord {
  std::string path;       // relative to the output directory (the full path when outside it), as text
  std::string extension;  // "." and the lower-cased extension; "." for a name ending in a dot; else empty
  ExportStatus status = ExportStatus::ready;
  std::vector<std::string> reasons;  // in the order found
  std::uint64_t size_bytes = 0;      // from the entry's own metadata (a link is not followed)
  bool parsed = false;               // the table content pass ran to its end
  // The file as found on disk, relative to the output directory (the full path when outside it).
  // Copies are made from this path, never from the text above, which may have lost bytes.
  std::filesystem::path native_path;
};

// Reason texts.
inline constexpr std::string_view kReasonOutside = "File path resolves outside output_dir; blocked for safety.";
inline constexpr std::string_view kReasonSymlink = "Symbolic link is blocked from automated export copy.";
inline constexpr std::string_view kReasonNotRegular = "Not a regular file; blocked from automated export copy.";
inline constexpr std::string_view kReasonExtension = "Disallowed file extension for DST hjemtag.";
inline constexpr std::string_view kReasonArrow = "Arrow is not an approved DST hjemtag format in allow-list.";
inline constexpr std::string_view kReasonLargeArrow = "Large Arrow file requires manual review.";
inline constexpr std::string_view kReasonDdv = "File is >1 MB and likely subject to DDV control screening.";
inline constexpr std::string_view kReasonLargeText = "Large text/JSON file skipped from deep parsing.";
inline constexpr std::string_view kReasonIdentifiersPrefix = "Possible identifier columns";
inline constexpr std::string_view kReasonRegisterFormat =
    "Register data format (SAS, SPSS or Stata data), which this program never writes; blocked from release.";
// A CSV file of this program's own whose columns no release declaration names: nothing says which
// of its cells could give a person back.
inline constexpr std::string_view kReasonUndeclared =
    "Table of this program without a release declaration; manual review required.";
// The start of the reason a table gets when the audit of the released tables still finds one of
// its masked counts given back: it leaves for review only, without a masked ready copy.
inline constexpr std::string_view kReasonAtRisk = "small-cell count at risk";
// Likewise for a masked cost over 1 to the threshold of persons whose range the released tables
// still hold within 10 % of its value, however they are masked.
inline constexpr std::string_view kReasonCostAtRisk = "small-cell cost at risk";
// The start of the reason a table of ours gets that shows a cost figure the audit of the costs
// cannot relate to the others (nor masks): it goes to review whole, without a masked ready copy.
inline constexpr std::string_view kReasonCostUnrelated = "cost figures the audit cannot relate to the other tables";
// Likewise for a table whose counts the solver gave no answer on while the audit fitted them to the
// cross-classification the other tables are read as.
inline constexpr std::string_view kReasonCountUnrelated =
    "counts the audit cannot relate to the other tables (the solver gave no answer on them)";
// The reason a table of ours gets when the masking of costs leaves none of its figures shown: it
// goes to review whole, since a masked copy would show a researcher nothing.
inline constexpr std::string_view kReasonNothingShown =
    "small-cell masking of costs leaves nothing of the table shown: it goes to review whole, without a masked ready "
    "copy";
// The start of a line a masked table gets per masked count of 1 to the threshold (and per count
// no table shows) that the audit leaves protected: the range it found and the route.
inline constexpr std::string_view kAuditedPrefix = "audited masked count:";
// Likewise per masked cost over 1 to the threshold of persons that the audit of the costs leaves
// protected.
inline constexpr std::string_view kAuditedCostPrefix = "audited masked cost:";
// The plots this program draws read the stage's tables before the release masks them: a pooled
// figure could give a masked cell back.
inline constexpr std::string_view kReasonPlots = "Plots drawn from the unmasked tables; manual review required.";
// "Person number in line {n}; blocked from release." (a ".txt" or ".log" file)
inline constexpr std::string_view kReasonPersonNumberPrefix = "Person number in line";

// A megabyte setting as bytes: finite values above 0 times 1,048,576 (saturating); else 0.
std::uint64_t megabyte_limit(double megabytes) noexcept;

// The extension field of a file name (see ExportCheckRecord::extension).
std::string export_extension(const std::filesystem::path& file_name);

// The bytes of the header row read from a table too large to read whole.
inline constexpr std::uint64_t kLargeTableHeaderBytes = 1 << 20;

class StageScreen;

// Classifies `path`, a file found below `output_dir`; `stage`, when given, judged the stage's own
// tables together (stage_screen.hpp). A file among `drawn_from_tables` (the plots, by their
// configured names) was drawn from the unmasked tables: a person looks at it first.
ExportCheckRecord classify_export_file(const std::filesystem::path& path, const std::filesystem::path& output_dir,
                                       const study_config::DstExportConfig& config, const StageScreen* stage = nullptr,
                                       std::span<const std::filesystem::path> drawn_from_tables = {});

}  // namespace pipeline_runner
