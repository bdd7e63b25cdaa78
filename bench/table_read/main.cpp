// table_read: reads a Parquet or Arrow IPC file whole and prints its row count and a checksum
// over every cell, or with --csv the rows as CSV. Used by the read benchmark; its tests compare
// our readers with the reference CSV files of the test corpora.
//
//   table_read FILE           -> "rows=<n> checksum=<hex> seconds=<t> load_seconds=<t> rows_per_second=<r>"
//                                (the whole file in memory first, then the checksum)
//   table_read --stream FILE  -> the same figures, one row group or batch in memory at a time
//   table_read --csv FILE     -> header and rows as CSV on standard output
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

#include "table_read.hpp"

namespace {

int usage() {
  std::fputs("usage: table_read [--csv | --stream] FILE\n", stderr);
  return 2;
}

void write_out(const std::string& s) { std::fwrite(s.data(), 1, s.size(), stdout); }

}  // namespace

int main(int argc, char** argv) {
  bool csv = false;
  bool stream = false;
  std::string path;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--csv") {
      csv = true;
    } else if (a == "--stream") {
      stream = true;
    } else if ((!a.empty() && a[0] == '-') || !path.empty()) {
      return usage();
    } else {
      path = a;
    }
  }
  if (path.empty()) return usage();

  const auto start = std::chrono::steady_clock::now();
  if (stream && !csv) {
    std::uint64_t checksum = 0;
    auto rows = table_read::for_each_batch(path, [&](const platform::columnar::RecordBatch& batch) {
      for (std::size_t c = 0; c < batch.columns.size(); ++c)
        checksum += table_read::column_checksum(batch.columns[c], c);
    });
    if (!rows) {
      std::fprintf(stderr, "table_read: %s\n", rows.error().c_str());
      return 1;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("rows=%lld checksum=%016llx seconds=%.3f rows_per_second=%.0f\n", static_cast<long long>(*rows),
                static_cast<unsigned long long>(checksum), seconds,
                seconds > 0 ? static_cast<double>(*rows) / seconds : 0.0);
    return 0;
  }
  auto table = table_read::read_any_table(path);
  if (!table) {
    std::fprintf(stderr, "table_read: %s\n", table.error().c_str());
    return 1;
  }
  const double load_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  if (csv) {
    std::string out;
    table_read::append_header_csv(out, *table->schema);
    for (const auto& batch : table->batches) {
      table_read::append_batch_csv(out, batch);
      if (out.size() > (1U << 20)) {
        write_out(out);
        out.clear();
      }
    }
    write_out(out);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }

  std::uint64_t checksum = 0;
  for (const auto& batch : table->batches) {
    for (std::size_t c = 0; c < batch.columns.size(); ++c) {
      checksum += table_read::column_checksum(batch.columns[c], c);
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const auto rows = table->num_rows();
  std::printf("rows=%lld checksum=%016llx seconds=%.3f load_seconds=%.3f rows_per_second=%.0f\n",
              static_cast<long long>(rows), static_cast<unsigned long long>(checksum), seconds, load_seconds,
              seconds > 0 ? static_cast<double>(rows) / seconds : 0.0);
  return 0;
}
