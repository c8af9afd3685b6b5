#include "shell/http/server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <array>
#include <boost/asio.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/text.h"

namespace zv::httpd {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

constexpr size_t kReadChunk = 64 * 1024;    // one socket read of a request body
constexpr size_t kBodyWindow = 256 * 1024;  // request body bytes buffered ahead of the handler
constexpr size_t kSendWindow = 256 * 1024;  // reply bytes queued before a streaming producer waits
// Unread input is discarded for at most this long and this much before the final close.
constexpr auto kLinger = std::chrono::seconds(2);
constexpr size_t kLingerBytes = 256 * 1024;
constexpr auto kWorkerIdle = std::chrono::seconds(10);

using text::iequals;
using text::percentDecode;

bool bodyless(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

// Status line and headers; framing headers come from the caller, never from the handler's list.
std::string headText(int status, const http::Headers& headers, std::string_view framing, bool close) {
  auto reason = bhttp::obsolete_reason(bhttp::int_to_status(unsigned(status)));
  size_t size = 32 + reason.size() + framing.size();
  for (const auto& [k, v] : headers) size += k.size() + v.size() + 4;
  std::string out;
  out.reserve(size);  // built on every request: one allocation
  char code[16];
  auto r = std::to_chars(code, code + sizeof code, status);
  out += "HTTP/1.1 ";
  out.append(code, r.ptr);
  out += ' ';
  out.append(reason.data(), reason.size());
  out += "\r\n";
  for (const auto& [k, v] : headers) {
    if (iequals(k, "Content-Length") || iequals(k, "Transfer-Encoding") || iequals(k, "Connection")) continue;
    // A line break in a name or value would let it start a header of its own.
    if (k.empty() || k.find_first_of("\r\n:") != std::string::npos || v.find_first_of("\r\n") != std::string::npos)
      continue;
    out += k;
    out += ": ";
    out += v;
    out += "\r\n";
  }
  out += framing;
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  return out;
}

// Handler threads, started when every existing one is busy, up to a cap; an idle one leaves after a while.
class WorkerPool {
 public:
  explicit WorkerPool(size_t max) : max_(max ? max : 1) {}

  void submit(std::function<void()> fn) {
    std::lock_guard l(mu_);
    if (stopping_) return;
    q_.push_back(std::move(fn));
    joinFinished();
    if (q_.size() > idle_ && threads_.size() < max_) {
      std::thread t([this] { run(); });
      auto id = t.get_id();
      threads_.emplace(id, std::move(t));
    }
    cv_.notify_one();
  }

  // Runs what is queued, then joins every thread.
  void stop() {
    std::map<std::thread::id, std::thread> threads;
    {
      std::lock_guard l(mu_);
      stopping_ = true;
      cv_.notify_all();
    }
    for (;;) {
      {
        std::lock_guard l(mu_);
        joinFinished();
        if (threads_.empty()) return;
        threads = std::move(threads_);
        threads_.clear();
      }
      for (auto& [id, t] : threads) t.join();
      threads.clear();
    }
  }

 private:
  void run() {
    std::unique_lock l(mu_);
    for (;;) {
      if (q_.empty()) {
        if (stopping_) break;
        ++idle_;
        bool woke = cv_.wait_for(l, kWorkerIdle, [&] { return !q_.empty() || stopping_; });
        --idle_;
        if (!woke) break;
        continue;
      }
      auto fn = std::move(q_.front());
      q_.pop_front();
      l.unlock();
      fn();
      fn = nullptr;
      l.lock();
    }
    finished_.push_back(std::this_thread::get_id());
  }

  // Called with mu_ held: threads that left on their own are joined by the next caller.
  void joinFinished() {
    for (auto id : finished_) {
      auto it = threads_.find(id);
      if (it == threads_.end()) continue;
      it->second.join();
      threads_.erase(it);
    }
    finished_.clear();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> q_;
  std::map<std::thread::id, std::thread> threads_;
  std::vector<std::thread::id> finished_;
  size_t idle_ = 0;
  size_t max_;
  bool stopping_ = false;
};

class Session;

bool transientAcceptError(const error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EINTR:
    case EAGAIN:
    case EPROTO:
    case EPERM: return true;
    default: return false;
  }
}

struct Impl {
  explicit Impl(Options o) : opts(std::move(o)), pool(opts.maxWorkers) {}

  Options opts;
  std::mutex regMu;
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions;  // guarded by regMu
  std::atomic<bool> stopping{false};
  WorkerPool pool;
  // One loop per I/O thread: a connection lives on one of them, so its handlers need no strand and
  // its posts never wake another thread.
  std::vector<std::unique_ptr<asio::io_context>> iocs;
  size_t nextIoc = 0;  // acceptor only
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> acceptRetry;
  std::vector<std::thread> ioThreads;
  uint16_t port = 0;
  std::string where;  // host:port, for error texts
  std::mutex stopMu;
  bool stopped = false;

  void accept();
  void stop();
};

// One output piece: owned bytes or a view of bytes that outlive the write.
struct Piece {
  std::string owned;
  std::string_view view;
  size_t size() const { return owned.empty() ? view.size() : owned.size(); }
  asio::const_buffer buffer() const {
    return owned.empty() ? asio::buffer(view.data(), view.size()) : asio::buffer(owned.data(), owned.size());
  }
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Impl& srv, tcp::socket sock)
      : srv_(srv),
        sock_(std::move(sock)),
        readDl_(sock_.get_executor()),
        writeDl_(sock_.get_executor()),
        buf_(srv.opts.limits.maxHeadBytes + kReadChunk) {}

  ~Session() {
    std::lock_guard l(srv_.regMu);
    srv_.sessions.erase(this);
  }

  void start() {
    error_code ec;
    sock_.set_option(tcp::no_delay(true), ec);
    // Replies are first written straight from the loop; what the socket cannot take goes out asynchronously.
    sock_.non_blocking(true, ec);
    readHead(Clock::now() + srv_.opts.limits.headDeadline);
  }

  tcp::socket::executor_type executor() { return sock_.get_executor(); }

  // From any thread.
  void shutdownFromServer() {
    asio::dispatch(sock_.get_executor(), [self = shared_from_this()] { self->closeNow(); });
    failChannels();
  }

 private:
  enum class Phase { Head, Handler, Idle, Linger, Closed };

  // ---- reading the head ----

  void readHead(Clock::time_point deadline) {
    phase_ = Phase::Head;
    isHead_ = false;
    parser_.emplace();
    parser_->header_limit(std::uint32_t(std::min<size_t>(srv_.opts.limits.maxHeadBytes, UINT32_MAX)));
    // Decided per request once the head is in. Not boost::none: a stated length compares above it.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    armRead(deadline);
    // A head already buffered (the next request on a kept connection) is parsed here, without a trip
    // through the loop; pipelined requests pass through the loop now and then, so the stack stays flat.
    if (buf_.size() > 0 && nested_ < 4) {
      error_code ec;
      size_t used = parser_->put(buf_.data(), ec);
      buf_.consume(used);
      if (ec != bhttp::error::need_more) {
        ++nested_;
        onHead(ec);
        --nested_;
        return;
      }
    }
    reading_ = true;
    bhttp::async_read_header(sock_, buf_, *parser_,
                             [self = shared_from_this()](error_code ec, size_t) { self->onHead(ec); });
  }

  void onHead(error_code ec) {
    reading_ = false;
    disarmRead();
    if (phase_ == Phase::Linger) return lingerRead();
    if (phase_ != Phase::Head) return;
    if (ec) {
      if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow)
        return replyAndClose(431, "request header too large\n");
      static const auto& parseErrors = bhttp::make_error_code(bhttp::error::bad_target).category();
      if (ec.category() == parseErrors && ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message)
        return replyAndClose(400, "bad request\n");
      return closeNow();
    }
    auto& msg = parser_->get();
    auto req = std::make_shared<WebRequest>();
    req->method = std::string(msg.method_string());
    std::string_view target(msg.target().data(), msg.target().size());
    auto q = target.find('?');
    req->path = percentDecode(target.substr(0, q));
    if (q != std::string_view::npos) req->rawQuery = std::string(target.substr(q + 1));
    for (const auto& f : msg) req->headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    isHead_ = msg.method() == bhttp::verb::head;
    keepAlive_ = parser_->keep_alive();
    http10_ = msg.version() < 11;
    auto cl = parser_->content_length();
    bool bodyDeclared = parser_->chunked() || (cl && *cl > 0);

    HeadDecision d;
    if (srv_.opts.onHead) {
      try {
        d = srv_.opts.onHead(*req);
      } catch (const std::exception&) {
        d.status = 500;
      }
    }
    if (d.status != 0) {
      bool close = bodyDeclared || !keepAlive_;
      if (auto c = http::findHeader(d.headers, "Connection"); c && iequals(*c, "close")) close = true;
      return replyNow(d.status, d.headers, std::move(d.body), close, d.staticBody);
    }
    if ((cl && *cl > d.maxBody) || (parser_->chunked() && d.maxBody == 0))
      return replyAndClose(413, "request body too large\n");
    if (parser_->chunked()) parser_->body_limit(d.maxBody);

    {
      std::lock_guard l(mu_);
      in_.clear();
      inOff_ = 0;
      inDone_ = parser_->is_done();
      inFailed_ = false;
      bodyReading_ = false;
      tooLarge_ = false;
      peerGone_ = false;
      out_.clear();
      outBytes_ = 0;
      outFailed_ = false;
      outFinished_ = false;
      writing_ = false;
      streaming_ = false;
      cancelled_ = req->cancelled;
    }
    if (bodyDeclared && !inDoneLocked()) {
      auto expect = msg[bhttp::field::expect];
      if (iequals(std::string_view(expect.data(), expect.size()), "100-continue"))
        enqueue(Piece{"HTTP/1.1 100 Continue\r\n\r\n", {}}, false);
    }
    std::weak_ptr<Session> weak = weak_from_this();
    req->body = [weak](char* b, size_t cap) -> size_t {
      auto self = weak.lock();
      return self ? self->pullBody(b, cap) : 0;
    };
    phase_ = Phase::Handler;
    pump();
    srv_.pool.submit([self = shared_from_this(), req] { self->runHandler(*req); });
  }

