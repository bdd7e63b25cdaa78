#include "cohort_builder_ingest/lpr_io/lpr_stitching.hpp"

#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>

#include <fmt/format.h>
#include <algorithm>
#include <bit>
#include <chrono>
#include <climits>
#include <cstring>
#include <string>

namespace cohort_builder_ingest {

// ---------------------------------------------------------------- SipHash-1-3

namespace {

// SipHash with one compression and three finalisation rounds, fed in pieces.
class SipHash13 {
 public:
  SipHash13(std::uint64_t k0, std::uint64_t k1) noexcept
      : v0_(k0 ^ 0x736f6d6570736575ull),
        v1_(k1 ^ 0x646f72616e646f6dull),
        v2_(k0 ^ 0x6c7967656e657261ull),
        v3_(k1 ^ 0x7465646279746573ull) {}

  void write(const unsigned char* p, std::size_t n) noexcept {
    length_ += n;
    while (n > 0) {
      tail_ |= static_cast<std::uint64_t>(*p) << (8 * tail_bytes_);
      ++p;
      --n;
      if (++tail_bytes_ == 8) {
        compress(tail_);
        tail_ = 0;
        tail_bytes_ = 0;
      }
    }
  }

  std::uint64_t finish() noexcept {
    const std::uint64_t b = (static_cast<std::uint64_t>(length_ & 0xff) << 56) | tail_;
    compress(b);
    v2_ ^= 0xff;
    round();
    round();
    round();
    return v0_ ^ v1_ ^ v2_ ^ v3_;
  }

 private:
  void round() noexcept {
    v0_ += v1_;
    v1_ = std::rotl(v1_, 13);
    v1_ ^= v0_;
    v0_ = std::rotl(v0_, 32);
    v2_ += v3_;
    v3_ = std::rotl(v3_, 16);
    v3_ ^= v2_;
    v0_ += v3_;
    v3_ = std::rotl(v3_, 21);
    v3_ ^= v0_;
    v2_ += v1_;
    v1_ = std::rotl(v1_, 17);
    v1_ ^= v2_;
    v2_ = std::rotl(v2_, 32);
  }
  void compress(std::uint64_t m) noexcept {
    v3_ ^= m;
    round();
    v0_ ^= m;
  }

  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;
  std::size_t tail_bytes_ = 0;
  std::size_t length_ = 0;
};

}  // namespace

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::span<const unsigned char> bytes) noexcept {
  SipHash13 h(k0, k1);
  h.write(bytes.data(), bytes.size());
  return h.finish();
}

std::uint64_t person_bucket_hash(std::string_view person_id) noexcept {
  SipHash13 h(0, 0);
  h.write(reinterpret_cast<const unsigned char*>(person_id.data()), person_id.size());
  const unsigned char end = 0xFF;
  h.write(&end, 1);
  return h.finish();
}

// ---------------------------------------------------------------- contacts and types

const std::optional<DateTime>& effective_start(const LprContact& contact) noexcept {
  return contact.start ? contact.start : contact.end;
}

const std::optional<DateTime>& effective_end(const LprContact& contact) noexcept {
  return contact.end ? contact.end : contact.start;
}

PatientType combine_patient_types(PatientType episode, PatientType contact) noexcept {
  static constexpr PatientType kPrecedence[] = {PatientType::inpatient, PatientType::emergency,
                                                PatientType::acute_outpatient, PatientType::elective_outpatient,
                                                PatientType::outpatient};
  for (PatientType t : kPrecedence) {
    if (episode == t || contact == t) return t;
  }
  return PatientType::unknown;
}

namespace {

// The bed days of one episode, fed its contacts in stitching order: starts never go back, so
// the days covered so far end at the last day counted, and each stay adds only its days after
// that one. Saturates at 4294967295.
class StayDays {
 public:
  void add(const LprContact& contact) noexcept {
    if (contact.patient_type != PatientType::inpatient && contact.patient_type != PatientType::emergency) return;
    const auto& start = effective_start(contact);
    const auto& end = effective_end(contact);
    if (!start || !end) return;
    const std::int64_t last = std::chrono::sys_days(end->date).time_since_epoch().count();
    std::int64_t first = std::chrono::sys_days(start->date).time_since_epoch().count();
    if (covered_through_ && first <= *covered_through_) first = *covered_through_ + 1;
    if (last < first) return;  // ends before it starts, or every day already counted
    const std::uint64_t days = static_cast<std::uint64_t>(last - first) + 1;
    days_ = days >= kMax - days_ ? kMax : days_ + static_cast<std::uint32_t>(days);
    covered_through_ = last;
  }
  std::uint32_t days() const noexcept { return days_; }

 private:
  static constexpr std::uint32_t kMax = 4'294'967'295u;
  std::uint32_t days_ = 0;
  std::optional<std::int64_t> covered_through_;  // days since 1970
};

}  // namespace

