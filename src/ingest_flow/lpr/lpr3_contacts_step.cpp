/*
 * Turns the configured KONTAKTER and KONTAKT patterns into file pairs, reads the pairs on the pool
 * and gathers typed contacts, contact ids, left-out keys and per-file losses in one outcome. Paths
 * pass through resolution, the name filter and the year filter before they are paired by position,
 * and keep_rows then picks one of two readers. In both, the pair tasks leave the outcome alone;
 * the calling thread fills it once all have succeeded, so its entries follow pair order. Contacts
 * are typed only after the last pair is read, and the left-out keys are sealed after the last
 * merge.
 */
#include "ingest_flow/lpr/lpr3_contacts_step.hpp"

#include "cohort_builder_common/parallel_files.hpp"
#include "cohort_builder_common/parallel_memory.hpp"
#include "cohort_builder_common/trace.hpp"
#include "cohort_builder_ingest/lpr_io/lpr3_contacts.hpp"
#include "platform/files/files.hpp"
#include "platform/logging/logging.hpp"
#include "platform/text/text.hpp"

#include <fmt/format.h>
#include <tbb/parallel_for.h>

#include <algorithm>

namespace ingest_flow::lpr {

using cohort_builder_common::advance_step_progress;
using cohort_builder_common::read_files_in_parallel;
using cohort_builder_common::step_span;
using cohort_builder_ingest::DepartmentContactStats;
using cohort_builder_ingest::DepartmentField;

// Fields the configuration leaves out keep the defaults of ContactAttributionSettings, except the
// two thresholds, whose defaults are set here.
ContactAttributionSettings build_contact_attribution_settings(const study_config::LprComponentConfig& config) {
  ContactAttributionSettings s;
  s.acute_codes = config.acute_codes;
  s.elective_codes = config.elective_codes;
  // Only an absent threshold is replaced: a configured 0 stays 0 and does not become 0.3.
  s.elective_threshold = config.elective_threshold.value_or(0.3);
  s.acute_threshold = config.acute_threshold.value_or(0.23);
  if (config.patient_type_method) {
    const std::string method = platform::text::to_ascii_lower(*config.patient_type_method);
    // This is an assignment, not just a switch-on: a configured method outside these three names
    // sets data_driven to false, while an absent one leaves the default.
    s.data_driven = method == "department_data_driven" || method == "data_driven" || method == "department";
  }
  if (config.department_field) {
    const std::string field = platform::text::to_ascii_lower(*config.department_field);
    if (field == "referring") {
      s.department_field = DepartmentField::referring;
    } else if (field == "admitting") {
      s.department_field = DepartmentField::admitting;
    }
  }
  return s;
}

// The letter test is what tells the two kinds apart, since KONTAKT is itself a prefix of
// KONTAKTER. With prefix "KONTAKT", "kontakter_2019.sas7bdat" has 'E' at index 7 and is dropped,
// while "kontakt_2019.sas7bdat" has '_' there and is kept. The list is taken by value so that its
// strings can be moved into the result.
FileNameFilterResult filter_lpr3_file_names(FileList paths, std::string_view prefix) {
  const std::string wanted = platform::text::to_ascii_upper(prefix);
  FileNameFilterResult out;
  out.kept.reserve(paths.size());
  for (std::string& path : paths) {
    const auto name = study_config::path_file_name(path);
    bool keep = false;
    if (name && platform::text::is_valid_utf8(*name)) {
      const std::string upper = platform::text::to_ascii_upper(*name);
      if (upper.starts_with(wanted)) {
        // A name that equals the prefix has no character after it; the size test makes it count as
        // not followed by a letter, so it is kept.
        const bool letter_follows =
            upper.size() > wanted.size() && ((upper[wanted.size()] >= 'A' && upper[wanted.size()] <= 'Z') ||
                                             (upper[wanted.size()] >= 'a' && upper[wanted.size()] <= 'z'));
        keep = !letter_follows;
      }
    }
    if (keep) {
      out.kept.push_back(std::move(path));
    } else {
      // The counter stops at its maximum instead of wrapping to 0, which callers would take for
      // nothing dropped.
      if (out.dropped < UINT64_MAX) ++out.dropped;
      out.dropped_files.push_back(std::move(path));
    }
  }
  return out;
}

void record_misnamed_lpr3_files(const FileNameFilterResult& filtered, std::string_view prefix,
                                const FileList& read_as_other, cohort_builder_common::InputFileCounts& out) {
  for (const std::string& file : filtered.dropped_files) {
    // Paths are compared through same_path, not as plain strings. The search is linear for each
    // dropped file, so the cost grows with dropped times kept files.
    if (std::ranges::any_of(read_as_other, [&](const std::string& o) { return study_config::same_path(o, file); })) {
      continue;
    }
    const std::string shown = platform::files::path_text(file);
    platform::logging::warn(kLprLogTarget,
                            "LPR3 {} file {} is not read: its name does not begin with {} and a character other "
                            "than a letter, as {}_2019.sas7bdat does (misnamed_file)",
                            prefix, shown, prefix, prefix);
    out.push_back({std::string(kLprQcSource), "misnamed_file", 1, shown});
  }
}

namespace {

// One KONTAKTER file and the KONTAKT file at the same index of the other list; position alone ties
// them together.
struct Pair {
  std::string kontakter;
  std::string kontakt;
};

void log_pair(std::string_view message, const Pair& pair) {
  log_lpr_event(message, {{"kontakter", pair.kontakter}, {"kontakt", pair.kontakt}});
}

// Shared by both readers, so that they agree on which contacts count as coded when deciding on the
// warning.
bool coded(cohort_builder_ingest::PriorityClass c) { return c != cohort_builder_ingest::PriorityClass::other; }

// A file pair with contacts none of which carries an acute or elective code types every contact
// by its department alone, mostly as unknown: usually the code lists name values of the other
// priority field. Said once per pair, on the calling thread, in pair order.
void warn_when_no_contact_is_coded(const Pair& pair, std::size_t contacts, bool any_coded) {
  // A pair without contacts has no patient types to doubt, so it stays silent.
  if (contacts == 0 || any_coded) return;
  platform::logging::event(
      platform::logging::Level::Warn, kLprLogTarget,
      "No LPR3 contact of this file pair matches components.lpr acute_codes or elective_codes "
      "(compared with HENVISNINGSMAADE, else PRIORITET); its patient types rest on the "
      "departments alone",
      {{"kontakter", pair.kontakter}, {"kontakt", pair.kontakt}, {"contacts", fmt::format("{}", contacts)}});
}

// The pairs, and whether every KONTAKTER file of the delivery is among them (none outside the
// study years).
struct ResolvedPairs {
  std::vector<Pair> pairs;
  bool every_kontakter_file = true;
};

// Fails when either pattern cannot be resolved, when a list ends up empty or when the lists differ
// in length. Misnamed files are added to passed_over before any pair is read, which puts them
// ahead of the pairs' own entries.
StepResult<ResolvedPairs> resolve_pairs(std::span<const std::string> roots,
                                        const study_config::LprComponentConfig& config, const YearWindow& window,
                                        cohort_builder_common::InputFileCounts& passed_over) {
  auto kontakter =
      study_config::resolve_input_files("LPR3 kontakter", roots, config.lpr3_kontakter_path, study_config::kDataForms);
  if (!kontakter) return std::unexpected(lpr_io_error(kontakter.error().text));
  auto kontakt =
      study_config::resolve_input_files("LPR3 kontakt", roots, config.lpr3_kontakt_path, study_config::kDataForms);
  if (!kontakt) return std::unexpected(lpr_io_error(kontakt.error().text));
  FileNameFilterResult named_kontakter = filter_lpr3_file_names(std::move(*kontakter), "KONTAKTER");
  FileNameFilterResult named_kontakt = filter_lpr3_file_names(std::move(*kontakt), "KONTAKT");
  if (const std::uint64_t dropped = named_kontakter.dropped + named_kontakt.dropped; dropped > 0) {
    log_lpr_event("Dropped non-LPR3 KONTAKT/KONTAKTER files after filename safety filter",
                  {{"dropped", fmt::format("{}", dropped)}});
  }
  // Each list is checked against what the other kept by name, before the year filter below moves
  // those lists away. A KONTAKTER file outside the study years that the KONTAKT pattern also
  // matched is therefore not reported as misnamed.
  record_misnamed_lpr3_files(named_kontakter, "KONTAKTER", named_kontakt.kept, passed_over);
  record_misnamed_lpr3_files(named_kontakt, "KONTAKT", named_kontakter.kept, passed_over);
  auto dated_kontakter =
      study_config::filter_files_by_year_range(std::move(named_kontakter.kept), window.start, window.end);
  auto dated_kontakt =
      study_config::filter_files_by_year_range(std::move(named_kontakt.kept), window.start, window.end);
  if (const std::uint64_t skipped = dated_kontakter.dropped + dated_kontakt.dropped; skipped > 0) {
    log_lpr_event("Skipped LPR3 contact files outside study year range", {{"skipped", fmt::format("{}", skipped)}});
  }
  // Tested before the lengths: two empty lists would pass the comparison below, and an empty list
  // against three files would be reported as a count mismatch.
  if (dated_kontakter.files.empty() || dated_kontakt.files.empty()) {
    return std::unexpected(lpr_io_error("No valid LPR3 KONTAKTER/KONTAKT files remain after filename/year filtering"));
  }
  // Pairing goes by index, so a missing file would shift every later pair. With KONTAKTER files
  // for 2018 and 2019 but only a KONTAKT file for 2019, index 0 would join 2018 to 2019; the
  // lengths 2 and 1 stop that here.
  if (dated_kontakter.files.size() != dated_kontakt.files.size()) {
    return std::unexpected(lpr_io_error("LPR3 KONTAKTER/KONTAKT file counts do not match"));
  }
  ResolvedPairs resolved;
  // Depends on the year filter's result for the KONTAKTER list alone; skipped KONTAKT files and
  // files dropped by name do not change it.
  resolved.every_kontakter_file = dated_kontakter.dropped == 0;
  resolved.pairs.reserve(dated_kontakter.files.size());
  for (std::size_t i = 0; i < dated_kontakter.files.size(); ++i) {
    resolved.pairs.push_back(Pair{std::move(dated_kontakter.files[i]), std::move(dated_kontakt.files[i])});
  }
  return resolved;
}

// What each file of a pair lost, the KONTAKTER file's before its KONTAKT file's.
void record_pair_checks(const Pair& pair, cohort_builder_ingest::Lpr3PairSummary&& summary,
                        cohort_builder_common::InputFileCounts& out) {
  // Only the two check members are moved out of the summary. read_unified relies on this, since it
  // takes contact_ids from the same summary afterwards.
  record_lpr_file_checks("LPR3 KONTAKTER", pair.kontakter, std::move(summary.kontakter_checks), out);
  record_lpr_file_checks("LPR3 KONTAKT", pair.kontakt, std::move(summary.kontakt_checks), out);
}

// Keeps every contact row in outcome.rows and types them in one batch over all pairs. Tasks return
// their rows, while checks and left-out keys go through a side vector.
StepResult<void> read_keeping_rows(const std::vector<Pair>& pairs, const study_config::LprComponentConfig& config,
                                   const LprRowFilter& filter, Lpr3ContactsOutcome& outcome) {
  const platform::logging::Span span = step_span("lpr3_contact_files", pairs.size());
  const auto entered = span.enter();
  const ContactAttributionSettings settings = build_contact_attribution_settings(config);
  // Sized before the tasks start and never resized while they run: each task writes only the slot
  // of its own pair, so no lock is needed.
  std::vector<cohort_builder_ingest::Lpr3PairSummary> checked(pairs.size());
  auto read = read_files_in_parallel(
      std::span<const Pair>(pairs), [&](const Pair& pair) -> StepResult<std::vector<Lpr3ContactRow>> {
        log_pair("Reading LPR3 contacts", pair);
        auto extract =
            cohort_builder_ingest::read_lpr3_contacts(pair.kontakter, pair.kontakt, &filter, settings.department_field);
        if (!extract) return std::unexpected(lpr_reader_error_text(extract.error(), pair.kontakter, pair.kontakt));
        // The slot index is recovered from the element's address, which works because the span
        // refers to the storage of `pairs`. For the third pair the difference is 2. Handing the
        // task a copy of the pair would break this.
        auto& summary = checked[static_cast<std::size_t>(&pair - pairs.data())];
        summary.kontakter_checks = std::move(extract->kontakter_checks);
        summary.kontakt_checks = std::move(extract->kontakt_checks);
        summary.left_out = std::move(extract->left_out);
        advance_step_progress(span, 1);
        return std::move(extract->rows);
      });
  if (!read) return std::unexpected(std::move(read.error()));
  for (std::size_t i = 0; i < read->size(); ++i) {
    const auto& rows = (*read)[i];
    // Judged per pair before the rows are joined, because outcome.rows no longer shows where one
    // pair ends and the next begins.
    const bool any_coded = std::any_of(rows.begin(), rows.end(), [&](const Lpr3ContactRow& row) {
      return coded(cohort_builder_ingest::classify_contact_priority(row, settings));
    });
    warn_when_no_contact_is_coded(pairs[i], rows.size(), any_coded);
    outcome.left_out.merge(std::move(checked[i].left_out));
    record_pair_checks(pairs[i], std::move(checked[i]), outcome.file_counts);
  }
  cohort_builder_common::append_parts(outcome.rows, *read);
  // Without rows, attribution, contacts and contact_ids stay unset, while file_counts and left_out
  // are already filled and the status is still `read`.
  if (outcome.rows.empty()) return {};
  const auto types = cohort_builder_ingest::assign_lpr3_patient_types(outcome.rows, settings);
  outcome.attribution = cohort_builder_ingest::summarize_contact_attribution(settings);
  // The contacts of all pairs form a single part here, where the unified mode adds one part per
  // pair. The types come from the same rows in the same order, so outcome.rows must not change
  // between the two calls.
  outcome.contacts.push_back(cohort_builder_ingest::scd_lpr3_contact_join(outcome.rows, types));
  LprTextSet ids;
  cohort_builder_ingest::collect_lpr3_contact_ids(ids, outcome.rows);
  outcome.contact_ids = std::move(ids);
  return {};
}

// Each pair is read once: its contacts come with their department and priority class and its
// own statistics; once every pair is read, the statistics are merged in pair order and the
// contacts typed against them. The types are those of a statistics pass over all pairs followed
// by a typing pass, and the wide contact rows are never held.
StepResult<void> read_unified(const std::vector<Pair>& pairs, const study_config::LprComponentConfig& config,
                              const LprRowFilter& filter, Lpr3ContactsOutcome& outcome) {
  const ContactAttributionSettings settings = build_contact_attribution_settings(config);
  // Derived from the settings alone, so in this mode the summary is present even when no pair
  // yields a contact.
  outcome.attribution = cohort_builder_ingest::summarize_contact_attribution(settings);
  const platform::logging::Span span = step_span("lpr3_contact_files", pairs.size());
  const auto entered = span.enter();
  auto read = read_files_in_parallel(
      std::span<const Pair>(pairs), [&](const Pair& pair) -> StepResult<cohort_builder_ingest::Lpr3UnifiedPair> {
        log_pair("Reading LPR3 contacts for unified build", pair);
        auto got = cohort_builder_ingest::read_lpr3_unified_pair(pair.kontakter, pair.kontakt, filter, settings);
        if (!got) return std::unexpected(lpr_reader_error_text(got.error(), pair.kontakter, pair.kontakt));
        advance_step_progress(span, 1);
        return std::move(*got);
      });
  if (!read) return std::unexpected(std::move(read.error()));
  for (std::size_t i = 0; i < read->size(); ++i) {
    // One class is held per contact, so the size of this list also serves as the pair's contact
    // count.
    const auto& classes = (*read)[i].priority_of;
    warn_when_no_contact_is_coded(pairs[i], classes.size(), std::any_of(classes.begin(), classes.end(), coded));
    outcome.left_out.merge(std::move((*read)[i].summary.left_out));
    record_pair_checks(pairs[i], std::move((*read)[i].summary), outcome.file_counts);
  }
  // Starts empty and takes in every pair's statistics. The merge must be complete before typing
  // starts, or a contact's type would depend on which pairs had been merged so far.
  DepartmentContactStats merged = cohort_builder_ingest::new_department_contact_stats(settings.data_driven);
  LprTextSet ids;
  for (auto& pair : *read) {
    cohort_builder_ingest::merge_department_contact_stats(merged, std::move(pair.stats));
    cohort_builder_ingest::merge_contact_id_sets(ids, std::move(pair.summary.contact_ids));
  }
  // An empty set leaves contact_ids unset, as the row-keeping mode does when it has no rows.
  if (!ids.empty()) outcome.contact_ids = std::move(ids);
  // Each task types only its own pair, in place, against the merged statistics that all tasks
  // share, so the pairs can run in any order.
  tbb::parallel_for(std::size_t{0}, read->size(), [&](std::size_t i) {
    cohort_builder_ingest::type_lpr3_unified_pair((*read)[i], settings, merged);
  });
  outcome.contacts.reserve(read->size());
  // The contacts are moved out only now, because typing works on the pairs themselves.
  for (auto& pair : *read) outcome.contacts.push_back(std::move(pair.contacts));
  return {};
}

}  // namespace

StepResult<Lpr3ContactsOutcome> run_lpr3_contacts_step(std::span<const std::string> roots,
                                                       const study_config::LprComponentConfig& config,
                                                       const LprRowFilter& filter, const YearWindow& window,
                                                       bool keep_rows) {
  Lpr3ContactsOutcome outcome;
  // One blank path of the two is enough to leave the step not configured; this is a success, not
  // an error.
  if (blank_spec(config.lpr3_kontakter_path) || blank_spec(config.lpr3_kontakt_path)) return outcome;
  auto pairs = resolve_pairs(roots, config, window, outcome.file_counts);
  if (!pairs) return std::unexpected(std::move(pairs.error()));
  // Set before reading, which does no harm on failure: the error return below drops the whole
  // outcome.
  outcome.status = Lpr3ContactsOutcome::Status::read;
  outcome.every_kontakter_file = pairs->every_kontakter_file;
  auto read = keep_rows ? read_keeping_rows(pairs->pairs, config, filter, outcome)
                        : read_unified(pairs->pairs, config, filter, outcome);
  if (!read) return std::unexpected(std::move(read.error()));
  // Both readers merge the pairs' left-out keys into this set, so it is sealed once, here, after
  // the last merge.
  outcome.left_out.seal();
  return outcome;
}

}  // namespace ingest_flow::lpr
