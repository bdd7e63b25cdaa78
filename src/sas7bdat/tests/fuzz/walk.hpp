#pragma once
// Opens bytes as a SAS7BDAT file and walks everything a register reader would touch: the
// metadata, a projection by name, every row and every cell decoded both ways. Shared by the
// fuzz target and the damaged-file tests; it must never crash, whatever the bytes.
#include "sas7bdat/reader.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace sas_walk {

struct Outcome {
  bool opened = false;
  std::uint64_t rows = 0;
  std::uint64_t cells = 0;
  std::string error;  // the first SasError met, if any (open, projection, rows, cells)
};

inline Outcome walk_bytes(std::vector<std::uint8_t> bytes, std::uint64_t max_cells = 4'000'000) {
  using namespace sas7bdat;
  Outcome out;
  auto reader = SasReader::from_source(std::make_unique<MemorySource>(std::move(bytes)));
  if (!reader) {
    out.error = reader.error().to_string();
    return out;
  }
  out.opened = true;
  std::vector<std::string> names;
  for (const auto& c : reader->columns()) {
    if (names.size() < 3) names.push_back(c.name);
  }
  auto projection = resolve_projection(with_column_names({}, names), reader->metadata());
  if (!projection && out.error.empty()) out.error = projection.error().to_string();
  auto rows = new_row_reader(*reader);
  if (!rows) {
    out.error = rows.error().to_string();
    return out;
  }
  std::string scratch;
  std::uint64_t checksum = 0;
  for (;;) {
    auto row = rows->next_row();
    if (!row) {
      if (out.error.empty()) out.error = row.error().to_string();
      break;
    }
    if (!*row) break;
    ++out.rows;
    for (std::size_t c = 0; c < (*row)->columns.size() && out.cells < max_cells; ++c) {
      auto cell = column_slice(**row, c);
      if (!cell) {
        if (out.error.empty()) out.error = cell.error().to_string();
        continue;
      }
      ++out.cells;
      SasValue a = decode_cell(*cell, scratch);
      SasValue b = decode_cell(*cell);
      checksum += a.index() + b.index();
      if (const auto* t = std::get_if<SasText>(&b)) checksum += t->view().size();
    }
    if (out.cells >= max_cells) break;
  }
  if (checksum == 1) out.rows += 0;  // keep the decoding observable
  return out;
}

}  // namespace sas_walk
