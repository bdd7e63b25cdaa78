/*
 * Renders items 5 to 17 of the STROBE section of the Markdown run report as text appended to one
 * output string. The data comes from two read-only inputs, the stage's own request and the run
 * summary read back from its files; the writers share no other state, so the order of the calls in
 * write_strobe_section is simply the order of the sections. Small helpers above them build table
 * rows and turn numbers into text. A part that has no data becomes an "NA" cell or row, or is left
 * out, and does not stop the report. Tables are separated by a blank line, without which Markdown
 * would read the next header as one more row of the table before.
 */
#include "pipeline_runner/run_report/strobe.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <limits>

#include <fmt/format.h>

#include "pipeline_runner/run_report/report_queries.hpp"
#include "platform/text/text.hpp"
#include "semicontinuous_models/models/selection.hpp"

namespace pipeline_runner::run_report {
namespace {

// Totals no larger than this in magnitude count as zero before a division, in the yearly change of
// item 13 and the cost ratio of item 16.
constexpr double kEpsilon = std::numeric_limits<double>::epsilon();

// Units of the cohort counts: a cohort row is one child in one population snapshot.
constexpr std::string_view kRows = "rows";
constexpr std::string_view kChildren = "children";
// The rows the cohort counts are of: those of the analysis cohort, which every later step reads,
// are named so, apart from the censoring rows of the cohort table.
constexpr std::string_view kAnalysisCohortRows = "analysis cohort rows";

// Called without text it writes the blank line that ends a table or sets off a heading.
void line(std::string& out, std::string_view text = {}) {
  out += text;
  out += '\n';
}

// Writes one table line: {"a", "b"} gives "| a | b |". The cells are views, so temporaries built
// inside the call are fine: they live until the call has returned. A header row must be followed
// by a row of "---" cells with the same number of columns, or Markdown does not see a table.
void row(std::string& out, std::initializer_list<std::string_view> cells) {
  out += "| ";
  bool first = true;
  for (std::string_view c : cells) {
    if (!first) out += " | ";
    out += c;
    first = false;
  }
  out += " |\n";
}

// The title carries its own "#" marks, so the caller chooses the level.
void heading(std::string& out, std::string_view title) {
  line(out, title);
  line(out);
}

// Also widens narrower unsigned counts, so that the std::uint8_t of the baseline years prints as a
// number and not as a character.
std::string u(std::uint64_t v) { return std::to_string(v); }

// Goes only with counts of rows that may come from the analysis cohort; counts of children use
// kChildren whichever table was read.
std::string_view cohort_rows_unit(const CohortCensoringCounts& c) {
  return c.analysis_cohort ? kAnalysisCohortRows : kRows;
}

// Keeps two cases apart: a value that is absent prints "NA", while one that is present but not a
// number prints "NaN" through fixed.
std::string fixed_or_na(const std::optional<double>& v, int decimals) { return v ? fixed(*v, decimals) : "NA"; }

// Keeps the order of the list, which is the order of the fallback: {4, 2, 1} gives "4, 2, 1".
std::string joined_ratios(const std::vector<std::uint64_t>& ratios) {
  const auto texts = u64_list_to_strings(ratios);
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) out += ", ";
    out += texts[i];
  }
  return out;
}

// A metric that was not recorded reads as 0, so the report prints "0" for it; the register metrics
// of item 8 print "NA" in the same case.
double diagnostic(const RunSummary& s, std::string_view metric) {
  auto it = s.cohort_diagnostics.find(std::string(metric));
  return it == s.cohort_diagnostics.end() ? 0.0 : it->second;
}

// The span points into the summary and is valid only as long as the summary is. A table that was
// not read and a table with no rows both give an empty span, so writers that must tell them apart
// test s.table1_values themselves.
std::span<const Table1ValueRow> table1(const RunSummary& s) {
  return s.table1_values ? std::span<const Table1ValueRow>(*s.table1_values) : std::span<const Table1ValueRow>{};
}

// Folds only A to Z and does not depend on the locale; any other byte must match exactly. Used for
// the status words of the MTP summary, so "Success" and "success" select the same text.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string metric_or_na(const std::map<std::string, std::string>& m, const char* key) {
  auto it = m.find(key);
  return it == m.end() ? "NA" : it->second;
}

}  // namespace

// Handles the non-finite values before formatting so that their spelling is fixed: a NaN is "NaN"
// whatever its sign bit. Finite values get exactly the given number of decimals, so 2.5 with 2
// decimals is "2.50". The number of decimals must not be negative, since fmt rejects a negative
// precision.
std::string fixed(double value, int decimals) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  return fmt::format("{:.{}f}", value, decimals);
}

// Two decimals and a percent sign: 1 of 8 gives "12.50%". A zero denominator gives "NA"; callers
// that would rather show 0.00% for an empty group raise the denominator to 1 first, as item 9
// does.
std::string percent(double numerator, double denominator) {
  if (denominator == 0.0) return "NA";
  return fixed(numerator * 100.0 / denominator, 2) + "%";
}

// The map is keyed by owned strings and has no lookup by view, so both parts of the key are copied
// for the search. An absent metric stays distinct from a recorded 0.
std::optional<double> qc_summary_value(const std::map<std::pair<std::string, std::string>, double>& qc_metrics,
                                       std::string_view source, std::string_view key) {
  auto it = qc_metrics.find({std::string(source), std::string(key)});
  if (it == qc_metrics.end()) return std::nullopt;
  return it->second;
}