  // ---- request body and client-gone detection, on the strand ----

  bool inDoneLocked() {
    std::lock_guard l(mu_);
    return inDone_;
  }

  void pump() {
    if (phase_ != Phase::Handler || reading_) return;
    std::unique_lock l(mu_);
    if (!inDone_) {
      if (inFailed_ || in_.size() - inOff_ >= kBodyWindow) return;
      bodyReading_ = true;
      l.unlock();
      if (chunk_.empty()) chunk_.resize(kReadChunk);
      // Beast reads only into the buffer's spare capacity: without room, every read takes 512 bytes.
      if (buf_.capacity() < kReadChunk) buf_.reserve(kReadChunk);
      auto& body = parser_->get().body();
      body.data = chunk_.data();
      body.size = chunk_.size();
      body.more = true;
      reading_ = true;
      armRead(Clock::now() + srv_.opts.limits.ioStall);
      bhttp::async_read_some(sock_, buf_, *parser_,
                             [self = shared_from_this()](error_code ec, size_t) { self->onBody(ec); });
      return;
    }
    l.unlock();
    watch();
  }

  void onBody(error_code ec) {
    reading_ = false;
    disarmRead();
    if (ec == bhttp::error::need_buffer) ec = {};
    size_t got = chunk_.size() - parser_->get().body().size;
    {
      std::lock_guard l(mu_);
      bodyReading_ = false;
      if (ec) {
        inFailed_ = true;
        if (ec == bhttp::error::body_limit) tooLarge_ = true;
        else peerGone_ = true;
        cancelled_->store(true);
      } else {
        in_.append(chunk_.data(), got);
        if (parser_->is_done()) inDone_ = true;
      }
    }
    cv_.notify_all();
    if (phase_ == Phase::Linger) return lingerRead();
    if (ec) return;
    pump();
  }

