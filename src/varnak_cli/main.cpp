#include "varnak_cli/cli.hpp"
#include "varnak_cli/commands.hpp"

int main(int argc, char** argv) {
  const varnak_cli::Cli cli = varnak_cli::parse_cli(argc, argv);
  return varnak_cli::run_cli(cli);
}
