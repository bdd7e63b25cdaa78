#include "cohort_builder_ingest/prescription_aggregate.hpp"

#include "cohort_builder_ingest/cost_source_support.hpp"
#include "platform/text/text.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

namespace cohort_builder_ingest {

using std::chrono::year_month_day;

// ---- dates, codes and the filter ------------------------------------------------------------

std::optional<std::int32_t> eksd_year(std::string_view text) noexcept { return first_four_digits_year(text); }

std::optional<year_month_day> eksd_date(std::string_view text) noexcept {
  const std::string_view t = platform::text::trim(text);
  int d[8];
  int n = 0;
  for (const char c : t) {
    if (c < '0' || c > '9') continue;
    if (n == 8) return std::nullopt;
    d[n++] = c - '0';
  }
  if (n != 8) return std::nullopt;
  const year_month_day date{std::chrono::year{d[0] * 1000 + d[1] * 100 + d[2] * 10 + d[3]},
                            std::chrono::month{static_cast<unsigned>(d[4] * 10 + d[5])},
                            std::chrono::day{static_cast<unsigned>(d[6] * 10 + d[7])}};
  if (!date.ok()) return std::nullopt;
  return date;
}

std::optional<std::string> cut_atc_code(std::string_view atc, std::uint8_t level) {
  const std::string_view t = platform::text::trim(atc);
  if (t.empty() || t.size() < level) return std::nullopt;
  // A continuation byte right after the cut means the cut splits a character.
  if (level < t.size() && (static_cast<unsigned char>(t[level]) & 0xC0) == 0x80) return std::nullopt;
  std::string code(t.substr(0, level));
  for (char& c : code) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return code;
}

namespace {

bool blank(std::string_view text) noexcept { return platform::text::trim(text).empty(); }

// The year and age tests, with the person lookups already made.
bool passes_dates(const LprReadFilter& f, const LmdbRecord& record, bool in_persons, const year_month_day* birth) {
  if (!in_persons) return false;
  if (f.from_year || f.to_year) {
    if (const auto y = eksd_year(record.EKSD)) {
      if ((f.from_year && *y < *f.from_year) || (f.to_year && *y > *f.to_year)) return false;
    }
  }
  if ((f.min_age || f.max_age) && birth != nullptr) {
    if (const auto d = eksd_date(record.EKSD)) {
      if (!age_within(age_in_whole_years(*birth, *d), f.min_age, f.max_age)) return false;
    }
  }
  return true;
}

const year_month_day* birth_date_of(const LprReadFilter& f, std::string_view person) {
  if (f.birth_dates == nullptr || (!f.min_age && !f.max_age)) return nullptr;
  auto it = f.birth_dates->find(person);
  return it == f.birth_dates->end() ? nullptr : &it->second;
}

}  // namespace

bool lmdb_record_passes_filter(const LprReadFilter& filter, const LmdbRecord& record) {
  if (blank(record.PNR)) return false;
  const bool in_persons = filter.persons == nullptr || filter.persons->contains(record.PNR);
  return passes_dates(filter, record, in_persons, in_persons ? birth_date_of(filter, record.PNR) : nullptr);
}

bool LmdbRecordFilter::passes(const LmdbRecord& record) {
  if (!have_last_ || record.PNR != last_person_) {
    if (blank(record.PNR)) return false;
    last_person_.assign(record.PNR);
    have_last_ = true;
    last_in_persons_ = filter_.persons == nullptr || filter_.persons->contains(record.PNR);
    last_birth_ = last_in_persons_ ? birth_date_of(filter_, record.PNR) : nullptr;
  }
  return passes_dates(filter_, record, last_in_persons_, last_birth_);
}

// ---- the aggregate's storage ----------------------------------------------------------------

namespace {

constexpr std::uint32_t kNone = 0xFFFFFFFFu;

struct Totals {
  double packages = 0.0;
  double volume = 0.0;
  std::uint32_t dispenses = 0;

  void add_record(const LmdbRecord& r) {
    if (dispenses != 0xFFFFFFFFu) ++dispenses;
    if (r.APK) packages += *r.APK;
    if (r.VOLUME) volume += *r.VOLUME;
  }
  void add(const Totals& other) {
    dispenses = saturating_add_u32(dispenses, other.dispenses);
    packages += other.packages;
    volume += other.volume;
  }
};

std::uint64_t hash_text(std::string_view s) noexcept {
  std::uint64_t h = 0x9E3779B97F4A7C15ull ^ (s.size() * 0xC2B2AE3D27D4EB4Full);
  const char* p = s.data();
  std::size_t n = s.size();
  while (n >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    h = (h ^ w) * 0xBF58476D1CE4E5B9ull;
    h ^= h >> 31;
    p += 8;
    n -= 8;
  }
  if (n > 0) {
    std::uint64_t w = 0;
    std::memcpy(&w, p, n);
    h = (h ^ w) * 0x94D049BB133111EBull;
    h ^= h >> 29;
  }
  h *= 0xFF51AFD7ED558CCDull;
  return h ^ (h >> 33);
}

// A list that grows block by block: elements never move, so growing touches new memory once
// instead of copying everything at each doubling.
template <class T>
class Segmented {
 public:
  static constexpr std::size_t kShift = 14;
  static constexpr std::size_t kBlock = std::size_t{1} << kShift;