  // With the body in, an outstanding read notices the client leaving. What it reads belongs to the
  // next request, so it is kept, up to the head cap.
  void watch() {
    // Bytes already waiting are the next request: parsing them must not wait for this read.
    if (reading_ || buf_.size() > 0 || phase_ == Phase::Closed || phase_ == Phase::Linger) return;
    if (peerGoneLocked()) return;
    reading_ = true;
    sock_.async_read_some(buf_.prepare(4096),
                          [self = shared_from_this()](error_code ec, size_t n) { self->onWatch(ec, n); });
  }

  bool peerGoneLocked() {
    std::lock_guard l(mu_);
    return peerGone_;
  }

  void onWatch(error_code ec, size_t n) {
    reading_ = false;
    if (phase_ == Phase::Linger) return lingerRead();
    if (phase_ == Phase::Closed) return;
    if (ec) {
      {
        std::lock_guard l(mu_);
        peerGone_ = true;
        cancelled_->store(true);
        // A stream may write seldom (an event stream): its next write fails now, not at the reset.
        if (streaming_) outFailed_ = true;
      }
      cv_.notify_all();
      if (phase_ == Phase::Idle) closeNow();
      return;
    }
    buf_.commit(n);
    if (phase_ == Phase::Idle) return readHead(Clock::now() + srv_.opts.limits.headDeadline);
  }

