// Output throughput of a flooding shell through the shell task into a counting sink, against
// the bare pseudo-terminal read rate of the same command in the same run.
//
// Counters: raw_MBps (bare reads of the pseudo-terminal), task_MBps (shell task, sealed chunks
// taken from the outgoing channel), ratio = task / raw (target >= 0.9), and cpu_s_per_100MB,
// the process's CPU time per 100 MB through the task (target <= 0.15).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "crypto/encrypt.hpp"
#include "rt/runtime.hpp"
#include "runner/shell_task.hpp"
#include "terminal/unix.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using velto::encrypt::Encrypt;

constexpr std::size_t flood_bytes = 16 * 1000 * 1000;
// `yes` writes "y\n"; the terminal makes it "y\r\n", so 1.5 times the bytes arrive.
const std::string flood_command =
    "stty -echo; yes | head -c " + std::to_string(flood_bytes) + "; exit\r";

const Encrypt& session_key() {
  static const Encrypt key = Encrypt::create("Ab3dEf6hIj9kLm");
  return key;
}

// A home for the shells, so no start-up file of the real user runs.
const fs::path& bench_home() {
  static const fs::path home = [] {
    std::string pattern = (fs::temp_directory_path() / "velto-bench-XXXXXX").string();
    return fs::path(::mkdtemp(pattern.data()));
  }();
  return home;
}

velto::terminal::unix::EnvOverlay bench_env() { return {{"HOME", bench_home().string()}}; }

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Run {
  std::size_t bytes = 0;
  double seconds = 0;  // from the first byte to the end of output
  double cpu = 0;
};

// The bare rate: one coroutine reading the pseudo-terminal until its output ends.
Run raw_pty_run() {
  asio::io_context io;
  auto terminal =
      velto::terminal::unix::Terminal::spawn(io.get_executor(), "/bin/sh", {}, bench_env());
  Run run;
  Clock::time_point first{};
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await terminal.write_all(asio::buffer(flood_command));
        std::array<char, velto::runner::read_size> buffer;
        while (std::size_t n = co_await terminal.read(asio::buffer(buffer))) {
          if (run.bytes == 0) first = Clock::now();
          run.bytes += n;
        }
      },
      asio::detached);
  io.run();
  run.seconds = std::chrono::duration<double>(Clock::now() - first).count();
  return run;
}

// The same command through the shell task on the runtime, into a sink that counts the text
// of every chunk.
Run task_run(velto::rt::Runtime& runtime) {
  using velto_core::proto::ClientUpdate;
  auto [input_tx, input_rx] = velto::runner::make_shell_input_channel();
  auto [output_tx, output_rx] = velto::rt::make_channel<ClientUpdate>(64);
  auto task =
      asio::co_spawn(runtime.executor(),
                     velto::runner::shell_task(std::move(input_rx), std::move(output_tx),
                                               session_key(), 1, "/bin/sh", std::nullopt, false,
                                               velto::runner::SandboxMode::Isolated, {},
                                               std::nullopt, "token", std::nullopt, bench_env()),
                     asio::use_future);
  Run run;
  Clock::time_point first{};
  double cpu_start = 0;
  runtime.block_on([](auto& tx, auto& rx, Run& run, Clock::time_point& first,
                      double& cpu_start) -> asio::awaitable<void> {
    auto resize = tx.send(velto::runner::ShellResize{24, 80});
    co_await std::move(resize);
    auto command = tx.send(velto::runner::ShellData{
        std::vector<std::uint8_t>(flood_command.begin(), flood_command.end())});
    co_await std::move(command);
    while (auto update = co_await rx.recv()) {
      if (run.bytes == 0) {
        first = Clock::now();
        cpu_start = cpu_seconds();
      }
      run.bytes += update->terminal_output().data().size() - velto::encrypt::tag_size;
    }
  }(input_tx, output_rx, run, first, cpu_start));
  run.seconds = std::chrono::duration<double>(Clock::now() - first).count();
  run.cpu = cpu_seconds() - cpu_start;
  task.get();
  return run;
}

void BM_ShellOutputVsRawPty(benchmark::State& state) {
  velto::rt::Runtime runtime;
  double raw_bytes = 0, raw_seconds = 0, task_bytes = 0, task_seconds = 0, task_cpu = 0;
  for (auto _ : state) {
    const Run raw = raw_pty_run();
    const Run task = task_run(runtime);
    raw_bytes += static_cast<double>(raw.bytes);
    raw_seconds += raw.seconds;
    task_bytes += static_cast<double>(task.bytes);
    task_seconds += task.seconds;
    task_cpu += task.cpu;
    state.SetIterationTime(task.seconds);
  }
  const double raw_rate = raw_bytes / raw_seconds / 1e6;
  const double task_rate = task_bytes / task_seconds / 1e6;
  state.counters["raw_MBps"] = raw_rate;
  state.counters["task_MBps"] = task_rate;
  state.counters["ratio"] = task_rate / raw_rate;
  state.counters["cpu_s_per_100MB"] = task_cpu / (task_bytes / 100e6);
  state.SetBytesProcessed(static_cast<std::int64_t>(task_bytes));
}
BENCHMARK(BM_ShellOutputVsRawPty)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
