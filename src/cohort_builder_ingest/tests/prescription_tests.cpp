// The prescription register (LMDB): dates and codes, the record filter, the yearly aggregation,
// the SAS7BDAT (ReadStat) and CSV readers, the parallel read and the prescriptions step.
#include <gtest/gtest.h>

#include <tbb/global_control.h>

#include <map>
#include <set>
#include <span>
#include <tuple>

#include "cohort_builder_ingest/arrow_ipc_reader.hpp"
#include "cohort_builder_ingest/cost_source_support.hpp"
#include "cohort_builder_ingest/prescription_pipeline.hpp"
#include "fixtures.hpp"
#include "platform/text/text.hpp"
#include "test_support.hpp"

namespace cbi = cohort_builder_ingest;
using ingest_test::Missing;
using ingest_test::sas_days;
using ingest_test::ymd;
using std::nullopt;
using std::optional;
using std::string;

namespace {

// Builds a record from the fields the filter and the aggregation use. The packages (APK) come
// before the volume in the argument list, and an omitted argument stays absent, which is not the
// same as zero.
cbi::LmdbRecord rx(std::string_view pnr, std::string_view eksd, optional<std::string_view> atc = nullopt,
                   optional<double> apk = nullopt, optional<double> volume = nullopt) {
  cbi::LmdbRecord r;
  r.PNR = pnr;
  r.EKSD = eksd;
  r.ATC = atc;
  r.APK = apk;
  r.VOLUME = volume;
  return r;
}

// Runs the full sequence for one file: create, add each record in order, finish. Finishing takes
// the aggregate by move, so nothing may be added afterwards. The default of no levels produces no
// level tables.
cbi::LmdbReadOutput aggregate(const std::vector<cbi::LmdbRecord>& records, std::vector<std::uint8_t> levels = {},
                              bool distinct = false) {
  cbi::LmdbAggregate a = cbi::new_lmdb_aggregate(levels, distinct);
  for (const auto& r : records) cbi::accumulate_lmdb_record(a, r);
  return cbi::finish_lmdb_aggregate(std::move(a));
}

// The index is the position in the list of requested levels, not the ATC level itself: with levels
// {1, 3}, index 1 is level 3.
std::vector<cbi::LmdbAtcLevelRow> level(const cbi::LmdbReadOutput& out, std::size_t i) { return out.level_rows_of(i); }

}  // namespace

TEST(LmdbDates, YearDateAndCodeReadings) {
  struct DateCase {
    const char* text;
    optional<std::int32_t> year;
    optional<std::chrono::year_month_day> date;
  };
  // The year comes from the first four digits, skipping separators, so "15.03.2019" gives 1503.
  // The date is stricter: a trailing time or slashes leave it absent, as does an impossible day
  // such as 2019-13-40, even though the year still reads.
  const DateCase cases[] = {
      {"2019-03-15", 2019, ymd(2019, 3, 15)},
      {"20190315", 2019, ymd(2019, 3, 15)},
      {"2019-03-15 0:00:00.0 +00:00:00", 2019, nullopt},
      {"2019/03/15 10:22", 2019, nullopt},
      {"15.03.2019", 1503, nullopt},
      {"2019-13-40", 2019, nullopt},
      {" 201 ", nullopt, nullopt},
      {"   ", nullopt, nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cbi::eksd_year(c.text), c.year) << c.text;
    EXPECT_EQ(cbi::eksd_date(c.text), c.date) << c.text;
  }
  struct CodeCase {
    const char* atc;
    std::uint8_t level;
    optional<string> code;
  };
  // The text is trimmed and upper-cased, then cut by bytes, and a text shorter than the level has
  // no code. The two-byte letter shows the byte count: level 2 would split it and gives nothing,
  // level 3 keeps it whole, in its own case.
  const CodeCase codes[] = {
      {"N02BE01", 1, "N"},       {"N02BE01", 3, "N02"},      {"N02BE01", 4, "N02B"},        {"N02BE01", 5, "N02BE"},
      {"N02BE01", 7, "N02BE01"}, {"N02BE01", 8, nullopt},    {" n02be ", 3, "N02"},         {"N0", 3, nullopt},
      {"  ", 1, nullopt},        {"N\xc3\xa6X", 2, nullopt}, {"N\xc3\xa6X", 3, "N\xc3\xa6"}};
  for (const auto& c : codes) EXPECT_EQ(cbi::cut_atc_code(c.atc, c.level), c.code) << c.atc << " " << int(c.level);
  // Requested levels are clamped to 1 through 7. cut_atc_code does not do this itself, as level 8
  // above gives no code, so callers must convert the level first.
  EXPECT_EQ(cbi::effective_atc_level(0), 1);
  EXPECT_EQ(cbi::effective_atc_level(3), 3);
  EXPECT_EQ(cbi::effective_atc_level(9), 7);
}

TEST(LmdbFilter, PersonsYearsAndAgesAtTheDispensingDate) {
  cbi::PersonIdSet cohort{"A", "B"};
  cbi::PersonIdSet empty;
  cbi::BirthDateMap births{{"A", ymd(2010, 3, 16)}};
  cbi::BirthDateMap no_births;
  // The filters are filled by position: the first field is the first year, the fourth the maximum
  // age, then the cohort and the birth dates. A null cohort switches that test off, whereas a
  // pointer to an empty cohort rejects everyone.
  const cbi::LprReadFilter none{};
  const cbi::LprReadFilter from_2015{2015, nullopt, nullopt, nullopt, nullptr, nullptr};
  const cbi::LprReadFilter max_9{nullopt, nullopt, nullopt, 9, nullptr, &births};
  const cbi::LprReadFilter max_9_no_births{nullopt, nullopt, nullopt, 9, nullptr, &no_births};
  const cbi::LprReadFilter in_cohort{nullopt, nullopt, nullopt, nullopt, &cohort, nullptr};
  const cbi::LprReadFilter nobody{nullopt, nullopt, nullopt, nullopt, &empty, nullptr};
  struct Case {
    const char* what;
    const cbi::LprReadFilter& filter;
    cbi::LmdbRecord record;
    bool passes;
  };
  // Unknown values pass: a record without a readable year, date or birth date is not rejected by
  // the bound that needs it. A blank person is rejected even with no bounds. Born 2010-03-16,
  // person A is 9 on 2020-03-15 and 10 the day after, so the maximum of 9 is inclusive.
  const Case cases[] = {
      {"blank person", none, rx(" ", "2019-01-01"), false},
      {"no bounds", none, rx("A", ""), true},
      {"14.03.2016 reads as the year 1403", from_2015, rx("A", "14.03.2016"), false},
      {"no year passes the years", from_2015, rx("A", "xx"), true},
      {"age 9 the day before", max_9, rx("A", "2020-03-15"), true},
      {"age 10 on the birthday", max_9, rx("A", "2020-03-16"), false},
      {"no date passes the ages", max_9, rx("A", "2020-13-40"), true},
      {"no birth date", max_9, rx("Z", "2030-03-16"), true},
      {"empty birth-date map", max_9_no_births, rx("A", "2030-03-16"), true},
      {"in the cohort", in_cohort, rx("B", "2019-01-01"), true},
      {"not in the cohort", in_cohort, rx("C", "2019-01-01"), false},
      {"cohort texts are exact", in_cohort, rx("B ", "2019-01-01"), false},
      {"an empty cohort admits nobody", nobody, rx("A", "2019-01-01"), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cbi::lmdb_record_passes_filter(c.filter, c.record), c.passes) << c.what;
    // LmdbRecordFilter keeps what it looked up for the latest person. The second call with the
    // same record takes that remembered path and must agree with the first call and with the plain
    // function.
    cbi::LmdbRecordFilter remembering(c.filter);
    EXPECT_EQ(remembering.passes(c.record), c.passes) << c.what;
    EXPECT_EQ(remembering.passes(c.record), c.passes) << c.what << " (remembered person)";
  }
  // The remembered person's lookups do not leak into the next person's test.
  cbi::LmdbRecordFilter remembering(in_cohort);
  // The order in, out, in matters: a stale yes would let C through, and a stale no would then
  // reject B.
  EXPECT_TRUE(remembering.passes(rx("A", "2019")));
  EXPECT_FALSE(remembering.passes(rx("C", "2019")));
  EXPECT_TRUE(remembering.passes(rx("B", "2019")));
}

