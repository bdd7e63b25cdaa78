/*
 * Translates between the report request and the run manifest's record of each step, and fills the
 * request from the step results. One table lists the request's sections by manifest step, each
 * with a function that reads it out as files and counts and one that rebuilds it.
 * `step_section_files` and `step_counters` use the reading side, and `restore_resumed_sections`
 * uses the rebuilding side for steps that an earlier run completed. `with_step_sections` copies in
 * what this run produced and then restores the resumed steps, in that order, because a restore
 * only fills sections that are still absent. Two further functions give the hospital drug rows
 * sorted by cost.
 */
#include "pipeline_runner/step_sections.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

namespace pipeline_runner {

namespace {

using Counts = std::vector<std::pair<std::string, std::uint64_t>>;

// One section of the request, by the manifest step that lists it.
struct SectionEntry {
  // Both names are views, so their text must outlive the static table; string literals do.
  std::string_view step;
  // The key of the section's counter group in the manifest. It must be unique within its step,
  // though steps may share one, as `input_file_counts` does. After a rename, groups stored under
  // the old name are no longer found and the section is not restored.
  std::string_view name;
  // For a present section: appends its files and its counts where asked (either may be null);
  // false when the section is absent.
  std::function<bool(const PipelineReportRequest&, std::vector<std::string>*, Counts*)> read;
  // Sets the section from counts (a count not given is 0) and files.
  std::function<void(PipelineReportRequest&, const Counts&, const std::vector<std::string>&)> restore;
};

// Ties a manifest counter name to the member that holds it. The same pointer to member serves for
// reading and for writing back, so the two directions cannot disagree.
template <class S>
struct CountField {
  std::string_view name;
  std::uint64_t S::*member;
};

// Recovers the section type S from a pointer to an `std::optional<S>` member of the request. The
// general template has no body, so naming a member of another type fails to compile.
template <class M>
struct SectionOf;
template <class S>
struct SectionOf<std::optional<S> PipelineReportRequest::*> {
  using type = S;
};

// The section's list of files: `files`, or the model fit's first list of outputs.
template <class S>
auto files_of(S& s) {
  using List = std::conditional_t<std::is_const_v<S>, const std::vector<std::string>, std::vector<std::string>>;
  // The member is looked for at compile time, so a section struct needs no common base. Each
  // branch casts to the same pointer type because an `auto` return type must agree. A struct with
  // neither member yields null, which both callers test before they use the list.
  if constexpr (requires { s.files; }) {
    return static_cast<List*>(&s.files);
  } else if constexpr (requires { s.model_outputs; }) {
    return static_cast<List*>(&s.model_outputs);
  } else {
    return static_cast<List*>(nullptr);
  }
}

// Returns the first match. An absent name gives no value rather than 0, a difference the
// population section relies on to know where its numbered counts end.
std::optional<std::uint64_t> count_named(const Counts& counts, std::string_view name) {
  for (const auto& [key, value] : counts) {
    if (key == name) return value;
  }
  return std::nullopt;
}

// Builds the table entry for a section with a fixed set of counters. `Member` is a template
// argument, so the lambdas use it without capturing it, while each keeps its own copy of `fields`
// because the entry outlives this call.
template <auto Member, class S = typename SectionOf<decltype(Member)>::type>
SectionEntry section(std::string_view step, std::string_view name, std::vector<CountField<S>> fields) {
  SectionEntry e;
  e.step = step;
  e.name = name;
  e.read = [fields](const PipelineReportRequest& r, std::vector<std::string>* files, Counts* counts) {
    const std::optional<S>& s = r.*Member;
    // With both output pointers null, the call is a plain test for presence;
    // `restore_resumed_sections` uses it that way.
    if (!s) return false;
    if (files) {
      if (const auto* list = files_of(*s)) files->insert(files->end(), list->begin(), list->end());
    }
    if (counts) {
      // Zero counts are written too, in the order of `fields`.
      for (const auto& f : fields) counts->emplace_back(std::string(f.name), (*s).*(f.member));
    }
    return true;
  };
  e.restore = [fields](PipelineReportRequest& r, const Counts& counts, const std::vector<std::string>& files) {
    // Starts from a value-initialised section, so a member that is not listed in `fields` comes
    // back with its default and not with the value the earlier run had.
    S s{};
    // A counter that the manifest does not hold, for example one added to `fields` after it was
    // written, becomes 0 and does not make the restore fail.
    for (const auto& f : fields) s.*(f.member) = count_named(counts, f.name).value_or(0);
    if (auto* list = files_of(s)) *list = files;
    r.*Member = std::move(s);
  };
  return e;
}

// The population section counts its tables' unique persons one by one: "unique_persons_1", ...
SectionEntry population_section() {
  // Written by hand because the number of counters follows the number of tables, which a fixed
  // list of `CountField` cannot express.
  SectionEntry e;
  e.step = "population";
  e.name = "population";
  e.read = [](const PipelineReportRequest& r, std::vector<std::string>* files, Counts* counts) {
    if (!r.population) return false;
    if (files) files->insert(files->end(), r.population->files.begin(), r.population->files.end());
    if (counts) {
      // Names count from 1: unique persons {120, 80} become `unique_persons_1` = 120 and
      // `unique_persons_2` = 80. The restore depends on this start and on there being no gaps.
      for (std::size_t i = 0; i < r.population->unique_persons.size(); ++i) {
        counts->emplace_back(fmt::format("unique_persons_{}", i + 1), r.population->unique_persons[i]);
      }
    }
    return true;
  };
  e.restore = [](PipelineReportRequest& r, const Counts& counts, const std::vector<std::string>& files) {
    PopulationSection s;
    // The vector's size picks the next name, so each push moves the search on by one. With
    // `unique_persons_1` and `unique_persons_3` stored, the loop takes the first, misses number 2
    // and stops with one value.
    while (auto n = count_named(counts, fmt::format("unique_persons_{}", s.unique_persons.size() + 1))) {
      s.unique_persons.push_back(*n);
    }
    s.files = files;
    r.population = std::move(s);
  };
  return e;
}

// A per-file count as one manifest counter, "{source}|{key}|{file}" (source and key never hold
// a '|'), and back; none for a name of another form.
std::string file_count_name(const cohort_builder_common::InputFileCount& c) {
  // The register code below also relies on the '|' to tell a file count from a register's status,
  // so the separator cannot be changed here alone.
  return c.source + "|" + c.key + "|" + c.file;
}

std::optional<cohort_builder_common::InputFileCount> file_count_of(const std::string& name, std::uint64_t count) {
  const auto first = name.find('|');
  // The second search runs only when the first found something; otherwise `first + 1` would wrap
  // round to 0 and search from the start.
  const auto second = first == std::string::npos ? std::string::npos : name.find('|', first + 1);
  if (second == std::string::npos) return std::nullopt;
  // For "bef|2010|x|y.csv" the separators are at 3 and 8, so the source is "bef", the key is the 4
  // characters from position 4, "2010", and the file is "x|y.csv". A file name may thus hold a '|'
  // itself. The count stands third in the struct, before the file.
  return cohort_builder_common::InputFileCount{name.substr(0, first), name.substr(first + 1, second - first - 1), count,
                                               name.substr(second + 1)};
}

// How the cohort step's background registers loaded, one count per register: 0 "ok",
// 1 "skipped", 2 "failed" (a resumed failure keeps its status; its error text stays in the run
// that completed the step); then each register's per-file counts, so that a resumed run reports
// the same QC rows as the run that read the files.
SectionEntry background_registers_section() {
  // A status is stored as its position in this array. New ones belong at the end, since reordering
  // would change the meaning of manifests already written.
  static constexpr std::string_view kStatuses[] = {"ok", "skipped", "failed"};
  SectionEntry e;
  e.step = "cohort";
  e.name = "background_registers";
  e.read = [](const PipelineReportRequest& r, std::vector<std::string>*, Counts* counts) {
    if (r.background_registers.empty()) return false;
    if (counts) {
      for (const auto& load : r.background_registers) {
        // A status that is not in the array gives the end position, 3, which the restore turns
        // into "failed".
        const auto code = std::ranges::find(kStatuses, load.status) - std::begin(kStatuses);
        counts->emplace_back(load.name, static_cast<std::uint64_t>(code));
      }
      for (const auto& load : r.background_registers) {
        for (const auto& c : load.file_counts) counts->emplace_back(file_count_name(c), c.count);
      }
    }
    return true;
  };
  e.restore = [](PipelineReportRequest& r, const Counts& counts, const std::vector<std::string>&) {
    // Replaces the list, unlike the input file counts below, because this section owns the whole
    // vector.
    r.background_registers.clear();
    for (const auto& [name, code] : counts) {
      // Statuses and file counts share one flat list, and the '|' alone separates them. A register
      // name must therefore not contain one, or its status would be skipped here.
      if (name.find('|') != std::string::npos) continue;
      r.background_registers.push_back(
          {name, std::string(code < std::size(kStatuses) ? kStatuses[code] : "failed"), std::nullopt, {}});
    }
    // A file count belongs to the register it names as its source.
    for (const auto& [name, count] : counts) {
      // A second pass, so that each register exists before its file counts look for it, whatever
      // order the manifest has. Plain register names give no value here and are passed over.
      auto c = file_count_of(name, count);
      if (!c) continue;
      const auto load =
          std::ranges::find(r.background_registers, c->source, &ingest_flow::BackgroundRegisterLoad::name);
      // A count whose source matches no restored register is dropped.
      if (load != r.background_registers.end()) load->file_counts.push_back(std::move(*c));
    }
  };
  return e;
}

// The per-file counts of the sources a step reads, one count per (source, key, file).
SectionEntry input_file_counts_section(std::string_view step, std::vector<std::string_view> sources) {
  // The request holds the file counts of all steps in one vector, and the source decides which
  // step a count belongs to. A source missing from each step's list would never reach the
  // manifest. The lambda copies `sources` because the entry's functions run long after this call
  // returns.
  const auto of_step = [sources](const cohort_builder_common::InputFileCount& c) {
    return std::ranges::find(sources, std::string_view(c.source)) != sources.end();
  };
  SectionEntry e;
  e.step = step;
  e.name = "input_file_counts";
  e.read = [of_step](const PipelineReportRequest& r, std::vector<std::string>*, Counts* counts) {
    // The section counts as present once a single matching count exists, even if that count is 0.
    const bool any = std::ranges::any_of(r.input_file_counts, of_step);
    if (any && counts) {
      for (const auto& c : r.input_file_counts) {
        if (of_step(c)) counts->emplace_back(file_count_name(c), c.count);
      }
    }
    return any;
  };
  e.restore = [](PipelineReportRequest& r, const Counts& counts, const std::vector<std::string>&) {
    for (const auto& [name, count] : counts) {
      // Appends, because the vector also holds other steps' counts. Restoring the same step twice
      // would double its counts; the presence test in `restore_resumed_sections` prevents that.
      if (auto c = file_count_of(name, count)) r.input_file_counts.push_back(std::move(*c));
    }
  };
  return e;
}

// Steps in manifest order, and within a step its sections in the request's order. The SCD
// source-agreement counts and the cohort diagnostics have no files; they ride with the step that
// produces them.
const std::vector<SectionEntry>& section_table() {
  using R = PipelineReportRequest;
  // Row order decides the order of files and counter groups within a step. The step named in a row
  // is the one whose manifest entry carries the section, not always the one whose result fills it:
  // `censoring` is listed under "dod" but comes from the cohort step's results. A new section
  // needs a row here, or it will be neither written to the manifest nor restored, and a line in
  // `with_step_sections` if a step result supplies it.
  static const std::vector<SectionEntry> table = {
      population_section(),
      section<&R::cohort_base>("cohort_base", "cohort_base", {{"rows", &CohortBaseSection::rows}}),
      input_file_counts_section("cohort_base", {"bef"}),
      section<&R::vnds>("vnds", "vnds",
                        {{"events", &VndsSection::events},
                         {"people", &VndsSection::people},
                         {"unmapped_codes", &VndsSection::unmapped_codes},
                         {"missing_event_date", &VndsSection::missing_event_date},
                         {"missing_event_code", &VndsSection::missing_event_code},
                         {"multiple_emigrations", &VndsSection::multiple_emigrations},
                         {"reentries", &VndsSection::reentries},
                         {"invalid_date", &VndsSection::invalid_date}}),
      input_file_counts_section("vnds", {"vnds"}),
      section<&R::dod>("dod", "dod",
                       {{"total_deaths", &DodSection::total_deaths},
                        {"total_cause_rows", &DodSection::total_cause_rows},
                        {"invalid_date", &DodSection::invalid_date}}),
      input_file_counts_section("dod", {"dod", "dodsaars", "dodsaasg"}),
      section<&R::censoring>("dod", "censoring",
                             {{"total", &CensoringSection::total},
                              {"eligible", &CensoringSection::eligible},
                              {"death", &CensoringSection::death},
                              {"emigration", &CensoringSection::emigration}}),
      section<&R::lpr>("lpr", "lpr",
                       {{"contacts", &LprSection::contacts},
                        {"episodes", &LprSection::episodes},
                        {"missing_dates", &LprSection::missing_dates},
                        {"overlap_pairs", &LprSection::overlap_pairs},
                        {"unknown_patient_type", &LprSection::unknown_patient_type}}),
      section<&R::lpr_placeholders>("lpr", "lpr_placeholders", {{"rows", &WrittenOutputs::rows}}),
      input_file_counts_section("lpr", {"lpr"}),
      section<&R::scd_summary>("scd", "scd_summary",
                               {{"total_diagnoses", &ScdSummarySection::total_diagnoses},
                                {"scd_people", &ScdSummarySection::scd_people},
                                {"missing_diagnoses", &ScdSummarySection::missing_diagnoses},
                                {"missing_dates", &ScdSummarySection::missing_dates},
                                {"unmapped_codes", &ScdSummarySection::unmapped_codes}}),
      section<&R::scd_qc>("scd", "scd_qc",
                          {{"total_diagnoses", &ScdQcCounts::total_diagnoses},
                           {"inpatient_contact", &ScdQcCounts::inpatient_contact},
                           {"inpatient_episode", &ScdQcCounts::inpatient_episode},
                           {"disagree_contact_vs_episode", &ScdQcCounts::disagree_contact_vs_episode}}),
      input_file_counts_section("scd", {ingest_flow::scd::kScdQcSource}),
      section<&R::lmdb>("prescriptions", "lmdb",
                        {{"records", &LmdbSection::records},
                         {"missing_person", &LmdbSection::missing_person},
                         {"invalid_date", &LmdbSection::invalid_date},
                         {"missing_atc", &LmdbSection::missing_atc},
                         {"person_years", &LmdbSection::person_years}}),
      section<&R::hospital_drugs>("hospital_drugs", "hospital_drugs",
                                  {{"records", &HospitalDrugsSection::records},
                                   {"missing_person", &HospitalDrugsSection::missing_person},
                                   {"missing_dates", &HospitalDrugsSection::missing_dates},
                                   {"missing_atc", &HospitalDrugsSection::missing_atc},
                                   {"missing_product_code", &HospitalDrugsSection::missing_product_code},
                                   {"person_years", &HospitalDrugsSection::person_years}}),
      section<&R::hospital_drug_lookup>(
          "hospital_drugs", "hospital_drug_lookup",
          {{"total_rows", &HospitalDrugLookupSection::total_rows},
           {"missing_atc", &HospitalDrugLookupSection::missing_atc},
           {"missing_name", &HospitalDrugLookupSection::missing_name},
           {"duplicate_product_code", &HospitalDrugLookupSection::duplicate_product_code}}),
      section<&R::hospital_drug_products>("hospital_drugs", "hospital_drug_products",
                                          {{"total_rows", &TableRowsSection::total_rows}}),
      section<&R::hospital_drug_atc>("hospital_drugs", "hospital_drug_atc",
                                     {{"total_rows", &TableRowsSection::total_rows}}),
      input_file_counts_section("hospital_drugs", {"hospital_drugs", "hospital_drug_lookup"}),
      input_file_counts_section("prescriptions", {"lmdb"}),
      section<&R::primary_sector>("primary_sector", "primary_sector", {}),
      input_file_counts_section("primary_sector", {"sssy", "sysi", "ssko"}),
      section<&R::component_panel>("components", "component_panel", {{"rows", &WrittenOutputs::rows}}),
      section<&R::component_coverage>("components", "component_coverage", {{"rows", &WrittenOutputs::rows}}),
      section<&R::cost_validation>("components", "cost_validation", {{"rows", &WrittenOutputs::rows}}),
      section<&R::cohort_table>(
          "cohort", "cohort_table",
          {{"rows", &CohortTableSection::rows}, {"eligible_rows", &CohortTableSection::eligible_rows}}),
      section<&R::cohort_analysis>("cohort", "cohort_analysis", {{"rows", &WrittenOutputs::rows}}),
      section<&R::cohort_diagnostics>("cohort", "cohort_diagnostics",
                                      {{"total", &CohortDiagnosticCounts::total},
                                       {"missing_diagnosis_group", &CohortDiagnosticCounts::missing_diagnosis_group},
                                       {"missing_severity", &CohortDiagnosticCounts::missing_severity},
                                       {"missing_exposure_date", &CohortDiagnosticCounts::missing_exposure_date},
                                       {"truncated_baseline", &CohortDiagnosticCounts::truncated_baseline}}),
      background_registers_section(),
      section<&R::analysis_dataset>("analysis", "analysis_dataset",
                                    {{"rows", &AnalysisDatasetSection::rows},
                                     {"total_component_rows", &AnalysisDatasetSection::total_component_rows},
                                     {"matched_component_rows", &AnalysisDatasetSection::matched_component_rows},
                                     {"missing_context_rows", &AnalysisDatasetSection::missing_context_rows},
                                     {"missing_cohort_rows", &AnalysisDatasetSection::missing_cohort_rows},
                                     {"skipped_follow_up_rows", &AnalysisDatasetSection::skipped_follow_up_rows}}),
      section<&R::analysis_dataset_wide>("analysis", "analysis_dataset_wide", {{"rows", &WrittenOutputs::rows}}),
      section<&R::descriptive>("analysis", "descriptive", {{"rows", &WrittenOutputs::rows}}),
      section<&R::qc_summary>("analysis", "qc_summary", {{"rows", &WrittenOutputs::rows}}),
      section<&R::model_ready_costs>("models", "model_ready_costs", {{"rows", &WrittenOutputs::rows}}),
      section<&R::model_fit>("models", "model_fit",
                             {{"input_rows", &ModelFitSection::input_rows},
                              {"rows_used", &ModelFitSection::rows_used},
                              {"rows_skipped", &ModelFitSection::rows_skipped},
                              {"feature_count", &ModelFitSection::feature_count}}),
  };
  return table;
}

// An absent source leaves the target as it was instead of clearing it, so a section already in the
// incoming request survives.
template <class Summary, class Section, class Make>
void copy_if(const std::optional<Summary>& from, std::optional<Section>& to, Make make) {
  if (from) to = make(*from);
}

}  // namespace

// Appends to `out` without clearing it or removing duplicates. A step name that the table does not
// know adds nothing.
void step_section_files(std::string_view step, const PipelineReportRequest& request, std::vector<std::string>& out) {
  for (const SectionEntry& e : section_table()) {
    if (e.step == step) e.read(request, &out, nullptr);
  }
}

ingest_flow::StepCounters step_counters(std::string_view step, const PipelineReportRequest& request) {
  ingest_flow::StepCounters out;
  for (const SectionEntry& e : section_table()) {
    if (e.step != step) continue;
    Counts counts;
    // A present section is recorded even when it has no counters, as with `primary_sector`. The
    // empty group matters, since a restore happens only where the manifest has a group of that
    // name.
    if (e.read(request, nullptr, &counts)) out.push_back({std::string(e.name), std::move(counts)});
  }
  return out;
}

// Rebuilds the sections of steps that this run took over from an earlier one. Sections are matched
// by step name and then by group name, and a section without a group stays absent.
void restore_resumed_sections(PipelineReportRequest& request,
                              std::span<const ingest_flow::ResumeManifestStep> resumed) {
  for (const ingest_flow::ResumeManifestStep& step : resumed) {
    for (const SectionEntry& e : section_table()) {
      // A section that is already present wins over the manifest. For input file counts, one count
      // from any of the step's sources is enough to skip the restore.
      if (e.step != step.name || e.read(request, nullptr, nullptr)) continue;
      auto group = std::find_if(step.counters.begin(), step.counters.end(),
                                [&](const ingest_flow::CounterGroup& g) { return g.section == e.name; });
      // The manifest step has one list of outputs, so each restored section that keeps files
      // receives that whole list, not a share of it.
      if (group != step.counters.end()) e.restore(request, group->counts, step.outputs);
    }
  }
}

// Takes the request by value, fills it and returns it. Results of this run go in first and resumed
// steps last. Many sections are built by position from members of one integer type, so the order
// of arguments has to follow the section struct exactly; the compiler will not notice a swap.
PipelineReportRequest with_step_sections(PipelineReportRequest r, const PrematchStepOutputs& p,
                                         const CohortStepOutputs& c) {
  copy_if(p.population, r.population, [](const auto& pop) {
    PopulationSection s;
    // Keeps one number per table in table order, which later becomes the number in the counter's
    // name.
    for (const auto& t : pop.tables) s.unique_persons.push_back(t.unique_persons);
    s.files = pop.outputs;
    return s;
  });
  copy_if(p.vnds, r.vnds, [](const auto& v) {
    return VndsSection{v.outputs,
                       v.events,
                       v.people,
                       v.unmapped_codes,
                       v.missing_event_date,
                       v.missing_event_code,
                       v.multiple_emigrations,
                       v.reentries,
                       v.invalid_date};
  });
  copy_if(p.dod, r.dod, [](const auto& d) {
    return DodSection{d.outputs, d.total_deaths, d.total_cause_rows, d.invalid_date};
  });
  copy_if(p.lpr_outputs, r.lpr, [](const auto& l) {
    return LprSection{l.outputs, l.contacts, l.episodes, l.missing_dates, l.overlap_pairs, l.unknown_patient_type};
  });
  copy_if(p.lpr_placeholder, r.lpr_placeholders, [](const auto& l) { return WrittenOutputs{l.outputs, l.rows}; });
  // The step result is optional and its `qc` part is optional again, so the summary can be present
  // without the agreement counts.
  if (p.scd) {
    copy_if(p.scd->qc, r.scd_qc, [](const auto& q) {
      return ScdQcCounts{q.total_diagnoses, q.inpatient_contact, q.inpatient_episode, q.disagree_contact_vs_episode};
    });
    const auto& s = p.scd->summary;
    r.scd_summary = ScdSummarySection{s.outputs,           s.total_diagnoses, s.scd_people,
                                      s.missing_diagnoses, s.missing_dates,   s.unmapped_codes};
    r.input_file_counts.insert(r.input_file_counts.end(), p.scd->file_counts.begin(), p.scd->file_counts.end());
  }
  // Takes any optional result that has `file_counts`. The counts go to the end of the shared
  // vector, so calling it twice for one result would list its files twice.
  const auto add_file_counts = [&r](const auto& section) {
    if (section)
      r.input_file_counts.insert(r.input_file_counts.end(), section->file_counts.begin(), section->file_counts.end());
  };
  add_file_counts(p.cohort_base);
  add_file_counts(p.vnds);
  add_file_counts(p.dod);
  add_file_counts(p.lpr_outputs);
  const auto& comp = p.components;
  if (comp.hospital_drugs) {
    r.input_file_counts.insert(r.input_file_counts.end(), comp.hospital_drugs->file_counts.begin(),
                               comp.hospital_drugs->file_counts.end());
  }
  if (comp.prescriptions) {
    r.input_file_counts.insert(r.input_file_counts.end(), comp.prescriptions->file_counts.begin(),
                               comp.prescriptions->file_counts.end());
  }
  // The record counters sit in a nested struct while `person_years` stands beside it, so the
  // members are set by name.
  copy_if(comp.prescriptions, r.lmdb, [](const auto& l) {
    LmdbSection s;
    s.files = l.written_files;
    s.records = l.counters.records;
    s.missing_person = l.counters.missing_person;
    s.invalid_date = l.counters.invalid_date;
    s.missing_atc = l.counters.missing_atc;
    s.person_years = l.person_years;
    return s;
  });
  copy_if(comp.hospital_drugs, r.hospital_drugs, [](const auto& h) {
    return HospitalDrugsSection{
        h.outputs, h.records, h.missing_person, h.missing_dates, h.missing_atc, h.missing_product_code, h.person_years};
  });
  copy_if(comp.hospital_drug_lookup, r.hospital_drug_lookup, [](const auto& l) {
    return HospitalDrugLookupSection{l.outputs, l.total_rows, l.missing_atc, l.missing_name, l.duplicate_product_code};
  });
  copy_if(comp.hospital_drug_products_table, r.hospital_drug_products, [](const auto& t) {
    return TableRowsSection{t.outputs, t.total_rows};
  });
  copy_if(comp.hospital_drug_atc_table, r.hospital_drug_atc, [](const auto& t) {
    return TableRowsSection{t.outputs, t.total_rows};
  });
  add_file_counts(comp.primary_sector);
  copy_if(comp.primary_sector, r.primary_sector, [](const auto& s) { return StepFilesSection{s.outputs}; });

  // The names differ on the two sides: the summary's `rows`, `deaths` and `emigrations` fill the
  // section by position.
  copy_if(c.censoring, r.censoring, [](const auto& s) {
    return CensoringSection{s.files, s.rows, s.eligible, s.deaths, s.emigrations};
  });
  copy_if(c.cohort_table, r.cohort_table, [](const auto& t) {
    return CohortTableSection{t.files, t.rows, t.included};
  });
  // These three are plain assignments, so an empty cohort result clears what the request held.
  // They must stay ahead of the restore, which would otherwise have its sections overwritten.
  r.cohort_analysis = c.cohort_analysis;
  r.cohort_diagnostics = c.diagnostics;
  r.background_registers = c.background_registers;

  // The file list comes from this run's step if it ran, otherwise from the resumed step of that
  // name. If neither exists, the request keeps the list it came with.
  if (p.cohort_base) {
    r.cohort_base_files = p.cohort_base->outputs;
  } else {
    for (const ingest_flow::ResumeManifestStep& step : p.resumed_steps) {
      if (step.name == "cohort_base") r.cohort_base_files = step.outputs;
    }
  }
  // Has to follow all the fills above, since it treats an absent section as one that this run did
  // not produce.
  restore_resumed_sections(r, p.resumed_steps);
  r.inputs_read = p.inputs_read;
  return r;
}

namespace {

// Converts each row and sorts by total cost, highest first. No rows at all gives no value, while
// an empty list stays an empty list, so a caller can tell the two apart. `Summary` appears only in
// the result and cannot be deduced, which is why callers spell out the types.
template <class Row, class Summary, class Convert>
std::optional<std::vector<Summary>> ranked(const std::optional<std::vector<Row>>& rows, Convert convert) {
  if (!rows) return std::nullopt;
  std::vector<Summary> out;
  out.reserve(rows->size());
  for (const Row& r : *rows) out.push_back(convert(r));
  // The stable sort keeps rows of equal cost in their input order, so the result is repeatable:
  // costs 5, 9, 5 give 9, then the first 5, then the second.
  std::stable_sort(out.begin(), out.end(),
                   [](const Summary& a, const Summary& b) { return a.total_cost > b.total_cost; });
  return out;
}

}  // namespace

// Returns the full sorted list; no limit is applied here, so a caller that wants only the first
// few must cut it.
std::optional<std::vector<run_report::HospitalDrugProductSummary>> top_hospital_drug_products(
    const PrematchStepOutputs& prematch) {
  return ranked<cohort_builder_domain::HospitalDrugProductRow, run_report::HospitalDrugProductSummary>(
      prematch.components.hospital_drug_products, [](const auto& r) {
        return run_report::HospitalDrugProductSummary{r.product_code,   r.atc,      r.name, r.total_cost,
                                                      r.share_of_total, r.dispenses};
      });
}

std::optional<std::vector<run_report::HospitalDrugAtcSummary>> top_hospital_drug_atc(
    const PrematchStepOutputs& prematch) {
  // Reads the rows themselves, not `hospital_drug_atc_table`, which supplies the files and row
  // count for the request's section.
  return ranked<cohort_builder_domain::HospitalDrugAtcRow, run_report::HospitalDrugAtcSummary>(
      prematch.components.hospital_drug_atc, [](const auto& r) {
        return run_report::HospitalDrugAtcSummary{r.atc_code, r.total_cost, r.share_of_total, r.dispenses};
      });
}

}  // namespace pipeline_runner
