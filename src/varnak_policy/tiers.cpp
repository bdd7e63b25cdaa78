/*
 * Matches exposed children to controls in two passes, first within sex and municipality, then
 * within sex and region for the anchors still without a control. `match_in_tiers` builds one
 * engine record per person with a birth date and uses the same records for both passes, changing
 * the roles of first-tier anchors in between. The pairs of both passes then fill the id sets, from
 * which come the role table, the distances, the strata rows and the balance rows. The role table
 * must be complete before it is attached to the persons, and attached before anything reads it.
 */
#include "varnak_policy/tiers.hpp"

#include "cohort_matching/role_transition/algorithm.hpp"
#include "cohort_matching/text_numbering.hpp"
#include "platform/chacha/chacha.hpp"
#include "varnak_policy/parallel_array.hpp"

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <array>
#include <map>

namespace varnak_policy {

namespace {

using cohort_matching::CriterionContext;
using cohort_matching::MatchCandidate;
using cohort_matching::MatchCriterion;

// XORed into the seed for the second pass, so that the two tiers do not start from the same random
// stream. Another value would change the fallback draws of every existing seed.
constexpr std::uint64_t kFallbackSeedMask = 0x9e3779b97f4a7c15ull;

// An anchor never takes a control from its own family, in either tier.
class SameFamilyCriterion final : public MatchCriterion {
 public:
  std::string_view name() const override { return "same_family"; }
  bool check(const MatchCandidate& anchor, const MatchCandidate& candidate, const CriterionContext&) const override {
    // A missing key on either side lets the pair through. Records built here always carry one,
    // since a person without a family id uses the person id.
    return !(anchor.unique_key && candidate.unique_key && *anchor.unique_key == *candidate.unique_key);
  }
};

// The fallback tier does not reuse a control of the first tier.
class ControlAlreadyUsedCriterion final : public MatchCriterion {
 public:
  // Keeps a reference, not a copy: the set must outlive the criterion and stay unchanged while the
  // engine runs. The fallback collects its own controls into a different set.
  explicit ControlAlreadyUsedCriterion(const TextSet& first_tier_controls) : used_(first_tier_controls) {}
  std::string_view name() const override { return "control_already_used_in_primary_tier"; }
  bool check(const MatchCandidate&, const MatchCandidate& candidate, const CriterionContext&) const override {
    return used_.empty() || !used_.contains(std::string_view(candidate.id));
  }

 private:
  const TextSet& used_;
};

// Every label other than the two known ones becomes "U", so "unknown" and "sex_3" look alike here;
// the record's `sex` attribute still tells them apart.
std::string gender_of(std::string_view sex) {
  if (sex == "male") return "M";
  if (sex == "female") return "F";
  return "U";
}

// A child exposed on `exposure` serves as a control only for anchors dated before that day.
// For a record that is not an anchor of the call, the engine's exit date says exactly that.
void end_control_service_on(MatchCandidate& record, Date exposure) {
  // The earlier date wins, so a call can only shorten a child's service as a control. An exit of
  // 2013-06-01 with an exposure on 2013-01-01 becomes 2013-01-01, while an earlier exit stays.
  if (!record.first_exit_date || std::chrono::sys_days(exposure) < std::chrono::sys_days(*record.first_exit_date))
    record.first_exit_date = exposure;
}

// Compares without regard to ASCII case and without the locale, so "Municipality" counts too. The
// length test comes first and keeps the index inside `kName`.
bool is_municipality_key(std::string_view key) {
  constexpr std::string_view kName = "municipality";
  if (key.size() != kName.size()) return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kName[i]) return false;
  }
  return true;
}

// Municipality becomes region; repeats are dropped.
std::vector<std::string> fallback_strata_keys(const std::vector<std::string>& keys) {
  // {"sex", "municipality"} becomes {"sex", "region"}, and {"municipality", "region"} shrinks to
  // {"region"}. The order of first appearance is kept.
  std::vector<std::string> out;
  for (const auto& key : keys) {
    std::string next = is_municipality_key(key) ? std::string("region") : key;
    if (std::find(out.begin(), out.end(), next) == out.end()) out.push_back(std::move(next));
  }
  return out;
}

