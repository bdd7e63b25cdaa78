/*
 * Gives diagnosis rows a person and a date by joining them to admissions, contacts or episodes,
 * and returns the matches in diagnosis order. The joins first fill a lookup from a text key to a
 * row position, except the cached one, which receives its lookup ready made; they then scan the
 * diagnoses in parallel with TBB. Filling must be complete before the scan starts, because lookups
 * read without synchronisation. The lookups hold positions, not keys, so the caller's lists must
 * stay in place and unchanged while a join runs. A comparison runs two of the joins on the same
 * diagnoses and counts where they differ.
 */
#include "ingest_flow/scd/scd_records.hpp"

#include "cohort_builder_common/parallel_memory.hpp"
#include "platform/text/text.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>

#include <algorithm>
#include <atomic>

namespace ingest_flow::scd {

namespace {

using cohort_builder_domain::DateTime;
using cohort_builder_domain::PatientType;
using std::chrono::year_month_day;

constexpr std::size_t kChunkRows = 1u << 16;

bool blank(std::string_view text) { return platform::text::trim(text).empty(); }

// The records of rows 0..n-1 in row order; `record_of(i)` runs on the pool and only reads. Two
// passes, one counting and one writing each chunk's records at its place, so no chunk keeps a
// buffer of its own and the list is never copied.
template <class RecordOf>
std::vector<ScdDiagnosisView> collect_in_row_order(std::size_t n, RecordOf&& record_of) {
  // Rounds up so that a last partial chunk counts: 70000 rows give 2 chunks, the second with 4464
  // rows. Zero rows give no chunks and an empty result.
  const std::size_t chunks = (n + kChunkRows - 1) / kChunkRows;
  std::vector<std::size_t> offsets(chunks + 1, 0);
  // Each task writes only its own element of offsets, so no lock is needed. Counts go one place to
  // the right, which leaves offsets[0] at 0 for the running sum.
  tbb::parallel_for(std::size_t{0}, chunks, [&](std::size_t c) {
    const std::size_t end = std::min(n, (c + 1) * kChunkRows);
    std::size_t count = 0;
    for (std::size_t i = c * kChunkRows; i < end; ++i) count += record_of(i) ? 1 : 0;
    offsets[c + 1] = count;
  });
  // Turns counts into start positions: chunks with 3 and 5 records give offsets 0, 3, 8, so the
  // second chunk writes from 3 and the list has 8 elements.
  for (std::size_t c = 0; c < chunks; ++c) offsets[c + 1] += offsets[c];
  std::vector<ScdDiagnosisView> out(offsets[chunks]);
  tbb::parallel_for(std::size_t{0}, chunks, [&](std::size_t c) {
    const std::size_t end = std::min(n, (c + 1) * kChunkRows);
    std::size_t at = offsets[c];
    for (std::size_t i = c * kChunkRows; i < end; ++i) {
      // The function runs a second time for each row and must decide as it did in the count; one
      // extra record would spill into the next chunk's range or past the end.
      if (auto record = record_of(i)) out[at++] = *record;
    }
  });
  return out;
}

// Row positions found by a text key the rows themselves hold: open addressing with linear
// probing over one array of positions (4 bytes each while they fit), so a table over a
// national contact list allocates nothing per row and keeps no copy of a key. Filled from the
// pool: for keys given more than once the greatest position is kept, whatever the order in
// which the threads arrive.
class KeyIndex {
 public:
  // Slots hold position + 1, as 0 marks a free one, so 32-bit slots suffice while the largest
  // stored value, expected, fits. The capacity is a power of two, which lets the mask replace a
  // modulo, and at least twice expected: 10 keys get 32 slots. Inserting no more than expected
  // positions leaves free slots, and those are what end an unsuccessful probe.
  explicit KeyIndex(std::size_t expected) : wide_(expected >= 0xFFFF'FFFEu) {
    std::size_t capacity = 16;
    while (capacity < 2 * expected) capacity *= 2;
    mask_ = capacity - 1;
    if (wide_) {
      wide_slots_.assign(capacity, 0);
    } else {
      slots_.assign(capacity, 0);
    }
  }

  // Stores `pos` under `key` unless a greater position is stored there. Safe from several
  // threads at once.
  template <class KeyOf>
  void insert_max(std::string_view key, std::size_t pos, KeyOf&& key_of) {
    if (wide_) {
      insert_max_in(wide_slots_, key, pos, key_of);
    } else {
      insert_max_in(slots_, key, pos, key_of);
    }
  }

