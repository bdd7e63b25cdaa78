/*
 * Tests the component panel: rows pushed one by one, built from row vectors or joined with append
 * come back in order, and equal texts get equal keys. The first test covers odd values and growth,
 * the second conversion to and from plain rows, the third the independence of a copy. Keys are
 * compared through the panel's own interners, which turn a text into a number and back.
 */
#include "cohort_builder_domain/component_panel.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

namespace dm = cohort_builder_domain;

TEST(ComponentPanel, KeepsPushOrderDuplicatesAndValues) {
  dm::ComponentPanel panel;
  panel.push("P1", 2011, "lmdb", "dispenses", 2.0);
  panel.push("P1", 2011, "lmdb", "dispenses", 2.0);
  // Empty texts and NaN are ordinary cell values. NaN differs even from itself, so this row is
  // checked field by field and not with a whole-row comparison.
  panel.push("", 2010, "", "volume", std::nan(""));
  panel.push("P0", -5, "proxy_lmdb", "proxy_cost", -1.5);
  ASSERT_EQ(panel.size(), 4u);
  EXPECT_EQ(panel[0], (dm::ComponentPanelRowView{"P1", 2011, "lmdb", "dispenses", 2.0}));
  EXPECT_EQ(panel[1].person_id, "P1");
  EXPECT_EQ(panel[2].person_id, "");
  EXPECT_TRUE(std::isnan(panel[2].value));
  EXPECT_EQ(panel.row(3), (dm::ComponentPanelRow{"P0", -5, "proxy_lmdb", "proxy_cost", -1.5}));
  // Equal texts share a key; the interned texts survive later growth.
  EXPECT_EQ(panel.person_key(0), panel.person_key(1));
  EXPECT_NE(panel.person_key(0), panel.person_key(3));
  // "lmdb" counts once although two rows hold it; the empty text and "proxy_lmdb" are the other
  // two.
  EXPECT_EQ(panel.components().size(), 3u);
  // Ten thousand new persons make the interner grow far beyond its first size; row 0 must still
  // read "P1" afterwards.
  for (int i = 0; i < 10000; ++i) panel.push("X" + std::to_string(i), 2000, "c", "m", i);
  EXPECT_EQ(panel[0].person_id, "P1");
  EXPECT_EQ(panel.persons().find("X9999"), panel.person_key(panel.size() - 1));
  EXPECT_EQ(panel.persons().find("nobody"), dm::TextInterner::npos);
}

TEST(ComponentPanel, AppendAndRowConversionsKeepEveryRow) {
  const std::vector<dm::ComponentPanelRow> a{{"P2", 2012, "hospital_drugs", "adm_price", 10.0},
                                             {"P1", 2012, "hospital_drugs", "dispenses", 1.0}};
  const std::vector<dm::ComponentPanelRow> b{{"P1", 2013, "primary_sector", "contacts", 3.0},
                                             {"P3", 2013, "hospital_drugs", "dispenses", 4.0}};
  dm::ComponentPanel panel = dm::component_panel_from_rows(a);
  panel.append(dm::component_panel_from_rows(b));
  std::vector<dm::ComponentPanelRow> want = a;
  want.insert(want.end(), b.begin(), b.end());
  EXPECT_EQ(dm::component_panel_rows(panel), want);
  EXPECT_EQ(panel, dm::component_panel_from_rows(want));
  EXPECT_EQ(panel.person_key(1), panel.person_key(2));  // "P1" from both sources
  // Walks the panel through its iterators; all four rows have a component, so a skipped or
  // repeated row changes the count.
  std::size_t n = 0;
  for (const auto& row : panel) n += row.component.empty() ? 0 : 1;
  EXPECT_EQ(n, 4u);
}

// A copy stands on its own: its lookups and runs of repeated texts use its own storage, also
// after the original is gone.
TEST(ComponentPanel, ACopyOutlivesItsOriginal) {
  auto original = std::make_unique<dm::ComponentPanel>();
  original->push("P1", 2011, "lmdb", "dispenses", 1.0);
  original->push("P2", 2011, "lmdb", "packages", 2.0);
  dm::ComponentPanel copy = *original;
  original.reset();
  copy.push("P2", 2012, "lmdb", "packages", 3.0);  // the same texts as the last row
  copy.push("P1", 2012, "lmdb", "dispenses", 4.0);
  EXPECT_EQ(copy.person_key(2), copy.person_key(1));
  EXPECT_EQ(copy.person_key(3), copy.person_key(0));
  EXPECT_EQ(copy.metric_key(3), copy.metric_key(0));
  EXPECT_EQ(copy.persons().find("P2"), copy.person_key(1));
  EXPECT_EQ(copy.persons().size(), 2u);
  EXPECT_EQ(copy[3], (dm::ComponentPanelRowView{"P1", 2012, "lmdb", "dispenses", 4.0}));
  dm::TextInterner assigned;
  assigned = copy.persons();
  // Keys run from 0 in the order of first appearance: "P1" is 0 and "P2" is 1, so the new "P3"
  // gets 2.
  EXPECT_EQ(assigned.find("P1"), 0u);
  EXPECT_EQ(assigned.intern("P3"), 2u);
}
