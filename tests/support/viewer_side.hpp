#pragma once
// The viewer's side of a session that the real binary runs against the fake session server:
// opens shells, types into them (sealed, at the offsets a server gives) and reads what each
// shell wrote, opened with the link's key.
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "support/fake_session_server.hpp"
#include "support/viewer.hpp"

namespace velto::testing {

class ViewerSide {
 public:
  ViewerSide(FakeSessionServer& server, std::string_view link) : server_(server), viewer_(link) {}

  const Viewer& viewer() const { return viewer_; }

  // Opens shell `id` on the first stream and gives it a size, as a viewer's browser does.
  void open_shell(std::uint32_t id);
  void type(std::uint32_t id, std::string_view text);

  // Everything shell `id` wrote so far, each offset once.
  std::string text(std::uint32_t id) const;
  // Waits until the shell's text holds `needle`; false after `limit`.
  bool wait_for_text(std::uint32_t id, std::string_view needle,
                     std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

 private:
  FakeSessionServer& server_;
  Viewer viewer_;
  std::map<std::uint32_t, std::uint64_t> typed_;
};

// Opens shell `id` on the first stream and gives it a size, as a viewer's browser does.
void open_shell(FakeSessionServer& server, std::uint32_t id);

// Sends `text` as the viewer's input to shell `id` at `offset`, sealed as the browser does.
void send_input(FakeSessionServer& server, const Viewer& viewer, std::uint32_t id,
                std::uint64_t offset, std::string_view text);

// Everything shell `id` wrote so far on every stream, opened with the viewer's key, each offset
// once.
std::string shell_text(FakeSessionServer& server, const Viewer& viewer, std::uint32_t id);

// Waits until shell_text holds `needle`; false after `limit`.
bool wait_for_shell_text(FakeSessionServer& server, const Viewer& viewer, std::uint32_t id,
                         std::string_view needle,
                         std::chrono::milliseconds limit = std::chrono::seconds(30));

// The "name=value" lines of a shell's text (a line's "\r" dropped); a later line of a name
// replaces an earlier one.
std::map<std::string, std::string> values_of(const std::string& text);

}  // namespace velto::testing