  // The positions 0..n-1 whose key `key_at(i)` is present (optional), inserted from the pool.
  template <class KeyAt, class KeyOf>
  void insert_all(std::size_t n, KeyAt&& key_at, KeyOf&& key_of) {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 1 << 14), [&](const tbb::blocked_range<std::size_t>& r) {
      for (std::size_t i = r.begin(); i != r.end(); ++i) {
        // An absent key leaves the position out altogether, so it cannot displace an earlier row
        // with the same key.
        if (const std::optional<std::string_view> key = key_at(i)) insert_max(*key, i, key_of);
      }
    });
  }

  // Walks the same probe sequence as insertion and stops at the first free slot; this holds
  // because entries are never removed. The slots are read as plain integers, so no insertion may
  // be running.
  template <class KeyOf>
  std::optional<std::size_t> find(std::string_view key, KeyOf&& key_of) const {
    for (std::size_t s = hash(key);; s = (s + 1) & mask_) {
      const std::uint64_t held = wide_ ? wide_slots_[s] : slots_[s];
      if (held == 0) return std::nullopt;
      // Compares the full key, since different keys can share a starting slot. The callback must
      // map positions to the same keys as during insertion.
      if (key_of(held - 1) == key) return static_cast<std::size_t>(held - 1);
    }
  }

 private:
  std::size_t hash(std::string_view key) const noexcept { return std::hash<std::string_view>{}(key)&mask_; }

  // Claims a free slot or raises the position in the slot that already holds the key. Once
  // claimed, a slot keeps its key for good, because only a position with an equal key may replace
  // its value; threads can therefore compare keys without a lock.
  template <class T, class KeyOf>
  void insert_max_in(std::vector<T>& slots, std::string_view key, std::size_t pos, KeyOf&& key_of) {
    const T value = static_cast<T>(pos + 1);
    for (std::size_t s = hash(key);; s = (s + 1) & mask_) {
      std::atomic_ref<T> slot(slots[s]);
      T held = slot.load(std::memory_order_acquire);
      if (held == 0) {
        // A failed exchange loads the winner's value into held, so the code below can tell whether
        // another thread stored the same key or a different one.
        if (slot.compare_exchange_strong(held, value, std::memory_order_acq_rel)) return;
        // Taken meanwhile: `held` is what took it; look at it below.
      }
      if (key_of(held - 1) != key) continue;
      // Each failed exchange refreshes held, and the loop ends once the stored position is at
      // least as great. If 5 and 9 race for one key, 9 remains in either order. The weak form may
      // fail without cause, which the loop absorbs.
      while (held < value && !slot.compare_exchange_weak(held, value, std::memory_order_acq_rel)) {
      }
      return;
    }
  }

  bool wide_;
  std::size_t mask_ = 0;
  std::vector<std::uint32_t> slots_;
  std::vector<std::uint64_t> wide_slots_;
};

// Borrows from the contact row it was found in: the person is a view and the type a pointer, so
// neither may be used after the contact list is gone.
struct ScdContactInfo {
  std::string_view person_id;
  std::optional<year_month_day> contact_date;
  const std::optional<std::string>* contact_type = nullptr;
};

// Contact id -> the last contact row of that id whose person is not blank.
class ScdContactMap {
 public:
  explicit ScdContactMap(std::span<const Lpr3ContactRow> rows) : rows_(rows), index_(rows.size()) {
    index_.insert_all(
        rows.size(),
        [&](std::size_t i) {
          // Rows with a blank person stay out of the index, so an earlier row of the same contact
          // that names a person can still be found.
          return blank(rows[i].person_id) ? std::nullopt : std::optional<std::string_view>(rows[i].contact_id);
        },
        key_of());
  }
  std::optional<ScdContactInfo> find(std::string_view contact_id) const {
    const auto i = index_.find(contact_id, key_of());
    if (!i) return std::nullopt;
    const Lpr3ContactRow& row = rows_[*i];
    // The date part of the start timestamp takes precedence; the separate start date is used only
    // when there is no timestamp.
    return ScdContactInfo{row.person_id, row.start_datetime ? std::optional(row.start_datetime->date) : row.start_date,
                          &row.contact_type};
  }

 private:
  struct KeyOf {
    std::span<const Lpr3ContactRow> rows;
    std::string_view operator()(std::size_t i) const { return rows[i].contact_id; }
  };
  // Builds the key reader from the caller's span on demand, so construction and lookup resolve
  // positions against the same rows.
  KeyOf key_of() const { return KeyOf{rows_}; }
  std::span<const Lpr3ContactRow> rows_;
  KeyIndex index_;
};