// Fills `r` in place (records are many; no temporaries).
void fill_engine_record(MatchCandidate& r, const PolicyPerson& person, const ExitDateLookup& exit_dates,
                        const AbsenceLookup& absences, bool anchor) {
  r.id = person.person_id;
  r.unique_key = person.family;
  r.attributes = {
      {"sex", person.sex}, {"municipality", person.municipality}, {"region", person.region}, {"family", person.family}};
  // Dereferenced without a test: the caller must pass only persons with a birth date, as the
  // record list in `match_in_tiers` does.
  r.birth_date = *person.birth_date;
  r.gender = gender_of(person.sex);
  // The transition date is what marks a record as an anchor. Exposed persons who are not eligible
  // go without it and get an exit date at the end of this function instead.
  if (anchor) r.transition_date = person.anchor_date;
  if (!exit_dates.empty()) {
    if (auto at = exit_dates.find(std::string_view(person.person_id)); at != exit_dates.end()) {
      // The earlier of death and emigration ends the time as a control: death on 2015-03-01 and
      // emigration on 2014-07-01 give 2014-07-01. With only one of them known, that one is used.
      const auto& [death, emigration] = at->second;
      r.control_exit_date = death;
      if (emigration && (!death || std::chrono::sys_days(*emigration) < std::chrono::sys_days(*death)))
        r.control_exit_date = emigration;
    }
  }
  if (!absences.empty()) {
    if (auto at = absences.find(std::string_view(person.person_id)); at != absences.end()) r.absences = at->second;
  }
  // Without this, a child exposed outside the study years or the age limits would look unexposed
  // and could be drawn for an anchor dated after its own exposure.
  if (!anchor && person.exposed && person.anchor_date) end_control_service_on(r, *person.anchor_date);
}

// What an id is in the match, one bit each.
enum RoleBit : std::uint8_t {
  // One id can hold several roles at once. An anchor matched in the first tier has 1 + 2 + 8 = 11;
  // an eligible but unmatched anchor that served as a first-tier control has 1 + 4 + 16 = 21.
  kEligibleAnchor = 1,
  kMatchedAnchor = 2,
  kControl = 4,
  kFirstTierAnchor = 8,
  kFirstTierControl = 16,
  kFallbackAnchor = 32,
  kFallbackControl = 64,
};

// The roles of the ids that have one (eligible anchors and the ids of pairs: a small table),
// then, in one pass over the persons, each person's roles and the first birth date of each id.
class IdRoles {
 public:
  // Calls must come in order: every `add`, then `attach`, then the two readers. A role added after
  // `attach` does not reach `of_person`.
  explicit IdRoles(std::size_t expected) : numbers_(expected) {}

  void add(std::string_view id, std::uint8_t role) {
    const auto next = static_cast<std::uint32_t>(roles_.size());
    // Offers the next free number; getting it back means the id is new. `roles_` and
    // `birth_dates_` then grow together, since both are indexed by that number.
    const std::uint32_t n = numbers_.number(id, next);
    if (n == next) {
      roles_.push_back(0);
      birth_dates_.emplace_back();
    }
    roles_[n] |= role;
  }
  void add(const TextSet& ids, std::uint8_t role) {
    for (const auto& id : ids) add(id, role);
  }

  // Fills each person's roles; persons of the same id share them.
  void attach(std::span<const PolicyPerson> persons) {
    person_roles_.assign(persons.size(), 0);
    for (std::size_t i = 0; i < persons.size(); ++i) {
      const auto n = numbers_.find(persons[i].person_id);
      // Persons without a role, usually the bulk of a cohort, keep 0 and match no role test.
      if (!n) continue;
      person_roles_[i] = roles_[*n];
      // The first birth date present wins: if an id occurs twice and only the second record has a
      // date, that date is taken.
      if (!birth_dates_[*n]) birth_dates_[*n] = persons[i].birth_date;
    }
  }
  // Takes the index in the span given to `attach`, which spares the balance code a text lookup per
  // person.
  std::uint8_t of_person(std::size_t position) const { return person_roles_[position]; }
  std::optional<Date> birth_date(std::string_view id) const {
    const auto n = numbers_.find(id);
    return n ? birth_dates_[*n] : std::nullopt;
  }