LprEpisode new_episode_from_contact(std::string_view person_id, std::uint64_t n, const LprContact& contact) {
  LprEpisode e;
  e.person_id.assign(person_id);
  e.episode_id = fmt::format("{}-{}", person_id, n);
  e.sources.push_back(contact.source);
  if (contact.source_episode_id) e.source_episode_ids.push_back(*contact.source_episode_id);
  e.contact_count = 1;
  e.start = effective_start(contact);
  e.end = effective_end(contact);
  e.patient_type = contact.patient_type;
  StayDays stay;
  stay.add(contact);
  e.bed_days = stay.days();
  return e;
}

// ---------------------------------------------------------------- stitching

namespace {

// A contact's place in the stitching order: person bytes, then effective start (absent first),
// then its position in the list, which makes the order total and the sort stable.
struct SortKey {
  std::string_view person;
  std::int32_t days = INT32_MIN;  // INT32_MIN: no effective start
  std::int64_t time_of_day = 0;   // nanoseconds
  std::uint32_t index = 0;
};

SortKey key_of(const LprContact& c, std::uint32_t index) {
  SortKey k{c.person_id, INT32_MIN, 0, index};
  if (const auto& s = effective_start(c)) {
    k.days = static_cast<std::int32_t>(std::chrono::sys_days(s->date).time_since_epoch().count());
    k.time_of_day = s->time_of_day.count();
  }
  return k;
}

bool key_less(const SortKey& a, const SortKey& b) noexcept {
  if (const int c = a.person.compare(b.person); c != 0) return c < 0;
  if (a.days != b.days) return a.days < b.days;
  if (a.time_of_day != b.time_of_day) return a.time_of_day < b.time_of_day;
  return a.index < b.index;
}

// A date-time as whole seconds since 1970 and the nanoseconds of that second.
struct Instant {
  std::int64_t seconds = 0;
  std::int64_t nanos = 0;
  friend auto operator<=>(const Instant&, const Instant&) = default;
};

Instant instant_of(const DateTime& t) noexcept {
  const std::int64_t days = std::chrono::sys_days(t.date).time_since_epoch().count();
  const std::int64_t ns = t.time_of_day.count();
  return Instant{days * 86400 + ns / 1'000'000'000, ns % 1'000'000'000};
}

void merge_into(LprEpisode& e, const LprContact& c) {
  const auto& start = effective_start(c);
  const auto& end = effective_end(c);
  if (start && (!e.start || *start < *e.start)) e.start = start;
  if (end && (!e.end || *end > *e.end)) e.end = end;
  e.patient_type = combine_patient_types(e.patient_type, c.patient_type);
  ++e.contact_count;
  e.sources.push_back(c.source);
  if (c.source_episode_id && std::find(e.source_episode_ids.begin(), e.source_episode_ids.end(),
                                       *c.source_episode_id) == e.source_episode_ids.end()) {
    e.source_episode_ids.push_back(*c.source_episode_id);
  }
}

// What the walk keeps of the open episode to decide whether a contact joins it: its running end
// and its course keys.
struct OpenEpisode {
  std::optional<DateTime> end;
  std::vector<std::string_view> courses;

  void open(const LprContact& c) {
    end = effective_end(c);
    courses.clear();
    if (c.source_episode_id) courses.push_back(*c.source_episode_id);
  }
  void merge(const LprContact& c) {
    const auto& e = effective_end(c);
    if (e && (!end || *e > *end)) end = e;
    if (c.source_episode_id && std::find(courses.begin(), courses.end(), *c.source_episode_id) == courses.end()) {
      courses.push_back(*c.source_episode_id);
    }
  }
  bool joins(const LprContact& c, std::int64_t window_seconds) const {
    if (c.source_episode_id && std::find(courses.begin(), courses.end(), *c.source_episode_id) != courses.end()) {
      return true;
    }
    const auto& start = effective_start(c);
    if (!start || !end) return false;
    Instant limit = instant_of(*end);
    limit.seconds += window_seconds;
    return instant_of(*start) <= limit;
  }
};

// Walks contacts in stitching order (`order` starts at a person's first contact and ends after a
// person's last) and tells `emit` where episodes open, take a contact and close.
template <class Emit>
void walk_contact_run(std::span<const LprContact> contacts, std::span<const std::uint32_t> order,
                      std::int64_t window_seconds, Emit& emit) {
  std::optional<std::string_view> person;
  std::uint64_t n = 0;
  bool open = false;
  OpenEpisode episode;
  for (const std::uint32_t i : order) {
    const LprContact& c = contacts[i];
    if (person && c.person_id != *person) {
      if (open) emit.close();
      open = false;
      n = 0;
    }
    person = c.person_id;
    if (open && episode.joins(c, window_seconds)) {
      episode.merge(c);
      emit.join(c);
      continue;
    }
    if (open) emit.close();
    open = true;
    episode.open(c);
    emit.open(++n, c);
  }
  if (open) emit.close();
}

// Counts a stretch's contacts and episodes.
struct EpisodeCounter {
  std::uint64_t episodes = 0;
  std::uint64_t contacts_seen = 0;
  std::uint64_t contacts_without_dates = 0;
  void open(std::uint64_t, const LprContact& c) { join(c); }
  void join(const LprContact& c) {
    ++contacts_seen;
    if (!effective_start(c)) ++contacts_without_dates;
  }
  void close() { ++episodes; }
};

// Builds a stretch's episodes into consecutive slots.
struct EpisodeBuilder {
  LprEpisode* next = nullptr;
  LprEpisode current;
  StayDays stay;
  void open(std::uint64_t n, const LprContact& c) {
    current = new_episode_from_contact(c.person_id, n, c);
    stay = StayDays{};
    stay.add(c);
  }
  void join(const LprContact& c) {
    merge_into(current, c);
    stay.add(c);
    current.bed_days = stay.days();
  }
  void close() { *next++ = std::move(current); }
};

// Puts one run in stitching order (unless presorted) on the pool.
void sort_run(std::span<const LprContact> contacts, std::vector<std::uint32_t>& run) {
  if (run.size() < 2) return;
  std::vector<SortKey> keys(run.size());
  tbb::parallel_for(std::size_t{0}, run.size(), [&](std::size_t k) { keys[k] = key_of(contacts[run[k]], run[k]); });
  tbb::parallel_sort(keys.begin(), keys.end(), key_less);
  for (std::size_t k = 0; k < keys.size(); ++k) run[k] = keys[k].index;
}

// One stretch of a sorted run that starts at a person's first contact and ends after a
// person's last: stitched on its own, it gives the run's episodes of those persons.
struct Stretch {
  std::size_t run = 0;
  std::size_t begin = 0;
  std::size_t end = 0;
};

// Cuts a sorted run into stretches of about `size` contacts at person boundaries.
void cut_run(std::span<const LprContact> contacts, const std::vector<std::uint32_t>& run, std::size_t index,
             std::size_t size, std::vector<Stretch>& out) {
  std::size_t begin = 0;
  while (begin < run.size()) {
    std::size_t end = std::min(run.size(), begin + size);
    while (end < run.size() && contacts[run[end]].person_id == contacts[run[end - 1]].person_id) ++end;
    out.push_back(Stretch{index, begin, end});
    begin = end;
  }
}

}  // namespace

