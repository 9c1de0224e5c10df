// The curl-multi engine of the egress clients.
#include "runtime/egress/http.hpp"

#include "runtime/egress/curl_url.hpp"
#include "runtime/host/hooks.hpp"
#include "common/json/text.hpp"
#include "common/json/write.hpp"
#include "runtime/threading/io_runtimes.hpp"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <format>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

namespace ovra::runtime::http {

namespace {

// Header names are ASCII; std::tolower would consult the locale for every character.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// TLS limited to what FIPS 140 approves: libcurl builds its TLS context from OpenSSL's default
// library context, not from our FIPS provider's, so the protocol versions, cipher suites and key
// exchange groups are restricted instead.
constexpr const char* TLS12_CIPHERS =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:"
    "ECDHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:DHE-RSA-AES128-GCM-SHA256";
constexpr const char* TLS13_CIPHERS = "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256";
constexpr const char* TLS_GROUPS = "P-256:P-384:P-521";

// Credentials that must not follow a redirect to another origin.
constexpr std::string_view SENSITIVE_HEADERS[] = {"authorization", "cookie", "cookie2", "proxy-authorization",
                                                  "www-authenticate"};

constexpr int MAX_URLS_PER_CHAIN = 10;  // the first request and at most 9 redirects
constexpr std::size_t STREAM_BUFFER_LIMIT = 1 << 20;
// libcurl's receive buffer: its default (16 KiB) for bodies kept in memory, which are mostly small
// and may be many at once; a larger one for bodies read piece by piece (downloads), where every
// piece costs a read from the socket and a call of ours.
constexpr long STREAM_RECEIVE_BUFFER = 512L << 10;
constexpr std::size_t SMALL_BODY = 1024;  // a request body libcurl sends without asking first
constexpr std::size_t BODY_RESERVE_LIMIT = std::size_t{16} << 20;

bool plain_http(std::string_view url) { return url.size() >= 7 && iequals(url.substr(0, 7), "http://"); }

bool is_redirect(long status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

std::optional<Origin> origin_of(const std::string& url) {
  CurlUrl h = make_curl_url();
  if (!h || curl_url_set(h.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
  Origin o;
  for (auto [part, out] : {std::pair{CURLUPART_SCHEME, &o.scheme}, {CURLUPART_HOST, &o.host}, {CURLUPART_PORT, &o.port}})
    *out = curl_url_part(h.get(), part, part == CURLUPART_PORT ? CURLU_DEFAULT_PORT : 0).value_or("");
  std::ranges::transform(o.host, o.host.begin(), [](unsigned char c) { return std::tolower(c); });
  return o;
}

// A header field that cannot be sent as it is (a line break would start another field).
bool forbidden_in_header(std::string_view name, std::string_view value) {
  if (name.empty()) return true;
  for (char c : name) {
    auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7F || c == ':') return true;
  }
  for (char c : value) {
    auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b == 0x7F) return true;
  }
  return false;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// --- headers, responses, certificates ------------------------------------------------------------

void Headers::set(std::string name, std::string value) {
  remove(name);
  add(std::move(name), std::move(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return iequals(f.first, name); });
}

const std::string* Headers::get(std::string_view name) const {
  for (const auto& f : fields_)
    if (iequals(f.first, name)) return &f.second;
  return nullptr;
}

std::expected<Response, Error> Response::error_for_status() && {
  if (status >= 400) return std::unexpected(Error::status(url, status));
  return std::move(*this);
}

std::expected<json::Value, Error> Response::json() const {
  auto value = json::parse(body);
  if (!value) return std::unexpected(Error(Error::Kind::Decode, url, std::make_shared<const Cause>(value.error().message())));
  return std::move(*value);
}

std::expected<Certificate, Error> Certificate::from_pem(std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  X509* raw = bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  if (!raw)
    return std::unexpected(
        Error(Error::Kind::Builder, "", std::make_shared<const Cause>("the text is not a PEM certificate")));
  Certificate c;
  c.cert_ = std::shared_ptr<X509>(raw, &X509_free);
  return c;
}

// --- transfers and sessions ----------------------------------------------------------------------

using Clock = std::chrono::steady_clock;

// Why a callback of ours told libcurl to stop the transfer; turned into an error once libcurl has
// returned, because nothing may be thrown through libcurl's frames (nor allocated while failing).
enum class CallbackFailure : std::uint8_t { None, BodyTooLarge, OutOfMemory, Internal, LocalAddress };

struct Transfer;

// An easy handle and what libcurl keeps set on it from one request to the next: the options that
// point at the handle's own state are set once, the others again only when a request differs
// from the handle's last one (setting them costs more than the rest of starting a request).
struct Handle {
  CURL* easy = nullptr;
  Transfer* transfer = nullptr;  // the hop it carries, while it carries one
  char errbuf[CURL_ERROR_SIZE] = {};
  std::string url;
  std::optional<Method> method;
  Headers fields;
  bool blank_type = false;  // the empty Content-Type that keeps libcurl from sending its own
  bool blank_expect = false;  // the empty Expect that keeps libcurl from asking to go on
  curl_slist* list = nullptr;
  bool watches_head = false;  // whether on_header is called for the hop's header lines
  bool tls_limited = false;   // whether the handle carries the TLS limits

  Handle() = default;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (easy) curl_easy_cleanup(easy);
    curl_slist_free_all(list);
  }
};

struct Transfer {
  // The request of the current hop.
  Method method;
  std::string url;
  Headers headers;
  std::vector<std::string> origin_bound;  // names of headers dropped with the credentials
  std::string body_storage;  // the body when the request owns it
  std::string_view body;     // the body sent: body_storage, or bytes the caller keeps
  std::optional<std::chrono::milliseconds> timeout;  // the response time limit, if any
  std::size_t max_body_size = DEFAULT_MAX_BODY_SIZE;
  std::function<bool(std::size_t)> charge;  // a shared limit on bodies read into memory
  int requests = 0;  // requests of this chain so far, the first included

  // Driver-only state of the current hop.
  CURL* easy = nullptr;
  Handle* handle = nullptr;  // easy's
  std::string response_body;
  bool head_received = false;  // the head of the response the caller gets
  CallbackFailure failure = CallbackFailure::None;
  std::string refused_address;  // the address a LocalAddress failure names

  // When the current wait (for the head, or for the next piece of the body) runs out, in ticks of
  // Clock; 0 when there is no limit. Moved on by the driver and, for a streamed body, by the reader.
  std::atomic<Clock::rep> deadline{0};
  void restart_clock() noexcept {
    if (timeout) deadline.store((Clock::now() + *timeout).time_since_epoch().count());
  }

  std::atomic<bool> canceled{false};
  // Guarded by the session's mutex.
  bool done = false;
  std::optional<std::expected<Response, Error>> outcome;

  // A streamed body: the final response's head once its body begins, and the body read so far
  // (guarded by the session's mutex); the driver pauses the transfer while the reader lags.
  bool streaming = false;
  std::mutex* session_mutex = nullptr;
  bool follow_redirects = true;
  std::optional<Response> head;
  std::string stream_buffer;
  bool paused = false;             // driver only
  std::atomic<bool> resume{false};  // set by the reader
};

class Session {
 public:
  explicit Session(ClientConfig config) : config_(std::move(config)) {}
  ~Session() {
    for (auto& [easy, t] : active_) curl_multi_remove_handle(multi_, easy);
    handles_.clear();
    if (multi_) curl_multi_cleanup(multi_);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  bool init() {
    global_init();
    multi_ = curl_multi_init();
    return multi_ != nullptr;
  }
  const ClientConfig& config() const noexcept { return config_; }
  // The allow-list of the client that now holds this session (a pooled one changes hands).
  void adopt_snapshot(std::shared_ptr<const egress::ActiveAllowlist> snapshot) { config_.snapshot = std::move(snapshot); }
  // No transfer in progress, none waiting to start: nothing of a request is left in the session.
  bool quiet() {
    std::lock_guard lock(mutex_);
    return active_.empty() && incoming_.empty() && !driving_;
  }

  void submit(std::shared_ptr<Transfer> t) {
    t->session_mutex = &mutex_;
    t->follow_redirects = config_.follow_redirects;
    t->max_body_size = config_.max_body_size;
    if (!t->timeout) t->timeout = config_.timeout;
    {
      std::lock_guard lock(mutex_);
      incoming_.push_back(std::move(t));
    }
    has_incoming_.store(true);
    wake();
  }

  void cancel(Transfer& t) {
    if (!t.canceled.exchange(true)) wake();
  }

  std::mutex& mutex() noexcept { return mutex_; }
  void wake_driver() { wake(); }

  bool is_done(const Transfer& t) {
    std::lock_guard lock(mutex_);
    return t.done;
  }

  // Drives transfers until `ready()` holds (checked under the lock). A stop, or the host's cancel,
  // aborts `mine`.
  void drive_until(const std::function<bool()>& ready, std::span<Transfer* const> mine, std::stop_token stop) {
    std::unique_lock lock(mutex_);
    bool aborted = false;
    while (!ready()) {
      if (!aborted && (stop.stop_requested() || host::cancel::is_canceled())) {
        aborted = true;
        for (Transfer* t : mine) cancel(*t);
      }
      if (driving_) {
        idle_cv_.wait_for(lock, std::chrono::milliseconds(20));
        continue;
      }
      driving_ = true;
      std::vector<std::shared_ptr<Transfer>> fresh = std::exchange(incoming_, {});
      has_incoming_.store(false);
      lock.unlock();
      std::vector<std::shared_ptr<Transfer>> finished;
      try {
        round(fresh, finished, [&] {
          std::lock_guard relock(mutex_);
          return ready();
        });
      } catch (...) {
        lock.lock();
        driving_ = false;
        idle_cv_.notify_all();
        throw;
      }
      lock.lock();
      for (auto& t : finished) t->done = true;
      driving_ = false;
      idle_cv_.notify_all();
    }
  }

 private:
  // Interrupts a driver blocked in curl_multi_poll; a system call, so only when one may be there.
  void wake() {
    if (polling_.load()) curl_multi_wakeup(multi_);
  }

  void finish(const std::shared_ptr<Transfer>& t, std::expected<Response, Error> outcome,
              std::vector<std::shared_ptr<Transfer>>& finished) {
    if (t->easy) release(*t);
    t->outcome = std::move(outcome);  // read by waiters only once `done` is set under the lock
    finished.push_back(t);
  }

  // Takes the hop's easy handle back for the next request, with the default receive buffer.
  void release(Transfer& t) {
    CURL* easy = std::exchange(t.easy, nullptr);
    Handle* handle = std::exchange(t.handle, nullptr);
    if (active_.erase(easy) != 0) curl_multi_remove_handle(multi_, easy);
    if (t.streaming) curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, static_cast<long>(CURL_MAX_WRITE_SIZE));
    handle->transfer = nullptr;
    idle_.push_back(handle);
  }

  // A wait that ran out: for the head, counted from the start of the request (connecting, the TLS
  // handshake and the upload included), or for the next piece of the body.
  Error timeout_error(const Transfer& t) {
    Error e(t.head_received ? Error::Kind::Body : Error::Kind::Request, t.url,
            std::make_shared<const Cause>("operation timed out"));
    e.mark_timeout();
    return e;
  }

  // One pass: start new transfers, drop canceled ones, let libcurl work (waiting up to 100 ms for
  // sockets, or less until the next deadline, unless what the driver waits for is there already:
  // a streamed body's piece, or the pause of a full buffer), settle finished hops and end those
  // out of time.
  void round(std::vector<std::shared_ptr<Transfer>>& fresh, std::vector<std::shared_ptr<Transfer>>& finished,
             const std::function<bool()>& driver_ready) {
    for (auto& t : fresh) {
      if (t->canceled) {
        finish(t, std::unexpected(Error::canceled(t->url)), finished);
        continue;
      }
      t->requests = 1;
      t->restart_clock();
      if (auto error = start(t)) finish(t, std::unexpected(std::move(*error)), finished);
    }
    std::vector<std::shared_ptr<Transfer>> dropped;
    for (auto& [easy, t] : active_) {
      if (t->canceled) dropped.push_back(t);
      else if (t->paused && t->resume.exchange(false)) {
        t->paused = false;
        t->restart_clock();
        curl_easy_pause(easy, CURLPAUSE_CONT);
      }
    }
    for (auto& t : dropped) finish(t, std::unexpected(Error::canceled(t->url)), finished);
    if (!finished.empty()) return;

    int running = 0;
    if (!active_.empty()) {
      curl_multi_perform(multi_, &running);
      if (settle(finished) != 0) return;
    }
    // A paused transfer waits for its reader, not for the server: its clock stands still.
    Clock::rep now = Clock::now().time_since_epoch().count();
    std::optional<Clock::rep> next_deadline;
    std::vector<std::shared_ptr<Transfer>> late;
    for (auto& [easy, t] : active_) {
      Clock::rep deadline = t->deadline.load();
      if (t->paused || deadline == 0) continue;
      if (deadline <= now) late.push_back(t);
      else next_deadline = std::min(next_deadline.value_or(deadline), deadline);
    }
    for (auto& t : late) finish(t, std::unexpected(timeout_error(*t)), finished);
    if (!finished.empty() || driver_ready()) return;

    // Nothing finished: wait for sockets, new work, a cancel or the next deadline (whichever comes
    // first); the next round lets libcurl act on what arrived.
    int wait_ms = active_.empty() ? 20 : 100;
    if (next_deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(Clock::duration(*next_deadline - now)).count();
      wait_ms = static_cast<int>(std::clamp<decltype(left)>(left, 0, wait_ms));
    }
    polling_.store(true);
    if (!has_incoming_.load()) curl_multi_poll(multi_, nullptr, 0, wait_ms, nullptr);
    polling_.store(false);
  }

  std::size_t settle(std::vector<std::shared_ptr<Transfer>>& finished) {
    std::size_t before = finished.size();
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      auto it = active_.find(msg->easy_handle);
      if (it == active_.end()) continue;
      std::shared_ptr<Transfer> t = it->second;
      CURLcode code = msg->data.result;
      if (code != CURLE_OK) {
        finish(t, std::unexpected(transport_error(*t, code)), finished);
        continue;
      }
      long status = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
      char* next = nullptr;
      bool redirect = is_redirect(status);
      if (redirect && config_.follow_redirects && curl_easy_getinfo(t->easy, CURLINFO_REDIRECT_URL, &next) == CURLE_OK &&
          next) {
        if (auto error = follow(t, static_cast<std::uint16_t>(status), next)) finish(t, std::unexpected(std::move(*error)), finished);
        continue;
      }
      Response r;
      r.status = static_cast<std::uint16_t>(status);
      r.headers = response_headers(t->easy);
      r.body = std::move(t->response_body);
      r.url = shown_url(t->url);
      finish(t, std::move(r), finished);
    }
    return finished.size() - before;
  }

  // display_url parses the URL again, which costs more than the rest of settling a small response;
  // a client's requests mostly go to one URL, so the last answer is kept.
  const std::string& shown_url(const std::string& url) {
    if (url != shown_for_) {
      std::string shown = display_url(url), key = url;
      shown_.swap(shown);
      shown_for_.swap(key);
    }
    return shown_;
  }

  // The header fields of the last response of the hop (not those of interim 1xx ones).
  static Headers response_headers(CURL* easy) {
    Headers out;
    out.reserve(8);
    curl_header* prev = nullptr;
    while (curl_header* h = curl_easy_nextheader(easy, CURLH_HEADER, -1, prev)) {
      out.add(h->name, h->value);
      prev = h;
    }
    return out;
  }

  // The next hop of a redirect, or the error that ends the chain.
  std::optional<Error> follow(const std::shared_ptr<Transfer>& t, std::uint16_t status, std::string_view location) {
    auto refused = [&t](auto cause) {
      return Error(Error::Kind::Redirect, t->url, std::make_shared<const Cause>(std::move(cause)));
    };
    auto next = egress::parse_request_url(location);
    if (!next) return refused(next.error());
    if (auto allowed = egress::check_host_against(next->host, config_.snapshot.get()); !allowed)
      return refused(allowed.error());
    if (next->scheme != "http" && next->scheme != "https") return refused("redirect to a scheme other than http or https");
    if (t->requests >= MAX_URLS_PER_CHAIN)
      return Error(Error::Kind::Redirect, t->url, std::make_shared<const Cause>("too many redirects"));

    if (status == 301 || status == 302 || status == 303) {
      if (t->method == Method::Post) t->method = Method::Get;
      t->body = {};
      for (std::string_view h : {"transfer-encoding", "content-encoding", "content-type", "content-length"})
        t->headers.remove(h);
    }
    if (origin_of(next->text) != origin_of(t->url)) {
      for (std::string_view h : SENSITIVE_HEADERS) t->headers.remove(h);
      for (const std::string& h : t->origin_bound) t->headers.remove(h);
    }

    release(*t);
    t->url = std::move(next->text);
    ++t->requests;
    return start(t);
  }

  Error transport_error(const Transfer& t, CURLcode code) {
    if (t.canceled) return Error::canceled(t.url);
    switch (t.failure) {
      case CallbackFailure::None: break;
      case CallbackFailure::BodyTooLarge: return Error::body_too_large(t.url, t.max_body_size);
      case CallbackFailure::OutOfMemory:
        return Error(Error::Kind::Body, t.url, std::make_shared<const Cause>("out of memory while reading the response body"));
      case CallbackFailure::Internal:
        return Error(Error::Kind::Body, t.url, std::make_shared<const Cause>("the response body could not be read"));
      case CallbackFailure::LocalAddress:
        if (code == CURLE_COULDNT_CONNECT)
          return Error(Error::Kind::Request, t.url,
                       std::make_shared<const Cause>(egress::EgressError::local_address(t.refused_address)));
        break;
    }
    std::string detail = curl_easy_strerror(code);
    if (t.handle->errbuf[0] != '\0') detail += std::string(": ") + t.handle->errbuf;
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    Error::Kind kind = status >= 200 ? Error::Kind::Body : Error::Kind::Request;  // failed after the head?
    if (code == CURLE_BAD_CONTENT_ENCODING) kind = Error::Kind::Decode;
    Error e(kind, t.url, std::make_shared<const Cause>(std::move(detail)));
    if (code == CURLE_OPERATION_TIMEDOUT) e.mark_timeout();
    return e;
  }

  // libcurl's callbacks are called from its C frames: they never throw. A failure is recorded in
  // the transfer, the callback answers with libcurl's error code, and the failure is reported once
  // libcurl has returned (transport_error).
  static std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) noexcept {
    Transfer* t = static_cast<Handle*>(user)->transfer;
    if (t->canceled) return CURL_WRITEFUNC_ERROR;
    try {
      return t->streaming ? stream_body(*t, data, size * n) : keep_body(*t, data, size * n);
    } catch (const std::bad_alloc&) {
      t->failure = CallbackFailure::OutOfMemory;
    } catch (...) {
      t->failure = CallbackFailure::Internal;
    }
    return CURL_WRITEFUNC_ERROR;
  }