TEST(LmdbAggregate, TotalsLevelsDistinctCodesAndOrder) {
  // Person 2 has three spellings of one code within the same year and two absent amounts. The
  // other rows each probe an edge: a code too short for level 3, no code, a blank code, a blank
  // person and an unreadable date.
  const std::vector<cbi::LmdbRecord> records{
      rx("2", "2019-05-01", "N02BE01", 1.0, 30.0),
      rx("2", "2019-06-01", "N02BE01 ", nullopt, 30.0),
      rx("2", "2019-07-01", "n02be01", 2.0, nullopt),
      rx("10", "2020-01-01", "N0", 1.0, 1.0),
      rx("100", "2018-01-01", nullopt, 1.0, 1.0),
      rx("10", "2019-01-01", "  ", 1.0, 1.0),
      rx(" ", "2019-01-01", "A", 1.0, 1.0),  // missing person
      rx("10", "??", "A", 1.0, 1.0),         // no year
  };
  // The levels are deliberately unsorted and include 0 and 9, which lie outside the range. The
  // counters read 8 records, 1 without a person, 1 without a year and 2 without a code.
  const cbi::LmdbReadOutput out = aggregate(records, {3, 1, 0, 9}, true);
  // The record without an ATC code and the one with a blank code count as missing_atc.
  EXPECT_EQ(out.counters, (cbi::LmdbReadCounters{8, 1, 1, 2}));
  // Rows are ordered by the person's text and then the year, so "10" and "100" precede "2". For
  // person 2 the packages are 1.0 + 2.0 and the volume 30.0 + 30.0; absent amounts add nothing,
  // but the dispensing still counts. Records without a code remain in this table.
  EXPECT_EQ(out.usage_rows(), (std::vector<cbi::LmdbUsageRow>{{"10", 1.0, 1.0, 2019, 1},
                                                              {"10", 1.0, 1.0, 2020, 1},
                                                              {"100", 1.0, 1.0, 2018, 1},
                                                              {"2", 3.0, 60.0, 2019, 3}}));
  ASSERT_TRUE(out.distinct_atc_counts);
  // Runs parallel to the usage rows. Distinct codes are counted on the raw texts, so the trailing
  // blank and the lower case make three for person 2, although all three share one trimmed,
  // upper-cased code.
  EXPECT_EQ(std::vector<std::uint64_t>(out.distinct_atc_counts->begin(), out.distinct_atc_counts->end()),
            (std::vector<std::uint64_t>{0, 1, 0, 3}));
  ASSERT_EQ(out.level_rows.size(), 4u);
  EXPECT_EQ(out.level_rows[0].level, 3);
  // Person 10 has no row here because "N0" is too short for level 3. The three spellings of person
  // 2 fall together in N02.
  EXPECT_EQ(level(out, 0), (std::vector<cbi::LmdbAtcLevelRow>{{"2", "N02", 3.0, 60.0, 2019, 3, 3}}));
  const std::vector<cbi::LmdbAtcLevelRow> level_one{{"10", "N", 1.0, 1.0, 2020, 1, 1},
                                                    {"2", "N", 3.0, 60.0, 2019, 3, 1}};
  EXPECT_EQ(level(out, 1), level_one);
  // The tables follow the requested list entry by entry, so a level that is clamped onto another
  // one is repeated and not merged away.
  EXPECT_EQ(level(out, 2), level_one);  // 0 is level 1
  // The table reports the clamped level 7, not the requested 9.
  EXPECT_EQ(out.level_rows[3].level, 7);
  EXPECT_EQ(level(out, 3), (std::vector<cbi::LmdbAtcLevelRow>{{"2", "N02BE01", 3.0, 60.0, 2019, 3, 7}}));

  // Without the flag there are no distinct counts.
  EXPECT_FALSE(aggregate(records).distinct_atc_counts);
}

namespace {

// The records read as `parts` files in file order: each file's aggregate sealed, then merged.
cbi::LmdbReadOutput fold_in_parts(std::span<const cbi::LmdbRecord> records, std::span<const std::uint8_t> levels,
                                  std::size_t parts) {
  cbi::LmdbAggregate main = cbi::new_lmdb_aggregate(levels, true);
  for (std::size_t p = 0; p < parts; ++p) {
    cbi::LmdbAggregate part = cbi::new_lmdb_aggregate(levels, true);
    // Each part ends where the next begins, so no record is lost or read twice when the division
    // leaves a remainder: 3000 records in 7 parts split at 428, 857 and so on.
    for (std::size_t i = p * records.size() / parts; i < (p + 1) * records.size() / parts; ++i) {
      cbi::accumulate_lmdb_record(part, records[i]);
    }
    // A file's aggregate is sealed once its last record is in and before it is merged. Merging in
    // ascending part order stands for file order, on which the bits of the sums depend.
    cbi::seal_lmdb_aggregate(part);
    cbi::merge_lmdb_aggregates(main, std::move(part));
  }
  return cbi::finish_lmdb_aggregate(std::move(main));
}

}  // namespace

