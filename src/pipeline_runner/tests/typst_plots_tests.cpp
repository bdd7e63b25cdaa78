#include "pipeline_runner/typst_plots.hpp"

#include "support/log_capture.hpp"
#include "support/scratch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

using namespace pipeline_runner;
namespace fs = std::filesystem;
using study_config::PipelineConfig;
using study_config::TypstConfig;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// `typst` on PATH for the scope: a script that records its arguments, one a line, and exits
// with the given code.
struct FakeTypst {
  fs::path dir;
  fs::path record;
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  FakeTypst(const fs::path& scratch, int exit_code) : dir(scratch / "bin"), record(scratch / "typst_args.txt") {
    write_text(dir / "typst", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + record.string() + "'\nexit " +
                                  std::to_string(exit_code) + "\n");
    fs::permissions(dir / "typst", fs::perms::owner_all);
    ::setenv("PATH", (dir.string() + ":" + old_path).c_str(), 1);
  }
  ~FakeTypst() { ::setenv("PATH", old_path.c_str(), 1); }
  std::vector<std::string> args() const {
    std::vector<std::string> out;
    std::istringstream in(read_text(record));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
};

PipelineConfig typst_config(std::string template_path) {
  PipelineConfig c;
  TypstConfig t;
  t.enabled = true;
  t.template_path = std::move(template_path);
  c.report.typst = t;
  return c;
}

void write_descriptive(const fs::path& exports) {
  for (const char* f :
       {"descriptive_annual_by_scd.csv", "descriptive_component_by_scd.csv", "descriptive_ageband_by_scd.csv"}) {
    write_text(exports / f, "cohort_type,year\n");
  }
}

}  // namespace

TEST(ResolveTypstInput, LayoutAlternativesAndAbsolutePaths) {
  const fs::path out = scratch_dir("resolve");
  // Nothing exists: the path under the output folder.
  EXPECT_EQ(resolve_typst_input(std::nullopt, out, "exports/a.csv"), out / "exports/a.csv");
  // A default-scope table lying in exports/default/ is found through the first alternative,
  // then exports/profiles/default/ through the second.
  write_text(out / "exports/profiles/default/a.csv", "x");
  EXPECT_EQ(resolve_typst_input(std::nullopt, out, "exports/a.csv"), out / "exports/profiles/default/a.csv");
  write_text(out / "exports/default/a.csv", "x");
  EXPECT_EQ(resolve_typst_input(std::nullopt, out, "exports/a.csv"), out / "exports/default/a.csv");
  // A labelled table under exports/profiles/{label}/.
  write_text(out / "exports/profiles/sens/b.csv", "x");
  EXPECT_EQ(resolve_typst_input(std::nullopt, out, "exports/sens/b.csv"), out / "exports/profiles/sens/b.csv");
  // No alternatives outside the layout folders, and none for a path already under profiles.
  write_text(out / "other/default/c.csv", "x");
  EXPECT_EQ(resolve_typst_input(std::nullopt, out, "other/c.csv"), out / "other/c.csv");
  EXPECT_EQ(resolve_typst_input(std::nullopt, out, "exports/profiles/x/d.csv"), out / "exports/profiles/x/d.csv");
  // A configured absolute path is kept even when missing; a configured relative one wins over the default.
  EXPECT_EQ(resolve_typst_input(std::string("/nowhere/e.csv"), out, "exports/a.csv"), fs::path("/nowhere/e.csv"));
  EXPECT_EQ(resolve_typst_input(std::string("mine.csv"), out, "exports/a.csv"), out / "mine.csv");
}

TEST(TypstPlots, DisabledOrAbsentStartsNothing) {
  const fs::path dir = scratch_dir("disabled");
  FakeTypst typst(dir, 0);
  PipelineConfig absent;
  EXPECT_TRUE(render_typst_plots(absent, dir / "out").has_value());
  PipelineConfig off = typst_config("descriptive.typ");
  off.report.typst->enabled = false;
  EXPECT_TRUE(render_typst_plots(off, dir / "out").has_value());
  EXPECT_FALSE(fs::exists(typst.record));
}

