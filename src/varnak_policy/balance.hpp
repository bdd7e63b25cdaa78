#pragma once
// Covariate balance of exposed persons and their comparison persons, before and after matching:
// the standardized mean difference for numeric covariates and the largest difference in
// category shares for categorical ones. Works on any record type through accessors.
#include "cohort_matching/types.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace varnak_policy {

using cohort_matching::TextSet;

struct CovariateBalance {
  std::string covariate;
  std::string kind;  // "numeric" or "categorical_max_abs_diff"
  double before = 0.0;
  double after = 0.0;
  bool operator==(const CovariateBalance&) const = default;
};

template <class Record>
struct NumericCovariate {
  std::string name;
  std::function<std::optional<double>(const Record&)> value;  // absent: a missing value
};

template <class Record>
struct CategoricalCovariate {
  std::string name;
  std::function<std::string_view(const Record&)> label;
};

// (mean x − mean y) / sqrt of the mean of the two sample variances; 0.0 when a list is empty or
// the pooled variance is 0 or not finite. Sums run in list order.
double standardized_mean_difference(std::span<const double> x, std::span<const double> y);

// The largest |share in a − share in b| over every label of either list; 0.0 for two empty lists.
double categorical_share_max_abs_diff(std::span<const std::string_view> a, std::span<const std::string_view> b);

// One row per numeric covariate, then one per categorical covariate, comparing before group 1
// with before group 2 and after group 1 with after group 2.
template <class Record>
std::vector<CovariateBalance> summarize_covariate_balance(std::span<const Record* const> before_exposed,
                                                          std::span<const Record* const> before_others,
                                                          std::span<const Record* const> after_anchors,
                                                          std::span<const Record* const> after_controls,
                                                          std::span<const NumericCovariate<Record>> numeric,
                                                          std::span<const CategoricalCovariate<Record>> categorical) {
  std::vector<CovariateBalance> rows;
  // One row: the statistic of the two before groups and of the two after groups.
  auto add_row = [&](const std::string& name, const char* kind, auto&& collect, auto&& statistic, auto& a, auto& b) {
    CovariateBalance row{name, kind, 0.0, 0.0};
    collect(before_exposed, a);
    collect(before_others, b);
    row.before = statistic(a, b);
    collect(after_anchors, a);
    collect(after_controls, b);
    row.after = statistic(a, b);
    rows.push_back(std::move(row));
  };
  std::vector<double> x, y;
  for (const auto& c : numeric) {
    auto values = [&](std::span<const Record* const> group, std::vector<double>& out) {
      out.clear();
      for (const Record* r : group) {
        if (auto v = c.value(*r)) out.push_back(*v);
      }
    };
    add_row(c.name, "numeric", values, standardized_mean_difference, x, y);
  }
  std::vector<std::string_view> a, b;
  for (const auto& c : categorical) {
    auto labels = [&](std::span<const Record* const> group, std::vector<std::string_view>& out) {
      out.clear();
      out.reserve(group.size());
      for (const Record* r : group) out.push_back(c.label(*r));
    };
    add_row(c.name, "categorical_max_abs_diff", labels, categorical_share_max_abs_diff, a, b);
  }
  return rows;
}

// Which records are the anchors and which the controls of one pair set.
template <class Record>
struct PairSetMembers {
  std::function<bool(const Record&)> is_anchor;
  std::function<bool(const Record&)> is_control;
};

// `compute_match_balance` for several pair sets at once, one row list per set. The before half
// (the exposed list against every record that is not an exposed key) does not depend on the
// pairs and is computed once. Groups keep the order of their source list.
template <class Record, class IsExposedKey>
std::vector<std::vector<CovariateBalance>> balance_of_pair_sets(
    std::span<const Record> records, std::span<const Record* const> exposed, IsExposedKey&& is_exposed_key,
    std::span<const PairSetMembers<Record>> sets, std::span<const NumericCovariate<Record>> numeric,
    std::span<const CategoricalCovariate<Record>> categorical) {
  std::vector<const Record*> others;
  others.reserve(records.size());
  for (const Record& r : records) {
    if (!is_exposed_key(r)) others.push_back(&r);
  }
  const auto before = summarize_covariate_balance<Record>(exposed, others, {}, {}, numeric, categorical);
  others = {};
  std::vector<std::vector<CovariateBalance>> out;
  std::vector<const Record*> anchors, controls;
  for (const auto& set : sets) {
    anchors.clear();
    controls.clear();
    for (const Record& r : records) {
      if (set.is_anchor(r)) anchors.push_back(&r);
      if (set.is_control(r)) controls.push_back(&r);
    }
    auto rows = summarize_covariate_balance<Record>({}, {}, anchors, controls, numeric, categorical);
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i].before = before[i].before;
    out.push_back(std::move(rows));
  }
  return out;
}

// Before: the exposed list against every record whose key is not an exposed key. After: the
// records with an anchor key against those with a control key (a record with both keys is in
// both groups). Keys are compared as exact bytes. Never fails.
template <class Record, class KeyOf>
std::vector<CovariateBalance> compute_match_balance(std::span<const Record> records,
                                                    std::span<const Record* const> exposed, const TextSet& anchor_keys,
                                                    const TextSet& control_keys, KeyOf&& key,
                                                    std::span<const NumericCovariate<Record>> numeric,
                                                    std::span<const CategoricalCovariate<Record>> categorical) {
  TextSet exposed_keys;
  exposed_keys.reserve(exposed.size());
  for (const Record* r : exposed) exposed_keys.emplace(key(*r));
  const PairSetMembers<Record> members{
      [&](const Record& r) { return anchor_keys.contains(std::string_view(key(r))); },
      [&](const Record& r) { return control_keys.contains(std::string_view(key(r))); }};
  auto rows = balance_of_pair_sets<Record>(
      records, exposed, [&](const Record& r) { return exposed_keys.contains(std::string_view(key(r))); },
      std::span(&members, 1), numeric, categorical);
  return std::move(rows.front());
}

}  // namespace varnak_policy