// Turns the status of the MTP summary into one table cell. A missing status is treated as
// "not_run", which none of the branches matches, so it ends at the last return together with any
// status word not known here.
std::string mtp_workflow_text(const std::map<std::string, std::string>& mtp_summary) {
  auto it = mtp_summary.find("status");
  const std::string status = it == mtp_summary.end() ? "not_run" : it->second;
  if (ascii_iequals(status, "success")) {
    // The chain's convergence word goes with every mention of its posterior.
    return fmt::format(
        "executed (status=success, convergence={}, retained_draws={}, zero_share={}, ppc_predicted_mean={})",
        metric_or_na(mtp_summary, "convergence"), metric_or_na(mtp_summary, "retained_draws"),
        metric_or_na(mtp_summary, "zero_share_for_mtp"), metric_or_na(mtp_summary, "ppc_predicted_mean"));
  }
  // The draws exist in this case, so their figures are still printed, but the sentence ends with
  // the warning: the cell can be read on its own, away from the explanation in item 16.
  if (ascii_iequals(status, "not_converged")) {
    return fmt::format(
        "executed, but no attempt's chain converged (status=not_converged, attempt={}, retained_draws={}, "
        "zero_share={}, ppc_predicted_mean={}); its posterior figures are not reliable",
        metric_or_na(mtp_summary, "attempt_label"), metric_or_na(mtp_summary, "retained_draws"),
        metric_or_na(mtp_summary, "zero_share_for_mtp"), metric_or_na(mtp_summary, "ppc_predicted_mean"));
  }
  if (ascii_iequals(status, "failed")) {
    auto error = mtp_summary.find("error");
    return fmt::format("attempted (status=failed, error={})",
                       error == mtp_summary.end() ? std::string("unknown error") : error->second);
  }
  // Reached when the summary is empty, has no status, or has a status other than the three above.
  return "not available in this run";
}

// ---- item 5 and 6 ---------------------------------------------------------------------------

void write_strobe_setting(std::string& out, const ReportMdRequest& request, const RunSummary& s) {
  heading(out, "### 5. Setting");
  row(out, {"Field", "Value"});
  row(out, {"---", "---"});
  row(out, {"Source mode", request.source_mode});
  // The span takes the smallest and largest year, so it does not rely on the order of the list. A
  // single year prints as "2010-2010", and without years the row is left out.
  const auto years = analysis_years(s.descriptive_annual);
  if (!years.empty()) {
    const auto [lo, hi] = std::minmax_element(years.begin(), years.end());
    row(out, {"Analysis year span", fmt::format("{}-{}", *lo, *hi)});
  }
  // The settings are absent when the stage's configuration could not be read back; the rows are
  // then omitted, since printing the defaults of the struct would report a run with 0 follow-up
  // years.
  if (s.settings) {
    const auto& st = *s.settings;
    row(out, {"Baseline years", u(st.baseline_years)});
    row(out, {"Full baseline required", st.require_full_baseline ? "true" : "false"});
    row(out, {"Follow-up years", std::to_string(st.follow_up_years)});
    row(out, {"Match caliper (days)", std::to_string(st.match_caliper_days)});
    row(out, {"Match ratio fallback sequence", joined_ratios(st.match_ratios)});
  }
  line(out);
}

void write_strobe_participants(std::string& out, const ReportMdRequest& request, const RunSummary& s) {
  // The cohort has a row per child and population snapshot: each count says whether it counts
  // rows or children, and its share is of all rows or of all children.
  heading(out, "### 6. Participants");
  row(out, {"Metric", "Count", "Unit", "Share of total cohort"});
  row(out, {"---", "---", "---", "---"});
  if (!s.censoring) {
    // Without cohort counts one row of "NA" keeps the table from being empty. The pipeline stage
    // table further down comes from the request and is written all the same.
    row(out, {"Cohort rows", "NA", kRows, "NA"});
  } else {
    const auto& c = *s.censoring;
    const std::string_view rows = cohort_rows_unit(c);
    row(out, {"Cohort rows", u(c.rows), rows, "100.00%"});
    // The caller passes the total that belongs to the unit: c.rows for a count of rows, c.children
    // for a count of children. Mixing them would give a share that means nothing, as a child can
    // have several rows. With 200 rows, 150 of them eligible, the share is "75.00%"; a total of 0
    // gives "NA".
    auto share_row = [&](std::string_view label, std::uint64_t count, std::string_view unit, std::uint64_t total) {
      row(out, {label, u(count), unit, percent(static_cast<double>(count), static_cast<double>(total))});
    };
    share_row("Eligible residents", c.eligible, rows, c.rows);
    // Exposure is reported per child, unlike the rows around it, so these two lines do not add up
    // to the eligible rows above them.
    share_row("Exposed (eligible)", c.exposed_eligible_children, kChildren, c.children);
    share_row("Unexposed (eligible)", c.unexposed_eligible_children, kChildren, c.children);
    // The counts are unsigned: the comparison keeps the subtraction from wrapping round to a huge
    // number if more rows were eligible than counted.
    share_row("Not eligible resident", c.rows > c.eligible ? c.rows - c.eligible : 0, rows, c.rows);
    share_row("Censored due to death", c.deaths, rows, c.rows);
    share_row("Censored due to emigration", c.emigrations, rows, c.rows);
  }
  line(out);
  row(out, {"Pipeline Stage", "Rows", "Notes"});
  row(out, {"---", "---", "---"});
  // Each of the rows below appears only when the stage filled that part of the request. If none
  // did, the table is just its header.
  if (const auto& a = request.analysis) {
    row(out,
        {"Analysis dataset (long)", u(a->dataset_rows),
         fmt::format("component_rows={} matched_component_rows={}", a->component_rows, a->matched_component_rows)});
    // The "Rows" cell is the sum of the three filter counts and the note splits it up: 3 without
    // context, 2 without cohort and 5 skipped in follow-up give 10.
    row(out, {"Analysis dataset filters", u(a->missing_context + a->missing_cohort + a->skipped_follow_up),
              fmt::format("missing_context={} missing_cohort={} skipped_follow_up={}", a->missing_context,
                          a->missing_cohort, a->skipped_follow_up)});
  }
  if (request.models) {
    row(out, {"Model-ready dataset", u(request.models->model_ready_rows), "one row per person-year in wide panel"});
  }
  if (request.model_fit) {
    row(out, {"Model fit input rows used", u(request.model_fit->rows_used),
              fmt::format("skipped={}", request.model_fit->rows_skipped)});
  }
  line(out);
}

// ---- items 7 and 8 ----------------------------------------------------------------------------

