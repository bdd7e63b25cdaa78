/*
 * Builds populations in memory and checks the rules that the register files later rely on: valid
 * and unique person numbers, families that fit together, a disease share near the requested one,
 * and contacts inside a person's residence. No files are written. Persons refer to each other by
 * index into pop.persons, and several tests follow those indices. The expected ranges are tied to
 * the years and the disease share set in make.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "synth_registers/code_tables.hpp"
#include "synth_registers/events.hpp"
#include "synth_registers/population.hpp"

namespace synth_registers {
namespace {

// Defaults used by most tests: seed 7 and a disease share of 3 per cent. The years 2014 to 2021
// are repeated as numbers in the tests below and must be changed together with these.
Population make(std::uint64_t persons, std::uint64_t seed = 7, double scd_share = 0.03) {
  PopulationOptions o;
  o.persons = persons;
  o.first_year = 2014;
  o.last_year = 2021;
  o.scd_share = scd_share;
  return build_population(o, Streams(seed));
}

TEST(PersonNumber, OnlyDayFieldsNoRealOrReplacementNumberUses) {
  struct Case {
    const char* text;
    bool synthetic;
  };
  // The first two digits are the day. 32 and 59 are accepted at the two ends of the range, while
  // 31, 60 and 61 fall outside it. The last three texts have nine digits, eleven digits, and a
  // letter O where a zero belongs.
  const Case cases[] = {
      {"3201201234", true},  {"5912311234", true},   {"4506991234", true},
      {"0101201234", false},  // a real day of month
      {"3101201234", false},  // the last real day
      {"6001201234", false},  // day 60: outside the range used here
      {"6101201234", false},  // a replacement number
      {"3213201234", false},  // month 13
      {"3200201234", false},  // month 0
      {"320120123", false},  {"32012012345", false}, {"32012O1234", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_synthetic_person_number(c.text), c.synthetic) << c.text;
}

TEST(Population, PersonCountIsExactAndNumbersAreSyntheticAndUnique) {
  // The small and odd sizes matter because persons are made in families: the total must still come
  // out exact when the last family does not fit evenly.
  for (std::uint64_t n : {2ull, 3ull, 17ull, 1000ull, 4321ull}) {
    const Population pop = make(n);
    ASSERT_EQ(pop.persons.size(), n);
    std::set<std::string> seen;
    for (const Person& p : pop.persons) {
      EXPECT_TRUE(is_synthetic_person_number(p.id())) << p.id();
      // insert reports false in second when the number was already in the set.
      EXPECT_TRUE(seen.insert(std::string(p.id())).second) << "duplicate " << p.id();
      // The last serial digit is odd for men and even for women, as in real numbers.
      EXPECT_EQ((p.id()[9] - '0') % 2 == 1, p.sex == 1) << p.id();
    }
  }
}

TEST(Population, FamiliesHoldTogether) {
  const Population pop = make(20000);
  // Children may be born up to six years before the first register year, so the window opens in
  // 2008.
  const Day window_start = first_day(2014 - 6);
  const Day window_end = last_day(2021);
  for (const Family& f : pop.families) {
    const Person& mother = pop.persons[static_cast<std::size_t>(f.mother)];
    EXPECT_EQ(mother.role, Role::Mother);
    EXPECT_EQ(mother.sex, 2);
    // A negative index means that the family has no father. It must be tested before it is used as
    // a position in persons.
    if (f.father >= 0) {
      EXPECT_EQ(pop.persons[static_cast<std::size_t>(f.father)].role, Role::Father);
    }
    ASSERT_GE(f.children, 1);
    for (std::int32_t k = 0; k < f.children; ++k) {
      // A family's children lie next to each other in persons, starting at first_child, so the
      // count and the first index are enough to find them.
      const Person& c = pop.persons[static_cast<std::size_t>(f.first_child + k)];
      EXPECT_EQ(c.role, Role::Child);
      EXPECT_EQ(c.mother, f.mother);
      EXPECT_EQ(c.father, f.father);
      EXPECT_GE(c.birth, window_start);
      EXPECT_LE(c.birth, window_end);
      const int mother_age = age_at(mother.birth, c.birth);
      EXPECT_GE(mother_age, 17);
      EXPECT_LE(mother_age, 46);
      // The second twin directly follows the first one in the family, which is why the index one
      // lower is the sibling to compare with.
      if (c.multiple_number == 2) {
        const Person& twin = pop.persons[static_cast<std::size_t>(f.first_child + k - 1)];
        EXPECT_EQ(twin.multiple_number, 1);
        EXPECT_EQ(twin.birth, c.birth);
      }
      if (c.death != kNoDay) {
        EXPECT_GE(c.death, c.birth);
        EXPECT_LE(c.death, window_end);
      }
    }
    // The day before immigration must count as not resident.
    if (f.immigrated != kNoDay) {
      EXPECT_FALSE(pop.resident(mother, f.immigrated - 1));
    }
    // The day of emigration already counts as away and the day of return as resident again.
    // Mothers with a death date are left out, because death could also end residence before the
    // return.
    if (f.emigrated != kNoDay && mother.death == kNoDay) {
      EXPECT_FALSE(pop.resident(mother, f.emigrated));
      if (f.returned != kNoDay) {
        EXPECT_TRUE(pop.resident(mother, f.returned));
      }
    }
  }
}

TEST(Population, SevereChronicDiseaseIsAFewPerCentOverEveryCategory) {
  // The population is large so that rare categories get at least one child and the share settles
  // near 3 per cent, inside the band of 2 to 4.
  const Population pop = make(60000);
  std::size_t children = 0;
  std::map<int, std::size_t> per_category;
  for (const Person& p : pop.persons) {
    if (p.role != Role::Child) continue;
    ++children;
    if (!p.has_scd()) continue;
    // The map gets an entry only for a category that occurs, so its size at the end tells how many
    // categories were drawn.
    ++per_category[p.scd_category];
    // The code belongs to its category: its first three characters are one of its prefixes.
    const auto& cat = scd_categories()[static_cast<std::size_t>(p.scd_category)];
    bool listed = false;
    for (auto prefix : cat.prefixes) listed = listed || p.scd_icd10().starts_with(prefix);
    EXPECT_TRUE(listed) << p.scd_icd10() << " in " << cat.key;
    EXPECT_GE(p.scd_onset, p.birth);
  }
  std::size_t scd = 0;
  for (const auto& [c, n] : per_category) scd += n;
  const double share = static_cast<double>(scd) / static_cast<double>(children);
  EXPECT_GT(share, 0.02);
  EXPECT_LT(share, 0.04);
  // Compared with the full table of categories, so a new category that is too rare to be drawn
  // here makes this fail.
  EXPECT_EQ(per_category.size(), scd_categories().size());
}

// Equal seeds must agree person by person. For another seed a few equal numbers at the same
// position may happen by chance, so the limit is a tenth and not zero.
TEST(Population, SameSeedSamePopulationOtherSeedOther) {
  const Population a = make(3000, 11);
  const Population b = make(3000, 11);
  const Population c = make(3000, 12);
  ASSERT_EQ(a.persons.size(), b.persons.size());
  for (std::size_t i = 0; i < a.persons.size(); ++i) {
    EXPECT_EQ(a.persons[i].id(), b.persons[i].id());
    EXPECT_EQ(a.persons[i].birth, b.persons[i].birth);
    EXPECT_EQ(a.persons[i].death, b.persons[i].death);
  }
  std::size_t same = 0;
  // Stops at the shorter of the two lists, so the index stays valid in both.
  for (std::size_t i = 0; i < std::min(a.persons.size(), c.persons.size()); ++i)
    same += a.persons[i].id() == c.persons[i].id();
  EXPECT_LT(same, a.persons.size() / 10);
}

TEST(Events, ContactsStayWithinTheYearsAPersonLivesHere) {
  const Population pop = make(4000);
  // The same seed as the default in make, so population and contacts are drawn from equal streams.
  const Streams streams(7);
  std::vector<HospitalContact> contacts;
  std::size_t scd_contacts = 0;
  for (std::size_t i = 0; i < pop.persons.size(); ++i) {
    const Person& p = pop.persons[i];
    for (int year = 2014; year <= 2021; ++year) {
      // The vector is reused from call to call. The year check below holds only if a call replaces
      // what the former one left there.
      hospital_contacts(pop, streams, i, year, contacts);
      for (const HospitalContact& c : contacts) {
        EXPECT_EQ(year_of(c.start), year);
        EXPECT_TRUE(pop.resident(p, c.start));
        EXPECT_GE(c.end, c.start);
        ASSERT_GE(c.diagnoses, 1);
        // The first diagnosis of a contact must have type A, so at least one diagnosis is required
        // just before.
        EXPECT_EQ(c.diagnosis[0].type, 'A');
        for (std::uint8_t d = 0; d < c.diagnoses; ++d) {
          // A diagnosis marked as the severe disease is allowed only for a person who has it, from
          // the day of onset on, and with that person's own code.
          if (!c.diagnosis[d].scd) continue;
          ++scd_contacts;
          EXPECT_TRUE(p.has_scd());
          EXPECT_GE(c.start, p.scd_onset);
          EXPECT_EQ(c.diagnosis[d].icd10(), p.scd_icd10());
        }
      }
      // Drawn again, the same contacts: every file that shows them agrees.
      std::vector<HospitalContact> again;
      hospital_contacts(pop, streams, i, year, again);
      ASSERT_EQ(again.size(), contacts.size());
      for (std::size_t k = 0; k < again.size(); ++k) EXPECT_EQ(again[k].start, contacts[k].start);
    }
  }
  EXPECT_GT(scd_contacts, 0u);
}

}  // namespace
}  // namespace synth_registers
