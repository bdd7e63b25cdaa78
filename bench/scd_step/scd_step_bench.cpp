// The SCD step at national scale, on an LPR cache built in memory: N persons with C LPR3
// contacts and C LPR2 admissions each, two diagnoses per contact or admission (one in twenty
// persons with an SCD code among them), episodes of one contact each. Times the contact QC and
// the SCD step (contact rule, every contact counting), with the peak resident memory.
//   scd_step_bench DIR [persons=1000000] [contacts_per_person=3]
#include <fmt/format.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "cohort_builder_domain_scd/scd/scd_classification.hpp"
#include "ingest_flow/scd/scd_step.hpp"
#include "study_reporting/arrow/tables.hpp"

#include "../support/process_stats.hpp"

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

using bench_support::Clock;
using Step = bench_support::StepTimer;
using bench_support::peak_rss_gb;

// main picks from both tables with an index modulo 8, so each must keep at least eight entries.
constexpr const char* kOrdinary[] = {"DJ069", "DJ209", "DR509", "DS099", "DZ038", "DE109", "DH669", "DK590"};
constexpr const char* kScd[] = {"DD610", "DG409", "DQ210", "DJ459", "DE840", "DK500", "DN184", "DM083"};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fmt::print(stderr, "usage: scd_step_bench DIR [persons] [contacts_per_person]\n");
    return 2;
  }
  const fs::path dir = argv[1];
  const std::size_t persons = argc > 2 ? std::stoull(argv[2]) : 1000000;
  const std::size_t per_person = argc > 3 ? std::stoull(argv[3]) : 3;
  // The timer starts here, so the first printed line covers filling the whole cache.
  Step step;

  ingest_flow::lpr::UnifiedLprCache cache;
  // Both diagnosis tables must be given a value before the reserve and push_back calls reach
  // through them.
  cache.lpr2_diagnoses.emplace();
  cache.lpr3_diagnoses.emplace();
  // With the defaults this is 3,000,000, and each diagnosis table then gets 6,000,000 rows.
  // Reserving up front keeps reallocation from adding to the peak memory that is reported.
  const std::size_t contacts = persons * per_person;
  cache.lpr3_contact_rows.reserve(contacts);
  cache.contacts.reserve(contacts);
  cache.episodes.reserve(contacts);
  cache.lpr2_diagnoses->reserve(2 * contacts);
  cache.lpr3_diagnoses->reserve(2 * contacts);
  const auto first = sys_days{2014y / January / 1};
  for (std::size_t p = 0; p < persons; ++p) {
    // Ten digits, 7 apart, so no two persons share a number: person 2 becomes 1000000014.
    const std::string pnr = fmt::format("{:010}", 1000000000ull + p * 7);
    for (std::size_t c = 0; c < per_person; ++c) {
      // Running number over all persons, which makes the record and contact keys unique: person 2,
      // contact 1, three per person gives 7.
      const std::size_t n = p * per_person + c;
      // The remainder keeps every start within 2900 days of the first day, so none falls after
      // 2021. Person 30, contact 2 gives 3930 + 194 = 4124, which wraps to day 1224.
      const auto day = year_month_day{first + days{static_cast<int>((p * 131 + c * 97) % 2900)}};
      const std::string recnum = fmt::format("R{:012}", n);
      // LPR2 diagnoses carry only the record number; this index leads from it to the person and
      // the date. The same visit also goes in as an LPR3 contact below.
      cache.admission_index.emplace(recnum, cohort_builder_ingest::Lpr2AdmissionEntry{pnr, day});
      const std::string key = fmt::format("K{:012}", n);
      ingest_flow::lpr::Lpr3ContactRow row;
      row.contact_id = key;
      row.person_id = pnr;
      row.contact_type = "ALCA00";
      row.start_date = day;
      row.start_datetime = cohort_builder_domain::DateTime{day, hours{9}};
      cache.lpr3_contact_rows.push_back(row);
      cohort_builder_domain::LprContact contact;
      contact.person_id = pnr;
      contact.contact_id = key;
      contact.start = cohort_builder_domain::DateTime{day, hours{9}};
      contact.end = cohort_builder_domain::DateTime{day, hours{12}};
      contact.patient_type = cohort_builder_domain::PatientType::inpatient;
      cache.contacts.push_back(contact);
      cohort_builder_domain::LprEpisode episode;
      episode.person_id = pnr;
      // The episode takes the exact bounds of its contact, 9 to 12 on the same day.
      episode.start = contact.start;
      episode.end = contact.end;
      episode.patient_type = cohort_builder_domain::PatientType::inpatient;
      cache.episodes.push_back(std::move(episode));
      const bool scd = p % 20 == 0;
      for (int d = 0; d < 2; ++d) {
        // Only the first diagnosis of a contact can be an SCD code. Person 20, contact 0, three
        // per person has n = 60 and gets kScd[4], DE840, then kOrdinary[5], DE109.
        const char* code = scd && d == 0 ? kScd[p % 8] : kOrdinary[(n + d) % 8];
        ingest_flow::lpr::Lpr2DiagnosisRow lpr2;
        lpr2.recnum = recnum;
        lpr2.diagnosis_code = code;
        cache.lpr2_diagnoses->push_back(std::move(lpr2));
        ingest_flow::lpr::Lpr3DiagnosisRow lpr3;
        lpr3.contact_id = key;
        lpr3.diagnosis_code = code;
        lpr3.source_table = "DIAGNOSER";
        cache.lpr3_diagnoses->push_back(std::move(lpr3));
      }
    }
  }
  // Two LPR2 and two LPR3 diagnosis rows were added per contact, hence the factor of four.
  step.done("cache built", fmt::format("{} contacts, {} diagnoses", contacts, 4 * contacts));

  study_config::PipelineConfig config;
  study_config::LprComponentConfig lpr;
  // The loop goes through pointers so that the assignment reaches the fields of lpr and not
  // copies. The paths are placeholders; the rows are handed over in the cache.
  for (std::string* spec : {&lpr.lpr2_admissions_path, &lpr.lpr3_kontakter_path, &lpr.lpr3_kontakt_path})
    *spec = "unused";
  lpr.lpr2_diagnoses_path = "unused";
  lpr.lpr3_diagnoser_path = "unused";
  lpr.lpr3_diagnose_path = "unused";
  lpr.scd_primary_source = "contact";
  lpr.scd_allow_outpatient = true;
  // Copied by value, so settings changed in lpr after this line would not reach config.
  config.components.lpr = lpr;

  auto qc = ingest_flow::scd::run_scd_contact_qc(config, &cache);
  if (!qc) return 1;
  // The result has two layers: the outer one tells failure from success, the inner one may be
  // empty, and then the detail column stays blank.
  step.done("contact QC (both rules)",
            *qc ? fmt::format("contact {} episode {}", (*qc)->inpatient_contact, (*qc)->inpatient_episode) : "");
  auto outcome = ingest_flow::scd::run_scd_step(config, dir, &cache);
  if (!outcome) {
    fmt::print(stderr, "{}\n", outcome.error().to_string());
    return 1;
  }
  step.done("SCD step", fmt::format("{} candidates, {} SCD persons", outcome->summary.total_diagnoses,
                                    outcome->summary.scd_people));

  // The parts of the step one by one, on the same cache.
  const auto lpr2 = ingest_flow::scd::lpr2_scd_records_from_cache(*cache.lpr2_diagnoses, cache.admission_index);
  step.done("  LPR2 records", fmt::format("{}", lpr2.size()));
  // The second argument matches scd_allow_outpatient above, so this part runs with the outpatient
  // setting the whole step was given.
  const auto rule = ingest_flow::scd::scd_contact_type_rule({}, true);
  const auto lpr3 = ingest_flow::scd::scd_records_by_contact_type(*cache.lpr3_diagnoses, cache.lpr3_contact_rows, rule);
  step.done("  LPR3 records, contact rule", fmt::format("{}", lpr3.size()));
  // Timed and counted for comparison only: these records do not join the list that is classified
  // below, which holds the contact rule's.
  const auto by_episode =
      ingest_flow::scd::scd_records_by_inpatient_episode(*cache.lpr3_diagnoses, cache.contacts, cache.episodes);
  step.done("  LPR3 records, episode rule", fmt::format("{}", by_episode.size()));
  // Joining the two lists happens after the previous line was printed, so its time counts towards
  // classification.
  std::vector<cohort_builder_domain::ScdDiagnosisView> all = lpr2;
  all.insert(all.end(), lpr3.begin(), lpr3.end());
  const auto classified = cohort_builder_domain_scd::classify_scd_persons(all);
  step.done("  classification", fmt::format("{} persons", classified.rows.size()));
  const auto unmapped = cohort_builder_domain_scd::build_scd_unmapped_code_rows(all);
  step.done("  unmapped codes", fmt::format("{} codes", unmapped.size()));
  // The span only views the joined list, which therefore has to stay alive and unchanged during
  // the write.
  if (!study_reporting::arrow::write_scd_diagnoses_arrow(std::span<const cohort_builder_domain::ScdDiagnosisView>(all),
                                                         dir / "scd_diagnoses_again.arrow")) {
    return 1;
  }
  step.done("  scd_diagnoses.arrow written");
  return 0;
}
