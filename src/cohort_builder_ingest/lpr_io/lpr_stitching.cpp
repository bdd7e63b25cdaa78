#include "cohort_builder_ingest/lpr_io/lpr_stitching.hpp"

#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <climits>
#include <cstring>
#include <fmt/format.h>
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
  static constexpr PatientType kPrecedence[] = {PatientType::inpatient,          PatientType::emergency,
                                                PatientType::acute_outpatient,   PatientType::elective_outpatient,
                                                PatientType::outpatient};
  for (PatientType t : kPrecedence) {
    if (episode == t || contact == t) return t;
  }
  return PatientType::unknown;
}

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

struct RunResult {
  std::vector<LprEpisode> episodes;
  std::uint64_t contacts_seen = 0;
  std::uint64_t contacts_without_dates = 0;
};

void merge_into(LprEpisode& e, const LprContact& c) {
  const auto& start = effective_start(c);
  const auto& end = effective_end(c);
  if (start && (!e.start || *start < *e.start)) e.start = start;
  if (end && (!e.end || *end > *e.end)) e.end = end;
  e.patient_type = combine_patient_types(e.patient_type, c.patient_type);
  ++e.contact_count;
  e.sources.push_back(c.source);
  if (c.source_episode_id &&
      std::find(e.source_episode_ids.begin(), e.source_episode_ids.end(), *c.source_episode_id) ==
          e.source_episode_ids.end()) {
    e.source_episode_ids.push_back(*c.source_episode_id);
  }
}

bool joins(const LprEpisode& e, const LprContact& c, std::int64_t window_seconds) {
  if (c.source_episode_id && std::find(e.source_episode_ids.begin(), e.source_episode_ids.end(),
                                       *c.source_episode_id) != e.source_episode_ids.end()) {
    return true;
  }
  const auto& start = effective_start(c);
  if (!start || !e.end) return false;
  Instant limit = instant_of(*e.end);
  limit.seconds += window_seconds;
  return instant_of(*start) <= limit;
}

// Walks contacts in stitching order; `order` starts at a person's first contact.
void merge_contact_run(std::span<const LprContact> contacts, std::span<const std::uint32_t> order,
                       std::int64_t window_seconds, RunResult& out) {
  std::optional<std::string_view> person;
  std::uint64_t n = 0;
  std::optional<LprEpisode> open;
  for (const std::uint32_t i : order) {
    const LprContact& c = contacts[i];
    ++out.contacts_seen;
    if (!effective_start(c)) ++out.contacts_without_dates;
    if (person && c.person_id != *person) {
      if (open) out.episodes.push_back(std::move(*open));
      open.reset();
      n = 0;
    }
    person = c.person_id;
    if (open && joins(*open, c, window_seconds)) {
      merge_into(*open, c);
      continue;
    }
    if (open) out.episodes.push_back(std::move(*open));
    open = new_episode_from_contact(c.person_id, ++n, c);
  }
  if (open) out.episodes.push_back(std::move(*open));
}

// Sorts one run (unless presorted) and stitches it, persons split over the pool in chunks that
// start at a person's first contact and joined in order.
RunResult stitch_run(std::span<const LprContact> contacts, std::vector<std::uint32_t> run, const StitchSettings& settings,
                     std::int64_t window_seconds) {
  if (!settings.presorted && run.size() > 1) {
    std::vector<SortKey> keys(run.size());
    tbb::parallel_for(std::size_t{0}, run.size(), [&](std::size_t k) { keys[k] = key_of(contacts[run[k]], run[k]); });
    tbb::parallel_sort(keys.begin(), keys.end(), key_less);
    for (std::size_t k = 0; k < keys.size(); ++k) run[k] = keys[k].index;
  }
  constexpr std::size_t kChunk = 1 << 16;
  std::vector<std::size_t> bounds{0};
  for (std::size_t at = kChunk; at < run.size(); at += kChunk) {
    std::size_t b = std::max(at, bounds.back());
    while (b < run.size() && contacts[run[b]].person_id == contacts[run[b - 1]].person_id) ++b;
    if (b < run.size() && b > bounds.back()) bounds.push_back(b);
  }
  bounds.push_back(run.size());
  std::vector<RunResult> parts(bounds.size() - 1);
  tbb::parallel_for(std::size_t{0}, parts.size(), [&](std::size_t p) {
    merge_contact_run(contacts, std::span(run).subspan(bounds[p], bounds[p + 1] - bounds[p]), window_seconds, parts[p]);
  });
  if (parts.size() == 1) return std::move(parts.front());
  RunResult out;
  std::size_t total = 0;
  for (const RunResult& p : parts) total += p.episodes.size();
  out.episodes.reserve(total);
  for (RunResult& p : parts) {
    out.contacts_seen += p.contacts_seen;
    out.contacts_without_dates += p.contacts_without_dates;
    std::move(p.episodes.begin(), p.episodes.end(), std::back_inserter(out.episodes));
    p.episodes = {};
  }
  return out;
}

}  // namespace

StitchOutcome stitch_contacts_into_episodes(std::span<const LprContact> contacts, const StitchSettings& settings) {
  StitchOutcome outcome;
  outcome.episodes.reserve(contacts.size() / 2);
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

  std::vector<RunResult> results(runs.size());
  tbb::parallel_for(std::size_t{0}, runs.size(), [&](std::size_t r) {
    results[r] = stitch_run(contacts, std::move(runs[r]), settings, window_seconds);
  });
  for (RunResult& r : results) {
    outcome.contacts_seen += r.contacts_seen;
    outcome.contacts_without_dates += r.contacts_without_dates;
    std::move(r.episodes.begin(), r.episodes.end(), std::back_inserter(outcome.episodes));
    r.episodes = {};
  }
  outcome.episodes_built = outcome.episodes.size();
  return outcome;
}

}  // namespace cohort_builder_ingest
