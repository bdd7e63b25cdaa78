#include <cstdio>
#include <cstring>

namespace {

constexpr const char* kHelp =
    "Register-based cost pipeline for severe chronic disease in children\n"
    "\n"
    "Usage: varnak_cli <COMMAND>\n"
    "\n"
    "Commands:\n"
    "  prematch  Build the study population and the hand-off tables\n"
    "  analyze   Match, build the analysis dataset and fit the cost models\n"
    "  run-all   Run prematch and analyze in one process\n"
    "  help      Print this message or the help of the given subcommand(s)\n"
    "\n"
    "Options:\n"
    "  -h, --help  Print help\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0 ||
                    std::strcmp(argv[1], "help") == 0)) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  std::fputs(kHelp, stderr);
  return 2;
}
