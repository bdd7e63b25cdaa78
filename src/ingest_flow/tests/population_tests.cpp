// The population step: universe selection, the universe, the relation index, the QC rows and
// the step around them on small SAS7BDAT tables.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cohort_builder_ingest/tests/fixtures.hpp"
#include "ingest_flow/pipeline_loader.hpp"
#include "ingest_flow/population/population_step.hpp"
#include "ingest_flow/population/population_universe.hpp"
#include "study_config/resolved_config.hpp"
#include "support/scratch.hpp"
#include "test_log.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ingest_flow;
using cohort_builder_ingest::PopulationKind;
using cohort_builder_ingest::RelationKind;
using ingest_test::SasCol;
using ingest_test::SasRow;
using ingest_test::write_sas;
using P = PopulationKind;

// Leaving out the code gives a record without a register code; the QC tests rely on this for rows
// that count under their relation kind but under no register.
RelationRecord rel(std::string a, std::string b, RelationKind kind, std::optional<std::int32_t> code = std::nullopt) {
  return RelationRecord{std::move(a), std::move(b), kind, code};
}

// Labels and mode are two ways to name the same populations. The mode is consulted only when the
// label list has no entries at all: a list holding just blank strings still selects nothing
// instead of falling back to Population1.
TEST(UniverseSelection, LabelsDecideBeforeTheMode) {
  struct Case {
    std::vector<std::string> labels;
    std::optional<std::string> mode;
    UniverseSelection expected;
  };
  // Labels are trimmed and matched without regard to case, so "Pop2", "  population4 " and "pop2"
  // give Population2 and Population4 once each. Unknown labels are trimmed too but keep their
  // case, so "foo", "Foo" and " foo" are reported as foo and Foo. "all" is a mode, not a label. An
  // unrecognised mode behaves like a missing one and selects Population1, while "none" and
  // "Custom" select nothing. The final flag is true only in the row that gives both labels and a
  // mode.
  const std::vector<Case> cases = {
      {{"Pop2", "  population4 ", "pop2"}, "all", {{P::Population2, P::Population4}, {}, true}},
      {{"Pop2"}, std::nullopt, {{P::Population2}, {}, false}},
      {{"all"}, std::nullopt, {{}, {"all"}, false}},
      {{"pop1", "foo", "Foo", " foo"}, std::nullopt, {{P::Population1}, {"foo", "Foo"}, false}},
      {{"", "   "}, std::nullopt, {{}, {}, false}},
      {{}, "UNION", {{P::Population1, P::Population2, P::Population3, P::Population4}, {}, false}},
      {{}, " all ", {{P::Population1, P::Population2, P::Population3, P::Population4}, {}, false}},
      {{}, "none", {{}, {}, false}},
      {{}, "Custom", {{}, {}, false}},
      {{}, "pop3", {{P::Population3}, {}, false}},
      {{}, "population4", {{P::Population4}, {}, false}},
      {{}, "everything", {{P::Population1}, {}, false}},
      {{}, "", {{P::Population1}, {}, false}},
      {{}, std::nullopt, {{P::Population1}, {}, false}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_universe_populations(c.labels, c.mode), c.expected)
        << (c.labels.empty() ? "mode " + c.mode.value_or("(none)") : c.labels[0]);
  }
}

