#pragma once
// The yearly aggregation of prescriptions: the record filter, the two readings of the dispensing
// date, ATC codes cut to a level, and the aggregate that totals dispensings, packages and volume
// per person and year (optionally with the distinct ATC texts) and per person, year and ATC code
// at each configured level.
//
// An aggregate keeps no record: each one is folded into per-person-year totals as it arrives,
// with person identifiers and ATC texts stored once each. Reading tasks fill one aggregate per
// file and seal it (sorting it into a run); merging appends runs in file order; finishing merges
// the runs, in parallel over ranges of persons, folding every key's totals in run order, so the
// result is the same whatever the number of threads.
#include "cohort_builder_common/input_checks.hpp"
#include "cohort_builder_domain/drug_rows.hpp"
#include "cohort_builder_ingest/prescription_register_io.hpp"
#include "cohort_builder_ingest/read_filter.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace cohort_builder_ingest {

using cohort_builder_domain::LmdbAtcLevelRow;
using cohort_builder_domain::LmdbUsageRow;

// Trimmed; the first four of its ASCII digits, when there are at least four.
std::optional<std::int32_t> eksd_year(std::string_view text) noexcept;
// Trimmed; exactly eight ASCII digits (other characters skipped) as YYYYMMDD, when a real date.
std::optional<std::chrono::year_month_day> eksd_date(std::string_view text) noexcept;
// Trimmed and ASCII upper-cased, then its first `level` bytes; none when empty or shorter. A cut
// that would split a UTF-8 character gives none.
std::optional<std::string> cut_atc_code(std::string_view atc, std::uint8_t level);
// 0 is 1, 1 to 7 stay, above 7 is 7.
constexpr std::uint8_t effective_atc_level(std::uint8_t level) noexcept {
  return level == 0 ? std::uint8_t{1} : level > 7 ? std::uint8_t{7} : level;
}

// Rejects a blank PNR; a PNR outside a given person set (exact text; an empty set admits nobody);
// a dispensing year outside the given years (a record without a year passes); an age at the
// dispensing date outside the given ages (a person without a birth date, or a record without a
// date, passes).
bool lmdb_record_passes_filter(const LprReadFilter& filter, const LmdbRecord& record);

// The same test, remembering the last person's set and birth-date lookups: registers list a
// person's dispensings together, so most records skip both lookups.
class LmdbRecordFilter {
 public:
  explicit LmdbRecordFilter(const LprReadFilter& filter) : filter_(filter) {}
  bool passes(const LmdbRecord& record);

 private:
  const LprReadFilter& filter_;
  std::string last_person_;
  bool have_last_ = false;
  bool last_in_persons_ = true;
  const std::chrono::year_month_day* last_birth_ = nullptr;
};

struct LmdbReadCounters {
  std::uint64_t records = 0;
  std::uint64_t missing_person = 0;
  std::uint64_t invalid_date = 0;
  std::uint64_t missing_atc = 0;  // records added without an ATC code (absent or blank)
  bool operator==(const LmdbReadCounters&) const = default;
};

// A list whose elements are left uninitialised when it grows, so a large output list is only
// touched where it is filled (and can be filled from many threads at once).
template <class T>
struct UninitializedAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitializedAllocator<U>;
  };
  UninitializedAllocator() = default;
  template <class U>
  UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
template <class T>
using ColumnOf = std::vector<T, UninitializedAllocator<T>>;

// Person-years as columns; `person` indexes the read's person list.
struct LmdbUsageColumns {
  ColumnOf<std::uint32_t> person;
  ColumnOf<std::int32_t> year;
  ColumnOf<std::uint32_t> dispenses;
  ColumnOf<double> packages;
  ColumnOf<double> volume;
  std::size_t size() const noexcept { return year.size(); }
};

// The person-year-codes of one effective level as columns; `code` indexes the read's code texts.
struct LmdbAtcLevelColumns {
  std::uint8_t level = 0;
  ColumnOf<std::uint32_t> person;
  ColumnOf<std::uint32_t> code;
  ColumnOf<std::int32_t> year;
  ColumnOf<std::uint32_t> dispenses;
  ColumnOf<double> packages;
  ColumnOf<double> volume;
  std::size_t size() const noexcept { return year.size(); }
};

// One configured level: its effective level and its rows (shared by a level configured twice).
struct LmdbAtcLevelRows {
  std::uint8_t level = 0;
  std::shared_ptr<const LmdbAtcLevelColumns> rows;
};

// What a read returns: usage rows ordered by person (byte order), then year; per configured level
// its rows ordered by person, year and code. Person identifiers and ATC codes are stored once
// each; rows refer to them by index.
struct LmdbReadOutput {
  std::vector<std::shared_ptr<const void>> text_storage;  // keeps `persons` valid
  std::vector<std::string_view> persons;
  std::vector<std::string> code_texts;  // the level codes, in byte order
  LmdbUsageColumns usage;
  std::vector<LmdbAtcLevelRows> level_rows;  // one per configured level, in configured order
  // With the distinct-ATC flag: the number of distinct ATC texts of each usage row, in its order.
  std::optional<ColumnOf<std::uint64_t>> distinct_atc_counts;
  LmdbReadCounters counters;
  std::vector<cohort_builder_common::InputFileCount> file_counts;  // filled by the file reader

  std::size_t usage_count() const noexcept { return usage.size(); }
  std::string_view usage_person(std::size_t i) const noexcept { return persons[usage.person[i]]; }
  LmdbUsageRow usage_row(std::size_t i) const;
  std::vector<LmdbUsageRow> usage_rows() const;
  // Row i of configured level `level_index`.
  LmdbAtcLevelRow level_row(std::size_t level_index, std::size_t i) const;
  std::vector<LmdbAtcLevelRow> level_rows_of(std::size_t level_index) const;
};

class LmdbAggregate {
 public:
  LmdbAggregate();
  ~LmdbAggregate();
  LmdbAggregate(LmdbAggregate&&) noexcept;
  LmdbAggregate& operator=(LmdbAggregate&&) noexcept;

  struct Impl;
  Impl& impl() noexcept { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

LmdbAggregate new_lmdb_aggregate(std::span<const std::uint8_t> atc_levels, bool track_distinct_atc);
// Counts the record; a record with a blank PNR or without a year counts as missing and adds
// nothing. Texts are copied where the aggregate keeps them.
void accumulate_lmdb_record(LmdbAggregate& aggregate, const LmdbRecord& record);
// Sorts what was added since the last seal into a run (done by a reading task before it returns).
void seal_lmdb_aggregate(LmdbAggregate& aggregate);
// main <- other: other's totals come after main's.
void merge_lmdb_aggregates(LmdbAggregate& main, LmdbAggregate&& other);
LmdbReadOutput finish_lmdb_aggregate(LmdbAggregate&& aggregate);
// The counters of everything added or merged so far.
const LmdbReadCounters& lmdb_aggregate_counters(LmdbAggregate& aggregate);

// Pairs each configured level's effective level with the rows of that level, in configured order
// (a level configured twice shares its rows).
std::vector<LmdbAtcLevelRows> prescription_extend_step(std::span<const std::uint8_t> effective_levels,
                                                       std::vector<LmdbAtcLevelColumns>&& rows_by_level);

}  // namespace cohort_builder_ingest
