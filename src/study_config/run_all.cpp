// Which configuration file `run-all` uses when the command line names none.
#include "study_config/run_all.hpp"

#include "platform/text/text.hpp"
#include "study_config/paths.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <system_error>

#ifndef VARNAK_RUN_ALL_BUILD_DIR
// With this fallback the build-time candidate is the relative path below the working directory
// again, so it adds no new place to the search.
#define VARNAK_RUN_ALL_BUILD_DIR "."
#endif

namespace study_config {

namespace fs = std::filesystem;

namespace {

// The directory of the running program; nothing when it cannot be told.
std::optional<fs::path> executable_dir() {
  std::error_code ec;
  // On Linux this link points at the running binary. Where it cannot be read, ec is set and the
  // two candidates beside the executable are left out.
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

// The system's temporary directory, as the platform names it.
std::string temp_dir() {
  if (auto v = env_text("TMPDIR"); v && !v->empty()) return *v;
  return "/tmp";
}

}  // namespace

std::expected<void, std::string> write_new_private_file(const std::string& path, std::string_view bytes) {
  using platform::text::os_error_text;
  // O_EXCL together with O_CREAT makes the open fail when the name exists, even as a dangling
  // link, so an existing file is never overwritten. The mode is set at creation, which leaves no
  // moment when others could open the file.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  std::size_t done = 0;
  // One write may take fewer bytes than asked: if 3000 of 8000 are taken, the next round starts at
  // offset 3000. Empty input skips the loop and leaves an empty file.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      // A signal that arrives before any byte was written is no failure; the same range is tried
      // again.
      if (errno == EINTR) continue;
      // Saved first because close and unlink may overwrite errno, and the message must tell why
      // the write failed.
      const int err = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return std::unexpected(os_error_text(err));
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a write failure only on close, so a failure here also removes the
  // file.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(path.c_str());
    return std::unexpected(os_error_text(err));
  }
  return {};
}

std::vector<std::string> default_config_candidates(const char* env_name, std::string_view relative_path) {
  std::vector<std::string> candidates;
  // An unset or blank variable adds no entry, so the relative path then comes first.
  if (const auto v = env_text(env_name)) {
    std::string t(platform::text::trim(*v));
    if (!t.empty()) {
      std::replace(t.begin(), t.end(), '\\', '/');
      candidates.push_back(std::move(t));
    }
  }
  candidates.emplace_back(relative_path);
  candidates.push_back((fs::path(VARNAK_RUN_ALL_BUILD_DIR) / relative_path).string());
  if (const auto dir = executable_dir()) {
    candidates.push_back((*dir / relative_path).string());
    // This entry has a fixed name and ignores relative_path; it suits a program in bin/ with
    // config/ beside that folder.
    candidates.push_back((*dir / "../config/pipeline.default.toml").string());
  }
  return candidates;
}

std::optional<std::string> find_default_config_file(const char* env_name, std::string_view relative_path) {
  for (auto& candidate : default_config_candidates(env_name, relative_path)) {
    std::error_code ec;
    // The error code overload keeps a missing or unreadable place from throwing; it counts as not
    // found and the search goes on.
    if (fs::is_regular_file(fs::path(candidate), ec)) return std::move(candidate);
  }
  return std::nullopt;
}

std::expected<std::string, std::string> materialize_run_all_config(const std::optional<std::string>& cli_path,
                                                                   const std::optional<std::string>& found,
                                                                   std::string_view preset_text,
                                                                   std::string_view profile_id,
                                                                   std::string_view label) {
  // The path is not checked for existence here, and nothing is printed for it.
  if (cli_path) return *cli_path;
  if (found) {
    fmt::print(stdout, "No config provided. Using canonical default config: {}\n", *found);
    std::fflush(stdout);
    return *found;
  }
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 would give a negative count; the floor of zero keeps a minus sign out
  // of the name, where is_preset_written_by_this_process accepts digits only.
  const auto nanos =
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
  // For process 4711 this gives a name such as
  // varnak_default_preset_4711_1700000000000000000.toml. is_preset_written_by_this_process takes
  // the same layout apart, so the two must change together.
  const std::string name = fmt::format("{}_{}_{}.toml", profile_id, static_cast<long>(::getpid()), nanos);
  const std::string path = (fs::path(temp_dir()) / name).string();
  if (auto written = write_new_private_file(path, preset_text); !written) {
    return std::unexpected(fmt::format("Failed to write {} config {}: {}", label, path, written.error()));
  }
  fmt::print(stdout, "No config provided. Using {} config: {}\n", label, path);
  std::fflush(stdout);
  return path;
}

// The search and the preset text are done even when a command-line path is given;
// materialize_run_all_config then picks that path first.
std::expected<std::string, std::string> resolve_run_all_config(const std::optional<std::string>& cli_path) {
  const auto found = find_default_config_file(kRunAllConfigEnv, kDefaultConfigPath);
  const std::string preset = build_default_preset();
  return materialize_run_all_config(cli_path, found, preset, kPresetProfileId, kPresetLabel);
}

bool is_preset_written_by_this_process(std::string_view path, std::string_view profile_id) {
  const fs::path p{std::string(path)};
  // Rebuilding the path from the temporary folder and the bare file name shows whether the file
  // lies directly in that folder. TMPDIR is read again here, so it must not change between writing
  // and this check.
  if (fs::path(temp_dir()) / p.filename() != p) return false;
  const std::string name = p.filename().string();
  const std::string prefix = fmt::format("{}_{}_", profile_id, static_cast<long>(::getpid()));
  if (!name.starts_with(prefix) || !name.ends_with(".toml")) return false;
  // The 5 is the length of ".toml". The prefix ends in an underscore and the suffix starts with a
  // dot, so they cannot overlap and the subtraction cannot go below zero.
  const std::string_view nanos = std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - 5);
  return !nanos.empty() && std::ranges::all_of(nanos, [](char c) { return c >= '0' && c <= '9'; });
}

