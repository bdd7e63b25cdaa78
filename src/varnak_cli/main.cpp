#include "platform/interrupt/interrupt.hpp"
#include "varnak_cli/cli.hpp"
#include "varnak_cli/commands.hpp"

int main(int argc, char** argv) {
  // SIGINT and SIGTERM only set a flag that the stages check between files and batches.
  platform::interrupt::install_interrupt_handlers();
  try {
    const varnak_cli::Cli cli = varnak_cli::parse_cli(argc, argv);
    return varnak_cli::run_cli(cli);
  } catch (...) {
    // Out of memory while the command line is read: status 1 with a word, never std::terminate.
    return varnak_cli::end_outside_stages("varnak_cli");
  }
}