// The result has three states that callers must keep apart: absent, present but empty, and filled.
TEST(PopulationUniverse, AbsentEmptyOrTheSelectedPersons) {
  std::vector<PopulationSource> sources(2);
  sources[0].kind = P::Population1;
  sources[0].persons = {"A", "B"};
  sources[1].kind = P::Population2;
  sources[1].persons = {"B", "M"};
  // The second record probes id handling: a blank id must not become a person, while "X " must
  // come through with its trailing space.
  const std::vector<RelationTable> relations = {
      {"relationstabel_pop2", {rel("A", "M", RelationKind::Mother), rel("X ", "  ", RelationKind::Sibling)}}};
  const std::vector<P> p1 = {P::Population1};
  const std::vector<P> none;

  // No sources means no universe, even though a population is selected and relation ids are
  // requested.
  EXPECT_FALSE(build_population_universe({}, p1, relations, true));
  EXPECT_FALSE(build_population_universe(sources, none, relations, true));  // relation ids not added either
  EXPECT_EQ(build_population_universe(sources, p1, relations, false), (PersonIdSet{"A", "B"}));
  // Selecting a population that has no source gives a present, empty set, unlike an empty
  // selection, which gives no universe.
  EXPECT_EQ(build_population_universe(sources, std::vector<P>{P::Population3}, relations, false), PersonIdSet{});
  EXPECT_EQ(build_population_universe(sources, std::vector<P>{P::Population2, P::Population1}, relations, false),
            (PersonIdSet{"A", "B", "M"}));
  // Relation ids come from both ends of each record. A and B from Population1, then A, M and "X "
  // from the relations, make four distinct ids.
  EXPECT_EQ(build_population_universe(sources, p1, relations, true), (PersonIdSet{"A", "B", "M", "X "}));
}

// Each relation row counts once for each of its two ends, across all tables. X has two mother
// rows, one father row and one partner row as the second id, hence 4; the parents M1, M2 and F
// count one row each but gain no parent themselves.
TEST(RelationsIndex, ParentsSiblingGroupsAndCounts) {
  const std::vector<RelationTable> relations = {
      {"relationstabel_pop2",
       {rel("X", "M2", RelationKind::Mother), rel("X", "M1", RelationKind::Mother), rel("X", "F", RelationKind::Father),
        rel("A", "B", RelationKind::Sibling), rel("C", "B", RelationKind::Sibling),
        rel("A", "B", RelationKind::Sibling), rel("S", "S", RelationKind::Sibling),
        rel("10", "9", RelationKind::Unknown)}},
      {"relationstabel_pop4", {rel("2", "X", RelationKind::Partner)}}};
  using Row = RelationsIndexRow;
  // Sibling links are transitive: A-B and C-B put A, B and C in one group although no row links A
  // to C. Each then has a sibling count of 2, the other members. The repeated A-B row raises the
  // relation row counts of A and B but not their sibling counts.
  const std::string g = "sibgrp_A";
  // Rows are ordered by id as text, so "10" comes before "2" and "9". For X the expected mother is
  // M1, although the M2 row is listed first.
  const std::vector<Row> expected = {
      {"10", {}, {}, {}, 0, 1},   {"2", {}, {}, {}, 0, 1}, {"9", {}, {}, {}, 0, 1}, {"A", {}, {}, g, 2, 2},
      {"B", {}, {}, g, 2, 3},     {"C", {}, {}, g, 2, 1},  {"F", {}, {}, {}, 0, 1}, {"M1", {}, {}, {}, 0, 1},
      {"M2", {}, {}, {}, 0, 1},   {"S", {}, {}, {}, 0, 2},  // linked only to itself: no group, the row counted twice
      {"X", "M1", "F", {}, 0, 4},
  };
  EXPECT_EQ(build_relations_index(relations), expected);
  EXPECT_TRUE(build_relations_index({}).empty());
}

// Rows come in a fixed order: population tables, then for each relation table a summary, its kinds
// and its register codes. Cells that do not apply to a row stay empty rather than zero.
TEST(PopulationQcRows, TablesThenRelationSummariesKindsAndRegisters) {
  std::vector<PopulationSource> sources(1);
  sources[0].kind = P::Population3;
  sources[0].persons = {"A", "B", "C"};
  sources[0].total_rows = 10;
  sources[0].missing_rows = 2;
  // The records are deliberately out of output order, with Sibling before Father and code 7 before
  // 3. Unique persons are counted over both id columns: A, B, M and F give 4. The last record has
  // no code, so the register rows add up to 3 while the kind rows add up to 4.
  const std::vector<RelationTable> relations = {
      {"relationstabel_pop2",
       {rel("A", "M", RelationKind::Sibling, 7), rel("A", "F", RelationKind::Father, 3),
        rel("B", "M", RelationKind::Mother, 7), rel("B", "F", RelationKind::Father)}}};
  using Row = PopulationQcRow;
  // Duplicates are total rows less unique persons, 10 - 3 = 7, so rows with a missing id are part
  // of that number.
  const std::vector<Row> expected = {
      {"Population3", 10, 3, 2, 7, {}, {}, {}, {}},
      {"relationstabel_pop2", 4, 4, {}, {}, {}, {}, {}, {}},
      {"relationstabel_pop2", 4, 4, {}, {}, "Father", 2, {}, {}},
      {"relationstabel_pop2", 4, 4, {}, {}, "Mother", 1, {}, {}},
      {"relationstabel_pop2", 4, 4, {}, {}, "Sibling", 1, {}, {}},
      {"relationstabel_pop2", 4, 4, {}, {}, {}, {}, 3, 1},
      {"relationstabel_pop2", 4, 4, {}, {}, {}, {}, 7, 2},
  };
  EXPECT_EQ(build_population_qc_rows(sources, relations), expected);
}

