#include "commands/codex_login.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "platform/process.h"
#include "util/error.h"

namespace norva::commands {

namespace {

std::mutex launcher_mutex;
CodexLauncher& installed_launcher() {
  static CodexLauncher launcher;
  return launcher;
}

std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

bool regular_file_at(const std::filesystem::path& candidate) {
  std::error_code ec;
  return std::filesystem::is_regular_file(candidate, ec);
}

void close_quietly(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace

std::optional<std::filesystem::path> find_codex_program(const std::optional<std::string>& path_list,
                                                        const std::optional<std::string>& home) {
  std::vector<std::filesystem::path> candidates;
  if (path_list) {
    std::string_view rest = *path_list;
    while (true) {
      const auto colon = rest.find(':');
      const std::string_view dir = rest.substr(0, colon);
      candidates.push_back(std::filesystem::path(dir) / "codex");
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  candidates.emplace_back("/opt/homebrew/bin/codex");
  candidates.emplace_back("/usr/local/bin/codex");
  if (home) candidates.push_back(std::filesystem::path(*home) / ".cargo/bin/codex");
  for (const auto& candidate : candidates) {
    if (regular_file_at(candidate)) return candidate;
  }
  return std::nullopt;
}

void start_and_drain(const std::filesystem::path& program, const std::vector<std::string>& args) {
  int out[2] = {-1, -1};
  if (::pipe2(out, O_CLOEXEC) != 0) throw Error(std::strerror(errno));

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // Nothing else of ours (server connections, the browser socket) reaches it.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // What this process blocks or ignores (the exit signals, SIGPIPE) must not
  // carry over into the client.
  sigset_t all_signals;
  sigset_t no_signals;
  sigfillset(&all_signals);
  sigemptyset(&no_signals);
  posix_spawnattr_setsigdefault(&attr, &all_signals);
  posix_spawnattr_setsigmask(&attr, &no_signals);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  const std::string program_text = program.string();
  std::vector<char*> argv{const_cast<char*>(program_text.c_str())};
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  // Child programs never see the model providers' keys.
  const std::vector<std::string> env = platform::environment_without_secrets();
  std::vector<char*> envp;
  for (const auto& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program_text.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close_quietly(out[1]);
  if (rc != 0) {
    close_quietly(out[0]);
    throw Error(std::strerror(rc));
  }

  // The output is read to its end as bytes, whatever their encoding, so the
  // client never blocks on a full pipe; then the child is reaped.
  std::thread([pid, fd = out[0]] {
    char buffer[8192];
    while (true) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) continue;
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    ::close(fd);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

CodexLauncher set_codex_launcher(CodexLauncher launcher) {
  std::lock_guard lock(launcher_mutex);
  return std::exchange(installed_launcher(), std::move(launcher));
}

nlohmann::json run_codex_login() {
  const auto program = find_codex_program(env_value("PATH"), env_value("HOME"));
  if (!program) throw Error("could not find `codex`. Install Codex CLI or paste an OpenAI API key.");
  CodexLauncher launcher;
  {
    std::lock_guard lock(launcher_mutex);
    launcher = installed_launcher();
  }
  try {
    if (launcher) {
      launcher(*program, {"login"});
    } else {
      start_and_drain(*program, {"login"});
    }
  } catch (const Error& e) {
    throw Error(fmt::format("failed to start `codex login`: {}", e.root_cause()));
  }
  return nlohmann::json{{"message", kCodexLoginMessage}};
}

void register_codex_login_command(CommandTable& table) {
  table.bind("agent_open_codex_login", [](CommandContext&) {
    try {
      return CommandReply::json(run_codex_login());
    } catch (const Error&) {
      throw;
    } catch (const std::exception& e) {
      throw Error(fmt::format("codex login task failed: {}", e.what()));
    }
  });
}

}  // namespace norva::commands
