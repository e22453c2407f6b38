#include <string>
#include <vector>

#include "app.h"
#include "cli/site_cli.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  // `norva <site> <command> ...` and `norva --help` run one site command (or
  // print help) and end; anything else starts the desktop application.
  if (norva::app::cli::is_site_command_line(args)) return norva::app::cli::run_site_command_line(args);
  norva::app::run_app(argc, argv);
}
