#pragma once
// Shared by the end-to-end test files of one test program: the synthetic delivery (3,000 persons
// in every form, seed 17), written once per program run, and one prematch run of the demo
// configuration on it, made the first time a test asks for it. Tests that change outputs (resume,
// re-runs, failures) work in folders of their own instead of the shared run.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "support/run_program.hpp"
#include "support/scratch.hpp"

namespace e2e {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// The folder holding "demo-data/" (the delivery), as config/demo.toml expects it relative to the
// folder the program runs in.
inline const fs::path& run_dir() {
  static const fs::path dir = [] {
    fs::path d = scratch_dir("run");
    const ProgramRun generated = run_program(E2E_SYNTH_REGISTERS,
                                             {"--out", "demo-data", "--persons", "3000", "--formats",
                                              "sas7bdat,csv,parquet", "--seed", "17", "--quiet"},
                                             d);
    if (generated.status != 0) {
      ADD_FAILURE() << "synthetic registers not written: " << generated.err;
    }
    return d;
  }();
  return dir;
}

// The generator's manifest.json: every file written, with its register, form and rows.
inline const Json& delivery_manifest() {
  static const Json manifest = Json::parse(read_text(run_dir() / "demo-data/manifest.json"));
  return manifest;
}

inline std::vector<Json> files(const std::string& form) {
  std::vector<Json> out;
  for (const auto& e : delivery_manifest()["files"]) {
    if (e["form"] == form) out.push_back(e);
  }
  return out;
}

inline fs::path data(const std::string& relative) { return run_dir() / "demo-data" / relative; }

// varnak_cli with `args`, run in `cwd` without colour.
inline ProgramRun cli(const std::vector<std::string>& args, const fs::path& cwd) {
  return run_program(E2E_VARNAK_CLI, args, cwd, {{"NO_COLOR", "1"}});
}

// A fresh folder that sees the delivery as "demo-data/", for runs of their own.
inline fs::path folder_with_delivery(const std::string& name) {
  fs::path dir = scratch_dir(name);
  fs::create_directory_symlink(run_dir() / "demo-data", dir / "demo-data");
  return dir;
}

// The output folder of one `prematch config/demo.toml` run on the delivery, shared by the tests
// that only read its outputs. Made once; a failed run fails every test that asks for it.
inline const fs::path& shared_prematch_output() {
  static const fs::path out = [] {
    const fs::path dir = folder_with_delivery("shared_prematch");
    const ProgramRun run = cli({"prematch", E2E_DEMO_CONFIG}, dir);
    if (run.status != 0) ADD_FAILURE() << "shared prematch run failed:\n" << run.err;
    return dir / "demo-output/prematch";
  }();
  return out;
}

}  // namespace e2e
