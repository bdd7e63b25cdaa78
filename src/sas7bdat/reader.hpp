#pragma once
// The SAS7BDAT reader, for the register readers: open a file (SasReader::open or
// open_sas_file), resolve a column projection, create a row reader, and per row cut cells
// with column_slice and decode them with decode_cell. A SasError ends the read of that file;
// warnings (sas_warning) do not.
//
//   auto reader = sas7bdat::open_sas_file(path);               // SasResult<SasReader>
//   auto wanted = sas7bdat::resolve_projection(projection, reader->metadata());
//   auto rows = sas7bdat::new_row_reader(*reader);
//   std::string scratch;
//   for (;;) {
//     auto row = rows->next_row();                              // SasResult<optional<SasRowView>>
//     if (!row) return row.error();                             // damaged file: stop here
//     if (!*row) break;                                         // end of the rows
//     auto cell = sas7bdat::column_slice(**row, index);         // SasResult<SasCell>
//     sas7bdat::SasValue value = sas7bdat::decode_cell(*cell, scratch);
//   }
//
// Row views, cells and values that borrow text stay valid until the next next_row call
// (and, for text decoded into scratch, until scratch is used again).
// Readers of different files are independent and may run on different threads.
#include "sas7bdat/error.hpp"
#include "sas7bdat/logger.hpp"
#include "sas7bdat/parser/metadata/metadata.hpp"
#include "sas7bdat/parser/rows/decode.hpp"
#include "sas7bdat/parser/rows/projection.hpp"
#include "sas7bdat/parser/rows/streaming.hpp"
#include "sas7bdat/types.hpp"