// A missing type is compared as empty text, so it can match only an empty entry in the list.
// Entries match by whole text with ASCII case ignored; neither side is trimmed.
bool admitted_type(const ScdContactTypeRule& rule, const std::optional<std::string>& type) {
  if (rule.every_contact) return true;
  const std::string_view text = type ? std::string_view(*type) : std::string_view{};
  return std::any_of(rule.inpatient_types.begin(), rule.inpatient_types.end(), [&](const std::string& t) {
    return t.size() == text.size() && platform::text::iequals_ascii(t, text);
  });
}

struct EpisodeHit {
  std::size_t contact = 0;  // position in the contact list
  year_month_day start_date;
  PatientType patient_type = PatientType::unknown;
};

// Contact id -> the episode a contact of that id lies in (the last such contact's).
struct EpisodeHits {
  std::span<const LprContact> contacts;
  std::vector<EpisodeHit> hits;
  KeyIndex index;

  struct KeyOf {
    const EpisodeHits* self;
    std::string_view operator()(std::size_t h) const { return self->contacts[self->hits[h].contact].contact_id; }
  };
  // Made anew for each use because it carries the address of this object; one kept from before a
  // move would point at the old place.
  KeyOf key_of() const { return KeyOf{this}; }
  const EpisodeHit* find(std::string_view contact_id) const {
    const auto h = index.find(contact_id, key_of());
    return h ? &hits[*h] : nullptr;
  }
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
EpisodeHits contacts_in_episodes(std::span<const LprContact> contacts, std::span<const LprEpisode> episodes) {
  // Works on positions rather than copies of the contacts, so a hit can later lead back to its
  // contact's id and person.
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
    // The position breaks ties, which gives equal contacts one fixed order and makes the winning
    // hit the same on every run, although the parallel sort is not stable.
    return a < b;
  });
  std::vector<std::size_t> by_episode;
  by_episode.reserve(episodes.size());
  for (std::size_t i = 0; i < episodes.size(); ++i) {
    // Episodes without a start are dropped here; the comparison below and the interval building
    // dereference the start without a test.
    if (episodes[i].start && !blank(episodes[i].person_id)) by_episode.push_back(i);
  }
  tbb::parallel_sort(by_episode.begin(), by_episode.end(), [&](std::size_t a, std::size_t b) {
    const LprEpisode& x = episodes[a];
    const LprEpisode& y = episodes[b];
    if (x.person_id != y.person_id) return x.person_id < y.person_id;
    if (*x.start != *y.start) return *x.start < *y.start;
    return a < b;
  });

  // Each person is walked on its own; blocks of persons go to the pool, and their hits are
  // joined in walk order, so the later hit of an id is the one the serial walk would keep.
  std::vector<std::size_t> person_starts;  // positions in by_contact where a person begins
  for (std::size_t c = 0; c < by_contact.size(); ++c) {
    if (c == 0 || contacts[by_contact[c]].person_id != contacts[by_contact[c - 1]].person_id)
      person_starts.push_back(c);
  }
  // The closing entry gives the last person an end like the others: contacts of persons A, A, B
  // yield 0, 2, 3, hence two persons. With no contacts only this entry exists and no block runs.
  person_starts.push_back(by_contact.size());
  const std::size_t persons = person_starts.size() - 1;
  constexpr std::size_t kPersonsPerBlock = 4096;
  const std::size_t blocks = (persons + kPersonsPerBlock - 1) / kPersonsPerBlock;
  // One list per block lets tasks append without locks, and joining by block number restores the
  // walk order whichever block finishes first.
  std::vector<std::vector<EpisodeHit>> block_hits(blocks);
  tbb::parallel_for(std::size_t{0}, blocks, [&](std::size_t b) {
    const std::size_t first_person = b * kPersonsPerBlock;
    const std::size_t last_person = std::min(persons, first_person + kPersonsPerBlock);
    std::vector<EpisodeHit>& out = block_hits[b];
    std::vector<EpisodeInterval> intervals;
    const std::string_view first_id = contacts[by_contact[person_starts[first_person]]].person_id;
    // Binary search finds the first episode not before the block's first person, so a block need
    // not scan the episodes of earlier blocks. From there e only moves forward, as both lists are
    // sorted by person.
    std::size_t e = static_cast<std::size_t>(
        std::partition_point(by_episode.begin(), by_episode.end(),
                             [&](std::size_t i) { return std::string_view(episodes[i].person_id) < first_id; }) -
        by_episode.begin());
    for (std::size_t q = first_person; q < last_person; ++q) {
      const std::size_t c = person_starts[q];
      const std::size_t c_end = person_starts[q + 1];
      const std::string_view person = contacts[by_contact[c]].person_id;
      while (e < by_episode.size() && std::string_view(episodes[by_episode[e]].person_id) < person) ++e;
      intervals.clear();
      for (; e < by_episode.size() && episodes[by_episode[e]].person_id == person; ++e) {
        const LprEpisode& ep = episodes[by_episode[e]];
        // An episode without an end becomes a single moment, so only a contact starting exactly
        // then lies in it.
        intervals.push_back({*ep.start, ep.end.value_or(*ep.start), ep.start->date, ep.patient_type});
      }
      std::size_t cursor = 0;
      for (std::size_t k = c; k < c_end && !intervals.empty(); ++k) {
        const LprContact& contact = contacts[by_contact[k]];
        // Undated contacts cannot lie in an episode; they sort first, so skipping them does not
        // disturb the cursor.
        if (!contact.start) continue;
        const DateTime& s = *contact.start;
        while (cursor < intervals.size() && intervals[cursor].end < s) ++cursor;
        if (cursor == intervals.size()) break;
        const EpisodeInterval& in = intervals[cursor];
        // Both ends count as inside. With episodes on days 1-5 and 10-12, a contact on day 3 hits
        // the first; one on day 7 moves the cursor to the second, which has not begun, and gives
        // no hit; one on day 11 hits the second. Skipped episodes are never needed again because
        // contact starts only rise.
        if (in.start <= s) out.push_back(EpisodeHit{by_contact[k], in.start_date, in.patient_type});
      }
    }
  });
  std::size_t total = 0;
  for (const auto& b : block_hits) total += b.size();
  // The index is sized for the joined list before that list is filled, but the hits must be
  // appended before insertion, since keys are read through them. A later position means later in
  // the walk, so keeping the greatest position keeps the last hit.
  EpisodeHits hits{contacts, {}, KeyIndex(total)};
  cohort_builder_common::append_parts(hits.hits, block_hits);
  hits.index.insert_all(
      hits.hits.size(),
      [&](std::size_t h) { return std::optional<std::string_view>(contacts[hits.hits[h].contact].contact_id); },
      hits.key_of());
  return hits;
}

