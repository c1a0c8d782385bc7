/*
 * Copies only the shell program for an admin's shell, leaving every sandbox field at its default.
 */
#include "terminal/shell_launch.hpp"

namespace velto::terminal {

ShellSettings admin_copy(const ShellSettings& settings) {
  ShellSettings copy;
  copy.shell = settings.shell;
  return copy;
}

}  // namespace velto::terminal
