/*
 * Generates one person's health care events for one calendar year: hospital contacts,
 * prescriptions, hospital drugs and primary care services. Each generator clears its output, cuts
 * the year down to the days between arrival and death, makes a random stream from domain, person
 * and year, and draws event counts in proportion to those days. Disease events mostly use a
 * shorter span that starts at onset. A person-year can therefore be generated apart from the
 * others, but the order of draws inside a function decides its result.
 */
#include "synth_registers/events.hpp"

#include <algorithm>
#include <cmath>

namespace synth_registers {
namespace {

// A closed range of days, both ends included. The default, 0 to -1, is empty.
struct Span {
  Day lo = 0;
  Day hi = -1;
  bool empty() const { return hi < lo; }
  // Divides by 365, so a full leap year counts as 366 / 365, about 1.003 years. An empty span
  // gives 0 rather than a negative rate.
  double years() const { return empty() ? 0.0 : (hi - lo + 1) / 365.0; }
};

// The days of `year` on which the person lives in Denmark (emigration gaps are tested per day).
Span year_span(const Population& pop, const Person& p, int year) {
  Span s{std::max(first_day(year), pop.arrival(p)), last_day(year)};
  // The day of death is left out: death on 10 March makes 9 March the last day, and death on 1
  // January empties the span.
  if (p.death != kNoDay) s.hi = std::min(s.hi, p.death - 1);
  return s;
}

// The part of the span after the disease began, for a child with a severe chronic disease.
Span scd_span(const Person& p, Span s) {
  if (!p.has_scd() || s.empty()) return Span{};
  // An onset after the span puts lo above hi, which reads as empty; an onset before it keeps the
  // whole span.
  return Span{std::max(s.lo, p.scd_onset), s.hi};
}

// The span must not be empty, so callers return early or draw a count of zero first.
Day draw_day(Rng& r, Span s) { return static_cast<Day>(r.between(s.lo, s.hi)); }

std::array<char, 4> code_of(std::string_view icd10) {
  // Short codes keep trailing blanks and longer ones are cut, so a three-character code fills the
  // fourth place with a space.
  std::array<char, 4> out{' ', ' ', ' ', ' '};
  std::copy_n(icd10.data(), std::min<std::size_t>(4, icd10.size()), out.data());
  return out;
}

std::uint16_t pick_department(Rng& r, DepartmentKind kind, std::int16_t region) {
  const auto list = departments();
  std::uint16_t matches[32];
  std::size_t n = 0;
  for (std::size_t i = 0; i < list.size() && n < 32; ++i) {
    if (list[i].kind == kind && list[i].region == region) matches[n++] = static_cast<std::uint16_t>(i);
  }
  // No such department in the region, so take the kind from any region: a surgical contact in 1084
  // goes to the one in 1082.
  if (n == 0) {
    for (std::size_t i = 0; i < list.size() && n < 32; ++i) {
      if (list[i].kind == kind) matches[n++] = static_cast<std::uint16_t>(i);
    }
  }
  return matches[r.below(n)];
}

enum class Purpose : std::uint8_t { Ordinary, ScdOnset, ScdFollowUp, Newborn, Delivery };

struct Planned {
  Day day;
  Purpose purpose;
};

// Turns a planned day into a full contact. How many draws it takes depends on purpose and kind.
// scd_active matters only for Ordinary contacts, which may then carry the disease as a second
// diagnosis.
HospitalContact make_contact(const Population& pop, const Person& p, Rng& r, Planned plan, bool scd_active) {
  HospitalContact c;
  const bool child = p.role == Role::Child;
  const Family& fam = pop.families[static_cast<std::size_t>(p.family)];
  const std::int16_t region = pop.municipality_on(fam, plan.day).second;
  c.start = plan.day;

  if (plan.purpose == Purpose::Newborn || plan.purpose == Purpose::Delivery) {
    c.kind = ContactKind::Inpatient;
    c.acute = true;
  } else {
    // One draw is split over three kinds. A child's onset is inpatient below 0.45, emergency up to
    // 0.80 and outpatient above; a child's follow-up has shares of 0.18, 0.05 and 0.77.
    const double k = r.uniform();
    const double inpatient = plan.purpose == Purpose::ScdOnset ? 0.45 : child ? 0.18 : 0.15;
    const double emergency = plan.purpose == Purpose::ScdFollowUp ? 0.05 : child ? 0.35 : 0.3;
    c.kind = k < inpatient               ? ContactKind::Inpatient
             : k < inpatient + emergency ? ContactKind::Emergency
                                         : ContactKind::Outpatient;
    // An emergency is acute without a draw; the other two kinds take one draw each, because the
    // tests short-circuit.
    c.acute = c.kind == ContactKind::Emergency || (c.kind == ContactKind::Inpatient && r.chance(0.6)) ||
              (c.kind == ContactKind::Outpatient && r.chance(0.05));
  }

  DepartmentKind dep = DepartmentKind::Medical;
  switch (c.kind) {
    case ContactKind::Inpatient:
      dep = plan.purpose == Purpose::Delivery ? DepartmentKind::Obstetric
            : child                           ? DepartmentKind::Paediatric
            : r.chance(0.5)                   ? DepartmentKind::Surgical
                                              : DepartmentKind::Medical;
      c.start_second = static_cast<std::int32_t>(r.between(0, 86399));
      c.end = c.start +
              (plan.purpose == Purpose::Newborn ? static_cast<Day>(r.between(0, 3)) : static_cast<Day>(r.poisson(2.0)));
      c.end_second = static_cast<std::int32_t>(r.between(28800, 64800));
      // A same-day stay that would end before it began moves to the next day, for example in at
      // second 70000 and out at 30000.
      if (c.end == c.start && c.end_second <= c.start_second) c.end += 1;
      break;
    case ContactKind::Emergency: {
      dep = DepartmentKind::Emergency;
      c.start_second = static_cast<std::int32_t>(r.between(28800, 86399));
      const std::int32_t stop = c.start_second + static_cast<std::int32_t>(r.between(3600, 6 * 3600));
      // Carries the end past midnight: 86000 plus 7200 is 93200, which ends the next day at second
      // 6800.
      c.end = c.start + stop / 86400;
      c.end_second = stop % 86400;
      break;
    }
    case ContactKind::Outpatient: {
      dep = child ? DepartmentKind::PaediatricClinic : DepartmentKind::Medical;
      c.visits = static_cast<std::uint8_t>(r.between(1, 4));
      c.visit_days[0] = c.start;
      // Later visits build on the one before, so a course that starts in December can end in the
      // following year.
      for (std::uint8_t v = 1; v < c.visits; ++v) {
        c.visit_days[v] = c.visit_days[v - 1] + static_cast<Day>(r.between(7, 40));
      }
      c.end = c.visit_days[c.visits - 1];
      // Times fall on quarter hours: hour 15, quarter 3 and length 6 give 15:45 to 17:15.
      c.start_second =
          static_cast<std::int32_t>(r.between(8, 15)) * 3600 + static_cast<std::int32_t>(r.between(0, 3)) * 900;
      c.end_second = c.start_second + static_cast<std::int32_t>(r.between(2, 6)) * 900;
      break;
    }
  }
  c.department = pick_department(r, dep, region);

  // Drops a diagnosis silently once the array is full. Each contact gets its one 'A' code first;
  // further codes are 'B'.
  auto add = [&](std::string_view code, char type, bool scd) {
    if (c.diagnoses >= c.diagnosis.size()) return;
    Diagnosis& d = c.diagnosis[c.diagnoses++];
    d.code = code_of(code);
    d.type = type;
    d.scd = scd;
  };
  const auto pool = child ? child_diagnoses() : adult_diagnoses();
  switch (plan.purpose) {
    case Purpose::Newborn:
      add(p.multiple_number != 0 ? kLivebornTwin : kLiveborn, 'A', false);
      break;
    case Purpose::Delivery:
      add(kDeliveryDiagnosis, 'A', false);
      add("Z370", 'B', false);
      break;
    case Purpose::ScdOnset:
    case Purpose::ScdFollowUp:
      add(p.scd_icd10(), 'A', true);
      if (r.chance(0.3)) add(pool[r.below(pool.size())], 'B', false);
      break;
    case Purpose::Ordinary:
      add(pool[r.below(pool.size())], 'A', false);
      if (scd_active && r.chance(0.3)) add(p.scd_icd10(), 'B', true);
      if (r.chance(0.25)) add(pool[r.below(pool.size())], 'B', false);
      break;
  }
  return c;
}

}  // namespace

// The age on 1 July stands for the whole year. A child born in October 2020 is -1 in 2020 and 0 in
// 2021, which is why the rates test for age <= 0.
int age_in_year(const Person& p, int year) { return age_at(p.birth, day_of(year, 7, 1)); }

void hospital_contacts(const Population& pop, const Streams& streams, std::size_t person, int year,
                       std::vector<HospitalContact>& out) {
  out.clear();
  const Person& p = pop.persons[person];
  const Span span = year_span(pop, p, year);
  if (span.empty()) return;
  Rng r = streams.make(Domain::Hospital, person, static_cast<std::uint64_t>(year));
  const int age = age_in_year(p, year);
  const bool child = p.role == Role::Child;
  const double rate = child ? (age <= 0   ? 2.2
                               : age <= 2 ? 1.3
                               : age <= 5 ? 0.9
                                          : 0.6)
                            : (p.role == Role::Mother ? 0.9 : 0.7);
  const Span scd = scd_span(p, span);

  std::vector<Planned> plans;
  // A birth before arrival or outside the year gives no newborn contact.
  if (child && !p.born_abroad && p.birth >= span.lo && p.birth <= span.hi) plans.push_back({p.birth, Purpose::Newborn});
  if (p.role == Role::Mother) {
    const Family& fam = pop.families[static_cast<std::size_t>(p.family)];
    for (std::int32_t k = 0; k < fam.children; ++k) {
      const Person& c = pop.persons[static_cast<std::size_t>(fam.first_child + k)];
      // Skipping the second twin makes a twin birth one delivery for the mother, while both
      // children keep their own newborn contact.
      if (c.born_abroad || c.multiple_number == 2) continue;
      if (c.birth >= span.lo && c.birth <= span.hi && pop.resident(p, c.birth))
        plans.push_back({c.birth, Purpose::Delivery});
    }
  }
  if (p.has_scd() && p.scd_onset >= span.lo && p.scd_onset <= span.hi)
    plans.push_back({p.scd_onset, Purpose::ScdOnset});
  // The yearly rate is scaled by presence: a four-year-old present for 73 days expects 0.9 * 0.2 =
  // 0.18 contacts.
  const int ordinary = r.poisson(rate * span.years());
  for (int i = 0; i < ordinary; ++i) plans.push_back({draw_day(r, span), Purpose::Ordinary});
  const int follow_up = scd.empty() ? 0 : r.poisson(5.0 * scd.years());
  for (int i = 0; i < follow_up; ++i) plans.push_back({draw_day(r, scd), Purpose::ScdFollowUp});

  // Stable, so plans on the same day keep the order they were added in, such as a birth before an
  // onset that day.
  std::stable_sort(plans.begin(), plans.end(), [](const Planned& a, const Planned& b) { return a.day < b.day; });
  for (const Planned& plan : plans) {
    // Built before the residence test, so a day abroad uses up its draws too; swapping the two
    // would change the later contacts of the year. seq counts only the contacts that are kept.
    HospitalContact c = make_contact(pop, p, r, plan, !scd.empty() && plan.day >= scd.lo);
    if (!pop.resident(p, plan.day)) continue;
    c.seq = static_cast<std::uint16_t>(out.size());
    out.push_back(c);
  }
}

void prescriptions(const Population& pop, const Streams& streams, std::size_t person, int year,
                   std::vector<Prescription>& out) {
  out.clear();
  const Person& p = pop.persons[person];
  const Span span = year_span(pop, p, year);
  if (span.empty()) return;
  Rng r = streams.make(Domain::Prescriptions, person, static_cast<std::uint64_t>(year));
  const int age = age_in_year(p, year);
  const bool child = p.role == Role::Child;
  const double rate = child ? (age <= 5 ? 1.6 : 1.0) : 2.4;
  const auto pool = child ? child_prescriptions() : adult_prescriptions();
  auto packages = [&]() {
    const double u = r.uniform();
    return u < 0.8 ? 1.0 : u < 0.95 ? 2.0 : 3.0;
  };
  const int n = r.poisson(rate * span.years());
  for (int i = 0; i < n; ++i) {
    // The braces fix the order of the draws from left to right: day, product, packages.
    Prescription rx{draw_day(r, span), &pool[r.below(pool.size())], packages()};
    if (pop.resident(p, rx.date)) out.push_back(rx);
  }
  const Span scd = scd_span(p, span);
  // A non-empty span here implies has_scd(), which the category lookup depends on.
  if (!scd.empty()) {
    const auto scd_pool = scd_prescriptions(static_cast<std::size_t>(p.scd_category));
    const int m = r.poisson(6.0 * scd.years());
    for (int i = 0; i < m; ++i) {
      Prescription rx{draw_day(r, scd), &scd_pool[r.below(scd_pool.size())], packages()};
      if (pop.resident(p, rx.date)) out.push_back(rx);
    }
  }
  // On equal dates the everyday prescriptions stay ahead of the disease ones.
  std::stable_sort(out.begin(), out.end(),
                   [](const Prescription& a, const Prescription& b) { return a.date < b.date; });
}

void hospital_drugs(const Population& pop, const Streams& streams, std::size_t person, int year,
                    std::vector<HospitalDrug>& out) {
  out.clear();
  const Person& p = pop.persons[person];
  const Span span = year_span(pop, p, year);
  if (span.empty()) return;
  Rng r = streams.make(Domain::HospitalDrugs, person, static_cast<std::uint64_t>(year));
  const auto all = hospital_products();
  auto add = [&](Day day, const Product& product) {
    // Unlike in prescriptions(), the residence test comes before the detail draws, so a day abroad
    // uses none of them.
    if (!pop.resident(p, day)) return;
    HospitalDrug d;
    d.seq = static_cast<std::uint16_t>(out.size());
    d.order_start = day;
    d.contact_start = day - static_cast<Day>(r.between(0, 3));
    d.order_end = day + static_cast<Day>(r.between(0, 28));
    d.product = &product;
    // Varies the base price by up to 10% either way and rounds to two decimals: 6200 with a draw
    // of 0.25 gets the factor 0.95 and gives 5890.00.
    d.price = std::round(product.price * (0.9 + 0.2 * r.uniform()) * 100.0) / 100.0;
    d.atc_left_out = r.chance(0.08);
    out.push_back(d);
  };
  const Span scd = scd_span(p, span);
  if (!scd.empty()) {
    const auto pool = scd_hospital_products(static_cast<std::size_t>(p.scd_category));
    const int n = r.poisson(3.5 * scd.years());
    for (int i = 0; i < n; ++i) add(draw_day(r, scd), pool[r.below(pool.size())]);
  }
  const bool child = p.role == Role::Child;
  if (r.chance(child ? 0.004 : 0.01)) {
    // Row numbers in hospital_products(): 10 for a child, 11 or 12 for an adult.
    const std::size_t pick = child ? 10 : 11 + r.below(2);
    add(draw_day(r, span), all[pick]);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const HospitalDrug& a, const HospitalDrug& b) { return a.order_start < b.order_start; });
  // Sorting can upset the numbers given in add(), so seq is set again to follow the date order.
  for (std::size_t i = 0; i < out.size(); ++i) out[i].seq = static_cast<std::uint16_t>(i);
}