using PersonCode = std::pair<std::string_view, std::string_view>;

// The distinct (person, code) pairs of the records, sorted.
std::vector<PersonCode> person_code_pairs(std::span<const ScdDiagnosisView> records) {
  std::vector<PersonCode> pairs;
  pairs.reserve(records.size());
  for (const ScdDiagnosisView& r : records) pairs.emplace_back(r.person_id, r.diagnosis_code);
  tbb::parallel_sort(pairs.begin(), pairs.end());
  // Removes neighbouring equals only, so it relies on the sort above. Codes are compared as
  // written, without trimming or case folding.
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
  return pairs;
}

}  // namespace

// The one place where a blank code rules a record out, shared by all the joins. The code is passed
// on untrimmed, and a missing date does not prevent a record.
std::optional<ScdDiagnosisView> make_scd_diagnosis_record(std::string_view person_id, std::string_view code,
                                                          std::optional<year_month_day> date) {
  if (blank(code)) return std::nullopt;
  return ScdDiagnosisView{person_id, code, date};
}

std::vector<ScdDiagnosisView> join_lpr2_scd_records(std::span<const Lpr2DiagnosisRow> diagnoses,
                                                    std::span<const Lpr2AdmissionRow> admissions,
                                                    bool admissions_only) {
  const auto recnum_of = [&](std::size_t i) { return std::string_view(admissions[i].recnum); };
  KeyIndex index(admissions.size());
  index.insert_all(
      admissions.size(),
      [&](std::size_t i) {
        // Admissions with a blank person are not indexed; otherwise such a row, coming last for
        // its recnum, would hide an earlier one that names a person.
        return blank(admissions[i].person_id) ? std::nullopt : std::optional<std::string_view>(admissions[i].recnum);
      },
      recnum_of);
  return collect_in_row_order(diagnoses.size(), [&](std::size_t i) -> std::optional<ScdDiagnosisView> {
    const Lpr2DiagnosisRow& d = diagnoses[i];
    const auto a = index.find(d.recnum, recnum_of);
    if (!a) return std::nullopt;
    const Lpr2AdmissionRow& admission = admissions[*a];
    // The kind is tested on the row the index returned, which is the last one with a person for
    // that recnum; earlier rows are not tried instead.
    if (admissions_only && admission.kind != cohort_builder_ingest::Lpr2RowKind::admission) return std::nullopt;
    // The diagnosis's own date comes first and the admission date fills in when there is none; if
    // both are missing the record stays undated.
    return make_scd_diagnosis_record(admission.person_id, d.diagnosis_code,
                                     d.diagnosis_date ? d.diagnosis_date : admission.admission_date);
  });
}

