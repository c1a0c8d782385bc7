#pragma once
// SHA-256 over data that arrives in pieces (a download streamed to disk), so the digest is
// known without ever holding the whole input.
#include <memory>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace velto::crypto {

class Sha256 {
 public:
  Sha256();  // throws velto::Error when the digest cannot be set up
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(std::string_view data);
  // The digest of everything given so far as 64 lowercase hex digits; ends the hashing.
  std::string hex_digest();

 private:
  struct Free {
    void operator()(evp_md_ctx_st* ctx) const;
  };
  std::unique_ptr<evp_md_ctx_st, Free> ctx_;
};

// The digest of `data` as 64 lowercase hex digits.
std::string sha256_hex(std::string_view data);

}  // namespace velto::crypto