TEST(TypstPlots, CommandLineHasEveryInputRootAndOneOptionPerFontFolder) {
  const fs::path dir = fs::weakly_canonical(scratch_dir("args"));
  FakeTypst typst(dir, 0);
  const fs::path out = dir / "out";
  PipelineConfig c = typst_config("plots.typ");  // neither kind: no checks
  c.study.data_end_year = std::nullopt;
  c.report.typst->root_dir = "  ";
  c.report.typst->font_paths = std::vector<std::string>{"", "/fonts/a", " ", "/fonts/b c"};
  c.report.typst->inputs = study_config::TypstInputConfig{};
  c.report.typst->inputs->gaps = "mine/gaps.csv";
  c.report.dst_export.min_cell_count = 10;
  write_descriptive(out / "exports");

  // Tables the run did not write come empty; a configured one as it is, though missing. Without
  // a root the compiler gets the folder that holds the template and every input, and the inputs
  // relative to it.
  {
    InDir in(dir);
    ASSERT_TRUE(render_typst_plots(c, out).has_value());
  }
  const std::string e = (out / "exports").string() + "/";
  EXPECT_THAT(typst.args(),
              ElementsAre("compile", "plots.typ", e + "descriptive_plots.pdf",                               //
                          "--input", "annual=out/exports/descriptive_annual_by_scd.csv",                     //
                          "--input", "components=out/exports/descriptive_component_by_scd.csv",              //
                          "--input", "agebands=out/exports/descriptive_ageband_by_scd.csv",                  //
                          "--input", "gaps=out/mine/gaps.csv",                                               //
                          "--input", "annual_sex=",                                                          //
                          "--input", "component_gaps=",                                                      //
                          "--input", "love_plot=",                                                           //
                          "--input", "cohort=full", "--input", "year=2020", "--input", "min_cell_count=10",  //
                          "--root", dir.string(), "--font-path", "/fonts/a", "--font-path", "/fonts/b c"));
  // The PDF's folder exists before the compiler starts.
  EXPECT_TRUE(fs::is_directory(out / "exports"));

  // A configured root that holds the template and every input is passed as written.
  c.report.typst->root_dir = ".";
  c.report.typst->cohort = "analysis";
  c.report.typst->snapshot_year = 2019;
  c.report.typst->output_path = "plots/out.pdf";
  {
    InDir in(dir);
    ASSERT_TRUE(render_typst_plots(c, "out").has_value());
  }
  auto args = typst.args();
  EXPECT_EQ(args[2], "out/plots/out.pdf");
  EXPECT_TRUE(fs::is_directory(out / "plots"));
  EXPECT_EQ(args[4], "annual=out/exports/descriptive_annual_by_scd.csv");
  EXPECT_THAT(std::vector<std::string>(args.begin() + 17, args.end()),
              ElementsAre("--input", "cohort=analysis", "--input", "year=2019", "--input", "min_cell_count=10",
                          "--root", ".", "--font-path", "/fonts/a", "--font-path", "/fonts/b c"));

  // An absolute output folder outside the configured root: the root becomes the folder that
  // holds them all, and the inputs are relative to it (never absolute paths under the root).
  fs::create_directories(dir / "work");
  {
    InDir in(dir / "work");
    ASSERT_TRUE(render_typst_plots(c, out).has_value());
  }
  args = typst.args();
  EXPECT_EQ(args[4], "annual=out/exports/descriptive_annual_by_scd.csv");
  EXPECT_EQ(args[10], "gaps=out/mine/gaps.csv");
  EXPECT_THAT(std::vector<std::string>(args.begin() + 23, args.begin() + 25), ElementsAre("--root", dir.string()));
}

