#pragma once
// The parallel per-file read of the ingest steps: one file per task on the work-stealing pool,
// results kept in the order of the file list whatever order the tasks finish in. After a
// failure no task starts a file that comes later in the list; files before it still run, so the
// failure reported is the one of the earliest failing file: the same as reading the files one
// after another would report, whatever the thread timing. Everything gathered is released.
// A stop signal (platform/interrupt) counts as the failure of every file not yet started, for
// errors that can say so (detail::InterruptionError).
#include "platform/interrupt/interrupt.hpp"

#include <concepts>
#include <cstddef>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace cohort_builder_common {

// Runs task(i) for every i below n on the pool, one index per task. Once task(f) has returned
// false, indices above f not yet started are skipped; indices below f still run. Returns when
// every started task has ended.
void run_file_tasks(std::size_t n, const std::function<bool(std::size_t)>& task);

namespace detail {
// Errors that can say "a stop signal arrived": text, or a type with E::interrupted(signal).
template <class E>
concept InterruptionError = std::is_same_v<E, std::string> || requires(int signal) {
  { E::interrupted(signal) } -> std::convertible_to<E>;
};

// The error of a file skipped because a stop signal arrived: E::interrupted(signal), or the text
// "interrupted by signal {signal}" for text errors.
template <InterruptionError E>
E interruption_error(int signal) {
  if constexpr (std::is_same_v<E, std::string>) {
    return "interrupted by signal " + std::to_string(signal);
  } else {
    return E::interrupted(signal);
  }
}
}  // namespace detail

// read_one(file) gives std::expected<R, E> for one file. The result: every R in file order, or
// the reported E.
template <class File, class ReadOne>
auto read_files_in_parallel(std::span<const File> files, ReadOne&& read_one)
    -> std::expected<std::vector<typename std::invoke_result_t<ReadOne&, const File&>::value_type>,
                     typename std::invoke_result_t<ReadOne&, const File&>::error_type> {
  using Result = std::invoke_result_t<ReadOne&, const File&>;
  using R = typename Result::value_type;
  using E = typename Result::error_type;

  std::vector<std::optional<R>> slots(files.size());
  std::mutex failure_mutex;
  std::optional<std::pair<std::size_t, E>> failure;

  auto record_failure = [&](std::size_t i, E&& error) {
    std::lock_guard lock(failure_mutex);
    if (!failure || i < failure->first) failure.emplace(i, std::move(error));
    return false;
  };
  run_file_tasks(files.size(), [&](std::size_t i) {
    if constexpr (detail::InterruptionError<E>) {
      if (const int signal = platform::interrupt::interrupt_signal()) {
        return record_failure(i, detail::interruption_error<E>(signal));
      }
    }
    Result got = read_one(files[i]);
    if (got) {
      slots[i].emplace(std::move(*got));
      return true;
    }
    return record_failure(i, std::move(got.error()));
  });

  if (failure) {
    slots.clear();
    slots.shrink_to_fit();
    return std::unexpected(std::move(failure->second));
  }
  std::vector<R> out;
  out.reserve(slots.size());
  for (auto& s : slots) out.push_back(std::move(*s));
  return out;
}

}  // namespace cohort_builder_common
