// Plain HTTP GETs for the queue list and the printer description, with
// libcurl: a 30-second time-out, no cache, redirects only to HTTP, and a
// bound on the body so that no server can fill the client's memory.
#pragma once

#include <cstddef>
#include <string>

inline constexpr long kFetchTimeoutSeconds = 30;

// Fetches `url` into `body`; false with a description in `why` when the
// transfer fails, the server answers an error status or the body would
// pass `limit` bytes.
bool FetchHTTP(const std::string& url, std::size_t limit, std::string* body, std::string* why);

// Stops a running fetch (from a signal handler).
void CancelFetches();
