/*
 * Checks how a request for columns, by index or by name, becomes a list of column indices.
 * Metadata is built in memory from bare names, the projection is resolved against it, and the
 * outcome is flattened to one string. Success, absence and error can thus share one table of
 * expected texts.
 */
#include "sas_builder.hpp"

#include <gtest/gtest.h>

using namespace sas7bdat;

namespace {

SasMetadata with_columns(std::vector<std::string> names) {
  SasMetadata m;
  for (std::uint32_t i = 0; i < names.size(); ++i) {
    SasColumn c;
    c.index = i;
    c.name = names[i];
    m.header.columns.push_back(c);
  }
  return m;
}

std::string resolve_text(const ColumnProjection& p, const SasMetadata& m) {
  auto r = resolve_projection(p, m);
  if (!r) return r.error().to_string();
  if (!*r) return "<absent>";
  std::string s;
  for (auto i : **r) s += std::to_string(i) + ",";
  return s;
}

ColumnProjection by_names(std::vector<std::string> names) { return with_column_names({}, names); }

}  // namespace

TEST(Projection, ResolvesNamesAndIndices) {
  const auto m = with_columns({"FOED_DAG", "PNR   ", "pnr_x"});
  struct Case {
    ColumnProjection projection;
    std::string result;
  };
  // Explicit indices keep their order, win over names and are not checked against the column
  // count: {7, 1} with three columns still gives "7,1,".
  const Case cases[] = {
      {by_names({"PNR", "FOED_DAG"}), "1,0,"},
      {by_names({"PNR   "}), "1,"},     // stored form
      {by_names({"FOED_DAG "}), "0,"},  // wanted name trimmed on the second lookup
      {by_names({"pnr"}), "invalid SAS metadata: column name 'pnr' not found in metadata"},
      {by_names({"PNR", "PNR"}),
       "invalid SAS metadata: column projection resolves duplicate column index 1 for name 'PNR'"},
      {ColumnProjection{std::vector<std::uint64_t>{2, 0, 2}, std::nullopt},
       "invalid SAS metadata: duplicate column projection index 2 in selection"},
      {ColumnProjection{std::vector<std::uint64_t>{7, 1}, std::vector<std::string>{"PNR"}}, "7,1,"},
      {ColumnProjection{}, "<absent>"},
      {ColumnProjection{std::nullopt, std::vector<std::string>{}},
       "invalid SAS metadata: column projection resolved to an empty set"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_text(c.projection, m), c.result);
}

// Stored "A " trims to the key "A", which column 1 also has, so "A" finds 1; the untrimmed "A "
// still finds column 0.
TEST(Projection, LaterColumnWinsASharedKey) {
  const auto m = with_columns({"A ", "A"});
  EXPECT_EQ(resolve_text(by_names({"A"}), m), "1,");
  EXPECT_EQ(resolve_text(by_names({"A "}), m), "0,");
}

// A list of nothing but empty names leaves the earlier names in place; one real name replaces
// them. The indices survive either way.
TEST(Projection, WithColumnNamesDropsEmptyNames) {
  ColumnProjection p{std::vector<std::uint64_t>{1}, std::vector<std::string>{"X"}};
  std::vector<std::string> empties{"", ""};
  EXPECT_EQ(with_column_names(p, empties).names, std::vector<std::string>{"X"});
  std::vector<std::string> mixed{"", "A"};
  auto q = with_column_names(p, mixed);
  EXPECT_EQ(q.names, std::vector<std::string>{"A"});
  EXPECT_EQ(q.indices, std::vector<std::uint64_t>{1});
}
