#include "server/http/client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include <poll.h>

#include <functional>
#include <memory>
#include <optional>

#include "server/http/prompt_ack.hpp"
#include "server/utils/command.hpp"
#include "server/utils/url.hpp"

namespace vorn::http {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr uint64_t kAnswerLimit = 1ull << 30;

// How long a connection kept after a GET waits for the next call before it is closed, and how
// many one thread keeps (one per server).
constexpr auto kKeptIdle = std::chrono::seconds(15);
constexpr size_t kKeptPerThread = 4;

struct KeptConnection {
  std::string server;  // host and port as the URL names them
  std::unique_ptr<beast::tcp_stream> stream;
  std::chrono::steady_clock::time_point idleSince;
};

// Each calling thread keeps one event loop for its calls, run until the call is over, and the
// connections its last GETs left open (declared after the loop, so closed before it ends).
struct CallerState {
  asio::io_context loop{1};
  std::vector<KeptConnection> kept;
};

CallerState& callerState() {
  thread_local CallerState state;
  return state;
}

// An idle kept connection has nothing to read: anything readable is the server's close (or
// bytes no request asked for), and the connection is of no further use.
bool stillOpen(beast::tcp_stream& stream) {
  pollfd p{stream.socket().native_handle(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

void closeStream(beast::tcp_stream& stream) {
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream.close();
}

// The kept connection to server if there is a usable one (taken out of the list), after the
// connections idle for too long are closed.
std::unique_ptr<beast::tcp_stream> takeKept(CallerState& state, const std::string& server) {
  const auto now = std::chrono::steady_clock::now();
  std::unique_ptr<beast::tcp_stream> found;
  for (auto it = state.kept.begin(); it != state.kept.end();) {
    if (now - it->idleSince > kKeptIdle || (it->server == server && (found || !stillOpen(*it->stream)))) {
      closeStream(*it->stream);
      it = state.kept.erase(it);
    } else if (it->server == server) {
      found = std::move(it->stream);
      it = state.kept.erase(it);
    } else {
      ++it;
    }
  }
  return found;
}

void keep(CallerState& state, const std::string& server, std::unique_ptr<beast::tcp_stream> stream) {
  if (state.kept.size() >= kKeptPerThread) {
    closeStream(*state.kept.front().stream);
    state.kept.erase(state.kept.begin());
  }
  state.kept.push_back(KeptConnection{server, std::move(stream), std::chrono::steady_clock::now()});
}

using AnswerParser = bhttp::response_parser<bhttp::string_body>;

// How every answer is read: a body of up to 1 GiB, none for HEAD.
void prepareAnswerParser(AnswerParser& parser, bool head) {
  parser.body_limit(kAnswerLimit);
  if (head) parser.skip(true);
}

// An interim answer (100 Continue and the like) is followed by the real one.
bool interim(const AnswerParser& parser) {
  unsigned status = parser.get().result_int();
  return status >= 100 && status < 200 && status != 101;
}

ClientResponse responseOf(AnswerParser& parser) {
  ClientResponse res;
  auto& answer = parser.get();
  res.Status = static_cast<long>(answer.result_int());
  for (const auto& f : answer) res.Headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  res.Body = std::move(answer.body());
  return res;
}

std::string timeoutText(std::chrono::milliseconds t) {
  return "timed out after " + std::to_string(t.count()) + " ms";
}

// Where a call goes, out of its URL.
struct CallTarget {
  std::string host;  // an IPv6 literal without its brackets
  std::string port;
  std::string target;     // path and query
  std::string hostField;  // the Host field: the URL's host and port as written
};

// A call's error: where names the method and the URL without its query.
Error callError(const std::string& where, const std::string& why, ErrorKind kind = ErrorKind::Other) {
  return Error(where + ": " + why, kind);
}

Result<CallTarget> callTarget(const std::string& rawURL, const std::string& where) {
  auto fail = [&where](const std::string& why) { return callError(where, why); };
  auto url = boost::urls::parse_absolute_uri(rawURL);
  if (!url) return fail("malformed URL");
  if (url->scheme() != "http") return fail("unsupported protocol scheme \"" + std::string(url->scheme()) + "\"");
  CallTarget t;
  t.host = url->host_address();
  if (t.host.empty()) return fail("no host in URL");
  t.port = url->has_port() ? std::string(url->port()) : "80";
  t.target = url->encoded_path().empty() ? "/" : std::string(url->encoded_path());
  if (url->has_query()) t.target += "?" + std::string(url->encoded_query());
  t.hostField = std::string(url->encoded_host_and_port());
  return t;
}

// A GET or HEAD may go over a connection an earlier call to the same server left open, and
// leaves its own open for the next; any other call has a connection of its own, closed after
// it, so that nothing the server may have taken on is ever sent twice.
bool keepable(const ClientRequest& req) { return req.Method == "GET" || req.Method == "HEAD"; }

bhttp::request<bhttp::string_body> requestFor(const ClientRequest& req, const CallTarget& t) {
  bhttp::request<bhttp::string_body> out;
  out.method_string(req.Method);
  out.target(t.target);
  out.version(11);
  out.set(bhttp::field::host, t.hostField);
  out.set(bhttp::field::accept, "*/*");
  for (const auto& [k, v] : req.Headers) {
    if (beast::iequals(k, "Host") || beast::iequals(k, "Accept")) {
      out.set(k, v);
    } else {
      out.insert(k, v);
    }
  }
  if (!keepable(req)) out.set(bhttp::field::connection, "close");
  if (!req.Body.empty() || req.Method == "POST" || req.Method == "PUT") {
    out.body() = req.Body;
    out.prepare_payload();
  }
  return out;
}

// One call's exchange on the calling thread's loop: connect (or reuse a kept connection),
// write the request, read the answer a piece at a time, all within the call's deadline.
class Exchange {
 public:
  Exchange(const ClientRequest& req, const CallTarget& t, const std::string& where)
      : req_(req),
        t_(t),
        where_(where),
        out_(requestFor(req, t)),
        total_(req.Timeout),
        connectTimeout_(req.ConnectTimeout.count() > 0 ? std::min(req.ConnectTimeout, total_) : total_),
        deadline_(std::chrono::steady_clock::now() + total_) {
    buffer_.reserve(64 * 1024);  // answers are read in pieces of the buffer's free room
  }

  // Runs the exchange over stream (a kept connection) or a fresh one; a look-up failure is
  // returned, any other outcome is left in result_ and timedOut_.
  std::optional<Error> run(std::unique_ptr<beast::tcp_stream> kept) {
    if (!kept) return connectAndCall();
    stream_ = std::move(kept);
    writeRequest();
    runLoop();
    // The server closed the kept connection before it took the request (it cannot have
    // answered, and a GET changes nothing): once more on a fresh connection.
    if (result_ && timedOut_.count() == 0 && !(parser_ && parser_->got_some())) {
      closeStream(*stream_);
      result_ = {};
      parser_.reset();
      buffer_.clear();
      return connectAndCall();
    }
    return std::nullopt;
  }

  // Keeps the connection for the next call when it may, else closes it; then the call's outcome.
  Result<ClientResponse> finish(CallerState& state, const std::string& server) {
    if (!result_ && timedOut_.count() == 0 && keepable(req_) && parser_->keep_alive() && buffer_.size() == 0) {
      keep(state, server, std::move(stream_));
    } else {
      closeStream(*stream_);
    }
    if (timedOut_.count() > 0) return callError(where_, timeoutText(timedOut_), ErrorKind::TimedOut);
    if (result_) return callError(where_, result_.message());
    return responseOf(*parser_);
  }

 private:
  void runLoop() {
    auto& ioc = callerState().loop;
    ioc.restart();
    ioc.run();
  }

  // The answer is read a piece at a time, each read after asking for prompt acknowledgements.
  void readPiece() {
    AckPromptly(stream_->socket());
    bhttp::async_read_some(*stream_, buffer_, *parser_, [this](beast::error_code ec, std::size_t) {
      if (ec == beast::error::timeout) timedOut_ = total_;
      if (!ec && !parser_->is_done()) return readPiece();
      if (!ec && interim(*parser_)) return readAnswer();
      result_ = ec;
    });
  }

  void readAnswer() {
    parser_.emplace();
    prepareAnswerParser(*parser_, req_.Method == "HEAD");
    stream_->expires_at(deadline_);
    readPiece();
  }

  void writeRequest() {
    stream_->expires_at(deadline_);
    bhttp::async_write(*stream_, out_, [this](beast::error_code ec, std::size_t) {
      if (ec) {
        if (ec == beast::error::timeout) timedOut_ = total_;
        result_ = ec;
        return;
      }
      readAnswer();
    });
  }

  // A fresh connection: literal addresses need no look-up; names are resolved by the system
  // resolver.
  std::optional<Error> connectAndCall() {
    auto& ioc = callerState().loop;
    tcp::resolver::results_type endpoints;
    {
      beast::error_code ec;
      tcp::resolver resolver(ioc);
      endpoints = resolver.resolve(t_.host, t_.port, tcp::resolver::numeric_service, ec);
      if (ec) return callError(where_, "lookup " + t_.host + ": " + ec.message());
    }
    stream_ = std::make_unique<beast::tcp_stream>(ioc);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
    const auto limit = std::max(std::min(connectTimeout_, left), std::chrono::milliseconds(0));
    stream_->expires_after(limit);
    stream_->async_connect(endpoints, [this, limit](beast::error_code ec, const tcp::endpoint&) {
      if (ec) {
        if (ec == beast::error::timeout) timedOut_ = limit == connectTimeout_ ? connectTimeout_ : total_;
        result_ = ec;
        return;
      }
      utils::SetCloseOnExec(stream_->socket().native_handle());  // Asio opens sockets without the flag
      writeRequest();
    });
    runLoop();
    return std::nullopt;
  }

  const ClientRequest& req_;
  const CallTarget& t_;
  const std::string& where_;
  bhttp::request<bhttp::string_body> out_;
  const std::chrono::milliseconds total_;
  const std::chrono::milliseconds connectTimeout_;
  const std::chrono::steady_clock::time_point deadline_;
  std::unique_ptr<beast::tcp_stream> stream_;
  beast::flat_buffer buffer_;
  std::optional<AnswerParser> parser_;
  beast::error_code result_;
  std::chrono::milliseconds timedOut_{0};  // the limit that ran out, if one did
};

}  // namespace

Result<ClientResponse> Do(const ClientRequest& req) {
  // The URL may carry a token in its query: errors name only the scheme, host and path.
  const std::string where = req.Method + " " + req.URL.substr(0, req.URL.find('?'));
  auto t = callTarget(req.URL, where);
  if (!t) return t.error();
  auto& state = callerState();
  const std::string server = utils::url::JoinHostPort(t->host, t->port);
  Exchange exchange(req, *t, where);
  if (auto err = exchange.run(keepable(req) ? takeKept(state, server) : nullptr)) return *err;
  return exchange.finish(state, server);
}

Result<ClientResponse> ParseAnswer(std::string_view raw, bool head) {
  std::optional<AnswerParser> parser;
  for (;;) {
    parser.emplace();
    prepareAnswerParser(*parser, head);
    parser->eager(true);
    beast::error_code ec;
    while (!raw.empty() && !parser->is_done()) {
      size_t used = parser->put(asio::buffer(raw.data(), raw.size()), ec);
      raw.remove_prefix(used);
      if (ec == bhttp::error::need_more) ec = {};
      if (ec) return Error(ec.message());
      if (used == 0) break;
    }
    if (!parser->is_done()) {
      // The end of the text ends a body that runs to the end of the connection.
      parser->put_eof(ec);
      if (ec) return Error(ec.message());
      if (!parser->is_done()) return Error(beast::http::make_error_code(bhttp::error::partial_message).message());
    }
    if (!interim(*parser)) return responseOf(*parser);
  }
}

}  // namespace vorn::http
