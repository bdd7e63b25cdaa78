#pragma once
// The records of a stage run (prematch or analysis) and the small routines the stage code
// shares: failures and their kinds, the stage status, execution times and retry counts, the
// host, the error after the last attempt, and their text forms; the current unix time, the
// config digest, shell quoting, canonical path text and the presence check of required files.
#include "platform/files/files.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orchestrator_core {

// Milliseconds as 128-bit values: a stage's duration never wraps; stored values saturate.
using DurationMs = unsigned __int128;
inline constexpr std::uint64_t kU64Max = UINT64_MAX;

// max_retries + 1 attempts in all, or 18446744073709551615 when that does not fit.
inline std::uint64_t allowed_attempts(std::uint64_t max_retries) noexcept {
  return max_retries == kU64Max ? kU64Max : max_retries + 1;
}

// Decimal text of a 128-bit count.
std::string duration_text(DurationMs value);
// The value, or 18446744073709551615 when it does not fit in 64 bits.
std::uint64_t saturate_u64(DurationMs value) noexcept;

enum class StageFailureKind : std::uint8_t { config, validation, io, execution, external, internal };
// "config", "validation", "io", "execution", "external", "internal".
std::string_view stage_failure_kind_text(StageFailureKind kind) noexcept;

struct StageFailure {
  StageFailureKind kind = StageFailureKind::internal;
  std::string message;
  // "[{kind}] {message}".
  std::string to_string() const;
  bool operator==(const StageFailure&) const = default;
};

// The failure of a stage stopped by a signal: kind external, "interrupted by signal {signal}".
StageFailure interrupted_failure(int signal);

// Called inside a catch handler: what was thrown, as a failure's reason: "out of memory
// (std::bad_alloc)" for a failed allocation, "unexpected error: {what}" for another standard
// exception, "unexpected error of an unknown kind" for anything else.
std::string current_exception_text();

enum class StageStatus : std::uint8_t { running, completed, failed };
std::string_view stage_status_text(StageStatus status) noexcept;

struct StageExecutionMetadata {
  std::optional<std::uint64_t> started_unix_seconds;
  std::optional<std::uint64_t> completed_unix_seconds;
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::uint64_t> attempts;
  std::optional<std::uint64_t> max_retries;
  std::optional<std::uint64_t> retry_backoff_ms;
  std::optional<std::uint64_t> total_allowed_attempts;
  bool operator==(const StageExecutionMetadata&) const = default;
};

struct HostMetadata {
  std::optional<std::string> hostname;
  std::string os;
  std::string arch;
  bool operator==(const HostMetadata&) const = default;
};

struct StageRunError {
  StageFailure failure;
  DurationMs duration_ms = 0;
  std::string stage;
  std::uint64_t attempts = 0;
  std::uint64_t max_retries = 0;
  std::uint64_t retry_backoff_ms = 0;
  std::uint64_t total_allowed_attempts = 0;
  // "[stage:{stage} attempts=.. total_allowed_attempts=.. max_retries=.. retry_backoff_ms=..
  // duration_ms=..] [{kind}] {message}".
  std::string to_string() const;
};

struct StageRunReport {
  std::string stage;
  std::uint64_t attempts = 0;
  DurationMs duration_ms = 0;
};

// Whole seconds since 1970-01-01 UTC; 0 for a time before it.
std::uint64_t unix_seconds_of(std::chrono::system_clock::time_point t) noexcept;
std::uint64_t unix_now_seconds() noexcept;

// The finished form: start, now and the elapsed milliseconds (saturated); retry counts empty.
StageExecutionMetadata stage_execution_metadata(std::uint64_t started_unix_seconds, DurationMs elapsed_ms);

// Whole milliseconds elapsed on the monotonic clock since `start`.
DurationMs elapsed_ms_since(std::chrono::steady_clock::time_point start) noexcept;

// HOSTNAME, else COMPUTERNAME (blank values give none); the build's OS family and CPU.
HostMetadata host_metadata();

// Lower-case hexadecimal SHA-256 of the file's bytes, or
// "Failed to read config for digest {path}: {os_error}".
std::expected<std::string, std::string> digest_config_file(const std::filesystem::path& path);

// The word unchanged when it is made of ASCII letters, digits and + - . / : = _ only (or is
// empty); otherwise in apostrophes, each apostrophe written '"'"'.
std::string quote_shell_arg(std::string_view text);
std::string shell_join(std::string_view program, std::span<const std::string> args);

// "{stage}:stage-report attempts=.. duration_ms=.. max_retries=.. retry_backoff_ms=..".
std::string format_stage_report_log(std::string_view stage, const StageRunReport& report, std::uint64_t max_retries,
                                    std::uint64_t retry_backoff_ms);
// "{stage}:failed kind=.. duration_ms=.. error=..": an attempt's failure.
std::string format_attempt_failure_log(std::string_view stage, const StageFailure& failure, std::uint64_t duration_ms);
// "{stage}:stage-error attempts=.. total_allowed_attempts=.. duration_ms=.. max_retries=..
// retry_backoff_ms=.. kind=.. error=..".
std::string format_stage_error_log(std::string_view stage, const StageRunError& error);

// The path's text with invalid UTF-8 replaced by U+FFFD.
using platform::files::path_text;
// The canonical absolute form when the file system can give it, else the path unchanged; as text.
std::string canonical_path_text(const std::filesystem::path& path);
// True when the file system reports metadata for the path (links followed).
bool metadata_available(const std::filesystem::path& path) noexcept;

// An absolute path unchanged, any other joined to `dir`.
std::filesystem::path resolve_against_dir(const std::filesystem::path& dir, const std::filesystem::path& path);

// Nothing when every name exists under `dir`; else
// "Missing required {label} in {dir}: {name} ({joined}), ...".
std::optional<std::string> check_required_artifacts(const std::filesystem::path& dir,
                                                    std::span<const std::string> names, std::string_view label);

}  // namespace orchestrator_core
