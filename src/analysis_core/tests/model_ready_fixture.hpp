#pragma once
// A seeded synthetic model-ready cost table in the shape the analysis dataset builds: matched
// groups of one exposed child and two to four unexposed controls with the same index date,
// one row per person and follow-up year, register-like covariates (sex codes 1 and 2 with a
// few others or absent, birth dates with a few absent, regions, cohort groups, families shared
// by siblings, some without a family id) and four cost columns with many zero person-years.
// Exposed children carry a diagnosis group and a severity; controls have no diagnosis group
// and severity "Unknown", as the cohort step writes them, so the design holds the exact
// collinearities of the pipeline's own data.
//
// Also the CSV form of such a table (the committed extract that the R reference reads).
#include "cohort_builder_domain/analysis_rows.hpp"
#include "platform/chacha/chacha.hpp"
#include "platform/text/number_text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace analysis_core::testing {

using cohort_builder_domain::AnalysisCohortRow;
using cohort_builder_domain::Date;
using cohort_builder_domain::PersonYearCostRow;
using cohort_builder_domain::PersonYearCostTable;
using cohort_builder_domain::PersonYearKey;

// A model-ready table with the cohort rows it views (kept alive and in place with it).
struct ModelReady {
  std::unique_ptr<std::vector<AnalysisCohortRow>> cohort;
  PersonYearCostTable table;
};

inline PersonYearKey key_of(const PersonYearCostRow& r) {
  return {r.group_id, r.exposure_group, r.index_person_id, r.person_id, r.year};
}

// The compact table of owned person-year rows, in key order. The group of a row is its index
// person (the table takes group and index person from one cohort row), so group_id is taken to
// be index_person_id. Each person's covariates come from the first of its rows; a group's index
// date from its index person's row, or from its first row when the index person has none.
// With keep_order the rows stay in the order given (a table out of key order, for tests).
inline ModelReady make_model_ready(std::vector<PersonYearCostRow> rows, std::vector<std::string> columns,
                                   bool keep_order = false) {
  for (auto& r : rows) r.group_id = r.index_person_id;
  if (!keep_order)
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return key_of(a) < key_of(b); });
  ModelReady out;
  out.cohort = std::make_unique<std::vector<AnalysisCohortRow>>();
  std::map<std::string, std::uint32_t> position;
  auto add_person = [&](const PersonYearCostRow& r) {
    AnalysisCohortRow c;
    c.person_id = r.person_id;
    c.index_date = r.index_date;
    c.exposure_date = r.exposure_date;
    c.exposed = r.exposed;
    c.unexposed = r.unexposed;
    c.diagnosis_group = r.diagnosis_group;
    c.severity = r.severity;
    c.sex = r.sex;
    c.birth_date = r.birth_date;
    c.region = r.region;
    c.family_id = r.family_id;
    c.mother_id = r.mother_id;
    c.father_id = r.father_id;
    c.cohabitation_group = r.cohabitation_group;
    c.ethnicity_group = r.ethnicity_group;
    c.parent_education_group = r.parent_education_group;
    c.parent_socio_group = r.parent_socio_group;
    position.emplace(r.person_id, static_cast<std::uint32_t>(out.cohort->size()));
    out.cohort->push_back(std::move(c));
  };
  for (const auto& r : rows)
    if (!position.contains(r.person_id)) add_person(r);
  for (const auto& r : rows) {
    if (position.contains(r.index_person_id)) continue;
    PersonYearCostRow context;
    context.person_id = r.index_person_id;
    context.index_date = r.index_date;
    add_person(context);
  }
  out.table = PersonYearCostTable(columns, *out.cohort);
  out.table.reserve(rows.size());
  for (const auto& r : rows) {
    out.table.push_row(position.at(r.index_person_id), position.at(r.person_id), r.exposure_group == "exposed", r.year);
    for (const auto& [name, value] : r.costs) {
      const auto it = std::find(columns.begin(), columns.end(), name);
      if (it == columns.end()) throw std::runtime_error("no cost column " + name);
      out.table.add_cost(static_cast<std::size_t>(it - columns.begin()), value);
    }
  }
  return out;
}

