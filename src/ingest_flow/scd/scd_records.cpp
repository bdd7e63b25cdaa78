#include "ingest_flow/scd/scd_records.hpp"

#include "platform/text/text.hpp"

#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace ingest_flow::scd {

namespace {

using cohort_builder_domain::DateTime;
using cohort_builder_domain::PatientType;
using std::chrono::year_month_day;

constexpr std::size_t kChunkRows = 1u << 16;

bool blank(std::string_view text) { return platform::text::trim(text).empty(); }

// The records of rows 0..n-1 in row order; `record_of(i)` runs on the pool and only reads.
template <class RecordOf>
std::vector<ScdDiagnosisView> collect_in_row_order(std::size_t n, RecordOf&& record_of) {
  const std::size_t chunks = (n + kChunkRows - 1) / kChunkRows;
  std::vector<std::vector<ScdDiagnosisView>> parts(chunks);
  tbb::parallel_for(std::size_t{0}, chunks, [&](std::size_t c) {
    const std::size_t end = std::min(n, (c + 1) * kChunkRows);
    for (std::size_t i = c * kChunkRows; i < end; ++i) {
      if (auto record = record_of(i)) parts[c].push_back(*record);
    }
  });
  std::size_t total = 0;
  for (const auto& p : parts) total += p.size();
  std::vector<ScdDiagnosisView> out;
  out.reserve(total);
  for (auto& p : parts) {
    out.insert(out.end(), p.begin(), p.end());
    std::vector<ScdDiagnosisView>().swap(p);
  }
  return out;
}

struct AdmissionRef {
  std::string_view person_id;
  std::optional<year_month_day> admission_date;
};

struct ScdContactInfo {
  std::string_view person_id;
  std::optional<year_month_day> contact_date;
  const std::optional<std::string>* contact_type = nullptr;
};

using ScdContactMap = std::unordered_map<std::string_view, ScdContactInfo>;

ScdContactMap build_scd_contact_map(std::span<const Lpr3ContactRow> rows) {
  ScdContactMap map;
  map.reserve(rows.size());
  for (const Lpr3ContactRow& row : rows) {
    if (blank(row.person_id)) continue;
    std::optional<year_month_day> date = row.start_datetime ? std::optional(row.start_datetime->date) : row.start_date;
    map.insert_or_assign(std::string_view(row.contact_id), ScdContactInfo{row.person_id, date, &row.contact_type});
  }
  return map;
}

bool admitted_type(const ScdContactTypeRule& rule, const std::optional<std::string>& type) {
  if (rule.every_contact) return true;
  const std::string_view text = type ? std::string_view(*type) : std::string_view{};
  return std::any_of(rule.inpatient_types.begin(), rule.inpatient_types.end(), [&](const std::string& t) {
    return t.size() == text.size() && platform::text::iequals_ascii(t, text);
  });
}

struct EpisodeHit {
  std::string_view person_id;
  year_month_day start_date;
  PatientType patient_type = PatientType::unknown;
};

struct EpisodeInterval {
  DateTime start;
  DateTime end;
  year_month_day start_date;
  PatientType patient_type = PatientType::unknown;
};

// Contact id -> the inpatient-or-other episode it lies in, walking each person's contacts by
// start against the person's episodes by start with one forward cursor. Persons are walked in
// byte order of their identifiers, so when an id occurs twice the later one in that walk wins.
std::unordered_map<std::string_view, EpisodeHit> contacts_in_episodes(std::span<const LprContact> contacts,
                                                                      std::span<const LprEpisode> episodes) {
  std::vector<std::size_t> by_contact;
  by_contact.reserve(contacts.size());
  for (std::size_t i = 0; i < contacts.size(); ++i) {
    if (!blank(contacts[i].person_id)) by_contact.push_back(i);
  }
  tbb::parallel_sort(by_contact.begin(), by_contact.end(), [&](std::size_t a, std::size_t b) {
    const LprContact& x = contacts[a];
    const LprContact& y = contacts[b];
    if (x.person_id != y.person_id) return x.person_id < y.person_id;
    if (x.start.has_value() != y.start.has_value()) return !x.start.has_value();  // undated first
    if (x.start && *x.start != *y.start) return *x.start < *y.start;
    return a < b;
  });
  std::vector<std::size_t> by_episode;
  by_episode.reserve(episodes.size());
  for (std::size_t i = 0; i < episodes.size(); ++i) {
    if (episodes[i].start && !blank(episodes[i].person_id)) by_episode.push_back(i);
  }
  tbb::parallel_sort(by_episode.begin(), by_episode.end(), [&](std::size_t a, std::size_t b) {
    const LprEpisode& x = episodes[a];
    const LprEpisode& y = episodes[b];
    if (x.person_id != y.person_id) return x.person_id < y.person_id;
    if (*x.start != *y.start) return *x.start < *y.start;
    return a < b;
  });

  std::unordered_map<std::string_view, EpisodeHit> hits;
  hits.reserve(by_contact.size());
  std::vector<EpisodeInterval> intervals;
  std::size_t e = 0;
  for (std::size_t c = 0; c < by_contact.size();) {
    const std::string_view person = contacts[by_contact[c]].person_id;
    std::size_t c_end = c;
    while (c_end < by_contact.size() && contacts[by_contact[c_end]].person_id == person) ++c_end;
    while (e < by_episode.size() && std::string_view(episodes[by_episode[e]].person_id) < person) ++e;
    intervals.clear();
    for (; e < by_episode.size() && episodes[by_episode[e]].person_id == person; ++e) {
      const LprEpisode& ep = episodes[by_episode[e]];
      intervals.push_back({*ep.start, ep.end.value_or(*ep.start), ep.start->date, ep.patient_type});
    }
    std::size_t cursor = 0;
    for (std::size_t k = c; k < c_end && !intervals.empty(); ++k) {
      const LprContact& contact = contacts[by_contact[k]];
      if (!contact.start) continue;
      const DateTime& s = *contact.start;
      while (cursor < intervals.size() && intervals[cursor].end < s) ++cursor;
      if (cursor == intervals.size()) break;
      const EpisodeInterval& in = intervals[cursor];
      if (in.start <= s) hits.insert_or_assign(std::string_view(contact.contact_id),
                                               EpisodeHit{contact.person_id, in.start_date, in.patient_type});
    }
    c = c_end;
  }
  return hits;
}

struct PairHash {
  std::size_t operator()(const std::pair<std::string_view, std::string_view>& p) const noexcept {
    const std::size_t a = std::hash<std::string_view>{}(p.first);
    return a ^ (std::hash<std::string_view>{}(p.second) + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
  }
};
using PairSet = std::unordered_set<std::pair<std::string_view, std::string_view>, PairHash>;

PairSet person_code_pairs(std::span<const ScdDiagnosisView> records) {
  PairSet pairs;
  pairs.reserve(records.size());
  for (const ScdDiagnosisView& r : records) pairs.emplace(r.person_id, r.diagnosis_code);
  return pairs;
}

}  // namespace

std::optional<ScdDiagnosisView> make_scd_diagnosis_record(std::string_view person_id, std::string_view code,
                                                          std::optional<year_month_day> date) {
  if (blank(code)) return std::nullopt;
  return ScdDiagnosisView{person_id, code, date};
}

std::vector<ScdDiagnosisView> join_lpr2_scd_records(std::span<const Lpr2DiagnosisRow> diagnoses,
                                                    std::span<const Lpr2AdmissionRow> admissions) {
  std::unordered_map<std::string_view, AdmissionRef> index;
  index.reserve(admissions.size());
  for (const Lpr2AdmissionRow& a : admissions) {
    if (blank(a.person_id)) continue;
    index.insert_or_assign(std::string_view(a.recnum), AdmissionRef{a.person_id, a.admission_date});
  }
  return collect_in_row_order(diagnoses.size(), [&](std::size_t i) -> std::optional<ScdDiagnosisView> {
    const Lpr2DiagnosisRow& d = diagnoses[i];
    const auto it = index.find(d.recnum);
    if (it == index.end()) return std::nullopt;
    return make_scd_diagnosis_record(it->second.person_id, d.diagnosis_code,
                                     d.diagnosis_date ? d.diagnosis_date : it->second.admission_date);
  });
}

std::vector<ScdDiagnosisView> lpr2_scd_records_from_cache(std::span<const Lpr2DiagnosisRow> diagnoses,
                                                          const Lpr2AdmissionIndex& admission_index) {
  if (admission_index.empty()) return {};
  return collect_in_row_order(diagnoses.size(), [&](std::size_t i) -> std::optional<ScdDiagnosisView> {
    const Lpr2DiagnosisRow& d = diagnoses[i];
    const auto it = admission_index.find(std::string_view(d.recnum));
    if (it == admission_index.end() || it->second.person_id.empty()) return std::nullopt;
    return make_scd_diagnosis_record(it->second.person_id, d.diagnosis_code,
                                     d.diagnosis_date ? d.diagnosis_date : it->second.admission_date);
  });
}

ScdContactTypeRule scd_contact_type_rule(std::span<const std::string> inpatient_types, bool allow_outpatient) {
  return ScdContactTypeRule{inpatient_types, inpatient_types.empty() && allow_outpatient};
}

std::vector<ScdDiagnosisView> scd_records_by_contact_type(std::span<const Lpr3DiagnosisRow> diagnoses,
                                                          std::span<const Lpr3ContactRow> contacts,
                                                          const ScdContactTypeRule& rule) {
  if (!rule.every_contact && rule.inpatient_types.empty()) return {};
  const ScdContactMap map = build_scd_contact_map(contacts);
  return collect_in_row_order(diagnoses.size(), [&](std::size_t i) -> std::optional<ScdDiagnosisView> {
    const Lpr3DiagnosisRow& d = diagnoses[i];
    const auto it = map.find(d.contact_id);
    if (it == map.end() || !admitted_type(rule, *it->second.contact_type)) return std::nullopt;
    return make_scd_diagnosis_record(it->second.person_id, d.diagnosis_code, it->second.contact_date);
  });
}

std::vector<ScdDiagnosisView> scd_records_by_inpatient_episode(std::span<const Lpr3DiagnosisRow> diagnoses,
                                                               std::span<const LprContact> contacts,
                                                               std::span<const LprEpisode> episodes) {
  const auto hits = contacts_in_episodes(contacts, episodes);
  return collect_in_row_order(diagnoses.size(), [&](std::size_t i) -> std::optional<ScdDiagnosisView> {
    const Lpr3DiagnosisRow& d = diagnoses[i];
    const auto it = hits.find(d.contact_id);
    if (it == hits.end() || it->second.patient_type != PatientType::inpatient) return std::nullopt;
    return make_scd_diagnosis_record(it->second.person_id, d.diagnosis_code, it->second.start_date);
  });
}

ScdQcSummary compare_scd_attribution_rules(std::span<const Lpr3DiagnosisRow> diagnoses,
                                           std::span<const LprContact> contacts, std::span<const LprEpisode> episodes,
                                           const ScdContactTypeRule& rule,
                                           std::span<const Lpr3ContactRow> contact_rows) {
  const auto by_contact = scd_records_by_contact_type(diagnoses, contact_rows, rule);
  const auto by_episode = scd_records_by_inpatient_episode(diagnoses, contacts, episodes);
  ScdQcSummary summary;
  summary.total_diagnoses = diagnoses.size();
  summary.inpatient_contact = by_contact.size();
  summary.inpatient_episode = by_episode.size();
  const PairSet a = person_code_pairs(by_contact);
  const PairSet b = person_code_pairs(by_episode);
  for (const auto& p : a) summary.disagree_contact_vs_episode += b.contains(p) ? 0 : 1;
  for (const auto& p : b) summary.disagree_contact_vs_episode += a.contains(p) ? 0 : 1;
  return summary;
}

}  // namespace ingest_flow::scd
