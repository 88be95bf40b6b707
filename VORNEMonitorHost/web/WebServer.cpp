/*
 * Serves the viewer's page and its WebSocket from one port, for TLS and plain HTTP alike, on a
 * single thread that runs the io_context. A connection passes from accept() to detect(), which
 * looks at its first bytes, then to an HttpSession, which answers requests according to route(). A
 * request routed to the socket moves the stream into a Bridge, and the owner gets a Channel for it
 * through onClient. Calls from other threads reach the sockets by posting to the context. Pending
 * handlers hold the shared pointers that keep connections alive, so a handler that starts nothing
 * new lets its connection end.
 */
#include "web/WebServer.h"

#include <pthread.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/core/detect_ssl.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

#include "web/WebPageFiles.h"

namespace vorne::web {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// Allows fractions: 0.5 becomes 500 ms in the clock's own ticks.
std::chrono::steady_clock::duration seconds(double s) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(s));
}

bool isLoopback(const net::ip::address& address) {
  if (address.is_v4()) return address.to_v4().is_loopback();
  const auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) return net::ip::make_address_v4(net::ip::v4_mapped, v6).is_loopback();
  return v6.is_loopback();
}

std::string describe(const tcp::endpoint& endpoint) {
  // Mapped addresses are turned back into IPv4, so a client reads the same whether the listener is
  // dual-stack or IPv4 alone.
  auto address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
  const std::string port = std::to_string(endpoint.port());
  return address.is_v6() ? "[" + address.to_string() + "]:" + port
                         : address.to_string() + ":" + port;
}

// Three ways the other end can finish: a WebSocket close, an end of the TCP stream, or a TLS
// stream cut without its closing message. deliver() reports these as an end without an error.
bool isOrderlyEnd(const beast::error_code& error) {
  return error == websocket::error::closed || error == net::error::eof ||
         error == net::ssl::error::stream_truncated;
}

// Errors leave the Boost world as std::error_code.
std::error_code translate(const beast::error_code& error) {
  if (!error) return {};
  // System errors keep their number. Codes from other categories, such as TLS or WebSocket ones,
  // become connection_reset.
  if (error.category() == boost::system::system_category())
    return std::error_code(error.value(), std::system_category());
  return std::make_error_code(std::errc::connection_reset);
}

std::string insecureNotice(const std::string& host) {
  // The Host header goes into the HTML unescaped, so it is repeated only when isPlainHost() finds
  // no markup characters in it. Its port is kept, which works because the same port also answers
  // TLS; without a usable host the page has no link.
  const std::string link = isPlainHost(host) ? "https://" + host + "/" : std::string();
  std::string page =
      "<!doctype html><html lang=\"zh\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">"
      "<title>VORNE 监看</title><style>body{background:#111;color:#eee;font:18px "
      "system-ui,sans-serif;margin:0;display:flex;min-height:100vh;align-items:center;"
      "justify-content:center}main{max-width:34em;padding:2em}a{color:#f5c518}</style></head>"
      "<body><main id=\"insecure-notice\"><h1>请用 https 打开监看页面</h1>"
      "<p>浏览器只在安全连接里解码视频。请打开主机面板上显示的 https 地址（带访问码），"
      "或扫描面板上的二维码。</p>"
      "<p>Open the https address shown in the host's panel (it carries the access code); over "
      "plain http the browser cannot decode the picture.</p>";
  if (!link.empty()) page += "<p><a id=\"secure-link\" href=\"" + link + "\">" + link + "</a></p>";
  page +=
      "<p>首次打开时浏览器会提示证书不受信任：核对面板上的证书指纹后接受即可。</p></main></body></"
      "html>";
  return page;
}

// --- The WebSocket as a channel --------------------------------------------------

// Lives on the web thread; the transport's queue only posts to it.
template <class Stream>
class Bridge : public std::enable_shared_from_this<Bridge<Stream>> {
 public:
  using Handler = WebSocketChannel::Done;
  using Post = WebSocketChannel::Post;
  explicit Bridge(websocket::stream<Stream> ws) : ws_(std::move(ws)) {}

  websocket::stream<Stream>& ws() { return ws_; }

