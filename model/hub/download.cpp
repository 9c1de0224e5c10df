// The download of one hub file: HEAD probe, GET with resume, verification, rename, sidecar.
#include "model/hub/download.hpp"

#include "runtime/crypto/fips_context.hpp"
#include "runtime/egress/client.hpp"
#include "runtime/egress/http_error.hpp"
#include "runtime/host/hooks.hpp"
#include "model/remote/messages.hpp"
#include "common/json/text.hpp"
#include "runtime/threading/thread.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stop_token>
#include <cstdlib>
#include <format>
#include <memory>
#include <thread>
#include <vector>

namespace ovra::model::hub {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view CANCELED = "download canceled by host";
constexpr std::size_t BLOCK = 64 * 1024;
constexpr auto PROGRESS_INTERVAL = 30s;

// The bearer header when HF_TOKEN is set and not empty; read for every request.
void add_token(runtime::egress::BlockingRequestBuilder& request) {
  const char* token = std::getenv("HF_TOKEN");
  if (token && *token) request.header("Authorization", std::string("Bearer ") + token);
}

// The size of a regular file below the cache base.
std::optional<std::uint64_t> size_of(const CacheDir& dir, const fs::path& relative) {
  auto st = dir.status(relative);
  if (!st || !S_ISREG(st->st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st->st_size);
}

bool present(const CacheDir& dir, const fs::path& relative) { return dir.status(relative).has_value(); }

void remove_quietly(const CacheDir& dir, const fs::path& relative) { (void)dir.remove(relative); }

// A write that failed because the disk (or the process's file-size limit, or a quota) leaves no
// room: what was written so far only holds space that the database needs as well.
bool out_of_space(const IoError& e) {
  std::error_code code = e.code();
  return code == std::errc::no_space_on_device || code == std::errc::file_too_large ||
         code == std::error_code(EDQUOT, std::system_category());
}

// A decimal number that fits in 64 bits, one leading "+" allowed.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view blanks = " \t\r\n\f\v";
  auto start = text.find_first_not_of(blanks);
  if (start == std::string_view::npos) return {};
  return text.substr(start, text.find_last_not_of(blanks) - start + 1);
}

bool visible_ascii(std::string_view text) {
  for (unsigned char c : text)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  return true;
}

IoError errno_error() { return IoError(std::error_code(errno, std::system_category())); }

// The start of a 206 answer's "bytes a-b/total".
std::optional<std::uint64_t> content_range_start(const std::string* header) {
  if (!header || !visible_ascii(*header)) return std::nullopt;
  std::string_view text = trim(*header);
  if (!text.starts_with("bytes ")) return std::nullopt;
  text.remove_prefix(6);
  text = text.substr(0, text.find('/'));
  auto dash = text.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  return parse_u64(text.substr(0, dash));
}

// The start of the rest of a body as every message quotes a service's text, "" when it cannot be
// read. An error page is short, but a server may send anything after an error status: no more is
// read than the quote shows (and a few bytes to tell that it was cut).
std::string read_rest(runtime::http::PendingResponse& pending) {
  std::string body;
  while (body.size() <= message::answer_length + 3) {
    auto chunk = pending.next_chunk();
    if (!chunk) return {};
    if (chunk->empty()) break;
    body += *chunk;
  }
  return message::quote(body);
}

// SHA-256 from the extension's FIPS provider, fed piece by piece.
class Sha256 {
 public:
  static std::expected<Sha256, IoError> start() {
    if (!runtime::crypto_lib::lib_ctx()) return std::unexpected(IoError("SHA-256 is unavailable: the crypto provider is not installed"));
    Sha256 h;
    std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> md(EVP_MD_fetch(runtime::crypto_lib::lib_ctx(), "SHA2-256", nullptr),
                                                       &EVP_MD_free);
    if (!md || !h.ctx_ || EVP_DigestInit_ex2(h.ctx_.get(), md.get(), nullptr) != 1)
      return std::unexpected(IoError("SHA-256 is unavailable from the crypto provider"));
    return h;
  }
  void update(std::string_view bytes) { EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()); }
  // Adds the bytes of `fd` from its current position to its end.
  std::expected<void, IoError> update_from(int fd) {
    std::vector<char> block(BLOCK);
    for (;;) {
      ssize_t n = ::read(fd, block.data(), block.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(IoError(std::error_code(errno, std::system_category())));
      }
      if (n == 0) return {};
      update({block.data(), static_cast<std::size_t>(n)});
    }
  }
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx_.get(), digest, &length);
    std::string out;
    for (unsigned i = 0; i < length; ++i) out += std::format("{:02x}", digest[i]);
    return out;
  }

 private:
  Sha256() : ctx_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {}
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