TEST(LmdbAggregate, FilesMergeInFileOrderWhateverTheirNumberOfParts) {
  // The same records split over files in different ways give the same totals when the split
  // follows file order; dispenses saturate when merged.
  std::vector<cbi::LmdbRecord> records;
  std::vector<string> persons;
  // 7919 shares no factor with 1000, so any 1000 consecutive values of i reach each of the 1000
  // persons once, in scattered order. The list is completed before any record is built, so growth
  // cannot move texts that records may refer to.
  for (int i = 0; i < 3000; ++i) persons.push_back(std::to_string(i * 7919 % 1000));
  for (int i = 0; i < 3000; ++i) {
    records.push_back(rx(persons[i], i % 3 == 0 ? "2019-01-01" : "2020-02-02", i % 2 ? "A01BC" : "B02", 0.1 * (i % 7),
                         0.3 * (i % 5)));
  }
  const std::uint8_t levels[] = {1, 3};
  const auto split = [&](std::size_t parts) { return fold_in_parts(records, levels, parts); };
  const cbi::LmdbReadOutput one = split(1);
  // Each person occurs at i, i + 1000 and i + 2000, which leave three different remainders modulo
  // 3. That gives one record in 2019 and two in 2020, so 1000 persons make 2000 person-years.
  EXPECT_EQ(one.usage_count(), 2000u);
  // Neither split need line up with the persons, so totals of one person-year are spread over
  // several parts and have to be joined by the merge.
  for (std::size_t parts : {2u, 7u}) {
    const cbi::LmdbReadOutput many = split(parts);
    ASSERT_EQ(many.usage_count(), one.usage_count());
    for (std::size_t i = 0; i < one.usage_count(); ++i) {
      const auto a = one.usage_row(i);
      const auto b = many.usage_row(i);
      EXPECT_EQ(a.person_id, b.person_id);
      EXPECT_EQ(a.year, b.year);
      EXPECT_EQ(a.dispenses, b.dispenses);
      // Splitting changes how the additions are grouped and with it the last bits, so the sums get
      // a tolerance. Counts and keys must match exactly.
      EXPECT_NEAR(a.packages, b.packages, 1e-9);
      EXPECT_NEAR(a.volume, b.volume, 1e-9);
    }
    EXPECT_EQ(level(many, 1).size(), level(one, 1).size());
    EXPECT_EQ(std::vector<std::uint64_t>(many.distinct_atc_counts->begin(), many.distinct_atc_counts->end()),
              std::vector<std::uint64_t>(one.distinct_atc_counts->begin(), one.distinct_atc_counts->end()));
  }
  // 4294967295 is the largest 32-bit unsigned value. The first sum would wrap to 4 and must stop
  // at the limit; the second reaches it exactly without overflowing.
  EXPECT_EQ(cbi::saturating_add_u32(4294967295u, 5), 4294967295u);
  EXPECT_EQ(cbi::saturating_add_u32(4294967290u, 5), 4294967295u);
}

TEST(LmdbAggregate, FoldEqualsAPlainFoldInFileOrderBitForBit) {
  // Persons and years scattered through each file, ATC texts whose trimmed, upper-cased cuts
  // sort differently from the texts, and sums whose bits depend on the order of addition: the
  // fold must add each file's totals in record order and the files in file order, and a level's
  // texts within a file in byte order.
  const std::vector<string> persons{"1",
                                    "10",
                                    "2",
                                    "x7",
                                    "\xC3\x98"
                                    "A",
                                    "100000000000"};
  // " n02be" sorts before "N02BE01" as text, yet both cut to N02 at level 3; "a10" sorts after all
  // upper-case texts but cuts to A10. Only "N02BE01" is long enough for level 7.
  const std::vector<optional<string>> atcs{"N02BE01", " n02be", "n01", "N01AB", "a10", "A10B", "  ", nullopt};
  const std::vector<string> dates{"2019-01-01", "2018-05-05", "2021-12-31", "2020-02-02", "??"};
  std::vector<cbi::LmdbRecord> records;
  // A linear congruential generator with a constant seed, so the data need no random device.
  // Unsigned overflow is its modulus, and the upper 16 bits are used because the low bits of such
  // a generator repeat quickly.
  std::uint32_t state = 12345;
  const auto next = [&](std::uint32_t n) {
    state = state * 1103515245u + 12345u;
    return (state >> 16) % n;
  };
  for (int i = 0; i < 600; ++i) {
    const auto& atc = atcs[next(static_cast<std::uint32_t>(atcs.size()))];
    // The terms with i make the amounts differ from record to record, so a changed order of
    // addition is likely to show. The calls to next sit in different arguments, whose evaluation
    // order C++ leaves open; the test holds either way because the expectation is built from the
    // same records.
    records.push_back(rx(persons[next(static_cast<std::uint32_t>(persons.size()))], dates[next(5)],
                         atc ? optional<std::string_view>(*atc) : nullopt,
                         next(4) == 0 ? optional<double>() : 0.1 * next(7) + 0.01 * i,
                         next(5) == 0 ? optional<double>() : 0.3 * next(11) + 1e-3 * i));
  }
  // These levels already lie within 1 to 7, so the reference can pass them straight to
  // cut_atc_code without clamping.
  const std::vector<std::uint8_t> levels{1, 3, 7};

  struct Sum {
    double packages = 0.0;
    double volume = 0.0;
    std::uint32_t dispenses = 0;
    void add(const Sum& o) {
      packages += o.packages;
      volume += o.volume;
      dispenses += o.dispenses;
    }
  };
  using PersonYear = std::pair<string, std::int32_t>;
  // The reference computation: ordered maps per part, then a join over the parts. It has to split
  // the records with the same bounds as fold_in_parts, or the subtotals, and with them the last
  // bits, would differ.
  const auto expected = [&](std::size_t parts) {
    std::vector<std::map<PersonYear, Sum>> usage(parts);
    std::vector<std::map<PersonYear, std::map<string, Sum>>> by_atc(parts);
    for (std::size_t p = 0; p < parts; ++p) {
      for (std::size_t i = p * records.size() / parts; i < (p + 1) * records.size() / parts; ++i) {
        const cbi::LmdbRecord& r = records[i];
        const auto year = cbi::eksd_year(r.EKSD);
        if (!year) continue;
        const Sum one{r.APK.value_or(0.0), r.VOLUME.value_or(0.0), 1};
        const PersonYear key{string(r.PNR), *year};
        // A missing amount adds nothing, not even 0.0, exactly as the fold does.
        const auto add = [&](Sum& s) {
          // The dispensing counts even when both amounts are absent.
          ++s.dispenses;
          if (r.APK) s.packages += one.packages;
          if (r.VOLUME) s.volume += one.volume;
        };
        add(usage[p][key]);
        // Keyed by the raw text, as the level totals are first summed per text within a file.
        // Blank texts are kept for now and fall out later, both from the distinct count and from
        // the codes.
        if (r.ATC) add(by_atc[p][key][string(*r.ATC)]);
      }
    }
    // A person-year may occur in only some parts, so the keys are joined first. The set orders
    // them by the person's bytes and then by year, the order expected of the output rows.
    std::set<PersonYear> keys;
    for (const auto& part : usage) {
      for (const auto& [key, sum] : part) keys.insert(key);
    }
    std::vector<cbi::LmdbUsageRow> usage_rows;
    std::vector<std::uint64_t> distinct;
    std::vector<std::vector<cbi::LmdbAtcLevelRow>> level_rows(levels.size());
    for (const PersonYear& key : keys) {
      Sum total;
      std::set<string> texts;
      // Adds whole subtotals per part instead of single records: (a + b) + (c + d) can differ in
      // its last bit from ((a + b) + c) + d. The parts must be visited in ascending order for the
      // same reason.
      for (std::size_t p = 0; p < parts; ++p) {
        if (auto it = usage[p].find(key); it != usage[p].end()) total.add(it->second);
        if (auto it = by_atc[p].find(key); it != by_atc[p].end()) {
          for (const auto& [text, sum] : it->second) {
            // Inserting the untrimmed text counts different spellings separately, while a spelling
            // seen in several parts counts once.
            if (!platform::text::trim(text).empty()) texts.insert(text);
          }
        }
      }
      usage_rows.push_back({key.first, total.packages, total.volume, key.second, total.dispenses});
      distinct.push_back(texts.size());
      for (std::size_t l = 0; l < levels.size(); ++l) {
        // Several texts can cut to one code, so their subtotals are added part by part and, within
        // a part, in the byte order of the texts. Texts without a code at this level are skipped.
        std::map<string, Sum> codes;
        for (std::size_t p = 0; p < parts; ++p) {
          auto it = by_atc[p].find(key);
          if (it == by_atc[p].end()) continue;
          for (const auto& [text, sum] : it->second) {
            if (const auto code = cbi::cut_atc_code(text, levels[l])) codes[*code].add(sum);
          }
        }
        for (const auto& [code, sum] : codes) {
          level_rows[l].push_back({key.first, code, sum.packages, sum.volume, key.second, sum.dispenses, levels[l]});
        }
      }
    }
    return std::tuple{usage_rows, distinct, level_rows};
  };

  // One part checks plain record order; 3 and 8 parts, of 200 and 75 records, also check the order
  // in which files are joined.
  for (const std::size_t parts : {1u, 3u, 8u}) {
    SCOPED_TRACE(parts);
    const cbi::LmdbReadOutput out = fold_in_parts(records, levels, parts);
    const auto [usage_rows, distinct, level_rows] = expected(parts);
    // Exact equality without a tolerance is intended: the amounts must agree to the last bit, not
    // merely closely.
    EXPECT_EQ(out.usage_rows(), usage_rows);
    ASSERT_TRUE(out.distinct_atc_counts);
    EXPECT_EQ(std::vector<std::uint64_t>(out.distinct_atc_counts->begin(), out.distinct_atc_counts->end()), distinct);
    for (std::size_t l = 0; l < levels.size(); ++l)
      EXPECT_EQ(level(out, l), level_rows[l]) << "level " << int{levels[l]};
  }
}

