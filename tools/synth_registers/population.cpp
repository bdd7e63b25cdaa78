/*
 * Builds the whole synthetic population in memory, family by family, from random streams keyed by
 * domain and index. build_population draws a family's dates and migrations first, then appends
 * mother, father and children next to one another in the person list, filling in adult, birth and
 * disease facts as it goes. Deaths follow in a last pass over all persons, because they read the
 * finished disease fields and family migrations. The Population methods then answer from the
 * stored dates where a person or family was on a given day.
 */
#include "synth_registers/population.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <unordered_map>

#include <fmt/format.h>

#include "synth_registers/code_tables.hpp"

namespace synth_registers {
namespace {

constexpr double kDaysPerYear = 365.25;

Day years_before(Day d, double years) { return d - static_cast<Day>(std::lround(years * kDaysPerYear)); }
Day years_after(Day d, double years) { return d + static_cast<Day>(std::lround(years * kDaysPerYear)); }

// Hands out person numbers: per birth-date key and sex a counter, with serial digits whose last
// digit is odd for men and even for women, as in real numbers.
class PersonNumbers {
 public:
  std::array<char, 10> next(Day birth, std::uint8_t sex) {
    const auto ymd = ymd_of(birth);
    // Maps the day of birth onto 32 to 59: the 1st gives 32, the 28th gives 59, and the 29th wraps
    // round to 32 and so shares its counters with the 1st.
    const unsigned day_field = 32 + (static_cast<unsigned>(ymd.day()) - 1) % 28;
    const unsigned month = static_cast<unsigned>(ymd.month());
    const unsigned yy = static_cast<unsigned>(static_cast<int>(ymd.year()) % 100);
    const std::uint32_t key = day_field * 10000 + month * 100 + yy;
    const std::uint32_t slot = key * 2 + (sex == 1 ? 1u : 0u);
    const std::uint32_t counter = counters_[slot]++;
    // An even start from 0 to 2998 spreads the serials of different dates. Steps of 2 plus the sex
    // bit keep the parity, and even the highest start leaves 3501 numbers per sex before the check
    // below throws.
    const std::uint32_t start = 2 * ((key * 2654435761u) % 1500u);
    const std::uint32_t serial = start + counter * 2 + (sex == 1 ? 1u : 0u);
    if (serial > 9999) throw std::runtime_error("too many persons share one birth date for ten-digit numbers");
    std::array<char, 10> out{};
    const std::string text = fmt::format("{:02}{:02}{:02}{:04}", day_field, month, yy, serial);
    std::copy_n(text.data(), 10, out.data());
    return out;
  }

