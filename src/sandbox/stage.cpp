#include "sandbox/stage.hpp"

#include <charconv>
#include <cstring>

namespace velto::sandbox {

using platform::FsAccess;
using platform::FsRule;

namespace {

char access_letter(FsAccess access) {
  switch (access) {
    case FsAccess::ReadExecute:
      return 'r';
    case FsAccess::Device:
      return 'd';
    case FsAccess::Full:
      break;
  }
  return 'w';
}

std::optional<FsAccess> access_of(char letter) {
  switch (letter) {
    case 'r':
      return FsAccess::ReadExecute;
    case 'd':
      return FsAccess::Device;
    case 'w':
      return FsAccess::Full;
    default:
      return std::nullopt;
  }
}

std::optional<FsRule> parse_rule(std::string_view text) {
  if (text.size() < 2) return std::nullopt;
  const auto access = access_of(text.front());
  if (!access) return std::nullopt;
  FsRule rule{{}, *access};
  text.remove_prefix(1);
  if (text.front() == '@') {
    text.remove_prefix(1);
    int fd = -1;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), fd);
    if (error != std::errc() || fd < 0) return std::nullopt;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    rule.fd = fd;
  }
  if (text.empty() || text.front() != ':') return std::nullopt;
  text.remove_prefix(1);
  if (!text.starts_with('/')) return std::nullopt;
  rule.path = std::string(text);
  return rule;
}

}  // namespace

std::vector<std::string> stage_command(int program_fd, const std::vector<FsRule>& rules) {
  std::vector<std::string> args = {"/proc/self/fd/" + std::to_string(program_fd),
                                   std::string(stage_flag)};
  for (const FsRule& rule : rules) {
    std::string arg(1, access_letter(rule.access));
    if (rule.fd >= 0) arg += "@" + std::to_string(rule.fd);
    args.push_back(arg + ":" + rule.path);
  }
  args.push_back("--");
  return args;
}

bool is_stage(int argc, char** argv) noexcept {
  return argc > 1 && argv[1] != nullptr && stage_flag == argv[1];
}

std::optional<StageRequest> parse_stage(int argc, char** argv) {
  if (!is_stage(argc, argv)) return std::nullopt;
  StageRequest request;
  int i = 2;
  for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    auto rule = parse_rule(argv[i]);
    if (!rule) return std::nullopt;
    request.confinement.rules.push_back(std::move(*rule));
  }
  if (i + 1 >= argc) return std::nullopt;  // no "--", or no shell after it
  request.shell_argv.assign(argv + i + 1, argv + argc);
  request.shell_argv.push_back(nullptr);
  return request;
}

}  // namespace velto::sandbox
