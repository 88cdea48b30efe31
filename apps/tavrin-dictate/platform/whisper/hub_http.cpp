/*
 * Runs single HTTP requests through libcurl, each on a fresh handle, and reports the outcome with
 * the file headers found along the redirects. GET and HEAD share one function, which hands curl
 * two callbacks that work on a Transfer on its stack: one files header lines under the answer they
 * belong to, the other passes body blocks to the caller's sink. Headers of an answer arrive before
 * its body, so the hub headers can be worked out when the first block comes, or after the transfer
 * if none did.
 */
#include "platform/whisper/hub_http.hpp"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace tavrin::platform::whisper {

namespace {

// More than this of an error page is not worth reading.
constexpr size_t kErrorBodyLimit = 1 << 20;

// curl's global setup must be complete before a handle is made; call_once makes threads that
// arrive together wait for the one running it.
void initialiseOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Header lines reach the callback with their line ending still on, so CR and LF are cut from the
// back as well as blanks.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
  while (!text.empty() &&
         (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

// W/"abc" and "abc" both give abc. Quotes go only as a pair; a value with a single one keeps it.
std::string unquotedEtag(std::string_view value) {
  if (value.substr(0, 2) == "W/")
    value.remove_prefix(2);
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
    value = value.substr(1, value.size() - 2);
  return std::string(value);
}

// The whole text must be digits that fit 64 bits: "12" gives 12, while "12a", "-1", an empty text
// or an overflow gives none, so a bad length reads as unknown, not as 0.
std::optional<uint64_t> number(const std::string& text) {
  uint64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end || text.empty())
    return std::nullopt;
  return value;
}

// One answer of the redirect chain. A header repeated within it keeps its last value.
struct Answer {
  long status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  const std::string* find(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? nullptr : &it->second;
  }
};

// State shared by the two callbacks during one transfer. The sink is borrowed from the caller of
// request(), and hub is filled once, at the first body block.
struct Transfer {
  const BodySink* sink = nullptr;
  std::vector<Answer> answers;
  bool started = false;
  bool deliver = false;
  size_t dropped = 0;
  HubFileHeaders hub;
  std::string sinkReason;
  bool stoppedBySink = false;
};

// With a 302 carrying X-Linked-Etag "abc" and X-Linked-Size 10, then a 200 with its own ETag, the
// result is abc and 10. The commit is searched separately, since the answer that names it need not
// be the one that gives the etag.
HubFileHeaders hubHeaders(const std::vector<Answer>& answers) {
  HubFileHeaders out;
  for (const Answer& answer : answers) {
    if (const std::string* commit = answer.find("x-repo-commit"); commit && out.commit.empty())
      out.commit = *commit;
  }
  for (const Answer& answer : answers) {
    const bool redirect = answer.status >= 300 && answer.status < 400;
    if (const std::string* linked = answer.find("x-linked-etag")) {
      out.etag = unquotedEtag(*linked);
      // Content-Length is no substitute here: on a redirect it measures the redirect's own body,
      // so the size stays unset.
      if (const std::string* size = answer.find("x-linked-size"))
        out.size = number(*size);
      return out;
    }
    if (!redirect) {
      if (const std::string* etag = answer.find("etag"))
        out.etag = unquotedEtag(*etag);
      if (const std::string* size = answer.find("content-length"))
        out.size = number(*size);
      return out;
    }
  }
  return out;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t length = size * count;
  const std::string_view line = trim(std::string_view(data, length));
  // A status line opens a new answer, which keeps the headers of each hop apart. "HTTP/2 302"
  // gives 302; a code that does not parse leaves 0.
  if (line.substr(0, 5) == "HTTP/") {
    Answer answer;
    const size_t space = line.find(' ');
    if (space != std::string_view::npos) {
      const std::string_view code = line.substr(space + 1, 3);
      std::from_chars(code.data(), code.data() + code.size(), answer.status);
    }
    transfer->answers.push_back(std::move(answer));
    return length;
  }
  const size_t colon = line.find(':');
  if (colon != std::string_view::npos && !transfer->answers.empty()) {
    transfer->answers.back().headers[lower(trim(line.substr(0, colon)))] =
        std::string(trim(line.substr(colon + 1)));
  }
  return length;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t length = size * count;
  if (!transfer->started) {
    transfer->started = true;
    transfer->hub = hubHeaders(transfer->answers);
    // curl does not pass on the bodies of redirects it follows, so this block belongs to the last
    // answer, and its status decides for the rest of the body.
    transfer->deliver = !transfer->answers.empty() && transfer->answers.back().status == 200;
  }
  if (!transfer->deliver) {
    transfer->dropped += length;
    // Returning a count other than length makes curl abort. Here that surfaces as curl's own write
    // error, with stoppedBySink still false.
    return transfer->dropped > kErrorBodyLimit ? 0 : length;
  }
  if (!(*transfer->sink)(transfer->hub, std::string_view(data, length), &transfer->sinkReason)) {
    transfer->stoppedBySink = true;
    return 0;
  }
  return length;
}

// Our sockets never leak into a program started meanwhile.
curl_socket_t openSocket(void*, curlsocktype, curl_sockaddr* address) {
  // The flag is given at creation because setting it afterwards would leave a gap in which another
  // thread could fork and exec.
  return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

HttpResult request(const std::string& url, const HttpLimits& limits, const BodySink& sink,
                   bool headOnly) {
  initialiseOnce();
  HttpResult result;
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) {
    result.failure = "cannot start an HTTP transfer";
    return result;
  }
  Transfer transfer;
  transfer.sink = &sink;
  char message[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, message);
  // Keeps curl from using signals for its timeouts, which would affect the whole process and its
  // other threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 8L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, limits.connectSeconds);
  // Less than one byte a second for stallSeconds: a dead peer or network.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, limits.stallSeconds);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "tavrin-dictate/0.1");
  if (headOnly)
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, openSocket);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  const CURLcode code = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  result.status = status;
  // Status and headers are filled in before the failure checks, so a failed result still carries
  // what had arrived.
  result.headers = transfer.started ? transfer.hub : hubHeaders(transfer.answers);
  // Checked before the curl code, because a stop by the sink also comes back as a write error and
  // would hide the sink's reason.
  if (transfer.stoppedBySink) {
    result.stoppedBySink = true;
    result.failure = transfer.sinkReason;
    return result;
  }
  if (code != CURLE_OK) {
    result.failure = message[0] != '\0' ? message : curl_easy_strerror(code);
    return result;
  }
  // An empty body of a 200 answer never reached the sink.
  if (!headOnly && !transfer.started && status == 200) {
    std::string reason;
    // Called once with an empty block, so that the sink sees the headers of an empty file and can
    // still refuse it.
    if (!sink(result.headers, {}, &reason)) {
      result.stoppedBySink = true;
      result.failure = reason;
    }
  }
  return result;
}

}  // namespace

