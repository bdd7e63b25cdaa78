// Writes a register-like SAS7BDAT file with ReadStat's writer, for the benchmark:
//
//   make_sas_synthetic OUT ROWS [--rle]
//
// Columns: PNR ($10), FOED_DAG (date), KOEN, ALDER, KOM, CIVST ($1), OPR_LAND ($4),
// IE_TYPE, BOPIKOM (date-time), INDKOMST (with decimals and some missing values).
#include <readstat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// ReadStat hands over its output through this callback; ctx is the FILE* that main gives to
// readstat_begin_writing_sas7bdat. The count of bytes written goes back, so a short write shows as
// a value below len.
ssize_t write_bytes(const void* data, size_t len, void* ctx) {
  return static_cast<ssize_t>(std::fwrite(data, 1, len, static_cast<FILE*>(ctx)));
}

// A small deterministic generator, so that every run writes the same file.
struct Rng {
  // The state must not be zero: shifts and exclusive-ors map zero to zero, and every later draw
  // would be zero too.
  std::uint64_t s = 0x9E3779B97F4A7C15ull;
  std::uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  // Gives 0 to n - 1, so n must be positive; callers add the lower bound themselves, as in 1 +
  // below(28) for 1 to 28.
  int below(int n) { return static_cast<int>(next() % static_cast<std::uint64_t>(n)); }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: make_sas_synthetic OUT ROWS [--rle]\n");
    return 2;
  }
  const long rows = std::atol(argv[2]);
  const bool rle = argc > 3 && std::strcmp(argv[3], "--rle") == 0;
  FILE* out = std::fopen(argv[1], "wb");
  if (!out) {
    std::perror(argv[1]);
    return 1;
  }
  readstat_writer_t* w = readstat_writer_init();
  readstat_set_data_writer(w, write_bytes);
  if (rle) readstat_writer_set_compression(w, READSTAT_COMPRESS_ROWS);
  readstat_variable_t* pnr = readstat_add_variable(w, "PNR", READSTAT_TYPE_STRING, 10);
  readstat_variable_t* foed = readstat_add_variable(w, "FOED_DAG", READSTAT_TYPE_DOUBLE, 8);
  readstat_variable_set_format(foed, "DATE9");
  readstat_variable_t* koen = readstat_add_variable(w, "KOEN", READSTAT_TYPE_DOUBLE, 8);
  readstat_variable_t* alder = readstat_add_variable(w, "ALDER", READSTAT_TYPE_DOUBLE, 8);
  readstat_variable_t* kom = readstat_add_variable(w, "KOM", READSTAT_TYPE_DOUBLE, 8);
  readstat_variable_t* civst = readstat_add_variable(w, "CIVST", READSTAT_TYPE_STRING, 1);
  readstat_variable_t* land = readstat_add_variable(w, "OPR_LAND", READSTAT_TYPE_STRING, 4);
  readstat_variable_t* ie = readstat_add_variable(w, "IE_TYPE", READSTAT_TYPE_DOUBLE, 8);
  readstat_variable_t* bop = readstat_add_variable(w, "BOPIKOM", READSTAT_TYPE_DOUBLE, 8);
  readstat_variable_set_format(bop, "DATETIME20");
  readstat_variable_t* ind = readstat_add_variable(w, "INDKOMST", READSTAT_TYPE_DOUBLE, 8);
  // The variables and the row count have to be settled before this call, and the loop below must
  // then write exactly `rows` rows.
  if (readstat_begin_writing_sas7bdat(w, out, rows) != READSTAT_OK) {
    std::fprintf(stderr, "cannot start writing\n");
    return 1;
  }
  Rng rng;
  static const char* civ[] = {"U", "G", "F", "E", "P"};
  // 5100 fills three of the seven places, so about 43 % of the rows get it.
  static const char* lands[] = {"5100", "5100", "5100", "5120", "5130", "5142", "5150"};
  char id[11];
  for (long r = 0; r < rows; ++r) {
    readstat_begin_row(w);
    // Two, two, two and four digits fill the ten characters, and id has one more for the final
    // zero. Draws of 5, 3 and 71 in row 12345 give 0503712345. Stopping at day 28 keeps the day
    // valid in every month.
    std::snprintf(id, sizeof id, "%02d%02d%02d%04ld", 1 + rng.below(28), 1 + rng.below(12), rng.below(100), r % 10000);
    readstat_insert_string_value(w, pnr, id);
    // A SAS date counts days from 1960-01-01, so 7000 to 26999 runs from March 1979 to December
    // 2033.
    readstat_insert_double_value(w, foed, 7000 + rng.below(20000));
    readstat_insert_double_value(w, koen, 1 + rng.below(2));
    readstat_insert_double_value(w, alder, rng.below(100));
    readstat_insert_double_value(w, kom, 101 + rng.below(760));
    readstat_insert_string_value(w, civst, civ[rng.below(5)]);
    readstat_insert_string_value(w, land, lands[rng.below(7)]);
    readstat_insert_double_value(w, ie, 1 + rng.below(3));
    // Seconds from 1960-01-01, starting in September 2010. About half the rows carry half a
    // second, which a double holds exactly.
    readstat_insert_double_value(w, bop, 1.6e9 + rng.below(100000000) + 0.5 * rng.below(2));
    // About one row in ten is missing; the others get 0.00 to 999999.99. All columns draw from one
    // generator, so adding or removing a draw changes the values that follow it.
    if (rng.below(10) == 0) {
      readstat_insert_missing_value(w, ind);
    } else {
      readstat_insert_double_value(w, ind, rng.below(100000000) / 100.0);
    }
    readstat_end_row(w);
  }
  // Ending the write can still send bytes through write_bytes, so the file is closed last.
  readstat_end_writing(w);
  readstat_writer_free(w);
  std::fclose(out);
  return 0;
}