namespace {

// EKSD is a plain number whose format marks it as a date, so the format argument decides how its
// value is read. APK is a text column, unlike VOLUME and PACKSIZE, because its numbers can carry a
// decimal comma.
std::vector<ingest_test::SasCol> lmdb_columns(const char* eksd_format = "DATE9") {
  return {{"PNR", true, 10}, {"EKSD", false, 8, eksd_format},
          {"ATC", true, 8},  {"VNR", true, 6},
          {"APK", true, 6},  {"PACKSIZE"},
          {"VOLUME"},        {"INDO", true, 30}};
}

// The cells must stay in the order of lmdb_columns. The eksd value has to suit the column's
// format: days for DATE9, seconds for DATETIME20.
ingest_test::SasRow lmdb_row(string pnr, double eksd, string atc, string apk, double volume) {
  return {std::move(pnr), eksd, std::move(atc), string("000123"), std::move(apk), 30.0, volume, string("mod smerter")};
}

// A record with its texts copied out of the row.
struct OwnedRecord {
  string pnr, eksd;
  optional<string> atc, vnr, name, indo;
  optional<double> apk, packsize, volume;
};

optional<string> owned(optional<std::string_view> v) { return v ? optional<string>(string(*v)) : nullopt; }

// Goes through the steps of a real read: open, resolve the columns, project the reader onto them,
// convert row by row. The converter gets the same plan as the projection, so cell positions agree.
// Checks use EXPECT because ASSERT cannot be used in a function that returns a value.
std::vector<OwnedRecord> read_records(const std::filesystem::path& path) {
  std::vector<OwnedRecord> out;
  auto reader = cbi::open_sas_reader(path);
  EXPECT_TRUE(reader);
  auto plan = cbi::resolve_lmdb_columns(reader->columns());
  EXPECT_TRUE(plan) << plan.error();
  auto rows = cbi::project_columns(*reader, plan->names);
  EXPECT_TRUE(rows);
  cbi::LmdbSasRowConverter converter(*plan);
  while (true) {
    auto row = rows->next_row();
    EXPECT_TRUE(row);
    // An engaged result holding no row is the end of the file; a failed read also ends the loop,
    // after EXPECT_TRUE has recorded it.
    if (!row || !*row) break;
    auto r = cbi::lmdb_row_to_record(converter, **row);
    EXPECT_TRUE(r);
    // The texts are copied before the next row is fetched, so the collected records do not depend
    // on the reader's current row.
    out.push_back({string(r->PNR), string(r->EKSD), owned(r->ATC), owned(r->VNR), owned(r->NAME), owned(r->INDO),
                   r->APK, r->PACKSIZE, r->VOLUME});
  }
  return out;
}

}  // namespace

