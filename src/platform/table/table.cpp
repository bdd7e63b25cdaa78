/*
 * Lays out a table as text in two passes. A preset is split into 19 strings, which the Part values
 * index. render first measures the widest line of each column over the header and the rows, then
 * appends finished lines to one list through two helpers, one for horizontal rules and one for
 * cell rows. Both helpers read the same widths and the same style, which keeps borders and
 * separators aligned.
 */
#include "platform/table/table.hpp"

#include "platform/text/text.hpp"

#include <algorithm>

namespace platform::table {

namespace {

// The order is that of the preset's characters, since each value is used directly as an index into
// style_.
enum Part {
  LeftBorder,
  RightBorder,
  TopBorder,
  BottomBorder,
  LeftHeader,
  HeaderLine,
  MiddleHeader,
  RightHeader,
  VerticalLines,
  HorizontalLines,
  MiddleIntersections,
  LeftBorderIntersections,
  RightBorderIntersections,
  TopBorderIntersections,
  BottomBorderIntersections,
  TopLeft,
  TopRight,
  BottomLeft,
  BottomRight,
};

std::vector<std::string> split_characters(std::string_view s) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < s.size()) {
    const std::size_t start = pos;
    char32_t cp = 0;
    // A sequence that does not decode becomes a one-byte element, so the loop moves on even over
    // malformed text.
    if (!platform::text::decode_utf8(s, pos, cp)) pos = start + 1;
    out.emplace_back(s.substr(start, pos - start));
  }
  return out;
}

// Counts the bytes that are not UTF-8 continuation bytes, so "é" (two bytes) counts as one column.
std::size_t display_width(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// There is at least one line in the result: empty text gives one empty line, and a trailing line
// feed adds an empty last one.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto nl = text.find('\n', start);
    if (nl == std::string::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

const char* color_code(Color c) {
  switch (c) {
    case Color::Green:
      return "\x1b[32m";
    case Color::Red:
      return "\x1b[31m";
    case Color::Yellow:
      return "\x1b[33m";
    case Color::Blue:
      return "\x1b[34m";
  }
  return "";
}

std::string repeat(const std::string& s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace

// render indexes style_ without a check, so this default must have exactly 19 characters to be
// accepted.
Table::Table() { load_preset("││──╞═╪╡┆    ┬┴┌┐└┘"); }

bool Table::load_preset(std::string_view style) {
  auto chars = split_characters(style);
  if (chars.size() != 19) return false;
  style_ = std::move(chars);
  return true;
}

std::string Table::render() const {
  std::size_t columns = header_.size();
  // Rows may be shorter or longer than the header; the longest one sets the column count.
  for (const auto& r : rows_) columns = std::max(columns, r.size());
  std::vector<std::size_t> width(columns, 0);
  auto measure = [&](const std::vector<Cell>& row) {
    for (std::size_t c = 0; c < row.size(); ++c)
      for (const auto& line : lines_of(row[c].text())) width[c] = std::max(width[c], display_width(line));
  };
  measure(header_);
  for (const auto& r : rows_) measure(r);

  const auto drawn = [&](Part p) { return style_[p] != " "; };
  std::vector<std::string> out;
  auto rule = [&](Part left, Part fill, Part middle, Part right) {
    // A blank fill character drops the whole line, corners included.
    if (!drawn(fill)) return;
    std::string line;
    if (drawn(LeftBorder)) line += style_[left];
    for (std::size_t c = 0; c < columns; ++c) {
      if (c > 0 && drawn(VerticalLines)) line += style_[middle];
      // The two extra characters match the space that content puts on either side of a cell.
      line += repeat(style_[fill], width[c] + 2);
    }
    if (drawn(RightBorder)) line += style_[right];
    out.push_back(std::move(line));
  };
  auto content = [&](const std::vector<Cell>& row) {
    std::vector<std::vector<std::string>> cell_lines(columns);
    std::size_t height = 1;
    for (std::size_t c = 0; c < columns; ++c) {
      // A column this row lacks is treated as one empty line, so the borders still run through.
      cell_lines[c] = c < row.size() ? lines_of(row[c].text()) : std::vector<std::string>{""};
      height = std::max(height, cell_lines[c].size());
    }
    for (std::size_t h = 0; h < height; ++h) {
      std::string line;
      if (drawn(LeftBorder)) line += style_[LeftBorder];
      for (std::size_t c = 0; c < columns; ++c) {
        if (c > 0 && drawn(VerticalLines)) line += style_[VerticalLines];
        const std::string text = h < cell_lines[c].size() ? cell_lines[c][h] : std::string();
        line += ' ';
        // The attributes are opened and reset on each line of the cell, which keeps padding and
        // borders unstyled.
        const bool styled = styled_ && c < row.size() && (row[c].foreground() || row[c].bold());
        if (styled) {
          if (row[c].bold()) line += "\x1b[1m";
          if (row[c].foreground()) line += color_code(*row[c].foreground());
          line += text;
          line += "\x1b[0m";
        } else {
          line += text;
        }
        // Padding counts the text alone, as escape sequences take no columns. The subtraction
        // cannot wrap, because width[c] is the maximum over these same lines.
        line += std::string(width[c] - display_width(text) + 1, ' ');
      }
      if (drawn(RightBorder)) line += style_[RightBorder];
      out.push_back(std::move(line));
    }
  };

  rule(TopLeft, TopBorder, TopBorderIntersections, TopRight);
  if (!header_.empty()) {
    content(header_);
    rule(LeftHeader, HeaderLine, MiddleHeader, RightHeader);
  }
  for (std::size_t r = 0; r < rows_.size(); ++r) {
    if (r > 0) rule(LeftBorderIntersections, HorizontalLines, MiddleIntersections, RightBorderIntersections);
    content(rows_[r]);
  }
  rule(BottomLeft, BottomBorder, BottomBorderIntersections, BottomRight);

  std::string text;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i > 0) text += '\n';
    text += out[i];
  }
  return text;
}

}  // namespace platform::table
