// bef_read_bench: reads one synthetic BEF snapshot in each of its three forms through the BEF
// reader (for_each_bef_record with a counting sink) and prints rows per second and the peak
// resident memory of each read. Each read runs in a child process of its own, so each peak is
// that read's alone.
//
//   bef_read_bench DIR [ROWS] [--parallel K] [--rle]
//
// The files are made once per ROWS in DIR: the CSV file by this program, the SAS7BDAT file by
// the ReadStat library's writer, the Parquet file by DuckDB from the CSV file. With --parallel K
// the Parquet file is also read K times at once on the task pool (read_files_in_parallel), the
// way the cohort-base build reads several snapshots. With --rle the SAS7BDAT file is also written
// with ReadStat's row compression (RLE, "SASYZCRL") and read.
#include <fmt/format.h>
#include <readstat.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "cohort_builder_common/parallel_files.hpp"
#include "cohort_builder_common/utils.hpp"
#include "cohort_builder_ingest/bef_reader.hpp"
#include "platform/text/number_text.hpp"

namespace fs = std::filesystem;
namespace cbi = cohort_builder_ingest;

namespace {

// ---- the synthetic snapshot ------------------------------------------------------------------

struct Rng {
  // The state must start non-zero, because shifts and xors of 0 only give 0 again. Both file
  // writers start from the same constant.
  std::uint64_t s;
  std::uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  // Gives 0 to n - 1, so n must be positive. Callers add their own offset: 1 + below(2) is 1 or 2.
  int below(int n) { return static_cast<int>(next() % static_cast<std::uint64_t>(n)); }
};

constexpr std::int64_t kDay0 = 7305;  // 1990-01-01 in days since 1970-01-01

// One row's values: texts (empty = absent), integers (INT32_MIN = absent), dates (days since
// 1970-01-01, INT32_MIN = absent).
struct Row {
  // One Row is reused for the whole file, so make_row has to assign every field each time; a
  // skipped one would keep the previous row's value.
  std::string pnr, civst, kom, reg, familie_id, aegte_id, sambo_id, mor_id, far_id, cprtjek, cprtype;
  int koen, alder, antpersh, antboernh, antpersf, antboernf, hustype, familie_type, fm_mark, opr_land, ie_type, statsb,
      plads, version;
  int foed_dag, bop_vfra, civ_vfra;
};

// The remainder keeps the text at exactly ten characters, the width of the id columns in the SAS
// file: 42 becomes "0000000042".
std::string id10(std::uint64_t v) { return fmt::format("{:010d}", v % 10'000'000'000ULL); }

// The values depend on the order and number of draws from rng. Some draws are conditional, such as
// the id behind aegte_id, so adding, removing or moving one changes all later values. The CSV and
// SAS7BDAT files hold the same people only because both writers call this for i = 0, 1, 2 and so
// on from the same seed.
void make_row(std::uint64_t i, Rng& rng, Row& r) {
  static const char* kCivst[] = {"U", "G", "F", "E", "P"};
  // Built from the row number and not drawn, so it is unique within a file: row 0 gives 1000000007
  // and row 1 gives 1000007926. The factor shares no divisor with ten, so the remainder in id10
  // causes no early repeats.
  r.pnr = id10(i * 7919 + 1'000'000'007ULL);
  r.koen = 1 + rng.below(2);
  r.foed_dag = static_cast<int>(kDay0 + rng.below(12000));
  r.alder = (11000 - (r.foed_dag - static_cast<int>(kDay0))) / 365;
  r.civst = kCivst[rng.below(5)];
  // Ranges from 101 to 950, always three characters, which fits the width of KOM in the SAS column
  // list. REG likewise stays within four, from 1081 to 1085.
  r.kom = std::to_string(101 + rng.below(850));
  r.reg = std::to_string(1081 + rng.below(5));
  r.antpersh = 1 + rng.below(8);
  r.antboernh = rng.below(5);
  r.antpersf = 1 + rng.below(6);
  r.antboernf = rng.below(4);
  r.hustype = 1 + rng.below(10);
  r.familie_type = 1 + rng.below(10);
  r.familie_id = id10(rng.next());
  r.fm_mark = 1 + rng.below(8);
  // An id is drawn for about one row in three, and the others are left empty for absent. The next
  // three ids work the same way with their own shares; mor_id and far_id are mostly present.
  r.aegte_id = rng.below(3) == 0 ? id10(rng.next()) : "";
  r.sambo_id = rng.below(5) == 0 ? id10(rng.next()) : "";
  r.mor_id = rng.below(20) == 0 ? "" : id10(rng.next());
  r.far_id = rng.below(10) == 0 ? "" : id10(rng.next());
  r.opr_land = rng.below(10) == 0 ? 5100 + rng.below(700) : 5100;
  r.ie_type = 1 + rng.below(3);
  r.statsb = r.opr_land;
  // Counted from the birth date, so it cannot fall before it. civ_vfra is absent in about half the
  // rows and otherwise lies at least 6000 days after birth.
  r.bop_vfra = r.foed_dag + rng.below(3000);
  r.civ_vfra = rng.below(2) == 0 ? INT32_MIN : r.foed_dag + 6000 + rng.below(3000);
  r.plads = 1 + rng.below(3);
  r.cprtjek = rng.below(50) == 0 ? "1" : "0";
  r.cprtype = "0";
  r.version = 2020;
}

std::string date_text(int days) {
  // The absent marker has to be caught before the conversion, as it is not a real day number. The
  // empty text leaves an empty CSV field.
  if (days == INT32_MIN) return "";
  return platform::text::date_text(cohort_builder_common::date_from_unix_days(days));
}

constexpr const char* kCsvHeader =
    "PNR,KOEN,ALDER,FOED_DAG,CIVST,KOM,REG,ANTPERSH,ANTBOERNH,ANTPERSF,ANTBOERNF,HUSTYPE,FAMILIE_TYPE,FAMILIE_ID,"
    "FM_MARK,AEGTE_ID,SAMBO_ID,MOR_ID,FAR_ID,OPR_LAND,IE_TYPE,STATSB,BOP_VFRA,CIV_VFRA,PLADS,CPRTJEK,CPRTYPE,VERSION\n";

// The order of the format arguments must follow kCsvHeader, as nothing else ties a value to its
// column name. The line buffer is cleared and reused, which avoids a new allocation per row.
void write_csv(const fs::path& path, std::uint64_t rows) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) throw std::runtime_error("cannot create " + path.string());
  std::fputs(kCsvHeader, f);
  Rng rng{0x9e3779b97f4a7c15ULL};
  Row r;
  std::string line;
  for (std::uint64_t i = 0; i < rows; ++i) {
    make_row(i, rng, r);
    line.clear();
    fmt::format_to(std::back_inserter(line),
                   "{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{}\n", r.pnr,
                   r.koen, r.alder, date_text(r.foed_dag), r.civst, r.kom, r.reg, r.antpersh, r.antboernh, r.antpersf,
                   r.antboernf, r.hustype, r.familie_type, r.familie_id, r.fm_mark, r.aegte_id, r.sambo_id, r.mor_id,
                   r.far_id, r.opr_land, r.ie_type, r.statsb, date_text(r.bop_vfra), date_text(r.civ_vfra), r.plads,
                   r.cprtjek, r.cprtype, r.version);
    std::fwrite(line.data(), 1, line.size(), f);
  }
  std::fclose(f);
}

// The callback through which ReadStat writes its output. ctx is the FILE pointer handed to
// readstat_begin_writing_sas7bdat, and the result is the number of bytes written.
ssize_t to_file(const void* data, size_t len, void* ctx) {
  return static_cast<ssize_t>(std::fwrite(data, 1, len, static_cast<std::FILE*>(ctx)));
}

// Writes the rows through ReadStat's calls: declare the columns, begin the file, insert each row
// between begin_row and end_row, then end the file. An error does not throw at once; it is kept in
// err, stops the loop and is raised only after the writer is freed and the file closed.
void write_sas(const fs::path& path, std::uint64_t rows, bool rle) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) throw std::runtime_error("cannot create " + path.string());
  readstat_writer_t* w = readstat_writer_init();
  readstat_set_data_writer(w, to_file);
  // Compression has to be chosen before writing begins, since it shapes the file that follows.
  if (rle) readstat_writer_set_compression(w, READSTAT_COMPRESS_ROWS);
  struct Col {
    const char* name;
    int width;  // 0: number
    const char* format;
  };
  // A column's position in this list is the index used by text, number and date in the row loop, 0
  // to 27. Inserting or moving an entry means renumbering those calls.
  const Col cols[] = {
      {"PNR", 10, nullptr},         {"KOEN", 0, nullptr},        {"ALDER", 0, nullptr},     {"FOED_DAG", 0, "DATE9"},
      {"CIVST", 1, nullptr},        {"KOM", 3, nullptr},         {"REG", 4, nullptr},       {"ANTPERSH", 0, nullptr},
      {"ANTBOERNH", 0, nullptr},    {"ANTPERSF", 0, nullptr},    {"ANTBOERNF", 0, nullptr}, {"HUSTYPE", 0, nullptr},
      {"FAMILIE_TYPE", 0, nullptr}, {"FAMILIE_ID", 10, nullptr}, {"FM_MARK", 0, nullptr},   {"AEGTE_ID", 10, nullptr},
      {"E_FAELLE_ID", 10, nullptr}, {"MOR_ID", 10, nullptr},     {"FAR_ID", 10, nullptr},   {"OPR_LAND", 0, nullptr},
      {"IE_TYPE", 0, nullptr},      {"STATSB", 0, nullptr},      {"BOP_VFRA", 0, "DATE9"},  {"CIV_VFRA", 0, "DATE9"},
      {"PLADS", 0, nullptr},        {"CPRTJEK", 1, nullptr},     {"CPRTYPE", 1, nullptr},   {"VERSION", 0, nullptr}};
  std::vector<readstat_variable_t*> v;
  for (const Col& c : cols) {
    // A width of 0 makes a numeric column of 8 bytes; any other width makes a text column of that
    // many bytes.
    v.push_back(readstat_add_variable(w, c.name, c.width ? READSTAT_TYPE_STRING : READSTAT_TYPE_DOUBLE,
                                      static_cast<size_t>(c.width ? c.width : 8)));
    if (c.format) readstat_variable_set_format(v.back(), c.format);
  }
  readstat_error_t err = readstat_begin_writing_sas7bdat(w, f, static_cast<long>(rows));
  Rng rng{0x9e3779b97f4a7c15ULL};
  Row r;
  // These three helpers do nothing once err is set, so a row can be written as one run of calls
  // and the first error is the one reported.
  const auto text = [&](int k, const std::string& s) {
    err = err ? err : readstat_insert_string_value(w, v[k], s.c_str());
  };
  const auto number = [&](int k, int x) { err = err ? err : readstat_insert_double_value(w, v[k], x); };
  const auto date = [&](int k, int days) {
    if (err) return;
    // SAS counts days from 1960-01-01, which is 3653 days before 1970-01-01. The first birth date,
    // 7305, is therefore stored as 10958. An absent date becomes a SAS missing value and not a
    // number.
    err = days == INT32_MIN ? readstat_insert_missing_value(w, v[k])
                            : readstat_insert_double_value(w, v[k], days + 3653.0);
  };
  for (std::uint64_t i = 0; i < rows && !err; ++i) {
    make_row(i, rng, r);
    err = readstat_begin_row(w);
    text(0, r.pnr), number(1, r.koen), number(2, r.alder), date(3, r.foed_dag), text(4, r.civst), text(5, r.kom);
    text(6, r.reg), number(7, r.antpersh), number(8, r.antboernh), number(9, r.antpersf), number(10, r.antboernf);
    number(11, r.hustype), number(12, r.familie_type), text(13, r.familie_id), number(14, r.fm_mark),
        text(15, r.aegte_id);
    text(16, r.sambo_id), text(17, r.mor_id), text(18, r.far_id), number(19, r.opr_land), number(20, r.ie_type);
    number(21, r.statsb), date(22, r.bop_vfra), date(23, r.civ_vfra), number(24, r.plads), text(25, r.cprtjek);
    text(26, r.cprtype), number(27, r.version);
    // The row is closed only if every value went in; otherwise the loop condition ends the
    // writing.
    if (!err) err = readstat_end_row(w);
  }
  if (!err) err = readstat_end_writing(w);
  // Runs on success and failure alike, so the writer and the file are released before the throw
  // below.
  readstat_writer_free(w);
  std::fclose(f);
  if (err) throw std::runtime_error(std::string("ReadStat: ") + readstat_error_message(err));
}

