// Output throughput of a flooding shell through the shell task into a counting sink, against
// the bare pseudo-terminal read rate of the same command in the same run: the part of the
// session's output path that has no transport in it.
//
// Two floods: "lines" (`yes`, short lines) and "stream" (one unbroken run of 'a').
// Counters: raw_MBps (one coroutine reading the pseudo-terminal), task_MBps (shell task,
// sealed chunks taken from the outgoing channel), ratio = task / raw, and CPU per 100 MB: the
// raw reader's thread (raw_cpu) and the task's process (cpu_s_per_100MB), with cpu_ratio the
// second over the first.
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

#include "cpu_time.hpp"
#include "crypto/encrypt.hpp"
#include "rt/runtime.hpp"
#include "runner/shell_task.hpp"
#include "terminal/unix.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using velto::bench::thread_cpu_seconds;
using velto::encrypt::Encrypt;

// `yes` writes "y\n"; the terminal makes it "y\r\n", so 1.5 times the bytes arrive.
const std::string lines_flood = "stty -echo; yes | head -c 16000000; exit\r";
const std::string stream_flood = "stty -echo; head -c 100000000 /dev/zero | tr '\\0' a; exit\r";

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

velto::terminal::EnvOverlay bench_env() { return {{"HOME", bench_home().string()}}; }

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

// The bare rate: one coroutine reading the pseudo-terminal until its output ends, on this
// thread.
Run raw_pty_run(const std::string& flood_command) {
  asio::io_context io;
  auto terminal = velto::terminal::Terminal::spawn(
      io.get_executor(), {.settings = {.shell = "/bin/sh"}, .session_env = bench_env()});
  Run run;
  Clock::time_point first{};
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await terminal.write_all(asio::buffer(flood_command));
        std::array<char, velto::runner::read_size> buffer;
        while (std::size_t n = co_await terminal.read(asio::buffer(buffer))) {
          if (run.bytes == 0) {
            first = Clock::now();
            run.cpu = thread_cpu_seconds();
          }
          run.bytes += n;
        }
      },
      asio::detached);
  io.run();
  run.seconds = std::chrono::duration<double>(Clock::now() - first).count();
  run.cpu = thread_cpu_seconds() - run.cpu;
  return run;
}

// The same command through the shell task on the runtime, into a sink that counts the text
// of every chunk.
Run task_run(velto::rt::Runtime& runtime, const std::string& flood_command) {
  using velto_core::proto::ClientUpdate;
  auto [input_tx, input_rx] = velto::runner::make_shell_input_channel();
  auto [output_tx, output_rx] = velto::rt::make_channel<ClientUpdate>(64);
  auto task = asio::co_spawn(
      runtime.executor(),
      velto::runner::shell_task({.settings = {.shell = "/bin/sh"},
                                 .shell_id = 1,
                                 .osc_auth = "token",
                                 .session_env = bench_env()},
                                std::move(input_rx), std::move(output_tx), session_key()),
      asio::use_future);
  Run run;
  Clock::time_point first{};
  double cpu_start = 0;
  runtime.block_on([](auto& tx, auto& rx, Run& run, Clock::time_point& first, double& cpu_start,
                      const std::string& flood_command) -> asio::awaitable<void> {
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
  }(input_tx, output_rx, run, first, cpu_start, flood_command));
  run.seconds = std::chrono::duration<double>(Clock::now() - first).count();
  run.cpu = cpu_seconds() - cpu_start;
  task.get();
  return run;
}

void BM_ShellOutputVsRawPty(benchmark::State& state, const std::string& flood_command) {
  velto::rt::Runtime runtime;
  double raw_bytes = 0, raw_seconds = 0, raw_cpu = 0, task_bytes = 0, task_seconds = 0,
         task_cpu = 0;
  for (auto _ : state) {
    const Run raw = raw_pty_run(flood_command);
    const Run task = task_run(runtime, flood_command);
    raw_bytes += static_cast<double>(raw.bytes);
    raw_seconds += raw.seconds;
    raw_cpu += raw.cpu;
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
  const double raw_cpu_rate = raw_cpu / (raw_bytes / 100e6);
  const double task_cpu_rate = task_cpu / (task_bytes / 100e6);
  state.counters["raw_cpu"] = raw_cpu_rate;
  state.counters["cpu_s_per_100MB"] = task_cpu_rate;
  state.counters["cpu_ratio"] = task_cpu_rate / raw_cpu_rate;
  state.SetBytesProcessed(static_cast<std::int64_t>(task_bytes));
}
BENCHMARK_CAPTURE(BM_ShellOutputVsRawPty, lines, lines_flood)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ShellOutputVsRawPty, stream, stream_flood)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace
