/*
 * Copies pipeline output files into the release folder, either byte for byte or as tables
 * rewritten with the cells a TableScreen hides. A record path is first checked to be relative,
 * then classify_output_path turns it into a place below a status folder. Plain copies read
 * straight from a RegularFile, while table copies go through a ScreenedTable, which guesses the
 * delimiter from a text sample and reads records from the same open descriptor. The table copies
 * read their source twice, because what must be hidden is known only after the last record.
 * Failures travel as std::expected values, and copy_not_written separates a target that could not
 * be written from a source that could not be read.
 */
#include "pipeline_runner/release/export_files.hpp"

#include "pipeline_runner/release/export_rules.hpp"
#include "pipeline_runner/release/stage_screen.hpp"
#include "pipeline_runner/release/table_screen.hpp"
#include "platform/csv_rows/write_csv_rows.hpp"
#include "platform/files/files.hpp"
#include "platform/text/text.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace pipeline_runner {

namespace fs = std::filesystem;

std::string ExportCheckError::to_string() const {
  switch (kind) {
    case Kind::Io:
      return "I/O error: " + message;
    case Kind::Json:
      return "JSON error: " + message;
    case Kind::Csv:
      return "CSV error: " + message;
    case Kind::InvalidConfig:
      return fmt::format("invalid config for {}: {}", key, message);
    case Kind::InvalidPath:
      return fmt::format("invalid path for {}: {}", key, message);
    // An interruption gets no prefix: it leaves the switch and its message is returned as it
    // stands.
    case Kind::Interrupted:
      break;
  }
  return message;
}

ExportCheckError ExportCheckError::interrupted(int signal) {
  return {Kind::Interrupted, {}, fmt::format("interrupted by signal {}", signal)};
}

ExportCheckError ExportCheckError::io(const std::error_code& ec) { return io(platform::text::os_error_text(ec)); }

ExportCheckError io_at(platform::files::FileOperation operation, const fs::path& path, const std::error_code& ec) {
  return ExportCheckError::io(platform::files::IoError::on_file(operation, path, ec).message);
}

// ---------------------------------------------------------------- paths

std::vector<fs::path> path_components(const fs::path& p) {
  std::vector<fs::path> out;
  for (const auto& c : p) {
    // Dropping "." and empty components makes "./a/b/" and "a/b" compare equal. Nothing is
    // resolved against the disk, so ".." stays a component of its own.
    if (c.empty() || c == ".") continue;
    out.push_back(c);
  }
  return out;
}

bool starts_with_components(const fs::path& path, const fs::path& prefix) {
  return strip_path_prefix(path, prefix).has_value();
}

// Components are compared whole and byte for byte, so "out" is no prefix of "out2/a.csv".
// Stripping "/run" from "/run/x/a.csv" gives "x/a.csv". Equal paths give an empty path, which
// differs from nullopt: starts_with_components counts it as a match.
std::optional<fs::path> strip_path_prefix(const fs::path& path, const fs::path& prefix) {
  const auto whole = path_components(path);
  const auto head = path_components(prefix);
  if (head.size() > whole.size()) return std::nullopt;
  for (std::size_t i = 0; i < head.size(); ++i) {
    if (whole[i].native() != head[i].native()) return std::nullopt;
  }
  fs::path rest;
  for (std::size_t i = head.size(); i < whole.size(); ++i) rest /= whole[i];
  return rest;
}

std::expected<fs::path, ExportCheckError> build_export_relative_path(const fs::path& path) {
  bool parent = false;
  // Only a component that is exactly ".." is refused, wherever it stands: "a/../b" fails, while
  // "a..b" passes. This keeps output_dir / path from climbing out of the output directory by its
  // text.
  for (const auto& c : path) parent = parent || c == "..";
  if (path.is_absolute() || parent) {
    return std::unexpected(ExportCheckError::invalid_path(
        "dst_export.relative_path", "invalid relative path: " + platform::files::path_text(path)));
  }
  return path;
}

namespace {

// The release folder of the stage whose folder is named `first` below the base; empty for none.
std::string_view release_stage_name(std::string_view first) {
  if (first == "prematch_outputs" || first == "prematch") return "prematch";
  if (first == "analysis_outputs" || first == "analysis") return "analysis";
  return {};
}

}  // namespace

