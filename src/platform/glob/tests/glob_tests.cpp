/*
 * Tests glob patterns first as pure text matching, then against a real directory tree. Tables of
 * cases drive the syntax, matching and search tests, and each failure prints the pattern
 * concerned. The search tests build a scratch tree with a link cycle and compare complete result
 * lists, so order and duplicates count as well. The last test provokes a read error by lowering
 * the process's limit on open files.
 */
#include "platform/glob/glob.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>

#include "support/scratch.hpp"

namespace fs = std::filesystem;
using platform::glob::GlobError;
using platform::glob::Options;
using platform::glob::Pattern;

namespace {

fs::path scratch(const std::string& name) { return scratch_dir(name); }

// The content does not matter; the searches look only at names and file types.
void touch(const fs::path& p) { write_text(p, "x"); }

}  // namespace

TEST(GlobPattern, SyntaxErrorsNameThePosition) {
  struct Case {
    std::string_view pattern;
    std::string_view text;
  };
  // Positions count characters, not bytes: the two-byte "æ" before three stars gives 3, the same
  // as a plain "a". Too many stars are reported at the third star, a misplaced `**` at its
  // neighbour, and a bad set at its opening bracket.
  const Case cases[] = {
      {"a***", "Pattern syntax error near position 3: wildcards are either regular `*` or recursive `**`"},
      {"\xC3\xA6***", "Pattern syntax error near position 3: wildcards are either regular `*` or recursive `**`"},
      {"a**", "Pattern syntax error near position 0: recursive wildcards must form a single path component"},
      {"**a", "Pattern syntax error near position 2: recursive wildcards must form a single path component"},
      {"x/**b", "Pattern syntax error near position 4: recursive wildcards must form a single path component"},
      {"[abc", "Pattern syntax error near position 0: invalid range pattern"},
      {"ab[!]", "Pattern syntax error near position 2: invalid range pattern"},
      {"[]", "Pattern syntax error near position 0: invalid range pattern"},
      {"d/[a/b]", "Pattern syntax error near position 2: invalid range pattern"},
  };
  for (const auto& c : cases) {
    auto p = Pattern::compile(c.pattern);
    ASSERT_FALSE(p.has_value()) << c.pattern;
    EXPECT_EQ(p.error().to_string(), c.text) << c.pattern;
  }
  // The accepted edge cases: `**` at either end or between backslashes, a "]" as first member,
  // also after "!", and a "-" before the closing bracket, which stands for itself.
  for (std::string_view ok : {"**", "a/**", "**/b", "a\\**\\b", "[]]", "[!]]", "[a-]", "*"}) {
    EXPECT_TRUE(Pattern::compile(ok).has_value()) << ok;
  }
}

TEST(GlobPattern, MatchesWholeTextComponentByComponent) {
  struct Case {
    std::string_view pattern, text;
    bool match;
    // Rows that leave this out use the default, in which both slashes separate.
    bool backslash_separates = true;
  };
  const Case cases[] = {
      {"*.sas7bdat", "bef2020.sas7bdat", true},
      {"*.sas7bdat", "bef2020.sas7bdat.gz", false},
      {"BEF*", "bef2020", false},  // case counts
      {"*", ".hidden", true},      // leading full stop needs no literal match
      {"?ef", "bef", true},
      {"?ef", "ef", false},
      {"[a-c]x", "bx", true},
      {"[a-c]x", "dx", false},
      {"[!a-c]x", "dx", true},
      {"[!a-c]x", "ax", false},
      {"[]]", "]", true},
      {"[a-]", "-", true},
      {"*DOD[!S]*", "DOD2020", true},
      {"*DOD[!S]*", "DODSAARS2020", false},
      {"a*", "ab/c", false},  // a star stays in its component
      {"a/*/c", "a/b/c", true},
      {"a/*/c", "a/b/x/c", false},
      {"a/**/c", "a/c", true},
      {"a/**/c", "a/b/x/c", true},
      {"**", "x/y", true},
      {"a\\*", "a/b", true},  // both slashes separate
      {"a/*", "a\\b", true},
      {"a\\*", "a/b", false, false},  // backslash as an ordinary character
      {"a\\*", "a\\b", true, false},
      {"\\*", "\\x", true, false},              // never an escape
      {"\xC3\xA6?", "\xC3\xA6\xC3\xB8", true},  // characters, not bytes
  };
  for (const auto& c : cases) {
    auto p = Pattern::compile(c.pattern, Options{c.backslash_separates});
    ASSERT_TRUE(p.has_value()) << c.pattern;
    EXPECT_EQ(p->matches(c.text), c.match) << c.pattern << " vs " << c.text;
  }
}