  // ---- the handler, on a worker ----

  size_t pullBody(char* b, size_t cap) {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return in_.size() > inOff_ || inDone_ || inFailed_; });
    if (in_.size() == inOff_) return 0;
    size_t n = std::min(cap, in_.size() - inOff_);
    std::memcpy(b, in_.data() + inOff_, n);
    inOff_ += n;
    if (inOff_ == in_.size()) {
      in_.clear();
      inOff_ = 0;
    } else if (inOff_ > kBodyWindow) {
      in_.erase(0, inOff_);
      inOff_ = 0;
    }
    if (!inDone_ && !inFailed_ && !bodyReading_ && in_.size() - inOff_ < kBodyWindow / 2)
      asio::post(sock_.get_executor(), [self = shared_from_this()] { self->pump(); });
    return n;
  }

  class Sink final : public BodySink {
   public:
    Sink(Session& s, bool chunked, std::optional<uint64_t> length) : s_(s), chunked_(chunked), left_(length) {}
    bool write(std::string_view chunk) override {
      if (chunk.empty()) return !s_.outFailedLocked();
      if (left_) {
        if (chunk.size() > *left_) {
          // More than the stated length would be read as the next reply: cut it and drop the connection.
          chunk = chunk.substr(0, size_t(*left_));
          overrun_ = true;
        }
        *left_ -= chunk.size();
        if (chunk.empty()) return false;
      }
      std::string piece;
      if (chunked_) {
        char hex[20];
        auto r = std::to_chars(hex, hex + sizeof hex, chunk.size(), 16);
        piece.reserve(chunk.size() + 16);
        piece.append(hex, r.ptr);
        piece += "\r\n";
        piece += chunk;
        piece += "\r\n";
      } else {
        piece.assign(chunk);
      }
      return s_.enqueueWait(std::move(piece)) && !overrun_;
    }
    bool complete() const { return !overrun_ && (!left_ || *left_ == 0); }

   private:
    Session& s_;
    bool chunked_;
    std::optional<uint64_t> left_;
    bool overrun_ = false;
  };

  void runHandler(WebRequest& req) {
    bool refused;
    {
      std::lock_guard l(mu_);
      refused = tooLarge_;
    }
    if (!refused && req.cancelled->load())
      return asio::post(sock_.get_executor(), [self = shared_from_this()] { self->closeNow(); });
    WebResponse res;
    try {
      if (refused) res.status = 413;
      else if (srv_.opts.handler) res = srv_.opts.handler(req);
      else res.status = 404;
    } catch (const std::exception&) {
      res = WebResponse{};
      res.status = 500;
      res.body = "internal error\n";
    }
    req.body = nullptr;  // the request may outlive this exchange in a handler's copy; the pull stays harmless
    bool tooLarge, close;
    {
      std::lock_guard l(mu_);
      tooLarge = tooLarge_;
      close = !keepAlive_ || peerGone_ || !inDone_ || srv_.stopping.load();
    }
    if (tooLarge) {
      res = WebResponse{};
      res.status = 413;
      res.body = "request body too large\n";
      close = true;
    }
    if (auto c = http::findHeader(res.headers, "Connection"); c && iequals(*c, "close")) close = true;
    int status = res.status;

    if (res.stream && !isHead_ && !bodyless(status)) {
      std::optional<uint64_t> length;
      if (auto v = http::findHeader(res.headers, "Content-Length")) {
        uint64_t n = 0;
        auto r = std::from_chars(v->data(), v->data() + v->size(), n);
        if (r.ec == std::errc() && r.ptr == v->data() + v->size()) length = n;
      }
      bool chunked = !length && !http10_;
      if (!length && !chunked) close = true;  // an old client learns the end from the close
      std::string framing = length ? "Content-Length: " + std::to_string(*length) + "\r\n"
                                   : (chunked ? std::string("Transfer-Encoding: chunked\r\n") : std::string());
      {
        std::lock_guard l(mu_);
        closeAfter_ = close;
        streaming_ = true;
      }
      enqueue(Piece{headText(status, res.headers, framing, close), {}}, false);
      Sink sink(*this, chunked, length);
      try {
        res.stream(sink);
      } catch (const std::exception&) {
        return asio::post(sock_.get_executor(), [self = shared_from_this()] { self->closeNow(); });
      }
      if (!sink.complete()) {
        // A short or overlong body cannot be framed correctly: end the connection after what was sent.
        std::lock_guard l(mu_);
        closeAfter_ = true;
      }
      enqueue(Piece{chunked ? "0\r\n\r\n" : "", {}}, true);
      return;
    }

    std::string_view body = res.staticBody.empty() ? std::string_view(res.body) : res.staticBody;
    std::string framing = bodyless(status) ? std::string() : "Content-Length: " + std::to_string(body.size()) + "\r\n";
    if (res.stream && isHead_ && !bodyless(status)) {
      auto v = http::findHeader(res.headers, "Content-Length");
      framing = v ? "Content-Length: " + *v + "\r\n" : std::string();
      if (v && v->find_first_of("\r\n") != std::string::npos) framing.clear();
    }
    {
      std::lock_guard l(mu_);
      closeAfter_ = close;
    }
    std::string head = headText(status, res.headers, framing, close);
    if (isHead_ || bodyless(status) || body.empty()) return enqueue(Piece{std::move(head), {}}, true);
    enqueue(Piece{std::move(head), {}}, false);
    if (!res.staticBody.empty()) enqueue(Piece{{}, res.staticBody}, true);
    else enqueue(Piece{std::move(res.body), {}}, true);
  }

  // ---- writing, from any thread ----

  bool outFailedLocked() {
    std::lock_guard l(mu_);
    return outFailed_;
  }

  bool enqueueWait(std::string piece) {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return outBytes_ < kSendWindow || outFailed_; });
    if (outFailed_) return false;
    l.unlock();
    enqueue(Piece{std::move(piece), {}}, false);
    return !outFailedLocked();
  }

  void enqueue(Piece p, bool last) {
    std::lock_guard l(mu_);
    if (outFailed_) {
      if (last) asio::post(sock_.get_executor(), [self = shared_from_this()] { self->closeNow(); });
      return;
    }
    outBytes_ += p.size();
    if (p.size() > 0) out_.push_back(std::move(p));
    if (last) outFinished_ = true;
    if (!writing_) {
      writing_ = true;
      asio::post(sock_.get_executor(), [self = shared_from_this()] { self->doWrite(); });
    }
  }

  // On the strand.
  void doWrite() {
    std::unique_lock l(mu_);
    if (outFailed_) {
      writing_ = false;
      return;
    }
    if (out_.empty()) {
      writing_ = false;
      bool finished = outFinished_;
      outFinished_ = false;
      l.unlock();
      if (finished) responseDone();
      return;
    }
    inflight_.clear();
    while (!out_.empty()) {
      inflight_.push_back(std::move(out_.front()));
      out_.pop_front();
    }
    l.unlock();
    std::vector<asio::const_buffer> bufs;
    bufs.reserve(inflight_.size());
    size_t total = 0;
    for (const auto& p : inflight_) {
      bufs.push_back(p.buffer());
      total += p.size();
    }
    // The socket is non-blocking: as much as it takes now, in one call; the rest waits for room.
    error_code ec;
    size_t sent = sock_.write_some(bufs, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {}, sent = 0;
    if (ec || sent == total) {
      // A stream keeps refilling the queue: now and then through the loop, so the stack stays flat.
      if (nested_ >= 4)
        return asio::post(sock_.get_executor(), [self = shared_from_this(), ec, sent] { self->onWrite(ec, sent); });
      ++nested_;
      onWrite(ec, sent);
      --nested_;
      return;
    }
    size_t skip = sent, first = 0;
    while (skip >= bufs[first].size()) skip -= bufs[first++].size();
    bufs.erase(bufs.begin(), bufs.begin() + ptrdiff_t(first));
    bufs.front() += skip;
    armWrite();
    asio::async_write(sock_, bufs,
                      [self = shared_from_this(), sent](error_code ec, size_t n) { self->onWrite(ec, sent + n); });
  }

  void onWrite(error_code ec, size_t n) {
    writeDl_.at = kNoDeadline;
    {
      std::lock_guard l(mu_);
      outBytes_ -= std::min(outBytes_, n);
      inflight_.clear();
      if (ec) {
        outFailed_ = true;
        writing_ = false;
        peerGone_ = true;
        if (cancelled_) cancelled_->store(true);
      }
    }
    cv_.notify_all();
    if (ec) return closeNow();
    doWrite();
  }

  // The whole reply is out.
  void responseDone() {
    if (phase_ == Phase::Closed || phase_ == Phase::Linger) return;
    bool close;
    {
      std::lock_guard l(mu_);
      close = closeAfter_ || peerGone_ || inFailed_ || !inDone_ || srv_.stopping.load();
    }
    if (close) return lingerOrClose();
    phase_ = Phase::Idle;
    if (!reading_ && buf_.size() > 0) return readHead(Clock::now() + srv_.opts.limits.headDeadline);
    armRead(Clock::now() + srv_.opts.limits.idleKeepAlive);
    watch();
  }

  // An answer that needs no handler, then the connection ends.
  void replyAndClose(int status, std::string body) {
    http::Headers h{{"Content-Type", "text/plain; charset=utf-8"}};
    replyNow(status, h, std::move(body), true);
  }

  // On the strand: written at once.
  void replyNow(int status, const http::Headers& headers, std::string body, bool close,
                std::string_view staticBody = {}) {
    phase_ = Phase::Handler;
    {
      std::lock_guard l(mu_);
      out_.clear();
      outBytes_ = 0;
      outFailed_ = false;
      outFinished_ = false;
      writing_ = false;
      streaming_ = false;
      inDone_ = !close;
      inFailed_ = false;
      peerGone_ = false;
      closeAfter_ = close;
      cancelled_ = std::make_shared<std::atomic<bool>>(false);
    }
    std::string_view bytes = staticBody.empty() ? std::string_view(body) : staticBody;
    std::string framing = bodyless(status) ? std::string() : "Content-Length: " + std::to_string(bytes.size()) + "\r\n";
    if (isHead_ || bodyless(status)) bytes = {};
    {
      std::lock_guard l(mu_);
      out_.push_back(Piece{headText(status, headers, framing, close), {}});
      if (!bytes.empty()) out_.push_back(staticBody.empty() ? Piece{std::move(body), {}} : Piece{{}, staticBody});
      for (const auto& p : out_) outBytes_ += p.size();
      outFinished_ = true;
      writing_ = true;
    }
    doWrite();
  }

  // Closing with unread input makes the kernel send a reset, which can destroy the reply the client
  // has not read yet; so the sending side is shut first and the rest of the input discarded briefly.
  void lingerOrClose() {
    if (phase_ == Phase::Closed || phase_ == Phase::Linger) return;
    phase_ = Phase::Linger;
    error_code ec;
    sock_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return closeNow();
    armRead(Clock::now() + kLinger);
    lingered_ = 0;
    if (!reading_) lingerRead();
  }

  void lingerRead() {
    if (phase_ != Phase::Linger) return;
    if (chunk_.empty()) chunk_.resize(kReadChunk);
    reading_ = true;
    sock_.async_read_some(asio::buffer(chunk_), [self = shared_from_this()](error_code ec, size_t n) {
      self->reading_ = false;
      self->lingered_ += n;
      if (ec || self->lingered_ > kLingerBytes) return self->closeNow();
      self->lingerRead();
    });
  }

  void failChannels() {
    {
      std::lock_guard l(mu_);
      inFailed_ = true;
      outFailed_ = true;
      peerGone_ = true;
      if (cancelled_) cancelled_->store(true);
    }
    cv_.notify_all();
  }

  void closeNow() {
    if (phase_ == Phase::Closed) return;
    phase_ = Phase::Closed;
    for (Deadline* d : {&readDl_, &writeDl_}) {
      d->gen++;
      d->at = d->waitingFor = kNoDeadline;
      d->timer.cancel();
    }
    error_code ec;
    sock_.shutdown(tcp::socket::shutdown_both, ec);
    sock_.close(ec);
    failChannels();
  }

  // ---- deadlines: each ends the connection when reached. Moving one is only a store while an
  // earlier wait is outstanding (that wait waits again for the new time): cancelling and re-arming a
  // timer on every request costs more than the request itself. A generation makes a stale expiry harmless.

  static constexpr Clock::time_point kNoDeadline = Clock::time_point::max();
  struct Deadline {
    explicit Deadline(const tcp::socket::executor_type& ex) : timer(ex) {}
    asio::steady_timer timer;
    Clock::time_point at = kNoDeadline;          // kNoDeadline: none
    Clock::time_point waitingFor = kNoDeadline;  // expiry of the outstanding wait
    uint64_t gen = 0;
  };

  void setDeadline(Deadline& d, Clock::time_point at) {
    d.at = at;
    if (phase_ == Phase::Closed || d.waitingFor <= at) return;
    waitFor(d, at);
  }
  void waitFor(Deadline& d, Clock::time_point at) {
    d.waitingFor = at;
    auto gen = ++d.gen;
    d.timer.expires_at(at);
    d.timer.async_wait([self = shared_from_this(), &d, gen](error_code ec) {
      if (ec || gen != d.gen) return;
      d.waitingFor = kNoDeadline;
      if (d.at == kNoDeadline) return;
      if (Clock::now() >= d.at) return self->closeNow();
      self->waitFor(d, d.at);
    });
  }
  void armRead(Clock::time_point at) { setDeadline(readDl_, at); }
  void disarmRead() { readDl_.at = kNoDeadline; }
  void armWrite() { setDeadline(writeDl_, Clock::now() + srv_.opts.limits.ioStall); }

  Impl& srv_;
  tcp::socket sock_;
  Deadline readDl_, writeDl_;
  boost::beast::flat_buffer buf_;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser_;
  std::vector<char> chunk_;
  std::vector<Piece> inflight_;
  // Strand only.
  Phase phase_ = Phase::Head;
  bool reading_ = false;
  size_t lingered_ = 0;
  bool isHead_ = false, keepAlive_ = false, http10_ = false;
  int nested_ = 0;  // heads parsed from the buffer within one another

  // Shared with the worker, guarded by mu_.
  std::mutex mu_;
  std::condition_variable cv_;
  std::string in_;
  size_t inOff_ = 0;
  bool inDone_ = false, inFailed_ = false, bodyReading_ = false, tooLarge_ = false, peerGone_ = false;
  std::deque<Piece> out_;
  size_t outBytes_ = 0;
  bool outFailed_ = false, outFinished_ = false, writing_ = false;
  bool closeAfter_ = false, streaming_ = false;
  std::shared_ptr<std::atomic<bool>> cancelled_ = std::make_shared<std::atomic<bool>>(false);
};