StitchOutcome stitch_contacts_into_episodes(std::span<const LprContact> contacts, const StitchSettings& settings) {
  StitchOutcome outcome;
  const std::int64_t hours = std::clamp(settings.window_hours, -kMaxStitchWindowHours, kMaxStitchWindowHours);
  const std::int64_t window_seconds = hours * 3600;

  // Runs in run-number order, each holding its contacts in list order.
  std::vector<std::vector<std::uint32_t>> runs;
  const std::uint64_t partitions = settings.partitions.value_or(1);
  if (partitions >= 2) {
    std::vector<std::pair<std::uint64_t, std::uint32_t>> tagged(contacts.size());
    tbb::parallel_for(std::size_t{0}, contacts.size(), [&](std::size_t i) {
      tagged[i] = {person_bucket_hash(contacts[i].person_id) % partitions, static_cast<std::uint32_t>(i)};
    });
    tbb::parallel_sort(tagged.begin(), tagged.end());
    for (std::size_t k = 0; k < tagged.size(); ++k) {
      if (k == 0 || tagged[k].first != tagged[k - 1].first) runs.emplace_back();
      runs.back().push_back(tagged[k].second);
    }
  } else {
    runs.emplace_back(contacts.size());
    for (std::size_t i = 0; i < contacts.size(); ++i) runs[0][i] = static_cast<std::uint32_t>(i);
  }

  if (!settings.presorted) {
    tbb::parallel_for(std::size_t{0}, runs.size(), [&](std::size_t r) { sort_run(contacts, runs[r]); });
  }
  constexpr std::size_t kStretch = std::size_t{1} << 16;
  std::vector<Stretch> stretches;
  for (std::size_t r = 0; r < runs.size(); ++r) cut_run(contacts, runs[r], r, kStretch, stretches);
  auto order_of = [&](const Stretch& s) { return std::span(runs[s.run]).subspan(s.begin, s.end - s.begin); };
  // A counting walk first, so that every episode is built straight into its place in the one
  // output list.
  std::vector<EpisodeCounter> counts(stretches.size());
  tbb::parallel_for(std::size_t{0}, stretches.size(), [&](std::size_t k) {
    walk_contact_run(contacts, order_of(stretches[k]), window_seconds, counts[k]);
  });
  std::vector<std::size_t> offsets(stretches.size() + 1, 0);
  for (std::size_t k = 0; k < counts.size(); ++k) {
    offsets[k + 1] = offsets[k] + counts[k].episodes;
    outcome.contacts_seen += counts[k].contacts_seen;
    outcome.contacts_without_dates += counts[k].contacts_without_dates;
  }
  outcome.episodes.resize(offsets.back());
  tbb::parallel_for(std::size_t{0}, stretches.size(), [&](std::size_t k) {
    EpisodeBuilder builder{outcome.episodes.data() + offsets[k], {}, {}};
    walk_contact_run(contacts, order_of(stretches[k]), window_seconds, builder);
  });
  outcome.episodes_built = outcome.episodes.size();
  return outcome;
}

}  // namespace cohort_builder_ingest