// A directory outside the base, the base itself and an unknown first component all give an empty
// path. With base "/run", "/run/prematch_outputs" gives "prematch". The name lookup is shared with
// classify_output_path, so a new stage name must go into release_stage_name for both to agree.
fs::path release_stage_entry(const fs::path& stage_dir, const fs::path& base) {
  const auto parts = path_components(strip_path_prefix(stage_dir, base).value_or(fs::path()));
  if (parts.empty()) return {};
  return fs::path(std::string(release_stage_name(platform::text::utf8_lossy(parts.front().native()))));
}

// Example for status "ready": "prematch/core/table.csv" becomes "ready/prematch/core__table.csv".
// The stage is taken off first, so the layout rules below see the same components whether or not a
// path begins with a stage directory.
fs::path classify_output_path(std::string_view status, const fs::path& relative_path) {
  std::vector<std::string> parts;
  for (const auto& c : path_components(relative_path)) parts.push_back(platform::text::utf8_lossy(c.native()));
  fs::path target{std::string(status)};
  if (parts.empty()) return target;

  std::size_t first = 0;
  if (const std::string_view stage = release_stage_name(parts[0]); !stage.empty()) {
    target /= std::string(stage);
    first = 1;
  }
  std::vector<std::string> rest(parts.begin() + static_cast<std::ptrdiff_t>(first), parts.end());

  static constexpr std::array<std::string_view, 5> kLayouts = {"core", "exports", "optional", "diagnostics",
                                                               "supplemental"};
  // At least three components are needed so that a directory follows the layout name before the
  // file name. With only two, as in "core/table.csv", rest[1] is the file itself and must not be
  // merged.
  if (rest.size() >= 3 && std::ranges::find(kLayouts, rest[0]) != kLayouts.end()) {
    // A scope directory is merged directly: "exports/site/t.csv" becomes "exports_site__t.csv",
    // provided ascii_name_text leaves "site" as it is.
    if (rest[1] != "profiles") {
      rest[1] = rest[0] + "_" + platform::text::ascii_name_text(rest[1]);
      // Under "profiles" the name to merge is one level deeper, so both leading components go:
      // "core/profiles/main/t.csv" becomes "core_main__t.csv", again if the name text is
      // unchanged. With exactly three components rest[2] is the file, so nothing is merged and the
      // result is "core__profiles__t.csv".
      rest.erase(rest.begin());
    } else if (rest.size() > 3) {
      rest[2] = rest[0] + "_" + platform::text::ascii_name_text(rest[2]);
      rest.erase(rest.begin(), rest.begin() + 2);
    }
  }
  std::string flat;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (i > 0) flat += "__";
    flat += rest[i];
  }
  if (!flat.empty()) target /= flat;
  return target;
}

std::expected<void, ExportCheckError> walk_output_tree(
    std::span<const fs::path> roots, const std::function<bool(const fs::path&, fs::file_status)>& visit) {
  // The roots are pushed in reverse so that the first one is popped first.
  std::vector<fs::path> stack(roots.rbegin(), roots.rend());
  while (!stack.empty()) {
    const fs::path dir = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    // A failed increment sets ec and ends the loop, so the check after the loop catches both a
    // directory that cannot be opened and a listing that breaks off halfway.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const fs::file_status own = it->symlink_status(ec);
      if (ec) return std::unexpected(io_at(platform::files::FileOperation::read, it->path(), ec));
      // The visitor runs for every entry, but its answer matters only for real directories. The
      // status is the entry's own, so a link to a directory is not entered even when visit returns
      // true. Subdirectories wait on the stack until the current directory has been listed to its
      // end.
      if (visit(it->path(), own) && fs::is_directory(own)) stack.push_back(it->path());
    }
    if (ec) return std::unexpected(io_at(platform::files::FileOperation::read, dir, ec));
  }
  return {};
}

// ---------------------------------------------------------------- reading

std::expected<RegularFile, ExportCheckError> RegularFile::open(const fs::path& path) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer before fstat can refuse it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    // O_NOFOLLOW makes open fail with ELOOP when the last path component is a symbolic link; that
    // case gets a clearer message than the system's text.
    if (errno == ELOOP) return std::unexpected(ExportCheckError::io("not a regular file (symbolic link)"));
    return std::unexpected(ExportCheckError::io(std::error_code(errno, std::generic_category())));
  }
  struct stat st {};
  // The type is taken from the open descriptor and not from the path, so the file that was checked
  // is the one later read, even if the path is replaced in between.
  if (::fstat(fd, &st) != 0) {
    // close may overwrite errno, so the code is saved first.
    const int e = errno;
    ::close(fd);
    return std::unexpected(ExportCheckError::io(std::error_code(e, std::generic_category())));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(ExportCheckError::io("not a regular file"));
  }
  return RegularFile(fd);
}

