#pragma once
// A viewer for tests: derives the session keys from a link the way a browser does, seals
// terminal input and opens shell output.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/encrypt.hpp"

namespace velto::testing {

// "url#main[,extra]": the main passphrase and the extra (writer or admin) one.
struct LinkSecrets {
  std::string main;
  std::optional<std::string> extra;
};
LinkSecrets link_secrets(std::string_view link);

class Viewer {
 public:
  // Derives the main key from the link's passphrase after '#'.
  explicit Viewer(std::string_view link);

  const encrypt::Encrypt& key() const { return key_; }
  // Input for any shell is sealed for stream 2^33 at the offset the server gives it.
  std::string seal_input(std::uint64_t offset, std::string_view text) const;
  // Output of shell `id` opens with stream 2^32 + id at its offset; throws when it does not.
  std::string open_output(std::uint32_t id, std::uint64_t offset, std::string_view sealed) const;

 private:
  encrypt::Encrypt key_;
};

}  // namespace velto::testing