HttpResult httpGet(const std::string& url, const HttpLimits& limits, const BodySink& sink) {
  return request(url, limits, sink, false);
}

HttpResult httpHead(const std::string& url, const HttpLimits& limits) {
  // The empty sink is not called: curl fetches no body, and the empty-body call above is skipped
  // for HEAD.
  return request(url, limits, {}, true);
}

// An answer other than 200 leaves the body empty without a failure, so callers must look at the
// status too.
HttpResult httpGetText(const std::string& url, const HttpLimits& limits, size_t limit,
                       std::string* body) {
  body->clear();
  return httpGet(url, limits,
                 [body, limit](const HubFileHeaders&, std::string_view data, std::string* reason) {
                   // The body never outgrows limit, so the subtraction cannot wrap. With limit 10
                   // and 8 bytes held, a block of 3 exceeds the 2 left and stops the transfer; the
                   // 8 stay in the body.
                   if (data.size() > limit - body->size()) {
                     *reason = "the answer is longer than " + std::to_string(limit) + " bytes";
                     return false;
                   }
                   body->append(data);
                   return true;
                 });
}

std::string urlComponent(std::string_view text) {
  static const char* const kHex = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that bytes from 0x80 up give a valid index into kHex. "/" is 0x2F and becomes
  // %2F.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace tavrin::platform::whisper
