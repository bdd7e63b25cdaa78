// The unified hospital-contact build over a synthetic delivery: every LPR2 admission, visit and
// diagnosis file and every LPR3 contact and diagnosis file pair of all years, read, typed,
// joined and stitched into episodes, then the contact, episode and cost-placeholder tables
// written. Prints the time of each part, contacts per second, CPU time and peak resident memory.
//
//   lpr_build DELIVERY [--form sas7bdat|parquet] [--threads N] [--cohort children|all] [--scd] [--out DIR]
//             [--phases]
//
// DELIVERY is a folder written by synth_registers. --cohort children restricts the readers to the
// children of truth/persons.csv, as the cohort base does in a prematch run; all reads everyone.
// --scd also reads the diagnoses (the SCD step requested). --out writes the three tables there.
// --phases first runs the build's parts one by one and times each.
#include "cohort_builder_ingest/lpr_io/lpr_stitching.hpp"
#include "ingest_flow/lpr/lpr2_ingestion.hpp"
#include "ingest_flow/lpr/lpr3_contacts_step.hpp"
#include "ingest_flow/lpr/lpr_outputs.hpp"
#include "ingest_flow/lpr/unified_lpr.hpp"

#include <fmt/format.h>
#include <sys/resource.h>
#include <tbb/global_control.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "../support/process_stats.hpp"
#include "../support/truth_persons.hpp"

