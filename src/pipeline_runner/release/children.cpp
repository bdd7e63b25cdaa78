/*
 * Turns the release tables that count children into one cross-classification, so that counts shown
 * in different tables can be related to each other. Each known table is first read into counts and
 * zeros, each stated as a set of statuses, tier, ratio or stratum. Once the tables are all read, a
 * cross is laid out from the ratios and strata they named, and each description becomes a list of
 * cell indices. The links whose counts fit the cross are kept and the rest set apart. Last, small
 * differences between kept counts that no linked place shows are added as implied counts.
 */
#include "pipeline_runner/release/children.hpp"

#include "artifact_registry/artifact_names.hpp"

#include <algorithm>
#include <charconv>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace pipeline_runner {

namespace {

namespace names = artifact_registry::names;

// A child's status: matched; unmatched eligible (no eligible control, or fewer than the smallest
// ratio); in the cohort but not eligible for matching; outside the cohort.
constexpr std::string_view kMatched = "matched";
constexpr std::string_view kNoControls = "no_controls";
constexpr std::string_view kTooFew = "too_few";
constexpr std::string_view kNotEligible = "not_eligible";
constexpr std::string_view kOutside = "outside";
// The order here is also the satellite's layout: a status's position in this array is the leading
// digit of its cells' index, so reordering it moves cells, and a status added here lengthens the
// satellite by one block.
constexpr std::string_view kEligible[] = {kMatched, kNoControls, kTooFew};
constexpr std::string_view kMatchedOnly[] = {kMatched};
constexpr std::string_view kNoControlsOnly[] = {kNoControls};
constexpr std::string_view kTooFewOnly[] = {kTooFew};
constexpr std::string_view kUnmatched[] = {kNoControls, kTooFew};
// The exposed children of the cohort that the matching left unmatched, whatever the reason.
constexpr std::string_view kUnmatchedInCohort[] = {kNoControls, kTooFew, kNotEligible};
// Compared in child_cross with the cells left by a subtraction, to choose the route of an implied
// count; for instance the SCD persons less the eligible children leave exactly these two statuses.
constexpr std::string_view kLeftOut[] = {kNotEligible, kOutside};
constexpr std::string_view kNotEligibleOnly[] = {kNotEligible};
constexpr std::string_view kEveryStatus[] = {kMatched, kNoControls, kTooFew, kNotEligible, kOutside};
// The order fixes the root's layout, municipality cells first. Cross::root_cells counts two tiers
// by a literal 2, so a tier added here needs that changed too, or the satellite's cells would
// overlap the root's.
constexpr std::string_view kTiers[] = {"municipality", "region_fallback"};
// The ratios the implementation table always lists.
constexpr std::uint64_t kListedRatios[] = {1, 2, 3, 4};

// The groups of counts that are linked to the cross, or left apart, together.
constexpr std::string_view kMatching = "matching";
constexpr std::string_view kEpisodes = "matched episodes";
constexpr std::string_view kStrata = "outcome strata";
constexpr std::string_view kScdPersons = "SCD persons";
constexpr std::string_view kUnmatchedGroup = "Table S3's groups";

// The children a count counts: of these statuses (all when empty), tier and ratio (any when
// unset), in a stratum (the satellite's cells, when set), and with `pairs` each child once per
// control.
struct Of {
  explicit Of(std::span<const std::string_view> s, std::string_view t = {}, std::optional<std::uint64_t> r = {},
              bool p = false)
      : statuses(s), tier(t), ratio(r), pairs(p) {}
  // A view, not a copy: the array must outlive the Of. The readers pass the namespace's constant
  // arrays, so that stored readings stay valid; a local array is good only for a call that ends
  // before it does, as in Cross::root_of.
  std::span<const std::string_view> statuses;
  std::string_view tier;
  std::optional<std::uint64_t> ratio;
  bool pairs = false;
  // When set, Cross::sum answers from the satellite and looks at the statuses alone: tier, ratio
  // and pairs are then not consulted.
  std::optional<std::vector<std::string>> stratum;  // a value per stratum field
};

// One table cell together with the children it counts. The link names the group it stands or falls
// with: if that group does not fit the cross, its readings are dropped together.
struct Reading {
  std::size_t table = 0;
  std::size_t cell = 0;
  Of of;
  std::string_view link;
};

// A set of children a table shows to be empty without a cell saying so, from a note on the
// smallest ratio or from a stratum that is not listed. It has a table but no cell.
struct ZeroOf {
  std::size_t table = 0;
  Of of;
  std::string_view link;
};

// "sex=female|municipality=461": the fields and values of an outcome stratum.
std::vector<std::pair<std::string, std::string>> stratum_of(std::string_view key) {
  // Each round cuts one field=value pair at the next bar. The split is at the first equals sign,
  // so a value may itself contain one. A pair without any makes the whole key refused with an
  // empty result, which read_outcomes takes as a row to skip; a partly read stratum would be
  // matched to the wrong fields.
  std::vector<std::pair<std::string, std::string>> out;
  while (!key.empty()) {
    const std::size_t bar = std::min(key.find('|'), key.size());
    const std::string_view pair = key.substr(0, bar);
    const std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos) return {};
    out.emplace_back(pair.substr(0, eq), pair.substr(eq + 1));
    key = bar < key.size() ? key.substr(bar + 1) : std::string_view();
  }
  return out;
}