  // Until this is called, deliver() has nowhere to send results and drops them, so attach has to
  // come before the first read or write. The lock is needed because deliver() runs on the web
  // thread.
  void attach(Post post) {
    std::lock_guard lock(mutex_);
    post_ = std::move(post);
  }

  // Reports once the buffer is full, or on an error or end. The bytes go straight into the
  // caller's memory, which has to stay valid meanwhile. Beast allows one read in progress per
  // stream, so the next call has to wait for this one's result.
  void read(std::span<uint8_t> buffer, Handler done) {
    net::post(ws_.get_executor(),
              [self = this->shared_from_this(), buffer, done = std::move(done)] {
                self->fill(buffer, 0, std::move(done));
              });
  }

  void write(std::span<const uint8_t> bytes, Handler done) {
    net::post(ws_.get_executor(), [self = this->shared_from_this(), bytes, done = std::move(done)] {
      // Once closing has begun no further message is started, and `done` does not run.
      if (self->closing_) return;
      self->ws_.binary(true);
      // The span is not copied; the memory behind it must last until `done` has run.
      self->ws_.async_write(net::buffer(bytes.data(), bytes.size()),
                            [self, done](const beast::error_code& error, std::size_t n) {
                              self->deliver(done, error, n);
                            });
    });
  }

  // From the transport's queue: nothing is delivered after this; the socket goes on the
  // web thread, with a close frame when the other end still takes one.
  void close() {
    {
      // Taking the lock waits for a deliver() that is just posting; later ones see the flag. A
      // second call returns here, which matters because the Channel's destructor closes again
      // after an explicit close.
      std::lock_guard lock(mutex_);
      if (detached_) return;
      detached_ = true;
    }
    net::post(ws_.get_executor(), [self = this->shared_from_this()] {
      if (self->closing_) return;
      self->closing_ = true;
      auto timer = std::make_shared<net::steady_timer>(self->ws_.get_executor());
      // An end that does not answer the close frame would hold the socket open, so after two
      // seconds it is torn down regardless.
      timer->expires_after(std::chrono::seconds(2));
      timer->async_wait([self, timer](const beast::error_code&) { self->tearDown(); });
      // Cancelling the timer also runs its handler, so tearDown() is called twice; the second call
      // finds the socket closed and ignores the error.
      self->ws_.async_close(websocket::close_code::normal, [self, timer](const beast::error_code&) {
        timer->cancel();
        self->tearDown();
      });
    });
  }

 private:
  // Turns messages into a plain byte stream, with no regard to message borders. For a 5-byte
  // buffer with 3 bytes at hand, it takes the 3, reads the next message, say 10 bytes, takes 2 and
  // leaves 8 in incoming_ for the next read.
  void fill(std::span<uint8_t> buffer, std::size_t have, Handler done) {
    const std::size_t take = std::min(incoming_.size(), buffer.size() - have);
    if (take) {
      net::buffer_copy(net::buffer(buffer.data() + have, take), incoming_.data());
      incoming_.consume(take);
      have += take;
    }
    // Also true at once for an empty buffer, which therefore completes without touching the
    // network.
    if (have == buffer.size()) return deliver(done, {}, have);
    if (closing_) return;
    ws_.async_read(incoming_, [self = this->shared_from_this(), buffer, have, done](
                                  const beast::error_code& error, std::size_t) {
      if (error) return self->deliver(done, error, have);
      // The framing is binary, so a text message ends the read as an error instead of being taken
      // for packet bytes.
      if (!self->ws_.got_binary())
        return self->deliver(done, websocket::error::bad_data_frame, have);
      self->fill(buffer, have, done);
    });
  }

  void deliver(const Handler& done, const beast::error_code& failure, std::size_t n) {
    const bool ended = isOrderlyEnd(failure);
    const std::error_code error = ended ? std::error_code() : translate(failure);
    // Held while posting, so that close() cannot return with an older result still on its way to
    // the queue. post_ therefore must only queue the function: run on the spot, a handler calling
    // close() would lock the same mutex again.
    std::lock_guard lock(mutex_);
    if (detached_ || !post_) return;
    post_([done, error, ended, n] { done(error, ended, n); });
  }

