#pragma once
// The audit of the costs the released tables show, taken together, beside the audit of the counts
// (count_masking.hpp). The tables that count person-years show their costs as figures over the
// person-years' cross (cross.hpp, MoneyCross): each cell's cost an unknown of at least 0, each shown
// total, difference, ratio, share and mean a linear relation among them (a mean over the count it
// divides by as the audit of the counts leaves a reader to know it). A cost that a table masks over
// 1 to the threshold of persons (a row's total over few persons with a cost, the full cohort's
// cost less the analysis cohort's over few persons, a component's or a model subgroup's cost over
// few person-years) must keep a range, from everything the release shows, that reaches 10 % below
// and 10 % above its value, the protection level common for tables of magnitudes. Where it does not,
// further figures are masked, a row at a time, the smallest cost first; a cost no masking protects
// holds back whole the tables whose shown figures hold it.
#include "pipeline_runner/release/count_masking.hpp"
#include "pipeline_runner/release/stage_tables.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pipeline_runner {

// How far below and above its value a masked cost over few persons must be able to lie.
inline constexpr double kCostProtection = 0.10;

// What the released costs tell of the counts their means divide by, for the audit of the counts: a
// mean shown without its own total (a model subgroup's, a cost component's) gives the count from
// the total the other tables hold, count = total / mean within their digits. By scope cross, the
// intervals that adds; a reader who knows of a count only what the tables show (before any
// masking of the counts' audit) is taken to know this.
std::vector<std::vector<CountCross::Interval>> counts_from_costs(std::vector<StageTable>& tables,
                                                                 std::span<const ScopeCross> crosses);

// What the reasons call a masked cost of a route over `persons`: "a cost total over 5 persons".
std::string cost_phrase(std::string_view route, double persons);

class MoneyAudit {
 public:
  // `released`: by table, whether a reader of the release sees it (as the audit of the counts left
  // the release); `counts` answers what a reader knows of a count a mean divides by.
  MoneyAudit(std::vector<StageTable>& tables, std::span<const ScopeCross> crosses, CountMasking& counts,
             std::vector<bool> released, std::uint64_t min_cell);

  // Masks until every masked cost over few persons keeps its range; what it found, and by table
  // the reasons for the figures it masked.
  std::vector<AuditedCost> run();
  const std::map<std::size_t, std::vector<std::string>>& reasons() const { return reasons_; }

  // After run(): a mean shown without its own total, whose count no released table shows, gives
  // that count from the total the other tables hold. The audit of the counts took the interval
  // `assumed` (counts_from_costs, before any masking); where the release as it now stands puts the
  // count in a narrower one, or the solver gives no answer, the mean is masked in every place.
  void mask_means_of_counts_not_shown(std::span<const std::vector<CountCross::Interval>> assumed);
  // After run(): the tables that reach the release with a cost figure the audit does not relate to
  // the others (a figure it cannot place on the cross, of a table whose costs do not fit it or that
  // the solver gave no answer on, or of no cross at all), each with the reason that sends it to
  // review whole.
  std::map<std::size_t, std::string> unrelated_figures() const;
  // By table, whether a reader of the release sees it, after run() held tables back.
  const std::vector<bool>& released() const { return released_; }

 private:
  void audit_scope(std::size_t cross, std::vector<AuditedCost>& out);

  std::vector<StageTable>& tables_;
  std::span<const ScopeCross> crosses_;
  CountMasking& counts_;
  std::vector<bool> released_;
  std::uint64_t min_cell_;
  std::map<std::size_t, std::vector<std::string>> reasons_;
};

}  // namespace pipeline_runner