  T& operator[](std::size_t i) noexcept { return blocks_[i >> kShift][i & (kBlock - 1)]; }
  const T& operator[](std::size_t i) const noexcept { return blocks_[i >> kShift][i & (kBlock - 1)]; }
  std::size_t size() const noexcept { return size_; }
  void push_back(const T& value) {
    if ((size_ >> kShift) == blocks_.size()) blocks_.push_back(std::make_unique_for_overwrite<T[]>(kBlock));
    (*this)[size_++] = value;
  }
  // Frees the blocks wholly below element i; they must not be read again.
  void release_below(std::size_t i) noexcept {
    for (std::size_t b = 0; b < (i >> kShift) && b < blocks_.size(); ++b) blocks_[b].reset();
  }

 private:
  std::vector<std::unique_ptr<T[]>> blocks_;
  std::size_t size_ = 0;
};

// Bytes that never move: texts stay where they were first stored.
class TextArena {
 public:
  std::string_view store(std::string_view s) {
    if (s.size() > capacity_ - used_) {
      capacity_ = std::max<std::size_t>(kChunk, s.size());
      chunks_.push_back(std::make_unique_for_overwrite<char[]>(capacity_));
      used_ = 0;
    }
    char* at = chunks_.back().get() + used_;
    if (!s.empty()) std::memcpy(at, s.data(), s.size());
    used_ += s.size();
    return {at, s.size()};
  }

 private:
  static constexpr std::size_t kChunk = std::size_t{1} << 20;
  std::vector<std::unique_ptr<char[]>> chunks_;
  std::size_t used_ = 0;
  std::size_t capacity_ = 0;
};

// Distinct texts with dense ids in order of first sight; open addressing over slots that hold
// the id with the high half of the text's hash, so a probe rarely has to look at a text.
class TextTable {
 public:
  TextTable() : slots_(64, 0) {}

  std::uint32_t intern(std::string_view s, std::uint64_t h) {
    const std::size_t mask = slots_.size() - 1;
    const std::uint64_t tag = h & 0xFFFFFFFF00000000ull;
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
      const std::uint64_t slot = slots_[i];
      if (slot == 0) {
        const auto id = static_cast<std::uint32_t>(texts_.size());
        texts_.push_back(arena_->store(s));
        slots_[i] = tag | (std::uint64_t{id} + 1);
        if (texts_.size() * 2 > slots_.size()) grow();
        return id;
      }
      if ((slot & 0xFFFFFFFF00000000ull) == tag) {
        const auto id = static_cast<std::uint32_t>(slot) - 1;
        if (texts_[id] == s) return id;
      }
    }
  }

  std::string_view text(std::uint32_t id) const noexcept { return texts_[id]; }
  std::size_t size() const noexcept { return texts_.size(); }
  // The bytes of every text, to keep views alive after the table is gone.
  const std::shared_ptr<TextArena>& arena() const noexcept { return arena_; }

 private:
  void grow() {
    std::vector<std::uint64_t> slots(slots_.size() * 2, 0);
    const std::size_t mask = slots.size() - 1;
    for (std::uint32_t id = 0; id < texts_.size(); ++id) {
      const std::uint64_t h = hash_text(texts_[id]);
      std::size_t i = h & mask;
      while (slots[i] != 0) i = (i + 1) & mask;
      slots[i] = (h & 0xFFFFFFFF00000000ull) | (std::uint64_t{id} + 1);
    }
    slots_ = std::move(slots);
  }