 private:
  cohort_matching::TextNumbering numbers_;
  std::vector<std::uint8_t> roles_;
  std::vector<std::optional<Date>> birth_dates_;
  std::vector<std::uint8_t> person_roles_;
};

// Built once, on first use. An empty optional means the value is missing: an unexposed control
// without an anchor date has no age, for instance. The order of the entries matters to callers
// that expect the covariates in a fixed order.
const std::vector<NumericCovariate<PolicyPerson>>& numeric_covariates() {
  static const std::vector<NumericCovariate<PolicyPerson>> covariates = {
      {"birth_year",
       [](const PolicyPerson& p) -> std::optional<double> {
         return p.birth_year ? std::optional<double>(*p.birth_year) : std::nullopt;
       }},
      {"age_at_scd",
       [](const PolicyPerson& p) -> std::optional<double> {
         return p.age_at_scd ? std::optional<double>(*p.age_at_scd) : std::nullopt;
       }},
  };
  return covariates;
}

// The views point into the person, so the persons must outlive their use. A missing place is the
// ordinary category "unknown" here, not a missing value.
const std::vector<CategoricalCovariate<PolicyPerson>>& categorical_covariates() {
  static const std::vector<CategoricalCovariate<PolicyPerson>> covariates = {
      {"sex", [](const PolicyPerson& p) -> std::string_view { return p.sex; }},
      {"municipality", [](const PolicyPerson& p) -> std::string_view { return p.municipality; }},
      {"region", [](const PolicyPerson& p) -> std::string_view { return p.region; }},
  };
  return covariates;
}

// Balance of all pairs and of each tier's pairs (ids compared as `compute_match_balance` does);
// a pair set without anchors or without controls gets no rows.
void pair_balances(std::span<const PolicyPerson> persons, std::span<const PolicyPerson* const> eligible,
                   const IdRoles& roles, TieredMatchOutput& out) {
  // Finds the index by pointer subtraction, which holds only for elements of `persons` itself.
  // Passing a copy of a person to these tests would be undefined behaviour.
  auto position = [&](const PolicyPerson& p) { return static_cast<std::size_t>(&p - persons.data()); };
  auto has = [&](std::uint8_t role) {
    // The returned test refers to the local `position`, so it must not be kept beyond this
    // function.
    return [&roles, &position, role](const PolicyPerson& p) { return (roles.of_person(position(p)) & role) != 0; };
  };
  struct Set {
    const TextSet& anchors;
    const TextSet& controls;
    std::uint8_t anchor_role, control_role;
    std::vector<MatchingBalanceRow>& rows;
  };
  const Set sets[] = {
      {out.matched_anchor_ids, out.control_ids, kMatchedAnchor, kControl, out.balance_rows},
      {out.municipality_tier_anchor_ids, out.municipality_tier_control_ids, kFirstTierAnchor, kFirstTierControl,
       out.municipality_tier_balance_rows},
      {out.region_fallback_anchor_ids, out.region_fallback_control_ids, kFallbackAnchor, kFallbackControl,
       out.region_fallback_balance_rows},
  };
  std::vector<PairSetMembers<PolicyPerson>> members;
  std::vector<const Set*> computed;
  for (const Set& set : sets) {
    // Skipped sets leave gaps, so `computed` remembers which set each entry of `members` came
    // from; result i belongs to `computed[i]`, not to `sets[i]`.
    if (set.anchors.empty() || set.controls.empty()) continue;
    members.push_back({has(set.anchor_role), has(set.control_role)});
    computed.push_back(&set);
  }
  if (members.empty()) return;
  // One call handles all the sets, with the eligible anchors as the common reference group, rather
  // than one call per tier.
  const auto balances = balance_of_pair_sets<PolicyPerson>(persons, eligible, has(kEligibleAnchor), members,
                                                           numeric_covariates(), categorical_covariates());
  for (std::size_t i = 0; i < computed.size(); ++i) {
    for (const auto& b : balances[i]) computed[i]->rows.push_back({b.covariate, b.kind, b.before, b.after});
  }
}

