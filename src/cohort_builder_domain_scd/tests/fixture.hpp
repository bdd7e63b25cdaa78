#pragma once
// Small cohorts and panels for the analysis dataset tests, and a random generator of larger ones
// with the pipeline's vocabularies.
#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "cohort_builder_domain/analysis_rows.hpp"
#include "cohort_builder_domain/component_panel.hpp"

namespace fixture {

namespace dm = cohort_builder_domain;

inline dm::Date ymd(int y, unsigned m, unsigned d) {
  return std::chrono::year(y) / std::chrono::month(m) / std::chrono::day(d);
}

struct Child {
  std::string id;
  dm::Date index = ymd(2015, 6, 1);
  bool exposed = false;
  std::optional<dm::Date> censor;
  std::optional<bool> scd;
  std::optional<std::int32_t> sex;
  std::optional<dm::Date> birth;

  Child() = default;
  Child(std::string person) : id(std::move(person)) {}  // NOLINT: a text is a child
  Child&& with_index(dm::Date d) && {
    index = d;
    return std::move(*this);
  }
  Child&& with_exposed(bool e) && {
    exposed = e;
    return std::move(*this);
  }
  Child&& with_censor(std::optional<dm::Date> d) && {
    censor = d;
    return std::move(*this);
  }
  Child&& with_scd(bool s) && {
    scd = s;
    return std::move(*this);
  }
  Child&& with_sex(std::int32_t s) && {
    sex = s;
    return std::move(*this);
  }
  Child&& born(dm::Date d) && {
    birth = d;
    return std::move(*this);
  }
};

inline dm::AnalysisCohortRow cohort_row(const Child& c) {
  dm::AnalysisCohortRow r;
  r.person_id = c.id;
  r.index_date = c.index;
  r.exposed = c.exposed;
  r.unexposed = !c.exposed;
  r.exposure_date = c.exposed ? std::optional<dm::Date>(c.index) : std::nullopt;
  r.censor_date = c.censor;
  r.scd_is_case = c.scd;
  r.sex = c.sex;
  r.birth_date = c.birth;
  r.municipality = "0101";
  r.region = "Hovedstaden";
  r.family_id = "F" + c.id;
  r.severity = c.exposed ? "High" : "Unknown";
  return r;
}

inline std::vector<dm::AnalysisCohortRow> cohort(const std::vector<Child>& children) {
  std::vector<dm::AnalysisCohortRow> rows;
  for (const Child& c : children) rows.push_back(cohort_row(c));
  return rows;
}

inline dm::ComponentPanel panel(const std::vector<dm::ComponentPanelRow>& rows) {
  return dm::component_panel_from_rows(rows);
}

// The component vocabulary of the pipeline, with each component's metrics.
struct Measure {
  const char* component;
  const char* metric;
};
inline constexpr Measure kMeasures[] = {
    {"lmdb", "dispenses"},
    {"lmdb", "packages"},
    {"lmdb", "volume"},
    {"proxy_lmdb", "proxy_index"},
    {"proxy_lmdb", "proxy_cost"},
    {"hospital_drugs", "dispenses"},
    {"hospital_drugs", "adm_price"},
    {"primary_sector", "contacts"},
    {"primary_sector", "services"},
    {"proxy_primary_sector", "proxy_index"},
    {"proxy_primary_sector", "proxy_cost"},
    {"proxy_lpr", "proxy_index"},
    {"proxy_lpr", "proxy_cost"},
};

// A random cohort (some children in several snapshots, some also in the other exposure group)
// and a panel over it with persons outside the cohort, years around the index dates, and zero,
// repeated and NaN-free values.
struct RandomData {
  std::vector<dm::AnalysisCohortRow> cohort;
  std::vector<dm::ComponentPanelRow> panel_rows;
};

inline RandomData random_data(std::uint32_t seed, int persons) {
  std::mt19937 rng(seed);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  RandomData d;
  for (int p = 0; p < persons; ++p) {
    Child c;
    c.id = std::to_string(1000 + pick(100000));  // repeats happen
    c.index = ymd(2010 + pick(8), 1 + pick(12), 1 + pick(28));
    c.exposed = pick(4) == 0;
    if (pick(3) == 0) c.censor = ymd(2008 + pick(15), 1 + pick(12), 1);
    if (pick(5) > 0) c.scd = pick(3) == 0;
    if (pick(6) > 0) c.sex = 1 + pick(3);
    if (pick(7) > 0) c.birth = ymd(1995 + pick(20), 1 + pick(12), 1 + pick(28));
    d.cohort.push_back(cohort_row(c));
    if (pick(3) == 0) {  // the child in later snapshots: an unexposed child's index date moves on
      for (int more = 1 + pick(5); more > 0; --more) {
        if (!c.exposed) c.index = ymd(int(c.index.year()) + 1, 12, 31);
        d.cohort.push_back(cohort_row(c));
      }
    }
    if (pick(10) == 0) {  // the same child once more, with the other flag
      c.exposed = !c.exposed;
      c.index = ymd(2009 + pick(8), 3, 3);
      d.cohort.push_back(cohort_row(c));
    }
  }
  const int rows = persons * 12;
  for (int i = 0; i < rows; ++i) {
    const bool outside = pick(8) == 0;
    std::string person = outside ? "X" + std::to_string(pick(50)) : d.cohort[rng() % d.cohort.size()].person_id;
    const Measure& m = kMeasures[pick(13)];
    double value = pick(4) == 0 ? 0.0 : static_cast<double>(pick(100000)) / 8.0;
    d.panel_rows.push_back({person, 2006 + pick(20), m.component, m.metric, value});
  }
  return d;
}

}  // namespace fixture