  // A body read into memory, up to the client's limit (an announced length above it ends the
  // transfer before anything is kept).
  static std::size_t keep_body(Transfer& t, const char* data, std::size_t bytes) {
    if (t.response_body.empty()) {
      curl_off_t announced = -1;
      if (curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK && announced > 0) {
        if (static_cast<std::uint64_t>(announced) > t.max_body_size) {
          t.failure = CallbackFailure::BodyTooLarge;
          return CURL_WRITEFUNC_ERROR;
        }
        // Room for the announced body at once: grown piece by piece, a body of a few hundred
        // kilobytes is copied several times over, into fresh pages each time. An announcement is
        // only a claim: beyond a point the body grows as it really arrives.
        t.response_body.reserve(std::min(static_cast<std::size_t>(announced), BODY_RESERVE_LIMIT));
      }
    }
    if (bytes > t.max_body_size - t.response_body.size() || (t.charge && !t.charge(bytes))) {
      t.failure = CallbackFailure::BodyTooLarge;
      return CURL_WRITEFUNC_ERROR;
    }
    t.response_body.append(data, bytes);
    t.restart_clock();
    return bytes;
  }

  static std::size_t stream_body(Transfer& t, const char* data, std::size_t bytes) {
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    t.restart_clock();
    if (t.follow_redirects && is_redirect(status)) return bytes;  // the body of a hop we will follow
    std::lock_guard lock(*t.session_mutex);
    if (!t.head) {
      Response head;
      head.status = static_cast<std::uint16_t>(status);
      head.headers = response_headers(t.easy);
      head.url = display_url(t.url);
      t.head = std::move(head);
    }
    if (t.stream_buffer.size() >= STREAM_BUFFER_LIMIT) {
      t.paused = true;  // libcurl hands the same bytes again once resumed
      return CURL_WRITEFUNC_PAUSE;
    }
    t.stream_buffer.append(data, bytes);
    return bytes;
  }