void collect_pairs(const cohort_matching::MatchResult& result, bool fallback, TieredMatchOutput& out,
                   TextSet& anchor_ids, TextSet& control_ids) {
  for (const auto& pair : result.pairs) {
    // An anchor with four controls adds four pairs but only one id to the set. Pairs are appended,
    // so those of the first tier stay ahead of the fallback's.
    anchor_ids.insert(pair.anchor_id);
    control_ids.insert(pair.control_id);
    out.pairs.push_back({pair.anchor_id, pair.control_id, fallback});
  }
}

}  // namespace

std::string sex_code_label(std::optional<std::int32_t> code) {
  if (!code) return "unknown";
  if (*code == 1) return "male";
  if (*code == 2) return "female";
  // Other codes keep their number, so code 3 becomes "sex_3" and does not share a stratum with
  // code 4 or with a missing code.
  return fmt::format("sex_{}", *code);
}

PolicyPerson person_from_cohort_row(const cohort_builder_domain::AnalysisCohortRow& row) {
  PolicyPerson p;
  p.person_id = row.person_id;
  p.sex = sex_code_label(row.sex);
  // People with no recorded place share the label "unknown", which also appears as a stratum of
  // its own in the quality rows.
  p.municipality = row.municipality.value_or("unknown");
  p.region = row.region.value_or("unknown");
  // The person's own id stands in for a missing family, so two people without a family id are not
  // taken for relatives.
  p.family = row.family_id.value_or(row.person_id);
  p.birth_date = row.birth_date;
  // The SCD date takes precedence; the exposure date counts only when there is none. Age, anchor
  // year and eligibility all follow from this choice.
  p.anchor_date = row.scd_first_date ? row.scd_first_date : row.exposure_date;
  if (p.birth_date) p.birth_year = static_cast<int>(p.birth_date->year());
  if (p.anchor_date) p.anchor_year = static_cast<int>(p.anchor_date->year());
  if (p.birth_date && p.anchor_date) {
    // Age is counted in blocks of 365 days, without leap days: from 2010-03-01 to 2020-02-28 is
    // 3651 days, which gives 10 although the tenth birthday is two days off. A date before birth
    // gives no age, and such a person cannot be an anchor.
    const auto days = (std::chrono::sys_days(*p.anchor_date) - std::chrono::sys_days(*p.birth_date)).count();
    if (days >= 0) p.age_at_scd = static_cast<std::int32_t>(days / 365);
  }
  // An SCD case counts as exposed even without the exposed flag; otherwise it could serve as a
  // control after its own diagnosis date.
  p.exposed = row.exposed || row.scd_is_case.value_or(false);
  return p;
}

// Both tiers start from these settings. The fallback replaces only the strata keys, so the ratios,
// the caliper, the family key and the ban on replacement hold there as well.
PolicyMatchSettings default_matching_settings(const EngineSettings& settings) {
  return {{"sex", "municipality"}, settings.match_ratios, "family", settings.match_caliper_days, false};
}

// All four bounds are inclusive. The upper age comes from the caller, not from the settings, so a
// run may use another limit. `match_in_tiers` relies on this test both for the records and for the
// anchor list, which keeps the two in agreement.
bool is_eligible_anchor(const PolicyPerson& p, const EngineSettings& settings, std::int32_t anchor_age_limit) {
  if (!p.exposed || !p.anchor_date || !p.age_at_scd || !p.anchor_year || !p.birth_date) return false;
  return *p.age_at_scd >= settings.primary_min_age_dx && *p.age_at_scd <= anchor_age_limit &&
         *p.anchor_year >= settings.exposure_start_year && *p.anchor_year <= settings.exposure_end_year;
}

