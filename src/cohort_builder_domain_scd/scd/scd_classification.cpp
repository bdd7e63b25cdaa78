/*
 * Folds diagnosis records into one row per person with an SCD code, and counts the codes that
 * match no category. Both jobs are templates over view and owned records, and each worker thread
 * has its own ScdCodeSets because lookups write to its caches. A long list is split by a hash of
 * the person, so one task sees all of a person's records in list order; the buckets are then
 * merged and sorted, which makes the output independent of scheduling. The working maps are keyed
 * by views into the caller's records, which must stay alive until the rows are built.
 */
#include "cohort_builder_domain_scd/scd/scd_classification.hpp"

#include "cohort_builder_domain_scd/scd/diagnosis_code_sets.hpp"
#include "platform/text/text.hpp"

#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <unordered_map>

namespace cohort_builder_domain_scd {

namespace {

using std::chrono::year_month_day;

// Fewer records than this are classified in one task.
constexpr std::size_t kParallelFrom = 1u << 16;
// Person buckets of a parallel run, and records per task of the unmapped count.
constexpr std::size_t kBuckets = 64;
constexpr std::size_t kChunkRecords = 1u << 18;

// Exists only for a person with at least one SCD record.
struct ScdPersonState {
  // Empty as long as every SCD record so far is undated.
  std::optional<year_month_day> first_scd_date;
  std::int8_t first_scd_chapter = -1;  // chapter number; -1: none
  std::uint64_t category_mask = 0;
};

// One per bucket, so that tasks never write to the same counter; classify adds them up at the end.
struct Counters {
  std::uint64_t missing_diagnoses = 0;
  std::uint64_t missing_dates = 0;
  std::uint64_t unmapped_codes = 0;
};

using PersonStates = std::unordered_map<std::string_view, ScdPersonState>;

// These two overloads let the templates below take either record type. The strings of the result
// still belong to the record.
ScdDiagnosisView view_of(const ScdDiagnosisView& r) { return r; }
ScdDiagnosisView view_of(const ScdDiagnosisRecord& r) { return {r.person_id, r.diagnosis_code, r.diagnosis_date}; }

bool blank(std::string_view code) { return platform::text::trim(code).empty(); }

// One record into its person's state, in list order.
void classify_record(ScdCodeSets& sets, const ScdDiagnosisView& record, PersonStates& states, Counters& counts) {
  // Comes before the lookup, which would answer false for a blank code and have it counted as
  // unmapped.
  if (blank(record.diagnosis_code)) {
    ++counts.missing_diagnoses;
    return;
  }
  if (!lookup_scd_code(sets, record.diagnosis_code)) {
    ++counts.unmapped_codes;
    return;
  }
  const auto& date = record.diagnosis_date;
  // Only counted: an undated SCD record still gives the person a row, its categories and perhaps a
  // chapter.
  if (!date) ++counts.missing_dates;
  const std::uint64_t mask = scd_category_mask(sets, record.diagnosis_code);
  const auto chapter = static_cast<std::int8_t>(scd_chapter_index_cached(sets, record.diagnosis_code));
  // Creates the person's state, so it must stay below the early returns; otherwise persons without
  // an SCD code would get rows.
  ScdPersonState& state = states[record.person_id];
  // Strictly earlier, so among records of one date the first in the list decides. An undated J44.0
  // sets chapter 9 and no date; a later E78.0 dated 2015 then replaces both, giving 2015 and
  // chapter 3.
  if (date && (!state.first_scd_date || *date < *state.first_scd_date)) {
    state.first_scd_date = date;
    state.first_scd_chapter = chapter;
  } else if ((!date || *date == *state.first_scd_date) && state.first_scd_chapter < 0) {
    state.first_scd_chapter = chapter;
  }
  state.category_mask |= mask;
}

template <class Record>
ScdClassification classify(std::span<const Record> records) {
  tbb::enumerable_thread_specific<ScdCodeSets> code_sets([] { return scd_code_sets(); });
  // Every thread builds its sets from the same table, so these keys name the mask bits of all of
  // them.
  const std::vector<std::string> keys = code_sets.local().category_keys;
  const std::size_t buckets = records.size() < kParallelFrom ? 1 : kBuckets;

  std::vector<PersonStates> states(buckets);
  std::vector<Counters> counts(buckets);
  if (buckets == 1) {
    ScdCodeSets& sets = code_sets.local();
    for (const Record& r : records) classify_record(sets, view_of(r), states[0], counts[0]);
  } else {
    // Every person's records go to one bucket and keep their list order within it.
    std::vector<std::uint8_t> bucket_of(records.size());
    // Each task writes only the elements of its own range, so the shared vector needs no lock.
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, records.size(), kChunkRecords),
                      [&](const tbb::blocked_range<std::size_t>& range) {
                        for (std::size_t i = range.begin(); i != range.end(); ++i) {
                          const std::string_view person = view_of(records[i]).person_id;
                          bucket_of[i] = static_cast<std::uint8_t>(std::hash<std::string_view>{}(person) % kBuckets);
                        }
                      });
    // Each task walks the whole list and picks out its own records. That costs 64 passes over
    // one-byte numbers but keeps list order, on which the chapter rule depends.
    tbb::parallel_for(std::size_t{0}, buckets, [&](std::size_t b) {
      ScdCodeSets& sets = code_sets.local();
      for (std::size_t i = 0; i < records.size(); ++i) {
        if (bucket_of[i] == b) classify_record(sets, view_of(records[i]), states[b], counts[b]);
      }
    });
  }

