#include "support/viewer_side.hpp"

#include <thread>

#include "support/session_harness.hpp"

namespace velto::testing {

void ViewerSide::open_shell(std::uint32_t id) {
  pb::ServerUpdate open;
  open.mutable_new_shell()->set_id(id);
  server_.send(0, open);
  pb::ServerUpdate size;
  size.mutable_terminal_size()->set_id(id);
  size.mutable_terminal_size()->set_rows(24);
  size.mutable_terminal_size()->set_cols(80);
  server_.send(0, size);
}

void ViewerSide::type(std::uint32_t id, std::string_view text) {
  std::uint64_t& typed = typed_[id];
  pb::ServerUpdate input;
  input.mutable_terminal_input()->set_id(id);
  input.mutable_terminal_input()->set_data(viewer_.seal_input(typed, text));
  input.mutable_terminal_input()->set_offset(typed);
  typed += text.size();
  server_.send(0, input);
}

std::string ViewerSide::text(std::uint32_t id) const {
  std::map<std::uint64_t, std::string> chunks;
  for (const auto& u : received_of_all(server_, pb::ClientUpdate::kTerminalOutput)) {
    const auto& out = u.terminal_output();
    if (out.id() == id) chunks[out.offset()] = viewer_.open_output(id, out.offset(), out.data());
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

bool ViewerSide::wait_for_text(std::uint32_t id, std::string_view needle,
                               std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (text(id).find(needle) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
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