 private:
  std::unordered_map<std::uint32_t, std::uint32_t> counters_;
};

struct EducationStep {
  double weight;
  double age_done;
};
// The position in this table is stored as Person::education and later indexes uddf::kLevels and
// uddf::kLevelGroups, so all three must keep the same order and length.
constexpr EducationStep kEducation[] = {{0.15, 16}, {0.12, 19}, {0.30, 21}, {0.05, 22},
                                        {0.18, 24}, {0.05, 23}, {0.13, 26}, {0.02, 30}};
// The position drawn here becomes socio_kind, the case number that akm::rows switches on.
constexpr double kSocioWeights[] = {0.72, 0.06, 0.06, 0.06, 0.07, 0.03};

std::pair<std::int16_t, std::int16_t> draw_municipality(Rng& r) {
  static const std::vector<double> weights = [] {
    std::vector<double> w;
    for (const auto& m : municipalities()) w.push_back(m.weight);
    return w;
  }();
  const Municipality& m = municipalities()[r.weighted(weights)];
  return {m.code, m.region};
}

// Education and labour market use separate streams keyed by the person's index, so an extra draw
// in one leaves the other unchanged. The wage is log-normal, with a median near exp(12.9), about
// 400,000.
void fill_adult(Person& p, const Streams& streams, std::size_t index) {
  Rng r = streams.make(Domain::Education, index);
  double weights[std::size(kEducation)];
  for (std::size_t i = 0; i < std::size(kEducation); ++i) weights[i] = kEducation[i].weight;
  p.education = static_cast<std::uint8_t>(r.weighted(weights));
  p.education_done = years_after(p.birth, kEducation[p.education].age_done + r.uniform());
  Rng s = streams.make(Domain::LabourMarket, index);
  p.socio_kind = static_cast<std::uint8_t>(s.weighted(kSocioWeights));
  p.wage = static_cast<std::int32_t>(std::exp(s.normal(12.9, 0.35)));
}

void fill_birth_facts(Person& child, bool twin, Rng& r) {
  double gest = twin ? r.normal(252, 16) : r.normal(279, 11);
  gest = std::clamp(gest, 168.0, 300.0);
  child.gestational_days = static_cast<std::int16_t>(gest);
  // Each day away from 280 shifts the expected weight by 25 g. A twin born at 252 days is expected
  // at 3500 - 700 - 600 = 2200 g before the noise. The clamp also keeps the result within 16 bits.
  double weight = 3500 + (gest - 280) * 25 + r.normal(0, 420) - (twin ? 600 : 0);
  weight = std::clamp(weight, 500.0, 5600.0);
  child.birth_weight = static_cast<std::int16_t>(weight);
  const double a = r.uniform();
  child.apgar5 = a < 0.85   ? 10
                 : a < 0.93 ? 9
                 : a < 0.97 ? 8
                 : a < 0.99 ? 7
                            : static_cast<std::uint8_t>(r.between(2, 6));
}

// A child that misses the share draw keeps scd_category at -1, which has_scd() reads as healthy.
// The weights array has room for 16 categories, and four characters are copied from the code, so a
// prefix needs at least three characters before its random digit.
void assign_scd(Person& child, Rng& r, double share) {
  if (!r.chance(share)) return;
  const auto cats = scd_categories();
  double weights[16];
  for (std::size_t i = 0; i < cats.size(); ++i) weights[i] = cats[i].weight;
  const std::size_t c = r.weighted(std::span<const double>(weights, cats.size()));
  child.scd_category = static_cast<std::int8_t>(c);
  std::string code;
  if (r.chance(0.7)) {
    code = std::string(cats[c].typical_codes[r.below(cats[c].typical_codes.size())]);
  } else {
    code = std::string(cats[c].prefixes[r.below(cats[c].prefixes.size())]);
    code.push_back(static_cast<char>('0' + r.below(10)));
  }
  std::copy_n(code.data(), 4, child.scd_code.data());
  if (cats[c].from_birth) {
    child.scd_onset = child.birth + static_cast<Day>(r.between(0, 60));
  } else {
    // Exponential onset age with a mean of 3.5 years, capped at 12: a draw of 0.5 gives 0.693 *
    // 3.5, about 2.4 years.
    const double years = std::min(12.0, -std::log(1.0 - r.uniform()) * 3.5);
    child.scd_onset = years_after(child.birth, years) + static_cast<Day>(r.between(20, 60));
  }
}

// Needs the person's disease and family to be final. Children have a separate first-year risk,
// 0.35% or six times that with a disease, and then a constant yearly hazard from age one; parents
// have a constant hazard from the start of the birth window.
void assign_death(Person& p, const Population& pop, Rng& r) {
  const Day end = pop.data_end();
  if (p.role == Role::Child) {
    const double boost = p.has_scd() ? 6.0 : 1.0;
    if (r.chance(0.0035 * boost)) {
      p.death = p.birth + static_cast<Day>(r.between(0, 364));
    } else {
      const double years = -std::log(1.0 - r.uniform()) / (0.0002 * boost);
      p.death = years_after(p.birth, 1.0 + years);
    }
  } else {
    const Day from = first_day(pop.options.first_year - pop.options.child_birth_lead);
    const double years = -std::log(1.0 - r.uniform()) / 0.0009;
    p.death = years_after(from, years);
  }
  // The date is cleared before resident() is asked, since a person does not count as resident on
  // the day of death and the candidate would reject itself. Deaths after the data end, before
  // arrival or while abroad are dropped.
  const Day candidate = p.death;
  p.death = kNoDay;
  if (candidate <= end && pop.resident(p, candidate)) p.death = candidate;
}

}  // namespace

// Intervals are half-open: the days of birth, arrival and return count as resident, the days of
// death and departure do not.
bool Population::resident(const Person& p, Day d) const {
  if (d < p.birth) return false;
  if (p.death != kNoDay && d >= p.death) return false;
  const Family& f = families[static_cast<std::size_t>(p.family)];
  if (f.immigrated != kNoDay && d < f.immigrated) return false;
  if (f.emigrated != kNoDay && d >= f.emigrated && (f.returned == kNoDay || d < f.returned)) return false;
  return true;
}

std::pair<std::int16_t, std::int16_t> Population::municipality_on(const Family& f, Day d) const {
  if (f.moved_to != 0 && d >= f.moved_on) return {f.moved_to, f.moved_region};
  return {f.municipality, f.region};
}

Day Population::arrival(const Person& p) const {
  const Family& f = families[static_cast<std::size_t>(p.family)];
  return f.immigrated != kNoDay ? std::max(p.birth, f.immigrated) : p.birth;
}

Population build_population(const PopulationOptions& options, const Streams& streams) {
  Population pop;
  pop.options = options;
  const Day window_start = first_day(options.first_year - options.child_birth_lead);
  const Day window_end = last_day(options.last_year);
  PersonNumbers numbers;
  pop.persons.reserve(options.persons);
  pop.families.reserve(options.persons / 3 + 1);

  std::uint64_t remaining = options.persons;
  // A family needs at least a mother and one child, hence two free places; a father is drawn only
  // when three are left.
  for (std::uint32_t f = 0; remaining >= 2; ++f) {
    Rng r = streams.make(Domain::Families, f);
    Family fam;
    const Day first_birth = static_cast<Day>(r.between(window_start, window_end));
    const double mother_age = std::clamp(r.normal(29.5, 4.8), 18.0, 42.0);
    const Day mother_birth = years_before(first_birth, mother_age) - static_cast<Day>(r.between(0, 180));
    const bool has_father = remaining >= 3 && r.chance(0.93);
    const double gap = std::clamp(r.normal(2.5, 4.0), -8.0, 15.0);
    const Day father_birth = years_before(mother_birth, gap);
    fam.married = has_father && r.chance(0.58);
    if (has_father) fam.couple_since = first_birth - static_cast<Day>(r.between(200, 3000));
    auto [kom, reg] = draw_municipality(r);
    fam.municipality = kom;
    fam.region = reg;

    // Birth dates of the children, twins as two children on one day.
    std::vector<std::pair<Day, std::uint8_t>> births;  // (date, multiple number)
    const std::uint64_t child_room = remaining - (has_father ? 2 : 1);
    // Chance of a further birth after the first, second, third and any later one. It is indexed by
    // births, not children, so twins use up one step.
    static constexpr double kGoOn[] = {0.62, 0.32, 0.18, 0.05};
    Day next = first_birth;
    for (int k = 0; births.size() < child_room; ++k) {
      if (next > window_end || age_at(mother_birth, next) > 44) break;
      if (r.chance(0.017) && births.size() + 2 <= child_room) {
        births.push_back({next, 1});
        births.push_back({next, 2});
      } else {
        births.push_back({next, 0});
      }
      if (!r.chance(kGoOn[std::min<std::size_t>(static_cast<std::size_t>(k), 3)])) break;
      next = years_after(next, std::clamp(r.normal(2.8, 1.2), 1.1, 8.0));
    }
    // births cannot be empty here: the first birth lies in the window, the mother is then at most
    // 42, and there is room for at least one child.
    const Day last_birth = births.back().first;

    // Migrations of the whole family.
    const Country* origin = nullptr;
    if (r.chance(0.05)) {
      const auto countries = immigrant_countries();
      origin = &countries[r.below(countries.size())];
      fam.immigrated = static_cast<Day>(r.between(first_birth - 3 * 365, window_end - 30));
      fam.country = origin->code;
    } else if (r.chance(0.035) && last_birth + 60 < window_end - 30) {
      fam.emigrated = static_cast<Day>(r.between(last_birth + 60, window_end - 30));
      const auto countries = immigrant_countries();
      fam.country = countries[r.below(countries.size())].code;
      if (r.chance(0.35) && fam.emigrated + 180 < window_end) {
        fam.returned = static_cast<Day>(r.between(fam.emigrated + 180, window_end));
      }
    }
    const bool foreign_father = origin == nullptr && has_father && r.chance(0.06);
    const auto countries = immigrant_countries();
    const std::int16_t father_country = foreign_father ? countries[r.below(countries.size())].code : kDenmark;
    if (r.chance(0.25)) {
      fam.moved_on = static_cast<Day>(r.between(std::max(first_birth, window_start), window_end));
      auto [k2, r2] = draw_municipality(r);
      // Drawing the same municipality again is no move, so the date is cleared and moved_to stays
      // 0.
      if (k2 != fam.municipality) {
        fam.moved_to = k2;
        fam.moved_region = r2;
      } else {
        fam.moved_on = kNoDay;
      }
    }

    const auto family_index = static_cast<std::int32_t>(pop.families.size());
    auto add_person = [&](Role role, Day birth, std::uint8_t sex) {
      Person p;
      p.role = role;
      p.birth = birth;
      p.sex = sex;
      p.family = family_index;
      p.pnr = numbers.next(birth, sex);
      pop.persons.push_back(p);
      return static_cast<std::int32_t>(pop.persons.size() - 1);
    };

    fam.mother = add_person(Role::Mother, mother_birth, 2);
    if (has_father) fam.father = add_person(Role::Father, father_birth, 1);
    for (std::int32_t parent : {fam.mother, fam.father}) {
      if (parent < 0) continue;
      Person& p = pop.persons[static_cast<std::size_t>(parent)];
      fill_adult(p, streams, static_cast<std::size_t>(parent));
      if (origin != nullptr) {
        p.origin = origin->code;
        p.citizenship = origin->code;
        p.ie_type = 2;
      } else if (p.role == Role::Father && foreign_father) {
        p.origin = father_country;
        p.citizenship = father_country;
        p.ie_type = 2;
      }
    }
    // The children follow from here without gaps, which is what lets other code reach child k as
    // first_child + k.
    fam.first_child = static_cast<std::int32_t>(pop.persons.size());
    std::uint8_t order = 0;
    for (const auto& [birth, multiple] : births) {
      // The second twin shares the first one's order: a single birth followed by twins gives 1, 2,
      // 2.
      if (multiple <= 1) ++order;
      Rng cr = streams.make(Domain::Person, pop.persons.size());
      const std::uint8_t sex = cr.chance(0.513) ? 1 : 2;
      const std::int32_t idx = add_person(Role::Child, birth, sex);
      Person& c = pop.persons[static_cast<std::size_t>(idx)];
      c.mother = fam.mother;
      c.father = fam.father;
      c.birth_order = order;
      c.multiple_number = multiple;
      fill_birth_facts(c, multiple != 0, cr);
      if (origin != nullptr && birth < fam.immigrated) {
        c.born_abroad = true;
        c.origin = origin->code;
        c.citizenship = origin->code;
        c.ie_type = 2;
      } else if (origin != nullptr) {
        c.origin = origin->code;
        c.ie_type = 3;
      }
      // A stream of its own means that a changed scd_share leaves the child's sex and birth facts
      // as they were.
      Rng sr = streams.make(Domain::Scd, static_cast<std::uint64_t>(idx));
      assign_scd(c, sr, options.scd_share);
      ++fam.children;
    }
    pop.families.push_back(fam);
    remaining -= (has_father ? 2 : 1) + births.size();
  }
  if (remaining == 1 && !pop.families.empty()) {
    // One person left over: a late child of the last family (its children end the person list).
    Family& fam = pop.families.back();
    const Person& last = pop.persons.back();
    Rng cr = streams.make(Domain::Person, pop.persons.size());
    // The copy takes over family, parents and origin from the sibling; number, birth facts and
    // disease fields are set anew below. With a birth date capped to the sibling's own day the
    // birth order does not rise.
    Person c = last;
    c.birth = std::min(last.birth + 400, window_end);
    c.sex = cr.chance(0.513) ? 1 : 2;
    c.pnr = numbers.next(c.birth, c.sex);
    c.birth_order = static_cast<std::uint8_t>(last.birth_order + (last.birth == c.birth ? 0 : 1));
    c.multiple_number = 0;
    c.scd_category = -1;
    c.scd_onset = kNoDay;
    if (fam.immigrated != kNoDay && c.birth >= fam.immigrated) {
      c.born_abroad = false;
      c.ie_type = 3;
    }
    if (fam.emigrated != kNoDay && c.birth >= fam.emigrated && (fam.returned == kNoDay || c.birth < fam.returned)) {
      c.born_abroad = true;
    }
    fill_birth_facts(c, false, cr);
    Rng sr = streams.make(Domain::Scd, pop.persons.size());
    assign_scd(c, sr, options.scd_share);
    pop.persons.push_back(c);
    ++fam.children;
  }

  for (std::size_t i = 0; i < pop.persons.size(); ++i) {
    Rng r = streams.make(Domain::Death, i);
    assign_death(pop.persons[i], pop, r);
  }
  return pop;
}

// Tests just the length, the digits, the shifted day field and the month; year and serial digits
// are not examined.
bool is_synthetic_person_number(std::string_view pnr) {
  if (pnr.size() != 10) return false;
  for (char c : pnr) {
    if (c < '0' || c > '9') return false;
  }
  const int day = (pnr[0] - '0') * 10 + (pnr[1] - '0');
  const int month = (pnr[2] - '0') * 10 + (pnr[3] - '0');
  return day >= 32 && day <= 59 && month >= 1 && month <= 12;
}

}  // namespace synth_registers