std::expected<void, IoError> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_error());
    }
    if (n == 0) return std::unexpected(IoError("failed to write whole buffer"));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::string percent(std::uint64_t part, std::uint64_t whole) {
  return std::format("{:.1f}%", 100.0 * static_cast<double>(part) / static_cast<double>(whole));
}

// Pieces of a body on their way from one thread to another, at most `limit` bytes waiting: the
// giving side waits while it is full, the taking side while it is empty. Either side may close it,
// which ends the waits of both.
class PieceQueue {
 public:
  explicit PieceQueue(std::size_t limit) : limit_(limit) {}

  // False once the queue was closed: nobody takes pieces any more.
  bool push(std::string piece) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return queued_ < limit_ || closed_; });
    if (closed_) return false;
    queued_ += piece.size();
    pieces_.push_back(std::move(piece));
    changed_.notify_all();
    return true;
  }
  // No piece comes after those pushed.
  void finish() { set(finished_); }
  void close() { set(closed_); }
  bool closed() {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  // The next piece; none once every piece was taken and the queue finished, or it was closed.
  std::optional<std::string> pop() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !pieces_.empty() || finished_ || closed_; });
    if (closed_ || pieces_.empty()) return std::nullopt;
    std::string piece = std::move(pieces_.front());
    pieces_.pop_front();
    queued_ -= piece.size();
    changed_.notify_all();
    return piece;
  }

 private:
  void set(bool& flag) {
    {
      std::lock_guard lock(mutex_);
      flag = true;
    }
    changed_.notify_all();
  }

  const std::size_t limit_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> pieces_;
  std::size_t queued_ = 0;
  bool finished_ = false, closed_ = false;
};

// Reads a response body on a thread of its own, which drives the transfer while the caller writes
// what came before: network and disk overlap, and the caller's thread (the one that may send
// notices) never waits on the transfer itself. At most 8 MiB wait in between. The cancel hook is
// asked before every read of the body.
class BodyReader {
 public:
  explicit BodyReader(runtime::http::PendingResponse& pending)
      : thread_(runtime::threading::start_thread("ovra hub read", [this, &pending] { run(pending); })) {}
  ~BodyReader() {
    queue_.close();
    stop_.request_stop();  // aborts a read in progress
    thread_.join();
  }

  // The next piece of the body, "" at its end, or the error that ended the read.
  std::expected<std::string, HfDownloadError> next() {
    if (auto piece = queue_.pop()) return std::move(*piece);
    if (error_) return std::unexpected(*error_);  // written before the queue finished
    return std::string();
  }

 private:
  void run(runtime::http::PendingResponse& pending) {
    for (;;) {
      std::optional<HfDownloadError> failure;
      std::string chunk;
      if (runtime::host::cancel::is_canceled()) {
        failure = HfDownloadError::body_read(IoError(std::string(CANCELED)));
      } else if (auto read = pending.next_chunk(stop_.get_token()); !read) {
        if (read.error().is_canceled()) {
          failure = HfDownloadError::body_read(IoError(std::string(CANCELED)));
        } else {
          std::string text = read.error().message();
          if (const auto& cause = read.error().cause()) text += ": " + cause->message();
          failure = HfDownloadError::body_read(IoError(std::move(text)));
        }
      } else {
        chunk = std::move(*read);
      }
      if (failure || chunk.empty()) {
        error_ = std::move(failure);
        queue_.finish();
        return;
      }
      if (!queue_.push(std::move(chunk))) return;
    }
  }