// The whole text must be digits: from_chars stops at the first other character, so comparing its
// end with the text's end refuses "3a". Empty text, a sign, a leading space and a number too large
// for 64 bits give none as well.
std::optional<std::uint64_t> whole_number(std::string_view text) {
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// The smallest ratio a note names: "fewer eligible controls (1) than the smallest ratio (2)".
std::optional<std::uint64_t> smallest_ratio_noted(std::string_view note) {
  constexpr std::string_view kSmallest = "than the smallest ratio (";
  const std::size_t at = note.find(kSmallest);
  if (at == std::string_view::npos) return std::nullopt;
  // From "than the smallest ratio (2)" this keeps "2)", and the cut at the closing bracket leaves
  // "2".
  const std::string_view rest = note.substr(at + kSmallest.size());
  return whole_number(rest.substr(0, rest.find(')')));
}

// Numbers the cells and translates an Of into the cells it sums. The root comes first: a cell for
// each tier and ratio, then four for the unmatched statuses. The satellite follows, splitting the
// eligible children by status and stratum. With ratios 1 to 4 the root is cells 0 to 11:
// municipality 0 to 3, region fallback 4 to 7, then no_controls 8, too_few 9, not_eligible 10 and
// outside 11. The numbering depends on the ratios and strata, so both must be final before an
// index is taken.
class Cross {
 public:
  // The root's cells: every matched child's tier and ratio, then the other statuses.
  explicit Cross(std::set<std::uint64_t> ratios) : ratios_(std::move(ratios)) {}

  void set_strata(std::vector<std::string> fields, std::vector<std::vector<std::string>> values) {
    strata_fields_ = std::move(fields);
    strata_values_ = std::move(values);
  }
  std::size_t root_cells() const { return 2 * ratios_.size() + 4; }
  // Two sexes and three municipalities give 3 x 2 x 3 = 18 cells, after 12 root cells when the
  // ratios are 1 to 4. Without strata there is no satellite, rather than three cells of an empty
  // product.
  std::size_t satellite_cells() const {
    if (strata_fields_.empty()) return 0;
    std::size_t n = std::size(kEligible);
    for (const auto& v : strata_values_) n *= v.size();
    return n;
  }
  std::size_t cells() const { return root_cells() + satellite_cells(); }

  // The cells a count sums; none when it names a value the cross does not hold.
  std::optional<std::vector<std::size_t>> sum(const Of& of) const {
    std::vector<std::size_t> out;
    if (of.stratum) {
      // The stratum's values are positional, in the order of the strata fields, so a different
      // number of them cannot be placed.
      if (of.stratum->size() != strata_fields_.size() || strata_fields_.empty()) return std::nullopt;
      std::vector<std::size_t> digit;
      for (std::size_t f = 0; f < strata_fields_.size(); ++f) {
        const auto at = std::ranges::find(strata_values_[f], (*of.stratum)[f]);
        if (at == strata_values_[f].end()) return std::nullopt;
        digit.push_back(static_cast<std::size_t>(at - strata_values_[f].begin()));
      }
      for (std::size_t s = 0; s < std::size(kEligible); ++s) {
        if (!takes(of, kEligible[s])) continue;
        std::size_t k = s;
        // The digits are read as a mixed-radix number with the status leading and the last field
        // fastest, the order satellite_of relies on. With two sexes and three municipalities, the
        // second sex and third municipality give (0 x 2 + 1) x 3 + 2 = 5 for matched, 11 for
        // no_controls and 17 for too_few, each then moved past the root.
        for (std::size_t f = 0; f < digit.size(); ++f) k = k * strata_values_[f].size() + digit[f];
        out.push_back(root_cells() + k);
      }
      return out;
    }
    // A ratio the cross has no cells for gives none rather than an empty sum, since an empty sum
    // would read as a count of nobody.
    if (of.ratio && !ratios_.contains(*of.ratio)) return std::nullopt;
    std::size_t k = 0;
    for (std::string_view tier : kTiers) {
      for (std::uint64_t ratio : ratios_) {
        const bool in =
            takes(of, kMatched) && (of.tier.empty() || of.tier == tier) && (!of.ratio || *of.ratio == ratio);
        // A child matched 1:3 has three controls, so a count of pairs lists its cell three times:
        // repetition in the list is the coefficient. Counts of children list a cell once.
        for (std::uint64_t i = 0; in && i < (of.pairs ? ratio : 1); ++i) out.push_back(k);
        ++k;
      }
    }
    for (std::string_view status : {kNoControls, kTooFew, kNotEligible, kOutside}) {
      // Only a matched child has a tier, a ratio and controls.
      if (takes(of, status) && of.tier.empty() && !of.ratio && !of.pairs) out.push_back(k);
      // Moves on whether or not the status was taken, as does the step in the loop above: the
      // index must follow the layout, not the selection.
      ++k;
    }
    return out;
  }
  // The root's cells of one status, and the satellite's.
  std::vector<std::size_t> root_of(std::string_view status) const {
    const std::string_view one[] = {status};
    // Without a ratio or a stratum, sum has no path that returns none, so the result can be
    // dereferenced directly.
    return *sum(Of{one});
  }
  std::vector<std::size_t> satellite_of(std::string_view status) const {
    std::vector<std::size_t> out;
    const std::size_t per_status = satellite_cells() / std::size(kEligible);
    // The status must be one of kEligible. For another one the search would give the position past
    // the end, and the cells returned would lie beyond the cross.
    const auto s = static_cast<std::size_t>(std::ranges::find(kEligible, status) - std::begin(kEligible));
    for (std::size_t k = 0; k < per_status; ++k) out.push_back(root_cells() + s * per_status + k);
    return out;
  }
  // Every combination of the strata fields' values, the last field changing fastest.
  std::vector<std::vector<std::string>> strata() const {
    std::vector<std::vector<std::string>> out;
    if (strata_fields_.empty()) return out;
    std::vector<std::size_t> digit(strata_fields_.size(), 0);
    for (bool more = true; more;) {
      auto& row = out.emplace_back();
      for (std::size_t f = 0; f < digit.size(); ++f) row.push_back(strata_values_[f][digit[f]]);
      more = false;
      // Counts up like an odometer: the last digit is raised, and one that passes its field's last
      // value returns to 0 and carries to the field before. When the first field wraps too,
      // nothing sets `more` and the listing ends. Each field needs at least one value, which
      // read_outcomes ensures by storing the values of the row that names the fields.
      for (std::size_t f = digit.size(); f-- > 0;) {
        if (++digit[f] < strata_values_[f].size()) {
          more = true;
          break;
        }
        digit[f] = 0;
      }
    }
    return out;
  }

 private:
  static bool takes(const Of& of, std::string_view status) {
    // An empty list of statuses takes every status, so it is not a way to say that a count takes
    // none.
    return of.statuses.empty() || std::ranges::find(of.statuses, status) != of.statuses.end();
  }

  std::set<std::uint64_t> ratios_;
  std::vector<std::string> strata_fields_;
  std::vector<std::vector<std::string>> strata_values_;
};

// What each table counts.
struct Readings {
  std::vector<Reading> counts;
  std::vector<ZeroOf> zeros;
  // Starts from the listed ratios and grows with those the tables name. Each further ratio adds
  // two root cells, one per tier.
  std::set<std::uint64_t> ratios{std::begin(kListedRatios), std::end(kListedRatios)};
  std::vector<std::string> strata_fields;
  // A set per field, in the order of strata_fields. The sets being sorted, a value's digit in the
  // cross does not depend on the order of the table's rows.
  std::vector<std::set<std::string>> strata_values;
  std::set<std::vector<std::string>> strata_listed;
  std::optional<std::size_t> strata_table;
};

void note_smallest_ratio(Readings& out, std::size_t table, std::string_view note) {
  const auto smallest = smallest_ratio_noted(note);
  if (!smallest) return;
  // A smallest ratio of 3 means no child was matched 1:1 or 1:2, so two zeros are noted. One for a
  // ratio the cross turns out not to hold is dropped later in child_cross, where its sum is none.
  for (std::uint64_t r = 1; r < *smallest; ++r) out.zeros.push_back({table, Of{kMatchedOnly, {}, r}, kMatching});
}

void read_flow(std::size_t t, DeclaredScreen& s, Readings& out) {
  // The matched children and their controls appear twice, under different links: if the episodes'
  // counts do not fit the cross, they can be left apart without losing the matching's own.
  static const std::map<std::string_view, std::pair<Of, std::string_view>> kSteps = {
      {"eligible_exposed_children", {Of{kEligible}, kMatching}},
      {"matched_exposed_children", {Of{kMatchedOnly}, kMatching}},
      {"unmatched_exposed_children", {Of{kUnmatched}, kMatching}},
      {"matched_controls_selected", {Of{kMatchedOnly, {}, {}, true}, kMatching}},
      {"municipality_tier_matched_exposed", {Of{kMatchedOnly, kTiers[0]}, kMatching}},
      {"region_fallback_matched_exposed", {Of{kMatchedOnly, kTiers[1]}, kMatching}},
      {"matched_index_episodes_exposed", {Of{kMatchedOnly}, kEpisodes}},
      {"matched_index_episodes_unexposed", {Of{kMatchedOnly, {}, {}, true}, kEpisodes}},
  };
  for (std::size_t row = 0; row < s.rows(); ++row) {
    // Read before the step is looked up, so that a note counts even on a row whose step is unknown
    // or has no count cell.
    note_smallest_ratio(out, t, s.label_in(row, "note"));
    const auto step = kSteps.find(s.label_in(row, "step"));
    const auto cell = s.cell_in(row, "count");
    if (step != kSteps.end() && cell) out.counts.push_back({t, *cell, step->second.first, step->second.second});
  }
}

void read_implementation(std::size_t t, DeclaredScreen& s, Readings& out) {
  static const std::map<std::string_view, Of> kMetrics = {
      {"Eligible exposed children", Of{kEligible}},
      {"Matched exposed (any ratio)", Of{kMatchedOnly}},
      {"Unmatched exposed", Of{kUnmatched}},
      {"Unmatched: no eligible controls", Of{kNoControlsOnly}},
      {"Unmatched: fewer eligible controls than the smallest ratio", Of{kTooFewOnly}},
      {"Total matched controls selected", Of{kMatchedOnly, {}, {}, true}},
      {"Matched pairs", Of{kMatchedOnly, {}, {}, true}},
      {"Municipality-tier matched exposed", Of{kMatchedOnly, kTiers[0]}},
      {"Region-fallback matched exposed", Of{kMatchedOnly, kTiers[1]}},
      {"Municipality-tier matched pairs", Of{kMatchedOnly, kTiers[0], {}, true}},
      {"Region-fallback matched pairs", Of{kMatchedOnly, kTiers[1], {}, true}},
  };
  constexpr std::string_view kByRatio = "Matched 1:";
  for (std::size_t row = 0; row < s.rows(); ++row) {
    note_smallest_ratio(out, t, s.label_in(row, "note"));
    const std::string_view metric = s.label_in(row, "metric");
    const auto cell = s.cell_in(row, "count");
    if (!cell) continue;
    if (metric.starts_with(kByRatio)) {
      // "Matched 1:3" leaves "3". A tail that is not a whole number, as in a range, adds neither a
      // ratio nor a count.
      if (const auto ratio = whole_number(metric.substr(kByRatio.size()))) {
        out.ratios.insert(*ratio);
        out.counts.push_back({t, *cell, Of{kMatchedOnly, {}, *ratio}, kMatching});
      }
      continue;
    }
    if (const auto of = kMetrics.find(metric); of != kMetrics.end())
      out.counts.push_back({t, *cell, of->second, kMatching});
  }
}

void read_ratios(std::size_t t, DeclaredScreen& s, Readings& out) {
  for (std::size_t row = 0; row < s.rows(); ++row) {
    const auto ratio = whole_number(s.label_in(row, "ratio"));
    const auto cell = s.cell_in(row, "exposed_cases");
    if (!ratio || !cell) continue;
    // The ratio is recorded with its count, so that the cross built later has cells for it;
    // without this, a ratio above 4 would have no sum and its count would be dropped.
    out.ratios.insert(*ratio);
    out.counts.push_back({t, *cell, Of{kMatchedOnly, {}, *ratio}, kMatching});
  }
}

void read_tiers(std::size_t t, DeclaredScreen& s, Readings& out) {
  for (std::size_t row = 0; row < s.rows(); ++row) {
    const std::string_view tier = s.label_in(row, "tier");
    const auto at = std::ranges::find(kTiers, tier);
    const auto cell = s.cell_in(row, "n_pairs");
    if (at == std::end(kTiers) || !cell) continue;
    // The tier is taken from kTiers rather than from the label: Of keeps only a view, and this one
    // does not depend on how long the table's text lives.
    out.counts.push_back({t, *cell, Of{kMatchedOnly, *at, {}, true}, kMatching});
  }
}

// The outcome QC: the eligible children, matched and not, in all and by stratum; a stratum is
// listed only where some eligible child falls.
void read_outcomes(std::size_t t, DeclaredScreen& s, Readings& out) {
  out.strata_table = t;
  for (std::size_t row = 0; row < s.rows(); ++row) {
    const std::string_view key = s.label_in(row, "strata_key");
    std::optional<std::vector<std::string>> stratum;
    if (key != "all") {
      const auto pairs = stratum_of(key);
      if (pairs.empty()) continue;
      // The first stratum row fixes the fields and their order for the whole cross. Later rows
      // must name the same fields in the same order; others are skipped, since their values would
      // land in the wrong digits.
      if (out.strata_fields.empty()) {
        for (const auto& [field, value] : pairs) out.strata_fields.push_back(field);
        out.strata_values.resize(pairs.size());
      }
      if (pairs.size() != out.strata_fields.size()) continue;
      std::vector<std::string> values;
      bool same_fields = true;
      for (std::size_t f = 0; f < pairs.size(); ++f) {
        same_fields = same_fields && pairs[f].first == out.strata_fields[f];
        values.push_back(pairs[f].second);
      }
      if (!same_fields) continue;
      for (std::size_t f = 0; f < values.size(); ++f) out.strata_values[f].insert(values[f]);
      // Recorded even when the row has no count cell: child_cross takes a stratum missing from
      // this set as holding no eligible child.
      out.strata_listed.insert(values);
      stratum = std::move(values);
    }
    // The "all" row counts over the root with the matching's link, while a stratum's counts go to
    // the satellite with a link of their own, so strata that do not fit can be dropped alone.
    const std::string_view link = stratum ? kStrata : kMatching;
    for (const auto& [column, statuses] :
         {std::pair{"total_cases", std::span<const std::string_view>(kEligible)},
          std::pair{"matched_cases", std::span<const std::string_view>(kMatchedOnly)},
          std::pair{"unmatched_cases", std::span<const std::string_view>(kUnmatched)}}) {
      if (const auto cell = s.cell_in(row, column)) {
        Of of{statuses};
        of.stratum = stratum;
        out.counts.push_back({t, *cell, std::move(of), link});
      }
    }
  }
}

// The QC summary's SCD persons: every SCD child, whatever became of it.
void read_qc_summary(std::size_t t, DeclaredScreen& s, Readings& out) {
  for (std::size_t row = 0; row < s.rows(); ++row) {
    if (s.label_in(row, "source") != "scd_summary" || s.label_in(row, "key") != "scd_people") continue;
    if (const auto cell = s.cell_in(row, "value")) out.counts.push_back({t, *cell, Of{kEveryStatus}, kScdPersons});
  }
}

// A group's size beside its categories (the first place of each group: the declared links twin the
// others): Table 1's matched exposed and controls, Table S3's matched and unmatched exposed.
void read_group_sizes(std::size_t t, DeclaredScreen& s, std::string_view column,
                      std::initializer_list<std::pair<std::string_view, std::pair<Of, std::string_view>>> groups,
                      bool long_table, Readings& out) {
  std::set<std::string_view> seen;
  for (std::size_t row = 0; row < s.rows(); ++row) {
    if (long_table && (s.label_in(row, "section") != "categorical" || s.label_in(row, "statistic") != "denominator"))
      continue;
    const std::string_view group = s.label_in(row, "group");
    for (const auto& [name, of_link] : groups) {
      // The name is inserted only once the group matches, so a group is read at its first row and
      // later rows of the same group are passed over.
      if (group != name || !seen.insert(name).second) continue;
      if (const auto cell = s.cell_in(row, column)) out.counts.push_back({t, *cell, of_link.first, of_link.second});
    }
  }
}

// Chooses the reader by file name; a table not named here adds nothing. The names are the same as
// in counts_children, and the two lists need to change together.
void read_table(std::size_t t, std::string_view file, DeclaredScreen& s, Readings& out) {
  if (file == names::kMatchingFlowDiagramCountsCsv) {
    read_flow(t, s, out);
  } else if (file == names::kMatchingImplementationCsv) {
    read_implementation(t, s, out);
  } else if (file == names::kMatchingRatioDistributionCsv) {
    read_ratios(t, s, out);
  } else if (file == names::kMatchingTierBirthDateDistanceCsv) {
    read_tiers(t, s, out);
  } else if (file == names::kMatchingOutcomeQcCsv) {
    read_outcomes(t, s, out);
  } else if (file == names::kQcSummaryCsv) {
    read_qc_summary(t, s, out);
  } else if (file == names::kTable1CategoricalCsv) {
    read_group_sizes(
        t, s, "denominator",
        {{"treated", {Of{kMatchedOnly}, kEpisodes}}, {"control", {Of{kMatchedOnly, {}, {}, true}, kEpisodes}}}, false,
        out);
  } else if (file == names::kTableS3MatchedVsUnmatchedExposedCsv) {
    read_group_sizes(t, s, "value",
                     {{"matched_exposed", {Of{kMatchedOnly}, kEpisodes}},
                      {"unmatched_exposed", {Of{kUnmatchedInCohort}, kUnmatchedGroup}}},
                     true, out);
  }
}

bool contains(const std::vector<std::size_t>& outer, const std::vector<std::size_t>& inner) {
  // Both lists must be sorted. The test respects repeats: an inner list holding a cell twice needs
  // it twice in the outer one.
  return std::ranges::includes(outer, inner);
}

}  // namespace