std::string display_path_compact(std::string_view path) {
  const fs::path p{std::string(path)};
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (!ec) {
    auto pi = p.begin();
    bool within = true;
    // Whole components are compared, not characters, so /work/ab is not taken to lie below
    // /work/a. A relative path differs at the root and falls through to the shortening below.
    for (auto ci = cwd.begin(); ci != cwd.end(); ++ci, ++pi) {
      if (ci->empty()) continue;  // a trailing separator of the working directory
      if (pi == p.end() || *pi != *ci) {
        within = false;
        break;
      }
    }
    if (within) {
      std::string rest;
      for (; pi != p.end(); ++pi) {
        // A trailing slash yields an empty last component; skipping it shows /work/out/ as "./out"
        // when the working directory is /work.
        if (pi->empty()) continue;
        if (!rest.empty()) rest.push_back('/');
        rest += pi->string();
      }
      return "./" + rest;
    }
  }
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (start <= path.size()) {
    // Both separators split, so Windows paths are shortened on any platform. Runs of separators
    // give no empty pieces.
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) pieces.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  const auto join_from = [&](std::size_t from) {
    std::string out = "...";
    for (std::size_t i = from; i < pieces.size(); ++i) {
      out.push_back('/');
      out.append(pieces[i]);
    }
    return out;
  };
  const auto outputs = std::find(pieces.begin(), pieces.end(), "outputs");
  // With E:/a/outputs/b the pieces are E:, a, outputs, b, and the result is ".../outputs/b".
  if (outputs != pieces.end()) return join_from(static_cast<std::size_t>(outputs - pieces.begin()));
  // /a/b/c/d becomes ".../b/c/d", while a path of three pieces or fewer is returned unchanged.
  if (pieces.size() >= 4) return join_from(pieces.size() - 3);
  return std::string(path);
}

}  // namespace study_config
