#pragma once
// Test helper (header only): runs tools/node/arrow_interop.cjs, the apache-arrow side of the
// interoperability tests, and gives what it printed as JSON. Needs VARNAK_SOURCE_DIR,
// GoogleTest and the tests/support helpers.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "support/run_program.hpp"

namespace arrow_js {

// Runs the script with a command and arguments; returns its standard output (and error), and
// fails the test when it does not succeed.
inline std::string run(const std::string& command, const std::vector<std::filesystem::path>& args) {
  std::string cmd =
      "node " + shell_quote(std::string(VARNAK_SOURCE_DIR) + "/tools/node/arrow_interop.cjs") + " " + command;
  for (const auto& a : args) cmd += " " + shell_quote(a.string());
  cmd += " 2>&1";
  const ShellRun ran = run_shell(cmd);
  EXPECT_EQ(ran.status, 0) << cmd << "\n" << ran.out.substr(0, 4000);
  return ran.out;
}

// apache-arrow's reading of each file (one node start for all): per file {"schema": [{name,
// nullable, type: {text, ...}, dictionary}], "batches": [{rows, columns: [{nulls, values}]}]}.
inline std::vector<nlohmann::json> dump(const std::vector<std::filesystem::path>& files) {
  auto text = run("dump", files);
  auto j = nlohmann::json::parse(text, nullptr, false);
  EXPECT_TRUE(j.is_array() && j.size() == files.size()) << text.substr(0, 2000);
  if (!j.is_array() || j.size() != files.size()) return std::vector<nlohmann::json>(files.size());
  return j.get<std::vector<nlohmann::json>>();
}

inline nlohmann::json dump(const std::filesystem::path& file) { return dump(std::vector{file}).at(0); }

// A dump in the form of arrow_test::table_json (each field's type as its text).
inline nlohmann::json as_table_json(const nlohmann::json& dump) {
  nlohmann::json schema = nlohmann::json::array();
  for (const auto& f : dump["schema"])
    schema.push_back({{"name", f["name"]}, {"nullable", f["nullable"]}, {"type", f["type"]["text"]}});
  return {{"schema", schema}, {"batches", dump["batches"]}};
}

// (name, type text, nullable) of every field, in order.
inline std::vector<std::tuple<std::string, std::string, bool>> fields(const nlohmann::json& dump) {
  std::vector<std::tuple<std::string, std::string, bool>> out;
  for (const auto& f : dump["schema"]) out.emplace_back(f["name"], f["type"]["text"], f["nullable"]);
  return out;
}

}  // namespace arrow_js
