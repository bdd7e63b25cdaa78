#include "pipeline_runner/release/export_classify.hpp"

#include "artifact_registry/artifact_registry.hpp"
#include "pipeline_runner/release/export_files.hpp"
#include "pipeline_runner/release/export_rules.hpp"
#include "pipeline_runner/release/stage_screen.hpp"
#include "pipeline_runner/release/table_screen.hpp"
#include "platform/files/files.hpp"
#include "platform/text/text.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <expected>
#include <limits>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace pipeline_runner {

namespace fs = std::filesystem;

namespace {

// The formats the data provider's release procedure accepts.
constexpr std::array<std::string_view, 45> kAllowedExtensions = {
    ".r",    ".do",   ".xls",  ".xlm",  ".xml",  ".csv",  ".ods",  ".tab",  ".txt",     ".htm", ".mht", ".log",
    ".tex",  ".pdf",  ".doc",  ".rtf",  ".sas",  ".doh",  ".ado",  ".lst",  ".sps",     ".sav", ".spv", ".dta",
    ".eps",  ".png",  ".wmf",  ".tif",  ".jpg",  ".gif",  ".emf",  ".svg",  ".bmp",     ".ppt", ".odp", ".xlsx",
    ".xlsm", ".html", ".docx", ".smcl", ".jpeg", ".tiff", ".pptx", ".pptm", ".sas7bdat"};

constexpr std::uint64_t kDdvNoteBytes = 1'000'000;

bool is_table_extension(std::string_view ext) { return ext == ".csv" || ext == ".tab" || ext == ".txt"; }

// Data files of the statistics packages: the registers come in these forms, and the program
// writes none of them, so one found among the outputs is register data.
bool is_register_data_extension(std::string_view ext) { return ext == ".sas7bdat" || ext == ".sav" || ext == ".dta"; }

// Free text (notes, logs) is read line by line, the first line included.
bool is_free_text_extension(std::string_view ext) { return ext == ".txt" || ext == ".log"; }

// The number (from 1) of the first line of the file that holds a person number, or none. Reads
// the whole file in blocks; a line is the text between line feeds.
std::expected<std::optional<std::uint64_t>, ExportCheckError> first_person_number_line(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(ExportCheckError::io(platform::text::os_error_text(errno)));
  constexpr std::size_t kLongLine = 1 << 20;
  std::string block(1 << 16, '\0');
  std::string line;
  std::uint64_t number = 1;
  std::optional<std::uint64_t> found;
  std::optional<ExportCheckError> failure;
  while (!found) {
    const ssize_t got = ::read(fd, block.data(), block.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      failure = ExportCheckError::io(platform::text::os_error_text(errno));
      break;
    }
    if (got == 0) {
      if (text_holds_person_number(line)) found = number;
      break;
    }
    std::string_view rest(block.data(), static_cast<std::size_t>(got));
    while (!rest.empty() && !found) {
      const std::size_t end = rest.find('\n');
      line.append(rest.substr(0, end));
      if (end == std::string_view::npos) {
        // A very long line is judged in parts that overlap by more than a person number, so
        // memory stays bounded; a number cut at a part's end may be taken for one (blocked).
        if (line.size() > kLongLine) {
          if (text_holds_person_number(line)) found = number;
          line.erase(0, line.size() - 16);
        }
        break;
      }
      if (text_holds_person_number(line)) found = number;
      line.clear();
      ++number;
      rest.remove_prefix(end + 1);
    }
  }
  ::close(fd);
  if (failure) return std::unexpected(std::move(*failure));
  return found;
}

std::string parse_failed_reason(const ExportCheckError& e) {
  return fmt::format("Parse failed ({}); manual review required.", e.to_string());
}

// The content pass: identifier headers, person-number columns and small counts. A table small
// enough to read whole has every record read; one above the parse limit has only the records
// within its first window read, for person numbers, so a person-level table is blocked whatever
// its size or header.
void table_content_pass(ExportCheckRecord& rec, const fs::path& path, bool large, std::uint64_t min_cell,
                        const StageScreen* stage, bool& parse_failed) {
  if (large) rec.reasons.emplace_back(kReasonLargeText);
  auto table = ScreenedTable::open(path, large ? kLargeTableHeaderBytes : std::numeric_limits<std::uint64_t>::max());
  if (!table) {
    rec.reasons.push_back(parse_failed_reason(table.error()));
    parse_failed = true;
    return;
  }
  platform::csv::Record record;
  auto got = (*table)->next_raw(record);
  if (!got) {
    rec.reasons.push_back(parse_failed_reason(got.error()));
    parse_failed = true;
    return;
  }
  std::vector<std::string> header;
  for (std::size_t i = 0; *got && i < record.size(); ++i) header.push_back(platform::text::utf8_lossy(record[i]));
  std::vector<std::string> identifiers;
  for (const auto& h : header) {
    if (is_identifier_column(h)) identifiers.push_back(h);
  }

  std::optional<ExportCheckError> failure = *got ? invalid_text(record) : std::nullopt;
  TableScreen screen(header, min_cell, path.filename().native(), stage ? stage->hides_of(path) : nullptr);
  if (!failure && *got) {
    while (true) {
      auto more = (*table)->next(record);
      if (!more) {
        // A large table's sample simply ends at its window.
        if (!large) failure = std::move(more.error());
        break;
      }
      if (!*more) break;
      screen.add(record);
    }
  }
  if (!failure || large) {
    for (std::string& h : screen.person_number_columns()) identifiers.push_back(std::move(h));
  }
  std::ranges::sort(identifiers);
  identifiers.erase(std::unique(identifiers.begin(), identifiers.end()), identifiers.end());
  if (failure) {
    rec.reasons.push_back(parse_failed_reason(*failure));
    parse_failed = true;
  }
  // A header naming identifiers blocks the table even when a later record cannot be read.
  if (!identifiers.empty()) {
    rec.reasons.push_back(fmt::format("{}: {}", kReasonIdentifiersPrefix, fmt::join(identifiers, ", ")));
  }
  if (failure || large) return;
  // An empty table (no header: our writer's form of a table without rows) holds nothing to hide.
  if (*got && !screen.declared() && export_extension(path) == ".csv" &&
      artifact_registry::lookup_artifact_spec(platform::files::path_text(path.filename()))) {
    rec.reasons.emplace_back(kReasonUndeclared);
  }
  for (std::string& reason : screen.small_cell_reasons()) rec.reasons.push_back(std::move(reason));
  rec.parsed = true;
}

ExportStatus status_from_reasons(const std::vector<std::string>& reasons, bool parse_failed) {
  const auto any = [&](auto pred) { return std::ranges::any_of(reasons, pred); };
  if (any([](const std::string& r) {
        return r.starts_with(kReasonIdentifiersPrefix) || r.starts_with(kReasonPersonNumberPrefix);
      })) {
    return ExportStatus::block;
  }
  if (parse_failed || any([](const std::string& r) {
        return r.find("small-cell") != std::string::npos || r.find("skipped from deep parsing") != std::string::npos ||
               r == kReasonUndeclared || r == kReasonPlots || r.starts_with(kReasonCostUnrelated) ||
               r == kReasonCountUnrelated;
      })) {
    return ExportStatus::review;
  }
  return ExportStatus::ready;
}

}  // namespace