  // Goes straight to the TCP socket below any TLS layer. Closing it cancels the operations still
  // pending, and their handlers then release the bridge.
  void tearDown() {
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).close();
  }

  websocket::stream<Stream> ws_;
  beast::flat_buffer incoming_;  // received and not yet read by the peer
  bool closing_ = false;         // web thread only
  std::mutex mutex_;
  Post post_;              // guarded by mutex_
  bool detached_ = false;  // guarded by mutex_
};

// The owner's handle on a Bridge. The two are separate because operations in flight hold the
// Bridge, while the owner may drop the Channel at any moment.
template <class Stream>
class Channel final : public WebSocketChannel {
 public:
  Channel(std::shared_ptr<Bridge<Stream>> bridge, std::string remote)
      : bridge_(std::move(bridge)), remote_(std::move(remote)) {}
  // Letting go of the channel closes the connection; the posted work keeps the bridge alive until
  // the close is through.
  ~Channel() override { bridge_->close(); }
  void attach(Post post) override { bridge_->attach(std::move(post)); }
  void read(std::span<uint8_t> buffer, Done done) override {
    bridge_->read(buffer, std::move(done));
  }
  void write(std::span<const uint8_t> bytes, Done done) override {
    bridge_->write(bytes, std::move(done));
  }
  void close() override { bridge_->close(); }
  std::string remoteAddress() const override { return remote_; }

 private:
  std::shared_ptr<Bridge<Stream>> bridge_;
  std::string remote_;
};

}  // namespace

// --- The listener and its HTTP sessions ------------------------------------------------

struct WebServer::Impl {
  explicit Impl(WebServerOptions o) : options(std::move(o)), tls(net::ssl::context::tls_server) {
    // route() checks against these names, so a request can reach nothing but the compiled-in
    // files.
    for (const auto& file : pageFiles()) fileNames.emplace_back(file.name);
  }

  WebServerOptions options;
  // Optional so that the destructor can end it ahead of the other members. The 1 tells Asio that a
  // single thread runs it; posting from other threads is still allowed.
  std::optional<net::io_context> context{std::in_place, 1};
  net::ssl::context tls;
  std::optional<tcp::acceptor> acceptor;
  std::thread thread;
  std::vector<std::string> fileNames;
  // Counts connections from detection to the end of their HTTP session. One that has become a
  // WebSocket is no longer included.
  std::size_t pending = 0;  // web thread only
  std::atomic<uint16_t> port{0};

  void accept();
};

namespace {

// One connection until it becomes a WebSocket or ends. Counted as pending meanwhile.
template <class Stream>
class HttpSession : public std::enable_shared_from_this<HttpSession<Stream>> {
 public:
  HttpSession(WebServer::Impl* server, Stream stream, beast::flat_buffer buffer, bool secure,
              bool loopback, std::string remote)
      : server_(server),
        stream_(std::move(stream)),
        buffer_(std::move(buffer)),
        secure_(secure),
        loopback_(loopback),
        remote_(std::move(remote)) {}
  // Gives back the count that detect() took; the constructor does not add one, so a session must
  // be made only for a connection already counted.
  ~HttpSession() { --server_->pending; }

  void begin() {
    if constexpr (std::is_same_v<Stream, beast::ssl_stream<beast::tcp_stream>>) {
      // Detection has already read the first bytes of the handshake, so they are handed over from
      // buffer_. `used` tells how many TLS took; they are removed, or the HTTP parser would meet
      // them. The deadline set in detect() still runs here.
      stream_.async_handshake(
          net::ssl::stream_base::server, buffer_.data(),
          [self = this->shared_from_this()](const beast::error_code& error, std::size_t used) {
            if (error) return;
            self->buffer_.consume(used);
            self->readRequest();
          });
    } else {
      readRequest();
    }
  }

