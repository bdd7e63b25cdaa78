#pragma once
// The cells of the person-years' cross-classification (person_years.hpp) and the fields and
// values they are built from: what the reading of the counts (person_years.cpp) and of the costs
// (person_year_costs.cpp) over the same cross share. Not for use beyond those two.
#include "pipeline_runner/release/cross.hpp"
#include "pipeline_runner/release/declared_screen.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pipeline_runner::person_year_cells {

// The tables, by file name.
constexpr std::string_view kAnnual = "descriptive_annual_by_scd.csv";
constexpr std::string_view kAnnualBySex = "descriptive_annual_sex_by_scd.csv";
constexpr std::string_view kAgeBands = "descriptive_ageband_by_scd.csv";
constexpr std::string_view kComponents = "descriptive_component_by_scd.csv";

// The fields, and the values some of them always take.
constexpr std::string_view kPart = "part";
constexpr std::string_view kYear = "year";
constexpr std::string_view kGroup = "group";
constexpr std::string_view kSex = "sex";
constexpr std::string_view kAgeBand = "age_band";
constexpr std::string_view kCalibrationAge = "calibration_age_band";
constexpr std::string_view kDiagnosis = "diagnosis";
constexpr std::string_view kSeverity = "severity";
constexpr std::string_view kBin = "bin";
constexpr std::string_view kComponentPrefix = "component:";

constexpr std::string_view kAnalysis = "analysis";
constexpr std::string_view kFullOnly = "full_only";
constexpr std::string_view kOutside = "outside";
constexpr std::string_view kParts[] = {kAnalysis, kFullOnly, kOutside};
constexpr std::string_view kGroups[] = {"non_scd", "scd"};
constexpr std::string_view kSexes[] = {"female", "male", "missing", "other"};
constexpr std::string_view kNone = "none";
constexpr std::string_view kZero = "zero";
constexpr std::string_view kCost = "cost";
constexpr std::string_view kPresence[] = {kNone, kZero, kCost};
// The values a table leaves out (subgroups under its minimum size).
constexpr std::string_view kUnlisted = "(unlisted)";

// The fields a satellite shares with the root, besides its own.
struct Satellite {
  std::string_view field;  // its own field, or the prefix of the components'
  std::span<const std::string_view> shared;
  // A second field of its own, which always takes all of `also_values`.
  std::string_view also = {};
  std::span<const std::string_view> also_values = {};
};
constexpr std::string_view kByYear[] = {kPart, kYear, kGroup};
constexpr std::string_view kBySex[] = {kPart, kSex};
constexpr std::string_view kByGroup[] = {kPart, kGroup};
constexpr std::string_view kByPart[] = {kPart};
constexpr std::string_view kRoot[] = {kPart, kYear, kGroup, kSex};
// No table crosses a component's rows with the year or group (the component table's persons with
// a cost are never released): a component shares only the part.
// A model row of a bin of the Bayesian model's predicted probability has a cost of 0 or above 0:
// the bins' observed rates and the model's zero share count those.
constexpr std::string_view kModelCost = "model_cost";
constexpr std::string_view kModelCosts[] = {kZero, kCost};
constexpr Satellite kSatellites[] = {
    {kAgeBand, kByYear},
    {kCalibrationAge, kBySex},
    {kDiagnosis, kByGroup},
    {kSeverity, kByGroup},
    {kBin, kByPart, kModelCost, kModelCosts},
    {kComponentPrefix, kByPart},
};

// What a count counts, as the table's labels name it: per field, the values it takes (a field
// left out takes any).
using Spec = std::vector<std::pair<std::string, std::vector<std::string>>>;

inline std::vector<std::string> one(std::string_view v) { return {std::string(v)}; }
inline std::vector<std::string> all_of(std::span<const std::string_view> values) {
  return {values.begin(), values.end()};
}

// The person-years a cost component's rows cover: those with none of its rows, with rows of 0
// only, or with a cost (`values`), of the analysis cohort or of every part.
inline Spec component_presence(std::string_view component, std::initializer_list<std::string_view> values,
                               bool analysis_only) {
  Spec spec;
  if (analysis_only) spec.emplace_back(std::string(kPart), one(kAnalysis));
  spec.emplace_back(std::string(kComponentPrefix) + std::string(component),
                    std::vector<std::string>(values.begin(), values.end()));
  return spec;
}

// The model rows (the analysis cohort's person-years) of a subgroup the model calibration lists;
// none for a subgroup it does not place.
inline std::optional<Spec> calibration_subgroup(std::string_view type, std::string_view subgroup) {
  const auto sex_values = [](std::string_view label) -> std::vector<std::string> {
    if (label == "female" || label == "male") return one(label);
    return {"missing", "other"};
  };
  Spec spec = {{std::string(kPart), one(kAnalysis)}};
  if (type == "overall") {
  } else if (type == "exposure") {
    if (subgroup != "exposed" && subgroup != "unexposed") return std::nullopt;
    spec.emplace_back(std::string(kGroup), one(subgroup == "exposed" ? "scd" : "non_scd"));
  } else if (type == "sex") {
    spec.emplace_back(std::string(kSex), sex_values(subgroup));
  } else if (type == "age_band") {
    spec.emplace_back(std::string(kCalibrationAge), one(subgroup));
  } else if (type == "age_band_sex") {
    const std::size_t colon = subgroup.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    spec.emplace_back(std::string(kCalibrationAge), one(subgroup.substr(0, colon)));
    spec.emplace_back(std::string(kSex), sex_values(subgroup.substr(colon + 1)));
  } else if (type == "diagnosis") {
    spec.emplace_back(std::string(kDiagnosis), one(subgroup));
  } else if (type == "severity") {
    spec.emplace_back(std::string(kSeverity), one(subgroup));
  } else {
    return std::nullopt;
  }
  return spec;
}