  PieceQueue queue_{8u << 20};
  std::optional<HfDownloadError> error_;
  std::stop_source stop_;
  std::thread thread_;  // last: it starts once everything above exists
};

// The SHA-256 of the temporary file, taken on a thread of its own from the pieces as they are
// written: hashing costs as much as receiving and writing together, so it runs beside them rather
// than between them. A resumed file's earlier part is read back on that thread first, while the
// transfer gets going. At most 8 MiB wait to be hashed.
class BackgroundDigest {
 public:
  // `earlier`: a descriptor of the file whose first `earlier_size` bytes go first.
  BackgroundDigest(Sha256 sha, Fd earlier, std::uint64_t earlier_size)
      : sha_(std::move(sha)),
        earlier_(std::move(earlier)),
        earlier_size_(earlier_size),
        thread_(runtime::threading::start_thread("ovra hub digest", [this] { run(); })) {}
  ~BackgroundDigest() {
    queue_.close();
    if (thread_.joinable()) thread_.join();
  }

  // Hands over a piece that was written; waits while the queue is full. The read-back's error once
  // it failed.
  std::expected<void, IoError> add(std::string piece) {
    if (queue_.push(std::move(piece))) return {};
    // Only a failed read-back closes the queue while pieces come, and it says why first.
    return std::unexpected(error_ ? *error_ : IoError("the digest of the download stopped"));
  }

  // The digest of everything handed over, in lowercase hex.
  std::expected<std::string, IoError> finish() {
    queue_.finish();
    thread_.join();
    if (error_) return std::unexpected(*error_);
    return sha_.hex();
  }

 private:
  static constexpr std::size_t READ_BACK_BLOCK = 1u << 20;

  void run() {
    if (earlier_size_ > 0)
      if (auto read = read_back(); !read) {
        error_ = std::move(read.error());
        queue_.close();
        return;
      }
    earlier_.close();
    while (auto piece = queue_.pop()) sha_.update(*piece);
  }

  // The first earlier_size_ bytes of the file (fewer if it ends before); the writer appends at the
  // same time, so the read never goes past them.
  std::expected<void, IoError> read_back() {
    std::vector<char> block(READ_BACK_BLOCK);
    for (std::uint64_t at = 0; at < earlier_size_ && !queue_.closed();) {
      auto want = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), earlier_size_ - at));
      ssize_t n = ::pread(earlier_.get(), block.data(), want, static_cast<off_t>(at));
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(errno_error());
      }
      if (n == 0) return {};
      sha_.update({block.data(), static_cast<std::size_t>(n)});
      at += static_cast<std::uint64_t>(n);
    }
    return {};
  }

  Sha256 sha_;
  Fd earlier_;
  const std::uint64_t earlier_size_;
  PieceQueue queue_{8u << 20};
  std::optional<IoError> error_;
  std::thread thread_;  // last: it starts once everything above exists
};

// The attempt's outcome when it did not fail: the verified digest, if one was known.
struct Finished {
  std::optional<std::string> digest;
};

// One file's download into `dest` below the cache base. Requests go to the URL as given (its
// user-info is the hub's basic credential); messages and errors show it without user-info, query
// and fragment.
class Download {
 public:
  Download(std::string_view url, const CacheDir& dir, const fs::path& dest)
      : url_(url), shown_(runtime::http::display_url(url)), dir_(dir), dest_(dest), tmp_(tmp_path_for(dest)) {}