TEST(TypstPlots, TemplateChecksFailOrSkipByStage) {
  const fs::path dir = scratch_dir("checks");
  FakeTypst typst(dir, 0);
  const fs::path out = dir / "out";

  auto r = render_typst_plots(typst_config("tpl/My_Descriptive.typ"), out);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(),
            "typst rendering requires descriptive CSV outputs; enable report.formats = "
            "[\"csv\", ...] or provide explicit input paths");
  r = render_typst_plots(typst_config("matching_love_plot.typ"), out);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().to_string(), HasSubstr("typst matching love plot template requires matching_love_plot.csv"));
  EXPECT_FALSE(fs::exists(typst.record));

  // A stage that never writes these tables skips with a warning naming them.
  {
    LogCapture log;
    EXPECT_TRUE(render_typst_plots(typst_config("descriptive.typ"), out, TypstMissingInputs::skip_with_warning));
    EXPECT_THAT(log.text(), HasSubstr("Typst plots skipped"));
    EXPECT_THAT(log.text(), HasSubstr("descriptive_annual_by_scd.csv"));
    EXPECT_THAT(log.text(), HasSubstr("descriptive_ageband_by_scd.csv"));
  }
  EXPECT_FALSE(fs::exists(typst.record));

  // Tables present: the compiler runs.
  write_descriptive(out / "exports");
  EXPECT_TRUE(render_typst_plots(typst_config("descriptive.typ"), out).has_value());
  EXPECT_TRUE(fs::exists(typst.record));
}

TEST(TypstPlots, CompilerFailuresAreErrors) {
  const fs::path dir = scratch_dir("failures");
  {
    FakeTypst typst(dir, 1);
    auto r = render_typst_plots(typst_config("plots.typ"), dir / "out");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "typst compile failed with status: exit code: 1");
  }
  {
    const std::string old = std::getenv("PATH");
    ::setenv("PATH", (dir / "empty").c_str(), 1);
    auto r = render_typst_plots(typst_config("plots.typ"), dir / "out");
    ::setenv("PATH", old.c_str(), 1);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "failed to start typst: No such file or directory (os error 2)");
  }
}

// A compiler that writes its document in place (as one may, truncating what stands at the path)
// never writes through a second name of another file planted there, nor through a link: the
// document is a file of its own.
TEST(TypstPlots, TheDocumentIsAFileOfItsOwn) {
  const fs::path dir = scratch_dir("plots_in_place");
  write_text(dir / "bin/typst", "#!/bin/sh\nprintf 'document' > \"$3\"\n");
  fs::permissions(dir / "bin/typst", fs::perms::owner_all);
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", ((dir / "bin").string() + ":" + old_path).c_str(), 1);
  write_text(dir / "registers/POPULATION2.sas7bdat", "register bytes");
  const fs::path out = dir / "out";
  write_descriptive(out / "exports");
  const fs::path pdf = out / "exports/descriptive_plots.pdf";
  fs::create_hard_link(dir / "registers/POPULATION2.sas7bdat", pdf);
  EXPECT_TRUE(render_typst_plots(typst_config("plots.typ"), out));
  EXPECT_EQ(read_text(dir / "registers/POPULATION2.sas7bdat"), "register bytes");
  EXPECT_EQ(read_text(pdf), "document");
  fs::remove(pdf);
  fs::create_symlink(dir / "registers/POPULATION2.sas7bdat", pdf);
  EXPECT_TRUE(render_typst_plots(typst_config("plots.typ"), out));
  ::setenv("PATH", old_path.c_str(), 1);
  EXPECT_EQ(read_text(dir / "registers/POPULATION2.sas7bdat"), "register bytes");
  EXPECT_FALSE(fs::is_symlink(pdf));
  EXPECT_EQ(read_text(pdf), "document");
}

