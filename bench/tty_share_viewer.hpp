#pragma once
// A viewer of tty-share, the Go terminal-sharing program the session benchmark measures velto
// against: a websocket client of a tty-share serving on 127.0.0.1, with the same two calls as
// the benchmark's bare pseudo-terminal (type, read until a marker), so both floods are measured
// by one piece of code.
//
// What tty-share's websocket carries (seen on the wire, version 2.4): text frames
// {"Type": <kind>, "Data": base64(<JSON>)}; for the kind "Write" the inner JSON is
// {"Data": base64(<terminal bytes>), "Size": <count>}, output from the server and input from a
// viewer alike. Other kinds (the window size) carry no output and are skipped.
//
// Blocking calls on the caller's thread; every wait on tty-share is bounded.
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "marker_search.hpp"
#include "util/base64.hpp"

namespace velto::bench {

class TtyShareViewer {
 public:
  // Connects to the tty-share listening on 127.0.0.1:`port`, waiting up to `start` for it to
  // listen. Throws std::runtime_error "connecting to tty-share at 127.0.0.1:<port>: <cause>".
  explicit TtyShareViewer(unsigned short port, std::chrono::milliseconds start) {
    namespace beast = boost::beast;
    const boost::asio::ip::tcp::endpoint at(boost::asio::ip::make_address("127.0.0.1"), port);
    const auto deadline = std::chrono::steady_clock::now() + start;
    beast::error_code ec;
    for (;;) {
      auto& tcp = beast::get_lowest_layer(ws_);
      tcp.expires_after(std::chrono::seconds(1));
      ec = run([&](auto done) { tcp.async_connect(at, done); });
      if (!ec || std::chrono::steady_clock::now() > deadline) break;
      tcp.close();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!ec) {
      beast::get_lowest_layer(ws_).expires_never();
      ws_.set_option(
          beast::websocket::stream_base::timeout{.handshake_timeout = std::chrono::seconds(10),
                                                 .idle_timeout = std::chrono::seconds(30),
                                                 .keep_alive_pings = false});
      ws_.read_message_max(max_message);
      // The path tty-share names for its terminal in the Ttyshare-Tty-Wspath header.
      ec = run([&](auto done) {
        ws_.async_handshake("127.0.0.1:" + std::to_string(port), "/s/local/ws", done);
      });
    }
    if (ec) {
      throw std::runtime_error("connecting to tty-share at 127.0.0.1:" + std::to_string(port) +
                               ": " + ec.message());
    }
    ws_.text(true);
  }

  // Sends `text` as terminal input. Throws std::runtime_error "writing to tty-share: <cause>".
  void write_all(std::string_view text) {
    const nlohmann::json inner{{"Data", util::base64_encode(text)}, {"Size", text.size()}};
    const nlohmann::json outer{{"Type", "Write"}, {"Data", util::base64_encode(inner.dump())}};
    const std::string message = outer.dump();
    if (const auto ec =
            run([&](auto done) { ws_.async_write(boost::asio::buffer(message), done); })) {
      throw std::runtime_error("writing to tty-share: " + ec.message());
    }
  }

  // Reads terminal output until `marker` arrived; calls on_bytes(n) for every piece of output.
  // Throws std::runtime_error "reading from tty-share before <marker>: <cause>" (also when it
  // stays silent for 30 s).
  void read_until(const std::string& marker,
                  const std::function<void(std::size_t)>& on_bytes = nullptr) {
    MarkerSearch search(marker);
    for (;;) {
      buffer_.clear();
      if (const auto ec = run([&](auto done) { ws_.async_read(buffer_, done); })) {
        throw std::runtime_error("reading from tty-share before " + marker + ": " + ec.message());
      }
      const std::string output =
          output_of({static_cast<const char*>(buffer_.data().data()), buffer_.data().size()});
      if (output.empty()) continue;
      if (on_bytes) on_bytes(output.size());
      if (search.feed(output)) return;
    }
  }

 private:
  static constexpr std::size_t max_message = 16 << 20;

  // The terminal output a message carries; empty for the kinds that carry none. Throws
  // std::runtime_error "tty-share sent a malformed message" for a Write it cannot open.
  static std::string output_of(std::string_view message) {
    if (string_field(message, "Type") != "Write") return {};
    try {
      const std::string inner = util::base64_decode(string_field(message, "Data"));
      return util::base64_decode(string_field(inner, "Data"));
    } catch (const std::exception&) {
      throw std::runtime_error("tty-share sent a malformed message");
    }
  }

  // The string field `name` of a flat JSON object whose strings hold no escapes (tty-share's
  // hold a kind or base64), or empty. Found by its quoted name rather than parsed: a general
  // JSON parser spends more CPU per flood than the base64 inside, on cores that the measured
  // tty-share needs.
  static std::string_view string_field(std::string_view object, std::string_view name) {
    const std::string key = "\"" + std::string(name) + "\":\"";
    const auto at = object.find(key);
    if (at == std::string_view::npos) return {};
    const auto start = at + key.size();
    const auto end = object.find('"', start);
    if (end == std::string_view::npos) return {};
    return object.substr(start, end - start);
  }

  // Starts one asynchronous operation with a completion handler and runs the context until it
  // is done (not until the context runs dry: the websocket's idle timer stays armed); returns
  // its error.
  template <class Start>
  boost::beast::error_code run(Start start) {
    boost::beast::error_code result;
    bool finished = false;
    start([&](boost::beast::error_code ec, auto&&...) {
      result = ec;
      finished = true;
    });
    ctx_.restart();
    while (!finished) ctx_.run_one();
    return result;
  }

  boost::asio::io_context ctx_;
  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_{ctx_};
  boost::beast::flat_buffer buffer_;
};

}  // namespace velto::bench