// The source is left with -1, which its destructor skips; otherwise two objects would close the
// same descriptor.
RegularFile::RegularFile(RegularFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

RegularFile& RegularFile::operator=(RegularFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

RegularFile::~RegularFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::size_t, std::error_code> RegularFile::read_at(std::uint64_t offset, char* buffer,
                                                                 std::size_t capacity) const {
  // pread leaves the descriptor's own position alone, so readers of one file keep separate
  // offsets. A read interrupted by a signal is repeated. A result shorter than capacity is not the
  // end of the file; only 0 is.
  while (true) {
    const ssize_t n = ::pread(fd_, buffer, capacity, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(std::error_code(errno, std::generic_category()));
  }
}

std::expected<std::string, ExportCheckError> read_text_sample(const RegularFile& file) {
  std::string bytes(kTextSampleBytes, '\0');
  auto n = file.read_at(0, bytes.data(), bytes.size());
  if (!n) return std::unexpected(ExportCheckError::io(n.error()));
  bytes.resize(*n);
  // The sample may be cut in the middle of a multi-byte character. That makes it invalid UTF-8, so
  // it takes the lossy path below instead of failing the caller.
  if (platform::text::is_valid_utf8(bytes)) return bytes;
  return platform::text::utf8_lossy(bytes);
}

std::expected<std::string, ExportCheckError> read_text_sample(const fs::path& path) {
  auto file = RegularFile::open(path);
  if (!file) return std::unexpected(std::move(file.error()));
  return read_text_sample(*file);
}

char sniff_csv_delimiter(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  // The carriage return is removed only when a newline follows it, as the second test shows by the
  // line being shorter than the text.
  if (line.ends_with('\r') && line.size() < text.size()) line.remove_suffix(1);
  char best = ',';
  std::size_t best_count = 0;
  for (char c : {',', ';', '\t', '|'}) {
    const auto n = static_cast<std::size_t>(std::ranges::count(line, c));
    // For "a;b;c,d" the comma counts 1 and the semicolon 2, so ';' wins. For "a,b;c" both count 1,
    // and >= lets the later candidate replace the earlier one.
    if (n >= best_count) {
      best = c;
      best_count = n;
    }
  }
  return best;
}

// With a limit of 10, a file of exactly 10 bytes ends normally, because the probe at offset 10
// finds nothing. A file of 11 bytes sets limit_reached_ and fails, which lets next_raw tell this
// case from an ordinary read error.
std::expected<std::size_t, std::error_code> ScreenedTable::Source::read(char* buffer, std::size_t capacity) {
  if (offset_ >= limit_) {
    // At the limit: the end of the file is still the end; anything more is refused.
    char probe = 0;
    auto n = file_.read_at(offset_, &probe, 1);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return 0;
    limit_reached_ = true;
    return std::unexpected(std::make_error_code(std::errc::file_too_large));
  }
  // The request is cut to what the limit still allows: with 4 bytes left and a capacity of 8192, 4
  // are read. The comparison comes before the cast, so a large remainder is not narrowed to
  // size_t.
  const std::uint64_t left = limit_ - offset_;
  auto n = file_.read_at(offset_, buffer, left < capacity ? static_cast<std::size_t>(left) : capacity);
  if (n) offset_ += *n;
  return n;
}

// Members are initialised in the order the class declares them, and that order matters: source_
// keeps a reference to file_, and reader_ is built over source_. They must be this object's own
// file_ and source_, not the moved-from parameter.
ScreenedTable::ScreenedTable(RegularFile file, char delimiter, std::uint64_t limit)
    : file_(std::move(file)),
      delimiter_(delimiter),
      limit_(limit),
      source_(file_, limit),
      reader_(source_, delimiter) {}

std::expected<std::unique_ptr<ScreenedTable>, ExportCheckError> ScreenedTable::open(const fs::path& path,
                                                                                    std::uint64_t byte_limit) {
  auto file = RegularFile::open(path);
  if (!file) return std::unexpected(std::move(file.error()));
  // Sampling uses the descriptor the table will read from, so the delimiter and the records come
  // from one file. The source still starts at offset 0, so the sampled bytes are read again as
  // records.
  auto sample = read_text_sample(*file);
  if (!sample) return std::unexpected(std::move(sample.error()));
  const char delimiter = sniff_csv_delimiter(*sample);
  // The table is created on the heap and cannot be copied or moved, so its inner reference to
  // file_ stays valid. The constructor is private, which rules out std::make_unique.
  return std::unique_ptr<ScreenedTable>(new ScreenedTable(std::move(*file), delimiter, byte_limit));
}

std::expected<bool, ExportCheckError> ScreenedTable::next_raw(platform::csv::Record& record) {
  auto got = reader_.next(record);
  if (got) return *got;
  if (source_.limit_reached()) {
    return std::unexpected(ExportCheckError::csv(fmt::format("record does not end within the first {} bytes", limit_)));
  }
  return std::unexpected(ExportCheckError::csv(platform::text::os_error_text(got.error())));
}

std::expected<bool, ExportCheckError> ScreenedTable::next(platform::csv::Record& record) {
  auto got = next_raw(record);
  // A failure and the end of the table are both passed on unchanged; only a record that was really
  // read has its text checked.
  if (!got || !*got) return got;
  if (auto bad = invalid_text(record)) return std::unexpected(std::move(*bad));
  return true;
}

std::optional<ExportCheckError> invalid_text(const platform::csv::Record& record) {
  for (std::size_t i = 0; i < record.size(); ++i) {
    if (!platform::text::is_valid_utf8(record[i])) {
      return ExportCheckError::csv(
          fmt::format("invalid UTF-8 in field {} of the record on line {}", i + 1, record.line));
    }
  }
  return std::nullopt;
}

// Returns owned strings, so the fields outlive the next read into the same record.
std::vector<std::string> record_fields(const platform::csv::Record& record) {
  std::vector<std::string> out;
  out.reserve(record.size());
  for (std::size_t i = 0; i < record.size(); ++i) out.emplace_back(record[i]);
  return out;
}

// ---------------------------------------------------------------- copies

namespace {

// The failure is the copy's own file's.
ExportCheckError not_written(ExportCheckError e) {
  e.copy_not_written = true;
  return e;
}

// The target below export_dir, its parent directories created.
std::expected<fs::path, ExportCheckError> prepared_target(const fs::path& export_dir, std::string_view status,
                                                          const fs::path& relative) {
  // Directories are created only here, after the caller has opened its source, so a source that is
  // refused leaves no empty folders behind.
  fs::path target = export_dir / classify_output_path(status, relative);
  if (auto made = platform::files::create_parent_dirs(target); !made) {
    return std::unexpected(not_written(ExportCheckError::io(made.error())));
  }
  return target;
}

}  // namespace

std::expected<void, ExportCheckError> copy_export_file(const fs::path& output_dir, const fs::path& export_dir,
                                                       std::string_view status, const fs::path& record_path) {
  auto relative = build_export_relative_path(record_path);
  if (!relative) return std::unexpected(std::move(relative.error()));
  const fs::path source = output_dir / *relative;
  std::error_code ec;
  const fs::file_status own = fs::symlink_status(source, ec);
  if (ec) return std::unexpected(ExportCheckError::io(ec));
  // The link is detected before opening, because RegularFile::open would report it as an error
  // instead of passing over it. A link put in place after this check is still refused by the open.
  if (fs::is_symlink(own)) return {};

  auto file = RegularFile::open(source);
  if (!file) return std::unexpected(std::move(file.error()));
  auto target = prepared_target(export_dir, status, *relative);
  if (!target) return std::unexpected(std::move(target.error()));
  auto out = platform::files::OutputFile::create(*target);
  if (!out) return std::unexpected(not_written(ExportCheckError::io(out.error())));
  std::vector<char> buffer(1 << 16);
  std::uint64_t offset = 0;
  while (true) {
    auto n = file->read_at(offset, buffer.data(), buffer.size());
    // A failed read is the source's fault, so it goes out without the copy_not_written mark that
    // the write failures carry.
    if (!n) return std::unexpected(ExportCheckError::io(n.error()));
    if (*n == 0) break;
    if (auto w = out->write(std::string_view(buffer.data(), *n)); !w) {
      return std::unexpected(not_written(ExportCheckError::io(w.error())));
    }
    // The offset advances by what was actually read, so short reads leave no gaps. With full reads
    // a 150,000-byte file takes 65,536, 65,536 and 18,928 bytes, then a read of 0 ends the loop.
    offset += *n;
  }
  // Reached only after the source was read to its end without an error, so a partly read file is
  // not committed.
  if (auto c = out->commit(); !c) return std::unexpected(not_written(ExportCheckError::io(c.error())));
  return {};
}

namespace {

// The masked copy, or with `published` the copy of a declared table whatever it masks.
std::expected<bool, ExportCheckError> write_screened_copy(const fs::path& output_dir, const fs::path& export_dir,
                                                          const fs::path& record_path, std::uint64_t min_cell_count,
                                                          const StageScreen* stage, bool published) {
  auto relative = build_export_relative_path(record_path);
  if (!relative) return std::unexpected(std::move(relative.error()));
  const fs::path source = output_dir / *relative;

  // First pass: what the table hides (a long table's share records may come before the count
  // that hides them).
  auto table = ScreenedTable::open(source);
  if (!table) return std::unexpected(std::move(table.error()));
  platform::csv::Record record;
  auto header = (*table)->next(record);
  if (!header) return std::unexpected(std::move(header.error()));
  // A table without even a header record has nothing to screen and gets no copy.
  if (!*header) return false;
  // The header is copied out because record is reused for each following read, while these names
  // serve both the screen and the second pass.
  const std::vector<std::string> header_fields = record_fields(record);
  TableScreen screen(header_fields, min_cell_count, source.filename().native(),
                     stage ? stage->hides_of(source) : nullptr);
  while (true) {
    auto more = (*table)->next(record);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    screen.add(record);
  }
  // Decided before any target folder or file is created. A published copy asks only whether the
  // table is declared; a masked copy needs at least one hidden cell.
  if (published ? !screen.declared() : screen.masked_cells() == 0) return false;

  // Second pass: the copy. Until finish() it lives under a temporary name, removed when this
  // function returns early: a failed copy never appears at the target.
  table = ScreenedTable::open(source);
  if (!table) return std::unexpected(std::move(table.error()));
  header = (*table)->next(record);
  if (!header) return std::unexpected(std::move(header.error()));
  auto target = prepared_target(export_dir, "ready", *relative);
  if (!target) return std::unexpected(std::move(target.error()));
  // The copy is written with the delimiter of its source, so the two stay in the same format.
  auto out = platform::csv_rows::TableFile::open(*target, (*table)->delimiter());
  if (!out) return std::unexpected(not_written(ExportCheckError::csv(out.error().to_string())));
  platform::csv::Writer& writer = (*out)->writer();
  auto end_record = [&]() -> std::expected<void, ExportCheckError> {
    if (auto ended = writer.end_record(); !ended) {
      // A ragged table is the source's fault; a write that fails is the copy's.
      ExportCheckError e = ExportCheckError::csv(ended.error().to_string());
      return std::unexpected(ended.error().kind == platform::csv::WriteError::Kind::io ? not_written(std::move(e)) : e);
    }
    return {};
  };
  for (const std::string& h : header_fields) writer.field(h);
  if (auto e = end_record(); !e) return std::unexpected(std::move(e.error()));
  std::vector<std::string> fields;
  bool masked = false;
  while (true) {
    auto more = (*table)->next(record);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    // Masking relies on every record having been added in the first pass. The fields vector is
    // reused from record to record, and its contents are what gets written.
    if (screen.mask(record, fields) > 0) masked = true;
    for (const std::string& f : fields) writer.field(f);
    if (auto e = end_record(); !e) return std::unexpected(std::move(e.error()));
  }
  // The file changed between the passes and nothing is left to hide: no copy.
  if (!masked && !published) return false;
  if (auto done = (*out)->finish(); !done) {
    return std::unexpected(not_written(ExportCheckError::io(done.error().to_string())));
  }
  return true;
}

}  // namespace

std::expected<bool, ExportCheckError> write_masked_ready_copy(const fs::path& output_dir, const fs::path& export_dir,
                                                              const fs::path& record_path, std::uint64_t min_cell_count,
                                                              const StageScreen* stage) {
  return write_screened_copy(output_dir, export_dir, record_path, min_cell_count, stage, false);
}

// Here true means that a copy was written, not that a cell was masked: a declared table with
// nothing to hide is still written.
std::expected<bool, ExportCheckError> write_published_ready_copy(const fs::path& output_dir, const fs::path& export_dir,
                                                                 const fs::path& record_path,
                                                                 std::uint64_t min_cell_count,
                                                                 const StageScreen* stage) {
  return write_screened_copy(output_dir, export_dir, record_path, min_cell_count, stage, true);
}

}  // namespace pipeline_runner