TEST(LmdbSas, ColumnsCellsAndDateCells) {
  std::vector<sas7bdat::SasColumn> named;
  for (const char* n : {"pnr12", "Eksd", "Atc", "x"}) {
    sas7bdat::SasColumn c;
    c.name = n;
    named.push_back(c);
  }
  // Names match without regard to case, and the plan keeps the file's own spelling so that the
  // projection can find the columns. The unknown column "x" is left out, and PNR12 serves as the
  // person column when there is no PNR.
  auto plan = cbi::resolve_lmdb_columns(named);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->names, (std::vector<string>{"pnr12", "Eksd", "Atc"}));
  EXPECT_EQ(plan->fields,
            (std::vector<cbi::LmdbField>{cbi::LmdbField::PNR, cbi::LmdbField::EKSD, cbi::LmdbField::ATC}));
  // With both person columns present PNR wins, although PNR12 comes first in the file. PNR also
  // heads the plan from the last of the original four places, and the extra " ATC" does not
  // displace "Atc".
  named[0].name = "PNR12";
  named[3].name = "PNR";
  named.push_back(named[2]);
  named.back().name = " ATC";
  plan = cbi::resolve_lmdb_columns(named);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->names, (std::vector<string>{"PNR", "Eksd", "Atc"}));
  named[1].name = "DATO";
  EXPECT_EQ(cbi::resolve_lmdb_columns(named).error(), "missing required LMDB column: EKSD");
  named[0].name = "CPR";
  named[3].name = "ID";
  EXPECT_EQ(cbi::resolve_lmdb_columns(named).error(), "missing required LMDB column: PNR/PNR12");

  auto dir = ingest_test::scratch("lmdb_sas_cells");
  const auto path = dir / "LMDB2019.sas7bdat";
  // "2,5" has a decimal comma and reads as 2.5. "abc" gives an absent amount rather than an error,
  // unlike the CSV reader, which fails on such a cell. The file has no name column, so the name is
  // absent.
  ASSERT_TRUE(ingest_test::write_sas(path, lmdb_columns(),
                                     {lmdb_row("A", sas_days(2019, 3, 14), "N02BE01", "2,5", 60.0),
                                      lmdb_row("B", sas_days(2020, 3, 15), "R03", "abc", 1.5)}));
  auto records = read_records(path);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].eksd, "2019-03-14");  // a date cell is its calendar date
  EXPECT_EQ(records[0].apk, 2.5);
  EXPECT_EQ(records[0].vnr, "000123");
  EXPECT_EQ(records[0].indo, "mod smerter");
  EXPECT_EQ(records[0].packsize, 30.0);
  EXPECT_FALSE(records[1].apk);
  EXPECT_EQ(records[1].volume, 1.5);
  EXPECT_FALSE(records[1].name);
}

namespace {

// Clears the study's year bounds so that only the limits a test sets itself can remove records.
// The source path may be a pattern that matches several files.
study_config::PipelineConfig lmdb_config(const std::filesystem::path& source, bool csv,
                                         std::vector<std::uint8_t> levels = {}) {
  study_config::PipelineConfig config;
  config.study.data_start_year = nullopt;
  config.study.data_end_year = nullopt;
  study_config::PrescriptionComponentConfig section;
  section.source_path = source.string();
  section.source_format = csv ? study_config::RegisterSourceFormat::Csv : study_config::RegisterSourceFormat::Sas7bdat;
  section.atc_levels = std::move(levels);
  config.components.prescriptions = section;
  return config;
}

}  // namespace

TEST(LmdbSas, TheAgeTestUsesTheDateOfADateCell) {
  // EKSD as a SAS date and as a date-time cell: both are dates, so the age bound applies.
  auto dir = ingest_test::scratch("lmdb_sas_age");
  ASSERT_TRUE(ingest_test::write_sas(dir / "LMDB2019.sas7bdat", lmdb_columns(),
                                     {lmdb_row("0101010001", sas_days(2019, 3, 15), "N02", "1", 1.0),
                                      lmdb_row("0101010001", sas_days(2019, 3, 16), "N02", "1", 1.0)}));
  // Date-times are seconds, so days * 86400 + 3600 is one o'clock on the same day. The time of day
  // must be dropped for the age to be worked out on the calendar date.
  ASSERT_TRUE(ingest_test::write_sas(dir / "LMDB2020.sas7bdat", lmdb_columns("DATETIME20"),
                                     {lmdb_row("0101010001", sas_days(2020, 3, 15) * 86400 + 3600, "N02", "1", 1.0),
                                      lmdb_row("0101010001", sas_days(2020, 3, 16) * 86400 + 3600, "N02", "1", 1.0)}));
  cbi::BirthDateMap births{{"0101010001", ymd(2010, 3, 16)}};
  auto config = lmdb_config(dir / "LMDB*.sas7bdat", false);
  config.study.data_max_age = 9;
  auto step = cbi::run_prescriptions_step(config, dir / "out", nullptr, &births);
  ASSERT_TRUE(step) << step.error().to_string();
  ASSERT_TRUE(step->summary);
  // 2019-03-15 (8), 2019-03-16 (9), 2020-03-15 (9) are kept; 2020-03-16 (10) is not.
  EXPECT_EQ(step->summary->counters.records, 3u);
}

TEST(LmdbCsv, HeaderRulesAndNumberCells) {
  auto dir = ingest_test::scratch("lmdb_csv_cells");
  // Rewrites one file per case and collects its rows until the reader reports the end. A failure
  // discards the rows read so far and returns the message, so a case yields either rows or an
  // error. The record is reused between calls, hence the copies.
  const auto read = [&](const string& text) {
    ingest_test::write_text(dir / "LMDB2019.csv", text);
    auto file = platform::csv::FileSource::open(dir / "LMDB2019.csv");
    cbi::LmdbCsvReader reader(std::move(*file));
    std::vector<std::tuple<string, string, optional<string>, optional<double>>> rows;
    cbi::LmdbRecord r;
    while (true) {
      auto more = reader.next(r);
      if (!more) return std::expected<decltype(rows), string>(std::unexpected(more.error()));
      if (!*more) break;
      rows.emplace_back(string(r.PNR), string(r.EKSD), r.ATC ? optional<string>(string(*r.ATC)) : nullopt, r.APK);
    }
    return std::expected<decltype(rows), string>(rows);
  };
  // Unknown columns such as Foo are ignored. The person is trimmed to "7", but EKSD keeps its
  // blanks; a blank ATC is absent. Number cells accept a sign, surrounding blanks and, when
  // quoted, a decimal comma.
  auto good = read(
      "Foo,EKSD,PNR,ATC,APK\nx, 2019-01-02 , 7 ,,2\nx,2019,A,N02,-1\nx,2019,A,N02,1.5\nx,2019,A,N02,\"1,5\"\n"
      "x,2019,A,N02, 7 \nx,2019,A,N02,\n");
  ASSERT_TRUE(good) << good.error();
  ASSERT_EQ(good->size(), 6u);
  EXPECT_EQ((*good)[0],
            std::make_tuple(string("7"), string(" 2019-01-02 "), optional<string>(), optional<double>(2.0)));
  const double apk[] = {2.0, -1.0, 1.5, 1.5, 7.0};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(std::get<3>((*good)[i]), apk[i]);
  EXPECT_FALSE(std::get<3>((*good)[5]));  // a blank number cell is absent

  struct Bad {
    const char* text;
    const char* needle;
  };
  // PNR and PNR12 name the same field, so having both is an error here, whereas the SAS reader
  // prefers PNR. The other cases are a required column left out, a text that is no number, a
  // boolean with its own message, and a row longer than the header.
  const Bad bads[] = {{"PNR,PNR12,EKSD\nA,B,2019\n", "duplicate field `PNR`"},
                      {"PNR,ATC\nA,N02\n", "missing field `EKSD`"},
                      {"PNR,EKSD,APK\nA,2019,x\n", "invalid number: x"},
                      {"PNR,EKSD,VOLUME\nA,2019,true\n", "invalid type: boolean `true`, expected optional number"},
                      {"PNR,EKSD\nA,2019,3\n", "found record with 3 fields"}};
  for (const Bad& b : bads) {
    auto bad = read(b.text);
    ASSERT_FALSE(bad) << b.text;
    EXPECT_NE(bad.error().find(b.needle), string::npos) << bad.error();
  }
  auto header_only = read("PNR,PNR12\n");  // a header fault fails rows, and there are none
  ASSERT_TRUE(header_only);
  EXPECT_TRUE(header_only->empty());
}

