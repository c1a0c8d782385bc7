#include "tools/detail/shell_command.hpp"

#include <string_view>

#include "util/shell_quote.hpp"

namespace velto::tools {

std::string command_text(const ShellCommand& command) {
  std::string text = command.script;
  for (std::size_t i = 0; i < command.args.size(); ++i) {
    text += i == 0 ? "  # " : " ";
    text += "$" + std::to_string(i + 1) + "=" + util::shell_quote(command.args[i]);
  }
  return text;
}

std::vector<std::string> helper_environment() {
  auto env = velto_core::current_environment();
  for (const std::string_view name :
       {"VELTO_SESSION_KEY_SECRET_HEX", "VELTO_SESSION_AUTH_SECRET_HEX", "VELTO_TOKEN",
        "VELTO_ORIGIN", "VELTO_SESSION"}) {
    velto_core::env_set(env, name, std::nullopt);
  }
  return env;
}

velto_core::ProcessResult run_shell_command(const ShellCommand& command,
                                            std::chrono::milliseconds time_limit,
                                            std::stop_token stop) {
  velto_core::ProcessSpec spec;
  spec.argv = {"sh", "-c", command.script, "sh"};
  spec.argv.insert(spec.argv.end(), command.args.begin(), command.args.end());
  auto env = helper_environment();
  for (const auto& entry : command.env) {
    const auto eq = entry.find('=');
    velto_core::env_set(env, std::string_view(entry).substr(0, eq),
                        std::string_view(entry).substr(eq + 1));
  }
  spec.env = std::move(env);
  spec.timeout = time_limit;
  spec.stop = std::move(stop);
  return velto_core::run_process(spec);
}

}  // namespace velto::tools
