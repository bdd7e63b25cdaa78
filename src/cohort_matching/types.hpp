#pragma once
// The records that cross the boundary of the matching engine: the candidate record, the study
// options and the filter criteria of one call, the criterion interface with the context it may
// read, the caller's role-transition rules, the ratio schedule and the result.
//
// The engine pairs anchors (records that become exposed on a known date) with controls drawn
// from the same record list. A record serves as a control for anchors whose date precedes its
// own transition and as an anchor from its transition on. The engine knows nothing of
// registers or diseases: callers turn their persons into `MatchCandidate` records.
#include "cohort_matching/text_numbering.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace cohort_matching {

using Date = std::chrono::year_month_day;

// Named text attributes of a record. Records carry a handful and there are millions of
// records, so the entries are packed into one buffer, ascending by name: a record costs one
// small allocation instead of two strings per entry.
class Attributes {
 public:
  Attributes() = default;
  Attributes(std::initializer_list<std::pair<std::string_view, std::string_view>> entries);

  // Adds the entry, or replaces the value of an entry with the same name.
  void set(std::string_view name, std::string_view value);
  // The value stored under `name` (exact bytes), viewing this object's buffer; absent when none.
  std::optional<std::string_view> find(std::string_view name) const noexcept;
  std::size_t size() const noexcept;
  bool operator==(const Attributes&) const = default;
  // Asks the processor to fetch the entries, for loops that visit scattered records.
  void prefetch() const noexcept { __builtin_prefetch(packed_.data()); }

 private:
  // Per entry: name length (4 bytes), name, value length (4 bytes), value.
  std::string packed_;
};

// Days a record lives outside the population: from `from` (absent: from its birth) up to
// `until` (excluded; absent: for good). It serves as no control on them.
struct AbsencePeriod {
  std::optional<Date> from;
  std::optional<Date> until;
  bool operator==(const AbsencePeriod&) const = default;
};

// One record as the engine sees it: a potential control and, when its transition date passes
// the rules, an anchor. Absent dates are a state of their own, never a sentinel date. The
// fields every candidate check reads come first, so a check touches few cache lines.
struct MatchCandidate {
  std::string id;                        // compared bytewise, copied into the pairs
  std::optional<Date> transition_date;   // the day the record becomes exposed: its anchor date
  std::optional<Date> first_exit_date;   // from this day on the record no longer serves
  std::optional<Date> second_exit_date;  // the same for the rules' second switch
  // From this day on the record serves as no control, whatever the switches: it has left the
  // population (died, emigrated). Unlike the exit dates it has no say over whether the record
  // is an anchor: a record that leaves on the day of its transition is still matched.
  std::optional<Date> control_exit_date;
  // Likewise for the days it lives elsewhere: not yet arrived, or abroad. Empty for most records.
  std::vector<AbsencePeriod> absences;
  Date birth_date{};
  std::optional<std::string> gender;
  std::optional<std::string> unique_key;  // used when the unique-key attribute is missing
  Attributes attributes;                  // strata keys and the unique key are looked up here
  std::optional<Date> parent1_birth_date;
  std::optional<Date> parent2_birth_date;
};

// The study design of one call.
struct MatchOptions {
  std::vector<std::uint64_t> ratios;               // the allowed numbers of controls per anchor
  std::int32_t parent_birth_date_window_days = 0;  // negative refuses the call
  bool gender_check = false;
  bool parent_date_check = false;
  bool parent_date_require_both = false;
  std::uint8_t anchor_age_limit_years = 0;  // an anchor's transition lies before this birthday
};

// Restrictions to the propensity-score overlap of the two groups. Each needs a propensity-score
// map, which the engine does not take, so a call that asks for one is refused.
enum class CommonSupportMode : std::uint8_t { MinMaxOverlap, PercentileTrim, PropensityCaliper };

// The candidate filter of one call.
struct MatchCriteria {
  std::vector<std::string> strata_keys;  // attribute names whose values must agree; empty: no strata
  // Attribute name of a key (a family, say): once a drawn control carries a value, candidates
  // with that value are excluded for the rest of the call. Absent turns the rule off.
  std::optional<std::string> unique_key;
  std::uint64_t ratio = 1;                  // primary ratio, used when the options' ratios leave none; 0 is refused
  std::int32_t birth_date_window_days = 0;  // half-width around the anchor's birth date; negative is refused
  bool allow_replacement = false;
  std::uint8_t report_code = 0;  // not interpreted; 3 stands for a run with warnings
  std::optional<CommonSupportMode> common_support;
};

enum class MatchCriteriaError : std::uint8_t { NegativeBirthDateWindow, ZeroMatchRatio };

// "NegativeBirthDateWindow", "ZeroMatchRatio": the texts of failure messages.
std::string_view match_criteria_error_name(MatchCriteriaError error) noexcept;

// The strata value of one record: per strata name, in order, the record's attribute value or
// absent. Equal when, position by position, both are absent or both hold equal bytes.
using StrataKey = std::vector<std::optional<std::string>>;

StrataKey strata_key_of(const MatchCandidate& record, const std::vector<std::string>& strata_names);

