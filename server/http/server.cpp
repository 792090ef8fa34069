#include "server/http/server.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <sys/socket.h>

#include <cerrno>
#include <optional>
#include <thread>
#include <vector>

#include "server/global/global.hpp"
#include "server/utils/strings.hpp"

namespace vorn::http {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr uint64_t kBodyLimit = 64ull * 1024 * 1024;

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket&& socket, std::shared_ptr<const Router> router)
      : stream_(std::move(socket)), router_(std::move(router)) {
    boost::system::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) peer_ = ep.address().to_string();
  }

  void Run() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->readHeader(); });
  }

 private:
  void readHeader() {
    parser_.emplace();
    parser_->body_limit(kBodyLimit);
    parser_->header_limit(1 << 20);
    bhttp::async_read_header(stream_, buffer_, *parser_,
                             [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onHeader(ec); });
  }

  void onHeader(beast::error_code ec) {
    if (ec) return close(ec);
    const auto& req = parser_->get();
    if (beast::iequals(req[bhttp::field::expect], "100-continue") && !parser_->is_done()) {
      // The client waits for leave to send its body.
      auto cont = std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_, req.version());
      bhttp::async_write(stream_, *cont, [self = shared_from_this(), cont](beast::error_code ec, std::size_t) {
        if (ec) return self->close(ec);
        self->readBody();
      });
      return;
    }
    readBody();
  }

  void readBody() {
    bhttp::async_read(stream_, buffer_, *parser_,
                      [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onRead(ec); });
  }

  void onRead(beast::error_code ec) {
    if (ec) return close(ec);
    auto req = parser_->release();
    keepAlive_ = req.keep_alive();
    head_ = req.method() == bhttp::verb::head;

    auto ctx = std::make_shared<Context>();
    ctx->Method = std::string(req.method_string());
    ctx->Target = std::string(req.target());
    std::string_view target = req.target();
    auto q = target.find('?');
    ctx->Path = PathUnescape(target.substr(0, q));
    if (q != std::string_view::npos) ctx->RawQuery = std::string(target.substr(q + 1));
    for (const auto& f : req) ctx->RequestHeaders.Add(std::string(f.name_string()), std::string(f.value()));
    ctx->Body = std::move(req.body());
    ctx->PeerAddress = peer_;
    ctx->VersionMinor = req.version() % 10;
    version_ = req.version();

    global::PostBlocking([self = shared_from_this(), ctx] {
      self->router_->Serve(*ctx);
      asio::post(self->stream_.get_executor(), [self, ctx] { self->write(*ctx); });
    });
    watchClient(ctx->CancelFlag);
  }

  // While the handler works, notice a client that closes its end, so that long handlers
  // (the query proxy) can give up.
  void watchClient(std::shared_ptr<std::atomic<bool>> flag) {
    waiting_ = true;
    stream_.socket().async_wait(tcp::socket::wait_read, [self = shared_from_this(), flag](beast::error_code ec) {
      self->waiting_ = false;
      if (ec) return;
      char b;
      ssize_t n = ::recv(self->stream_.socket().native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) flag->store(true);
    });
  }

  void write(Context& ctx) {
    if (waiting_) {
      beast::error_code ignored;
      stream_.socket().cancel(ignored);
    }
    res_.emplace();
    res_->version(version_);
    res_->result(static_cast<unsigned>(ctx.Status));
    for (const auto& [name, value] : ctx.ResponseHeaders.Fields()) res_->insert(name, value);
    if (!ctx.ResponseHeaders.Has("Content-Type") && !ctx.ResponseBody.empty()) {
      res_->set(bhttp::field::content_type, "text/plain; charset=utf-8");
    }
    res_->body() = std::move(ctx.ResponseBody);
    res_->keep_alive(keepAlive_);
    res_->prepare_payload();
    if (head_) res_->body().clear();
    serializer_.emplace(*res_);
    if (head_) serializer_->split(true);
    auto done = [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onWrite(ec); };
    if (head_) {
      bhttp::async_write_header(stream_, *serializer_, std::move(done));
    } else {
      bhttp::async_write(stream_, *serializer_, std::move(done));
    }
  }

  void onWrite(beast::error_code ec) {
    serializer_.reset();
    res_.reset();
    if (ec) return close(ec);
    if (!keepAlive_) {
      beast::error_code ignored;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      return;
    }
    readHeader();
  }

  void close(beast::error_code) {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
  }

  beast::tcp_stream stream_;
  std::shared_ptr<const Router> router_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::optional<bhttp::response<bhttp::string_body>> res_;
  std::optional<bhttp::response_serializer<bhttp::string_body>> serializer_;
  std::string peer_;
  unsigned version_ = 11;
  bool keepAlive_ = true;
  bool head_ = false;
  bool waiting_ = false;
};

}  // namespace

struct HttpServer::Impl {
  std::shared_ptr<const Router> router;
  asio::io_context ioc;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  tcp::acceptor acceptor{ioc};
  std::vector<std::thread> threads;
  std::string address;

  void accept() {
    acceptor.async_accept(asio::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
      if (!ec) {
        socket.set_option(tcp::no_delay(true), ec);
        std::make_shared<Session>(std::move(socket), router)->Run();
      }
      accept();
    });
  }
};

HttpServer::HttpServer(std::shared_ptr<const Router> router) : impl_(std::make_unique<Impl>()) {
  impl_->router = std::move(router);
}

HttpServer::~HttpServer() { Stop(); }

vorn::Error HttpServer::Listen(const std::string& host, const std::string& port) {
  const std::string shown = host + ":" + port;
  beast::error_code ec;
  tcp::resolver resolver(impl_->ioc);
  auto results = resolver.resolve(host.empty() ? "0.0.0.0" : host, port.empty() ? "0" : port,
                                  tcp::resolver::numeric_service, ec);
  if (ec) return vorn::Error("listen tcp " + shown + ": " + ec.message());
  // Prefer IPv4, as the platform's addresses are.
  tcp::endpoint ep = results.begin()->endpoint();
  for (const auto& r : results) {
    if (r.endpoint().address().is_v4()) {
      ep = r.endpoint();
      break;
    }
  }
  auto& a = impl_->acceptor;
  a.open(ep.protocol(), ec);
  if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) a.bind(ep, ec);
  if (ec) {
    beast::error_code ignored;
    a.close(ignored);
    return vorn::Error("listen tcp " + shown + ": bind: " + ec.message());
  }
  a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return vorn::Error("listen tcp " + shown + ": listen: " + ec.message());
  auto local = a.local_endpoint(ec);
  impl_->address = local.address().to_string() + ":" + std::to_string(local.port());
  return {};
}

std::string HttpServer::ListenAddress() const { return impl_->address; }

void HttpServer::Start(int ioThreads) {
  impl_->work.emplace(impl_->ioc.get_executor());
  impl_->accept();
  for (int i = 0; i < std::max(1, ioThreads); ++i) impl_->threads.emplace_back([this] { impl_->ioc.run(); });
}

void HttpServer::CloseListener() {
  asio::post(impl_->ioc, [this] {
    beast::error_code ignored;
    impl_->acceptor.close(ignored);
  });
}

void HttpServer::Stop() {
  if (!impl_) return;
  impl_->work.reset();
  impl_->ioc.stop();
  for (auto& t : impl_->threads)
    if (t.joinable()) t.join();
  impl_->threads.clear();
}

}  // namespace vorn::http