  std::expected<void, HfDownloadError> run() {
    if (present(dir_, dest_)) return {};
    std::uint64_t last_size = size_of(dir_, tmp_).value_or(0);
    const auto started = std::chrono::steady_clock::now();
    meta_ = fetch_hf_metadata(url_);
    if (last_size > 0) {
      std::string on_disk = meta_.content_length
                                ? std::format("{} / {} ({}) on disk", fmt_bytes(last_size),
                                              fmt_bytes(*meta_.content_length), percent(last_size, *meta_.content_length))
                                : std::format("{} on disk", fmt_bytes(last_size));
      runtime::host::log::notice(std::format("[hf] resuming download from {} ({})", shown_, on_disk));
    } else {
      std::string expected =
          meta_.content_length ? "expected: " + fmt_bytes(*meta_.content_length) : std::string("size unknown");
      runtime::host::log::notice(std::format("[hf] downloading {} ({})", shown_, expected));
    }
    std::uint32_t max_attempts = std::max<std::uint32_t>(runtime::host::retry_config::max_attempts(), 1);
    std::uint32_t stall = 0;

    for (std::uint32_t n = 1;; ++n) {
      auto outcome = attempt(n);
      if (outcome) return complete(outcome->digest, n, started);
      const HfDownloadError& error = outcome.error();
      std::string shown = display_url(url_);

      if (permanent(error)) {
        runtime::host::log::warning(std::format("[hf] download of {} failed permanently on attempt {}/{}: {}", shown, n,
                                       max_attempts, error.message()));
        return std::unexpected(error);
      }
      std::uint64_t size_now = size_of(dir_, tmp_).value_or(0);
      bool progress = size_now > last_size || discarded_for_fresh_start(error);
      std::chrono::seconds pause = 1s;
      if (progress) {
        stall = 0;
      } else if (++stall >= 3) {
        runtime::host::log::warning(std::format(
            "[hf] download of {} stalled \u2014 {} consecutive attempts made zero progress (stuck at {}); giving up. "
            "Last error: {}",
            shown, stall, fmt_bytes(size_now), error.message()));
        return std::unexpected(error);
      } else {
        pause = std::chrono::seconds(1u << (stall - 1));
      }
      if (n >= max_attempts) {
        runtime::host::log::warning(std::format("[hf] download of {} exhausted retry ceiling ({} attempts) at {}; giving up. "
                                       "Last error: {}",
                                       shown, max_attempts, fmt_bytes(size_now), error.message()));
        return std::unexpected(error);
      }
      last_size = size_now;
      runtime::host::log::warning(std::format("[hf] attempt {}/{} failed for {}: {}; retrying in {:.1f}s ({} downloaded so far{})",
                                     n, max_attempts, shown, error.message(), static_cast<double>(pause.count()),
                                     fmt_bytes(size_now), progress ? "" : " \u2014 no progress this attempt"));
      if (runtime::host::cancel::is_canceled()) return std::unexpected(HfDownloadError::io(IoError(std::string(CANCELED))));
      std::this_thread::sleep_for(pause);
    }
  }

 private:
  static bool permanent(const HfDownloadError& e) {
    using K = HfDownloadError::Kind;
    switch (e.kind()) {
      case K::Egress:
      case K::Io:
      case K::InvalidEndpoint:
      case K::InvalidPath: return true;
      case K::BadStatus: {
        auto s = *e.status();
        return !(s == 408 || s == 416 || s == 429 || s >= 500);
      }
      default: return false;
    }
  }

  // Failures that threw the temporary file away so that the next attempt starts afresh.
  static bool discarded_for_fresh_start(const HfDownloadError& e) {
    using K = HfDownloadError::Kind;
    return (e.kind() == K::BadStatus && e.status() == 416) || e.kind() == K::EtagMismatch ||
           e.kind() == K::MalformedRangeResponse || (e.kind() == K::LengthMismatch && e.overlong());
  }

