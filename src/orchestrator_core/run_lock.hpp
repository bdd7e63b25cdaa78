#pragma once
// One run per output tree. Before a stage writes anything, the process takes an exclusive lock on
// ".varnak.lock" in the folder that holds the run's stage folders, and keeps it until it ends;
// the lock file names the holder (pid and host) for a run that finds it taken. The kernel drops
// the lock however the process ends, so a killed run leaves none behind.
#include <filesystem>
#include <optional>
#include <string>

namespace orchestrator_core {

// Takes the lock of `lock_dir` (created when missing; an empty path is the working folder), or
// finds it already taken by this process. Nothing when held; else the one-line error:
//   "Output folder {dir} is in use by another run (pid {pid}, host {host}); lock file {file}"
//   "Output folder {dir} is in use by another run that reads it (an analysis of its prematch
//    folder); lock file {file}" (readers write no text of their own)
//   "failed to create {dir or lock file}: {os_error}"
//   the refusal of hard_linked_file for a lock file that is another file's name too
// A run refused this way must write nothing and is not retried.
std::optional<std::string> hold_output_tree_lock(const std::filesystem::path& lock_dir);

// For a stage that reads another stage's folder (`read_dir`, whose output tree's lock lies in
// `lock_dir`): takes a shared lock there and keeps it until the process ends, so that no run
// rewrites the folder while it is read. Nothing when taken, when this process holds that tree's
// lock itself, or when no run ever locked it (no lock file); else
//   "Folder {read_dir} is being written by another run (pid {pid}, host {host}); lock file {file}"
//   the failure to read the lock file ("failed to read {file}: {os_error}")
std::optional<std::string> hold_read_lock(const std::filesystem::path& lock_dir, const std::filesystem::path& read_dir);

// Reads only: the lock file of `lock_dir` when it is another file's name too (hard_linked_file),
// so that a run is refused before it writes anything; nothing otherwise.
std::optional<std::string> linked_lock_file(const std::filesystem::path& lock_dir);

// The text a holder writes into the lock file: "pid={pid} host={host}\n".
std::string lock_holder_text();

}  // namespace orchestrator_core