std::vector<ScdDiagnosisView> lpr2_scd_records_from_cache(std::span<const Lpr2DiagnosisRow> diagnoses,
                                                          const Lpr2AdmissionIndex& admission_index,
                                                          bool admissions_only) {
  // Without admissions no diagnosis can match, so the two passes are skipped.
  if (admission_index.empty()) return {};
  return collect_in_row_order(diagnoses.size(), [&](std::size_t i) -> std::optional<ScdDiagnosisView> {
    const Lpr2DiagnosisRow& d = diagnoses[i];
    const auto it = admission_index.find(std::string_view(d.recnum));
    // An unknown recnum and an entry with an empty person both end without a record.
    if (it == admission_index.end() || it->second.person_id.empty()) return std::nullopt;
    if (admissions_only && it->second.kind != cohort_builder_ingest::Lpr2RowKind::admission) return std::nullopt;
    return make_scd_diagnosis_record(it->second.person_id, d.diagnosis_code,
                                     d.diagnosis_date ? d.diagnosis_date : it->second.admission_date);
  });
}

ScdContactTypeRule scd_contact_type_rule(std::span<const std::string> inpatient_types, bool allow_outpatient) {
  // Listed types always take precedence: allow_outpatient matters only when the list is empty. An
  // empty list with allow_outpatient false yields a rule that admits nothing.
  return ScdContactTypeRule{inpatient_types, inpatient_types.empty() && allow_outpatient};
}

std::vector<ScdDiagnosisView> scd_records_by_contact_type(std::span<const Lpr3DiagnosisRow> diagnoses,
                                                          std::span<const Lpr3ContactRow> contacts,
                                                          const ScdContactTypeRule& rule) {
  // A rule that admits nothing returns before the contact index is built.
  if (!rule.every_contact && rule.inpatient_types.empty()) return {};
  const ScdContactMap map(contacts);
  return collect_in_row_order(diagnoses.size(), [&](std::size_t i) -> std::optional<ScdDiagnosisView> {
    const Lpr3DiagnosisRow& d = diagnoses[i];
    const auto info = map.find(d.contact_id);
    if (!info || !admitted_type(rule, *info->contact_type)) return std::nullopt;
    // The record is dated by the contact, not by the diagnosis row.
    return make_scd_diagnosis_record(info->person_id, d.diagnosis_code, info->contact_date);
  });
}

std::vector<ScdDiagnosisView> scd_records_by_inpatient_episode(std::span<const Lpr3DiagnosisRow> diagnoses,
                                                               std::span<const LprContact> contacts,
                                                               std::span<const LprEpisode> episodes) {
  const auto hits = contacts_in_episodes(contacts, episodes);
  return collect_in_row_order(diagnoses.size(), [&](std::size_t i) -> std::optional<ScdDiagnosisView> {
    const Lpr3DiagnosisRow& d = diagnoses[i];
    const EpisodeHit* hit = hits.find(d.contact_id);
    // The patient type is that of the episode, so a contact in an episode of another type gives no
    // record, just like a contact outside all episodes.
    if (!hit || hit->patient_type != PatientType::inpatient) return std::nullopt;
    // Dated by the start of the episode, so diagnoses from different contacts within one episode
    // share a date.
    return make_scd_diagnosis_record(contacts[hit->contact].person_id, d.diagnosis_code, hit->start_date);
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
  // These two counts are of records, repeats included, whereas the disagreement below is counted
  // over distinct pairs; the figures need not add up.
  summary.inpatient_contact = by_contact.size();
  summary.inpatient_episode = by_episode.size();
  const std::vector<PersonCode> a = person_code_pairs(by_contact);
  const std::vector<PersonCode> b = person_code_pairs(by_episode);
  std::size_t both = 0;
  // Merges two sorted lists without duplicates, always advancing the side with the smaller pair,
  // so each shared pair is counted once. Whatever remains when one list ends cannot be shared.
  for (std::size_t i = 0, j = 0; i < a.size() && j < b.size();) {
    if (a[i] < b[j]) {
      ++i;
    } else if (b[j] < a[i]) {
      ++j;
    } else {
      ++both, ++i, ++j;
    }
  }
  // Counts pairs found by exactly one rule. With (p1, X), (p1, Y) against (p1, Y), (p2, Z), one
  // pair is shared and the result is (2 - 1) + (2 - 1) = 2. Dates play no part, so a pair dated
  // differently by the two rules still agrees.
  summary.disagree_contact_vs_episode = (a.size() - both) + (b.size() - both);
  return summary;
}

}  // namespace ingest_flow::scd