inline const std::vector<std::string>& synthetic_cost_columns() {
  static const std::vector<std::string> columns = {"hospital_drugs_cost", "lmdb_dispense_cost", "lpr_episode_cost",
                                                   "primary_service_cost"};
  return columns;
}

inline std::vector<PersonYearCostRow> synthetic_person_years(std::size_t groups, std::uint64_t seed) {
  auto rng = platform::chacha::chacha12_from_seed(seed);
  auto uniform = [&] { return rng.next_f64(); };
  auto below = [&](std::uint64_t n) { return static_cast<std::size_t>(rng.uniform_below(n)); };
  auto normal = [&] {
    const double u1 = rng.next_f64(), u2 = rng.next_f64();
    return std::cos(6.283185307179586 * u2) * std::sqrt(-2.0 * std::log(std::fmax(1.0 - u1, 1e-300)));
  };
  // Gamma(shape, 1) for shape >= 1 (Marsaglia and Tsang).
  auto gamma = [&](double shape) {
    const double d = shape - 1.0 / 3.0, c = 1.0 / std::sqrt(9.0 * d);
    for (;;) {
      const double x = normal();
      double v = 1.0 + c * x;
      if (v <= 0.0) continue;
      v = v * v * v;
      const double u = uniform();
      if (std::log(u) < 0.5 * x * x + d * (1.0 - v + std::log(v))) return d * v;
    }
  };
  auto pick = [&](const std::vector<std::string>& values, double absent) -> std::optional<std::string> {
    if (uniform() < absent) return std::nullopt;
    return values[below(values.size())];
  };
  const std::vector<std::string> regions = {"Hovedstaden", "Midtjylland", "Nordjylland", "Sj\u00e6lland", "Syddanmark"};
  const std::vector<std::string> diagnoses = {"Blood", "Cardiovascular", "Endocrine", "Neurological", "Respiratory"};
  const std::vector<std::string> cohabitation = {"couple", "single_parent"};
  const std::vector<std::string> ethnicity = {"danish", "descendant", "immigrant"};
  const std::vector<std::string> education = {"high", "low", "medium"};
  const std::vector<std::string> socio = {"employed", "outside_labour_force", "unemployed"};
  const auto& columns = synthetic_cost_columns();

  std::vector<PersonYearCostRow> table;
  std::vector<std::string> families;
  std::size_t person_number = 0;
  for (std::size_t g = 0; g < groups; ++g) {
    const int index_year = 2005 + static_cast<int>(below(10));
    const Date index_date{std::chrono::year(index_year), std::chrono::month(1 + static_cast<unsigned>(below(12))),
                          std::chrono::day(1 + static_cast<unsigned>(below(28)))};
    const int exposed_age = static_cast<int>(std::min<double>(17.0, std::floor(std::abs(normal()) * 6.0)));
    const std::string index_person = fmt::format("P{:06d}", person_number + 1);
    const std::size_t controls = 2 + below(3);
    const std::string diagnosis = diagnoses[below(diagnoses.size())];
    const double s = uniform();
    const std::string severity = s < 0.3 ? "High" : s < 0.7 ? "Moderate" : "Low";
    for (std::size_t m = 0; m <= controls; ++m) {
      const bool exposed = m == 0;
      PersonYearCostRow row;
      row.person_id = fmt::format("P{:06d}", ++person_number);
      row.group_id = index_person;
      row.exposure_group = exposed ? "exposed" : "unexposed";
      row.index_person_id = index_person;
      row.index_date = index_date;
      if (exposed) row.exposure_date = index_date;
      row.exposed = exposed;
      row.unexposed = !exposed;
      if (exposed) row.diagnosis_group = diagnosis;
      row.severity = exposed ? severity : "Unknown";
      const double sex_draw = uniform();
      if (sex_draw < 0.475)
        row.sex = 1;
      else if (sex_draw < 0.95)
        row.sex = 2;
      else if (sex_draw < 0.98)
        row.sex = 3;
      const int age = std::max(0, exposed_age + (exposed ? 0 : static_cast<int>(below(3)) - 1));
      if (uniform() >= 0.05) {
        row.birth_date =
            Date{std::chrono::year(index_year - age), std::chrono::month(1 + static_cast<unsigned>(below(12))),
                 std::chrono::day(1 + static_cast<unsigned>(below(28)))};
      }
      row.region = pick(regions, 0.05);
      if (uniform() >= 0.05) {
        if (!families.empty() && uniform() < 0.12) {
          row.family_id = families[below(families.size())];
        } else {
          families.push_back(fmt::format("F{:05d}", families.size() + 1));
          row.family_id = families.back();
        }
        row.mother_id = "M" + row.family_id->substr(1);
        if (uniform() < 0.9) row.father_id = "D" + row.family_id->substr(1);
      }
      row.cohabitation_group = pick(cohabitation, 0.05);
      row.ethnicity_group = pick(ethnicity, 0.05);
      row.parent_education_group = pick(education, 0.06);
      row.parent_socio_group = pick(socio, 0.06);

      const double person_effect = 0.5 * normal();
      const double severity_effect = !exposed ? 0.0 : severity == "High" ? 0.8 : severity == "Moderate" ? 0.4 : 0.1;
      const bool male = row.sex && *row.sex == 1;
      const int years = 1 + static_cast<int>(below(5));
      for (int k = 0; k < years; ++k) {
        PersonYearCostRow year_row = row;
        year_row.year = index_year + k;
        const double any = -0.9 + 0.8 * (exposed ? 1.0 : 0.0) + 0.2 * (male ? 1.0 : 0.0) - 0.04 * age +
                           severity_effect + person_effect;
        if (uniform() < 1.0 / (1.0 + std::exp(-any))) {
          const double mean = std::exp(7.0 + 0.9 * (exposed ? 1.0 : 0.0) + severity_effect + 0.02 * age +
                                       0.1 * (male ? 1.0 : 0.0) + 0.5 * person_effect - 0.05 * k);
          const double total = mean * gamma(3.0) / 3.0;
          std::array<double, 4> share{};
          double sum = 0.0;
          for (auto& v : share) {
            v = uniform() < 0.35 ? 0.0 : 0.5 + uniform();
            sum += v;
          }
          if (sum == 0.0) share[2] = sum = 1.0;
          for (std::size_t c = 0; c < columns.size(); ++c)
            if (share[c] > 0.0) year_row.costs[columns[c]] = std::round(100.0 * total * share[c] / sum) / 100.0;
        } else if (uniform() < 0.5) {
          year_row.costs[columns[below(columns.size())]] = 0.0;
        }
        table.push_back(std::move(year_row));
      }
    }
  }
  return table;
}

