#pragma once
// `velto login` and `velto logout`: storing an API key given on the command line, or getting
// one through the device flow of auth/login; removing the stored record. The progress lines
// are printed here, so auth/ stays free of output.
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "auth/login.hpp"

namespace velto::commands {

// Stores `token` as the API key for `server` (no request made), or runs the device flow
// against `server` (used verbatim) and stores the key it yields; the device id and token of a
// stored record are kept. Blocks until the login completes; progress goes to `out`. Throws
// velto::Error when the stored record cannot be read, the flow cannot start, the server ends
// it (expired or denied) or the record cannot be saved. Failed polls are retried.
void run_login(std::string_view server, const std::optional<std::string>& token, std::ostream& out,
               const auth::LoginTimings& timings = {});

// Removes the stored record, if there is one, without reading it.
void run_logout(std::ostream& out);

}  // namespace velto::commands