void primary_services(const Population& pop, const Streams& streams, std::size_t person, int year, PrimarySource source,
                      std::vector<PrimaryService>& out) {
  out.clear();
  const Person& p = pop.persons[person];
  const Span span = year_span(pop, p, year);
  if (span.empty()) return;
  // Multiplying by 4 keeps the sources of neighbouring years apart: 2020 starts at 8080 and 2021
  // at 8084. Source values must therefore stay below 4.
  Rng r = streams.make(Domain::PrimarySector, person,
                       static_cast<std::uint64_t>(year) * 4 + static_cast<std::uint64_t>(source));
  const int age = age_in_year(p, year);
  const bool child = p.role == Role::Child;
  std::array<double, 12> contacts{};
  std::string_view speciality = "80";
  if (source == PrimarySource::Ssko) {
    // This source covers children up to age 1 on 1 July; for anyone else the output stays empty.
    if (!child || age > 1) return;
    const int n = r.poisson(age <= 0 ? 5.0 * span.years() : 1.0 * span.years());
    for (int i = 0; i < n; ++i) contacts[static_cast<unsigned>(ymd_of(draw_day(r, span)).month()) - 1] += 1;
    speciality = "75";
  } else {
    double rate = child ? (age <= 0 ? 7.0 : age <= 5 ? 3.5 : 2.0) : 4.5;
    // An onset late in the year raises the rate for the whole span, not just for the days after
    // it.
    if (p.has_scd() && p.scd_onset <= span.hi) rate += 3.0;
    const int n = r.poisson(rate * span.years());
    for (int i = 0; i < n; ++i) contacts[static_cast<unsigned>(ymd_of(draw_day(r, span)).month()) - 1] += 1;
  }
  for (std::size_t m = 0; m < 12; ++m) {
    if (contacts[m] == 0) continue;
    PrimaryService s;
    s.month = static_cast<std::uint8_t>(m + 1);
    s.contacts = contacts[m];
    // The extra is never negative, so a month has at least as many services as contacts.
    s.services = contacts[m] + r.poisson(0.6 * contacts[m]);
    s.speciality = speciality;
    out.push_back(s);
  }
  // This row is appended after the monthly ones, so the output need not be in month order and a
  // month can occur twice with different specialities.
  if (source != PrimarySource::Ssko && r.chance(0.08)) {
    PrimaryService s;
    s.month = static_cast<std::uint8_t>(static_cast<unsigned>(ymd_of(draw_day(r, span)).month()));
    s.contacts = 1;
    s.services = static_cast<double>(r.between(1, 3));
    s.speciality = child ? "63" : "54";
    out.push_back(s);
  }
}

}  // namespace synth_registers