// Needs the finished CSV file, as the rows are taken from it and not generated again. The script
// is run through the shell with node, and a non-zero status is raised as an exception that names
// the command.
void write_parquet(const fs::path& csv, const fs::path& parquet) {
  const std::string cmd =
      fmt::format("node '{}/csv_to_parquet.mjs' '{}' '{}'", BEF_READ_DIR, csv.string(), parquet.string());
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("DuckDB failed: " + cmd);
}

// ---- the reads -------------------------------------------------------------------------------

struct Tally {
  // The checksum is a sum, so it does not depend on the order of the rows. Reads of the same
  // snapshot in different forms can be compared by it. Absent values add 0, and overflow simply
  // wraps.
  std::uint64_t rows = 0;
  std::uint64_t checksum = 0;
  void add(const cbi::BefRecord& r) {
    ++rows;
    // Uses a text, an integer, an optional id and a date, so the reader has to deliver fields of
    // several kinds for the sums to agree.
    checksum += std::hash<std::string>{}(r.PNR) + static_cast<std::uint64_t>(r.ALDER.value_or(0)) +
                static_cast<std::uint64_t>(r.MOR_ID ? r.MOR_ID->size() : 0) +
                static_cast<std::uint64_t>(r.FOED_DAG ? static_cast<unsigned>(r.FOED_DAG->day()) : 0);
  }
};

