// HTTP GET for the model hub, on libcurl: redirects followed, every wait
// bounded, and the hub's own file headers picked out of the redirect chain.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::platform::whisper {

struct HttpLimits {
  long connectSeconds = 30;  // to open each connection (TCP and TLS)
  long stallSeconds = 60;    // with no byte received at all, the transfer fails
};

// What the hub says of a file, from the first answer of the redirect chain
// that carries X-Linked-Etag (a file in LFS, answered by a redirect to its
// storage), else from the first answer that is no redirect.
struct HubFileHeaders {
  std::string etag;              // unquoted, without a weak marker
  std::optional<uint64_t> size;  // X-Linked-Size, else Content-Length
  std::string commit;            // X-Repo-Commit, from any answer
};

struct HttpResult {
  // Empty when an answer came; else why none did (no connection, timeout,
  // connection dropped), or the sink's reason for stopping.
  std::string failure;
  bool stoppedBySink = false;
  long status = 0;  // of the last answer
  HubFileHeaders headers;
};

// Calls `sink` with each block of the final answer's body once its status is
// 200; a false return stops the transfer (stoppedBySink, failure = the reason
// left in *sinkReason). The body of any other answer is dropped.
using BodySink = std::function<bool(const HubFileHeaders&, std::string_view, std::string*)>;
HttpResult httpGet(const std::string& url, const HttpLimits& limits, const BodySink& sink);

// HEAD: the status and headers alone.
HttpResult httpHead(const std::string& url, const HttpLimits& limits);

// The body of a 200 answer when it is at most `limit` bytes; a longer one
// fails the request.
HttpResult httpGetText(const std::string& url, const HttpLimits& limits, size_t limit,
                       std::string* body);

// Percent-encodes everything but unreserved characters, "/" included.
std::string urlComponent(std::string_view text);

}  // namespace tavrin::platform::whisper
