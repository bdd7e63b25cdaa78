#pragma once
// The synthetic population: families of a mother, often a father, and their children, with
// births, deaths, migrations, background facts and, for a few per cent of the children, a severe
// chronic disease. Everything the register files show is derived from this model, so the files
// agree with one another (a child's BEF rows, birth row, contacts and prescriptions).
#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "synth_registers/dates.hpp"
#include "synth_registers/rng.hpp"

namespace synth_registers {

inline constexpr Day kNoDay = INT32_MIN;

struct PopulationOptions {
  std::uint64_t persons = 10000;  // parents and children together
  int first_year = 2014;          // first data year
  int last_year = 2021;           // last data year
  double scd_share = 0.03;        // share of children with a severe chronic disease
  int child_birth_lead = 6;       // children are born from first_year - lead on
};

enum class Role : std::uint8_t { Mother, Father, Child };

struct Person {
  std::array<char, 10> pnr{};
  Day birth = 0;
  Day death = kNoDay;
  std::int32_t family = -1;
  std::int32_t mother = -1;
  std::int32_t father = -1;
  Role role = Role::Child;
  std::uint8_t sex = 1;  // 1 male, 2 female
  std::uint8_t ie_type = 1;
  std::int16_t origin = 5100;
  std::int16_t citizenship = 5100;
  // Children
  std::uint8_t birth_order = 0;      // 1 for the mother's first child
  std::uint8_t multiple_number = 0;  // 1 or 2 within a twin birth, 0 for a single birth
  std::int16_t gestational_days = 0;
  std::int16_t birth_weight = 0;
  std::uint8_t apgar5 = 0;
  bool born_abroad = false;
  std::int8_t scd_category = -1;   // index into scd_categories()
  std::array<char, 4> scd_code{};  // ICD-10 code without the register's "D"
  Day scd_onset = kNoDay;
  // Adults
  std::uint8_t education = 0;  // index into the education ladder
  Day education_done = kNoDay;
  std::uint8_t socio_kind = 0;  // index into the status pattern table
  std::int32_t wage = 0;

  std::string_view id() const { return std::string_view(pnr.data(), pnr.size()); }
  bool has_scd() const { return scd_category >= 0; }
  std::string_view scd_icd10() const { return std::string_view(scd_code.data(), scd_code.size()); }
};

struct Family {
  std::int32_t mother = -1;
  std::int32_t father = -1;  // -1: no father registered
  std::int32_t first_child = -1;
  std::int32_t children = 0;
  bool married = false;
  Day couple_since = kNoDay;
  std::int16_t municipality = 101;
  std::int16_t region = 1084;
  std::int16_t moved_to = 0;  // second municipality after `moved_on`, 0 when the family stays
  std::int16_t moved_region = 0;
  Day moved_on = kNoDay;
  Day immigrated = kNoDay;   // arrival in Denmark; kNoDay for families resident all along
  Day emigrated = kNoDay;    // departure; kNoDay when the family stays
  Day returned = kNoDay;     // return after an emigration; kNoDay when it does not return
  std::int16_t country = 0;  // origin of an immigrant family, destination of an emigration
};

class Population {
 public:
  std::vector<Person> persons;
  std::vector<Family> families;
  PopulationOptions options;

  // Is the person alive and living in Denmark on day d?
  bool resident(const Person& p, Day d) const;
  // The family's municipality and region on day d.
  std::pair<std::int16_t, std::int16_t> municipality_on(const Family& f, Day d) const;
  // Last day of the data (31 December of the last year).
  Day data_end() const { return last_day(options.last_year); }
  // Arrival in Denmark of the person (birth, or the family's immigration for those born before).
  Day arrival(const Person& p) const;
};

Population build_population(const PopulationOptions& options, const Streams& streams);

// Ten digits DDMMYY followed by four serial digits, whose day field is 32 to 59: the day of birth
// moved past every real day (1-31) and below replacement numbers (day + 60).
bool is_synthetic_person_number(std::string_view pnr);

}  // namespace synth_registers
