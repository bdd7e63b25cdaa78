#include "platform/interrupt/interrupt.hpp"
#include "varnak_cli/cli.hpp"
#include "varnak_cli/commands.hpp"

int main(int argc, char** argv) {
  // SIGINT and SIGTERM only set a flag that the stages check between files and batches.
  platform::interrupt::install_interrupt_handlers();
  const varnak_cli::Cli cli = varnak_cli::parse_cli(argc, argv);
  return varnak_cli::run_cli(cli);
}