  // Each header line; the blank one ends a head. Once the head of the response the caller gets is
  // in, the clock runs for the body.
  static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) noexcept {
    Transfer* t = static_cast<Handle*>(user)->transfer;
    std::size_t bytes = size * n;
    if (bytes > 0 && bytes <= 2 && (data[0] == '\r' || data[0] == '\n')) {
      long status = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
      if (status >= 200 && !(t->follow_redirects && is_redirect(status))) {
        t->head_received = true;
        t->restart_clock();
      }
    }
    return bytes;
  }

  // Every address libcurl connects to, after name resolution (the proxy's, when one carries the
  // request): under local_refusal() one of the server's own networks gets no socket, so a name that
  // resolves there is refused as the address itself is.
  static curl_socket_t on_open_socket(void* user, curlsocktype purpose, curl_sockaddr* address) noexcept {
    Transfer* t = static_cast<Handle*>(user)->transfer;
    if (purpose == CURLSOCKTYPE_IPCXN && t) {
      std::array<std::uint8_t, 16> bytes{};
      bool v6 = address->family == AF_INET6;
      char shown[INET6_ADDRSTRLEN] = "";
      if (v6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address->addr);
        std::memcpy(bytes.data(), &in6->sin6_addr, 16);
        inet_ntop(AF_INET6, &in6->sin6_addr, shown, sizeof shown);
      } else if (address->family == AF_INET) {
        const auto* in4 = reinterpret_cast<const sockaddr_in*>(&address->addr);
        std::memcpy(bytes.data(), &in4->sin_addr, 4);
        inet_ntop(AF_INET, &in4->sin_addr, shown, sizeof shown);
      }
      if ((address->family == AF_INET || v6) && egress::is_local_address(v6, bytes)) {
        t->failure = CallbackFailure::LocalAddress;
        try {
          t->refused_address = shown;
        } catch (...) {
        }
        return CURL_SOCKET_BAD;
      }
    }
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  }

  static CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* user) noexcept {
    const auto* config = static_cast<const ClientConfig*>(user);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    for (const Certificate& c : config->extra_roots) X509_STORE_add_cert(store, c.x509().get());
    return CURLE_OK;
  }

  // An easy handle with the settings every request of this client shares; handles are reused.
  Handle* acquire() {
    if (!idle_.empty()) {
      Handle* h = idle_.back();
      idle_.pop_back();
      return h;
    }
    auto h = std::make_unique<Handle>();
    CURL* e = h->easy = curl_easy_init();
    if (!e) return nullptr;
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, h->errbuf);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, h.get());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Session::on_body);
    if (config_.connect_timeout)
      curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(config_.connect_timeout->count()));
    if (!config_.verify_tls) {
      curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    if (config_.proxy) {
      curl_easy_setopt(e, CURLOPT_PROXY, config_.proxy->c_str());
      // An empty exclusion list: no_proxy from the environment cannot send a request elsewhere.
      curl_easy_setopt(e, CURLOPT_NOPROXY, "");
    }
    if (!config_.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, config_.ca_file.c_str());
    if (!config_.ca_dir.empty()) curl_easy_setopt(e, CURLOPT_CAPATH, config_.ca_dir.c_str());
    if (!config_.extra_roots.empty()) {
      curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &Session::on_ssl_ctx);
      curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &config_);
    }
    // The pool hands a session only to clients of the same answer (pool_key), so the handle keeps it.
    if (config_.snapshot && config_.snapshot->local_addresses_refused) {
      curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Session::on_open_socket);
      curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, h.get());
    }
    handles_.push_back(std::move(h));
    return handles_.back().get();
  }

  // Gives the hop's easy handle its header lines. Requests of one client mostly carry the same
  // fields, so a handle keeps the list it was last given while they stay the same: building it
  // takes a handful of allocations every time.
  std::optional<Error> set_headers(const Transfer& t) {
    bool blank_type = (t.method == Method::Post || t.method == Method::Put) && !t.headers.contains("content-type");
    // libcurl asks the server whether to go on ("Expect: 100-continue") only for a body above a
    // kilobyte (above a megabyte in its later versions), and then waits for an answer that many
    // servers never give. Below that the line would only be read by libcurl against every field
    // it looks for, request after request.
    bool blank_expect = t.body.size() > SMALL_BODY;
    Handle& sent = *t.handle;
    bool same = sent.blank_type == blank_type && sent.blank_expect == blank_expect && sent.fields == t.headers;
    if (sent.list && same) return std::nullopt;
    Headers fields = t.headers;
    curl_slist* list = nullptr;
    auto append = [&list](const char* line) {
      curl_slist* longer = curl_slist_append(list, line);
      if (!longer) curl_slist_free_all(std::exchange(list, nullptr));  // a header must not go missing
      else list = longer;
      return longer != nullptr;
    };
    bool complete = true;
    for (const auto& [name, value] : t.headers) complete = complete && append((name + ": " + value).c_str());
    if (blank_type) complete = complete && append("Content-Type:");
    if (blank_expect) complete = complete && append("Expect:");
    if (!complete) return Error(Error::Kind::Builder, t.url, std::make_shared<const Cause>("out of memory"));
    curl_easy_setopt(t.easy, CURLOPT_HTTPHEADER, list);
    curl_slist_free_all(std::exchange(sent.list, list));
    sent.fields = std::move(fields);
    sent.blank_type = blank_type;
    sent.blank_expect = blank_expect;
    return std::nullopt;
  }

  // Sets up and adds the easy handle of the current hop; an error when libcurl refuses.
  std::optional<Error> start(const std::shared_ptr<Transfer>& t) {
    for (const auto& [name, value] : t->headers)
      if (forbidden_in_header(name, value))
        return Error(Error::Kind::Builder, t->url,
                     std::make_shared<const Cause>("the header " + std::string(forbidden_in_header(name, "") ? "name" : "value") +
                                                   " of a request has a character that is not allowed there"));
    t->response_body.clear();
    t->head_received = false;
    t->failure = CallbackFailure::None;
    t->refused_address.clear();
    Handle* h = acquire();
    if (!h) return Error(Error::Kind::Builder, t->url, std::make_shared<const Cause>("out of memory"));
    h->transfer = t.get();
    h->errbuf[0] = '\0';
    t->handle = h;
    CURL* e = t->easy = h->easy;
    if (h->url != t->url) {
      h->url.clear();  // known again only once libcurl holds the new one
      if (curl_easy_setopt(e, CURLOPT_URL, t->url.c_str()) != CURLE_OK)
        return Error(Error::Kind::Builder, t->url, std::make_shared<const Cause>("out of memory"));
      h->url = t->url;
    }
    if (t->streaming) curl_easy_setopt(e, CURLOPT_BUFFERSIZE, STREAM_RECEIVE_BUFFER);
    // The TLS limits make every request of a handle cost more, TLS or not: a handle gets them once
    // it carries anything but plain http, and keeps them.
    if (!h->tls_limited && !plain_http(t->url)) {
      curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
      curl_easy_setopt(e, CURLOPT_SSL_CIPHER_LIST, TLS12_CIPHERS);
      curl_easy_setopt(e, CURLOPT_TLS13_CIPHERS, TLS13_CIPHERS);
      curl_easy_setopt(e, CURLOPT_SSL_EC_CURVES, TLS_GROUPS);
      h->tls_limited = true;
    }
    // Only a time limit needs to know where the head ends; without one libcurl need not hand over
    // every header line. Both options go together: with header data but no header callback,
    // libcurl would hand the header lines to on_body.
    if (bool watch = t->timeout.has_value(); h->watches_head != watch) {
      curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, watch ? &Session::on_header : nullptr);
      curl_easy_setopt(e, CURLOPT_HEADERDATA, watch ? h : nullptr);
      h->watches_head = watch;
    }
    if (h->method != t->method) {
      h->method.reset();
      switch (t->method) {
        case Method::Get: curl_easy_setopt(e, CURLOPT_HTTPGET, 1L); break;
        case Method::Head: curl_easy_setopt(e, CURLOPT_NOBODY, 1L); break;
        case Method::Post:
        case Method::Put: curl_easy_setopt(e, CURLOPT_NOBODY, 0L); break;
        case Method::Delete: curl_easy_setopt(e, CURLOPT_HTTPGET, 1L); break;
      }
      // PUT is sent as a POST whose verb is replaced, so that the body travels the same way.
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, t->method == Method::Put ? "PUT" : t->method == Method::Delete ? "DELETE" : nullptr);
      h->method = t->method;
    }
    if (t->method == Method::Post || t->method == Method::Put) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body.empty() ? "" : t->body.data());
    }
    if (auto error = set_headers(*t)) return error;

    if (CURLMcode rc = curl_multi_add_handle(multi_, e); rc != CURLM_OK)
      return Error(Error::Kind::Request, t->url, std::make_shared<const Cause>(curl_multi_strerror(rc)));
    active_.emplace(e, t);
    return std::nullopt;
  }

  ClientConfig config_;
  CURLM* multi_ = nullptr;
  std::mutex mutex_;
  std::condition_variable idle_cv_;
  bool driving_ = false;
  std::vector<std::shared_ptr<Transfer>> incoming_;
  std::atomic<bool> has_incoming_{false};
  std::atomic<bool> polling_{false};
  // Only the driving thread touches these.
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;
  std::vector<std::unique_ptr<Handle>> handles_;
  std::vector<Handle*> idle_;
  std::string shown_for_, shown_;
};