  std::expected<Finished, HfDownloadError> attempt(std::uint32_t n) {
    if (n > 1 && !meta_.content_length && !meta_.sha256) meta_ = fetch_hf_metadata(url_);
    if (present(dir_, dest_)) {  // another process finished it
      remove_quietly(dir_, tmp_);
      return Finished{};
    }
    const std::uint64_t resume_from = size_of(dir_, tmp_).value_or(0);

    auto client = runtime::egress::EgressBlockingClient::builder().connect_timeout(30s).timeout(1800s).build();
    if (!client) return std::unexpected(HfDownloadError(std::move(client.error())));
    auto request = client->request(runtime::http::Method::Get, url_);
    if (!request) return std::unexpected(HfDownloadError(std::move(request.error())));
    add_token(*request);
    if (resume_from > 0) request->header("Range", std::format("bytes={}-", resume_from));
    runtime::http::PendingResponse pending = request->send_streaming();
    auto head = pending.wait_head();
    if (!head) return std::unexpected(HfDownloadError(std::move(head.error())));

    std::uint64_t offset = 0;
    std::optional<std::uint64_t> total;
    auto content_length = [&]() -> std::optional<std::uint64_t> {
      const std::string* v = head->headers.get("Content-Length");
      return v ? parse_u64(trim(*v)) : std::nullopt;
    };
    if (head->status == 206) {
      const std::string* range = head->headers.get("Content-Range");
      auto start = content_range_start(range);
      if (!start || *start != resume_from) {
        remove_quietly(dir_, tmp_);
        return std::unexpected(HfDownloadError::malformed_range_response(shown_, resume_from, start));
      }
      total = parse_content_range_total(*range);
      if (!total)
        if (auto length = content_length()) total = resume_from + *length;
      offset = resume_from;
    } else if (head->status >= 200 && head->status < 300) {
      if (resume_from > 0) remove_quietly(dir_, tmp_);  // the server ignored the range
      total = content_length();
    } else if (head->status == 416) {
      remove_quietly(dir_, tmp_);
      return std::unexpected(HfDownloadError::bad_status(shown_, 416, read_rest(pending)));
    } else {
      return std::unexpected(HfDownloadError::bad_status(shown_, head->status, read_rest(pending)));
    }

    std::optional<std::uint64_t> expected_length = meta_.content_length ? meta_.content_length : total;
    std::optional<std::string> expected_digest =
        meta_.sha256 ? meta_.sha256 : parse_x_linked_etag_sha256(head->headers.get("X-Linked-Etag"));
    if (!expected_length && !expected_digest)
      return std::unexpected(HfDownloadError::no_verification_metadata(shown_));

    if (auto made = dir_.create_directories(tmp_.parent_path()); !made)
      return std::unexpected(dir_.failure(tmp_.parent_path(), made.error()));
    // The digest is set up before the file is touched, so that a missing crypto provider leaves no
    // empty temporary file behind.
    std::optional<Sha256> sha;
    if (expected_digest) {
      auto started = Sha256::start();
      if (!started) return std::unexpected(HfDownloadError::io(std::move(started.error())));
      sha = std::move(*started);
    }
    // A resumed file is appended to (and read from its start for the digest); it must still exist.
    auto opened = dir_.open(tmp_, offset > 0 ? O_RDWR | O_APPEND : O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (!opened) return std::unexpected(dir_.failure(tmp_, opened.error()));
    Fd file = std::move(*opened);
    // The digest is taken as the bytes are written (a resumed file's earlier part read back first),
    // so that the file is not read again after the transfer.
    std::optional<BackgroundDigest> digest;
    if (sha) {
      Fd earlier;
      if (offset > 0) {
        earlier = Fd(::fcntl(file.get(), F_DUPFD_CLOEXEC, 0));
        if (!earlier) return std::unexpected(HfDownloadError::io(errno_error()));
      }
      digest.emplace(std::move(*sha), std::move(earlier), offset);
    }
    // A full disk keeps no partial file: resuming it later is worth less than the room it holds.
    auto write_failed = [this, &file](IoError e) {
      if (out_of_space(e)) {
        file.close();
        remove_quietly(dir_, tmp_);
      }
      return std::unexpected(HfDownloadError::io(std::move(e)));
    };

    std::uint64_t written = offset;
    auto last_notice = std::chrono::steady_clock::now();
    BodyReader reader(pending);
    for (;;) {
      auto chunk = reader.next();
      if (!chunk) return std::unexpected(std::move(chunk.error()));
      if (chunk->empty()) break;
      // More than the expected length is a failure however long the body goes on; stopping here
      // keeps an endless body from filling the disk.
      if (expected_length && chunk->size() > *expected_length - std::min(written, *expected_length)) {
        file.close();
        remove_quietly(dir_, tmp_);
        return std::unexpected(HfDownloadError::length_mismatch(shown_, *expected_length, written + chunk->size()));
      }
      if (auto ok = write_all(file.get(), *chunk); !ok) return write_failed(std::move(ok.error()));
      written += chunk->size();
      if (digest)
        if (auto queued = digest->add(std::move(*chunk)); !queued)
          return std::unexpected(HfDownloadError::io(std::move(queued.error())));
      if (auto now = std::chrono::steady_clock::now(); now - last_notice >= PROGRESS_INTERVAL) {
        if (expected_length && *expected_length != 0)
          runtime::host::log::notice(std::format("[hf] downloading {}: {} / {} ({})", display_url(url_), fmt_bytes(written),
                                        fmt_bytes(*expected_length), percent(written, *expected_length)));
        else
          runtime::host::log::notice(std::format("[hf] downloading {}: {} so far", display_url(url_), fmt_bytes(written)));
        last_notice = now;
      }
    }
    if (::fsync(file.get()) != 0) return write_failed(errno_error());
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return std::unexpected(HfDownloadError::io(errno_error()));
    file.close();
    auto size = static_cast<std::uint64_t>(st.st_size);

    if (expected_length && size != *expected_length) {
      if (size > *expected_length) remove_quietly(dir_, tmp_);  // a shorter file is resumed by the next attempt
      return std::unexpected(HfDownloadError::length_mismatch(shown_, *expected_length, size));
    }
    if (digest) {
      auto hex = digest->finish();
      if (!hex) return std::unexpected(HfDownloadError::io(std::move(hex.error())));
      if (*hex != *expected_digest) {
        remove_quietly(dir_, tmp_);
        return std::unexpected(HfDownloadError::etag_mismatch(shown_, *expected_digest, *hex));
      }
    }
    if (auto renamed = dir_.rename(tmp_, dest_); !renamed) {
      remove_quietly(dir_, tmp_);
      if (present(dir_, dest_)) return Finished{};
      return std::unexpected(dir_.failure(dest_, renamed.error()));
    }
    return Finished{expected_digest};
  }

  std::expected<void, HfDownloadError> complete(const std::optional<std::string>& digest, std::uint32_t n,
                                                std::chrono::steady_clock::time_point started) {
    std::uint64_t size = size_of(dir_, dest_).value_or(0);
    const fs::path sidecar = sidecar_path_for(dest_);
    if (auto written = write_sidecar(sidecar, SidecarMeta{size, digest, 1}); !written)
      runtime::host::log::warning(
          std::format("[hf] could not write sidecar {}: {}", dir_.full(sidecar).native(), written.error().message()));
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    runtime::host::log::notice(std::format("[hf] complete: {} ({}) in {:.1f}s{}", shown_, fmt_bytes(size), seconds,
                                  n > 1 ? std::format(" after {} attempts", n) : std::string()));
    return {};
  }

  // Written beside and renamed over, so that a reader never sees half a sidecar.
  std::expected<void, HfDownloadError> write_sidecar(const fs::path& sidecar, const SidecarMeta& meta) {
    fs::path partial = sidecar;
    partial += std::format(".{}.tmp", getpid());
    auto out = dir_.open(partial, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (!out) return std::unexpected(dir_.failure(partial, out.error()));
    auto written = write_all(out->get(), sidecar_text(meta));
    out->close();
    if (!written) {
      remove_quietly(dir_, partial);
      return std::unexpected(HfDownloadError::io(std::move(written.error())));
    }
    if (auto renamed = dir_.rename(partial, sidecar); !renamed) {
      remove_quietly(dir_, partial);
      return std::unexpected(dir_.failure(sidecar, renamed.error()));
    }
    return {};
  }

  std::string url_, shown_;
  const CacheDir& dir_;
  fs::path dest_, tmp_;  // below the cache base
  HfMetadata meta_;
};

// Whether the file `path` below the cache base may be used (see cached_file_matches_sidecar).
bool matches_sidecar(const CacheDir& dir, const fs::path& path) {
  const fs::path sidecar = sidecar_path_for(path);
  auto in = dir.open(sidecar, O_RDONLY);
  if (!in) return true;  // files cached without a sidecar are trusted
  std::string text;
  std::vector<char> block(BLOCK);
  for (;;) {
    ssize_t n = ::read(in->get(), block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return true;
    if (n == 0) break;
    text.append(block.data(), static_cast<std::size_t>(n));
  }
  auto meta = parse_sidecar(text);
  if (!meta) {
    runtime::host::log::warning(std::format(
        "[hf] malformed sidecar {} \u2014 ignoring and treating the cached file as valid; adapter-side mmap heal still "
        "backstops corruption, removing the bad sidecar so this warning won't repeat on every load",
        dir.full(sidecar).native()));
    remove_quietly(dir, sidecar);
    return true;
  }
  auto st = dir.status(path);
  if (!st) return st.error() != std::errc::no_such_file_or_directory;
  return static_cast<std::uint64_t>(st->st_size) == meta->size;
}

}  // namespace

std::optional<SidecarMeta> parse_sidecar(std::string_view text) {
  std::vector<std::string> duplicates;
  auto value = json::parse(text, duplicates);
  if (!value || !duplicates.empty()) return std::nullopt;
  const json::Value *size = nullptr, *sha = nullptr, *version = nullptr;
  if (value->is_object()) {
    if (auto it = value->find("size"); it != value->end()) size = &*it;
    if (auto it = value->find("sha256"); it != value->end()) sha = &*it;
    if (auto it = value->find("version"); it != value->end()) version = &*it;
  } else if (value->is_array() && value->size() == 3) {
    size = &(*value)[0];
    sha = &(*value)[1];
    version = &(*value)[2];
  } else {
    return std::nullopt;
  }
  if (!size || !version || !size->is_number_unsigned() || !version->is_number_unsigned()) return std::nullopt;
  if (version->get<std::uint64_t>() > UINT32_MAX) return std::nullopt;
  SidecarMeta meta{size->get<std::uint64_t>(), std::nullopt, static_cast<std::uint32_t>(version->get<std::uint64_t>())};
  if (sha && !sha->is_null()) {
    if (!sha->is_string()) return std::nullopt;
    meta.sha256 = sha->get<std::string>();
  }
  return meta;
}

std::string sidecar_text(const SidecarMeta& meta) {
  // Written by hand: the keys keep this order, not the sorted order of the layer's JSON objects.
  json::Value sha = meta.sha256 ? json::Value(*meta.sha256) : json::Value(nullptr);
  return std::format("{{\"size\":{},\"sha256\":{},\"version\":{}}}", meta.size, sha.dump(), meta.version);
}

HfMetadata fetch_hf_metadata(std::string_view url) {
  auto client = runtime::egress::EgressBlockingClient::builder().connect_timeout(30s).timeout(30s).disable_redirects().build();
  if (!client) return {};
  auto request = client->request(runtime::http::Method::Head, url);
  if (!request) return {};  // refused by the allow-list: nothing is sent
  add_token(*request);
  auto response = request->send();
  if (!response) return {};
  HfMetadata meta;
  if (response->status == 200) {
    if (const std::string* v = response->headers.get("Content-Length"))
      if (auto length = parse_u64(trim(*v)); length && *length != 0) meta.content_length = length;
  } else if (response->status < 300 || response->status > 399) {
    return {};
  }
  meta.sha256 = parse_x_linked_etag_sha256(response->headers.get("X-Linked-Etag"));
  return meta;
}

std::optional<std::string> parse_x_linked_etag_sha256(const std::string* value) {
  if (!value || !visible_ascii(*value)) return std::nullopt;
  std::string_view text = *value;
  while (text.starts_with('"')) text.remove_prefix(1);
  while (text.ends_with('"')) text.remove_suffix(1);
  if (text.size() != 64) return std::nullopt;
  std::string out;
  for (char c : text) {
    char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (!((lower >= '0' && lower <= '9') || (lower >= 'a' && lower <= 'f'))) return std::nullopt;
    out += lower;
  }
  return out;
}

std::optional<std::uint64_t> parse_content_range_total(std::string_view text) {
  text = trim(text);
  if (!text.starts_with("bytes ")) return std::nullopt;
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view total = text.substr(slash + 1);
  total = total.substr(0, total.find('/'));
  return parse_u64(total);
}

std::expected<std::string, IoError> hash_file(const fs::path& path) {
  auto sha = Sha256::start();
  if (!sha) return std::unexpected(std::move(sha.error()));
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return std::unexpected(errno_error());
  if (auto read = sha->update_from(file.get()); !read) return std::unexpected(std::move(read.error()));
  return sha->hex();
}

bool cached_file_matches_sidecar(const fs::path& path) {
  auto dir = CacheDir::open(path.parent_path());
  if (!dir) return true;  // no sidecar can be read
  return matches_sidecar(*dir, path.filename());
}

std::expected<void, HfDownloadError> download_to(std::string_view url, const fs::path& dest) {
  // The caller's directory stands for the cache base: nothing is written out of it.
  std::error_code ec;
  fs::create_directories(dest.parent_path(), ec);
  auto dir = CacheDir::open(dest.parent_path());
  if (!dir) return std::unexpected(HfDownloadError::io(IoError(dir.error())));
  return Download(url, *dir, dest.filename()).run();
}

std::expected<fs::path, HfDownloadError> ApiRepo::get(std::string_view filename) const {
  if (auto ok = reject_path_traversal(filename, "filename"); !ok) return std::unexpected(ok.error());
  if (auto ok = reject_path_traversal(repo_.revision, "revision"); !ok) return std::unexpected(ok.error());
  if (auto ok = reject_path_traversal(repo_.repo_id, "repo_id"); !ok) return std::unexpected(ok.error());
  const fs::path relative = snapshot_relative_path(repo_.repo_id, repo_.revision) / fs::path(std::string(filename));
  const fs::path path = cache_ / relative;
  if (auto ok = ensure_path_inside(cache_, path); !ok) return std::unexpected(ok.error());

  std::error_code ec;
  fs::create_directories(cache_, ec);
  auto dir = CacheDir::open(cache_);
  if (!dir) return std::unexpected(HfDownloadError::io(IoError(dir.error())));
  if (present(*dir, relative)) {
    if (matches_sidecar(*dir, relative)) return path;
    runtime::host::log::warning(
        std::format("[hf] cached file {} disagrees with its sidecar; purging and redownloading", path.native()));
    if (auto removed = dir->remove(relative); !removed && removed.error() != std::errc::no_such_file_or_directory)
      return std::unexpected(dir->failure(relative, removed.error()));
    remove_quietly(*dir, sidecar_path_for(relative));
  }
  if (auto made = dir->create_directories(relative.parent_path()); !made)
    return std::unexpected(dir->failure(relative.parent_path(), made.error()));
  auto url = file_url(repo_.repo_id, repo_.revision, filename);
  if (!url) return std::unexpected(url.error());
  if (auto done = Download(*url, *dir, relative).run(); !done) return std::unexpected(done.error());
  return path;
}

}  // namespace ovra::model::hub