// Meant to run in the child of measure(). It prints no line end, because the parent completes the
// line with the time and memory. The return value becomes the child's exit code.
int read_one(const fs::path& path) {
  Tally t;
  auto got = cbi::for_each_bef_record(path, std::nullopt, std::nullopt, std::nullopt, nullptr,
                                      [&](cbi::BefRecord&& r) -> std::expected<void, cbi::BefReadError> {
                                        t.add(r);
                                        return {};
                                      });
  if (!got) {
    std::fprintf(stderr, "%s\n", got.error().to_string().c_str());
    return 1;
  }
  std::printf("rows=%llu checksum=%016llx", static_cast<unsigned long long>(t.rows),
              static_cast<unsigned long long>(t.checksum));
  return 0;
}

int read_parallel(const fs::path& path, int copies) {
  // The same file is listed several times, so each task opens and reads it in full. With 4 copies
  // of 5,000,000 rows the printed count is 20,000,000.
  std::vector<fs::path> files(static_cast<std::size_t>(copies), path);
  auto got = cohort_builder_common::read_files_in_parallel(
      std::span<const fs::path>(files), [](const fs::path& p) -> std::expected<Tally, cbi::BefReadError> {
        // Each task has its own tally, so the tasks share no counter and need no lock. The row
        // counts are added up after all of them are done.
        Tally t;
        auto read = cbi::for_each_bef_record(p, std::nullopt, std::nullopt, std::nullopt, nullptr,
                                             [&](cbi::BefRecord&& r) -> std::expected<void, cbi::BefReadError> {
                                               t.add(r);
                                               return {};
                                             });
        if (!read) return std::unexpected(std::move(read.error()));
        return t;
      });
  if (!got) {
    std::fprintf(stderr, "%s\n", got.error().to_string().c_str());
    return 1;
  }
  std::uint64_t rows = 0;
  for (const Tally& t : *got) rows += t.rows;
  std::printf("rows=%llu", static_cast<unsigned long long>(rows));
  return 0;
}

