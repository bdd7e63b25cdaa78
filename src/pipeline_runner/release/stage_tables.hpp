#pragma once
// The tables of one stage as its screening holds them while it judges them together: each of our
// tables read with its declaration, where it belongs (output folder and variant), and the links
// and crosses that tie their counts. Shared by the steps of the stage's screening (stage_screen.cpp)
// and the audits it runs (count_masking.cpp, money_audit.cpp).
#include "pipeline_runner/release/cross.hpp"
#include "pipeline_runner/release/declared_screen.hpp"
#include "pipeline_runner/release/stage_screen.hpp"

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pipeline_runner {

struct StageTable {
  std::filesystem::path key;
  std::string scope;
  std::unique_ptr<DeclaredScreen> screen;
  bool touched = false;
  // The other stage's released copy: shown as it is, never masked further.
  bool fixed = false;
};

// A cell of one of the stage's tables.
struct StageRef {
  std::size_t table = 0;
  std::size_t cell = 0;
  bool operator==(const StageRef&) const = default;
  auto operator<=>(const StageRef&) const = default;
};

// A count and the counts adding up to it (one part: the same count shown twice).
struct StageLink {
  StageRef total;
  std::vector<StageRef> parts;
};

// A cross (of the person-years, or of the children) of one output folder and variant, over tables
// of the stage.
struct ScopeCross {
  std::vector<std::size_t> tables;  // the stage's table of each table the cross was given
  CountCross cross;
};

// The table of this file name in the scope, if the stage has it.
std::optional<std::size_t> table_in(const std::vector<StageTable>& tables, const std::string& scope,
                                    std::string_view file);

// The count cells of `counts` in a table, each with the values its "*" labels bind.
std::vector<std::pair<std::size_t, std::string>> matching_counts(DeclaredScreen& screen, const StageCounts& counts);
// The rows of a table whose labels match `counts`, likewise.
std::vector<std::pair<std::size_t, std::string>> matching_rows(const DeclaredScreen& screen, const StageCounts& counts);

}  // namespace pipeline_runner