 private:
  void readRequest() {
    // Starts afresh for each request, and so bounds the wait between two requests on a kept
    // connection as well as the sending of the answer.
    beast::get_lowest_layer(stream_).expires_after(seconds(server_->options.requestTimeout));
    // A parser serves one message, so each request gets a new one. Bytes read past the request
    // stay in buffer_ for the next.
    parser_.emplace();
    parser_->header_limit(8 * 1024);
    // The page needs no request bodies; a request announcing one fails and the connection ends.
    parser_->body_limit(0);
    http::async_read(
        stream_, buffer_, *parser_,
        [self = this->shared_from_this()](const beast::error_code& error, std::size_t) {
          // Starting nothing more releases the last reference: the session goes, the socket closes
          // and the pending count falls.
          if (error) return;
          self->handle(self->parser_->release());
        });
  }

  void handle(http::request<http::empty_body> request) {
    Request facts;
    facts.method = std::string(request.method_string());
    facts.target = std::string(request.target());
    facts.host = std::string(request[http::field::host]);
    // A missing Origin is kept apart from an empty one, as route() turns away a socket request
    // without it.
    if (request.find(http::field::origin) != request.end())
      facts.origin = std::string(request[http::field::origin]);
    facts.upgrade = websocket::is_upgrade(request);
    facts.secure = secure_;
    facts.loopback = loopback_;
    const Route decision = route(facts, server_->options.identity.token, server_->fileNames);
    switch (decision.kind) {
      case Route::Kind::socket:
        return upgrade(std::move(request));
      case Route::Kind::file:
        for (const auto& file : pageFiles())
          if (file.name == decision.file)
            return respond(request, http::status::ok, file.contentType, std::string(file.bytes));
        return respond(request, http::status::not_found, "text/plain", "not found\n");
      case Route::Kind::insecureNotice:
        // The notice goes out with status 200, so a browser shows it as an ordinary page.
        return respond(request, http::status::ok, "text/html; charset=utf-8",
                       insecureNotice(facts.host));
      case Route::Kind::forbidden:
        // The final `true` ends the connection after the answer, as for a wrong method; a 404
        // leaves it open for further requests.
        return respond(request, http::status::forbidden, "text/plain", "forbidden\n", true);
      case Route::Kind::notAllowed:
        return respond(request, http::status::method_not_allowed, "text/plain",
                       "method not allowed\n", true);
      case Route::Kind::notFound:
        return respond(request, http::status::not_found, "text/plain", "not found\n");
    }
  }

  void respond(const http::request<http::empty_body>& request, http::status status,
               std::string_view type, std::string body, bool close = false) {
    auto response = std::make_shared<http::response<http::string_body>>(status, request.version());
    response->set(http::field::server, "vorne-monitor");
    response->set(http::field::content_type, type);
    response->set(http::field::cache_control, "no-store");
    response->set("X-Content-Type-Options", "nosniff");
    // The page address carries the token in its query, and this keeps the browser from passing
    // that address on as a referrer.
    response->set("Referrer-Policy", "no-referrer");
    response->set("Content-Security-Policy",
                  "default-src 'self'; connect-src 'self'; img-src 'self' data:; "
                  "frame-ancestors 'none'");
    response->keep_alive(!close && request.keep_alive());
    // HEAD gets the length the body would have, but no body.
    if (request.method() == http::verb::head) {
      response->content_length(body.size());
    } else {
      response->body() = std::move(body);
      response->prepare_payload();
    }
    // async_write refers to the response until it is done, so the handler holds it as well as the
    // session.
    http::async_write(
        stream_, *response,
        [self = this->shared_from_this(), response](const beast::error_code& error, std::size_t) {
          if (error) return;
          if (response->keep_alive()) return self->readRequest();
          beast::error_code ignored;
          beast::get_lowest_layer(self->stream_)
              .socket()
              .shutdown(tcp::socket::shutdown_send, ignored);
        });
  }