std::string_view export_status_text(ExportStatus status) noexcept {
  switch (status) {
    case ExportStatus::ready:
      return "ready";
    case ExportStatus::review:
      return "review";
    case ExportStatus::block:
      return "block";
  }
  return "block";
}

std::uint64_t megabyte_limit(double megabytes) noexcept {
  if (!std::isfinite(megabytes) || megabytes <= 0.0) return 0;
  const double bytes = megabytes * 1048576.0;
  if (bytes >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(bytes);
}

std::string export_extension(const fs::path& file_name) {
  const std::string ext = platform::text::utf8_lossy(file_name.filename().extension().native());
  return platform::text::to_ascii_lower(ext);
}

namespace {

// The same file named from two places.
bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  const fs::path x = fs::absolute(a, ec).lexically_normal();
  const fs::path y = fs::absolute(b, ec).lexically_normal();
  return x == y;
}

}  // namespace

ExportCheckRecord classify_export_file(const fs::path& path, const fs::path& output_dir,
                                       const study_config::DstExportConfig& config, const StageScreen* stage,
                                       std::span<const fs::path> drawn_from_tables) {
  ExportCheckRecord rec;
  rec.native_path = path;
  rec.path = platform::files::path_text(path);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    rec.status = ExportStatus::review;
    rec.reasons.push_back(fmt::format("Failed to read file metadata ({}); manual review required.",
                                      platform::text::os_error_text(errno)));
    return rec;
  }
  rec.extension = export_extension(path);
  rec.size_bytes = static_cast<std::uint64_t>(st.st_size);
  const auto relative = strip_path_prefix(path, output_dir);
  const auto final_status = [&](ExportStatus s, std::string_view reason) {
    rec.status = s;
    rec.reasons.emplace_back(reason);
    return rec;
  };
  if (!relative) return final_status(ExportStatus::block, kReasonOutside);
  rec.native_path = *relative;
  rec.path = platform::files::path_text(*relative);
  if (S_ISLNK(st.st_mode)) return final_status(ExportStatus::block, kReasonSymlink);
  // A FIFO, socket or device is never opened: reading one could block the run.
  if (!S_ISREG(st.st_mode)) return final_status(ExportStatus::block, kReasonNotRegular);

  if (rec.extension == ".arrow") {
    rec.reasons.emplace_back(kReasonArrow);
    if (rec.size_bytes > megabyte_limit(config.skip_large_arrow_mb)) rec.reasons.emplace_back(kReasonLargeArrow);
    rec.status = ExportStatus::block;
    return rec;
  }
  if (std::ranges::find(kAllowedExtensions, rec.extension) == kAllowedExtensions.end()) {
    return final_status(ExportStatus::block, kReasonExtension);
  }
  if (is_register_data_extension(rec.extension)) return final_status(ExportStatus::block, kReasonRegisterFormat);
  if (rec.size_bytes > kDdvNoteBytes) rec.reasons.emplace_back(kReasonDdv);
  const bool drawn = std::ranges::any_of(drawn_from_tables, [&](const fs::path& p) { return same_file(p, path); });
  if (drawn || (rec.extension == ".pdf" &&
                artifact_registry::lookup_artifact_spec(platform::files::path_text(path.filename())))) {
    rec.reasons.emplace_back(kReasonPlots);
  }
  bool parse_failed = false;
  if (is_table_extension(rec.extension)) {
    const bool large = rec.size_bytes > megabyte_limit(config.max_parse_mb);
    table_content_pass(rec, path, large, config.min_cell_count, stage, parse_failed);
  }
  // A person number anywhere in free text blocks it, whatever its size or header.
  if (is_free_text_extension(rec.extension)) {
    auto line = first_person_number_line(path);
    if (!line) {
      rec.reasons.push_back(parse_failed_reason(line.error()));
      parse_failed = true;
    } else if (*line) {
      rec.reasons.push_back(fmt::format("{} {}; blocked from release.", kReasonPersonNumberPrefix, **line));
    }
  }
  rec.status = status_from_reasons(rec.reasons, parse_failed);
  return rec;
}

}  // namespace pipeline_runner