// ---- the step on files -------------------------------------------------------------------------

class PopulationStep : public ::testing::Test {
 protected:
  // Each test gets a folder named after itself, so the tests do not share files. The out path is
  // only named here, which lets a test check that a step run created nothing.
  void SetUp() override {
    dir = scratch_dir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    out = dir / "out";
    const std::vector<SasCol> person = {{"PNR", true, 12}};
    // Population1 is spread over two files, with B in both and one blank id: 5 rows, 3 unique
    // persons, 1 missing.
    ASSERT_TRUE(
        write_sas(dir / "pop1_a.sas7bdat", person, {{std::string("A")}, {std::string("B")}, {std::string(" ")}}));
    ASSERT_TRUE(write_sas(dir / "pop1_b.sas7bdat", person, {{std::string("B")}, {std::string("C")}}));
    ASSERT_TRUE(write_sas(dir / "pop2.sas7bdat", person, {{std::string("M")}, {std::string("A")}}));
    // Columns given only a name hold numbers here. The results further down show type 1 read as
    // Mother and type 3 as Sibling.
    const std::vector<SasCol> pop2_rel = {
        {"CPR_POP1", true, 12}, {"CPR_POP2", true, 12}, {"SLAEGT_TYPE"}, {"REGISTER"}};
    // The sibling row has a missing register value, so it appears in the kind counts but not in
    // the register counts.
    ASSERT_TRUE(write_sas(dir / "rel2.sas7bdat", pop2_rel,
                          {{std::string("A"), std::string("M"), 1.0, 5.0},
                           {std::string("B"), std::string("M"), 1.0, 5.0},
                           {std::string("A"), std::string("B"), 3.0, ingest_test::Missing{}}}));
    // The only row lacks its first person id, which leaves a relation table that reads without
    // error but yields no relations.
    ASSERT_TRUE(write_sas(dir / "rel2_blank.sas7bdat", pop2_rel, {{std::string(" "), std::string("M"), 1.0, 5.0}}));
    write_text(dir / "stats.csv", "year,population,count,source\n2020,pop1,3,x\n");
  }

  // The working baseline from which each test changes one or two settings. The population section
  // is optional and has to be created first; without it the step does nothing.
  PipelineConfig config() const {
    PipelineConfig c;
    c.population_files.emplace();
    c.population_files->population1 = (dir / "pop1_*.sas7bdat").string();
    c.population_files->population2 = (dir / "pop2.sas7bdat").string();
    c.population_files->relation_pop2 = (dir / "rel2.sas7bdat").string();
    c.population_files->public_stats_csv = (dir / "stats.csv").string();
    return c;
  }

  fs::path dir, out;
};