  ScdClassification out;
  std::size_t persons = 0;
  for (const PersonStates& s : states) persons += s.size();
  out.rows.reserve(persons);
  for (std::size_t b = 0; b < buckets; ++b) {
    out.missing_diagnoses += counts[b].missing_diagnoses;
    out.missing_dates += counts[b].missing_dates;
    out.unmapped_codes += counts[b].unmapped_codes;
    for (const auto& [person, state] : states[b]) {
      ScdResultRow row;
      row.person_id = std::string(person);
      row.is_scd = true;
      row.first_scd_date = state.first_scd_date;
      if (state.first_scd_chapter >= 0)
        row.first_scd_chapter = std::string(icd10_chapter_name(state.first_scd_chapter));
      row.disease_categories = build_scd_category_flags(keys, state.category_mask);
      out.rows.push_back(std::move(row));
    }
    // Frees the bucket's map as soon as its rows own their strings, so maps and rows are not all
    // held at once.
    PersonStates().swap(states[b]);
  }
  // Identifiers are unique, so any sort gives the one order.
  tbb::parallel_sort(out.rows.begin(), out.rows.end(),
                     [](const ScdResultRow& a, const ScdResultRow& b) { return a.person_id < b.person_id; });
  return out;
}

// Codes are trimmed before counting, so "X1" and " X1 " share a row. Each chunk fills its own map,
// and since addition does not depend on order, the merge gives the counts of a single pass.
template <class Record>
std::vector<ScdUnmappedCodeRow> unmapped_rows(std::span<const Record> records) {
  using Counts = std::unordered_map<std::string_view, std::uint64_t>;
  tbb::enumerable_thread_specific<ScdCodeSets> code_sets([] { return scd_code_sets(); });
  // Rounds up: 262,145 records make two chunks, the second with one record, and an empty list
  // makes none.
  const std::size_t chunks = (records.size() + kChunkRecords - 1) / kChunkRecords;
  std::vector<Counts> partial(chunks);
  tbb::parallel_for(std::size_t{0}, chunks, [&](std::size_t c) {
    ScdCodeSets& sets = code_sets.local();
    const std::size_t end = std::min(records.size(), (c + 1) * kChunkRecords);
    for (std::size_t i = c * kChunkRecords; i < end; ++i) {
      const std::string_view code = platform::text::trim(view_of(records[i]).diagnosis_code);
      if (code.empty() || lookup_scd_code(sets, code)) continue;
      ++partial[c][code];
    }
  });
  Counts total;
  for (Counts& p : partial) {
    for (const auto& [code, n] : p) total[code] += n;
    Counts().swap(p);
  }
  std::vector<ScdUnmappedCodeRow> rows;
  rows.reserve(total.size());
  for (const auto& [code, n] : total) rows.push_back({std::string(code), n});
  std::sort(rows.begin(), rows.end(), [](const ScdUnmappedCodeRow& a, const ScdUnmappedCodeRow& b) {
    // Codes are unique here, so the tie-break leaves a single possible order whatever order the
    // map yields.
    return a.count != b.count ? a.count > b.count : a.code < b.code;
  });
  return rows;
}

}  // namespace

std::map<std::string, bool> build_scd_category_flags(std::span<const std::string> category_keys, std::uint64_t mask) {
  std::map<std::string, bool> flags;
  for (std::size_t i = 0; i < category_keys.size(); ++i) {
    // A shift by 64 or more is undefined, so keys past that position are simply false. With mask 2
    // only the second key is true.
    flags.emplace(category_keys[i], i < 64 && ((mask >> i) & 1u) != 0);
  }
  return flags;
}

ScdClassification classify_scd_persons(std::span<const ScdDiagnosisView> records) { return classify(records); }
ScdClassification classify_scd_persons(std::span<const ScdDiagnosisRecord> records) { return classify(records); }

std::vector<ScdUnmappedCodeRow> build_scd_unmapped_code_rows(std::span<const ScdDiagnosisView> records) {
  return unmapped_rows(records);
}
std::vector<ScdUnmappedCodeRow> build_scd_unmapped_code_rows(std::span<const ScdDiagnosisRecord> records) {
  return unmapped_rows(records);
}

// The views borrow the records' strings, so the records must outlive them.
std::vector<ScdDiagnosisView> scd_diagnosis_views(std::span<const ScdDiagnosisRecord> records) {
  std::vector<ScdDiagnosisView> views;
  views.reserve(records.size());
  for (const ScdDiagnosisRecord& r : records) views.push_back(view_of(r));
  return views;
}

}  // namespace cohort_builder_domain_scd
