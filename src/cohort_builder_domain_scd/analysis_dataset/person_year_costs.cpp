#include "cohort_builder_domain_scd/analysis_dataset/person_year_costs.hpp"

#include <algorithm>

#include "cohort_builder_domain_scd/analysis_dataset/measure_index.hpp"

namespace cohort_builder_domain_scd {

PersonYearRows::PersonYearRows(const AnalysisDataset& dataset, PersonYearMetrics metrics)
    : dataset_(&dataset), at_risk_zeros_(metrics == PersonYearMetrics::costs) {
  const ComponentPanel& panel = dataset.panel();
  const MeasureIndex measures(panel);
  column_of_measure_.assign(measures.size(), AnalysisDataset::npos);
  if (dataset.empty()) return;

  // The columns of the measures that have rows. Two measures may give one name ("a_b" + "c" and
  // "a" + "b_c"): they share the column, as cells are keyed by name.
  std::vector<std::pair<std::string, std::uint32_t>> named;
  for (const auto& [component, metric] : dataset.measures()) {
    const std::string_view metric_text = panel.metrics().text(metric);
    if (metrics == PersonYearMetrics::costs && !is_cost_metric(metric_text)) continue;
    std::string name(panel.components().text(component));
    name += '_';
    name += metric_text;
    named.emplace_back(std::move(name), measures.of_keys(component, metric));
  }
  std::sort(named.begin(), named.end());
  for (const auto& [name, measure] : named) {
    if (columns_.empty() || columns_.back() != name) columns_.push_back(name);
    column_of_measure_[measure] = static_cast<std::uint32_t>(columns_.size() - 1);
  }
  words_ = (columns_.size() + 63) / 64;
  if (columns_.empty()) return;

  // Persons in key order: the group, index person and person ids of all of a person's rows are
  // its person_id, so the key order is the person_id's byte order, then exposure group, then year.
  // The model-ready table also holds every person-year at risk without a cost row, so every
  // person of the cohort may have rows.
  const auto cohort = dataset.cohort();
  for (std::uint32_t slot = 0; slot < dataset.person_count(); ++slot) {
    if (at_risk_zeros_ || !dataset.panel_rows(slot).empty()) persons_.push_back(slot);
  }
  std::sort(persons_.begin(), persons_.end(), [&](std::uint32_t a, std::uint32_t b) {
    return std::string_view(cohort[dataset.registered_row(a)].person_id) <
           std::string_view(cohort[dataset.registered_row(b)].person_id);
  });
}

void PersonYearRows::load_person(std::uint32_t slot) {
  const AnalysisDataset& d = *dataset_;
  const ComponentPanel& panel = d.panel();
  const MeasureIndex measures(panel);
  const auto cohort = d.cohort();
  const std::size_t columns = columns_.size();
  local_.clear();
  cells_.clear();
  present_.clear();
  slot_ = slot;
  // The person's analysis rows come in the dataset's row order: panel order, then entries.
  for (std::uint32_t i : d.panel_rows(slot)) {
    const std::uint32_t column = column_of_measure_[measures.of_row(i)];
    if (column == AnalysisDataset::npos) continue;
    const std::int32_t year = panel.year(i);
    d.join(slot, year, [&](std::uint32_t c) {
      const bool exposed = cohort[c].exposed;
      auto it = std::find_if(local_.begin(), local_.end(),
                             [&](const Local& l) { return l.exposed == exposed && l.year == year; });
      if (it == local_.end()) {
        it = local_.insert(local_.end(), Local{exposed, year, c});
        cells_.resize(cells_.size() + columns, 0.0);
        present_.resize(present_.size() + words_, 0);
      }
      const auto k = static_cast<std::size_t>(it - local_.begin());
      cells_[k * columns + column] += panel.value(i);
      present_[k * words_ + column / 64] |= std::uint64_t{1} << (column % 64);
    });
  }
  if (at_risk_zeros_) {
    // A year of follow-up without a cost row costs 0: a row whose every cell holds 0 (so its total
    // is 0 as well).
    d.for_each_group_year_at_risk(slot, [&](bool exposed, std::int32_t year, std::uint32_t c) {
      const bool held = std::any_of(local_.begin(), local_.end(),
                                    [&](const Local& l) { return l.exposed == exposed && l.year == year; });
      if (held) return;
      local_.push_back(Local{exposed, year, c});
      cells_.resize(cells_.size() + columns, 0.0);
      present_.resize(present_.size() + words_, 0);
      for (std::size_t column = 0; column < columns; ++column)
        present_[present_.size() - words_ + column / 64] |= std::uint64_t{1} << (column % 64);
    });
  }
  order_.resize(local_.size());
  for (std::uint32_t k = 0; k < order_.size(); ++k) order_[k] = k;
  // "exposed" sorts before "unexposed".
  std::sort(order_.begin(), order_.end(), [&](std::uint32_t a, std::uint32_t b) {
    if (local_[a].exposed != local_[b].exposed) return local_[a].exposed;
    return local_[a].year < local_[b].year;
  });
  next_local_ = 0;
}

bool PersonYearRows::next(PersonYearCostRowView& row) {
  while (next_local_ >= order_.size()) {
    if (next_person_ >= persons_.size()) return false;
    load_person(persons_[next_person_++]);
  }
  const std::uint32_t k = order_[next_local_++];
  const Local& l = local_[k];
  const auto cohort = dataset_->cohort();
  const std::size_t columns = columns_.size();
  row.context = &cohort[l.context_row];
  row.person = &cohort[dataset_->registered_row(slot_)];
  row.exposure_group = cohort_builder_domain::exposure_group_text(l.exposed);
  row.year = l.year;
  row.costs = std::span<const double>(cells_.data() + k * columns, columns);
  row.present = std::span<const std::uint64_t>(present_.data() + k * words_, words_);
  return true;
}

namespace {

PersonYearCostTable drain(const AnalysisDataset& dataset, PersonYearMetrics metrics) {
  PersonYearRows rows(dataset, metrics);
  PersonYearCostTable table(rows.cost_columns(), dataset.cohort());
  PersonYearCostRowView row;
  while (rows.next(row)) {
    table.push_row(static_cast<std::uint32_t>(row.context - dataset.cohort().data()),
                   static_cast<std::uint32_t>(row.person - dataset.cohort().data()),
                   row.exposure_group == cohort_builder_domain::kExposedGroup, row.year);
    for (std::size_t c = 0; c < row.costs.size(); ++c) {
      if (row.has_cost(c)) table.add_cost(c, row.costs[c]);
    }
  }
  return table;
}

}  // namespace

PersonYearCostTable build_wide_analysis_rows(const AnalysisDataset& dataset) {
  return drain(dataset, PersonYearMetrics::all);
}

std::optional<PersonYearCostTable> build_model_ready_costs(const AnalysisDataset& dataset) {
  PersonYearCostTable table = drain(dataset, PersonYearMetrics::costs);
  if (table.empty()) return std::nullopt;
  return table;
}

}  // namespace cohort_builder_domain_scd