TEST(LmdbRead, FileYearWindowErrorsAndTheSameResultOnOneThread) {
  auto dir = ingest_test::scratch("lmdb_read_files");
  for (int year : {2009, 2012, 2016}) {
    ingest_test::write_text(dir / ("LMDB" + std::to_string(year) + ".csv"),
                            "PNR,EKSD,ATC,APK,VOLUME\n0101010001," + std::to_string(year) + "-01-01,N02,1,2.5\n");
  }
  // The files are from 2009, 2012 and 2016, and each row's year equals its file's. The window 2010
  // to 2015 therefore leaves just the 2012 row, with no help from the record filter, which has no
  // bounds.
  cbi::LmdbReaderSettings settings{
      2010, 2015, (dir / "LMDB*.csv").string(), {3}, study_config::RegisterSourceFormat::Csv, false};
  auto read = cbi::read_lmdb_prescriptions({}, settings, cbi::LprReadFilter{});
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(read->usage_rows(), (std::vector<cbi::LmdbUsageRow>{{"0101010001", 1.0, 2.5, 2012, 1}}));
  // A window from 2030 to 2015 admits nothing. That is a success with zero counters, not an error.
  settings.first_year = 2030;
  auto empty = cbi::read_lmdb_prescriptions({}, settings, cbi::LprReadFilter{});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->usage_count(), 0u);
  EXPECT_EQ(empty->counters, cbi::LmdbReadCounters{});

  // Several SAS files: the earliest failing file in the list is the failure, on any thread count.
  for (int i = 0; i < 6; ++i) {
    std::vector<ingest_test::SasRow> rows;
    // Each file has 50 rows over 17 persons in scattered order, so the aggregation has to bring
    // rows of one person together.
    for (int k = 0; k < 50; ++k)
      rows.push_back(lmdb_row(std::to_string(1000000000 + k * 13 % 17 + i), sas_days(2014 + i, 1 + k % 12, 1),
                              k % 2 ? "N02BE" : "R03AC", std::to_string(k % 3) + ",5", 0.1 * k));
    auto columns = lmdb_columns();
    // Two files are broken in different ways: 2016 loses its date column and 2018 its person
    // column. Whichever is noticed first in a parallel read, the error reported must be the one
    // from 2016.
    if (i == 2) columns[1].name = "EKSD_X";
    if (i == 4) columns[0].name = "CPR";
    ASSERT_TRUE(ingest_test::write_sas(dir / ("LMDB" + std::to_string(2014 + i) + ".sas7bdat"), columns, rows));
  }
  cbi::LmdbReaderSettings sas{
      nullopt, nullopt, (dir / "LMDB*.sas7bdat").string(), {1, 3}, study_config::RegisterSourceFormat::Sas7bdat, true};
  auto failed = cbi::read_lmdb_prescriptions({}, sas, cbi::LprReadFilter{});
  ASSERT_FALSE(failed);
  // The failing file is named: a delivery holds one LMDB file per year.
  EXPECT_EQ(failed.error().to_string(), "failed to read LMDB SAS7BDAT: sas7bdat error at " +
                                            (dir / "LMDB2016.sas7bdat").string() +
                                            ": missing required LMDB column: EKSD");
  {
    // A file cut short, and one of no bytes, say so and name the file.
    const std::string whole = read_text(dir / "LMDB2015.sas7bdat");
    // The shortened copies go in a folder of their own, so the pattern used for the good files
    // further down does not pick them up.
    const std::filesystem::path cut = dir / "cut";
    std::filesystem::create_directories(cut);
    struct Case {
      std::size_t keep;
      std::string says;
    };
    for (const Case& c :
         {Case{700, "(the file ends early: it is truncated or empty)"}, Case{0, "the file is empty (0 bytes)"}}) {
      // The stream is a temporary and closes at the end of the statement, so the file is complete
      // before it is read. Keeping 0 bytes must give a message of its own, distinct from that for
      // a header cut off at 700 bytes.
      std::ofstream(cut / "LMDB2015.sas7bdat", std::ios::binary | std::ios::trunc) << whole.substr(0, c.keep);
      cbi::LmdbReaderSettings one = sas;
      one.source_path = (cut / "LMDB*.sas7bdat").string();
      auto broken = cbi::read_lmdb_prescriptions({}, one, cbi::LprReadFilter{});
      ASSERT_FALSE(broken) << c.keep;
      const std::string text = broken.error().to_string();
      EXPECT_NE(text.find((cut / "LMDB2015.sas7bdat").string()), std::string::npos) << text;
      EXPECT_NE(text.find(c.says), std::string::npos) << text;
    }
  }

  // The limit keeps 2014 and 2015 and excludes both broken files; 2 files of 50 rows give 100
  // records.
  sas.last_year = 2015;  // only the two good files
  auto many = cbi::read_lmdb_prescriptions({}, sas, cbi::LprReadFilter{});
  ASSERT_TRUE(many) << many.error().to_string();
  EXPECT_EQ(many->counters.records, 100u);
  // The limit of one thread lasts as long as the control object, so the lambda's scope confines it
  // to this read. The result is compared exactly with the earlier read, which had no such limit.
  cbi::LmdbReadOutput one_thread = [&] {
    tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
    auto r = cbi::read_lmdb_prescriptions({}, sas, cbi::LprReadFilter{});
    EXPECT_TRUE(r);
    return std::move(*r);
  }();
  EXPECT_EQ(one_thread.usage_rows(), many->usage_rows());
  EXPECT_EQ(one_thread.level_rows_of(1), many->level_rows_of(1));
}