bool counts_children(std::string_view file_name) {
  return file_name == names::kMatchingFlowDiagramCountsCsv || file_name == names::kMatchingImplementationCsv ||
         file_name == names::kMatchingRatioDistributionCsv || file_name == names::kMatchingTierBirthDateDistanceCsv ||
         file_name == names::kMatchingOutcomeQcCsv || file_name == names::kQcSummaryCsv ||
         file_name == names::kTable1CategoricalCsv || file_name == names::kTableS3MatchedVsUnmatchedExposedCsv;
}

// Reads the tables, lays out the cross, tests which links fit and returns the counts, zeros and
// equalities of those kept, with the implied counts. Without a count of the matching link, the
// result carries only its route and no cells.
CountCross child_cross(std::span<const CrossTable> tables, std::uint64_t min_cell) {
  CountCross out;
  out.route = kRouteChildren;
  Readings readings;
  for (std::size_t t = 0; t < tables.size(); ++t) read_table(t, tables[t].file, *tables[t].screen, readings);
  // Nothing to link without the matching's counts (a prematch stage).
  if (std::ranges::none_of(readings.counts, [](const Reading& r) { return r.link == kMatching; })) return out;

  // Built only after every table is read: a ratio or stratum value met later would shift the index
  // of cells already handed out.
  Cross cross(readings.ratios);
  if (!readings.strata_fields.empty()) {
    std::vector<std::vector<std::string>> values;
    for (const auto& v : readings.strata_values) values.emplace_back(v.begin(), v.end());
    cross.set_strata(readings.strata_fields, std::move(values));
    // A stratum the outcome QC does not list holds no eligible child.
    for (const auto& stratum : cross.strata()) {
      // With two sexes and three municipalities there are six combinations; if the table lists
      // five, the sixth becomes a zero over its three eligible statuses.
      if (readings.strata_listed.contains(stratum)) continue;
      Of of{kEligible};
      of.stratum = stratum;
      readings.zeros.push_back({*readings.strata_table, std::move(of), kStrata});
    }
    // The satellite's children of each status are the root's.
    for (std::string_view status : kEligible) out.equal.emplace_back(cross.satellite_of(status), cross.root_of(status));
  }
  out.cells = cross.cells();

  // Every count placed, by the group it links with.
  constexpr std::string_view kLinks[] = {kMatching, kEpisodes, kStrata, kScdPersons, kUnmatchedGroup};
  struct Placed {
    CrossRef at;
    std::vector<std::size_t> sum;
    double value = 0.0;
    std::size_t link = 0;
    bool pairs = false;
  };
  const auto link_of = [&](std::string_view link) {
    return static_cast<std::size_t>(std::ranges::find(kLinks, link) - std::begin(kLinks));
  };
  std::vector<Placed> placed;
  for (const Reading& r : readings.counts) {
    auto sum = cross.sum(r.of);
    // No sum means the cross has no cells for what the count describes; the count is then left out
    // altogether and its table is not reported as apart on its account.
    if (!sum) continue;
    // The inclusion test and the set difference further down need sorted sums.
    std::ranges::sort(*sum);
    placed.push_back(
        {{r.table, r.cell}, std::move(*sum), tables[r.table].screen->value_of(r.cell), link_of(r.link), r.of.pairs});
  }
  struct Zero {
    std::size_t table;
    std::vector<std::size_t> sum;
    std::size_t link;
  };
  std::vector<Zero> zeros;
  for (const ZeroOf& z : readings.zeros) {
    if (auto sum = cross.sum(z.of)) zeros.push_back({z.table, std::move(*sum), link_of(z.link)});
  }

  // These entries point into `placed` and `zeros`, as `linked` does later, so neither vector may
  // grow or be reordered from here on.
  std::vector<CrossCount> fitted;
  for (const Placed& p : placed) fitted.push_back({&p.sum, p.value, p.link});
  std::vector<CrossZero> fitted_zeros;
  for (const Zero& z : zeros) fitted_zeros.push_back({&z.sum, z.link});
  std::vector<std::size_t> order(std::size(kLinks));
  for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
  const LinkFits fit = fitting_links(out.cells, fitted, fitted_zeros, out.equal, order, std::size(kLinks));
  const std::vector<bool>& kept = fit.kept;

  std::set<std::size_t> apart;
  std::set<std::size_t> unsolved;
  std::vector<const Placed*> linked;
  std::vector<bool> named(kept.size(), false);
  for (const Placed& p : placed) {
    if (!kept[p.link]) {
      apart.insert(p.at.table);
      // A link the solver gave no answer on is no fault of the model: nothing showed it does not fit.
      if (fit.unsolved[p.link]) {
        unsolved.insert(p.at.table);
      } else if (!named[p.link]) {
        // Only the first place of each link that does not fit is named, as one is enough to tell
        // which group failed.
        out.misfits.push_back(p.at);
        named[p.link] = true;
      }
      continue;
    }
    linked.push_back(&p);
    out.counts.push_back({p.at, p.sum});
  }
  // A table counts as apart only if none of its counts is linked. The outcome QC may lose its
  // strata and still be linked by its "all" row. The unsolved tables are not reduced in this way.
  for (const Placed* p : linked) apart.erase(p->at.table);
  out.apart.assign(apart.begin(), apart.end());
  out.unsolved.assign(unsolved.begin(), unsolved.end());
  for (const Zero& z : zeros) {
    if (kept[z.link]) out.zeros.push_back({z.table, z.sum});
  }

  // A count of children less a count of some of them is a count of children too: asked where it
  // is 1 to the threshold and no place shows it.
  const double limit = static_cast<double>(min_cell);
  std::set<std::vector<std::size_t>> asked;
  // Seeded with the sums already linked, so that a difference equal to a shown count is not asked
  // again; the insertion below also keeps one entry when several pairs leave the same cells.
  for (const Placed* p : linked) asked.insert(p->sum);
  for (const Placed* group : linked) {
    // A count of pairs weighs a child by its controls, so a difference with one would not be a
    // number of children.
    if (group->pairs) continue;
    for (const Placed* inner : linked) {
      if (inner->pairs || inner->sum == group->sum || !contains(group->sum, inner->sum)) continue;
      const double value = group->value - inner->value;
      // The values are whole numbers held as doubles, so the bounds sit half a unit out: with a
      // threshold of 5, differences of 1 to 5 pass and 0 and 6 do not. For example, 40 SCD persons
      // less 37 eligible children leave 3, which is asked.
      if (value < 0.5 || value > limit + 0.5) continue;
      std::vector<std::size_t> rest;
      std::ranges::set_difference(group->sum, inner->sum, std::back_inserter(rest));
      if (!asked.insert(rest).second) continue;
      const auto only = [&](std::span<const std::string_view> statuses) {
        Of of(statuses);
        auto cells = cross.sum(of);
        // A plain comparison is enough because sum lists root cells in ascending order, as the set
        // difference does.
        return cells && rest == *cells;
      };
      const std::string_view route = only(kLeftOut)           ? kRouteLeftOut
                                     : only(kNotEligibleOnly) ? kRouteNotEligible
                                                              : kRouteChildrenLess;
      // The implied count takes the group's place as its own and names both places it was
      // subtracted from. When several pairs give the same cells, the first pair met supplies them.
      out.implied.push_back({std::move(rest), value, group->at, route, {group->at, inner->at}});
    }
  }
  return out;
}

}  // namespace pipeline_runner