// The pointers lead into `persons`, whose storage must stay in place while they are used. They
// follow person order, and an id that occurs twice gives two entries.
std::vector<const PolicyPerson*> eligible_anchors(std::span<const PolicyPerson> persons, const EngineSettings& settings,
                                                  std::int32_t anchor_age_limit) {
  std::vector<const PolicyPerson*> out;
  for (const auto& p : persons) {
    if (is_eligible_anchor(p, settings, anchor_age_limit)) out.push_back(&p);
  }
  return out;
}

// One above the caller's limit, held between 1 and 255: 17 gives 18, -3 gives 1 and 400 gives 255.
// The sum is done in 64 bits so that the largest input cannot overflow. The exact limit is applied
// by `is_eligible_anchor`, which decides who gets a transition date.
std::uint8_t engine_anchor_age_limit(std::int32_t anchor_age_limit) noexcept {
  if (anchor_age_limit < 1) return 1;
  return static_cast<std::uint8_t>(std::min<std::int64_t>(std::int64_t{anchor_age_limit} + 1, 255));
}

// Turns residence periods into the gaps around them. A stay from 2010-01-01 to 2012-05-01 and
// another from 2013-02-01 with no end give two absences: up to 2010-01-01, and from 2012-05-01 to
// 2013-02-01.
AbsenceLookup absences_by_person(std::span<const cohort_builder_domain::ResidencePeriodRow> periods) {
  using Period = std::pair<std::optional<Date>, std::optional<Date>>;
  // The keys are views into `periods`, so the rows must stay alive during the call; the result
  // gets its own copies of the ids.
  std::unordered_map<std::string_view, std::vector<Period>> by_person;
  std::vector<std::string_view> order;
  for (const auto& row : periods) {
    auto [at, added] = by_person.try_emplace(row.person_id);
    if (added) order.push_back(row.person_id);
    at->second.emplace_back(row.resident_from, row.resident_until);
  }
  AbsenceLookup out;
  out.reserve(order.size());
  for (std::string_view id : order) {
    std::vector<Period>& spans = by_person[id];
    // An absent start (from birth) comes first.
    std::ranges::stable_sort(spans, [](const Period& a, const Period& b) {
      // Two absent starts compare as equal, as a strict ordering requires, and the stable sort
      // then leaves them in input order.
      if (!a.first || !b.first) return !a.first && b.first;
      return std::chrono::sys_days(*a.first) < std::chrono::sys_days(*b.first);
    });
    std::vector<cohort_matching::AbsencePeriod> away;
    // A known first start means the person was away before it, with no lower bound. An absent
    // start means residence from birth and adds nothing.
    if (spans.front().first) away.push_back({std::nullopt, spans.front().first});
    for (std::size_t i = 0; i < spans.size(); ++i) {
      // A period without an end leaves no gap after it. The last period with an end opens an
      // absence that has no end.
      if (!spans[i].second) continue;
      away.push_back({spans[i].second, i + 1 < spans.size() ? spans[i + 1].first : std::nullopt});
    }
    // A person who was never away gets no entry, so a missing key reads as "always resident" to
    // `fill_engine_record`.
    if (!away.empty()) out.emplace(std::string(id), std::move(away));
  }
  return out;
}