void Impl::accept() {
  auto& loop = *iocs[nextIoc++ % iocs.size()];
  acceptor->async_accept(loop, [this](error_code ec, tcp::socket sock) {
    if (stopping.load() || !acceptor->is_open()) return;
    if (ec && !transientAcceptError(ec)) {
      if (opts.onListenError) opts.onListenError(Error("accept tcp " + where + ": " + ec.message()));
      error_code ignored;
      acceptor->close(ignored);
      return;
    }
    if (ec) {
      // Out of descriptors or a similar passing shortage: try again shortly instead of spinning.
      acceptRetry->expires_after(std::chrono::milliseconds(50));
      acceptRetry->async_wait([this](error_code e) {
        if (!e) accept();
      });
      return;
    }
    auto s = std::make_shared<Session>(*this, std::move(sock));
    {
      std::lock_guard l(regMu);
      sessions.emplace(s.get(), s);
    }
    asio::dispatch(s->executor(), [s] { s->start(); });
    accept();
  });
}

void Impl::stop() {
  {
    std::lock_guard l(stopMu);
    if (stopped) return;
    stopped = true;
  }
  stopping.store(true);
  asio::dispatch(acceptor->get_executor(), [this] {
    error_code ec;
    acceptor->close(ec);
    acceptRetry->cancel();
  });
  std::vector<std::shared_ptr<Session>> live;
  {
    std::lock_guard l(regMu);
    for (auto& [p, w] : sessions)
      if (auto s = w.lock()) live.push_back(std::move(s));
  }
  for (auto& s : live) s->shutdownFromServer();
  live.clear();
  // Handlers see their body and sink fail and return; their last posts still find the loop running.
  pool.stop();
  for (auto& l : iocs) l->stop();
  for (auto& t : ioThreads) t.join();
  ioThreads.clear();
  acceptRetry.reset();
  acceptor.reset();
  iocs.clear();  // destroys what was still queued, and with it the last sessions
}