void write_strobe_variables(std::string& out, const ReportMdRequest&, const RunSummary& s) {
  heading(out, "### 7. Variables");
  row(out, {"Variable Group", "Variable", "Observed Summary"});
  row(out, {"---", "---", "---"});
  const auto t1 = table1(s);
  // Tests whether the table was read and not whether the span is empty: a Table 1 that was read
  // but has no rows still gets these lines, with 0 categories and 0 missing.
  if (s.table1_values) {
    // These are rows of the cohort table, so a child with several snapshots counts several times.
    // Item 6 gives the counts per child.
    const std::string treated =
        s.censoring ? fixed(static_cast<double>(s.censoring->exposed_eligible_rows), 0) : std::string("NA");
    const std::string control =
        s.censoring ? fixed(static_cast<double>(s.censoring->unexposed_eligible_rows), 0) : std::string("NA");
    row(out, {"Exposure indicator", "treated/control group", fmt::format("treated={}, control={}", treated, control)});
    // Lookups for a variable without categories, such as age, pass an empty category. A missing
    // count that Table 1 does not hold is taken as 0.
    const double missing_control = find_table1_value(t1, "age_at_index_years", "", "control", "n_missing").value_or(0);
    const double missing_treated = find_table1_value(t1, "age_at_index_years", "", "treated", "n_missing").value_or(0);
    row(out, {"Predictor", "age_at_index_years",
              fmt::format("missing control={}, treated={}", fixed(missing_control, 0), fixed(missing_treated, 0))});
    row(out, {"Predictor", "sex", fmt::format("categories={}", sorted_table1_categories(t1, "sex").size())});
    row(out, {"Predictor", "region", fmt::format("categories={}", sorted_table1_categories(t1, "region").size())});
  }
  // Written even without Table 1, because the diagnosis counts come from the cohort diagnostics.
  row(out,
      {"Diagnosis coding", "diagnosis_group / severity",
       fmt::format("missing diagnosis_group={}, missing severity={}",
                   fixed(diagnostic(s, "missing_diagnosis_group"), 0), fixed(diagnostic(s, "missing_severity"), 0))});
  line(out);
  if (s.table1_values) {
    row(out, {"Variable", "Category", "Control proportion", "Treated proportion", "SMD"});
    row(out, {"---", "---", "---", "---", "---"});
    for (std::string_view variable : {"sex", "region", "resident_eligible"}) {
      auto categories = sorted_table1_categories(t1, variable);
      // At most six categories of each variable are shown, the first six in the order
      // sorted_table1_categories returns. Item 14 lists up to eight, so the two tables can differ
      // in length.
      if (categories.size() > 6) categories.resize(6);
      for (const auto& category : categories) {
        // The SMD is looked up in the treated group, with control as the reference, so one number
        // covers the pair. A category that one group lacks shows "NA" for that group and keeps its
        // row.
        row(out,
            {variable, category, fixed_or_na(find_table1_value(t1, variable, category, "control", "proportion"), 4),
             fixed_or_na(find_table1_value(t1, variable, category, "treated", "proportion"), 4),
             fixed_or_na(find_table1_value(t1, variable, category, "treated", "smd_vs_reference"), 4)});
      }
    }
    line(out);
  }
}

void write_strobe_data_sources(std::string& out, const ReportMdRequest& request, const RunSummary& s) {
  heading(out, "### 8. Data Sources and Measurement");
  row(out, {"Register", "Metric 1", "Metric 2"});
  row(out, {"---", "---", "---"});
  // Formats a register count without decimals. The source and key must match those in the quality
  // metrics exactly; otherwise the cell reads, for example, "events=NA".
  auto qc = [&](std::string_view source, std::string_view key) {
    return fixed_or_na(qc_summary_value(s.qc_metrics, source, key), 0);
  };
  row(out, {"VNDS", "events=" + qc("vnds", "events"), "people=" + qc("vnds", "people")});
  row(out, {"DOD", "total_deaths=" + qc("dod", "total_deaths"), "cause_rows=" + qc("dod", "total_cause_rows")});
  row(out, {"LPR", "contacts=" + qc("lpr", "contacts"), "episodes=" + qc("lpr", "episodes")});
  row(out, {"LMDB", "records=" + qc("lmdb", "records"), "missing_atc=" + qc("lmdb", "missing_atc")});
  row(out, {"SCD", "diagnoses=" + qc("scd_summary", "total_diagnoses"), "people=" + qc("scd_summary", "scd_people")});
  line(out);

  // Collected before anything is printed, so that a single filler row can take the place of an
  // empty table. The registers are optional parts of the request, and this stage may have filled
  // none of them.
  std::vector<std::pair<std::string, std::string>> quality;
  if (const auto& v = request.vnds) {
    quality.emplace_back("VNDS missing event date / code",
                         fmt::format("{}/{}", v->missing_event_date, v->missing_event_code));
    quality.emplace_back("VNDS multiple emigrations / reentries",
                         fmt::format("{}/{}", v->multiple_emigrations, v->reentries));
  }
  if (const auto& d = request.dod) {
    quality.emplace_back("DOD total deaths / causes", fmt::format("{}/{}", d->total_deaths, d->total_cause_rows));
  }
  if (const auto& l = request.lpr) {
    quality.emplace_back("LPR missing dates / overlap pairs", fmt::format("{}/{}", l->missing_dates, l->overlap_pairs));
    quality.emplace_back("LPR unknown patient type", u(l->unknown_patient_type));
  }
  if (quality.empty()) quality.emplace_back("No extra register-level quality rows in this stage report", "NA");
  row(out, {"Register quality detail", "Value"});
  row(out, {"---", "---"});
  for (const auto& [label, value] : quality) row(out, {label, value});
  line(out);
}

// ---- items 9 to 11 ----------------------------------------------------------------------------