// The parts of the person-years a descriptive table's cohort type covers.
inline std::optional<std::vector<std::string>> cohort_parts(std::string_view cohort_type) {
  if (cohort_type == "full") return std::vector<std::string>{std::string(kAnalysis), std::string(kFullOnly)};
  if (cohort_type == "analysis") return one(kAnalysis);
  return std::nullopt;
}

struct Field {
  std::string name;
  std::vector<std::string> values;
  std::optional<std::size_t> value(std::string_view v) const {
    const auto at = std::ranges::find(values, v);
    return at == values.end() ? std::nullopt : std::optional<std::size_t>(at - values.begin());
  }
};

// A set of person-years: per field, the values it takes; a field without a set takes any.
struct Margin {
  std::vector<std::optional<std::vector<bool>>> of;  // by field
  bool operator==(const Margin&) const = default;
};

struct Clique {
  std::vector<std::size_t> fields;  // a satellite's: those it shares with the root first
  std::size_t offset = 0;
  std::size_t size = 1;
  std::size_t shared = 0;  // how many of its fields a satellite shares with the root
};

class Cross {
 public:
  // Fields with their values, the root's first.
  void add_field(std::string name, std::vector<std::string> values) {
    if (values.empty()) values.emplace_back(kUnlisted);
    fields_.push_back({std::move(name), std::move(values)});
  }
  std::optional<std::size_t> field(std::string_view name) const {
    for (std::size_t f = 0; f < fields_.size(); ++f) {
      if (fields_[f].name == name) return f;
    }
    return std::nullopt;
  }
  const Field& field_at(std::size_t f) const { return fields_[f]; }
  std::size_t field_count() const { return fields_.size(); }

  void add_clique(std::vector<std::size_t> fields, std::size_t shared = 0) {
    Clique c{std::move(fields), cells_, 1, shared};
    for (std::size_t f : c.fields) c.size *= fields_[f].values.size();
    cells_ += c.size;
    cliques_.push_back(std::move(c));
  }
  std::size_t cells() const { return cells_; }
  std::span<const Clique> cliques() const { return cliques_; }

  // The margin a spec names; none when a value is not one the field takes.
  std::optional<Margin> margin(const Spec& spec) const {
    Margin m;
    m.of.resize(fields_.size());
    for (const auto& [name, values] : spec) {
      const auto f = field(name);
      if (!f) return std::nullopt;
      std::vector<bool> allowed(fields_[*f].values.size(), false);
      for (const std::string& v : values) {
        const auto at = fields_[*f].value(v);
        if (!at) return std::nullopt;
        allowed[*at] = true;
      }
      m.of[*f] = std::move(allowed);
    }
    normalise(m);
    return m;
  }
  // A field whose every value is allowed is no constraint.
  static void normalise(Margin& m) {
    for (auto& a : m.of) {
      if (a && std::ranges::all_of(*a, [](bool b) { return b; })) a.reset();
    }
  }
  static bool constrained(const Margin& m, std::size_t f) { return m.of[f].has_value(); }
  bool allows(const Margin& m, std::size_t f, std::size_t v) const { return !m.of[f] || (*m.of[f])[v]; }

