#include "orchestrator_core/log_setup.hpp"

#include "orchestrator_core/output_folder.hpp"
#include "orchestrator_core/records.hpp"
#include "platform/files/drive_path.hpp"
#include "platform/files/files.hpp"
#include "platform/logging/logging.hpp"
#include "sas7bdat/logger.hpp"
#include "study_config/paths.hpp"

#include <fmt/format.h>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orchestrator_core {

namespace {

bool g_logging_set_up = false;  // main thread only

// NO_COLOR set to a non-empty text turns colour off.
bool colour_wanted() {
  const auto v = study_config::env_text("NO_COLOR");
  return !v || v->empty();
}

// The reader's warnings about damaged pages join the run's log, where the researcher reads
// them with the rest, instead of raw lines on standard error.
void sas_warning_to_log(std::string_view message, void*) {
  platform::logging::warn("sas7bdat", "{}", message);
}

constexpr std::string_view kOrchestratorLogName = "orchestrator.log";

}  // namespace

void init_logging(bool progress, std::string_view level_text) {
  if (g_logging_set_up) return;
  auto filter = platform::logging::Filter::parse(level_text);
  if (!filter) filter = platform::logging::Filter::parse("info");
  platform::logging::DispatcherOptions options;
  options.ansi = colour_wanted();
  options.progress = progress;
  // An already installed default stays in force.
  platform::logging::set_global_default(std::make_shared<platform::logging::Dispatcher>(std::move(*filter), options));
  sas7bdat::set_sas_warning_sink(&sas_warning_to_log, nullptr);
  g_logging_set_up = true;
}

std::optional<std::filesystem::path> orchestrator_log_file(const std::filesystem::path& dir_in) {
  const std::filesystem::path dir = dir_in.empty() ? std::filesystem::path(".") : dir_in;
  // Only in a folder of the program's own: a user's "orchestrator.log" is not appended to.
  if (!is_marked_output_folder(dir)) return std::nullopt;
  return dir / kOrchestratorLogName;
}

void append_orchestrator_log(const std::filesystem::path& dir, std::string_view text) {
  const std::optional<std::filesystem::path> log = orchestrator_log_file(dir);
  if (!log) return;
  const std::filesystem::path& file = *log;
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return;
  // A file with another name as well (a hard link planted in the folder) is that other file too.
  struct ::stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink > 1) {
    ::close(fd);
    if (S_ISREG(st.st_mode) && st.st_nlink > 1) {
      platform::logging::warn("orchestrator_core::log", "Not appended to: {}",
                              hard_linked_refusal(file, static_cast<std::uint64_t>(st.st_nlink)));
    }
    return;
  }
  const std::string line = fmt::format("[{}] {}\n", unix_now_seconds(), text);
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
}

std::optional<std::string> linked_orchestrator_log(const std::filesystem::path& dir) {
  return hard_linked_file((dir.empty() ? std::filesystem::path(".") : dir) / kOrchestratorLogName);
}

}  // namespace orchestrator_core
