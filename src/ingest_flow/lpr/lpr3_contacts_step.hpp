#pragma once
// The LPR3 branch of the unified build: the KONTAKTER and KONTAKT file lists, kept to names that
// mark them as such and to the study years, paired by position and read pair by pair on the pool
// (results in pair order). Two modes:
//   - unified build (the normal case): each pair read once, every contact row turned straight into
//     a unified contact with its department and priority class beside it and counted into the
//     pair's statistics; the contacts are typed once the statistics of all pairs are merged, so the
//     wide rows are never held;
//   - row keeping (when the SCD step classifies from contacts): one pass that keeps every contact
//     row, followed by the batch attribution.
#include "cohort_builder_domain/lpr_rows.hpp"
#include "cohort_builder_ingest/lpr_io/lpr3_attribution.hpp"
#include "cohort_builder_ingest/lpr_io/lpr3_contact_row.hpp"
#include "cohort_builder_ingest/lpr_io/lpr_row_filter.hpp"
#include "ingest_flow/lpr/lpr2_ingestion.hpp"
#include "ingest_flow/lpr/lpr_files.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ingest_flow::lpr {

using cohort_builder_ingest::ContactAttributionSettings;
using cohort_builder_ingest::ContactAttributionSummary;
using cohort_builder_ingest::Lpr3ContactRow;

// acute_codes and elective_codes copied; thresholds or 0.3 (elective) and 0.23 (acute);
// patient_type_method lower-cased in ASCII equal to "department_data_driven", "data_driven" or
// "department" selects the data-driven method; department_field lower-cased "referring" selects
// SORENHED_HEN, "admitting" SORENHED_IND, anything else SORENHED_ANS. Nothing is trimmed.
ContactAttributionSettings build_contact_attribution_settings(const study_config::LprComponentConfig& config);

struct FileNameFilterResult {
  FileList kept;
  std::uint64_t dropped = 0;
  FileList dropped_files;  // in their order
};

// Keeps a path whose file name, ASCII upper-cased, equals the prefix or starts with it followed by
// anything but an ASCII letter; a path without a file name, or one that is not valid text, is
// dropped.
FileNameFilterResult filter_lpr3_file_names(FileList paths, std::string_view prefix);

// The files the name filter dropped from one list that the other list does not read either (a
// KONTAKTER file a "*KONTAKT*" pattern matched is read as such): each is named in a warning, "LPR3
// {prefix} file {file} is not read: its name does not begin with {prefix} and a character other
// than a letter, as {prefix}_2019.sas7bdat does (misnamed_file)", and counted (source "lpr", key
// "misnamed_file") in `out`, in list order.
void record_misnamed_lpr3_files(const FileNameFilterResult& filtered, std::string_view prefix,
                                const FileList& read_as_other, cohort_builder_common::InputFileCounts& out);

struct Lpr3ContactsOutcome {
  enum class Status : std::uint8_t { not_configured, read };
  Status status = Status::not_configured;
  ContactParts contacts;             // per pair, in pair order
  std::vector<Lpr3ContactRow> rows;  // the row-keeping mode only
  std::optional<ContactAttributionSummary> attribution;
  std::optional<LprTextSet> contact_ids;
  // Files passed over for their names, then the files of each pair that lost rows or columns, in
  // pair order (source "lpr").
  cohort_builder_common::InputFileCounts file_counts;
  // The keys of the KONTAKTER rows the filter left out (sealed), and whether every KONTAKTER file
  // was read (none outside the study years): together they tell a diagnosis whose contact is
  // filtered from one whose contact is nowhere.
  cohort_builder_ingest::LprKeyDigests left_out;
  bool every_kontakter_file = true;
};

// Without both lpr3_kontakter_path and lpr3_kontakt_path (blank after trimming) the outcome is
// not configured and nothing is touched. Failures: resolution (I/O variant), no file left after
// the name and year filters ("No valid LPR3 KONTAKTER/KONTAKT files remain after filename/year
// filtering"), unequal list lengths ("LPR3 KONTAKTER/KONTAKT file counts do not match"), a
// reader failure in any pair (LPR variant; what other pairs read is dropped).
StepResult<Lpr3ContactsOutcome> run_lpr3_contacts_step(std::span<const std::string> roots,
                                                       const study_config::LprComponentConfig& config,
                                                       const LprRowFilter& filter, const YearWindow& window,
                                                       bool keep_rows);

}  // namespace ingest_flow::lpr
