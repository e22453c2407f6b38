#include <string>
#include <vector>

#include "app.h"
#include "cli/site_cli.h"
#include "platform/process_hardening.h"

int main(int argc, char** argv) {
  // Before any thread or runtime: OCR and speech recognition load ONNX
  // Runtime, here and in the programs norva starts.
  norva::platform::disable_runtime_telemetry();
  const std::vector<std::string> args(argv + 1, argv + argc);
  // `norva` and `norva --no-window` start the desktop application; anything
  // else runs one site command, prints help or refuses the command line, and
  // ends.
  if (norva::app::cli::is_site_command_line(args)) return norva::app::cli::run_site_command_line(args);
  norva::app::run_app(argc, argv);
}