inline ModelReady synthetic_model_ready_table(std::size_t groups, std::uint64_t seed) {
  return make_model_ready(synthetic_person_years(groups, seed), synthetic_cost_columns());
}

// ---------------------------------------------------------------------------------------------
// The CSV form: one line per person-year, absent values as empty fields, one column per cost
// column (empty where the person-year has no value).

inline constexpr std::string_view kExtractHeader =
    "group_id,exposure_group,index_person_id,person_id,year,index_date,exposure_date,exposed,unexposed,"
    "diagnosis_group,severity,sex,birth_date,region,family_id,mother_id,father_id,cohabitation_group,"
    "ethnicity_group,parent_education_group,parent_socio_group";

inline std::string date_text(const Date& d) {
  return fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                     static_cast<unsigned>(d.day()));
}

inline void write_extract_csv(const std::vector<PersonYearCostRow>& rows, const std::vector<std::string>& columns,
                              const std::string& path) {
  std::ofstream out(path, std::ios::binary);
  out << kExtractHeader;
  for (const auto& c : columns) out << ',' << c;
  out << '\n';
  auto text = [](const std::optional<std::string>& v) { return v ? *v : std::string(); };
  for (const auto& r : rows) {
    out << r.group_id << ',' << r.exposure_group << ',' << r.index_person_id << ',' << r.person_id << ',' << r.year
        << ',' << date_text(r.index_date) << ',' << (r.exposure_date ? date_text(*r.exposure_date) : "") << ','
        << (r.exposed ? "true" : "false") << ',' << (r.unexposed ? "true" : "false") << ',' << text(r.diagnosis_group)
        << ',' << text(r.severity) << ',' << (r.sex ? std::to_string(*r.sex) : "") << ','
        << (r.birth_date ? date_text(*r.birth_date) : "") << ',' << text(r.region) << ',' << text(r.family_id) << ','
        << text(r.mother_id) << ',' << text(r.father_id) << ',' << text(r.cohabitation_group) << ','
        << text(r.ethnicity_group) << ',' << text(r.parent_education_group) << ',' << text(r.parent_socio_group);
    for (const auto& c : columns) {
      out << ',';
      if (auto it = r.costs.find(c); it != r.costs.end()) out << fmt::format("{}", it->second);
    }
    out << '\n';
  }
}