TEST_F(PopulationStep, WritesItsTablesAndBuildsTheUniverse) {
  ingest_flow_testing::CapturedLog log;
  // The result has two layers: the outer one tells success from failure, the inner one tells
  // whether the step was active. Both are asserted before the contents are used.
  auto result = run_population_step(config(), out);
  ASSERT_TRUE(result) << result.error().to_string();
  ASSERT_TRUE(*result);
  // With no universe settings only Population1 counts, over both its files. M, known from
  // Population2 and the relation table, stays out.
  EXPECT_EQ((*result)->universe, (PersonIdSet{"A", "B", "C"}));
  EXPECT_EQ((*result)->outputs, (std::vector<std::string>{"population_qc.csv", "relations_index.csv"}));
  EXPECT_EQ((*result)->tables, (std::vector<PopulationTableSummary>{{"Population1", 5, 3}, {"Population2", 2, 2}}));
  // For Population1 the 2 duplicates are 5 - 3: the second B and the blank row, which is also
  // counted as missing. The relation table has three rows and the three persons A, B and M.
  EXPECT_EQ(read_text(out / "diagnostics/population_qc.csv"),
            "source,total_rows,unique_persons,missing_persons,duplicate_persons,relation_type,relation_rows,"
            "register_code,register_rows\n"
            "Population1,5,3,1,2,,,,\n"
            "Population2,2,2,0,0,,,,\n"
            "relationstabel_pop2,3,3,,,,,,\n"
            "relationstabel_pop2,3,3,,,Mother,2,,\n"
            "relationstabel_pop2,3,3,,,Sibling,1,,\n"
            "relationstabel_pop2,3,3,,,,,5,2\n");
  // M is the second id of both mother rows, so it has an index row with count 2 but no parents and
  // no siblings. A and B each appear in one mother row and the sibling row.
  EXPECT_EQ(read_text(out / "core/relations_index.csv"),
            "person_id,mother_id,father_id,sibling_group_id,sibling_count,relation_rows\n"
            "A,M,,sibgrp_A,1,2\n"
            "B,M,,sibgrp_A,1,2\n"
            "M,,,,0,2\n");
  EXPECT_NE(log.text().find(" INFO Population files resolved kind=Population1 files=2"), std::string::npos)
      << log.text();
  EXPECT_NE(log.text().find(" INFO Reading relation table file file=" + (dir / "rel2.sas7bdat").string() +
                            " kind=Population2"),
            std::string::npos);
}

// Both ways of being inactive are a success without a value. They differ in the log: a missing
// section is silent, a disabled source leaves one line.
TEST_F(PopulationStep, InactiveWithoutSectionOrWhenDisabled) {
  ingest_flow_testing::CapturedLog log;
  PipelineConfig none;
  auto absent = run_population_step(none, out);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
  // This has to be checked before the second run, because the same capture collects the output of
  // both.
  EXPECT_TRUE(log.text().empty());

  auto disabled_config = config();
  disabled_config.population_files->base_source = study_config::PopulationBaseSource::Disabled;
  auto disabled = run_population_step(disabled_config, out);
  ASSERT_TRUE(disabled);
  EXPECT_FALSE(*disabled);
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{" INFO Population base source disabled; skipping population artifact generation"});
  EXPECT_FALSE(fs::exists(out));
}

// Failures fall on two sides of the table writing. Configuration and table reading errors leave no
// output, while missing reference counts and unknown labels are reported after both tables are on
// disk.
TEST_F(PopulationStep, FailuresNameTheirKeyOrReader) {
  struct Case {
    std::string what;
    std::function<void(PipelineConfig&)> change;
    std::string error;
    bool tables_written;
  };
  const std::string missing = (dir / "nothing_*.sas7bdat").string();
  // In the first case the relation table stays configured, yet the step still fails: relation
  // tables alone do not replace a population table, and a path of blanks counts as not configured.
  const std::vector<Case> cases = {
      {"only blanks",
       [](PipelineConfig& c) {
         c.population_files->population1 = "   ";
         c.population_files->population2.reset();
       },
       "invalid config for population_files: base_source is `population_files` but no population table paths are "
       "configured",
       false},
      {"no file", [&](PipelineConfig& c) { c.population_files->population3 = missing; },
       "invalid path for population_files.population3: pattern resolved no files: " + missing, false},
      {"blank relation key", [](PipelineConfig& c) { c.population_files->relation_pop2 = ""; },
       "invalid path for population_files.relation_pop2: pattern resolved no files: ", false},
      {"unreadable table", [&](PipelineConfig& c) { c.population_files->population2 = (dir / "stats.csv").string(); },
       "", false},
      {"reference counts missing",
       [&](PipelineConfig& c) { c.population_files->public_stats_csv = (dir / "no_stats.csv").string(); }, "", true},
      {"unknown labels",
       [](PipelineConfig& c) {
         // One valid label does not save the selection. The repeated foo is listed once, and Foo
         // separately because case is kept.
         c.population_files->universe_populations = {"pop1", "foo", "Foo", "foo"};
       },
       "invalid config for population_files.universe_populations: unknown universe population labels: foo, Foo", true},
  };
  for (const Case& c : cases) {
    // Tables left by an earlier case would otherwise satisfy or break the existence checks below.
    fs::remove_all(out);
    PipelineConfig cfg = config();
    c.change(cfg);
    auto result = run_population_step(cfg, out);
    ASSERT_FALSE(result) << c.what;
    // Cases without an expected text only have to fail; their message is not compared.
    if (!c.error.empty()) {
      EXPECT_EQ(result.error().to_string(), c.error) << c.what;
    }
    EXPECT_EQ(fs::exists(out / "diagnostics/population_qc.csv"), c.tables_written) << c.what;
    EXPECT_EQ(fs::exists(out / "core/relations_index.csv"), c.tables_written) << c.what;
  }
}

