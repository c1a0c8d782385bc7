#include "viewer_driver.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>

namespace velto::bench {

namespace pb = velto_core::proto;

namespace {

testing::FakeServerOptions taking(testing::FakeServerOptions server,
                                  testing::UpdateSink on_update) {
  server.on_update = std::move(on_update);
  return server;
}

}  // namespace

ViewerDriver::ViewerDriver(std::string program, const std::string& name, OnUpdate on_update,
                           testing::FakeServerOptions server)
    : program_(std::move(program)),
      on_update_(std::move(on_update)),
      server_(taking(std::move(server),
                     [this](std::size_t, const pb::ClientUpdate& update,
                            std::chrono::steady_clock::time_point at) { take(update, at); })) {
  pb::OpenResponse open;
  open.set_name(name);
  open.set_token("token");
  open.set_url("http://127.0.0.1/s/" + name);
  server_.set_open_response(open);
}

void ViewerDriver::set_link(const std::string& link) {
  {
    std::lock_guard lock(mu_);
    viewer_.emplace(link);
  }
  linked_.notify_all();
}

void ViewerDriver::send(pb::ServerUpdate update) {
  const std::size_t streams = server_.stream_count();
  // A server keeps what it has for a session whose stream is gone until the next one opens.
  if (streams == 0 || server_.stream(streams - 1).ended) {
    server_.send_to_next_stream(std::move(update));
  } else {
    server_.send(streams - 1, std::move(update));
  }
}

void ViewerDriver::type(std::uint32_t id, std::string_view text) {
  pb::ServerUpdate update;
  std::uint64_t offset;
  {
    std::lock_guard lock(mu_);
    offset = input_offset_;
    input_offset_ += text.size();
  }
  auto* in = update.mutable_terminal_input();
  in->set_id(id);
  in->set_offset(offset);
  in->set_data(viewer_->seal_input(offset, text));
  send(update);
}

void ViewerDriver::take(const pb::ClientUpdate& update, std::chrono::steady_clock::time_point at) {
  try {
    std::string plain;
    if (update.has_terminal_output()) {
      {
        std::unique_lock lock(mu_);
        linked_.wait(lock, [&] { return viewer_.has_value(); });
      }
      const auto& out = update.terminal_output();
      plain = viewer_->open_output(out.id(), out.offset(), out.data());
    }
    on_update_(update, plain, at);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", program_.c_str(), e.what());
    std::abort();
  }
}

}  // namespace velto::bench