TieredMatchOutput match_in_tiers(std::span<const PolicyPerson> persons, const ExitDateLookup& exit_dates,
                                 const EngineSettings& settings, std::int32_t anchor_age_limit,
                                 const AbsenceLookup& absences) {
  const PolicyMatchSettings policy = default_matching_settings(settings);
  TieredMatchOutput out;

  // Engine records, one per person with a birth date, laid out by birth day and, within a day,
  // in person order. The engine's candidate lists order by birth day, then record position, so
  // every list, and with it every draw, is the one of records in person order; but the
  // candidates of an anchor, born within days of each other, now lie close together in memory.
  std::vector<std::pair<std::int32_t, std::size_t>> by_birth;
  by_birth.reserve(persons.size());
  for (std::size_t i = 0; i < persons.size(); ++i) {
    // A person without a birth date gets no record and so can be neither anchor nor control.
    if (persons[i].birth_date)
      by_birth.emplace_back(std::chrono::sys_days(*persons[i].birth_date).time_since_epoch().count(), i);
  }
  // The position breaks ties within a day. No two entries are equal, so a plain sort gives the
  // same order in every run.
  std::sort(by_birth.begin(), by_birth.end());
  std::vector<std::size_t> record_person;
  record_person.reserve(by_birth.size());
  for (const auto& [day, position] : by_birth) record_person.push_back(position);
  by_birth = {};
  // The callback writes only its own record and reads shared input, so the order in which records
  // are filled does not affect the result.
  ParallelArray<MatchCandidate> records(record_person.size(), [&](MatchCandidate& r, std::size_t k) {
    const PolicyPerson& p = persons[record_person[k]];
    fill_engine_record(r, p, exit_dates, absences, is_eligible_anchor(p, settings, anchor_age_limit));
  });

  const std::vector<const PolicyPerson*> anchors = eligible_anchors(persons, settings, anchor_age_limit);

  cohort_matching::MatchOptions options;
  options.ratios = policy.match_ratios;
  options.parent_birth_date_window_days = 365;
  options.gender_check = true;
  options.anchor_age_limit_years = engine_anchor_age_limit(anchor_age_limit);
  cohort_matching::MatchCriteria criteria;
  criteria.strata_keys = policy.strata_keys;
  criteria.unique_key = policy.unique_key;
  // An empty ratio list falls back to one control per anchor.
  criteria.ratio = policy.match_ratios.empty() ? 1 : policy.match_ratios.front();
  criteria.birth_date_window_days = policy.caliper_days;
  criteria.allow_replacement = policy.allow_replacement;
  const cohort_matching::RoleTransitionRules rules{true, true, true};
  const SameFamilyCriterion same_family;

  {
    const MatchCriterion* extra[] = {&same_family};
    const auto first = cohort_matching::match_role_transition(
        records.span(), options, criteria, platform::chacha::chacha12_from_seed(settings.bootstrap_seed), extra, rules);
    collect_pairs(first, false, out, out.municipality_tier_anchor_ids, out.municipality_tier_control_ids);
    // Stands as the final list only when the fallback does not run; otherwise it is replaced
    // below.
    out.unmatched_anchors = first.unmatched_anchors;
  }
  if (const auto schedule = cohort_matching::build_ratio_schedule(options.ratios, criteria.ratio); schedule.strict)
    out.smallest_ratio = schedule.ratios.back();

  const bool has_municipality = std::any_of(policy.strata_keys.begin(), policy.strata_keys.end(),
                                            [](const std::string& k) { return is_municipality_key(k); });
  std::vector<std::string> fallback_keys = fallback_strata_keys(policy.strata_keys);
  // With no eligible anchors this is false as well, so an empty cohort skips the second pass.
  const bool any_unmatched = std::any_of(anchors.begin(), anchors.end(), [&](const PolicyPerson* p) {
    return !out.municipality_tier_anchor_ids.contains(std::string_view(p->person_id));
  });
  // Without a municipality key there is nothing to widen, and a second pass would search the same
  // strata again.
  if (has_municipality && fallback_keys != policy.strata_keys && any_unmatched) {
    // Anchors matched in the first tier stay only as potential controls, and only for anchors
    // dated before their own exposure.
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, records.size(), 4096), [&](const auto& range) {
      // Each index belongs to one range and the id set is only read, so the loop needs no lock.
      for (std::size_t k = range.begin(); k != range.end(); ++k) {
        MatchCandidate& r = records[k];
        if (r.transition_date && out.municipality_tier_anchor_ids.contains(std::string_view(r.id))) {
          // Must come before the reset, which erases the date it reads. If a was exposed on
          // 2013-01-01 and matched at home, an anchor of 2013-06-01 cannot draw it in the
          // fallback.
          end_control_service_on(r, *r.transition_date);
          r.transition_date.reset();
        }
      }
    });
    criteria.strata_keys = std::move(fallback_keys);
    const ControlAlreadyUsedCriterion already_used(out.municipality_tier_control_ids);
    // The family rule must be passed again, because the extra criteria belong to a single engine
    // call.
    const MatchCriterion* extra[] = {&same_family, &already_used};
    const auto fallback = cohort_matching::match_role_transition(
        records.span(), options, criteria,
        platform::chacha::chacha12_from_seed(settings.bootstrap_seed ^ kFallbackSeedMask), extra, rules);
    collect_pairs(fallback, true, out, out.region_fallback_anchor_ids, out.region_fallback_control_ids);
    // The fallback considers every anchor the first tier left unmatched: its word is the last.
    out.unmatched_anchors = fallback.unmatched_anchors;
  }
  // From here on the work uses only `persons`, the pairs and the id sets; nothing may read the
  // records any more.
  records.release();

  for (const TierPair& pair : out.pairs) {
    out.matched_anchor_ids.insert(pair.anchor_id);
    out.control_ids.insert(pair.control_id);
  }
  // Matched anchors are eligible anchors too, so anchors plus controls is enough room for every
  // id.
  IdRoles roles(anchors.size() + out.control_ids.size());
  for (const PolicyPerson* p : anchors) roles.add(p->person_id, kEligibleAnchor);
  roles.add(out.matched_anchor_ids, kMatchedAnchor);
  roles.add(out.control_ids, kControl);
  roles.add(out.municipality_tier_anchor_ids, kFirstTierAnchor);
  roles.add(out.municipality_tier_control_ids, kFirstTierControl);
  roles.add(out.region_fallback_anchor_ids, kFallbackAnchor);
  roles.add(out.region_fallback_control_ids, kFallbackControl);
  // Comes after the last `add` and before the distances and the balance, which both read what it
  // fills in.
  roles.attach(persons);
  for (const TierPair& pair : out.pairs) {
    const auto a = roles.birth_date(pair.anchor_id);
    const auto c = roles.birth_date(pair.control_id);
    // A pair lacking a birth date is left out of the distances but still counts as a pair.
    if (!a || !c) continue;
    // The distance has no sign: an anchor born on 2010-03-01 and a control born on 2010-03-05 give
    // -4, stored as 4.
    const std::int64_t days = (std::chrono::sys_days(*a) - std::chrono::sys_days(*c)).count();
    (pair.fallback ? out.region_fallback_distances : out.municipality_tier_distances)
        .push_back(days < 0 ? -days : days);
  }

  // Eligible and matched anchors per sex-and-municipality label, in byte order, then "all".
  std::map<std::string, std::array<std::uint64_t, 2>> strata;
  for (const PolicyPerson* p : anchors) {
    auto& counts = strata[fmt::format("sex={}|municipality={}", p->sex, p->municipality)];
    ++counts[0];
    // Counts a match from either tier, under the anchor's own municipality even if the control
    // came from elsewhere in the region.
    if (out.matched_anchor_ids.contains(std::string_view(p->person_id))) ++counts[1];
  }
  auto qc_row = [](std::string key, std::uint64_t total, std::uint64_t matched) {
    const double rate = total == 0 ? 0.0 : static_cast<double>(matched) / static_cast<double>(total);
    // The counts are unsigned, so the comparison keeps the difference from wrapping round to a
    // huge number. Four anchors with three matched give 1 unmatched and a rate of 0.75.
    return MatchingOutcomeQcRow{std::move(key), total, matched, total > matched ? total - matched : 0, rate};
  };
  for (const auto& [label, counts] : strata) out.strata_rows.push_back(qc_row(label, counts[0], counts[1]));
  // Written last and even without anchors, when it holds zeros, so the list is never empty.
  out.strata_rows.push_back(qc_row("all", anchors.size(), out.matched_anchor_ids.size()));

  pair_balances(persons, anchors, roles, out);

  // Counts pairs, not anchors: an anchor with three controls adds three to its tier.
  for (const TierPair& pair : out.pairs) ++(pair.fallback ? out.region_fallback_pairs : out.municipality_tier_pairs);
  return out;
}

}  // namespace varnak_policy