// The reference counts are found as every register's files are: a path relative to the roots of
// base_paths names the file below a root, where the input check found it, and never the file of
// that path below the working folder (here a file that does not read).
TEST_F(PopulationStep, TheReferenceCountsAreReadBelowTheRoots) {
  // The working folder changes below, so a relative scratch path would stop pointing at the
  // fixture's files. The out path was built from the old value and must be rebuilt too.
  dir = fs::absolute(dir);
  out = dir / "out";
  const fs::path root = fs::absolute(dir / "root");
  const fs::path work = fs::absolute(dir / "work");
  write_text(root / "csv" / "counts.csv", "year,population,count,source\n2020,pop1,3,x\n");
  // The header does not match the expected columns, so picking up this file makes the run fail
  // instead of passing unnoticed.
  write_text(work / "csv" / "counts.csv", "NOT,THE,COLUMNS\n1,2,3\n");
  write_text(work / "only_here.csv", "year,population,count,source\n2020,pop1,3,x\n");
  const InDir in_work(work);
  PipelineConfig cfg = config();
  cfg.base_paths = {root.string()};
  cfg.population_files->public_stats_csv = "csv/counts.csv";
  // Every change to the roots or the path is followed by a fresh resolve, since the step receives
  // the resolved config and not cfg itself.
  auto read = run_population_step(study_config::resolve_pipeline_config(cfg), out);
  EXPECT_TRUE(read) << read.error().to_string();

  // A file only below the working folder is not the one the roots name.
  cfg.population_files->public_stats_csv = "only_here.csv";
  auto unread = run_population_step(study_config::resolve_pipeline_config(cfg), out);
  ASSERT_FALSE(unread);
  // The message shows the path as configured, not joined to a root.
  EXPECT_EQ(unread.error().to_string(),
            "invalid path for population_files.public_stats_csv: pattern resolved no files: only_here.csv");

  // Without roots the path is the working folder's.
  cfg.base_paths.clear();
  // The same relative path as in the first run now leads to the mismatched file, so the failure
  // comes from reading it and not from finding it.
  cfg.population_files->public_stats_csv = "csv/counts.csv";
  auto broken = run_population_step(study_config::resolve_pipeline_config(cfg), out);
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().to_string().find("failed to read csv/counts.csv"), std::string::npos)
      << broken.error().to_string();
}

