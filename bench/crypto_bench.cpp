// Sealing and opening throughput per chunk size, and the cost of one key derivation.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <string>

#include "crypto/encrypt.hpp"

namespace {

using velto::encrypt::Encrypt;

const Encrypt& keys() {
  static const Encrypt k = Encrypt::create("Ab3dEf6hIj9kLm");
  return k;
}

std::string payload(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

void BM_Seal(benchmark::State& state) {
  const std::string text = payload(static_cast<std::size_t>(state.range(0)));
  std::uint64_t seq = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(keys().seal(velto::encrypt::output_stream_base + 1, seq, text));
    seq += text.size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Seal)->Arg(16)->Arg(4096)->Arg(65536);
// Each call has its own cipher context: check that threads do not contend.
BENCHMARK(BM_Seal)->Arg(4096)->Threads(4);

void BM_Open(benchmark::State& state) {
  const std::string sealed = keys().seal(velto::encrypt::input_stream, 7,
                                         payload(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) {
    benchmark::DoNotOptimize(keys().open(velto::encrypt::input_stream, 7, sealed));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Open)->Arg(16)->Arg(4096)->Arg(65536);

// The fixed per-call share of sealing: a fresh cipher context with the key set.
void BM_CipherContextPerCall(benchmark::State& state) {
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  const unsigned char key[32] = {1};
  const unsigned char iv[12] = {2};
  for (auto _ : state) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex2(ctx, cipher, key, iv, nullptr);
    EVP_CIPHER_CTX_free(ctx);
  }
  EVP_CIPHER_free(cipher);
}
BENCHMARK(BM_CipherContextPerCall);

// The HMAC-SHA256 part of every seal and open.
void BM_ChunkNonce(benchmark::State& state) {
  const auto secret = keys().auth_secret();
  std::uint64_t seq = 0;
  for (auto _ : state) benchmark::DoNotOptimize(velto::encrypt::chunk_nonce(secret, 5, seq++));
}
BENCHMARK(BM_ChunkNonce);

void BM_EncryptCreate(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Encrypt::create("Ab3dEf6hIj9kLm"));
}
BENCHMARK(BM_EncryptCreate)->Unit(benchmark::kMillisecond);

}  // namespace
