/*
 * Runs real sh children through run_and_wait and checks what comes back: the exit status, the text
 * made from it, or the error of a failed start. Effects that the status cannot show are observed
 * through files, in the directory named by VARNAK_TEST_TMP or else in /tmp. Two tests also depend
 * on timing, so their delays belong together.
 */
#include "platform/process/process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace platform::process;

TEST(RunAndWait, ArgumentsReachTheChildUnchangedWithoutAShell) {
  const std::filesystem::path dir = std::getenv("VARNAK_TEST_TMP") ? std::getenv("VARNAK_TEST_TMP") : "/tmp";
  std::filesystem::create_directories(dir);
  const auto marker = dir / "injected";
  // A marker left by an earlier run would fail the final check.
  std::filesystem::remove(marker);
  const auto out = dir / "args.txt";
  // A shell would run the `touch`; here it is one argument printed back verbatim.
  const std::string hostile = "a b; touch " + marker.string() + " \"$(x)\"";
  // After -c and the script, sh takes the next argument as $0, here the output path, and the rest
  // as $@. printf repeats its format for each of them, giving one line per argument.
  auto status = run_and_wait("sh", {"-c", "printf '%s\\n' \"$@\" > \"$0\"", out.string(), hostile, "second"});
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->success());
  std::ifstream in(out);
  std::string first, second;
  std::getline(in, first);
  std::getline(in, second);
  EXPECT_EQ(first, hostile);
  EXPECT_EQ(second, "second");
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(RunAndWait, ExitCodesSignalsAndMissingPrograms) {
  auto one = run_and_wait("sh", {"-c", "exit 1"});
  ASSERT_TRUE(one.has_value());
  EXPECT_FALSE(one->success());
  EXPECT_EQ(exit_status_text(*one), "exit code: 1");

  // $$ is the shell's own process id, so the direct child dies by the signal.
  auto killed = run_and_wait("sh", {"-c", "kill -9 $$"});
  ASSERT_TRUE(killed.has_value());
  EXPECT_EQ(exit_status_text(*killed), "signal: 9");

  auto missing = run_and_wait("no-such-program-varnak", {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);

  EXPECT_EQ(exit_status_text(ExitStatus{false, static_cast<int>(0xC0000005u)}), "exit code: 0xc0000005");
}

// The child ends with its caller: killed, the caller leaves no child behind to write later.
TEST(RunAndWait, TheChildDiesWithItsCaller) {
  const std::filesystem::path dir = std::getenv("VARNAK_TEST_TMP") ? std::getenv("VARNAK_TEST_TMP") : "/tmp";
  std::filesystem::create_directories(dir);
  const auto marker = dir / "written_after_caller_died";
  std::filesystem::remove(marker);
  // The caller is a process of its own, so it can be killed without ending the test program.
  const pid_t caller = ::fork();
  ASSERT_GE(caller, 0);
  if (caller == 0) {
    (void)run_and_wait("sh", {"-c", "sleep 1; touch \"$0\"", marker.string()});
    ::_exit(0);
  }
  // Long enough for the caller to start sh, yet well within the child's one second of sleep.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ::kill(caller, SIGKILL);
  int status = 0;
  ::waitpid(caller, &status, 0);
  // By now about 1.8 s have passed, so a surviving shell would have finished its sleep and touched
  // the marker.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(RunAndWait, AStopRequestKillsTheChild) {
  const auto started = std::chrono::steady_clock::now();
  int asked = 0;
  // The third question is answered with yes, after two pauses of 20 ms.
  auto stopped = run_and_wait("sh", {"-c", "sleep 30"}, [&] { return ++asked >= 3; });
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(exit_status_text(*stopped), "signal: 9");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  // Never asked to stop: runs to its end.
  auto whole = run_and_wait("sh", {"-c", "exit 3"}, [] { return false; });
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->code, 3);
}
