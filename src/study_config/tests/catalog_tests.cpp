#include "study_config/catalog.hpp"

#include "path_test_support.hpp"
#include "study_config/paths.hpp"
#include "support/log_capture.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

namespace fs = std::filesystem;
using namespace study_config;
using namespace study_config::testing_support;

namespace {

const std::vector<std::string> kServerRoots = {"E:/rawdata/604391/Grunddata/202505/POPC",
                                               "E:/rawdata/604391/Eksterne data/202505"};

SasCatalog catalog_of(std::initializer_list<std::pair<const char*, std::vector<std::string>>> names) {
  SasCatalog c;
  for (const auto& [name, paths] : names) c.names[name] = paths;
  return c;
}

}  // namespace

TEST(CatalogListing, LinesAsListedPaths) {
  struct Case {
    std::string_view line;
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {"E:\\data\\BEF2020.sas7bdat\r", "E:/data/BEF2020.sas7bdat"},
      {"  \"\"E:/data/x.sas7bdat\"  ", "E:/data/x.sas7bdat"},  // every outer double quote goes
      {"\" E:/data/y.sas7bdat \"", "E:/data/y.sas7bdat"},      // trimmed again inside the quotes
      {"# comment", std::nullopt},
      {"  #E:/x", std::nullopt},
      {"\" #E:/x\"", "#E:/x"},  // "#" only counts first after the quotes
      {"\"\"", std::nullopt},
      {"\t\r", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_catalog_line(c.line), c.path) << c.line;
}

TEST(CatalogListing, RawdataRuleMovesPathsOntoTheBestRoot) {
  struct Case {
    std::string_view listed;
    std::vector<std::string> roots;
    std::string_view moved;
  };
  const Case cases[] = {
      // Overlap 4 with the first root: the file lands directly in it.
      {"//otherhost/share/rawdata/604391/Grunddata/202505/POPC/BEF2020.sas7bdat", kServerRoots,
       "E:/rawdata/604391/Grunddata/202505/POPC/BEF2020.sas7bdat"},
      // Overlap 3 with the second root beats overlap 0 with the first.
      {"X:/RAWDATA/604391/Eksterne data/202505/LMDB/lmdb2019.sas7bdat", kServerRoots,
       "E:/rawdata/604391/Eksterne data/202505/LMDB/lmdb2019.sas7bdat"},
      // No overlap anywhere: the first qualifying root, with every relative folder.
      {"X:/rawdata/other/f.sas7bdat", kServerRoots, "E:/rawdata/604391/Grunddata/202505/POPC/other/f.sas7bdat"},
      // Roots are trimmed, backslashes read as slashes, trailing separators dropped; blank
      // roots and roots without "rawdata" are passed over.
      {"X:/rawdata/604391/a.sas7bdat", {" ", "D:/work", " E:\\RawData\\604391\\ "}, "E:/RawData/604391/a.sas7bdat"},
      // Every relative piece overlaps: the root itself.
      {"X:/rawdata/604391", {"E:/rawdata/604391"}, "E:/rawdata/604391"},
      {"X:/rawdata/", kServerRoots, "X:/rawdata/"},  // nothing after the marker
      {"X:/rawdata/ / /", kServerRoots, "X:/rawdata/ / /"},
      {"X:/raw/604391/a.sas7bdat", kServerRoots, "X:/raw/604391/a.sas7bdat"},         // no marker
      {"X:/rawdata/604391/a.sas7bdat", {"E:/data"}, "X:/rawdata/604391/a.sas7bdat"},  // no root qualifies
      {"rawdata/604391/a.sas7bdat", kServerRoots, "rawdata/604391/a.sas7bdat"},       // the marker needs its slashes
  };
  for (const auto& c : cases) EXPECT_EQ(apply_rawdata_rule(c.listed, c.roots), c.moved) << c.listed;
}

TEST(CatalogListing, LoadsListingFilesFromTheEnvironment) {
  const fs::path dir = scratch("catalog_load");
  write_file(dir / "one.txt",
             "# register files\n"
             "\"X:\\rawdata\\604391\\Grunddata\\202505\\POPC\\BEF2019.sas7bdat\"\r\n"
             "\n"
             "E:/other/LMDB2019.sas7bdat\r\n"
             "E:/second/BEF2019.sas7bdat\n"
             "E:/trailing/dir/\n"
             "/\n");
  write_file(dir / "two.txt", "e:/OTHER/lmdb2019.SAS7BDAT\nE:/third/KONTAKTER.sas7bdat");
  write_file(dir / "latin1.txt", "E:/bad/\xF8.sas7bdat\n");
  // Neither is read: the FIFO, without a writer, would hold the run for good.
  fs::create_directory(dir / "folder.txt");
  ASSERT_EQ(::mkfifo((dir / "fifo.txt").c_str(), 0600), 0);
  const std::string var =
      fmt::format(" {0} ; ;{1};{0};{2};{3};{4};{5}", (dir / "one.txt").string(), (dir / "two.txt").string(),
                  (dir / "latin1.txt").string(), (dir / "missing.txt").string(), (dir / "folder.txt").string(),
                  (dir / "fifo.txt").string());
  EnvVar files("VARNAK_CATALOG_FILES", var.c_str());

  const auto listing = catalog_listing_files();
  ASSERT_EQ(listing.size(), 9u);
  EXPECT_EQ(listing[0], std::string(kBuiltinCatalogDir) + "/popc_sas.txt");
  EXPECT_EQ(listing[1], std::string(kBuiltinCatalogDir) + "/eksterne_sas.txt");
  EXPECT_EQ(listing[2], (dir / "one.txt").string());

  LogCapture log;
  const SasCatalog c = load_sas_catalog(std::nullopt, kServerRoots);
  // A listing that does not read is named, once, with why; the built-in ones, absent here, are not.
  EXPECT_EQ(
      log.text(),
      "T  WARN SAS catalog listing " + (dir / "latin1.txt").string() +
          " not read: not UTF-8 text (a byte that is no UTF-8 at offset 7); the register files it lists are not placed "
          "through it\n"
          "T  WARN SAS catalog listing " +
          (dir / "missing.txt").string() +
          " not read: No such file or directory (os error 2); the register files it lists are not placed "
          "through it\n"
          "T  WARN SAS catalog listing " +
          (dir / "folder.txt").string() +
          " not read: Is a directory (os error 21); the register files it lists are not placed through it\n"
          "T  WARN SAS catalog listing " +
          (dir / "fifo.txt").string() +
          " not read: not a regular file but a FIFO; the register files it lists are not placed "
          "through it\n");
  log.clear();
  (void)load_sas_catalog(std::nullopt, kServerRoots);
  EXPECT_EQ(log.text(), "");
  SasCatalog want = catalog_of({
      {"bef2019.sas7bdat", {"E:/rawdata/604391/Grunddata/202505/POPC/BEF2019.sas7bdat", "E:/second/BEF2019.sas7bdat"}},
      {"lmdb2019.sas7bdat", {"E:/other/LMDB2019.sas7bdat"}},  // the second spelling is the same path
      {"dir", {"E:/trailing/dir/"}},
      {"kontakter.sas7bdat", {"E:/third/KONTAKTER.sas7bdat"}},
  });
  EXPECT_EQ(c.names, want.names);

  // Listing file paths are made concrete against the base.
  const std::string relative = "one.txt";
  EnvVar rel("VARNAK_CATALOG_FILES", relative.c_str());
  EXPECT_EQ(load_sas_catalog(dir.string(), {}).names.size(), 3u);
  EXPECT_TRUE(load_sas_catalog(std::nullopt, {}).empty());
}

TEST(CatalogEntries, BareNamesArePlacedOrFallBack) {
  const SasCatalog c = catalog_of({
      {"bef2019.sas7bdat", {"E:/popc/BEF2019.sas7bdat"}},
      {"bef2020.sas7bdat", {"E:/popc/BEF2020.sas7bdat"}},
      {"lmdb2019.sas7bdat", {"E:/ext/lmdb/lmdb2019.sas7bdat"}},
      {"lmdb2020.sas7bdat", {"E:/ext/lmdb/lmdb2020.sas7bdat"}},
      {"vnds.sas7bdat", {"E:/a/VNDS.sas7bdat", "E:/b/VNDS.sas7bdat"}},
      {"dod2019.sas7bdat", {"E:/a/DOD2019.sas7bdat"}},
      {"dod2020.sas7bdat", {"E:/b/DOD2020.sas7bdat"}},
      {"plain", {"plain"}},
  });
  const std::optional<std::string_view> base = "E:/base";
  struct Case {
    std::string_view entry;
    std::string_view result;
  };
  const Case cases[] = {
      {"bef2019.SAS7BDAT", "E:/popc/BEF2019.sas7bdat"},  // a name listed once
      {"VNDS.sas7bdat", "E:/base/VNDS.sas7bdat"},        // listed in two folders: fallback
      {"missing.sas7bdat", "E:/base/missing.sas7bdat"},
      {"BEF", "E:/popc/BEF*"},  // a stem whose pattern finds the files
      {"BEF*.sas7bdat", "E:/popc/BEF*.sas7bdat"},
      // As written the pattern would find nothing among upper-case names: the files themselves.
      {"bef", "E:/popc/BEF2019.sas7bdat;E:/popc/BEF2020.sas7bdat"},
      {"*bef*.sas7bdat", "E:/popc/BEF2019.sas7bdat;E:/popc/BEF2020.sas7bdat"},
      {"lmdb", "E:/ext/lmdb/lmdb*"},
      {"LMDB", "E:/ext/lmdb/lmdb2019.sas7bdat;E:/ext/lmdb/lmdb2020.sas7bdat"},
      {"DOD", "E:/base/DOD"},  // matches in two folders: fallback
      {"nothing*", "E:/base/nothing*"},
      {"[bad", "E:/base/[bad"},        // malformed pattern: fallback
      {"plain*", "E:/base/plain*"},    // a listed bare name has no folder
      {"sub/BEF", "E:/base/sub/BEF"},  // any slash: never the catalog
      {"sub\\BEF", "E:/base/sub\\BEF"},
      {"C:BEF", "C:BEF"},
      {"D:/x/BEF", "D:/x/BEF"},
  };
  for (const auto& k : cases) EXPECT_EQ(resolve_catalog_entry(c, base, k.entry), k.result) << k.entry;

  EXPECT_EQ(resolve_spec_via_catalog(c, base, "bef2019.sas7bdat\nlmdb"), "E:/popc/BEF2019.sas7bdat;E:/ext/lmdb/lmdb*");
  EXPECT_EQ(resolve_spec_via_catalog(c, std::nullopt, "lmdb"), "E:/ext/lmdb/lmdb*");
  EXPECT_EQ(resolve_spec_via_catalog(c, base, "  "), "  ");
  EXPECT_EQ(resolve_spec_via_catalog(c, base, ""), "");
  // An empty catalog resolves exactly like resolve_path_spec.
  for (std::string_view spec : {"bef", "/rooted/x;y", " a ;\nb", "\\\\srv\\x"}) {
    EXPECT_EQ(resolve_spec_via_catalog(SasCatalog{}, base, spec), resolve_path_spec(base, spec)) << spec;
  }
}

TEST(CatalogEntries, PlacedEntriesExpandToTheListedFiles) {
  // The listing written by the data provider names upper-case files; a researcher writes the
  // stem in lower case. On a case-sensitive file system the placed entry must still find them.
  const fs::path dir = scratch("catalog_expand");
  const std::string folder = (dir / "POPC").string();
  write_file(dir / "POPC/BEF2019.sas7bdat");
  write_file(dir / "POPC/BEF2020.sas7bdat");
  write_file(dir / "listing.txt", folder + "/BEF2019.sas7bdat\n" + folder + "/BEF2020.sas7bdat\n");
  EnvVar files("VARNAK_CATALOG_FILES", (dir / "listing.txt").string().c_str());
  const SasCatalog c = load_sas_catalog(std::nullopt, {});
  const std::vector<std::string> want = {folder + "/BEF2019.sas7bdat", folder + "/BEF2020.sas7bdat"};
  for (std::string_view entry : {"bef", "BEF", "*bef*.sas7bdat"}) {
    const std::string spec = resolve_spec_via_catalog(c, std::nullopt, entry);
    auto files_found = expand_input_patterns({}, spec);
    ASSERT_TRUE(files_found.has_value()) << spec;
    EXPECT_EQ(*files_found, want) << entry << " -> " << spec;
  }
}
