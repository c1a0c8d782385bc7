#include "support/viewer.hpp"

#include <stdexcept>

namespace velto::testing {

LinkSecrets link_secrets(std::string_view link) {
  const auto hash = link.rfind('#');
  if (hash == std::string_view::npos) throw std::invalid_argument("link without '#'");
  const auto fragment = link.substr(hash + 1);
  const auto comma = fragment.find(',');
  LinkSecrets secrets{std::string(fragment.substr(0, comma)), std::nullopt};
  if (comma != std::string_view::npos) secrets.extra = std::string(fragment.substr(comma + 1));
  return secrets;
}

Viewer::Viewer(std::string_view link) : key_(encrypt::Encrypt::create(link_secrets(link).main)) {}

std::string Viewer::seal_input(std::uint64_t offset, std::string_view text) const {
  return key_.seal(encrypt::input_stream, offset, text);
}

std::string Viewer::open_output(std::uint32_t id, std::uint64_t offset,
                                std::string_view sealed) const {
  const auto plain = key_.open(encrypt::output_stream_base + id, offset, sealed);
  return std::string(plain.begin(), plain.end());
}

}  // namespace velto::testing