// Record indices drawn as controls in the call (membership by position, no hashing).
class RecordIndexSet {
 public:
  explicit RecordIndexSet(std::size_t record_count) : present_(record_count, 0) {}
  bool contains(std::uint64_t index) const noexcept { return index < present_.size() && present_[index] != 0; }
  void insert(std::uint64_t index);
  std::uint64_t size() const noexcept { return count_; }
  // Where the flag of `index` lives, for prefetching.
  const void* address_of(std::uint64_t index) const noexcept {
    return index < present_.size() ? present_.data() + index : nullptr;
  }

 private:
  std::vector<char> present_;
  std::uint64_t count_ = 0;
};

// Hashing that takes std::string and std::string_view alike, so lookups need no copy.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};
using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

// The unique keys of the controls drawn so far in a call, as views into the call's records.
class UsedUniqueKeys {
 public:
  bool contains(std::string_view key) const noexcept { return keys_.size() != 0 && keys_.find(key).has_value(); }
  void insert(std::string_view key) { keys_.number(key, 0); }
  std::uint64_t size() const noexcept { return keys_.size(); }

 private:
  TextNumbering keys_;
};

// What a criterion may look at besides the anchor and the candidate.
struct CriterionContext {
  const MatchCriteria& criteria;           // validated
  const RecordIndexSet& used_controls;     // filled only when replacement is off
  const UsedUniqueKeys& used_unique_keys;  // unique keys of every control drawn so far
  std::uint64_t candidate_index = 0;
  const StrataKey* anchor_strata_key = nullptr;     // null without strata keys
  const StrataKey* candidate_strata_key = nullptr;  // null without strata keys
};

// One exclusion rule. A rejected candidate is counted under the name of the first rule that
// rejects it. The engine holds the caller's criteria by reference and never owns them.
class MatchCriterion {
 public:
  virtual ~MatchCriterion() = default;
  // The reason text under which rejections are counted.
  virtual std::string_view name() const = 0;
  // True when the candidate may serve as the anchor's control.
  virtual bool check(const MatchCandidate& anchor, const MatchCandidate& candidate,
                     const CriterionContext& context) const = 0;
};

// Who may be an anchor, and who may still serve as a control on an anchor's date.
struct RoleTransitionRules {
  bool check_first_exit = false;
  bool check_second_exit = false;
  bool check_candidate_transition = false;

  // A record with a transition date before its birthday of `anchor_age_limit_years` that has
  // not exited (under the switches) on or before that date.
  bool is_anchor(const MatchCandidate& record, std::uint8_t anchor_age_limit_years) const;
  // False for a candidate not yet born on the anchor date, living elsewhere then (its absences),
  // or whose control service has ended on or before it (its control exit date; its transition or
  // exit dates under the switches), and for the anchor's own id.
  bool is_eligible_control(const MatchCandidate& anchor, const MatchCandidate& candidate, Date anchor_date) const;
};

// The allowed numbers of controls per anchor, strictly descending. A strict schedule gives an
// anchor one of its ratios or nothing; a lenient one takes what there is, up to the primary ratio.
struct RatioSchedule {
  std::vector<std::uint64_t> ratios;
  std::uint64_t primary_ratio = 0;
  bool strict = false;
  bool operator==(const RatioSchedule&) const = default;
};

struct MatchPair {
  std::string anchor_id;
  std::string control_id;
  bool operator==(const MatchPair&) const = default;
};

// The common-support summaries have a place in the diagnostics; no accepted call fills them.
struct CommonSupportSummary {
  double lower_bound = 0.0;
  double upper_bound = 0.0;
  std::uint64_t kept = 0;
  bool operator==(const CommonSupportSummary&) const = default;
};

using ReasonCounts = std::map<std::string, std::uint64_t, std::less<>>;  // in byte order of the text

struct MatchDiagnostics {
  std::array<std::optional<CommonSupportSummary>, 3> common_support_summaries;
  std::vector<std::string> warnings;  // each label at most once
  std::uint64_t anchor_count = 0;
  std::uint64_t no_eligible_count = 0;
  std::uint64_t ratio_shortfall_count = 0;
  std::uint64_t matched_anchor_count = 0;
  std::uint64_t pair_count = 0;
  ReasonCounts reason_counts;  // rejections per reason; in a failed call, the failure message
  std::uint64_t trimmed_anchor_count = 0;
  std::uint64_t trimmed_control_count = 0;
  std::uint8_t report_code = 0;
  std::uint8_t effective_report_code = 0;  // 3 when there are warnings
  std::optional<CommonSupportMode> common_support_mode;
  bool operator==(const MatchDiagnostics&) const = default;
};

// An anchor that drew no control, with the number of candidates eligible for it: none, or
// fewer than the smallest ratio of a strict schedule.
struct UnmatchedAnchor {
  std::string id;
  std::uint64_t eligible = 0;
  bool operator==(const UnmatchedAnchor&) const = default;
};

// Owns all its texts; nothing refers back to the inputs.
struct MatchResult {
  MatchDiagnostics diagnostics;
  std::vector<MatchPair> pairs;  // in drawing order
  std::uint64_t unmatched_anchor_count = 0;
  std::uint64_t used_control_count = 0;  // 0 when replacement is allowed
  std::uint64_t matched_anchor_count = 0;
  double mean_controls_per_matched_anchor = 0.0;
  std::vector<UnmatchedAnchor> unmatched_anchors;  // anchors considered that drew none, in their order
};

}  // namespace cohort_matching