namespace {
// The LMDB SAS7BDAT files of `dir`, level-1 ATC codes, years 2014 to 2021.
auto read_lmdb_sas_files(const std::filesystem::path& dir) {
  // The last setting is the flag for distinct code counts, off here. The years are limited by file
  // window only, and the empty filter lets through all persons and ages.
  cbi::LmdbReaderSettings settings{
      2014, 2021, (dir / "LMDB*.sas7bdat").string(), {1}, study_config::RegisterSourceFormat::Sas7bdat, false};
  return cbi::read_lmdb_prescriptions({}, settings, cbi::LprReadFilter{});
}
}  // namespace

TEST(LmdbRead, APnr12ColumnKeepsBlankPaddedNumbersAndCountsTheRest) {
  // A 12-character person column pads a 10-digit number with blanks: the row is valid. A value
  // that fills the 12 characters is no person number: dropped and counted like any other.
  auto dir = ingest_test::scratch("lmdb_pnr12");
  auto columns = lmdb_columns();
  // Only the name and width of the person column change; the cells still come from lmdb_row in the
  // usual order.
  columns[0] = {"PNR12", true, 12};
  ASSERT_TRUE(ingest_test::write_sas(dir / "LMDB2019.sas7bdat", columns,
                                     {lmdb_row("0101010001", sas_days(2019, 3, 15), "N02", "1", 1.0),
                                      lmdb_row("0101010002", sas_days(2019, 3, 16), "N02", "1", 1.0),
                                      lmdb_row("010101000301", sas_days(2019, 3, 17), "N02", "1", 1.0)}));
  auto read = read_lmdb_sas_files(dir);
  ASSERT_TRUE(read) << read.error().to_string();
  std::vector<string> persons;
  for (const auto& row : read->usage_rows()) persons.push_back(row.person_id);
  EXPECT_EQ(persons, (std::vector<string>{"0101010001", "0101010002"}));
  // The drop is reported per file with the register, the reason, the number of rows and the path,
  // so that a faulty delivery can be traced to its file.
  EXPECT_EQ(
      read->file_counts,
      (cohort_builder_common::InputFileCounts{{"lmdb", "invalid_person_id", 1, (dir / "LMDB2019.sas7bdat").string()}}));
}

TEST(LmdbRead, RowsWithABlankPersonNumberAreCountedAsMissing) {
  auto dir = ingest_test::scratch("lmdb_blank_pnr");
  // An empty text and one of blanks must be treated alike: both count as a missing person, not as
  // an invalid number.
  ASSERT_TRUE(ingest_test::write_sas(dir / "LMDB2019.sas7bdat", lmdb_columns(),
                                     {lmdb_row("0101010001", sas_days(2019, 3, 15), "N02", "1", 1.0),
                                      lmdb_row("", sas_days(2019, 3, 16), "N02", "1", 1.0),
                                      lmdb_row("   ", sas_days(2019, 3, 17), "N02", "1", 1.0)}));
  auto read = read_lmdb_sas_files(dir);
  ASSERT_TRUE(read) << read.error().to_string();
  // The same 2 rows appear in the overall counter and in the count per file. The remaining row is
  // still aggregated.
  EXPECT_EQ(read->counters.missing_person, 2u);
  EXPECT_EQ(read->usage_rows().size(), 1u);
  EXPECT_EQ(
      read->file_counts,
      (cohort_builder_common::InputFileCounts{{"lmdb", "missing_person", 2, (dir / "LMDB2019.sas7bdat").string()}}));
}