  std::shared_ptr<TextArena> arena_ = std::make_shared<TextArena>();
  Segmented<std::string_view> texts_;
  std::vector<std::uint64_t> slots_;  // hash's high half | id + 1; 0 is empty
};

// A person-year; the totals of each ATC text it holds hang off it in a chain.
struct OpenPy {
  std::int32_t year = 0;
  std::uint32_t next = kNone;  // the person's next person-year
  std::uint32_t atc_head = kNone;
  std::uint32_t person = 0;  // fills what would be padding
  Totals totals;
};
// The totals of one ATC text (exactly as read) in one person-year: the distinct texts are the
// entries that are not blank, and a level's totals are the sums of the entries whose text cuts to
// the level's code.
struct AtcEntry {
  std::uint32_t atc = 0;
  std::uint32_t next = kNone;
  Totals totals;
};

// What one aggregate (in practice: one file) has added.
struct OpenState {
  TextTable persons;
  Segmented<std::uint32_t> person_head;  // the person's latest person-year
  Segmented<std::uint32_t> person_pys;   // the person's number of person-years
  Segmented<std::uint32_t> person_atcs;  // the person's number of ATC entries
  Segmented<OpenPy> pys;
  TextTable atcs;
  Segmented<AtcEntry> atc_entries;
  std::uint32_t last_person = kNone;
  std::uint32_t last_atc = kNone;
};

// A sealed part, flattened into arrays: its persons in byte order, each person's person-years in
// year order and each person-year's ATC texts in byte order, so the fold walks memory forward
// instead of following links. Running counts along the persons size ranges of persons before
// they are merged.
struct Run {
  std::shared_ptr<const TextArena> person_bytes;
  std::shared_ptr<const TextArena> atc_bytes;
  std::vector<std::string_view> person_texts;  // byte order
  std::vector<std::string_view> atc_texts;     // the run's distinct ATC texts, byte order
  std::vector<std::uint64_t> py_prefix;        // per person: first person-year
  std::vector<std::uint64_t> atc_prefix;       // per person: first ATC entry
  std::vector<std::int32_t> py_year;
  std::vector<Totals> py_totals;
  std::vector<std::uint64_t> py_atc_begin;  // per person-year: its first ATC entry
  std::vector<std::uint32_t> py_atc_count;
  std::vector<std::uint32_t> atc_rank;  // index in atc_texts
  std::vector<Totals> atc_totals;

  std::size_t persons() const noexcept { return person_texts.size(); }
  std::string_view person(std::size_t i) const noexcept { return person_texts[i]; }
};

// Ids of `table` ordered by their texts' bytes: an integer sort on the first eight bytes, texts
// only on ties.
std::vector<std::uint32_t> ids_in_byte_order(const TextTable& table) {
  std::vector<std::pair<std::uint64_t, std::uint32_t>> keyed(table.size());
  for (std::uint32_t id = 0; id < keyed.size(); ++id) {
    const std::string_view t = table.text(id);
    std::uint64_t key = 0;
    for (std::size_t b = 0; b < 8; ++b) key = (key << 8) | (b < t.size() ? static_cast<unsigned char>(t[b]) : 0u);
    keyed[id] = {key, id};
  }
  std::sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return table.text(a.second) < table.text(b.second);
  });
  std::vector<std::uint32_t> ids(keyed.size());
  for (std::size_t i = 0; i < keyed.size(); ++i) ids[i] = keyed[i].second;
  return ids;
}

// Person-years are visited in the order they were added, which is close to memory order (a
// register lists a person's dispensings together), and each is written to its person's next slot;
// only the writes land out of order.
Run flatten(OpenState& s) {
  Run run;
  run.person_bytes = s.persons.arena();
  run.atc_bytes = s.atcs.arena();
  const std::vector<std::uint32_t> order = ids_in_byte_order(s.persons);
  std::vector<std::uint32_t> rank_of(s.atcs.size());
  {
    const std::vector<std::uint32_t> atc_order = ids_in_byte_order(s.atcs);
    run.atc_texts.reserve(atc_order.size());
    for (std::uint32_t r = 0; r < atc_order.size(); ++r) {
      rank_of[atc_order[r]] = r;
      run.atc_texts.push_back(s.atcs.text(atc_order[r]));
    }
  }
  const std::size_t n_persons = order.size();
  const std::size_t n_py = s.pys.size();
  run.person_texts.resize(n_persons);
  run.py_prefix.resize(n_persons + 1);
  run.atc_prefix.resize(n_persons + 1);
  // Per person id: where its next person-year and ATC entry go.
  std::vector<std::uint64_t> py_next(n_persons);
  std::vector<std::uint64_t> atc_next(n_persons);
  run.py_prefix[0] = 0;
  run.atc_prefix[0] = 0;
  for (std::size_t i = 0; i < n_persons; ++i) {
    const std::uint32_t person = order[i];
    run.person_texts[i] = s.persons.text(person);
    py_next[person] = run.py_prefix[i];
    atc_next[person] = run.atc_prefix[i];
    run.py_prefix[i + 1] = run.py_prefix[i] + s.person_pys[person];
    run.atc_prefix[i + 1] = run.atc_prefix[i] + s.person_atcs[person];
  }
  const std::size_t n_atc = run.atc_prefix[n_persons];
  run.py_year.resize(n_py);
  run.py_totals.resize(n_py);
  run.py_atc_begin.resize(n_py);
  run.py_atc_count.resize(n_py);
  run.atc_rank.resize(n_atc);
  run.atc_totals.resize(n_atc);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> entries;  // rank, entry
  for (std::size_t py = 0; py < n_py; ++py) {
    // Person-years already written are not read again: freeing them as the walk goes keeps a
    // file's open and sealed forms from both being whole at once.
    if ((py & (Segmented<OpenPy>::kBlock - 1)) == 0) s.pys.release_below(py);
    const OpenPy& open = s.pys[py];
    const std::uint64_t slot = py_next[open.person]++;
    run.py_year[slot] = open.year;
    run.py_totals[slot] = open.totals;
    entries.clear();
    for (std::uint32_t e = open.atc_head; e != kNone; e = s.atc_entries[e].next) {
      entries.emplace_back(rank_of[s.atc_entries[e].atc], e);
    }
    std::sort(entries.begin(), entries.end());
    const std::uint64_t first = atc_next[open.person];
    atc_next[open.person] += entries.size();
    run.py_atc_begin[slot] = first;
    run.py_atc_count[slot] = static_cast<std::uint32_t>(entries.size());
    for (std::size_t k = 0; k < entries.size(); ++k) {
      run.atc_rank[first + k] = entries[k].first;
      run.atc_totals[first + k] = s.atc_entries[entries[k].second].totals;
    }
  }
  // A person's person-years in year order (already so when its records came in year order).
  for (std::size_t i = 0; i < n_persons; ++i) {
    const std::size_t lo = run.py_prefix[i];
    const std::size_t hi = run.py_prefix[i + 1];
    for (std::size_t k = lo + 1; k < hi; ++k) {
      for (std::size_t j = k; j > lo && run.py_year[j - 1] > run.py_year[j]; --j) {
        std::swap(run.py_year[j - 1], run.py_year[j]);
        std::swap(run.py_totals[j - 1], run.py_totals[j]);
        std::swap(run.py_atc_begin[j - 1], run.py_atc_begin[j]);
        std::swap(run.py_atc_count[j - 1], run.py_atc_count[j]);
      }
    }
  }
  return run;
}

}  // namespace