namespace {

// Idle sessions of finished clients, kept with their open connections for the next client built
// with the same settings: a remote call builds a client of its own, and connecting again (a TLS
// handshake for each of its requests in flight) costs more than a whole batch of small requests.
// A session is handed to one client at a time, and only one whose every setting that shapes a
// connection or a transfer is the same (libcurl itself never reuses a connection for another host
// or port): so a connection verified against one set of roots never carries a request of a client
// that trusts others, or none. A client takes a pooled session's connections, not its allow-list:
// its own snapshot replaces the old one, and every request and redirect hop is checked against it.
class SessionPool {
 public:
  static SessionPool& instance() {
    static auto* pool = new SessionPool;  // never destroyed: sessions may be released during exit
    return *pool;
  }

  std::unique_ptr<Session> take(const std::string& key) {
    std::vector<std::unique_ptr<Session>> expired;
    std::unique_ptr<Session> found;
    {
      std::lock_guard lock(mutex_);
      expired = drop_expired(Clock::now());
      for (auto it = idle_.rbegin(); it != idle_.rend(); ++it)
        if (it->key == key) {
          found = std::move(it->session);
          idle_.erase(std::next(it).base());
          break;
        }
    }
    return found;  // the expired ones close their connections here, outside the lock
  }

  void clear() {
    std::vector<Idle> all;
    {
      std::lock_guard lock(mutex_);
      all.swap(idle_);
    }
  }