  void upgrade(http::request<http::empty_body> request) {
    // The WebSocket layer has timeouts of its own, and the deadline left from the request would
    // otherwise cut the stream off.
    beast::get_lowest_layer(stream_).expires_never();
    // stream_ is moved out here, so the session can send no more answers. It lives on until the
    // handshake ends, for the pending count and the remote address.
    auto bridge = std::make_shared<Bridge<Stream>>(websocket::stream<Stream>(std::move(stream_)));
    auto& ws = bridge->ws();
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = seconds(server_->options.requestTimeout);
    timeouts.idle_timeout = websocket::stream_base::none();  // the stream server's own rule
    timeouts.keep_alive_pings = false;
    ws.set_option(timeouts);
    // A larger message fails the read, which reaches the peer as an error and not as an orderly
    // end.
    ws.read_message_max(server_->options.maxMessageBytes);
    // Each write goes out as one frame instead of being split up.
    ws.auto_fragment(false);
    ws.binary(true);
    ws.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
      response.set(http::field::server, "vorne-monitor");
    }));
    // async_accept needs the request until it completes, so the handler shares it.
    auto request_ = std::make_shared<http::request<http::empty_body>>(std::move(request));
    ws.async_accept(*request_, [self = this->shared_from_this(), bridge,
                                request_](const beast::error_code& error) {
      if (error) return;
      auto handler = self->server_->options.onClient;
      // Runs on the web thread, so a slow onClient holds up the other connections. Without a
      // handler the bridge is dropped here and the socket closes. The "ws:" prefix tells these
      // peers from plain TCP ones by address.
      if (handler) handler(std::make_unique<Channel<Stream>>(bridge, "ws:" + self->remote_));
    });
  }

  // A plain pointer is enough, because WebServer's destructor destroys the context, and the
  // sessions held by its handlers, before Impl.
  WebServer::Impl* server_;
  Stream stream_;
  beast::flat_buffer buffer_;
  bool secure_;
  bool loopback_;
  std::string remote_;
  std::optional<http::request_parser<http::empty_body>> parser_;
};

// Tells TLS from plain HTTP by the first bytes, then hands over to the session.
void detect(WebServer::Impl* server, tcp::socket socket) {
  beast::error_code error;
  const auto endpoint = socket.remote_endpoint(error);
  // The client may be gone already; the socket then closes on return, before anything is counted.
  if (error) return;
  const bool loopback = isLoopback(endpoint.address());
  std::string remote = describe(endpoint);
  // Sends small packets without waiting to fill a segment. A failure here is not checked, as the
  // connection works without it.
  socket.set_option(tcp::no_delay(true), error);
  auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
  auto buffer = std::make_shared<beast::flat_buffer>();
  // Covers both the detection and a TLS handshake after it, so a client that sends nothing is
  // dropped in time.
  stream->expires_after(seconds(server->options.requestTimeout));
  // Lowered once for each connection: by the failure branch below, or by the destructor of the
  // session that takes over.
  ++server->pending;
  beast::async_detect_ssl(
      *stream, *buffer,
      [server, stream, buffer, loopback, remote](const beast::error_code& failure, bool isTls) {
        if (failure) {
          --server->pending;
          return;
        }
        if (isTls) {
          auto session = std::make_shared<HttpSession<beast::ssl_stream<beast::tcp_stream>>>(
              server, beast::ssl_stream<beast::tcp_stream>(std::move(*stream), server->tls),
              std::move(*buffer), true, loopback, remote);
          session->begin();
        } else {
          auto session = std::make_shared<HttpSession<beast::tcp_stream>>(
              server, std::move(*stream), std::move(*buffer), false, loopback, remote);
          session->begin();
        }
      });
}

}  // namespace

void WebServer::Impl::accept() {
  // One accept is outstanding at a time, and each completion starts the next.
  acceptor->async_accept([self = this](const beast::error_code& error, tcp::socket socket) {
    // stop() closes the acceptor, which completes the waiting accept with an error; this check
    // keeps it from being started again.
    if (!self->acceptor || !self->acceptor->is_open()) return;
    if (!error) {
      // At the limit a new connection is taken and closed at once, so it does not linger in the
      // system's queue. Open WebSockets do not count towards it.
      if (self->pending < self->options.maxPendingConnections)
        detect(self, std::move(socket));
      else
        socket.close();
      self->accept();
      return;
    }
    // Out of descriptors and the like: try again shortly rather than spin.
    auto timer =
        std::make_shared<net::steady_timer>(*self->context, std::chrono::milliseconds(100));
    timer->async_wait([self, timer](const beast::error_code&) {
      if (self->acceptor && self->acceptor->is_open()) self->accept();
    });
  });
}