void write_strobe_bias(std::string& out, const ReportMdRequest&, const RunSummary& s) {
  heading(out, "### 9. Bias");
  row(out, {"Diagnostic", "Value"});
  row(out, {"---", "---"});
  // Without cohort counts the diagnostics start directly with the SMD rows below.
  if (s.censoring) {
    const auto& c = *s.censoring;
    auto d = [](std::uint64_t v) { return static_cast<double>(v); };
    // Keeps the denominators of the rates from being zero: a group with no eligible children shows
    // "0.00%" and not "NA". Counts are whole numbers, so any other denominator is left as it is.
    auto at_least_one = [&](std::uint64_t v) { return std::max(d(v), 1.0); };
    // Distinct controls per matched exposed child, as the matching drew them; the stage before
    // matching has none.
    std::string per_exposed = "NA";
    // 10 controls for 4 matched exposed children give "2.500". A matching that matched no child
    // gives "0.000", while "NA" means that no matching flow was found for this run.
    if (const auto& flow = s.matching_flow) {
      per_exposed = fixed(flow->matched_exposed_children == 0
                              ? 0.0
                              : d(flow->matched_controls_selected) / d(flow->matched_exposed_children),
                          3);
    }
    row(out, {"Controls per exposed", per_exposed});
    // Both numbers count cohort rows, unlike the death and emigration rates below, which are
    // shares of children.
    row(out, {"Any censoring share", percent(d(c.censored), at_least_one(c.eligible))});
    // Rates among eligible children.
    row(out, {"Death censoring rate (exposed vs unexposed)",
              fmt::format("{} vs {}", percent(d(c.deaths_exposed_children), at_least_one(c.exposed_eligible_children)),
                          percent(d(c.deaths_unexposed_children), at_least_one(c.unexposed_eligible_children)))});
    row(out,
        {"Emigration censoring rate (exposed vs unexposed)",
         fmt::format("{} vs {}", percent(d(c.emigrations_exposed_children), at_least_one(c.exposed_eligible_children)),
                     percent(d(c.emigrations_unexposed_children), at_least_one(c.unexposed_eligible_children)))});
  }
  // The blank line closes the table begun at the top before leaving; the SMD rows and the ranking
  // both need Table 1.
  if (!s.table1_values) {
    line(out);
    return;
  }
  const auto t1 = table1(s);
  const auto smd_rows = treated_smd_rows(t1);
  for (std::string_view variable : {"age_at_index_years", "sex", "region", "resident_eligible"}) {
    // The first SMD row of the variable settles whether there is anything to report: without one
    // the cell is "NA". Its absolute value is handed to max_abs_treated_smd along with the whole
    // table.
    auto first = std::find_if(smd_rows.begin(), smd_rows.end(), [&](const auto& r) { return r.variable == variable; });
    const std::string value = first == smd_rows.end()
                                  ? std::string("NA")
                                  : fixed(max_abs_treated_smd(t1, variable, std::abs(first->value)), 3);
    row(out, {fmt::format("Max absolute SMD ({})", variable), value});
  }
  line(out);
  row(out, {"Largest absolute SMD rows", "SMD"});
  row(out, {"---", "---"});
  // Sorts a copy by size regardless of sign, so that -0.30 comes before 0.20, and prints the sign.
  // The sort is stable, so rows of equal size keep the order of Table 1. The comparison needs
  // values that are not NaN, which Table1ValueRow promises.
  auto sorted = smd_rows;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return std::abs(a.value) > std::abs(b.value); });
  for (std::size_t i = 0; i < sorted.size() && i < 6; ++i) {
    const auto& r = sorted[i];
    // A row with a category is labelled "variable:category"; one without, such as age, has just
    // the name of the variable.
    row(out, {r.category.empty() ? r.variable : r.variable + ":" + r.category, fixed(r.value, 3)});
  }
  line(out);
}

// Counts persons for the cohort and rows for the later stages, hence the unit column. "Eligible
// residents" is a number of children here, where item 6 has rows under the same label, so the two
// figures may differ.
void write_strobe_study_size(std::string& out, const ReportMdRequest& request, const RunSummary& s) {
  heading(out, "### 10. Study Size");
  row(out, {"Stage", "Value", "Unit"});
  row(out, {"---", "---", "---"});
  if (s.censoring) {
    row(out, {"Cohort table", u(s.censoring->children), "persons"});
    row(out, {"Eligible residents", u(s.censoring->eligible_children), "persons"});
  }
  if (request.analysis) row(out, {"Analysis dataset", u(request.analysis->dataset_rows), "rows"});
  if (request.models) row(out, {"Model-ready dataset", u(request.models->model_ready_rows), "rows"});
  if (request.model_fit) row(out, {"Model rows used", u(request.model_fit->rows_used), "rows"});
  line(out);
  const auto years = analysis_year_persons(s.descriptive_annual);
  // Without yearly data the table is left out altogether; item 13, which is about these years,
  // prints a row of "NA" instead.
  if (!years.empty()) {
    row(out, {"Analysis year", "SCD persons", "Non-SCD persons", "Total persons"});
    row(out, {"---", "---", "---", "---"});
    for (const auto& y : years) {
      row(out, {std::to_string(y.year), fixed(y.scd_persons, 0), fixed(y.non_scd_persons, 0),
                fixed(y.scd_persons + y.non_scd_persons, 0)});
    }
    line(out);
  }
}