struct LmdbAggregate::Impl {
  std::vector<std::uint8_t> levels;         // effective, per configured level
  std::vector<std::uint8_t> unique_levels;  // the distinct effective levels, first sight first
  bool track_distinct = false;
  LmdbReadCounters counters;
  std::unique_ptr<OpenState> open;
  std::vector<Run> runs;

  bool keeps_atc() const noexcept { return track_distinct || !unique_levels.empty(); }

  OpenState& state() {
    if (!open) open = std::make_unique<OpenState>();
    return *open;
  }

  std::uint32_t new_person(OpenState& s, std::string_view pnr) {
    const std::uint32_t id = s.persons.intern(pnr, hash_text(pnr));
    if (id == s.person_head.size()) {
      s.person_head.push_back(kNone);
      s.person_pys.push_back(0);
      s.person_atcs.push_back(0);
    }
    s.last_person = id;
    return id;
  }

  void add(const LmdbRecord& record) {
    counters.records = saturating_add_u64(counters.records, 1);
    // The last person's identifier is known not to be blank.
    const bool same_person = open && open->last_person != kNone && open->persons.text(open->last_person) == record.PNR;
    if (!same_person && blank(record.PNR)) {
      counters.missing_person = saturating_add_u64(counters.missing_person, 1);
      return;
    }
    const std::optional<std::int32_t> year = eksd_year(record.EKSD);
    if (!year) {
      counters.invalid_date = saturating_add_u64(counters.invalid_date, 1);
      return;
    }
    OpenState& s = state();
    const std::uint32_t person = same_person ? s.last_person : new_person(s, record.PNR);
    std::uint32_t py = s.person_head[person];
    while (py != kNone && s.pys[py].year != *year) py = s.pys[py].next;
    if (py == kNone) {
      py = static_cast<std::uint32_t>(s.pys.size());
      s.pys.push_back(OpenPy{*year, s.person_head[person], kNone, person, {}});
      s.person_head[person] = py;
      ++s.person_pys[person];
    }
    OpenPy& entry = s.pys[py];
    entry.totals.add_record(record);
    // A dispensing without an ATC code counts in its person-year but in no ATC table.
    if (!record.ATC || blank(*record.ATC)) counters.missing_atc = saturating_add_u64(counters.missing_atc, 1);
    if (!record.ATC || !keeps_atc()) return;
    std::uint32_t atc = s.last_atc;
    if (atc == kNone || s.atcs.text(atc) != *record.ATC)
      atc = s.last_atc = s.atcs.intern(*record.ATC, hash_text(*record.ATC));
    std::uint32_t link = entry.atc_head;
    while (link != kNone && s.atc_entries[link].atc != atc) link = s.atc_entries[link].next;
    if (link == kNone) {
      link = static_cast<std::uint32_t>(s.atc_entries.size());
      s.atc_entries.push_back(AtcEntry{atc, entry.atc_head, {}});
      entry.atc_head = link;
      ++s.person_atcs[person];
    }
    s.atc_entries[link].totals.add_record(record);
  }

  // The open state becomes a run of sorted arrays and is freed; only its texts' bytes stay.
  void seal() {
    if (!open) return;
    std::unique_ptr<OpenState> state = std::move(open);
    if (state->pys.size() == 0) return;
    runs.push_back(flatten(*state));
    state.reset();
#if defined(__GLIBC__)
    // The open form was freed into this reading thread's heap, where the fold (on other threads)
    // cannot reuse it: hand it back so a file's two forms do not add up in the peak.
    ::malloc_trim(0);
#endif
  }
};

