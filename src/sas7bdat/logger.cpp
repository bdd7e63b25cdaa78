#include "sas7bdat/logger.hpp"

#include <cstdio>
#include <string>

namespace sas7bdat {

namespace {
SasWarningSink g_sink = nullptr;
void* g_context = nullptr;
}  // namespace

void set_sas_warning_sink(SasWarningSink sink, void* context) noexcept {
  g_sink = sink;
  g_context = context;
}

void sas_warning(std::string_view message) {
  if (g_sink != nullptr) {
    g_sink(message, g_context);
    return;
  }
  std::string line;
  line.reserve(message.size() + 1);
  line.append(message);
  line.push_back('\n');
  // The stream lock keeps the line whole against other threads' stdio writes.
  flockfile(stderr);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  funlockfile(stderr);
}

}  // namespace sas7bdat