// Without Table 1 both groups still get their row of "NA", and the diagnostics table that follows
// is not written.
void write_strobe_quantitative_variables(std::string& out, const ReportMdRequest&, const RunSummary& s) {
  heading(out, "### 11. Quantitative Variables");
  row(out, {"Group", "N non-missing", "N missing", "Mean age", "SD", "Median", "Q1", "Q3"});
  row(out, {"---", "---", "---", "---", "---", "---", "---", "---"});
  if (!s.table1_values) {
    row(out, {"control", "NA", "NA", "NA", "NA", "NA", "NA", "NA"});
    row(out, {"treated", "NA", "NA", "NA", "NA", "NA", "NA", "NA"});
    line(out);
    return;
  }
  const auto t1 = table1(s);
  // The empty category selects the rows of age as a quantity. An absent statistic comes back as
  // nullopt, so each cell turns into "NA" on its own.
  auto age = [&](std::string_view group, std::string_view statistic) {
    return find_table1_value(t1, "age_at_index_years", "", group, statistic);
  };
  for (std::string_view g : {"control", "treated"}) {
    row(out, {g, fixed_or_na(age(g, "n_non_missing"), 0), fixed_or_na(age(g, "n_missing"), 0),
              fixed_or_na(age(g, "mean"), 2), fixed_or_na(age(g, "std_dev"), 2), fixed_or_na(age(g, "median"), 2),
              fixed_or_na(age(g, "q1"), 2), fixed_or_na(age(g, "q3"), 2)});
  }
  line(out);
  row(out, {"Quantitative variable diagnostic", "Value"});
  row(out, {"---", "---"});
  row(out, {"SMD age_at_index_years", fixed_or_na(age("treated", "smd_vs_reference"), 4)});
  row(out, {"SMD birth_year", fixed_or_na(find_table1_value(t1, "birth_year", "", "treated", "smd_vs_reference"), 4)});
  const auto treated_mean = age("treated", "mean");
  const auto control_mean = age("control", "mean");
  // Needs both means, since a difference from a missing mean is not zero: 7.50 against 7.25 gives
  // "0.25", and with either mean absent the cell is "NA".
  row(out, {"Age mean difference (treated-control)",
            treated_mean && control_mean ? fixed(*treated_mean - *control_mean, 2) : std::string("NA")});
  line(out);
}

// ---- items 12 and 13 --------------------------------------------------------------------------

void write_strobe_statistical_methods(std::string& out, const ReportMdRequest& request, const RunSummary& s) {
  heading(out, "### 12. Statistical Methods");
  row(out, {"Method Element", "Value"});
  row(out, {"---", "---"});
  if (s.settings) {
    const auto& st = *s.settings;
    row(out, {"Matching caliper (days)", std::to_string(st.match_caliper_days)});
    row(out, {"Matching ratio sequence", joined_ratios(st.match_ratios)});
    row(out, {"Follow-up years", std::to_string(st.follow_up_years)});
    row(out, {"Baseline years", u(st.baseline_years)});
    // The configured count alone does not say a bootstrap ran: the tables' limits do.
    row(out, {"Bootstrap iterations",
              s.bootstrap_ran && st.bootstrap_iterations ? u(*st.bootstrap_iterations) : std::string("none run")});
  }
  // Stands outside the settings block because it comes from the cohort diagnostics, which can be
  // there without a configuration.
  row(out, {"Missing exposure_date entries", fixed(diagnostic(s, "missing_exposure_date"), 0)});
  if (s.censoring) {
    row(out, {"Death censoring", fmt::format("{} {}", s.censoring->deaths, cohort_rows_unit(*s.censoring))});
    row(out, {"Emigration censoring", fmt::format("{} {}", s.censoring->emigrations, cohort_rows_unit(*s.censoring))});
  }
  const auto& fit = request.model_fit;
  if (fit) {
    row(out, {"Model fit rows used/total", fmt::format("{}/{}", fit->rows_used, fit->input_rows)});
    row(out, {"Model fit rows skipped", u(fit->rows_skipped)});
    // The model fit passes its findings on as sentences, and several rows of this item are picked
    // out by the wording. The phrases searched for here must stay the same as those the fit
    // writes: if they drift apart the row vanishes without an error.
    auto note = std::find_if(fit->notes.begin(), fit->notes.end(),
                             [](const std::string& n) { return n.starts_with("Recommended model"); });
    if (note != fit->notes.end()) row(out, {"Model selection note", *note});
  }
  line(out);
  if (!s.model_fit_cv_ranking.empty()) {
    row(out, {"CV model", "RMSE", "MAE", "RMSLE", "R2"});
    row(out, {"---", "---", "---", "---", "---"});
    // The models are written in the order of the list, which is not sorted here; item 17 takes its
    // top candidates from the front of the same list.
    for (const auto& r : s.model_fit_cv_ranking) {
      row(out, {r.model, fixed(r.rmse, 3), fixed(r.mae, 3), fixed(r.rmsle, 3), fixed(r.r2, 3)});
    }
    line(out);
  }
  if (fit) {
    row(out, {"Modeling input diagnostic", "Value"});
    row(out, {"---", "---"});
    // A fit that got no input rows shows "NA" as its retention, from the zero denominator in
    // percent.
    row(out, {"Row retention into model fit",
              percent(static_cast<double>(fit->rows_used), static_cast<double>(fit->input_rows))});
    row(out, {"Feature count in design matrix", u(fit->feature_count)});
    // The row is written only when note_first_count yields a number for the phrase. Without one it
    // is left out, so no 0 is claimed that the fit did not report.
    if (auto n = note_first_count(fit->notes, "missing cluster values")) {
      row(out, {"Rows missing configured cluster id", u(*n)});
    }
    if (auto n = note_first_count(fit->notes, "non-finite total costs")) {
      row(out, {"Rows skipped for non-finite outcome", u(*n)});
    }
    auto range = std::find_if(fit->notes.begin(), fit->notes.end(),
                              [](const std::string& n) { return n.starts_with("Outcome range:"); });
    if (range != fit->notes.end()) row(out, {"Outcome range diagnostic", *range});
    // Goes through all notes, as there can be more than one about separation and each gets a row;
    // the lookups above stop at the first match.
    for (const std::string& n : fit->notes) {
      if (n.starts_with("Separation in the logit part")) row(out, {"Logit part separation", n});
    }
    // Written for every fit, even with an empty MTP summary, so the reader learns whether the
    // workflow ran. The reasons for failed attempts follow one by one, also when a later attempt
    // succeeded.
    row(out, {"Bayesian two-part (MTP) workflow", mtp_workflow_text(s.mtp_summary)});
    for (const auto& [attempt, reason] : s.mtp_attempt_failures)
      row(out, {fmt::format("MTP attempt {} failed", attempt), reason});
    line(out);
  }
}