LmdbAggregate::LmdbAggregate() : impl_(std::make_unique<Impl>()) {}
LmdbAggregate::~LmdbAggregate() = default;
LmdbAggregate::LmdbAggregate(LmdbAggregate&&) noexcept = default;
LmdbAggregate& LmdbAggregate::operator=(LmdbAggregate&&) noexcept = default;

LmdbAggregate new_lmdb_aggregate(std::span<const std::uint8_t> atc_levels, bool track_distinct_atc) {
  LmdbAggregate aggregate;
  LmdbAggregate::Impl& a = aggregate.impl();
  a.track_distinct = track_distinct_atc;
  for (const std::uint8_t configured : atc_levels) {
    const std::uint8_t level = effective_atc_level(configured);
    a.levels.push_back(level);
    if (std::find(a.unique_levels.begin(), a.unique_levels.end(), level) == a.unique_levels.end()) {
      a.unique_levels.push_back(level);
    }
  }
  return aggregate;
}

void accumulate_lmdb_record(LmdbAggregate& aggregate, const LmdbRecord& record) { aggregate.impl().add(record); }

void seal_lmdb_aggregate(LmdbAggregate& aggregate) { aggregate.impl().seal(); }

const LmdbReadCounters& lmdb_aggregate_counters(LmdbAggregate& aggregate) { return aggregate.impl().counters; }

void merge_lmdb_aggregates(LmdbAggregate& main, LmdbAggregate&& other) {
  LmdbAggregate::Impl& m = main.impl();
  LmdbAggregate::Impl& o = other.impl();
  m.seal();
  o.seal();
  for (Run& run : o.runs) m.runs.push_back(std::move(run));
  m.counters.records = saturating_add_u64(m.counters.records, o.counters.records);
  m.counters.missing_person = saturating_add_u64(m.counters.missing_person, o.counters.missing_person);
  m.counters.invalid_date = saturating_add_u64(m.counters.invalid_date, o.counters.invalid_date);
  m.counters.missing_atc = saturating_add_u64(m.counters.missing_atc, o.counters.missing_atc);
  o.runs.clear();
  o.counters = {};
}

std::vector<LmdbAtcLevelRows> prescription_extend_step(std::span<const std::uint8_t> effective_levels,
                                                       std::vector<LmdbAtcLevelColumns>&& rows_by_level) {
  std::vector<std::shared_ptr<const LmdbAtcLevelColumns>> shared;
  for (LmdbAtcLevelColumns& columns : rows_by_level) {
    shared.push_back(std::make_shared<const LmdbAtcLevelColumns>(std::move(columns)));
  }
  std::vector<LmdbAtcLevelRows> out;
  out.reserve(effective_levels.size());
  for (const std::uint8_t level : effective_levels) {
    LmdbAtcLevelRows entry{level, nullptr};
    for (const auto& columns : shared) {
      if (columns->level == level) entry.rows = columns;
    }
    if (!entry.rows) {
      auto empty = std::make_shared<LmdbAtcLevelColumns>();
      empty->level = level;
      entry.rows = std::move(empty);
    }
    out.push_back(std::move(entry));
  }
  return out;
}

// ---- the read's rows ------------------------------------------------------------------------

LmdbUsageRow LmdbReadOutput::usage_row(std::size_t i) const {
  return LmdbUsageRow{std::string(usage_person(i)), usage.packages[i], usage.volume[i], usage.year[i],
                      usage.dispenses[i]};
}

std::vector<LmdbUsageRow> LmdbReadOutput::usage_rows() const {
  std::vector<LmdbUsageRow> out;
  out.reserve(usage_count());
  for (std::size_t i = 0; i < usage_count(); ++i) out.push_back(usage_row(i));
  return out;
}

LmdbAtcLevelRow LmdbReadOutput::level_row(std::size_t level_index, std::size_t i) const {
  const LmdbAtcLevelColumns& c = *level_rows[level_index].rows;
  return LmdbAtcLevelRow{std::string(persons[c.person[i]]),
                         code_texts[c.code[i]],
                         c.packages[i],
                         c.volume[i],
                         c.year[i],
                         c.dispenses[i],
                         c.level};
}

std::vector<LmdbAtcLevelRow> LmdbReadOutput::level_rows_of(std::size_t level_index) const {
  std::vector<LmdbAtcLevelRow> out;
  const std::size_t n = level_rows[level_index].rows->size();
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(level_row(level_index, i));
  return out;
}

// ---- finishing: the runs merged, in parallel over ranges of persons -------------------------

