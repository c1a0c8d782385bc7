#include "support/viewer_side.hpp"

#include <thread>

#include "support/session_harness.hpp"

namespace velto::testing {

void open_shell(FakeSessionServer& server, std::uint32_t id) {
  pb::ServerUpdate open;
  open.mutable_new_shell()->set_id(id);
  server.send(0, open);
  pb::ServerUpdate size;
  size.mutable_terminal_size()->set_id(id);
  size.mutable_terminal_size()->set_rows(24);
  size.mutable_terminal_size()->set_cols(80);
  server.send(0, size);
}

void send_input(FakeSessionServer& server, const Viewer& viewer, std::uint32_t id,
                std::uint64_t offset, std::string_view text) {
  pb::ServerUpdate input;
  input.mutable_terminal_input()->set_id(id);
  input.mutable_terminal_input()->set_data(viewer.seal_input(offset, text));
  input.mutable_terminal_input()->set_offset(offset);
  server.send(0, input);
}

std::string shell_text(FakeSessionServer& server, const Viewer& viewer, std::uint32_t id) {
  std::map<std::uint64_t, std::string> chunks;
  for (const auto& u : received_of_all(server, pb::ClientUpdate::kTerminalOutput)) {
    const auto& out = u.terminal_output();
    if (out.id() == id) chunks[out.offset()] = viewer.open_output(id, out.offset(), out.data());
  }
  std::string text;
  std::uint64_t end = 0;
  for (const auto& [offset, chunk] : chunks) {
    if (offset + chunk.size() <= end) continue;
    text += chunk.substr(offset < end ? end - offset : 0);
    end = offset + chunk.size();
  }
  return text;
}

bool wait_for_shell_text(FakeSessionServer& server, const Viewer& viewer, std::uint32_t id,
                         std::string_view needle, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (shell_text(server, viewer, id).find(needle) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

void ViewerSide::open_shell(std::uint32_t id) { testing::open_shell(server_, id); }

void ViewerSide::type(std::uint32_t id, std::string_view text) {
  std::uint64_t& typed = typed_[id];
  send_input(server_, viewer_, id, typed, text);
  typed += text.size();
}

std::string ViewerSide::text(std::uint32_t id) const { return shell_text(server_, viewer_, id); }

bool ViewerSide::wait_for_text(std::uint32_t id, std::string_view needle,
                               std::chrono::milliseconds limit) const {
  return wait_for_shell_text(server_, viewer_, id, needle, limit);
}

std::map<std::string, std::string> values_of(const std::string& text) {
  std::map<std::string, std::string> values;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (const auto eq = line.find('='); eq != std::string::npos && eq > 0) {
      values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    start = end + 1;
  }
  return values;
}

}  // namespace velto::testing