// The tables are read side by side; the failure reported is still the first in the configured
// order (population tables, then relation tables; a table's reading before a later key's files).
TEST_F(PopulationStep, FirstFailureInConfiguredOrderIsReported) {
  // The two broken files differ in name and content so that their error texts can be told apart.
  write_text(dir / "bad_a.sas7bdat", "not a SAS file a");
  write_text(dir / "bad_b.sas7bdat", "not a SAS file, b");
  const std::string bad_a = (dir / "bad_a.sas7bdat").string();
  const std::string bad_b = (dir / "bad_b.sas7bdat").string();
  const std::string missing = (dir / "nothing_*.sas7bdat").string();
  using Files = study_config::PopulationFilesConfig;
  // Runs the baseline with one change and returns the error text. Success becomes a marker string,
  // so that it can be compared like any other outcome.
  const auto error_of = [&](const std::function<void(Files&)>& change) {
    fs::remove_all(out);
    PipelineConfig cfg = config();
    change(*cfg.population_files);
    auto result = run_population_step(cfg, out);
    return result ? std::string("<no error>") : result.error().to_string();
  };
  // The expected texts are taken from runs with a single broken table, which keeps this test
  // independent of the reader's wording.
  const std::string first = error_of([&](Files& f) { f.population1 = bad_a; });
  const std::string relation = error_of([&](Files& f) { f.relation_pop2 = bad_b; });
  ASSERT_NE(first, "<no error>");
  ASSERT_NE(relation, "<no error>");
  // If both texts were equal, the cases below could not show which failure was reported.
  ASSERT_NE(first, relation);
  // Each case combines two failures. In the third, Population1 is found but unreadable while the
  // pattern of Population3 finds nothing; the read error wins because its key comes first. In the
  // last, the unmatched Population3 pattern wins over the broken relation table, since population
  // keys precede relation keys.
  const struct {
    std::string what;
    std::function<void(Files&)> change;
    std::string error;
  } cases[] = {
      {"two population tables",
       [&](Files& f) {
         f.population1 = bad_a;
         f.population2 = bad_b;
       },
       first},
      {"a population and a relation table",
       [&](Files& f) {
         f.population1 = bad_a;
         f.relation_pop2 = bad_b;
       },
       first},
      {"a read before a later key's files",
       [&](Files& f) {
         f.population1 = bad_a;
         f.population3 = missing;
       },
       first},
      {"a relation table before a later one's files",
       [&](Files& f) {
         f.relation_pop2 = bad_b;
         f.relation_pop4 = missing;
       },
       relation},
      {"a population key's files before a relation table",
       [&](Files& f) {
         f.population3 = missing;
         f.relation_pop2 = bad_b;
       },
       "invalid path for population_files.population3: pattern resolved no files: " + missing},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.change), c.error) << c.what;
}

// A relation table left without usable rows is treated as if it were not there: no index file, no
// QC rows, no entry in the outputs.
TEST_F(PopulationStep, RelationTablesWithoutRowsLeaveNoIndex) {
  PipelineConfig cfg = config();
  cfg.population_files->relation_pop2 = (dir / "rel2_blank.sas7bdat").string();
  cfg.population_files->universe_mode = "none";
  auto result = run_population_step(cfg, out);
  ASSERT_TRUE(result && *result);
  EXPECT_EQ((*result)->outputs, std::vector<std::string>{"population_qc.csv"});
  // Mode "none" must give an absent universe here, not an empty set of persons.
  EXPECT_FALSE((*result)->universe);
  EXPECT_FALSE(fs::exists(out / "core/relations_index.csv"));
  EXPECT_EQ(read_text(out / "diagnostics/population_qc.csv").find("relationstabel"), std::string::npos);
}

TEST_F(PopulationStep, RunsInItsStepSpanWhenTheLoaderAsksForTheCohortBase) {
  PipelineConfig cfg = config();
  cfg.pipeline.emplace();
  // The population step is not named here; asking for cohort_base is enough to make the loader run
  // it.
  cfg.pipeline->steps = {"cohort_base"};
  cfg.report.output_dir = out.string();
  ingest_flow_testing::CapturedLog log;
  auto results = run_prematch_steps(cfg, out);
  ASSERT_TRUE(results) << results.error().to_string();
  // Establishes that the step ran, so the missing universe below means it was let go and not that
  // it was never built; the same population settings give A, B and C when the step is run
  // directly.
  ASSERT_TRUE(results->population);
  EXPECT_FALSE(results->population->universe);  // released by the loader
  // The span prefix in the log line shows that the reading happened inside the population step's
  // span, which the direct calls above do not check.
  EXPECT_NE(log.text().find(" INFO step{step=population}: Reading population file"), std::string::npos) << log.text();
}

}  // namespace