namespace {

// Distinct ATC texts of every run in byte order, per run the global index of each of its texts
// (by their rank in the run),
// and per distinct level the index of each global text's code in the code list (or kNone).
struct AtcDictionary {
  std::vector<std::string_view> atcs;
  std::vector<std::vector<std::uint32_t>> of_run;
  std::vector<std::string> codes;                   // byte order
  std::vector<std::vector<std::uint32_t>> code_of;  // [level][global atc]
  std::vector<std::uint8_t> counted;                // [global atc]: not blank
};

AtcDictionary atc_dictionary(const std::vector<Run>& runs, std::span<const std::uint8_t> unique_levels) {
  AtcDictionary d;
  for (const Run& run : runs) d.atcs.insert(d.atcs.end(), run.atc_texts.begin(), run.atc_texts.end());
  std::sort(d.atcs.begin(), d.atcs.end());
  d.atcs.erase(std::unique(d.atcs.begin(), d.atcs.end()), d.atcs.end());
  // A run's texts are in byte order too, so each maps forward from where the last one was found.
  for (const Run& run : runs) {
    std::vector<std::uint32_t> map(run.atc_texts.size());
    auto from = d.atcs.begin();
    for (std::size_t rank = 0; rank < map.size(); ++rank) {
      from = std::lower_bound(from, d.atcs.end(), run.atc_texts[rank]);
      map[rank] = static_cast<std::uint32_t>(from - d.atcs.begin());
    }
    d.of_run.push_back(std::move(map));
  }
  for (const std::string_view atc : d.atcs) d.counted.push_back(blank(atc) ? 0 : 1);
  std::vector<std::vector<std::optional<std::string>>> cut(unique_levels.size());
  for (std::size_t u = 0; u < unique_levels.size(); ++u) {
    for (const std::string_view atc : d.atcs) {
      cut[u].push_back(cut_atc_code(atc, unique_levels[u]));
      if (cut[u].back()) d.codes.push_back(*cut[u].back());
    }
  }
  std::sort(d.codes.begin(), d.codes.end());
  d.codes.erase(std::unique(d.codes.begin(), d.codes.end()), d.codes.end());
  d.code_of.resize(unique_levels.size());
  for (std::size_t u = 0; u < unique_levels.size(); ++u) {
    for (const auto& code : cut[u]) {
      d.code_of[u].push_back(
          code ? static_cast<std::uint32_t>(std::lower_bound(d.codes.begin(), d.codes.end(), *code) - d.codes.begin())
               : kNone);
    }
  }
  return d;
}

// Where one range of persons writes: its first slot in each output list and how many it wrote.
struct RangeOutput {
  std::size_t person_at = 0;
  std::size_t usage_at = 0;
  std::size_t usage_count = 0;
  std::size_t level_at = 0;  // every level has room for all the range's ATC entries
  std::vector<std::size_t> level_count;
};

struct Outputs {
  std::vector<std::string_view> persons;  // slots; a range may leave some unused
  LmdbUsageColumns usage;
  ColumnOf<std::uint64_t> distinct;
  std::vector<LmdbAtcLevelColumns> levels;  // per distinct level
};

struct AtcPart {
  std::uint32_t atc;  // global index
  std::uint32_t run;
  const Totals* totals;
};

struct LevelPart {
  std::uint32_t code;  // index in the code list
  std::uint32_t run;
  std::uint32_t atc;
  const Totals* totals;
};

struct MergeContext {
  const std::vector<Run>& runs;
  const AtcDictionary& dictionary;
  bool track_distinct;
  std::size_t n_levels;
};

// Merges the persons in [lo, hi) of every run, writing from the range's slots on. Every key's
// totals are added in run order (within a run, a level code's ATC texts in byte order).
void merge_range(const MergeContext& ctx, const std::vector<std::size_t>& lo, const std::vector<std::size_t>& hi,
                 Outputs& out, RangeOutput& at) {
  const std::vector<Run>& runs = ctx.runs;
  const std::size_t n_runs = runs.size();
  std::vector<std::size_t> head(lo);
  // The runs holding the current person, in run order, with their cursors into its person-years.
  std::vector<std::uint32_t> active;
  std::vector<std::uint64_t> py_at(n_runs, 0);
  std::vector<std::uint64_t> py_end(n_runs, 0);
  std::vector<AtcPart> atcs;
  std::vector<LevelPart> levels;
  const auto by_atc_then_run = [](const AtcPart& a, const AtcPart& b) {
    return a.atc != b.atc ? a.atc < b.atc : a.run < b.run;
  };
  const auto by_code_run_atc = [](const LevelPart& a, const LevelPart& b) {
    if (a.code != b.code) return a.code < b.code;
    if (a.run != b.run) return a.run < b.run;
    return a.atc < b.atc;
  };
  std::size_t person_slot = at.person_at;
  for (;;) {
    std::string_view person;
    bool any = false;
    for (std::size_t r = 0; r < n_runs; ++r) {
      if (head[r] == hi[r]) continue;
      const std::string_view p = runs[r].person(head[r]);
      if (!any || p < person) {
        person = p;
        any = true;
      }
    }
    if (!any) break;
    const auto person_index = static_cast<std::uint32_t>(person_slot);
    out.persons[person_slot++] = person;
    active.clear();
    for (std::size_t r = 0; r < n_runs; ++r) {
      if (head[r] == hi[r] || runs[r].person(head[r]) != person) continue;
      active.push_back(static_cast<std::uint32_t>(r));
      py_at[r] = runs[r].py_prefix[head[r]];
      py_end[r] = runs[r].py_prefix[head[r] + 1];
      ++head[r];
    }
    for (;;) {
      // The next year any of the runs holds for this person; each run's years are ascending.
      std::int32_t year = 0;
      bool more = false;
      for (const std::uint32_t r : active) {
        if (py_at[r] == py_end[r]) continue;
        const std::int32_t y = runs[r].py_year[py_at[r]];
        if (!more || y < year) {
          year = y;
          more = true;
        }
      }
      if (!more) break;
      Totals totals;
      atcs.clear();
      std::size_t contributing = 0;
      for (const std::uint32_t r : active) {
        if (py_at[r] == py_end[r] || runs[r].py_year[py_at[r]] != year) continue;
        const Run& run = runs[r];
        const std::uint64_t py = py_at[r]++;
        totals.add(run.py_totals[py]);
        const std::vector<std::uint32_t>& global = ctx.dictionary.of_run[r];
        const std::uint64_t end = run.py_atc_begin[py] + run.py_atc_count[py];
        for (std::uint64_t e = run.py_atc_begin[py]; e < end; ++e) {
          atcs.push_back(AtcPart{global[run.atc_rank[e]], r, &run.atc_totals[e]});
        }
        ++contributing;
      }
      const std::size_t u_at = at.usage_at + at.usage_count++;
      out.usage.person[u_at] = person_index;
      out.usage.year[u_at] = year;
      out.usage.dispenses[u_at] = totals.dispenses;
      out.usage.packages[u_at] = totals.packages;
      out.usage.volume[u_at] = totals.volume;
      // Each run's part is already in text order; only a person-year found in several runs mixes.
      if (contributing > 1) std::sort(atcs.begin(), atcs.end(), by_atc_then_run);
      if (ctx.track_distinct) {
        std::uint64_t distinct = 0;
        for (std::size_t a = 0; a < atcs.size(); ++a) {
          if ((a == 0 || atcs[a].atc != atcs[a - 1].atc) && ctx.dictionary.counted[atcs[a].atc] != 0) ++distinct;
        }
        out.distinct[u_at] = distinct;
      }
      for (std::size_t u = 0; u < ctx.n_levels; ++u) {
        levels.clear();
        for (const AtcPart& part : atcs) {
          const std::uint32_t code = ctx.dictionary.code_of[u][part.atc];
          if (code != kNone) levels.push_back(LevelPart{code, part.run, part.atc, part.totals});
        }
        // Cutting byte-ordered texts mostly keeps their order; trimming and upper-casing may not.
        if (!std::is_sorted(levels.begin(), levels.end(), by_code_run_atc)) {
          std::sort(levels.begin(), levels.end(), by_code_run_atc);
        }
        LmdbAtcLevelColumns& c = out.levels[u];
        for (std::size_t a = 0; a < levels.size();) {
          std::size_t b = a;
          Totals level_totals;
          for (; b < levels.size() && levels[b].code == levels[a].code; ++b) level_totals.add(*levels[b].totals);
          const std::size_t l_at = at.level_at + at.level_count[u]++;
          c.person[l_at] = person_index;
          c.code[l_at] = levels[a].code;
          c.year[l_at] = year;
          c.dispenses[l_at] = level_totals.dispenses;
          c.packages[l_at] = level_totals.packages;
          c.volume[l_at] = level_totals.volume;
          a = b;
        }
      }
    }
  }
}

// Closes the gaps the ranges left (a person-year found in several runs takes one row, not one
// per run), keeping the ranges in order.
template <class T>
void close_gaps(ColumnOf<T>& list, const std::vector<std::pair<std::size_t, std::size_t>>& written) {
  std::size_t to = 0;
  for (const auto& [from, count] : written) {
    if (from != to) {
      std::copy(list.begin() + static_cast<std::ptrdiff_t>(from),
                list.begin() + static_cast<std::ptrdiff_t>(from + count),
                list.begin() + static_cast<std::ptrdiff_t>(to));
    }
    to += count;
  }
  list.resize(to);
}

// Calls f on every column of a usage or level table.
template <class Columns, class F>
void for_each_column(Columns& c, F f) {
  f(c.person);
  f(c.year);
  f(c.dispenses);
  f(c.packages);
  f(c.volume);
  if constexpr (requires { c.code; }) f(c.code);
}

template <class Columns>
void close_table_gaps(Columns& c, const std::vector<std::pair<std::size_t, std::size_t>>& written) {
  for_each_column(c, [&](auto& column) { close_gaps(column, written); });
}

template <class Columns>
void size_columns(Columns& c, std::size_t n) {
  for_each_column(c, [n](auto& column) { column.resize(n); });
}

// The first person of `run` not below `cut`.
std::size_t lower_bound_person(const Run& run, std::string_view cut) {
  std::size_t first = 0;
  std::size_t count = run.persons();
  while (count > 0) {
    const std::size_t step = count / 2;
    if (run.person(first + step) < cut) {
      first += step + 1;
      count -= step + 1;
    } else {
      count = step;
    }
  }
  return first;
}

}  // namespace