// Two tables from the same yearly figures: the persons and person-years of each year, then the
// change from one year to the next.
void write_strobe_participant_flow(std::string& out, const ReportMdRequest&, const RunSummary& s) {
  heading(out, "### 13. Participant Flow");
  const auto years = analysis_year_persons(s.descriptive_annual);
  row(out, {"Year", "SCD persons", "Non-SCD persons", "Total persons", "SCD person-years", "Non-SCD person-years"});
  row(out, {"---", "---", "---", "---", "---", "---"});
  if (years.empty()) {
    row(out, {"NA", "NA", "NA", "NA", "NA", "NA"});
    line(out);
    return;
  }
  for (const auto& y : years) {
    row(out,
        {std::to_string(y.year), fixed(y.scd_persons, 0), fixed(y.non_scd_persons, 0),
         fixed(y.scd_persons + y.non_scd_persons, 0), fixed(y.scd_person_years, 0), fixed(y.non_scd_person_years, 0)});
  }
  line(out);
  // A transition needs two years; the year table above has already been closed by its blank line.
  if (years.size() < 2) return;
  row(out, {"Flow transition", "Delta total persons", "Percent change"});
  row(out, {"---", "---", "---"});
  // Pairs neighbours in the list and not calendar years: if 2011 has no data, the row reads from
  // 2010 to 2012. The arrow points forward in time only if the list is in ascending order.
  for (std::size_t i = 1; i < years.size(); ++i) {
    const auto& a = years[i - 1];
    const auto& b = years[i];
    const double total_a = a.scd_persons + a.non_scd_persons;
    const double delta = (b.scd_persons + b.non_scd_persons) - total_a;
    // The change is relative to the earlier year: from 200 to 210 persons is a delta of 10 and
    // "5.00%". If the earlier year had no persons, the delta is still shown and the percentage is
    // "NA".
    const std::string change =
        std::abs(total_a) > kEpsilon ? fixed(delta * 100.0 / total_a, 2) + "%" : std::string("NA");
    row(out, {fmt::format("{}\u2192{}", a.year, b.year), fixed(delta, 0), change});
  }
  line(out);
}

// ---- items 14 and 15 --------------------------------------------------------------------------

void write_strobe_descriptive_data(std::string& out, const ReportMdRequest&, const RunSummary& s) {
  heading(out, "### 14. Descriptive Data");
  row(out, {"Covariate", "Control", "Treated"});
  row(out, {"---", "---", "---"});
  if (!s.table1_values) {
    row(out, {"Mean age at index", "NA", "NA"});
    line(out);
    return;
  }
  const auto t1 = table1(s);
  // One covariate as a row with the same statistic for both groups. The number of decimals goes
  // with the statistic: 2 for means, 4 for proportions, 0 for counts.
  auto pair_row = [&](std::string_view label, std::string_view variable, std::string_view category,
                      std::string_view statistic, int decimals) {
    row(out, {label, fixed_or_na(find_table1_value(t1, variable, category, "control", statistic), decimals),
              fixed_or_na(find_table1_value(t1, variable, category, "treated", statistic), decimals)});
  };
  pair_row("Mean age at index", "age_at_index_years", "", "mean", 2);
  pair_row("Sex category `sex_1` proportion", "sex", "sex_1", "proportion", 4);
  pair_row("Resident eligible (`yes`) proportion", "resident_eligible", "yes", "proportion", 4);
  pair_row("Missing age at index (n)", "age_at_index_years", "", "n_missing", 0);
  line(out);
  row(out, {"Categorical variable", "Category", "Control proportion", "Treated proportion"});
  row(out, {"---", "---", "---", "---"});
  for (std::string_view variable : {"sex", "region", "resident_eligible"}) {
    auto categories = sorted_table1_categories(t1, variable);
    // Limits the table to eight categories per variable; the rest are dropped without a mark in
    // the report.
    if (categories.size() > 8) categories.resize(8);
    for (const auto& category : categories) {
      row(out, {variable, category, fixed_or_na(find_table1_value(t1, variable, category, "control", "proportion"), 4),
                fixed_or_na(find_table1_value(t1, variable, category, "treated", "proportion"), 4)});
    }
  }
  line(out);
}

void write_strobe_outcome_data(std::string& out, const ReportMdRequest&, const RunSummary& s) {
  heading(out, "### 15. Outcome Data");
  row(out, {"Year", "Exposed mean cost/person", "Unexposed mean cost/person", "Difference", "Ratio"});
  row(out, {"---", "---", "---", "---", "---"});
  auto gaps = analysis_mean_cost_gap_rows(s.descriptive_gap);
  // Puts the years in ascending order for the reader. Rows of the same year keep the order they
  // have in the file.
  std::stable_sort(gaps.begin(), gaps.end(), [](const auto& a, const auto& b) { return a.year < b.year; });
  // Ends the whole item, not just this table: without mean-cost gaps the person-years and total
  // costs below are not written either.
  if (gaps.empty()) {
    row(out, {"NA", "NA", "NA", "NA", "NA"});
    line(out);
    return;
  }
  for (const auto& g : gaps) {
    row(out, {std::to_string(g.year), fixed(g.exposed_value, 2), fixed(g.unexposed_value, 2), fixed(g.diff, 2),
              fixed(g.ratio, 3)});
  }
  line(out);
  const auto years = analysis_year_persons(s.descriptive_annual);
  if (!years.empty()) {
    row(out, {"Year", "SCD person-years", "Non-SCD person-years"});
    row(out, {"---", "---", "---"});
    for (const auto& y : years) {
      row(out, {std::to_string(y.year), fixed(y.scd_person_years, 0), fixed(y.non_scd_person_years, 0)});
    }
    line(out);
  }
  // Gathers the two groups, which are separate rows in the annual table, into one line per year:
  // first is SCD, second is non-SCD. The map also puts the years in ascending order.
  std::map<std::int32_t, std::pair<double, double>> totals;
  for (const auto& r : s.descriptive_annual) {
    if (r.cohort_type != "analysis") continue;
    // Creates the year with both totals at 0 on first sight, so a year with rows of one group
    // alone shows 0.00 for the other. The assignments below replace and do not add, so there
    // should be one row per year and group; the sums over years are made in item 16.
    auto& t = totals[r.year];
    if (r.group == "scd") t.first = r.total_cost;
    if (r.group == "non_scd") t.second = r.total_cost;
  }
  if (!totals.empty()) {
    row(out, {"Year", "SCD total cost", "Non-SCD total cost", "Annual total difference"});
    row(out, {"---", "---", "---", "---"});
    for (const auto& [year, t] : totals) {
      row(out, {std::to_string(year), fixed(t.first, 2), fixed(t.second, 2), fixed(t.first - t.second, 2)});
    }
    line(out);
  }
}