TEST(LmdbStep, TablesPanelRowsAndProxy) {
  auto dir = ingest_test::scratch("lmdb_step");
  // The first person has three dispensings with two distinct codes. The second has one without a
  // code or a volume, so the absent values can be followed through each table.
  ingest_test::write_text(dir / "LMDB2019.csv",
                          "PNR,EKSD,ATC,APK,VOLUME\n0101010001,2019-01-01,N02BE01,1,20\n0101010001,2019-02-01,N02BE01,"
                          "1,20\n0101010001,2019-03-01,R03AC,1,20\n"
                          "0101010002,2019-03-01,,2,\n");
  const auto out = dir / "out";
  auto config = lmdb_config(dir / "LMDB*.csv", true, {1, 3});
  auto plain = cbi::run_prescriptions_step(config, out, nullptr, nullptr);
  ASSERT_TRUE(plain) << plain.error().to_string();
  ASSERT_TRUE(plain->summary);
  EXPECT_EQ(plain->summary->written_files,
            (std::vector<string>{"lmdb_usage.arrow", "lmdb_atc_level1.arrow", "lmdb_atc_level3.arrow"}));
  EXPECT_EQ(plain->summary->person_years, 2u);
  const auto panel = cohort_builder_domain::component_panel_rows(plain->panel_rows);
  // Two person-years times three measures. The rows are grouped by measure, then by person:
  // dispenses at 0 and 1, packages at 2 and 3, volume at 4 and 5, where 3 * 20 = 60.
  ASSERT_EQ(panel.size(), 6u);
  EXPECT_EQ(panel[0], (cohort_builder_domain::ComponentPanelRow{"0101010001", 2019, "lmdb", "dispenses", 3.0}));
  EXPECT_EQ(panel[1], (cohort_builder_domain::ComponentPanelRow{"0101010002", 2019, "lmdb", "dispenses", 1.0}));
  EXPECT_EQ(panel[3], (cohort_builder_domain::ComponentPanelRow{"0101010002", 2019, "lmdb", "packages", 2.0}));
  EXPECT_EQ(panel[4], (cohort_builder_domain::ComponentPanelRow{"0101010001", 2019, "lmdb", "volume", 60.0}));
  auto level3 = cbi::read_arrow_ipc_batches(out / "core" / "lmdb_atc_level3.arrow");
  ASSERT_TRUE(level3) << level3.error();
  auto batch = level3->read_batch(0);
  ASSERT_TRUE(batch);
  // N02 and R03 both belong to the first person; the second has no code and so no row. Codes are
  // in ascending order, which puts R03 in row 1.
  EXPECT_EQ(batch->num_rows, 2);
  EXPECT_EQ(cbi::arrow_get_string(*batch, cbi::batch_column_index(*level3, "atc_code"), 1), "R03");

  // The proxy: w_volume x volume + (w_dispenses x dispenses + distinct x w_atc_distinct).
  config.components.prescriptions->atc_levels = {3, 3, 0, 9};
  config.components.prescriptions->emit_cost_placeholder = true;
  study_config::ProxyConfig proxy;
  proxy.enabled = true;
  proxy.lmdb_weights = {1.0, 0.5, 0.01};
  config.components.proxy = proxy;
  auto with_proxy = cbi::run_prescriptions_step(config, out, nullptr, nullptr);
  ASSERT_TRUE(with_proxy) << with_proxy.error().to_string();
  // File names use the level as requested, not the clamped one, so 0 and 9 keep their own names.
  // The repeated level 3 is listed twice, matching the configured list entry by entry.
  EXPECT_EQ(with_proxy->summary->written_files,
            (std::vector<string>{"lmdb_usage.arrow", "lmdb_atc_level3.arrow", "lmdb_atc_level3.arrow",
                                 "lmdb_atc_level0.arrow", "lmdb_atc_level9.arrow", "lmdb_cost_placeholder.arrow"}));
  // Levels 0 and 9 are expected directly in the output folder, while the level 3 table read above
  // lies in its "core" folder.
  EXPECT_TRUE(std::filesystem::exists(out / "lmdb_atc_level0.arrow"));
  EXPECT_TRUE(std::filesystem::exists(out / "lmdb_atc_level9.arrow"));
  const auto rows = cohort_builder_domain::component_panel_rows(with_proxy->panel_rows);
  // The 6 measure rows are followed by an index and a cost row for each of the two person-years,
  // this time grouped by person.
  ASSERT_EQ(rows.size(), 10u);
  // 0.01 * 60 + (1.0 * 3 + 2 * 0.5) = 0.6 + 4.0 = 4.6. Index and cost carry the same value.
  EXPECT_EQ(rows[6], (cohort_builder_domain::ComponentPanelRow{"0101010001", 2019, "proxy_lmdb", "proxy_index", 4.6}));
  EXPECT_EQ(rows[7], (cohort_builder_domain::ComponentPanelRow{"0101010001", 2019, "proxy_lmdb", "proxy_cost", 4.6}));
  EXPECT_EQ(rows[8].value, 1.0);  // B: one dispensing, no ATC text
  auto placeholder = cbi::read_arrow_ipc_batches(out / "supplemental" / "lmdb_cost_placeholder.arrow");
  ASSERT_TRUE(placeholder) << placeholder.error();
  auto ph = placeholder->read_batch(0);
  ASSERT_TRUE(ph);
  // The placeholder has a row for each person-year, but its cost is null rather than 0, so it
  // cannot be mistaken for an actual amount.
  EXPECT_EQ(ph->num_rows, 2);
  EXPECT_FALSE(cbi::arrow_get_f64(*ph, cbi::batch_column_index(*placeholder, "cost"), 0));

  config.components.proxy->include_raw_metrics = true;
  auto raw = cbi::run_prescriptions_step(config, out, nullptr, nullptr);
  ASSERT_TRUE(raw);
  const auto raw_rows = cohort_builder_domain::component_panel_rows(raw->panel_rows);
  // The raw metric adds one row per person-year, 10 + 2 = 12. These go in at 6 and 7, ahead of the
  // proxy rows, and a person without codes gets 0.0 rather than no row.
  ASSERT_EQ(raw_rows.size(), 12u);
  EXPECT_EQ(raw_rows[6], (cohort_builder_domain::ComponentPanelRow{"0101010001", 2019, "lmdb", "atc_distinct", 2.0}));
  EXPECT_EQ(raw_rows[7], (cohort_builder_domain::ComponentPanelRow{"0101010002", 2019, "lmdb", "atc_distinct", 0.0}));

  // Raw metrics are still switched on in the config, yet the disabled proxy suppresses them as
  // well, which leaves the 6 plain rows.
  config.components.proxy->enabled = false;
  auto disabled = cbi::run_prescriptions_step(config, out, nullptr, nullptr);
  ASSERT_TRUE(disabled);
  EXPECT_EQ(disabled->panel_rows.size(), 6u);
}

TEST(LmdbStep, NothingToDoAndAFailedWrite) {
  auto dir = ingest_test::scratch("lmdb_step_edges");
  ingest_test::write_text(dir / "LMDB2019.csv", "PNR,EKSD\nA,2019-01-01\n");
  // A source path of blanks means there is nothing to read: the step succeeds without a summary,
  // just as when the prescriptions section is absent.
  auto config = lmdb_config("   ", true);
  auto blank = cbi::run_prescriptions_step(config, dir / "out", nullptr, nullptr);
  ASSERT_TRUE(blank);
  EXPECT_FALSE(blank->summary);
  config.components.prescriptions.reset();
  EXPECT_FALSE(cbi::run_prescriptions_step(config, dir / "out", nullptr, nullptr)->summary);

  // No usage row left: the tables are written without rows and listed.
  cbi::PersonIdSet nobody;
  // The empty person set removes every record. The step still has a summary, so "ran and found
  // nothing" stays distinct from "did not run".
  auto filtered = cbi::run_prescriptions_step(lmdb_config(dir / "LMDB*.csv", true, {2}), dir / "out", &nobody, nullptr);
  ASSERT_TRUE(filtered);
  ASSERT_TRUE(filtered->summary);
  EXPECT_EQ(filtered->summary->written_files, (std::vector<string>{"lmdb_usage.arrow", "lmdb_atc_level2.arrow"}));
  EXPECT_EQ(filtered->summary->person_years, 0u);
  EXPECT_TRUE(filtered->panel_rows.empty());
  EXPECT_TRUE(std::filesystem::exists(dir / "out" / "core" / "lmdb_atc_level2.arrow"));
  // Likewise when the path list names no file at all.
  auto no_file =
      cbi::run_prescriptions_step(lmdb_config(dir / "NONE*.csv", true, {2}), dir / "out_none", nullptr, nullptr);
  ASSERT_TRUE(no_file && no_file->summary);
  EXPECT_EQ(no_file->summary->written_files, (std::vector<string>{"lmdb_usage.arrow", "lmdb_atc_level2.arrow"}));
  // Clears the tables of the filtered run. Otherwise its lmdb_usage.arrow would satisfy the last
  // check below even if the failing run had written none.
  std::filesystem::remove_all(dir / "out");

  // A level file that cannot be written: the usage table stays, the step fails.
  std::filesystem::create_directories(dir / "out" / "core" / "lmdb_atc_level3.arrow" / "x");
  // The level table's path is taken by a directory that is not empty, so no file can be put in its
  // place. The failure must come back as an Io error that names this path.
  auto failed = cbi::run_prescriptions_step(lmdb_config(dir / "LMDB*.csv", true, {3}), dir / "out", nullptr, nullptr);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), study_config::RegisterLoadError::Kind::Io);
  EXPECT_TRUE(failed.error().to_string().starts_with("failed to write " +
                                                     (dir / "out" / "core" / "lmdb_atc_level3.arrow").string() + ": "))
      << failed.error().to_string();
  // The usage table is written before the level tables and is not rolled back when a later one
  // fails, so a failed step can leave some output behind.
  EXPECT_TRUE(std::filesystem::exists(dir / "out" / "core" / "lmdb_usage.arrow"));
}
