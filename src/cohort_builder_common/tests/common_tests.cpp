/*
 * Exercises the shared helpers of the cohort builder: progress spans, date and path utilities, the
 * identifier and digest sets, the parallel file reader and the prefaulting of memory. The span
 * tests install a silent dispatcher for their own scope, so they depend on the filter text they
 * pass and print nothing. The reader tests shape thread timing with sleeps and atomic flags, then
 * check results that must hold for whatever order the tasks finish in. One of them sets the
 * process-wide stop signal and has to put it back.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "cohort_builder_common/parallel_files.hpp"
#include "cohort_builder_common/parallel_memory.hpp"
#include "cohort_builder_common/trace.hpp"
#include "cohort_builder_common/utils.hpp"
#include "platform/interrupt/interrupt.hpp"
#include "support/scratch.hpp"

namespace cbc = cohort_builder_common;
namespace lg = platform::logging;
using namespace std::chrono;

namespace {

class NullOutput final : public lg::Output {
 public:
  void write(std::string_view) override {}
};

// Builds a dispatcher that discards both its lines and its indicators. The parsed filter is
// dereferenced unchecked, so `directives` must be valid filter text.
std::shared_ptr<lg::Dispatcher> dispatcher(std::string_view directives, bool progress) {
  lg::DispatcherOptions o;
  o.ansi = false;
  o.progress = progress;
  o.lines = std::make_shared<NullOutput>();
  o.indicators = std::make_shared<NullOutput>();
  o.no_ticker = true;
  return std::make_shared<lg::Dispatcher>(*lg::Filter::parse(directives), o);
}

std::filesystem::path scratch(const std::string& name) { return scratch_dir(name); }

}  // namespace

TEST(StepSpan, DisabledWhenInfoSpansAreFilteredOut) {
  lg::ScopedDefault scoped(dispatcher("warn", true));
  auto span = cbc::step_span("lpr_cache");
  EXPECT_FALSE(span.is_enabled());
  // Progress is switched on in the dispatcher, so it is the "warn" filter alone that disables the
  // span; advancing it must then be harmless and leave the position at 0.
  cbc::advance_step_progress(span, 5);
  EXPECT_EQ(span.progress_position(), 0u);
}

TEST(StepSpan, ProgressCountsUnitsFromManyThreads) {
  lg::ScopedDefault scoped(dispatcher("info", true));
  auto span = cbc::step_span("lpr_cache");
  ASSERT_TRUE(span.is_enabled());
  for (int i = 0; i < 3; ++i) cbc::advance_step_progress(span, 1);
  EXPECT_EQ(span.progress_position(), 3u);
  EXPECT_EQ(span.progress_message(), "lpr_cache");
  // No total was given, so the span has no length, unlike the one below.
  EXPECT_FALSE(span.progress_length().has_value());

  // Four threads add 1000 units each, so a lost update would show as a position below 4000. The
  // length stays 4, which also shows that the position is not capped at the total.
  auto bef = cbc::step_span("bef_snapshots", 4);
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t)
    workers.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) cbc::advance_step_progress(bef, 1);
    });
  for (auto& w : workers) w.join();
  EXPECT_EQ(bef.progress_position(), 4000u);
  EXPECT_EQ(bef.progress_length(), 4u);
}

TEST(StepSpan, TargetFilterApplies) {
  // A directive for the span's own target admits it even when the default level does not.
  lg::ScopedDefault scoped(dispatcher("warn,cohort_builder_common::trace=info", false));
  EXPECT_TRUE(cbc::step_span("population").is_enabled());
}

TEST(Utils, DateFromUnixDays) {
  EXPECT_EQ(cbc::date_from_unix_days(0), year_month_day(1970y, January, 1d));
  EXPECT_EQ(cbc::date_from_unix_days(-1), year_month_day(1969y, December, 31d));
  // 54 years of 365 days are 19710 days, and the 13 leap days from 1972 to 2020 bring the sum to
  // 19723.
  EXPECT_EQ(cbc::date_from_unix_days(19723), year_month_day(2024y, January, 1d));
}

TEST(Utils, KnownArtifactPaths) {
  struct Case {
    std::string_view name;
    std::string_view relative;
  };
  // The first four names are known and get their folder. The rest pass through: a different letter
  // case or an unknown name gets no folder, and a name that already has one keeps it, with
  // backslashes turned into slashes.
  for (const Case& c : std::vector<Case>{
           {"population_qc.csv", "diagnostics/population_qc.csv"},
           {"relations_index.csv", "core/relations_index.csv"},
           {"akm_background.csv", "optional/akm_background.csv"},
           {"background_covariates.csv", "core/background_covariates.csv"},
           {"Population_qc.csv", "Population_qc.csv"},
           {"report.md", "report.md"},
           {"diagnostics\\qc\\population_qc.csv", "diagnostics/qc/population_qc.csv"},
           {"x/population_qc.csv", "x/population_qc.csv"},
       }) {
    EXPECT_EQ(cbc::known_artifact_relative_path(c.name), c.relative) << c.name;
  }
  EXPECT_EQ(cbc::known_artifact_output_path("/out", "population_qc.csv"),
            std::filesystem::path("/out/diagnostics/population_qc.csv"));
  auto qc = cbc::find_known_artifact("population_qc.csv");
  ASSERT_TRUE(qc);
  EXPECT_EQ(qc->producer, "population");
  ASSERT_EQ(qc->consumers.size(), 2u);
  EXPECT_EQ(qc->consumers[1], "study_qa");
  EXPECT_FALSE(cbc::find_known_artifact("cohort_base.arrow"));
}

TEST(Utils, CreateParentDirs) {
  auto dir = scratch("parents");
  auto file = dir / "out" / "core" / "x.arrow";
  ASSERT_TRUE(cbc::create_parent_dirs(file));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "out" / "core"));
  EXPECT_TRUE(cbc::create_parent_dirs(file));  // existing: no failure
  // A bare file name has no parent folder to create, which counts as success.
  EXPECT_TRUE(cbc::create_parent_dirs("x.arrow"));
  // A file standing where a folder must go is the system's failure.
  std::filesystem::create_directories(dir / "blocked");
  {
    std::FILE* f = std::fopen((dir / "blocked" / "f").c_str(), "w");
    std::fclose(f);
  }
  EXPECT_FALSE(cbc::create_parent_dirs(dir / "blocked" / "f" / "x.csv"));
}

// Lookups neither trim nor fold case, so callers have to normalise an identifier before they ask.
TEST(Utils, PersonIdSetFindsViewsExactly) {
  cbc::PersonIdSet set{"123", "abc"};
  EXPECT_TRUE(set.contains(std::string_view("123")));
  EXPECT_FALSE(set.contains(std::string_view(" 123")));
  EXPECT_FALSE(set.contains(std::string_view("ABC")));
}

TEST(Utils, PersonIdSetNumbersIdentifiersInInsertionOrder) {
  cbc::PersonIdSet set;
  // Lookups on a set that has never held anything must answer "absent" too.
  EXPECT_TRUE(set.empty());
  EXPECT_FALSE(set.contains(""));
  EXPECT_EQ(set.index_of("x"), cbc::PersonIdSet::npos);
  // Enough identifiers to grow the table several times; views taken early must stay valid.
  std::vector<std::string> ids;
  // Multiples of 7919 padded to ten digits are all distinct, and none of them is "0000000001",
  // which is looked up below as an absent identifier.
  for (int i = 0; i < 50000; ++i) ids.push_back(fmt::format("{:010}", 7919LL * i));
  ids.push_back("");
  ids.push_back(std::string(70000, 'L'));  // longer than a storage block
  const std::string_view first = *set.insert(ids[0]).first;
  // Inserts ids[0] a second time; the set must keep it at index 0 and not count it again, or the
  // size and each later index would be off by one.
  for (const std::string& id : ids) set.insert(id);
  EXPECT_EQ(set.size(), ids.size());
  EXPECT_FALSE(set.insert(ids[123]).second);
  EXPECT_EQ(set.size(), ids.size());
  EXPECT_EQ(first, ids[0]);
  for (std::uint32_t i = 0; i < ids.size(); ++i) {
    ASSERT_EQ(set.index_of(ids[i]), i);
    ASSERT_EQ(set.id(i), ids[i]);
  }
  EXPECT_TRUE(std::equal(set.begin(), set.end(), ids.begin(), ids.end()));
  EXPECT_EQ(*set.find(ids[42]), ids[42]);
  EXPECT_EQ(set.find("0000000001"), set.end());
  EXPECT_EQ(set.count(""), 1u);

  // Equality ignores the order; a copy and a merge keep their own storage and order.
  cbc::PersonIdSet forward{"a", "b", "c"};
  cbc::PersonIdSet backward{"c", "b", "a"};
  EXPECT_EQ(forward, backward);
  EXPECT_NE(forward, (cbc::PersonIdSet{"a", "b"}));
  // Same size but one different member, so comparing sizes alone would not pass.
  EXPECT_NE(forward, (cbc::PersonIdSet{"a", "b", "d"}));
  cbc::PersonIdSet merged = forward;
  merged.merge(cbc::PersonIdSet{"d", "a", "e"});
  // "a" is already there and keeps its place; "d" and "e" are appended in the order of the merged
  // set.
  EXPECT_EQ(std::vector<std::string_view>(merged.begin(), merged.end()),
            (std::vector<std::string_view>{"a", "b", "c", "d", "e"}));
  // Clearing the source of the copy must not touch `merged`, which still holds its five
  // identifiers.
  forward.clear();
  EXPECT_TRUE(forward.empty());
  EXPECT_EQ(merged.size(), 5u);

  // Lookups from many threads at once.
  std::atomic<std::size_t> found{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      // Thread t takes the indices t, t + 4, t + 8 and so on, so the four threads cover each
      // identifier exactly once and the hits add up to ids.size().
      for (std::size_t i = static_cast<std::size_t>(t); i < ids.size(); i += 4) found += set.contains(ids[i]) ? 1 : 0;
    });
  }
  for (auto& r : readers) r.join();
  EXPECT_EQ(found.load(), ids.size());
}

TEST(Utils, TextDigestsKnowEveryTextAddedAndMerged) {
  cbc::TextDigests left_out;
  EXPECT_FALSE(left_out.contains("x"));
  cbc::TextDigests other;
  // Even numbers go to one collection and odd ones to the other, so half of the lookups below
  // succeed only if the merge carried its texts over.
  for (int i = 0; i < 20000; ++i) (i % 2 == 0 ? left_out : other).add(fmt::format("2015{:08}001", i));
  left_out.add("2015000000000001");  // twice: kept once
  left_out.add("2015000000000001");
  left_out.merge(std::move(other));
  EXPECT_TRUE(other.empty());
  left_out.seal();
  // The loop's 20000 texts have 15 characters and the extra one has 16, so it equals none of them;
  // added twice but kept once, it makes 20001.
  EXPECT_EQ(left_out.size(), 20001u);
  for (int i = 0; i < 20000; ++i) ASSERT_TRUE(left_out.contains(fmt::format("2015{:08}001", i))) << i;
  EXPECT_TRUE(left_out.contains("2015000000000001"));
  // Texts compared exactly, as the keys of the rows that link to them.
  EXPECT_FALSE(left_out.contains("201500000000001 "));
  EXPECT_FALSE(left_out.contains("2015000000020000001"));
  EXPECT_FALSE(left_out.contains(""));
}

TEST(ParallelFiles, ResultsFollowTheFileOrder) {
  std::vector<int> files(200);
  for (int i = 0; i < 200; ++i) files[i] = i;
  auto got =
      cbc::read_files_in_parallel(std::span<const int>(files), [](int f) -> std::expected<std::string, std::string> {
        // Every seventh file is slow, so files after it tend to finish first; the output order has
        // to come from the file index and not from completion.
        if (f % 7 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
        return std::to_string(f);
      });
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ((*got)[i], std::to_string(i));

  // An empty list is a success with an empty result, not an error.
  auto none =
      cbc::read_files_in_parallel(std::span<const int>(), [](int) -> std::expected<int, std::string> { return 1; });
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(ParallelFiles, FailureStopsFurtherFilesAndIsTheResult) {
  std::vector<int> files(5000);
  for (int i = 0; i < 5000; ++i) files[i] = i;
  std::atomic<int> started{0};
  auto got = cbc::read_files_in_parallel(std::span<const int>(files), [&](int f) -> std::expected<int, std::string> {
    started.fetch_add(1);
    if (f == 3) return std::unexpected(std::string("bad file 3"));
    // The pause keeps tasks long enough for the failure of file 3 to be seen while many files are
    // still waiting; without it the list could be nearly used up by then.
    std::this_thread::sleep_for(std::chrono::microseconds(50));
    return f;
  });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "bad file 3");
  // Tasks already running when file 3 fails are allowed to finish, so the exact number started
  // varies; the test asks only that some file was skipped.
  EXPECT_LT(started.load(), 5000);
}

TEST(ParallelFiles, ALaterFailureNeverHidesAnEarlierOne) {
  // File 10 is reached late (the files before it are slow) while file 180 fails at once: a
  // sequential read would stop at file 10, so file 10's failure is the result.
  std::vector<int> files(200);
  for (int i = 0; i < 200; ++i) files[i] = i;
  // Thread timing differs from run to run, so the same race is tried three times.
  for (int round = 0; round < 3; ++round) {
    // The error type here is int, which cannot express an interruption, so the reader's stop
    // signal check is compiled out for this call.
    auto got = cbc::read_files_in_parallel(std::span<const int>(files), [&](int f) -> std::expected<int, int> {
      if (f == 10 || f == 180) return std::unexpected(f);
      if (f < 10) std::this_thread::sleep_for(std::chrono::milliseconds(3));
      return f;
    });
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), 10);
  }
}

TEST(ParallelFiles, EarliestFailingFileIsReported) {
  // File 0 is running when file 1 fails; file 0 then fails too: file 0's failure is the result.
  std::vector<int> files{0, 1};
  std::atomic<bool> zero_started{false};
  std::atomic<bool> one_failed{false};
  // Gives up after 1000 sleeps of 1 ms, about a second, so the test cannot hang when the pool has
  // a single worker and the other file never gets to run.
  const auto wait_for = [](const std::atomic<bool>& flag) {
    for (int i = 0; i < 1000 && !flag; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return flag.load();
  };
  auto got = cbc::read_files_in_parallel(std::span<const int>(files), [&](int f) -> std::expected<int, int> {
    if (f == 1) {
      if (!wait_for(zero_started)) return 1;  // one worker only: nothing runs beside file 0
      one_failed = true;
      return std::unexpected(1);
    }
    zero_started = true;
    // The outcome of the wait is ignored: file 0 fails either way, so the expected error is 0 even
    // if file 1 never failed.
    wait_for(one_failed);
    return std::unexpected(0);
  });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), 0);
}

TEST(ParallelFiles, AStopSignalStartsNoFurtherFile) {
  std::vector<int> files(50);
  for (int i = 0; i < 50; ++i) files[i] = i;
  std::atomic<int> started{0};
  // Set before the read begins, so the check ahead of each file turns it into a failure and the
  // reading function is not called at all.
  platform::interrupt::set_interrupt_signal(SIGTERM);
  auto got = cbc::read_files_in_parallel(std::span<const int>(files), [&](int f) -> std::expected<int, std::string> {
    started.fetch_add(1);
    return f;
  });
  // The signal is process-wide and is cleared before the assertions: a failing ASSERT leaves the
  // test at once, and the tests after it would then see a stop signal.
  platform::interrupt::set_interrupt_signal(0);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "interrupted by signal 15");
  EXPECT_EQ(started.load(), 0);
}

TEST(ParallelMemory, PrefaultingKeepsWhatTheMemoryHolds) {
  // Large enough for the pool to take part; the elements already there must stay as they are.
  std::vector<std::uint64_t> v(1000, 7);
  // 4 Mi elements of 8 bytes are 32 MiB, above the 8 MiB below which prefaulting does nothing. The
  // unused room starts 8000 bytes into the buffer, right behind the live elements.
  cbc::reserve_prefaulted(v, std::size_t{4} << 20);
  ASSERT_GE(v.capacity(), std::size_t{4} << 20);
  EXPECT_EQ(v.size(), 1000u);
  EXPECT_EQ(std::count(v.begin(), v.end(), 7u), 1000);
  // Stays within the reserved capacity, so nothing is reallocated and the new elements land in the
  // prefaulted memory.
  v.resize(std::size_t{4} << 20, 3);
  EXPECT_EQ(v.back(), 3u);

  std::vector<std::uint8_t> bytes(std::size_t{16} << 20);
  // A step of 4093 bytes is just under a 4096-byte page, so each such page gets at least one
  // marker, at an offset that shifts from page to page.
  for (std::size_t i = 0; i < bytes.size(); i += 4093) bytes[i] = static_cast<std::uint8_t>(i % 251);
  // The odd start address makes the range begin inside a page, which exercises the rounding to
  // whole pages.
  cbc::prefault_for_writing(bytes.data() + 1, bytes.size() - 1);
  for (std::size_t i = 0; i < bytes.size(); i += 4093) ASSERT_EQ(bytes[i], i % 251) << i;
  // A null pointer with no bytes must return without touching memory.
  cbc::prefault_for_writing(nullptr, 0);
}