namespace {

using bench_support::cpu_seconds;
using bench_support::seconds_since;

using bench_support::peak_rss_mb;

// The build's contact parts one by one, each timed (the diagnoses and their check left out).
void run_phases(const study_config::PipelineConfig& config, const cohort_builder_common::PersonIdSet* persons) {
  namespace lpr = ingest_flow::lpr;
  const auto window = study_config::file_year_window(config.study);
  const std::vector<std::string> roots;
  const auto filter = lpr::lpr_row_filter(config.study, persons, nullptr);
  const auto& l = *config.components.lpr;
  auto t = std::chrono::steady_clock::now();
  auto admissions = lpr::read_lpr2_admissions_files(roots, l.lpr2_admissions_path, filter, window);
  fmt::print("  LPR2 admissions: {:.1f} s, {} contacts\n", seconds_since(t),
             lpr::contact_count(admissions.value().contacts));
  t = std::chrono::steady_clock::now();
  auto visits = lpr::read_lpr2_visits_files(roots, l.lpr2_visits_path, filter, window, admissions->index);
  fmt::print("  LPR2 visits: {:.1f} s, {} contacts\n", seconds_since(t), lpr::contact_count(visits.value()));
  t = std::chrono::steady_clock::now();
  auto lpr3 = lpr::run_lpr3_contacts_step(roots, l, filter, window, false);
  fmt::print("  LPR3 contacts (two passes): {:.1f} s, {} contacts\n", seconds_since(t),
             lpr::contact_count(lpr3.value().contacts));
  t = std::chrono::steady_clock::now();
  std::vector<cohort_builder_domain::LprContact> all = lpr::join_contact_parts(std::move(admissions->contacts));
  for (auto* parts : {&*visits, &lpr3->contacts}) {
    for (auto& c : lpr::join_contact_parts(std::move(*parts))) all.push_back(std::move(c));
  }
  fmt::print("  join: {:.1f} s\n", seconds_since(t));
  t = std::chrono::steady_clock::now();
  auto stitched = cohort_builder_ingest::stitch_contacts_into_episodes(all, {l.stitch_partitions, 4, false});
  fmt::print("  stitching: {:.1f} s, {} episodes\n", seconds_since(t), stitched.episodes.size());
  t = std::chrono::steady_clock::now();
  auto checked = lpr::check_lpr2_diagnosis_linkage(roots, l, window, {}, nullptr);
  fmt::print("  LPR2 diagnosis check: {:.1f} s{}\n", seconds_since(t), checked ? "" : " (failed)");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fmt::print(stderr,
               "usage: lpr_build DELIVERY [--form sas7bdat|parquet] [--threads N] [--cohort children|all] "
               "[--scd] [--out DIR]\n");
    return 2;
  }
  const std::string delivery = argv[1];
  std::string form = "sas7bdat";
  std::string cohort = "children";
  std::optional<std::string> out;
  int threads = 0;
  bool scd = false;
  bool phases = false;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--form" && i + 1 < argc) {
      form = argv[++i];
    } else if (a == "--threads" && i + 1 < argc) {
      threads = std::atoi(argv[++i]);
    } else if (a == "--cohort" && i + 1 < argc) {
      cohort = argv[++i];
    } else if (a == "--out" && i + 1 < argc) {
      out = argv[++i];
    } else if (a == "--scd") {
      scd = true;
    } else if (a == "--phases") {
      phases = true;
    } else {
      fmt::print(stderr, "unknown argument {}\n", a);
      return 2;
    }
  }
  std::optional<tbb::global_control> limit;
  if (threads > 0) limit.emplace(tbb::global_control::max_allowed_parallelism, threads);

  study_config::PipelineConfig config;
  config.study.data_start_year = 2014;
  config.study.data_end_year = 2021;
  study_config::LprComponentConfig lpr;
  const std::string dir = delivery + "/" + form + "/";
  lpr.lpr2_admissions_path = dir + "LPR_ADM*." + form;
  lpr.lpr2_visits_path = dir + "LPR_BES*." + form;
  lpr.lpr2_diagnoses_path = dir + "LPR_DIAG*." + form;
  lpr.lpr3_kontakter_path = dir + "KONTAKTER_*." + form;
  lpr.lpr3_kontakt_path = dir + "KONTAKT_*." + form;
  lpr.lpr3_diagnoser_path = dir + "DIAGNOSER_*." + form;
  lpr.lpr3_diagnose_path = dir + "DIAGNOSE_*." + form;
  lpr.acute_codes = {"ATA1"};
  lpr.elective_codes = {"ATA3"};
  config.components.lpr = lpr;

  const auto t0 = std::chrono::steady_clock::now();
  std::optional<cohort_builder_common::PersonIdSet> persons;
  if (cohort == "children") persons = bench_support::truth_persons(delivery, "child");
  const double persons_s = seconds_since(t0);

  if (phases) run_phases(config, persons ? &*persons : nullptr);

  const auto t1 = std::chrono::steady_clock::now();
  auto cache = ingest_flow::lpr::build_unified_lpr(config, persons ? &*persons : nullptr, nullptr, scd);
  const double build_s = seconds_since(t1);
  if (!cache) {
    fmt::print(stderr, "build failed: {}\n", cache.error().to_string());
    return 1;
  }
  if (!*cache) {
    fmt::print(stderr, "no cache built\n");
    return 1;
  }
  const ingest_flow::lpr::UnifiedLprCache& c = **cache;
  double write_s = 0;
  if (out) {
    const auto t2 = std::chrono::steady_clock::now();
    auto written = ingest_flow::lpr::write_unified_lpr_outputs(*out, &c);
    auto placeholders = ingest_flow::lpr::write_lpr_cost_placeholder(*out, &c);
    write_s = seconds_since(t2);
    if (!written || !placeholders) {
      fmt::print(stderr, "writing failed\n");
      return 1;
    }
  }
  fmt::print("form {} cohort {} ({} persons, read in {:.1f} s) threads {}{}\n", form, cohort,
             persons ? persons->size() : 0, persons_s, threads > 0 ? std::to_string(threads) : "all",
             scd ? " with diagnoses" : "");
  fmt::print("contacts {} episodes {} lpr3 ids {} admission index {}", c.contacts.size(), c.episodes.size(),
             c.lpr3_contact_ids ? c.lpr3_contact_ids->size() : 0, c.admission_index.size());
  if (c.lpr2_diagnoses)
    fmt::print(" lpr2 diagnoses {} lpr3 diagnoses {}", c.lpr2_diagnoses->size(), c.lpr3_diagnoses->size());
  fmt::print("\nbuild {:.1f} s ({:.2f} million contacts/s), writing {:.1f} s, CPU {:.1f} s, peak RSS {:.0f} MB\n",
             build_s, static_cast<double>(c.contacts.size()) / build_s / 1e6, write_s, cpu_seconds(), peak_rss_mb());
  return 0;
}