  // The first clique holding every field the margins constrain: the root when it can.
  std::optional<std::size_t> clique_for(std::initializer_list<const Margin*> margins) const {
    for (std::size_t c = 0; c < cliques_.size(); ++c) {
      const auto& fields = cliques_[c].fields;
      const bool holds = std::ranges::all_of(margins, [&](const Margin* m) {
        for (std::size_t f = 0; f < fields_.size(); ++f) {
          if (constrained(*m, f) && std::ranges::find(fields, f) == fields.end()) return false;
        }
        return true;
      });
      if (holds) return c;
    }
    return std::nullopt;
  }
  // Calls each(values) for every combination of the fields' values, the last field's changing
  // fastest (a clique's cells in order).
  template <class Each>
  void for_each_value(std::span<const std::size_t> fields, Each&& each) const {
    std::vector<std::size_t> digit(fields.size(), 0);
    for (bool more = true; more;) {
      each(std::as_const(digit));
      more = false;
      for (std::size_t i = fields.size(); i-- > 0;) {
        if (++digit[i] < fields_[fields[i]].values.size()) {
          more = true;
          break;
        }
        digit[i] = 0;
      }
    }
  }
  // Calls each(margin) for every value of the fields a satellite clique shares with the root: the
  // sets of person-years over which the satellite's cells add up to the root's.
  template <class Each>
  void for_each_shared_margin(std::size_t clique, Each&& each) const {
    const Clique& c = cliques_[clique];
    const std::vector<std::size_t> shared(c.fields.begin(), c.fields.begin() + static_cast<std::ptrdiff_t>(c.shared));
    for_each_value(shared, [&](const std::vector<std::size_t>& digit) {
      Margin m;
      m.of.resize(fields_.size());
      for (std::size_t i = 0; i < shared.size(); ++i) {
        std::vector<bool> allowed(fields_[shared[i]].values.size(), false);
        allowed[digit[i]] = true;
        m.of[shared[i]] = std::move(allowed);
      }
      each(std::as_const(m));
    });
  }
  // The cells of a clique inside the margin, in order.
  std::vector<std::size_t> cells_of(const Margin& m, std::size_t clique) const {
    const Clique& c = cliques_[clique];
    std::vector<std::size_t> out;
    std::size_t k = c.offset;
    for_each_value(c.fields, [&](const std::vector<std::size_t>& digit) {
      bool inside = true;
      for (std::size_t i = 0; i < c.fields.size() && inside; ++i) inside = allows(m, c.fields[i], digit[i]);
      if (inside) out.push_back(k);
      ++k;
    });
    return out;
  }
  std::optional<std::vector<std::size_t>> cells_of(const Margin& m) const {
    const auto c = clique_for({&m});
    if (!c) return std::nullopt;
    return cells_of(m, *c);
  }

  // inner takes no value outer does not.
  bool inside(const Margin& inner, const Margin& outer) const {
    for (std::size_t f = 0; f < fields_.size(); ++f) {
      if (!outer.of[f]) continue;
      for (std::size_t v = 0; v < fields_[f].values.size(); ++v) {
        if (allows(inner, f, v) && !(*outer.of[f])[v]) return false;
      }
    }
    return true;
  }
  bool disjoint(const Margin& a, const Margin& b) const {
    for (std::size_t f = 0; f < fields_.size(); ++f) {
      bool shared = false;
      for (std::size_t v = 0; v < fields_[f].values.size() && !shared; ++v) shared = allows(a, f, v) && allows(b, f, v);
      if (!shared) return true;
    }
    return false;
  }

 private:
  std::vector<Field> fields_;
  std::vector<Clique> cliques_;
  std::size_t cells_ = 0;
};

inline std::vector<std::size_t> minus(const std::vector<std::size_t>& a, const std::vector<std::size_t>& b) {
  std::vector<std::size_t> out;
  std::ranges::set_difference(a, b, std::back_inserter(out));
  return out;
}

// ---- the costs over the cross (person_year_costs.cpp) ---------------------------------------

// The cost of the person-years of a spec: of one cost component, or of all (an empty one).
struct CostSpec {
  Spec spec;
  std::string component;
};

// A table's cost figures as relations among the costs of sets of person-years, and the costs over
// few persons it masks.
struct CostReading {
  // The order in which tables are fitted to the cross: the descriptive tables first, since the
  // others are read against them.
  std::size_t rank = 0;
  struct Figure {
    MoneyCross::Kind kind = MoneyCross::Kind::total;
    std::size_t cell = 0;
    CostSpec first;
    CostSpec second;
    Spec per_first;  // the person-years a mean divides by
    Spec per_second;
  };
  std::vector<Figure> figures;
  struct Target {
    std::size_t at = 0;
    CostSpec cost;
    double value = 0.0;
    double persons = 0.0;
    std::string_view route;
    // The labels of its record: those no line of the table runs along (the cohort), and those one
    // may (the year, the group, a component). Targets whose fixed labels agree and whose others
    // differ in one lie on one line: the sum of their costs is a cost over their persons together.
    std::vector<std::string> fixed = {};
    std::vector<std::string> along = {};
  };
  std::vector<Target> targets;
  // Calls each(spec) for every spec it names.
  void for_each_spec(const std::function<void(const Spec&)>& each) const {
    for (const Figure& f : figures) {
      for (const Spec* s : {&f.first.spec, &f.second.spec, &f.per_first, &f.per_second}) each(*s);
    }
    for (const Target& t : targets) each(t.cost.spec);
  }
};

// The cost figures of the table of this file name; none for a table without costs.
CostReading read_costs(std::string_view file, DeclaredScreen& s, std::uint64_t min_cell);

// The costs of the tables over the cross: the amounts, the satellites' sums, the figures of the
// tables whose costs fit the cross on the stage's numbers, the targets and the lines they form.
// `zeros`: the cells the linked tables show to hold no one, which cost nothing. `counts`: the true
// count of a sum of the cross's cells, where a linked table shows one (what a mean divides by).
MoneyCross money_cross(const Cross& cross, std::span<const CostReading> readings, std::span<const CrossTable> tables,
                       const std::map<std::vector<std::size_t>, double>& counts,
                       std::span<const CountCross::Zero> zeros);

}  // namespace pipeline_runner::person_year_cells
