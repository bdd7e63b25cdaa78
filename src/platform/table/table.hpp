#pragma once
// Console table renderer: a header row and data rows of text cells, drawn with a border
// style of 19 characters, each cell padded by one space and left-aligned. A cell may carry
// a foreground colour and a bold attribute; they are written as ANSI escape sequences only
// when styling is forced on, so text written to files stays plain.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::table {

enum class Color { Green, Red, Yellow, Blue };
enum class Attribute { Bold };
enum class ContentArrangement { Disabled, Dynamic };

class Cell {
 public:
  explicit Cell(std::string text) : text_(std::move(text)) {}
  Cell& fg(Color c) {
    foreground_ = c;
    return *this;
  }
  Cell& add_attribute(Attribute a) {
    if (a == Attribute::Bold) bold_ = true;
    return *this;
  }
  const std::string& text() const noexcept { return text_; }
  std::optional<Color> foreground() const noexcept { return foreground_; }
  bool bold() const noexcept { return bold_; }

 private:
  std::string text_;
  std::optional<Color> foreground_;
  bool bold_ = false;
};

class Table {
 public:
  Table();
  // The 19 characters, in order: left border, right border, top border, bottom border,
  // left header intersection, header line, middle header intersection, right header
  // intersection, vertical cell separator, horizontal row line, middle intersection, left
  // border intersection, right border intersection, top border intersection, bottom
  // border intersection, top-left, top-right, bottom-left and bottom-right corners. A space
  // leaves that part undrawn. Returns false (and keeps the old style) unless the text has
  // exactly 19 characters.
  bool load_preset(std::string_view style);
  // Dynamic arrangement would fit the table to a console width; a table without a width
  // is laid out at its natural width either way.
  void set_content_arrangement(ContentArrangement a) { arrangement_ = a; }
  void set_header(std::vector<Cell> cells) { header_ = std::move(cells); }
  void add_row(std::vector<Cell> cells) { rows_.push_back(std::move(cells)); }
  void force_styling(bool on) { styled_ = on; }

  const std::vector<Cell>& header() const noexcept { return header_; }
  const std::vector<std::vector<Cell>>& rows() const noexcept { return rows_; }

  // Lines joined by a line feed, none after the last.
  std::string render() const;

 private:
  std::vector<std::string> style_;  // 19 UTF-8 characters
  ContentArrangement arrangement_ = ContentArrangement::Disabled;
  std::vector<Cell> header_;
  std::vector<std::vector<Cell>> rows_;
  bool styled_ = false;
};

}  // namespace platform::table
