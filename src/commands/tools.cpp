#include "commands/tools.hpp"

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/console.hpp"
#include "util/error.hpp"

namespace velto::commands {

namespace {

std::string joined(const std::vector<std::string>& ids) {
  std::string text;
  for (const auto& id : ids) {
    if (!text.empty()) text += ", ";
    text += id;
  }
  return text;
}

}  // namespace

namespace detail {

void bootstrap_defaults(std::ostream& out,
                        const std::function<tools::BootstrapReport()>& bootstrap) {
  using console::paint;
  out << "\n"
      << "  " << paint("1;32", "velto") << " " << paint("32", "tools bootstrap-defaults") << "\n\n";
  out.flush();  // the installs may take minutes
  const tools::BootstrapReport report = bootstrap();
  if (!report.already_present.empty()) {
    out << "  " << paint("38;5;8", console::mark_info)
        << "  Already present: " << joined(report.already_present) << "\n";
  }
  if (!report.installed.empty()) {
    out << "  " << paint("32", console::mark_ok) << "  Installed: " << joined(report.installed)
        << "\n";
  }
  if (!report.failed.empty()) {
    out << "  " << paint("33", console::mark_warn) << "  Some tools failed to install:\n";
    for (const auto& [id, message] : report.failed) {
      // The message may quote a file system path; it must not drive the terminal.
      out << "      " << id << ": " << console::escape_control(message) << "\n";
    }
    out << "\n";
    throw Error("default tool bootstrap incomplete");
  }
  if (report.already_present.empty() && report.installed.empty()) {
    out << "  " << paint("38;5;8", console::mark_info)
        << "  No default tools needed bootstrapping.\n";
  }
  out << "\n";
}

}  // namespace detail

void run_tools(const cli::ToolsCommand& command, std::ostream& out, std::stop_token stop) {
  // bootstrap-defaults is the only tools subcommand.
  std::visit(
      [&](const cli::ToolsCommand::BootstrapDefaults&) {
        detail::bootstrap_defaults(out, [&stop] { return tools::bootstrap_default_tools(stop); });
      },
      command.value);
}

}  // namespace velto::commands
