/*
 * Turns the results of stage runs into text and stored values, and holds the small file, clock and
 * shell helpers that go with them. Durations stay 128 bits wide until they are either printed
 * through duration_text or narrowed by saturate_u64. Failures take their kind word from one
 * function, so the bracketed form and the log lines agree. The functions share no state of their
 * own; what varies between calls comes from the arguments, the clocks, the environment and the
 * file system.
 */
#include "orchestrator_core/records.hpp"

#include "platform/digest/digest.hpp"
#include "platform/text/text.hpp"
#include "study_config/paths.hpp"

#include <fmt/format.h>

#include <exception>
#include <new>
#include <system_error>

#include <sys/stat.h>

namespace orchestrator_core {

std::string duration_text(DurationMs value) {
  // The loop below adds no digit for zero, which would leave the text empty.
  if (value == 0) return "0";
  std::string out;
  while (value > 0) {
    // Digits come off the low end, so each goes in front of the earlier ones: 120 grows as "0",
    // "20", "120".
    out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  return out;
}

std::uint64_t saturate_u64(DurationMs value) noexcept {
  // The comparison is made in 128 bits, before the cast; a bare cast would wrap, turning 2^64 into
  // 0.
  return value > kU64Max ? kU64Max : static_cast<std::uint64_t>(value);
}

std::string_view stage_failure_kind_text(StageFailureKind kind) noexcept {
  switch (kind) {
    case StageFailureKind::config:
      return "config";
    case StageFailureKind::validation:
      return "validation";
    case StageFailureKind::io:
      return "io";
    case StageFailureKind::execution:
      return "execution";
    case StageFailureKind::external:
      return "external";
    case StageFailureKind::internal:
      return "internal";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new kind is left out.
  return "internal";
}

std::string StageFailure::to_string() const { return fmt::format("[{}] {}", stage_failure_kind_text(kind), message); }

// The retry loop also uses this when a signal cuts a pause short; it then replaces the failure of
// the attempt before the pause.
StageFailure interrupted_failure(int signal) {
  return StageFailure{StageFailureKind::external, fmt::format("interrupted by signal {}", signal)};
}

std::string current_exception_text() {
  try {
    // Rethrows the exception being handled so that its type can be matched here. With none in
    // flight this would end the process through std::terminate.
    throw;
  } catch (const std::bad_alloc&) {
    // std::bad_alloc derives from std::exception, so its handler has to come first.
    return "out of memory (std::bad_alloc)";
  } catch (const std::exception& e) {
    return fmt::format("unexpected error: {}", e.what());
  } catch (...) {
    return "unexpected error of an unknown kind";
  }
}

std::string_view stage_status_text(StageStatus status) noexcept {
  switch (status) {
    case StageStatus::running:
      return "running";
    case StageStatus::completed:
      return "completed";
    case StageStatus::failed:
      return "failed";
  }
  return "running";
}

std::string StageRunError::to_string() const {
  return fmt::format(
      "[stage:{} attempts={} total_allowed_attempts={} max_retries={} retry_backoff_ms={} duration_ms={}] {}", stage,
      attempts, total_allowed_attempts, max_retries, retry_backoff_ms, duration_text(duration_ms), failure.to_string());
}

std::uint64_t unix_seconds_of(std::chrono::system_clock::time_point t) noexcept {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  // A negative count cast to unsigned would become a huge time, hence the clamp to 0.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::uint64_t unix_now_seconds() noexcept { return unix_seconds_of(std::chrono::system_clock::now()); }

StageExecutionMetadata stage_execution_metadata(std::uint64_t started_unix_seconds, DurationMs elapsed_ms) {
  StageExecutionMetadata m;
  m.started_unix_seconds = started_unix_seconds;
  // The end time is read from the system clock here, while the duration is the caller's own
  // measurement, so completed minus started need not equal duration_ms if the clock was adjusted
  // meanwhile.
  m.completed_unix_seconds = unix_now_seconds();
  m.duration_ms = saturate_u64(elapsed_ms);
  return m;
}

DurationMs elapsed_ms_since(std::chrono::steady_clock::time_point start) noexcept {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
  // The sign is checked before the unsigned conversion. Division drops the remainder, so 1999999
  // ns counts as 1 ms.
  return ns <= 0 ? 0 : static_cast<DurationMs>(ns) / 1000000u;
}

HostMetadata host_metadata() {
  HostMetadata h;
  std::optional<std::string> taken = study_config::env_text("HOSTNAME");
  if (!taken) taken = study_config::env_text("COMPUTERNAME");
  // Trimming only decides whether the value is blank; the name is stored with any surrounding
  // spaces it had. COMPUTERNAME is consulted only when the first lookup gave nothing.
  if (taken && !platform::text::trim(*taken).empty()) h.hostname = std::move(*taken);
#if defined(_WIN32)
  h.os = "windows";
#elif defined(__APPLE__)
  h.os = "macos";
#elif defined(__linux__)
  h.os = "linux";
#else
  h.os = "unknown";
#endif
#if defined(__x86_64__) || defined(_M_X64)
  h.arch = "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  h.arch = "aarch64";
#elif defined(__i386__)
  h.arch = "x86";
#else
  h.arch = "unknown";
#endif
  return h;
}

std::expected<std::string, std::string> digest_config_file(const std::filesystem::path& path) {
  auto digest = platform::digest::sha256_file_hex(path);
  if (!digest) {
    return std::unexpected(fmt::format("Failed to read config for digest {}: {}", path_text(path),
                                       platform::text::os_error_text(digest.error())));
  }
  return std::move(*digest);
}

std::string quote_shell_arg(std::string_view text) {
  if (text.empty()) return {};
  bool plain = true;
  for (unsigned char c : text) {
    // Bytes above 127, as in UTF-8 letters, fall outside these ranges and so force quoting, as do
    // spaces and shell operators.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                    c == '-' || c == '.' || c == '/' || c == ':' || c == '=' || c == '_';
    if (!ok) {
      plain = false;
      break;
    }
  }
  if (plain) return std::string(text);
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // Nothing can be escaped inside apostrophes, so this closes the quoted run, adds an
      // apostrophe in double quotes and opens a new run: it's becomes 'it'"'"'s'.
      out += "'\"'\"'";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string shell_join(std::string_view program, std::span<const std::string> args) {
  std::string out = quote_shell_arg(program);
  for (const auto& a : args) {
    out += ' ';
    // Each argument is quoted by itself, so the joining spaces stay distinct from spaces inside
    // one: run with the argument a b gives run 'a b'.
    out += quote_shell_arg(a);
  }
  return out;
}

std::string format_stage_report_log(std::string_view stage, const StageRunReport& report, std::uint64_t max_retries,
                                    std::uint64_t retry_backoff_ms) {
  return fmt::format("{}:stage-report attempts={} duration_ms={} max_retries={} retry_backoff_ms={}", stage,
                     report.attempts, duration_text(report.duration_ms), max_retries, retry_backoff_ms);
}

std::string format_attempt_failure_log(std::string_view stage, const StageFailure& failure, std::uint64_t duration_ms) {
  return fmt::format("{}:failed kind={} duration_ms={} error={}", stage, stage_failure_kind_text(failure.kind),
                     duration_ms, failure.message);
}

std::string format_stage_error_log(std::string_view stage, const StageRunError& error) {
  // The message goes last because it is free text and may hold spaces; attempts is below
  // total_allowed_attempts when a signal ended the loop early.
  return fmt::format(
      "{}:stage-error attempts={} total_allowed_attempts={} duration_ms={} max_retries={} retry_backoff_ms={} "
      "kind={} error={}",
      stage, error.attempts, error.total_allowed_attempts, duration_text(error.duration_ms), error.max_retries,
      error.retry_backoff_ms, stage_failure_kind_text(error.failure.kind), error.failure.message);
}

std::string canonical_path_text(const std::filesystem::path& path) {
  std::error_code ec;
  // The error_code form reports a path that does not exist through ec instead of throwing.
  std::filesystem::path canonical = std::filesystem::canonical(path, ec);
  return path_text(ec ? path : canonical);
}

bool metadata_available(const std::filesystem::path& path) noexcept {
  struct ::stat st;
  // A folder counts as present too, and a link whose target is gone counts as absent.
  return ::stat(path.c_str(), &st) == 0;
}

std::filesystem::path resolve_against_dir(const std::filesystem::path& dir, const std::filesystem::path& path) {
  if (path.is_absolute()) return path;
  return dir / path;
}

std::optional<std::string> check_required_artifacts(const std::filesystem::path& dir,
                                                    std::span<const std::string> names, std::string_view label) {
  std::string entries;
  for (const auto& name : names) {
    const std::filesystem::path joined = dir / name;
    // The loop goes on after a missing name, so one message lists them all; an empty list of names
    // passes.
    if (metadata_available(joined)) continue;
    if (!entries.empty()) entries += ", ";
    entries += fmt::format("{} ({})", name, path_text(joined));
  }
  if (entries.empty()) return std::nullopt;
  return fmt::format("Missing required {} in {}: {}", label, path_text(dir), entries);
}

}  // namespace orchestrator_core
