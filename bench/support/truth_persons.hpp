#pragma once
// The person numbers of a synthetic delivery's truth/persons.csv, as a person filter.
#include <fstream>
#include <string>
#include <string_view>

#include "cohort_builder_common/utils.hpp"

namespace bench_support {

// Every person, or only those whose role (the second column) is `role` when it is not empty.
inline cohort_builder_common::PersonIdSet truth_persons(const std::string& delivery, std::string_view role = {}) {
  cohort_builder_common::PersonIdSet out;
  std::ifstream in(delivery + "/truth/persons.csv");
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    const auto comma = line.find(',');
    if (comma == std::string::npos) continue;
    if (!role.empty() && (line.compare(comma + 1, role.size(), role) != 0 || line.size() <= comma + 1 + role.size() ||
                          line[comma + 1 + role.size()] != ',')) {
      continue;
    }
    out.insert(line.substr(0, comma));
  }
  return out;
}

}  // namespace bench_support