class ServerImpl final : public Server {
 public:
  explicit ServerImpl(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
  ~ServerImpl() override { stop(); }
  uint16_t port() const override { return impl_->port; }
  void stop() override { impl_->stop(); }
  void breakAcceptForTest() override {
    std::lock_guard l(impl_->stopMu);
    if (impl_->stopped) return;
    asio::dispatch(impl_->acceptor->get_executor(), [impl = impl_.get()] {
      if (impl->acceptor->is_open()) ::shutdown(impl->acceptor->native_handle(), SHUT_RDWR);
    });
  }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace

Result<std::unique_ptr<Server>> Server::start(Options opts) {
  auto impl = std::make_unique<Impl>(std::move(opts));
  auto& o = impl->opts;
  std::string where = o.host + ":" + std::to_string(o.port);
  error_code ec;
  auto addr = asio::ip::make_address(o.host, ec);
  if (ec) return fail("listen tcp " + where + ": " + ec.message());
  for (size_t i = 0; i < std::max<size_t>(o.ioThreads, 1); ++i)
    impl->iocs.push_back(std::make_unique<asio::io_context>(1));
  impl->acceptor.emplace(*impl->iocs[0]);
  impl->acceptRetry.emplace(impl->acceptor->get_executor());
  tcp::endpoint ep(addr, o.port);
  auto& acc = *impl->acceptor;
  if (o.listenFd >= 0) {
    acc.assign(addr.is_v6() ? tcp::v6() : tcp::v4(), o.listenFd, ec);
    if (ec) {
      ::close(o.listenFd);
      return fail("listen tcp " + where + ": " + ec.message());
    }
  } else {
    acc.open(ep.protocol(), ec);
    // SO_REUSEADDR only: a restarted listener may take its port back, and no other socket can share it.
    if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acc.bind(ep, ec);
    if (!ec) acc.listen(o.limits.backlog > 0 ? o.limits.backlog : SOMAXCONN, ec);
    if (ec) return fail("listen tcp " + where + ": " + ec.message());
  }
  impl->port = acc.local_endpoint(ec).port();
  impl->where = o.host + ":" + std::to_string(impl->port);
  impl->accept();
  for (auto& loop : impl->iocs)
    impl->ioThreads.emplace_back([ioc = loop.get()] {
      auto guard = asio::make_work_guard(*ioc);
      ioc->run();
    });
  return std::unique_ptr<Server>(new ServerImpl(std::move(impl)));
}

}  // namespace zv::httpd
