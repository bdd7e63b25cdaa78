/*
 * Compares rendered tables with their full expected text, so a change in padding, border choice or
 * line joining shows up. Escape sequences and a rejected preset are checked by searching the
 * output instead.
 */
#include "platform/table/table.hpp"

#include <gtest/gtest.h>

using platform::table::Attribute;
using platform::table::Cell;
using platform::table::Color;
using platform::table::Table;

namespace {

Table sample() {
  Table t;
  // The four blanks after ┆ are the row line and its three intersections, which is why no rule
  // appears between the data rows.
  EXPECT_TRUE(t.load_preset("││──╞═╪╡┆    ┬┴┌┐└┘"));
  t.set_header({Cell("model"), Cell("rmse")});
  t.add_row({Cell("two_part"), Cell("0.5000")});
  t.add_row({Cell("lognormal"), Cell("NaN")});
  return t;
}

}  // namespace

TEST(TableRender, DrawsBordersHeaderSeparatorAndNoRowLines) {
  EXPECT_EQ(sample().render(),
            "┌───────────┬────────┐\n"
            "│ model     ┆ rmse   │\n"
            "╞═══════════╪════════╡\n"
            "│ two_part  ┆ 0.5000 │\n"
            "│ lognormal ┆ NaN    │\n"
            "└───────────┴────────┘");
}

TEST(TableRender, EmptyTableKeepsHeaderAndBorders) {
  Table t;
  t.set_header({Cell("power"), Cell("aic")});
  EXPECT_EQ(t.render(),
            "┌───────┬─────┐\n"
            "│ power ┆ aic │\n"
            "╞═══════╪═════╡\n"
            "└───────┴─────┘");
}

TEST(TableRender, MultiLineCellsAndStyling) {
  Table t;
  t.set_header({Cell("a"), Cell("b")});
  t.add_row({Cell("x\nyy"), Cell("1")});
  // The second column has one line in a row two lines high, so its lower half is filled with
  // spaces.
  EXPECT_EQ(t.render(),
            "┌────┬───┐\n"
            "│ a  ┆ b │\n"
            "╞════╪═══╡\n"
            "│ x  ┆ 1 │\n"
            "│ yy ┆   │\n"
            "└────┴───┘");
  Table s;
  s.set_header({Cell("v")});
  Cell c("1");
  c.fg(Color::Green).add_attribute(Attribute::Bold);
  s.add_row({c});
  EXPECT_EQ(s.render().find('\x1b'), std::string::npos);  // plain unless forced
  s.force_styling(true);
  EXPECT_NE(s.render().find("\x1b[1m\x1b[32m1\x1b[0m"), std::string::npos);
}

TEST(TableStyle, RejectsStylesOfTheWrongLength) {
  Table t;
  EXPECT_FALSE(t.load_preset("││──"));
  t.set_header({Cell("h")});
  // The corner comes from the constructor's style, which the rejected preset must leave in place.
  EXPECT_NE(t.render().find("┌"), std::string::npos);
}