WebServer::WebServer(WebServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

WebServer::~WebServer() {
  stop();
  // Connections still open end with their pending handlers, while the rest is alive.
  impl_->acceptor.reset();
  // Destroying the context destroys its unrun handlers, and session destructors then write to
  // Impl's pending count. Left to member order, the TLS context and other members would go before
  // it.
  impl_->context.reset();
}

// Does nothing when no thread runs, so a repeated call is harmless. It waits for the web thread
// and therefore must not be called from it, for instance inside onClient.
void WebServer::stop() {
  if (impl_->thread.joinable()) {
    // Posted, so that the acceptor is touched on the thread that uses it. After context->stop(),
    // run() returns and the remaining handlers wait unrun for the destructor.
    net::post(*impl_->context, [impl = impl_.get()] {
      beast::error_code ignored;
      if (impl->acceptor) impl->acceptor->close(ignored);
      impl->context->stop();
    });
    impl_->thread.join();
  }
}

// Loads the certificate and key, opens the port and starts the thread, in that order, so that bad
// credentials are reported before a port is taken. A call while the thread runs just returns true.
bool WebServer::start(std::string* error) {
  auto fail = [&](std::string why) {
    if (error) *error = std::move(why);
    return false;
  };
  if (impl_->thread.joinable()) return true;
  beast::error_code failure;
  const auto& identity = impl_->options.identity;
  // Leaves TLS 1.2 and later.
  impl_->tls.set_options(net::ssl::context::default_workarounds | net::ssl::context::no_sslv2 |
                         net::ssl::context::no_sslv3 | net::ssl::context::no_tlsv1 |
                         net::ssl::context::no_tlsv1_1);
  impl_->tls.use_certificate_chain(
      net::buffer(identity.certificatePem.data(), identity.certificatePem.size()), failure);
  if (!failure)
    impl_->tls.use_private_key(
        net::buffer(identity.privateKeyPem.data(), identity.privateKeyPem.size()),
        net::ssl::context::pem, failure);
  if (failure) return fail("certificate: " + failure.message());

  // Kept local until it listens, so a failed start leaves no half-open acceptor in Impl.
  tcp::acceptor acceptor(*impl_->context);
  acceptor.open(tcp::v6(), failure);
  bool dualStack = !failure;
  if (dualStack) {
    // With v6_only off, one IPv6 socket also takes IPv4 clients. Where IPv6 or this option is
    // unavailable, a plain IPv4 socket is opened instead.
    acceptor.set_option(net::ip::v6_only(false), failure);
    if (failure) {
      acceptor.close(failure);
      dualStack = false;
    }
  }
  if (!dualStack) {
    acceptor.open(tcp::v4(), failure);
    if (failure) return fail(failure.message());
  }
  // Has to precede bind. It lets a restarted host take its port again while old connections are
  // still in TIME_WAIT.
  acceptor.set_option(tcp::acceptor::reuse_address(true), failure);
  const auto any = dualStack ? net::ip::address(net::ip::address_v6::any())
                             : net::ip::address(net::ip::address_v4::any());
  acceptor.bind(tcp::endpoint(any, impl_->options.port), failure);
  if (!failure) acceptor.listen(net::socket_base::max_listen_connections, failure);
  if (failure) return fail(failure.message());
  // Asked of the socket, not copied from the options: with port 0 the system picks one, and this
  // is the number it picked.
  impl_->port = acceptor.local_endpoint(failure).port();
  impl_->acceptor.emplace(std::move(acceptor));
  // The first accept is queued before the thread starts, because run() returns at once when it
  // finds no work.
  impl_->accept();
  impl_->thread = std::thread([impl = impl_.get()] {
    pthread_setname_np(pthread_self(), "vorne.web");
    impl->context->run();
  });
  return true;
}

// Reads 0 until start() has opened a port; atomic, so other threads may ask.
uint16_t WebServer::listeningPort() const { return impl_->port.load(); }

}  // namespace vorne::web
