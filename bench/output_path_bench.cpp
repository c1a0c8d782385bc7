// The per-chunk steps of shell output between a pseudo-terminal read and the wire: decoding
// and chunking, a whole chunk (decode, cut, seal, message), and the protobuf encoding of the
// largest TerminalOutput. Each beside a plain memcpy of the same bytes as its baseline.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "crypto/encrypt.hpp"
#include "runner/detail/output_buffer.hpp"
#include "runner/detail/utf8_stream.hpp"
#include "runner/shell_task.hpp"
#include "sandbox/denial.hpp"
#include "sandbox/report_filter.hpp"
#include "velto_core/proto.hpp"

namespace {

using velto::encrypt::Encrypt;
using velto::runner::OutputBuffer;
using velto::runner::OutputChunk;
using velto::runner::Utf8StreamDecoder;

const Encrypt& keys() {
  static const Encrypt k = Encrypt::create("Ab3dEf6hIj9kLm");
  return k;
}

// Terminal text with some multi-byte characters, so chunk ends meet character boundaries.
std::string text(std::size_t n) {
  const std::string pattern =
      "total 48 drwxr-xr-x 2 user staff \xc3\xa9t\xc3\xa9 \xe2\x94\x80\xe2\x94\x80 ok\r\n";
  std::string s;
  while (s.size() < n) s += pattern;
  s.resize(n);
  return s;
}

// Baseline: copying the bytes once.
void BM_Memcpy(benchmark::State& state) {
  const std::string in = text(static_cast<std::size_t>(state.range(0)));
  std::vector<char> out(in.size());
  for (auto _ : state) {
    std::memcpy(out.data(), in.data(), in.size());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Memcpy)->Arg(velto::runner::read_size)->Arg(65536);

// Decodes one read's worth into `buffer` and hands each chunk it cuts to `take` before
// counting it as sent.
template <class Take>
void decode_and_chunk(const std::string& in, Utf8StreamDecoder& decoder, OutputBuffer& buffer,
                      Take take) {
  decoder.decode(in, false, [&](std::string_view t) { buffer.append(t); });
  while (auto chunk = buffer.next_chunk()) {
    take(*chunk);
    buffer.chunk_sent(*chunk);
  }
}

void BM_DecodeAndChunk(benchmark::State& state) {
  const std::string in = text(velto::runner::read_size);
  Utf8StreamDecoder decoder;
  OutputBuffer buffer;
  for (auto _ : state) {
    decode_and_chunk(in, decoder, buffer,
                     [](const OutputChunk& chunk) { benchmark::DoNotOptimize(chunk.text.data()); });
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(in.size()));
}
BENCHMARK(BM_DecodeAndChunk);

// Everything the shell task does for one read: decode, cut, seal, build the message.
void BM_ChunkToMessage(benchmark::State& state) {
  const std::string in = text(velto::runner::read_size);
  Utf8StreamDecoder decoder;
  OutputBuffer buffer;
  for (auto _ : state) {
    decode_and_chunk(in, decoder, buffer, [](const OutputChunk& chunk) {
      auto update = velto::runner::output_message(keys(), 1, chunk);
      benchmark::DoNotOptimize(update);
    });
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(in.size()));
}
BENCHMARK(BM_ChunkToMessage);

// What a sandboxed shell's read costs on top, on coloured listing text that holds neither a
// forged report nor a refusal (the common case): removing forged denial reports in place
// (the copy into the room is part of the figure) and looking for refusals.
std::string listing_read() {
  const std::string pattern =
      "drwxr-xr-x 2 user staff \x1b[01;34mdir\x1b[0m \xc3\xa9t\xc3\xa9 \xe2\x94\x80 ok\r\n";
  std::string in;
  while (in.size() < velto::runner::read_size) in += pattern;
  in.resize(velto::runner::read_size - 10);  // ends inside a line, as reads do
  return in;
}

void BM_SandboxedReadFilter(benchmark::State& state) {
  const std::string in = listing_read();
  velto::sandbox::ReportFilter filter;
  std::string room(in.size() + velto::sandbox::ReportFilter::max_held, '\0');
  for (auto _ : state) {
    filter.copy_held(room.data());
    std::copy(in.begin(), in.end(), room.begin() + static_cast<std::ptrdiff_t>(filter.held()));
    benchmark::DoNotOptimize(filter.filter({room.data(), filter.held() + in.size()}));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(in.size()));
}
BENCHMARK(BM_SandboxedReadFilter);

void BM_SandboxedReadDenials(benchmark::State& state) {
  const std::string in = listing_read();
  velto::sandbox::DenialDetector detector(1, "token");
  detector.feed("$ ls\r\n");  // the shell has started
  for (auto _ : state) benchmark::DoNotOptimize(detector.feed(in));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(in.size()));
}
BENCHMARK(BM_SandboxedReadDenials);

// Protobuf encoding of the largest chunk's message, as gRPC serialises it.
void BM_EncodeTerminalOutput(benchmark::State& state) {
  velto_core::proto::ClientUpdate update;
  auto* out = update.mutable_terminal_output();
  out->set_id(1);
  out->set_offset(1234567);
  out->set_data(text(static_cast<std::size_t>(state.range(0)) + velto::encrypt::tag_size));
  std::string wire;
  for (auto _ : state) {
    update.SerializeToString(&wire);
    benchmark::DoNotOptimize(wire.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_EncodeTerminalOutput)->Arg(velto::runner::read_size)->Arg(65536);

}  // namespace