// ---- items 16 and 17 --------------------------------------------------------------------------

void write_strobe_main_results(std::string& out, const ReportMdRequest& request, const RunSummary& s) {
  heading(out, "### 16. Main Results");
  row(out, {"Result", "Value"});
  row(out, {"---", "---"});
  // Sums over all years of the analysis cohort. Person-years and costs are added up first and
  // divided afterwards, so that years with more person-years weigh more than they would in an
  // average of yearly means.
  double py_scd = 0, cost_scd = 0, py_non = 0, cost_non = 0;
  // Tells "no rows of either group" from sums that happen to be 0; only the former leaves out the
  // cumulative rows.
  bool any = false;
  for (const auto& r : s.descriptive_annual) {
    if (r.cohort_type != "analysis") continue;
    if (r.group == "scd") {
      py_scd += r.person_years;
      cost_scd += r.total_cost;
      any = true;
    } else if (r.group == "non_scd") {
      py_non += r.person_years;
      cost_non += r.total_cost;
      any = true;
    }
  }
  if (any) {
    row(out, {"Cumulative SCD total cost", fixed(cost_scd, 2)});
    row(out, {"Cumulative non-SCD total cost", fixed(cost_non, 2)});
    row(out, {"Cumulative total cost difference", fixed(cost_scd - cost_non, 2)});
    // Costs of 300 against 200 give "1.500". With no cost in the comparison group the ratio is
    // undefined and prints "NaN".
    row(out,
        {"Cumulative total cost ratio", fixed(std::abs(cost_non) > kEpsilon ? cost_scd / cost_non : std::nan(""), 3)});
    // The lower bound of 1 avoids a division by zero: a group without person-years and without
    // cost shows "0.00".
    row(out, {"Mean cost per person-year (SCD)", fixed(cost_scd / std::max(py_scd, 1.0), 2)});
    row(out, {"Mean cost per person-year (non-SCD)", fixed(cost_non / std::max(py_non, 1.0), 2)});
  }
  if (const auto& fit = request.model_fit) {
    // A failure note takes precedence over the row count, as a fit can have used rows and still
    // have failed. Only without a note does a count of 0 explain why there are no estimates.
    row(out, {"Model-based adjusted estimates",
              fit->failure_note     ? fmt::format("not available ({})", *fit->failure_note)
              : fit->rows_used != 0 ? std::string("available")
                                    : std::string("not available (no usable fitted rows)")});
  }
  line(out);
  if (!s.model_fit_in_sample.empty()) {
    row(out, {"In-sample model", "RMSE", "MAE", "RMSLE", "R2", "Deviance"});
    row(out, {"---", "---", "---", "---", "---", "---"});
    for (const auto& r : s.model_fit_in_sample) {
      row(out, {r.model, fixed(r.rmse, 3), fixed(r.mae, 3), fixed(r.rmsle, 3), fixed(r.r2, 3), fixed(r.deviance, 3)});
    }
    line(out);
  }
  if (!s.model_information_criteria.empty()) {
    row(out, {"Model information criteria", "LogLik", "AIC", "BIC"});
    row(out, {"---", "---", "---", "---"});
    for (const auto& r : s.model_information_criteria) {
      row(out, {r.model, fixed(r.loglik, 3), fixed(r.aic, 3), fixed(r.bic, 3)});
    }
    line(out);
    // The note follows its table after a blank line, which makes it a paragraph of its own and not
    // a further row.
    line(out, semicontinuous_models::kInformationCriteriaNote);
    line(out);
  }
  if (!s.model_calibration.empty()) {
    row(out, {"Calibration summary", "N", "Mean observed", "Mean predicted", "Mean abs error", "Mean rel error"});
    row(out, {"---", "---", "---", "---", "---", "---"});
    for (const auto& r : s.model_calibration) {
      // Model, subgroup type and subgroup share the first cell, separated by colons, so a row can
      // be identified without extra columns.
      row(out, {fmt::format("{}:{}:{}", r.model, r.subgroup_type, r.subgroup), u(r.n), fixed(r.mean_observed, 3),
                fixed(r.mean_predicted, 3), fixed(r.mean_abs_error, 3), fixed(r.mean_rel_error, 3)});
    }
    line(out);
  }
  if (!s.mtp_summary.empty()) {
    // Figures of a chain that did not converge, or no figures at all, never stand without why.
    const auto status = s.mtp_summary.find("status");
    // Only "success" counts as converged. Any other status, or none, gets an explanation before
    // the figures: the first text for "not_converged", the second for everything else.
    const bool converged = status != s.mtp_summary.end() && ascii_iequals(status->second, "success");
    if (!converged) {
      line(out, status != s.mtp_summary.end() && ascii_iequals(status->second, "not_converged")
                    ? "The Bayesian two-part (MTP) chain did not converge in any attempt: the MTP figures below "
                      "are not reliable and no result rests on them."
                    : "The Bayesian two-part (MTP) model gave no posterior: every attempt failed.");
      line(out);
      // The same attempts are listed in item 12; they are repeated here so that the reasons stand
      // next to the results they qualify.
      if (!s.mtp_attempt_failures.empty()) {
        row(out, {"MTP attempt", "Reason"});
        row(out, {"---", "---"});
        for (const auto& [attempt, reason] : s.mtp_attempt_failures) row(out, {attempt, reason});
        line(out);
      }
    }
    row(out, {"MTP summary metric", "Value"});
    row(out, {"---", "---"});
    // A fixed list and not a walk over the map, so that the status and convergence come first and
    // not in alphabetical order. A metric the summary lacks is skipped, and a new metric appears
    // in the report only once its key is added here.
    for (const char* metric : {"status",
                               "convergence",
                               "attempt_label",
                               "rows_used_for_mtp",
                               "feature_count_for_mtp",
                               "zero_share_for_mtp",
                               "iterations_completed",
                               "retained_draws",
                               "posterior_draws",
                               "ppc_observed_zero_rate",
                               "ppc_predicted_zero_rate_mean",
                               "ppc_observed_mean",
                               "ppc_predicted_mean",
                               "ppc_brier_mean",
                               "acceptance_alpha",
                               "acceptance_beta",
                               "acceptance_random_effects",
                               "acceptance_kappa",
                               "acceptance_omega_sq",
                               "error"}) {
      if (auto it = s.mtp_summary.find(metric); it != s.mtp_summary.end()) row(out, {metric, it->second});
    }
    line(out);
  }
  if (!s.mtp_posterior_params.empty()) {
    row(out, {"MTP posterior parameter", "Mean", "SD", "q2.5", "q50", "q97.5"});
    row(out, {"---", "---", "---", "---", "---", "---"});
    // Shows the first twelve parameters in the order of the list, without ranking them.
    for (std::size_t i = 0; i < s.mtp_posterior_params.size() && i < 12; ++i) {
      const auto& r = s.mtp_posterior_params[i];
      row(out,
          {r.parameter, fixed(r.mean, 4), fixed(r.std_dev, 4), fixed(r.q025, 4), fixed(r.q50, 4), fixed(r.q975, 4)});
    }
    line(out);
  }
  if (!s.mtp_calibration_bins.empty()) {
    row(out, {"MTP PPC calibration bins", "Lower", "Upper", "Count", "Mean predicted p", "Observed positive rate"});
    row(out, {"---", "---", "---", "---", "---", "---"});
    // Stops after ten bins, so a calibration with more bins is shown only in part.
    for (std::size_t i = 0; i < s.mtp_calibration_bins.size() && i < 10; ++i) {
      const auto& r = s.mtp_calibration_bins[i];
      row(out, {u(r.bin_index), fixed(r.lower, 2), fixed(r.upper, 2), u(r.count),
                fixed(r.mean_predicted_probability, 4), fixed(r.observed_positive_rate, 4)});
    }
    line(out);
  }
  // The tables were laid out as text by the step that wrote them; the code fence keeps their
  // spacing and stops Markdown from interpreting them. Trimming removes blank lines next to the
  // fence.
  if (s.model_fit_tables_md) {
    heading(out, "#### Cost-model comparison tables (semicontinuous models)");
    line(out, "```text");
    line(out, platform::text::trim(*s.model_fit_tables_md));
    line(out, "```");
    line(out);
  }
}