TEST(GlobWalk, FindsFilesAndDirectoriesBelowLiteralPrefix) {
  const fs::path dir = scratch("walk");
  touch(dir / "r/A/x.sas7bdat");
  touch(dir / "r/A/y.csv");
  touch(dir / "r/B/x.sas7bdat");
  touch(dir / "r/B/sub/z.sas7bdat");
  touch(dir / "r/.hidden.sas7bdat");
  // The target is relative to the link's own directory, r/B/sub, so two steps up lead to r. A
  // search that followed it without remembering visited directories would not end by itself.
  fs::create_directory_symlink("../..", dir / "r/B/sub/loop");  // a cycle back to r
  const std::string r = (dir / "r").string();

  struct Case {
    std::string pattern;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {r + "/*/x.sas7bdat", {r + "/A/x.sas7bdat", r + "/B/x.sas7bdat"}},
      {r + "/*", {r + "/.hidden.sas7bdat", r + "/A", r + "/B"}},
      {r + "/**/*.sas7bdat",
       {r + "/.hidden.sas7bdat", r + "/A/x.sas7bdat", r + "/B/sub/z.sas7bdat", r + "/B/x.sas7bdat"}},
      {r + "/**/z.sas7bdat", {r + "/B/sub/z.sas7bdat"}},
      {r + "/B/*/", {r + "/B/sub/"}},
      {r + "//A/*.csv", {r + "//A/y.csv"}},  // the prefix is kept as written
      {r + "/missing/*", {}},
      {r + "/A/x.sas7bdat", {r + "/A/x.sas7bdat"}},  // no wildcard: the path when it exists
      {r + "/A/none.csv", {}},
      {r + "/a/*", {}},  // case counts for directories too
  };
  for (const auto& c : cases) {
    auto got = platform::glob::glob(c.pattern);
    // A missing directory or file must still be a success, with an empty list.
    ASSERT_TRUE(got.has_value()) << c.pattern << ": " << got.error().to_string();
    EXPECT_EQ(*got, c.want) << c.pattern;
  }

  // The patterns from here on are relative and need the scratch directory as working directory.
  InDir in(dir);
  auto rel = platform::glob::glob("r/?/*.csv");
  ASSERT_TRUE(rel.has_value());
  EXPECT_EQ(*rel, std::vector<std::string>{"r/A/y.csv"});
  // With `**` first, the search starts from an empty base, and the results must carry no "./" in
  // front.
  auto top = platform::glob::glob("**/y.csv");
  ASSERT_TRUE(top.has_value());
  EXPECT_EQ(*top, std::vector<std::string>{"r/A/y.csv"});
}

TEST(GlobWalk, ErrorsOfPatternAndUnreadableDirectory) {
  // Syntax errors surface through glob as well, with the pattern error's text unchanged. The third
  // star is character 4.
  auto bad = platform::glob::glob("a/***");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().to_string(),
            "Pattern syntax error near position 4: wildcards are either regular `*` or recursive `**`");

  // A directory that cannot be opened: no file descriptor is left for it (this binds the
  // super-user too, unlike permissions).
  const fs::path dir = scratch("unreadable");
  touch(dir / "d/f.txt");
  // Duplicating a descriptor and closing the copy reveals the number that the next open would get.
  const int lowest_free = ::dup(0);  // new descriptors take the lowest free number
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  // The limit is one above the highest number allowed, so with lowest_free as the limit the next
  // open must fail. Descriptors already open keep working.
  low.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // Checking that "d" is a directory needs no descriptor, so the search gets as far as listing it
  // and fails there. The old limit is put back before any assertion can leave the test.
  auto got = platform::glob::glob((dir / "d/*").string());
  ::setrlimit(RLIMIT_NOFILE, &old);
  ASSERT_FALSE(got.has_value());
  // The directory is shown without the separator that the search keeps at the end of its base
  // path.
  EXPECT_EQ(got.error().to_string(), "attempting to read `" + (dir / "d").string() +
                                         "` resulted in an error: Too many open files (os error 24)");
}