// The fields of one CSV line; a field in double quotes may hold commas and doubled quotes.
inline std::vector<std::string> split_fields(const std::string& line) {
  std::vector<std::string> out(1);
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      if (c != '"')
        out.back() += c;
      else if (i + 1 < line.size() && line[i + 1] == '"')
        out.back() += line[++i];
      else
        quoted = false;
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      out.emplace_back();
    } else {
      out.back() += c;
    }
  }
  return out;
}

inline Date parse_date(const std::string& t) {
  return Date{std::chrono::year(std::stoi(t.substr(0, 4))), std::chrono::month(std::stoul(t.substr(5, 2))),
              std::chrono::day(std::stoul(t.substr(8, 2)))};
}

inline ModelReady read_extract_csv(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::string line;
  std::getline(in, line);
  const auto header = split_fields(line);
  const std::size_t fixed = split_fields(std::string(kExtractHeader)).size();
  const std::vector<std::string> columns(header.begin() + static_cast<std::ptrdiff_t>(fixed), header.end());
  std::vector<PersonYearCostRow> rows;
  auto opt = [](const std::string& v) -> std::optional<std::string> {
    if (v.empty()) return std::nullopt;
    return v;
  };
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    const auto f = split_fields(line);
    PersonYearCostRow r;
    r.group_id = f[0];
    r.exposure_group = f[1];
    r.index_person_id = f[2];
    r.person_id = f[3];
    r.year = std::stoi(f[4]);
    r.index_date = parse_date(f[5]);
    if (!f[6].empty()) r.exposure_date = parse_date(f[6]);
    r.exposed = f[7] == "true";
    r.unexposed = f[8] == "true";
    r.diagnosis_group = opt(f[9]);
    r.severity = opt(f[10]);
    if (!f[11].empty()) r.sex = std::stoi(f[11]);
    if (!f[12].empty()) r.birth_date = parse_date(f[12]);
    r.region = opt(f[13]);
    r.family_id = opt(f[14]);
    r.mother_id = opt(f[15]);
    r.father_id = opt(f[16]);
    r.cohabitation_group = opt(f[17]);
    r.ethnicity_group = opt(f[18]);
    r.parent_education_group = opt(f[19]);
    r.parent_socio_group = opt(f[20]);
    for (std::size_t c = 0; c < columns.size(); ++c) {
      const std::string& v = f[fixed + c];
      if (!v.empty()) r.costs[columns[c]] = platform::text::parse_float(v).value();
    }
    rows.push_back(std::move(r));
  }
  return make_model_ready(std::move(rows), columns);
}

}  // namespace analysis_core::testing