LmdbReadOutput finish_lmdb_aggregate(LmdbAggregate&& aggregate) {
  LmdbAggregate::Impl& a = aggregate.impl();
  a.seal();
  const std::vector<Run>& runs = a.runs;
  const std::size_t n_levels = a.unique_levels.size();

  // Ranges of persons, cut at persons of the largest run; every run is cut at the same texts.
  std::size_t largest = 0;
  std::size_t total_persons = 0;
  for (std::size_t r = 0; r < runs.size(); ++r) {
    total_persons += runs[r].persons();
    if (runs[r].persons() > runs[largest].persons()) largest = r;
  }
  std::vector<std::string_view> cuts;
  if (!runs.empty()) {
    const Run& source = runs[largest];
    const std::size_t wanted = std::clamp<std::size_t>(total_persons / 8192, 1, 1024);
    for (std::size_t c = 1; c < wanted; ++c) {
      const std::string_view cut = source.person(c * source.persons() / wanted);
      if (cuts.empty() || cuts.back() < cut) cuts.push_back(cut);
    }
  }
  const std::size_t n_ranges = cuts.size() + 1;
  // bounds[c][r]: where range c starts in run r.
  std::vector<std::vector<std::size_t>> bounds(n_ranges + 1, std::vector<std::size_t>(runs.size(), 0));
  for (std::size_t r = 0; r < runs.size(); ++r) {
    for (std::size_t c = 0; c < cuts.size(); ++c) bounds[c + 1][r] = lower_bound_person(runs[r], cuts[c]);
    bounds[n_ranges][r] = runs[r].persons();
  }

  // Each range gets room for all its runs' persons, person-years and ATC entries; ranges whose
  // persons share person-years across runs fill less, and the gaps are closed afterwards.
  std::vector<RangeOutput> ranges(n_ranges);
  std::size_t person_total = 0;
  std::size_t usage_total = 0;
  std::size_t level_total = 0;
  for (std::size_t c = 0; c < n_ranges; ++c) {
    RangeOutput& out = ranges[c];
    out.person_at = person_total;
    out.usage_at = usage_total;
    out.level_at = level_total;
    out.level_count.assign(n_levels, 0);
    for (std::size_t r = 0; r < runs.size(); ++r) {
      person_total += bounds[c + 1][r] - bounds[c][r];
      usage_total += runs[r].py_prefix[bounds[c + 1][r]] - runs[r].py_prefix[bounds[c][r]];
      if (n_levels > 0) level_total += runs[r].atc_prefix[bounds[c + 1][r]] - runs[r].atc_prefix[bounds[c][r]];
    }
  }
  const AtcDictionary dictionary = atc_dictionary(runs, a.unique_levels);
  Outputs outputs;
  outputs.persons.resize(person_total);
  size_columns(outputs.usage, usage_total);
  if (a.track_distinct) outputs.distinct.resize(usage_total);
  outputs.levels.resize(n_levels);
  for (std::size_t u = 0; u < n_levels; ++u) {
    outputs.levels[u].level = a.unique_levels[u];
    size_columns(outputs.levels[u], level_total);
  }

  const MergeContext ctx{runs, dictionary, a.track_distinct, n_levels};
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n_ranges, 1), [&](const tbb::blocked_range<std::size_t>& range) {
    for (std::size_t c = range.begin(); c != range.end(); ++c)
      merge_range(ctx, bounds[c], bounds[c + 1], outputs, ranges[c]);
  });

  std::vector<std::pair<std::size_t, std::size_t>> written;
  for (const RangeOutput& r : ranges) written.emplace_back(r.usage_at, r.usage_count);
  close_table_gaps(outputs.usage, written);
  if (a.track_distinct) close_gaps(outputs.distinct, written);
  for (std::size_t u = 0; u < n_levels; ++u) {
    written.clear();
    for (const RangeOutput& r : ranges) written.emplace_back(r.level_at, r.level_count[u]);
    close_table_gaps(outputs.levels[u], written);
  }

  LmdbReadOutput out;
  for (const Run& run : runs) out.text_storage.push_back(run.person_bytes);
  a.runs.clear();
  out.persons = std::move(outputs.persons);
  out.code_texts = dictionary.codes;
  out.counters = a.counters;
  out.usage = std::move(outputs.usage);
  if (a.track_distinct) out.distinct_atc_counts = std::move(outputs.distinct);
  out.level_rows = prescription_extend_step(a.levels, std::move(outputs.levels));
  return out;
}

}  // namespace cohort_builder_ingest