  // Keeps `session` for a later client; the oldest idle one of its settings, or of all, makes room.
  void give_back(std::string key, std::unique_ptr<Session> session) {
    std::vector<std::unique_ptr<Session>> expired;
    std::lock_guard lock(mutex_);
    auto now = Clock::now();
    expired = drop_expired(now);
    auto evict = [&](auto it) {
      expired.push_back(std::move(it->session));
      idle_.erase(it);
    };
    if (std::ranges::count(idle_, key, &Idle::key) >= static_cast<std::ptrdiff_t>(MAX_IDLE_PER_KEY))
      evict(std::ranges::find(idle_, key, &Idle::key));
    if (idle_.size() >= MAX_IDLE) evict(idle_.begin());
    idle_.push_back(Idle{std::move(key), std::move(session), now});
  }  // the lock goes first: the evicted ones close their connections outside it

 private:
  // A backend keeps a few pools' connections open between calls, and not for long: servers close
  // idle connections themselves after about a minute. A call may run a session per thread (a lane,
  // EgressClient::lane), up to one per request in flight: as many are kept for the next call.
  static constexpr std::size_t MAX_IDLE_PER_KEY = 32, MAX_IDLE = 48;
  static constexpr auto IDLE_LIFETIME = std::chrono::seconds(50);