// Runs fn in a child process; prints its wall time, rows per second and peak resident memory.
template <class Fn>
void measure(const std::string& label, std::uint64_t rows, Fn fn) {
  // Text still in the buffer would be copied into the child by fork and printed twice.
  std::fflush(stdout);
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = fork();
  if (child == 0) {
    std::printf("%-22s ", label.c_str());
    const int rc = fn();
    // _exit does not flush stdio, so without this the child's part of the line could be lost.
    // _exit is used so that the child does not run the parent's exit handlers.
    std::fflush(stdout);
    _exit(rc);
  }
  int status = 0;
  rusage usage{};
  // Waits for this child and returns its own resource usage, which keeps one read's peak out of
  // the next one's figure. The time measured includes starting and ending the child.
  wait4(child, &status, 0, &usage);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf(" seconds=%.2f rows_per_second=%.0f peak_rss_mb=%.0f%s\n", seconds, static_cast<double>(rows) / seconds,
              static_cast<double>(usage.ru_maxrss) / 1024.0,
              WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "" : " FAILED");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: bef_read_bench DIR [ROWS] [--parallel K] [--rle]\n", stderr);
    return 2;
  }
  const fs::path dir = argv[1];
  std::uint64_t rows = 5'000'000;
  int parallel = 0;
  bool rle = false;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--rle") {
      rle = true;
    } else if (a == "--parallel" && i + 1 < argc) {
      parallel = std::atoi(argv[++i]);
    } else {
      // Whatever is not a known option is taken as the row count.
      rows = std::strtoull(a.c_str(), nullptr, 10);
    }
  }
  try {
    fs::create_directories(dir);
    const std::string stem = fmt::format("bef_{}", rows);
    const fs::path csv = dir / (stem + ".csv"), sas = dir / (stem + ".sas7bdat"), parquet = dir / (stem + ".parquet");
    // Existing files are kept, and their names carry only the row count, such as bef_5000000.csv.
    // After a change to make_row or a writer, they must be deleted by hand to take effect. The CSV
    // file comes before the Parquet file, which is made from it.
    if (!fs::exists(csv)) write_csv(csv, rows);
    const fs::path sas_rle = dir / (stem + "_rle.sas7bdat");
    if (!fs::exists(sas)) write_sas(sas, rows, false);
    // The compressed copy is made only on request and has its own name, so it can lie beside the
    // plain one.
    if (rle && !fs::exists(sas_rle)) write_sas(sas_rle, rows, true);
    if (!fs::exists(parquet)) write_parquet(csv, parquet);
    std::printf("%llu rows; csv %.0f MB, sas7bdat %.0f MB, parquet %.0f MB\n", static_cast<unsigned long long>(rows),
                fs::file_size(csv) / 1e6, fs::file_size(sas) / 1e6, fs::file_size(parquet) / 1e6);
    for (const fs::path& p : {sas, csv, parquet}) {
      // The label is the file extension without its dot, for example "sas7bdat".
      measure(p.extension().string().substr(1), rows, [&] { return read_one(p); });
    }
    if (rle) measure("sas7bdat rle", rows, [&] { return read_one(sas_rle); });
    if (parallel > 0) {
      // The row count is multiplied by the number of copies, so the rate covers the rows of all
      // the reads together.
      measure(fmt::format("parquet x{} parallel", parallel), rows * static_cast<std::uint64_t>(parallel),
              [&] { return read_parallel(parquet, parallel); });
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bef_read_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
