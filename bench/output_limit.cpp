// The plainest program that does a session's output job, measured beside velto by the session
// benchmark as the ceiling of this machine: one thread reads the terminal 4 KiB at a time,
// seals each read with the session's AEAD for its shell's output stream at the read's offset,
// and writes it as one frame to a loopback socket. No decoding, no chunking, no queue, no
// protocol: what velto does beyond this is what velto costs.
//
//   output_limit PASSPHRASE SHELL_ID
//
// The terminal (a pseudo-terminal's master side) is standard input, the socket standard output;
// it runs until the terminal ends. A frame is the sealed length (4 bytes, big-endian), the
// offset of its first byte (8 bytes, big-endian) and the sealed bytes. The passphrase is the
// benchmark's own throwaway key.
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "crypto/encrypt.hpp"

namespace {

void put_be(std::uint8_t* out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) {
    out[i] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
}

// Writes the header and the sealed bytes whole; false when the socket is gone.
bool write_frame(std::span<const std::uint8_t> header, const std::string& sealed) {
  std::array<iovec, 2> parts{
      iovec{const_cast<std::uint8_t*>(header.data()), header.size()},
      iovec{const_cast<char*>(sealed.data()), sealed.size()},
  };
  std::size_t first = 0;
  while (first < parts.size()) {
    const ssize_t n =
        ::writev(STDOUT_FILENO, &parts[first], static_cast<int>(parts.size() - first));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    auto left = static_cast<std::size_t>(n);
    while (first < parts.size() && left >= parts[first].iov_len) left -= parts[first++].iov_len;
    if (first < parts.size()) {
      parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + left;
      parts[first].iov_len -= left;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: output_limit PASSPHRASE SHELL_ID\n");
    return 2;
  }
  const auto cipher = velto::encrypt::Encrypt::create(argv[1]);
  const std::uint64_t stream =
      velto::encrypt::output_stream_base + std::strtoul(argv[2], nullptr, 10);
  std::array<std::uint8_t, 4096> bytes;
  std::array<std::uint8_t, 12> header;
  std::string sealed;  // reused: no allocation per read
  std::uint64_t offset = 0;
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;  // the terminal ended (EIO once the shell is gone)
    const auto count = static_cast<std::size_t>(n);
    cipher.seal_into(sealed, stream, offset, std::span(bytes.data(), count));
    put_be(header.data(), sealed.size(), 4);
    put_be(header.data() + 4, offset, 8);
    if (!write_frame(header, sealed)) return 1;
    offset += count;
  }
}