  struct Idle {
    std::string key;
    std::unique_ptr<Session> session;
    Clock::time_point since;
  };

  std::vector<std::unique_ptr<Session>> drop_expired(Clock::time_point now) {
    std::vector<std::unique_ptr<Session>> out;
    std::erase_if(idle_, [&](Idle& i) {
      if (now - i.since < IDLE_LIFETIME) return false;
      out.push_back(std::move(i.session));
      return true;
    });
    return out;
  }

  std::mutex mutex_;
  std::vector<Idle> idle_;  // oldest first
};

// Every setting of a client but its allow-list snapshot, as one text.
std::optional<std::string> pool_key(const ClientConfig& c) {
  auto ms = [](const std::optional<std::chrono::milliseconds>& d) { return d ? std::to_string(d->count()) : "-"; };
  // Whether the server's own networks are refused shapes which connections a session may hold.
  bool local_refused = c.snapshot && c.snapshot->local_addresses_refused;
  std::string key = std::format("{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|", ms(c.timeout), ms(c.connect_timeout), c.max_body_size,
                                c.follow_redirects, c.verify_tls, c.ca_file.size(), c.ca_file, c.ca_dir.size(), c.ca_dir,
                                c.proxy ? std::to_string(c.proxy->size()) + ":" + *c.proxy : "-", local_refused);
  for (const Certificate& root : c.extra_roots) {
    unsigned char* der = nullptr;
    int length = i2d_X509(root.x509().get(), &der);
    if (length <= 0) return std::nullopt;  // not comparable: this client gets a session of its own
    key += std::to_string(length) + ':';
    key.append(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
    OPENSSL_free(der);
  }
  return key;
}

}  // namespace

std::expected<std::shared_ptr<Session>, Error> make_session(ClientConfig config) {
  std::optional<std::string> key = pool_key(config);
  std::unique_ptr<Session> session = key ? SessionPool::instance().take(*key) : nullptr;
  if (session) {
    session->adopt_snapshot(std::move(config.snapshot));
  } else {
    session = std::make_unique<Session>(std::move(config));
    if (!session->init())
      return std::unexpected(Error(Error::Kind::Builder, "", std::make_shared<const Cause>("cannot create a multi handle")));
  }
  if (!key) return std::shared_ptr<Session>(std::move(session));
  // Back into the pool once the client and its last response are gone, unless a transfer was left
  // unfinished: its connection must close, and the session's destructor closes it.
  return std::shared_ptr<Session>(session.release(), [key = std::move(*key)](Session* s) mutable noexcept {
    std::unique_ptr<Session> owned(s);
    if (!owned->quiet()) return;
    owned->adopt_snapshot(nullptr);
    try {
      SessionPool::instance().give_back(std::move(key), std::move(owned));
    } catch (...) {
      // Out of memory: the session closes instead (give_back took it, and its unwinding frees it).
    }
  });
}

void close_idle_connections() { SessionPool::instance().clear(); }

const ClientConfig& session_config(const Session& session) noexcept { return session.config(); }

bool thread_may_drive() noexcept {
  // Our threads set their mask once, when they start.
  thread_local int cached = -1;
  if (cached >= 0) return cached == 1;
  cached = 0;
  sigset_t mask;
  if (pthread_sigmask(SIG_BLOCK, nullptr, &mask) != 0) return false;
  for (int sig : {SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGUSR1, SIGUSR2, SIGALRM, SIGCHLD})
    if (!sigismember(&mask, sig)) return false;
  cached = 1;
  return true;
}

// --- requests ------------------------------------------------------------------------------------

RequestBuilder::RequestBuilder(std::shared_ptr<Session> session, Method method, std::string url)
    : session_(std::move(session)), method_(method), url_(std::move(url)) {}

RequestBuilder& RequestBuilder::header(std::string name, std::string value) {
  headers_.add(std::move(name), std::move(value));
  return *this;
}

RequestBuilder& RequestBuilder::origin_bound_header(std::string name, std::string value) {
  origin_bound_.push_back(name);
  headers_.add(std::move(name), std::move(value));
  return *this;
}

RequestBuilder& RequestBuilder::body(std::string bytes) {
  body_ = std::move(bytes);
  body_view_.reset();
  return *this;
}

RequestBuilder& RequestBuilder::body_view(std::string_view bytes) {
  body_.clear();
  body_view_ = bytes;
  return *this;
}

RequestBuilder& RequestBuilder::charge_body(std::function<bool(std::size_t)> charge) {
  charge_ = std::move(charge);
  return *this;
}

RequestBuilder& RequestBuilder::json(const json::Value& value) {
  body_ = json::compact(value);
  body_view_.reset();
  headers_.set("Content-Type", "application/json");
  return *this;
}

RequestBuilder& RequestBuilder::timeout(std::chrono::milliseconds limit) {
  timeout_ = limit;
  return *this;
}

PendingResponse RequestBuilder::send_streaming() {
  streaming_ = true;
  return send();
}

PendingResponse RequestBuilder::send() {
  auto t = std::make_shared<Transfer>();
  t->method = method_;
  t->url = std::move(url_);
  t->headers = std::move(headers_);
  t->origin_bound = std::move(origin_bound_);
  t->body_storage = std::move(body_);
  t->body = body_view_ ? *body_view_ : std::string_view(t->body_storage);
  t->charge = std::move(charge_);
  t->timeout = timeout_;
  t->streaming = streaming_;
  session_->submit(t);
  return PendingResponse(session_, std::move(t));
}

PendingResponse::PendingResponse(std::shared_ptr<Session> session, std::shared_ptr<Transfer> transfer)
    : session_(std::move(session)), transfer_(std::move(transfer)) {}

PendingResponse& PendingResponse::operator=(PendingResponse&& other) noexcept {
  if (this != &other) {
    cancel();
    session_ = std::move(other.session_);
    transfer_ = std::move(other.transfer_);
  }
  return *this;
}

PendingResponse::~PendingResponse() { cancel(); }

void PendingResponse::cancel() {
  if (transfer_ && session_ && !session_->is_done(*transfer_)) session_->cancel(*transfer_);
}

bool PendingResponse::ready() const { return transfer_ && session_->is_done(*transfer_); }

std::expected<Response, Error> PendingResponse::wait(std::stop_token stop) {
  if (!transfer_) throw std::logic_error("wait on a response that was already taken");
  if (!thread_may_drive()) {
    return threading::GLOBAL_MODEL_RUNTIME().get()->block_on(stop, [this](std::stop_token token) { return wait(token); });
  }
  Transfer* mine[] = {transfer_.get()};
  session_->drive_until([t = transfer_.get()] { return t->done; }, mine, stop);
  auto out = std::move(*transfer_->outcome);
  transfer_.reset();
  return out;
}

std::expected<Response, Error> PendingResponse::wait_head(std::stop_token stop) {
  if (!transfer_ || !transfer_->streaming) throw std::logic_error("wait_head on a request that does not stream");
  if (!thread_may_drive())
    return threading::GLOBAL_MODEL_RUNTIME().get()->block_on(stop, [this](std::stop_token token) { return wait_head(token); });
  Transfer* mine[] = {transfer_.get()};
  Transfer* t = transfer_.get();
  session_->drive_until([t] { return t->done || t->head.has_value(); }, mine, stop);
  std::lock_guard lock(session_->mutex());
  if (t->head) return *t->head;
  if (!*t->outcome) return std::unexpected(t->outcome->error());
  return **t->outcome;  // finished without a body
}

std::expected<std::string, Error> PendingResponse::next_chunk(std::stop_token stop) {
  if (!transfer_ || !transfer_->streaming) throw std::logic_error("next_chunk on a request that does not stream");
  if (!thread_may_drive())
    return threading::GLOBAL_MODEL_RUNTIME().get()->block_on(stop, [this](std::stop_token token) { return next_chunk(token); });
  Transfer* mine[] = {transfer_.get()};
  Transfer* t = transfer_.get();
  t->restart_clock();  // a new read of the body: its own wait
  session_->drive_until([t] { return t->done || !t->stream_buffer.empty(); }, mine, stop);
  std::lock_guard lock(session_->mutex());
  if (!t->stream_buffer.empty()) {
    std::string chunk = std::exchange(t->stream_buffer, {});
    if (!t->done) {
      t->resume = true;
      session_->wake_driver();
    }
    return chunk;
  }
  if (!*t->outcome) return std::unexpected(t->outcome->error());
  return std::string();
}

std::size_t wait_any(std::span<PendingResponse> pending, std::stop_token stop) {
  if (pending.empty()) throw std::logic_error("wait_any without requests");
  Session* session = pending.front().session_.get();
  std::vector<Transfer*> mine;
  mine.reserve(pending.size());
  for (const auto& p : pending) {
    if (p.session_.get() != session || !p.transfer_) throw std::logic_error("wait_any over requests of several clients");
    mine.push_back(p.transfer_.get());
  }
  if (!thread_may_drive())
    return threading::GLOBAL_MODEL_RUNTIME().get()->block_on(stop,
                                                             [&](std::stop_token token) { return wait_any(pending, token); });
  std::size_t found = 0;
  session->drive_until(
      [&] {
        for (std::size_t i = 0; i < mine.size(); ++i)
          if (mine[i]->done) return found = i, true;
        return false;
      },
      mine, stop);
  return found;
}

}  // namespace ovra::runtime::http