namespace {

// The pages of a PDF as grey images (pdftoppm's PGM output), each as the share of pixels that
// are not white.
std::vector<double> inked_share_per_page(const fs::path& pdf, const fs::path& dir) {
  const fs::path prefix = dir / "page";
  const std::string cmd = "pdftoppm -gray -r 30 '" + pdf.string() + "' '" + prefix.string() + "'";
  if (std::system(cmd.c_str()) != 0) return {};
  std::vector<fs::path> pages;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() == ".pgm") pages.push_back(e.path());
  }
  std::sort(pages.begin(), pages.end());
  std::vector<double> shares;
  for (const auto& p : pages) {
    std::ifstream in(p, std::ios::binary);
    std::string magic;
    int w = 0, h = 0, max = 0;
    in >> magic >> w >> h >> max;
    in.get();
    std::vector<unsigned char> px(static_cast<std::size_t>(w) * h);
    in.read(reinterpret_cast<char*>(px.data()), static_cast<std::streamsize>(px.size()));
    std::size_t inked = 0;
    for (unsigned char v : px) inked += v < 200 ? 1 : 0;
    shares.push_back(px.empty() ? 0.0 : static_cast<double>(inked) / px.size());
  }
  return shares;
}

}  // namespace

// The project's own template through the real Typst engine (tools/typst on PATH), the way the
// demo runs it: relative paths from the folder the program runs in, root ".".
TEST(TypstPlots, RealEngineRendersTheDescriptivePlots) {
  const fs::path source = VARNAK_SOURCE_DIR;
  const bool engine = fs::exists(source / "tools/node/node_modules/@myriaddreamin/typst-ts-node-compiler");
  const bool poppler = std::system("command -v pdftoppm >/dev/null 2>&1") == 0;
  if (!engine || !poppler) {
    if (std::getenv("CI")) FAIL() << "scripts/setup.sh installs the Typst engine and pdftoppm";
    GTEST_SKIP() << "Typst engine or pdftoppm not installed (scripts/setup.sh installs both)";
  }
  const fs::path dir = scratch_dir("real_engine");
  fs::copy_file(source / "config/typst/descriptive_plots.typ", dir / "descriptive_plots.typ");
  const fs::path exports = dir / "out/exports";
  write_text(
      exports / "descriptive_annual_by_scd.csv",
      "cohort_type,year,group,persons,person_years,total_cost,mean_cost,mean_cost_per_person,median_cost,"
      "share_of_total\n"
      "analysis,2019,scd,10,10,5001.26,500.126,500.126,300,0.2\nanalysis,2019,non_scd,100,100,20000,200,200,100,0.8\n"
      "analysis,2020,scd,4,4,2401.234567,600.30864175,600.30864175,300,0.3\n"
      "analysis,2020,non_scd,90,90,18000,200,200,100,0.7\n");
  write_text(exports / "descriptive_component_by_scd.csv",
             "cohort_type,year,group,component,total_cost,share_of_group,mean_cost\n"
             "analysis,2019,scd,lpr,4000,0.8,400\nanalysis,2019,non_scd,lpr,15000,0.75,150\n");
  write_text(exports / "descriptive_ageband_by_scd.csv",
             "cohort_type,year,group,age_band,person_years,total_cost,mean_cost\n"
             "analysis,2019,scd,0-2,5,3000,600\nanalysis,2019,non_scd,0-2,50,12000,240\n");
  write_text(exports / "descriptive_gap_by_scd.csv",
             "cohort_type,year,metric,exposed_value,unexposed_value,diff,ratio\n"
             "analysis,2019,mean_cost_per_person,500,200,300,2.5\n"
             "analysis,2020,total_cost,2401.234567,18000,-15598.765433,0.133401920\n");
  write_text(exports / "matching_love_plot.csv",
             "domain,domain_order,covariate,covariate_label,metric_type,smd_before,smd_after,abs_smd_before,"
             "abs_smd_after,abs_ks_before,abs_ks_after,exceeds_smd_0_10_after\n"
             "d,1,sex,Sex,categorical_max_abs_diff,0.3,0.05,0.3,0.05,,,false\n"
             "d,1,age,Age at index (years),numeric,-0.2,0.12,0.2,0.12,0.1,0.05,true\n"
             "d,2,severity,Severity,categorical_max_abs_diff,,0.04,,0.04,,,false\n");

  PipelineConfig c = typst_config("descriptive_plots.typ");
  c.report.typst->cohort = "analysis";
  c.report.typst->root_dir = ".";
  c.report.typst->font_paths = std::vector<std::string>{"/usr/share/fonts/truetype/dejavu"};
  const std::string old_path = std::getenv("PATH");
  ::setenv("PATH", ((source / "tools/typst").string() + ":" + old_path).c_str(), 1);
  std::expected<void, study_config::RegisterLoadError> r;
  {
    InDir in(dir);
    r = render_typst_plots(c, "out");
  }
  ::setenv("PATH", old_path.c_str(), 1);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();

  const fs::path pdf = exports / "descriptive_plots.pdf";
  ASSERT_TRUE(fs::exists(pdf));
  EXPECT_EQ(read_text(pdf).substr(0, 5), "%PDF-");
  fs::create_directories(dir / "pages");
  const auto shares = inked_share_per_page(pdf, dir / "pages");
  ASSERT_EQ(shares.size(), 4u);
  for (double s : shares) EXPECT_GT(s, 0.005) << "a page without drawing";

  // What a reader finds: the groups by name, amounts in DKK, the love plot; no count of four
  // persons, and no number with more than two decimals (nor one that gives the count away).
  ASSERT_EQ(std::system(("pdftotext '" + pdf.string() + "' '" + (dir / "plots.txt").string() + "'").c_str()), 0);
  const std::string text = read_text(dir / "plots.txt");
  for (const char* wanted :
       {"SCD", "non-SCD", "Mean cost per person (DKK)", "Calendar year", "Cost component", "Age band (years)",
        "love plot", "Before matching", "After matching", "Age at index (years)",
        "Absolute standardised mean difference", "***", "500.13", "5 001.26", "undefined before"}) {
    EXPECT_THAT(text, HasSubstr(wanted));
  }
  EXPECT_THAT(text, Not(HasSubstr("401.23")));  // the total of the four, which with their mean gives 4
  EXPECT_THAT(text, Not(HasSubstr("598.77")));
  EXPECT_THAT(text, Not(::testing::ContainsRegex("[0-9]\\.[0-9][0-9][0-9]")));

  // An absolute output folder outside the working folder renders with the same root setting.
  fs::remove(pdf);
  fs::create_directories(dir / "work");
  fs::copy_file(dir / "descriptive_plots.typ", dir / "work/descriptive_plots.typ");
  ::setenv("PATH", ((source / "tools/typst").string() + ":" + old_path).c_str(), 1);
  {
    InDir in(dir / "work");
    r = render_typst_plots(c, fs::absolute(dir / "out"));
  }
  ::setenv("PATH", old_path.c_str(), 1);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(read_text(pdf).substr(0, 5), "%PDF-");

  // Without a love-plot table the page says so instead of failing the compiler.
  fs::remove(exports / "matching_love_plot.csv");
  ::setenv("PATH", ((source / "tools/typst").string() + ":" + old_path).c_str(), 1);
  {
    InDir in(dir);
    r = render_typst_plots(c, "out");
  }
  ::setenv("PATH", old_path.c_str(), 1);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();

  // A template error is the compiler's failure, reported with its exit status.
  write_text(dir / "descriptive_plots.typ", "#let x = (\n");
  ::setenv("PATH", ((source / "tools/typst").string() + ":" + old_path).c_str(), 1);
  {
    InDir in(dir);
    r = render_typst_plots(c, "out");
  }
  ::setenv("PATH", old_path.c_str(), 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "typst compile failed with status: exit code: 1");
}