void write_strobe_other_analyses(std::string& out, const ReportMdRequest&, const RunSummary& s) {
  heading(out, "### 17. Other Analyses");
  row(out, {"Analysis Output", "Rows"});
  row(out, {"---", "---"});
  // The labels come out in alphabetical order, since the counts are held in a map.
  for (const auto& [label, count] : s.descriptive_row_counts) row(out, {label, u(count)});
  line(out);
  row(out, {"Latest-year component gap (analysis cohort)", "Exposed total", "Unexposed total", "Difference", "Ratio"});
  row(out, {"---", "---", "---", "---", "---"});
  // Two passes: the first finds the latest year among the rows of the analysis cohort, the second
  // collects the rows of that year. Rows of other cohorts must not decide the year, or the second
  // pass could find nothing.
  std::optional<std::int32_t> latest;
  for (const auto& r : s.descriptive_component_gap) {
    if (r.cohort_type == "analysis" && (!latest || r.year > *latest)) latest = r.year;
  }
  if (!latest) {
    row(out, {"NA", "NA", "NA", "NA", "NA"});
  } else {
    std::vector<DescriptiveComponentGapCsvRow> rows;
    for (const auto& r : s.descriptive_component_gap) {
      if (r.cohort_type == "analysis" && r.year == *latest) rows.push_back(r);
    }
    // Orders by the signed difference, so the components that cost the exposed more come first:
    // 50, 10, -400. Only five are printed, so a large negative gap shows only when there are few
    // components.
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.diff > b.diff; });
    for (std::size_t i = 0; i < rows.size() && i < 5; ++i) {
      const auto& r = rows[i];
      row(out,
          {r.component, fixed(r.exposed_total, 2), fixed(r.unexposed_total, 2), fixed(r.diff, 2), fixed(r.ratio, 3)});
    }
  }
  line(out);
  if (!s.model_fit_cv_ranking.empty()) {
    row(out, {"Top CV-ranked model candidates", "RMSE", "MAE", "RMSLE", "R2"});
    row(out, {"---", "---", "---", "---", "---"});
    // Takes the front of the list as the best, so this table is right only if the ranking was read
    // in with the best model first; nothing here sorts it.
    for (std::size_t i = 0; i < s.model_fit_cv_ranking.size() && i < 3; ++i) {
      const auto& r = s.model_fit_cv_ranking[i];
      row(out, {r.model, fixed(r.rmse, 3), fixed(r.mae, 3), fixed(r.rmsle, 3), fixed(r.r2, 3)});
    }
    line(out);
  }
}

// Writes the items in the order of their STROBE numbers. The writers neither change the request or
// summary nor read what is already in the string, so an item can be added or moved without
// touching the others.
void write_strobe_section(std::string& out, const ReportMdRequest& request, const RunSummary& summary) {
  heading(out, "## STROBE Items 5-17 (Run-Derived)");
  write_strobe_setting(out, request, summary);
  write_strobe_participants(out, request, summary);
  write_strobe_variables(out, request, summary);
  write_strobe_data_sources(out, request, summary);
  write_strobe_bias(out, request, summary);
  write_strobe_study_size(out, request, summary);
  write_strobe_quantitative_variables(out, request, summary);
  write_strobe_statistical_methods(out, request, summary);
  write_strobe_participant_flow(out, request, summary);
  write_strobe_descriptive_data(out, request, summary);
  write_strobe_outcome_data(out, request, summary);
  write_strobe_main_results(out, request, summary);
  write_strobe_other_analyses(out, request, summary);
}

}  // namespace pipeline_runner::run_report
