#include "study_config/paths.hpp"

#include "path_test_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using namespace study_config;
using namespace study_config::testing_support;

namespace {

constexpr HostPathRules kWin = HostPathRules::windows;
constexpr HostPathRules kPosix = HostPathRules::posix;

const char* rules_name(HostPathRules r) { return r == kWin ? "windows" : "posix"; }

}  // namespace

TEST(PathSpec, SplitsOnSemicolonsAndLineFeeds) {
  struct Case {
    std::string_view spec;
    std::vector<std::string_view> entries;
  };
  const Case cases[] = {
      {" a.sas7bdat ;\n b/c \r\n; \td ", {"a.sas7bdat", "b/c", "d"}},
      {"a;", {"a"}},
      {" ; ;\n ", {}},
      {"", {}},
      {"a\xC2\xA0;\xE3\x80\x80"
       "b",
       {"a", "b"}},  // Unicode white space is trimmed
      {"a b;c", {"a b", "c"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_path_spec(c.spec), c.entries) << c.spec;
}

// Each row: the entry, then the result under windows rules and under posix rules.
TEST(PathRules, RootedEntriesAndAbsolutePathsPerHost) {
  struct Strip {
    std::string_view entry, windows, posix;
  };
  const Strip strips[] = {
      {"/a/b", "a/b", "/a/b"}, {"\\a\\b", "a\\b", "\\a\\b"},
      {"//a", "a", "//a"},  // two forward slashes are lost like one
      {"\\/a", "a", "\\/a"},   {"\\\\srv\\share", "\\\\srv\\share", "\\\\srv\\share"},
      {"/:x", "/:x", "/:x"},   {"  /a ", "a", "  /a "},
      {"///", "", "///"},      {"C:/x", "C:/x", "C:/x"},
      {"x/y", "x/y", "x/y"},   {"", "", ""},
  };
  struct Abs {
    std::string_view path;
    bool windows, posix;
  };
  const Abs abs[] = {
      {"C:/x", true, true},  {"c:\\x", true, true}, {"C:x", false, false},      {"C:", false, false},
      {"/x", false, true},   {"//x", true, true},   {"\\\\srv\\x", true, true}, {"\\/x", true, false},
      {"\\x", false, false}, {"x/y", false, false}, {"", false, false},
  };
  for (const auto rules : {kWin, kPosix}) {
    ScopedHostPathRules scoped(rules);
    for (const auto& c : strips) {
      EXPECT_EQ(strip_rooted_prefix(c.entry), rules == kWin ? c.windows : c.posix)
          << rules_name(rules) << " " << c.entry;
    }
    for (const auto& c : abs) {
      EXPECT_EQ(is_absolute_path(c.path), rules == kWin ? c.windows : c.posix) << rules_name(rules) << " " << c.path;
    }
  }
  EXPECT_EQ(host_path_rules(), kPosix);  // the scopes restored the host's rules
}

TEST(PathRules, JoiningABaseAndAnEntry) {
  struct Case {
    std::string_view base, entry, windows, posix;
  };
  const Case cases[] = {
      {"root", "x", "root/x", "root/x"},
      {"root/", "x", "root/x", "root/x"},
      {"root\\", "x", "root\\x", "root\\/x"},  // an ordinary character on posix hosts
      {"C:\\data\\", "x", "C:\\data\\x", "C:\\data\\x"},
      {"C:", "x", "C:x", "C:x"},
      {"root", "C:x", "C:x", "C:x"},  // a drive without separator replaces the base
      {"root", "", "root", "root"},
      {"", "x", "x", "x"},
  };
  for (const auto rules : {kWin, kPosix}) {
    ScopedHostPathRules scoped(rules);
    for (const auto& c : cases) {
      EXPECT_EQ(join_path(c.base, c.entry), rules == kWin ? c.windows : c.posix)
          << rules_name(rules) << " " << c.base << " + " << c.entry;
    }
  }
}

TEST(PathRules, ResolvingPathListsAgainstABase) {
  struct Case {
    std::optional<std::string_view> base;
    std::string_view spec, windows, posix;
  };
  const Case cases[] = {
      {std::nullopt, "a\nb", "a;b", "a;b"},
      {std::nullopt, "/x", "/x", "/x"},  // no base: nothing is stripped
      {"E:/base", "/x/y", "E:/base/x/y", "/x/y"},
      {"E:/base", "x; //y ;\\\\srv\\z", "E:/base/x;E:/base/y;\\\\srv\\z", "E:/base/x;//y;\\\\srv\\z"},
      {"E:/base", "D:/abs", "D:/abs", "D:/abs"},
      {"E:/base", "C:rel", "C:rel", "C:rel"},
      {"E:/base", "  ", "  ", "  "},     // blank: as written
      {"E:/base", " ; ", " ; ", " ; "},  // only empty entries: as written
      {"E:/base", " x ", "E:/base/x", "E:/base/x"},
      {"E:/base", "a\xFF", "E:/base/a\xEF\xBF\xBD", "E:/base/a\xEF\xBF\xBD"},
  };
  for (const auto rules : {kWin, kPosix}) {
    ScopedHostPathRules scoped(rules);
    for (const auto& c : cases) {
      EXPECT_EQ(resolve_path_spec(c.base, c.spec), rules == kWin ? c.windows : c.posix)
          << rules_name(rules) << " " << c.spec;
    }
  }
}

TEST(PathRules, CollectBaseRoots) {
  struct Case {
    std::optional<std::string> base_path;
    std::vector<std::string> base_paths, roots;
  };
  const Case cases[] = {
      {" E:/one ", {}, {" E:/one "}},              // base_path as written
      {"E:/one", {"  ", " E:/two "}, {"E:/two"}},  // base_paths wins, trimmed
      {"E:/one", {" ", ""}, {"E:/one"}},           // only blank entries: base_path
      {"  ", {}, {}},
      {std::nullopt, {}, {}},
      {std::nullopt, {"a", "b"}, {"a", "b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(collect_base_roots(c.base_path, c.base_paths), c.roots);
}

TEST(PathOrder, ComponentByComponent) {
  // -1: first sorts before second; 0: duplicates; 1: after.
  struct Case {
    std::string_view a, b;
    int windows, posix;
  };
  const Case cases[] = {
      {"r/a/x.sas7bdat", "r/a-b.sas7bdat", -1, -1},  // the component "a" leads "a-b..."
      {"r/a\\b", "r/a/b", 0, 1},
      {"r/./b", "r/b", 0, 0},
      {"r//b", "r/b", 0, 0},
      {"r/b/", "r/b", 0, 0},
      {"./r", "r", -1, -1},    // a leading "." stays a component
      {"/r", "r", -1, -1},     // the root sorts first
      {"R/x", "r/x", -1, -1},  // bytes, case counts
      {"r/b", "r/b/c", -1, -1},
  };
  for (const auto rules : {kWin, kPosix}) {
    ScopedHostPathRules scoped(rules);
    for (const auto& c : cases) {
      EXPECT_EQ(compare_paths(c.a, c.b), rules == kWin ? c.windows : c.posix)
          << rules_name(rules) << " " << c.a << " vs " << c.b;
      EXPECT_EQ(compare_paths(c.b, c.a), -(rules == kWin ? c.windows : c.posix)) << c.b << " vs " << c.a;
    }
  }
  std::vector<std::string> paths = {"r/b", "r/a-b.sas7bdat", "r//b", "r/a/x", "r/./b"};
  sort_unique_paths(paths);
  EXPECT_EQ(paths, (std::vector<std::string>{"r/a/x", "r/a-b.sas7bdat", "r/b"}));  // first of equals kept
}

TEST(PathText, FileNamesExtensionsAndDataFiles) {
  struct Case {
    std::string_view path;
    std::optional<std::string_view> name, ext, stem;
    bool data;
  };
  const Case cases[] = {
      {"a/BEF2020.sas7bdat", "BEF2020.sas7bdat", "sas7bdat", "BEF2020", true},
      {"a/x.PARQUET", "x.PARQUET", "PARQUET", "x", true},
      {"a/x.sas7bdat.gz", "x.sas7bdat.gz", "gz", "x.sas7bdat", false},
      {"a/.sas7bdat", ".sas7bdat", std::nullopt, ".sas7bdat", false},  // only a leading full stop
      {"a/x.", "x.", "", "x", false},
      {"a/x.csv", "x.csv", "csv", "x", false},
      {"a/dir/", "dir", std::nullopt, "dir", false},
      {"a/..", std::nullopt, std::nullopt, std::nullopt, false},
      {"/", std::nullopt, std::nullopt, std::nullopt, false},
      {"a/x.sas7bdat\xFF", "x.sas7bdat\xFF", "sas7bdat\xFF", "x", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path_file_name(c.path), c.name) << c.path;
    EXPECT_EQ(path_extension(c.path), c.ext) << c.path;
    EXPECT_EQ(path_file_stem(c.path), c.stem) << c.path;
    EXPECT_EQ(is_data_file(c.path), c.data) << c.path;
  }
}

TEST(YearFilter, YearFromTheStemDigits) {
  struct Case {
    std::string_view path;
    std::optional<std::int32_t> year;
  };
  const Case cases[] = {
      {"E:/raw/BEF2019.sas7bdat", 2019},
      {"x_1_2_0_2_0.sas7bdat", 2020},  // digits in order: windows 1202 (no year), 2020
      {"nodigits.sas7bdat", std::nullopt},
      {"v2101.sas7bdat", std::nullopt},  // outside 1900..2100
      {"a1900.csv", 1900},
      {"a2100.csv", 2100},
      {"lpr.2019.sas7bdat", 2019},  // a second extension belongs to the stem
      {"dir2019/file.sas7bdat", std::nullopt},
      {"abc.sas7bdat", std::nullopt},  // the extension's digit plays no part
      {"..", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(file_name_year(c.path), c.year) << c.path;

  FileList files = {"a2019.sas7bdat", "a2024.sas7bdat", "none.sas7bdat", "a1900.sas7bdat",
                    "a2100.sas7bdat", "a2101.sas7bdat", "a2020.sas7bdat"};
  auto kept = filter_files_by_year_range(files, 2020, 2024);
  EXPECT_EQ(kept.files, (FileList{"a2024.sas7bdat", "none.sas7bdat", "a2101.sas7bdat", "a2020.sas7bdat"}));
  EXPECT_EQ(kept.dropped, 3u);
  auto low_only = filter_files_by_year_range(files, 2020, std::nullopt);
  EXPECT_EQ(low_only.dropped, 2u);
  auto all = filter_files_by_year_range(files, std::nullopt, std::nullopt);
  EXPECT_EQ(all.files, files);
  EXPECT_EQ(all.dropped, 0u);
}

TEST(Environment, FlagValues) {
  struct Case {
    const char* value;
    bool enabled;
  };
  const Case cases[] = {
      {" Yes ", true}, {"TRUE", true}, {"1", true}, {"on", true},     {"\ttrue\n", true},
      {"y", false},    {"2", false},   {"", false}, {nullptr, false}, {"yes\xFF", false},
  };
  for (const auto& c : cases) {
    EnvVar v("VARNAK_TEST_FLAG", c.value);
    EXPECT_EQ(env_flag_enabled("VARNAK_TEST_FLAG"), c.enabled) << (c.value ? c.value : "(unset)");
  }
  {
    EnvVar a("VARNAK_VERBOSE_PATHS", "no");
    EnvVar b("PIPELINE_VERBOSE_PATHS", "on");
    EXPECT_TRUE(verbose_paths_enabled());
  }
  EXPECT_FALSE(verbose_paths_enabled());
}

// ---------------------------------------------------------------- expansion on a real tree

namespace {

class Expansion : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tree_ = new fs::path(scratch("tree"));
    const fs::path& t = *tree_;
    for (const char* f :
         {"r1/BEF2019.sas7bdat", "r1/bef2020.sas7bdat", "r1/notes.csv", "r1/upper.CSV", "r1/data.csv.gz",
          "r1/a-b.sas7bdat", "r1/a/f.sas7bdat", "r1/sub/x.sas7bdat", "r1/sub/deep/BEF2021.SAS7BDAT",
          "r1/sub/deep/other.sas7bdat", "r2/BEF2019.sas7bdat", "r2/only2.parquet"}) {
      write_file(t / f);
    }
    fs::create_directories(t / "r1/dirlike.sas7bdat");
    fs::create_directories(t / "r2/sub");
    fs::create_directory_symlink("..", t / "r2/sub/up");  // link cycles inside r2
    fs::create_directory_symlink(".", t / "r2/loop");
  }
  static void TearDownTestSuite() { delete tree_; }

  static std::string p(std::string_view rel) { return tree_->string() + "/" + std::string(rel); }
  static std::vector<std::string> ps(std::initializer_list<std::string_view> rels) {
    std::vector<std::string> out;
    for (auto r : rels) out.push_back(p(r));
    return out;
  }
  static std::vector<std::string> roots12() { return {p("r1"), p("r2")}; }

  static fs::path* tree_;
};

fs::path* Expansion::tree_ = nullptr;

}  // namespace

TEST_F(Expansion, InputPatternsUnderRootsForBothRuleSets) {
  struct Case {
    std::string spec;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"BEF2019.sas7bdat", ps({"r1/BEF2019.sas7bdat", "r2/BEF2019.sas7bdat"})},
      {"BEF2019.sas7bdat;\n", ps({"r1/BEF2019.sas7bdat", "r2/BEF2019.sas7bdat"})},
      {"only2.parquet", ps({"r2/only2.parquet"})},  // the root without it adds nothing
      {"missing.sas7bdat", {}},
      {"notes.csv", ps({"r1/notes.csv"})},  // a plain file path is taken whatever it is
      // a bare name pattern searches every tree, ignoring case, through link cycles
      {"*bef*.sas7bdat",
       ps({"r1/BEF2019.sas7bdat", "r1/bef2020.sas7bdat", "r1/sub/deep/BEF2021.SAS7BDAT", "r2/BEF2019.sas7bdat"})},
      {"sub/*.sas7bdat", ps({"r1/sub/x.sas7bdat"})},
      {"sub/deep/*bef*.sas7bdat", {}},     // with a directory part case counts
      {"sub", ps({"r1/sub/x.sas7bdat"})},  // a directory: its data files, not below
      {"only2.parquet ; sub", ps({"r1/sub/x.sas7bdat", "r2/only2.parquet"})},
      {" ; ", {}},
  };
  for (const auto rules : {kWin, kPosix}) {
    ScopedHostPathRules scoped(rules);
    for (const auto& c : cases) {
      auto got = expand_input_patterns(roots12(), c.spec);
      ASSERT_TRUE(got.has_value()) << c.spec << ": " << got.error().text;
      EXPECT_EQ(*got, c.want) << rules_name(rules) << " " << c.spec;
    }
  }
  // A directory's entries are judged by name (a folder named like a data file is listed), and
  // path order puts the folder "a" before "a-b.sas7bdat".
  const std::vector<std::string> top = {tree_->string()};
  auto listed = expand_input_patterns(top, "r1");
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(*listed, ps({"r1/BEF2019.sas7bdat", "r1/a-b.sas7bdat", "r1/bef2020.sas7bdat", "r1/dirlike.sas7bdat"}));
  auto deep = expand_input_patterns(top, "r1/**/*.sas7bdat");
  ASSERT_TRUE(deep.has_value());
  EXPECT_EQ(*deep, ps({"r1/BEF2019.sas7bdat", "r1/a/f.sas7bdat", "r1/a-b.sas7bdat", "r1/bef2020.sas7bdat",
                       "r1/dirlike.sas7bdat", "r1/sub/deep/other.sas7bdat", "r1/sub/x.sas7bdat"}));
}

TEST_F(Expansion, RootedAndAbsoluteEntriesDifferByHost) {
  const std::string missing = p("r1/missing.sas7bdat");
  {
    ScopedHostPathRules scoped(kWin);
    // A single leading separator is rooted: looked up under each root.
    auto rooted = expand_input_patterns(roots12(), "/BEF2019.sas7bdat");
    ASSERT_TRUE(rooted.has_value());
    EXPECT_EQ(*rooted, ps({"r1/BEF2019.sas7bdat", "r2/BEF2019.sas7bdat"}));
    auto double_slash = expand_input_patterns(roots12(), "//only2.parquet");
    ASSERT_TRUE(double_slash.has_value());
    EXPECT_EQ(*double_slash, ps({"r2/only2.parquet"}));
    // Only separators: each root itself.
    auto each_root = expand_input_patterns(roots12(), "/");
    ASSERT_TRUE(each_root.has_value());
    EXPECT_EQ(*each_root, ps({"r1/BEF2019.sas7bdat", "r1/a-b.sas7bdat", "r1/bef2020.sas7bdat", "r1/dirlike.sas7bdat",
                              "r2/BEF2019.sas7bdat", "r2/only2.parquet"}));
    // A network path is never joined to a root; nothing checks that it exists.
    auto network = expand_input_patterns(roots12(), "\\\\srv\\share\\x.sas7bdat");
    ASSERT_TRUE(network.has_value());
    EXPECT_EQ(*network, FileList{"\\\\srv\\share\\x.sas7bdat"});
  }
  {
    ScopedHostPathRules scoped(kPosix);
    // An absolute path is taken as written, existing or not.
    auto absolute = expand_input_patterns(roots12(), missing);
    ASSERT_TRUE(absolute.has_value());
    EXPECT_EQ(*absolute, FileList{missing});
    auto abs_dir = expand_path_spec(roots12(), p("r1/sub"), std::nullopt);
    ASSERT_TRUE(abs_dir.has_value());
    EXPECT_EQ(*abs_dir, ps({"r1/sub/deep", "r1/sub/x.sas7bdat"}));
    auto abs_glob = expand_input_patterns({}, p("r*/*.parquet"));
    ASSERT_TRUE(abs_glob.has_value());
    EXPECT_EQ(*abs_glob, ps({"r2/only2.parquet"}));
  }
}

TEST_F(Expansion, PathSpecWithAndWithoutExtension) {
  const std::vector<std::string> top = {tree_->string()};
  struct Case {
    std::string spec;
    std::optional<std::string_view> ext;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"r1", "csv", ps({"r1/notes.csv", "r1/upper.CSV"})},  // .CSV kept, .csv.gz dropped
      {"r1/sub", std::nullopt, ps({"r1/sub/deep", "r1/sub/x.sas7bdat"})},
      {"r1/*.csv*", std::nullopt, ps({"r1/data.csv.gz", "r1/notes.csv"})},
      {"r*/BEF2019.sas7bdat", "SAS7BDAT", ps({"r1/BEF2019.sas7bdat", "r2/BEF2019.sas7bdat"})},
      {"r1/missing.csv", "csv", {}},
      {"r1/notes.csv;r1/notes.csv", "csv", ps({"r1/notes.csv"})},
  };
  for (const auto rules : {kWin, kPosix}) {
    ScopedHostPathRules scoped(rules);
    for (const auto& c : cases) {
      auto got = expand_path_spec(top, c.spec, c.ext);
      ASSERT_TRUE(got.has_value()) << c.spec << ": " << got.error().text;
      EXPECT_EQ(*got, c.want) << rules_name(rules) << " " << c.spec;
    }
  }
  // Without roots a relative entry is taken from the working directory.
  InDir in(*tree_);
  auto rel = expand_path_spec({}, "r1/*.csv", std::nullopt);
  auto rooted = [] {
    ScopedHostPathRules scoped(kWin);
    return expand_path_spec({}, "/r2/only2.parquet", std::nullopt);  // leading separator removed
  }();
  ASSERT_TRUE(rel.has_value());
  EXPECT_EQ(*rel, FileList{"r1/notes.csv"});
  ASSERT_TRUE(rooted.has_value());
  EXPECT_EQ(*rooted, FileList{"r2/only2.parquet"});
}

TEST_F(Expansion, ErrorsEndTheExpansion) {
  struct Case {
    std::string spec;
    std::string text;
  };
  const Case cases[] = {
      {"[abc", "Pattern syntax error near position 0: invalid range pattern"},  // bare name search
      // a pattern with a directory part is joined to the root first; the position counts in the joined text
      {"sub/a***",
       fmt::format("Pattern syntax error near position {}: wildcards are either regular `*` or recursive `**`",
                   p("r1/sub/a").size() + 2)},
      {"ok.sas7bdat;x**",
       "Pattern syntax error near position 0: recursive wildcards must form a single path component"},
  };
  for (const auto& c : cases) {
    auto got = expand_input_patterns(roots12(), c.spec);
    ASSERT_FALSE(got.has_value()) << c.spec;
    EXPECT_EQ(got.error().text, c.text) << c.spec;
  }
  // A directory that cannot be opened (no descriptor left) gives the operating system's text.
  const int lowest_free = ::dup(0);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto listing = expand_path_spec(roots12(), "sub", std::nullopt);
  auto search = expand_input_patterns(roots12(), "*.sas7bdat");
  ::setrlimit(RLIMIT_NOFILE, &old);
  ASSERT_FALSE(listing.has_value());
  EXPECT_EQ(listing.error().text, "Too many open files (os error 24)");
  ASSERT_FALSE(search.has_value());
  EXPECT_EQ(search.error().text, "Too many open files (os error 24)");
}

// What a register's pattern names, sorted by what its reader does with each entry, for each kind
// of reader: a reader of data files searches the tree below the root for a bare name pattern and
// sees every other form and every copy there, a CSV reader (and the covariate readers, which take
// every form) only the root's own entries. A name in several forms read is read once, in the form
// listed first; another form beside a name read is a duplicate, whatever the folder or the case.
TEST(RegisterFiles, EachFormReadOnceWhereItsReaderLooks) {
  const fs::path r = scratch("register_files");
  for (const char* f : {"LPR_ADM2015.sas7bdat", "LPR_ADM2015.PARQUET", "LPR_ADM2015.csv", "old/lpr_adm2015.parquet",
                        "sub/LPR_ADM2016.parquet", "sub/deep/LPR_ADM2017.csv", "LPR_ADM2019.sas7bdat.bak",
                        "LPR_ADMfolder.txt/x.sas7bdat"}) {
    write_file(r / f);
  }
  const auto at = [&](std::initializer_list<std::string_view> rels) {
    std::vector<std::string> out;
    for (auto rel : rels) out.push_back((r / rel).string());
    return out;
  };
  struct Case {
    std::string_view forms;
    std::vector<std::string> read, duplicates, unread;
  };
  const Case cases[] = {
      {kDataForms, at({"LPR_ADM2015.sas7bdat", "sub/LPR_ADM2016.parquet"}),
       at({"LPR_ADM2015.PARQUET", "LPR_ADM2015.csv", "old/lpr_adm2015.parquet"}),
       at({"LPR_ADM2019.sas7bdat.bak", "sub/deep/LPR_ADM2017.csv"})},
      {kSasForm, at({"LPR_ADM2015.sas7bdat"}),
       at({"LPR_ADM2015.PARQUET", "LPR_ADM2015.csv", "old/lpr_adm2015.parquet"}),
       at({"LPR_ADM2019.sas7bdat.bak", "sub/LPR_ADM2016.parquet", "sub/deep/LPR_ADM2017.csv"})},
      // The root's own entries; a folder is no file of any form.
      {kCsvForm, at({"LPR_ADM2015.csv"}), at({"LPR_ADM2015.PARQUET", "LPR_ADM2015.sas7bdat"}),
       at({"LPR_ADM2019.sas7bdat.bak"})},
      {kEveryForm, at({"LPR_ADM2015.sas7bdat"}), at({"LPR_ADM2015.PARQUET", "LPR_ADM2015.csv"}),
       at({"LPR_ADM2019.sas7bdat.bak"})},
      {"parquet,sas7bdat", at({"LPR_ADM2015.PARQUET", "old/lpr_adm2015.parquet", "sub/LPR_ADM2016.parquet"}),
       at({"LPR_ADM2015.csv", "LPR_ADM2015.sas7bdat"}), at({"LPR_ADM2019.sas7bdat.bak", "sub/deep/LPR_ADM2017.csv"})},
  };
  const std::vector<std::string> roots = {r.string()};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.forms);
    auto got = register_files(roots, "LPR_ADM*", c.forms);
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(got->read, c.read);
    EXPECT_EQ(got->duplicates, c.duplicates);
    EXPECT_EQ(got->unread, c.unread);
    // What a reader is given is what the split reads.
    auto files = resolve_input_files("LPR2 admissions", roots, "LPR_ADM*", c.forms);
    ASSERT_TRUE(files);
    EXPECT_EQ(*files, c.read);
  }
  // A plain file path is taken as written by the search, and read only in a form read; a folder
  // gives its own entries.
  auto plain = register_files(roots, (r / "sub/deep/LPR_ADM2017.csv").string() + ";LPR_ADMfolder.txt", kDataForms);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->read, at({"LPR_ADMfolder.txt/x.sas7bdat"}));
  EXPECT_EQ(plain->unread, at({"sub/deep/LPR_ADM2017.csv"}));
  EXPECT_EQ(resolve_input_files("X", roots, "[x").error().text, register_files(roots, "[x", kSasForm).error().text);
}

TEST_F(Expansion, VerboseLineAfterSuccessOnly) {
  EnvVar verbose("VARNAK_VERBOSE_PATHS", "1");
  testing::internal::CaptureStderr();
  auto ok = resolve_input_files("BEF", roots12(), " BEF2019.sas7bdat ");
  auto bad = resolve_input_files("BEF", roots12(), "[x");
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->size(), 2u);
  EXPECT_FALSE(bad.has_value());
  EXPECT_EQ(err, "[pipeline] BEF: 2 file(s) from  BEF2019.sas7bdat  (roots=2)\n");
}
