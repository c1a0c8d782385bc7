// The heads of a tunnelled exchange: what may reach the local server, and what comes back.
#include "tunnel/detail/http_head.hpp"

#include <gtest/gtest.h>

#include <map>

#include "support/error_of.hpp"

namespace velto::tunnel {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Builds a request with the fixed id 7 and port 3000. The headers go into a keyed map field, so a
// name repeated in `headers` with identical spelling keeps only its last value.
pb::TunnelRequest request(std::string method, std::string uri, const Headers& headers = {},
                          std::string body = {}) {
  pb::TunnelRequest r;
  r.set_request_id(7);
  r.set_port(3000);
  r.set_method(std::move(method));
  r.set_uri(std::move(uri));
  for (const auto& [name, value] : headers) (*r.mutable_headers())[name] = value;
  r.set_body(std::move(body));
  return r;
}

// From these cases: a target that begins with '?' gets "/" put in front. Characters outside the
// accepted set become upper-case percent escapes, and a multi-byte UTF-8 character is escaped byte
// by byte, so é becomes %C3%A9. Anything from '#' on is dropped.
TEST(TunnelRequestHead, TargetsAreOriginFormWithTheQueryKept) {
  struct Case {
    const char* uri;
    const char* target;
  };
  for (const Case& c : {
           Case{"/", "/"},
           Case{"/app/x?y=1&z=%20", "/app/x?y=1&z=%20"},
           Case{"?q=1", "/?q=1"},
           Case{"//evil.example/x", "//evil.example/x"},  // a path on 127.0.0.1 all the same
           Case{"/a b\"<>`", "/a%20b%22%3C%3E%60"},
           Case{"/caf\xC3\xA9", "/caf%C3%A9"},
           Case{"/page#section", "/page"},
       }) {
    SCOPED_TRACE(c.uri);
    // Only the target of the returned head is checked here; the port argument 3000 matches the one
    // the builder sets.
    EXPECT_EQ(request_head(request("GET", c.uri), 3000).target, c.target);
  }
}

// From the cases, a target is accepted only when it begins with '/' or '?'. Each error names the
// offending field. Control bytes in it are printed escaped (CR LF as \r\n, NUL as \x00), so the
// message itself cannot carry a line break.
TEST(TunnelRequestHead, RefusesWhatCouldLeaveTheRequestLineOrTheHost) {
  struct Case {
    pb::TunnelRequest request;
    const char* error;
  };
  const std::vector<Case> cases = {
      {request("GET", "@evil.example/x"), "invalid request target: @evil.example/x"},
      {request("GET", "http://evil.example/"), "invalid request target: http://evil.example/"},
      {request("GET", "bare"), "invalid request target: bare"},
      {request("GET", ""), "invalid request target: "},
      {request("GET", "/x HTTP/1.1\r\nHost: evil"),
       "invalid request target: /x HTTP/1.1\\r\\nHost: evil"},
      {request("GET", std::string("/x\0y", 4)), "invalid request target: /x\\x00y"},
      {request("", "/"), "invalid HTTP method: "},
      {request("GE T", "/"), "invalid HTTP method: GE T"},
      {request("GET\r\n", "/"), "invalid HTTP method: GET\\r\\n"},
      {request("GET", "/", {{"X-Evil", "a\r\nX-Injected: 1"}}), "invalid header value for X-Evil"},
      {request("GET", "/", {{"X-Nul", std::string("a\0b", 3)}}), "invalid header value for X-Nul"},
      {request("GET", "/", {{"X-Lf", "a\nb"}}), "invalid header value for X-Lf"},
      {request("GET", "/", {{"X Bad", "1"}}), "invalid header name: X Bad"},
      {request("GET", "/", {{"X-Bad:", "1"}}), "invalid header name: X-Bad:"},
      {request("GET", "/", {{"", "1"}}), "invalid header name: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // The call's result is discarded; only the message that error_of reports for the call is
    // compared.
    EXPECT_EQ(testing::error_of([&] { request_head(c.request, 3000); }), c.error);
  }
}

TEST(TunnelRequestHead, MethodsAreTokensKeptAsWritten) {
  // The method must be a token with no spaces or control bytes, but its case and any hyphen pass
  // through untouched: "get" stays "get".
  for (const char* method : {"GET", "get", "PROPFIND", "M-SEARCH", "PATCH"}) {
    SCOPED_TRACE(method);
    EXPECT_EQ(request_head(request(method, "/"), 3000).method, method);
  }
}

TEST(TunnelRequestHead, HeadersGoOnExceptTheOnesTheConnectionOwns) {
  struct Case {
    const char* name;
    Headers in;
    std::string body;
    Headers out;
  };
  const std::vector<Case> cases = {
      {"no headers, no body", {}, "", {{"host", "127.0.0.1:3000"}}},
      {"the viewer's host is replaced",
       {{"Host", "evil.example"}, {"HOST", "x"}},
       "",
       {{"host", "127.0.0.1:3000"}}},
      {"connection owned headers dropped in any case",
       {{"CONNECTION", "close"},
        {"Accept-Encoding", "gzip"},
        {"transfer-encoding", "chunked"},
        {"Upgrade-Insecure-Requests", "1"}},
       "",
       {{"host", "127.0.0.1:3000"}, {"Upgrade-Insecure-Requests", "1"}}},
      {"the length is the body's own",
       {{"Content-Length", "999"}},
       "abc",
       {{"host", "127.0.0.1:3000"}, {"content-length", "3"}}},
      {"a body brings its length",
       {},
       "abcd",
       {{"host", "127.0.0.1:3000"}, {"content-length", "4"}}},
      {"an empty body keeps a length the viewer sent",
       {{"content-length", "0"}},
       "",
       {{"host", "127.0.0.1:3000"}, {"content-length", "0"}}},
      {"values with tabs and any text pass",
       {{"X-T", "a\tb \xC3\xA9"}},
       "",
       {{"host", "127.0.0.1:3000"}, {"X-T", "a\tb \xC3\xA9"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The headers vector is compared in order, so host must come before content-length and
    // forwarded headers.
    EXPECT_EQ(request_head(request("POST", "/", c.in, c.body), 3000).headers, c.out);
  }
}

// The expected map shows the rules: names are lower-cased, and a later value for the same name
// replaces an earlier one (set-cookie ends as b=2). Content-Length, Transfer-Encoding and
// Content-Encoding are dropped. Values holding a control byte other than tab, or a byte above
// 0x7F, are dropped. An empty value is kept.
TEST(TunnelResponseHead, KeepsTheLastPrintableValueOfEachNameInLowerCase) {
  struct Line {
    const char* name;
    std::string value;
  };
  pb::TunnelResponseHead head;
  for (const Line& l : {
           Line{"Set-Cookie", "a=1"},
           Line{"set-cookie", "b=2"},
           Line{"Location", "/elsewhere"},
           Line{"Content-Length", "5"},
           Line{"Transfer-Encoding", "chunked"},
           Line{"Content-Encoding", "gzip"},
           Line{"X-High", "caf\xC3\xA9"},
           Line{"X-Ctl", "a\x01"},
           Line{"X-Tab", "a\tb"},
           Line{"X-Empty", ""},
       }) {
    add_response_header(head, l.name, l.value);
  }
  // Copying into std::map makes the comparison independent of the iteration order of the protobuf
  // map.
  const std::map<std::string, std::string> got(head.headers().begin(), head.headers().end());
  const std::map<std::string, std::string> want = {
      {"set-cookie", "b=2"}, {"location", "/elsewhere"}, {"x-tab", "a\tb"}, {"x-empty", ""}};
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace velto::tunnel
