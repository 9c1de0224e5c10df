// The batching core of the remote embedding adapters and their client set-up.
#include "model/remote/embedding_calls.hpp"

#include "common/json/text.hpp"
#include "common/json/write.hpp"
#include "runtime/host/hooks.hpp"
#include "model/remote/auth_header.hpp"
#include "model/remote/messages.hpp"
#include "model/remote/one_request.hpp"
#include "model/remote/vector_reader.hpp"
#include "runtime/threading/io_runtimes.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <format>
#include <memory>
#include <mutex>
#include <system_error>

namespace ovra::model::remote {

namespace {

// A CA bundle is a few hundred kilobytes; a path to a device or a huge file must not fill memory.
constexpr std::size_t max_ca_file_size = std::size_t{16} << 20;

std::expected<std::string, IoError> read_small_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError(std::error_code(errno, std::system_category())));
  std::string text;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return std::unexpected(IoError(std::error_code(e, std::system_category())));
    }
    if (n == 0) break;
    if (text.size() + static_cast<std::size_t>(n) > max_ca_file_size) {
      ::close(fd);
      return std::unexpected(IoError(std::error_code(EFBIG, std::system_category())));
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// A lane's loop, which a thread of the runtime may take up, or the first lane's thread itself when
// none did (it then finds no chunk left).
class LaneJob {
 public:
  explicit LaneJob(std::function<void()> work) : work_(std::move(work)) {}
  // Runs the work unless someone else took it.
  void run_if_free() {
    if (taken_.exchange(true)) return;
    work_();
    std::lock_guard lock(mutex_);
    done_ = true;
    finished_.notify_all();
  }
  void wait() {
    run_if_free();
    std::unique_lock lock(mutex_);
    finished_.wait(lock, [this] { return done_; });
  }

 private:
  std::function<void()> work_;
  std::atomic<bool> taken_{false};
  std::mutex mutex_;
  std::condition_variable finished_;
  bool done_ = false;
};

// Waits for every other lane when the first one leaves, however it leaves: they write into its frame.
struct JoinLanes {
  std::vector<std::shared_ptr<LaneJob>> lanes;
  ~JoinLanes() {
    for (auto& l : lanes) l->wait();
  }
};

// A request or an answer as a value, for a message: the value it holds (a request was written by
// us, so it reads back; an answer was read already), else the text itself.
json::Value as_value(std::string_view text) {
  auto value = json::parse(text);
  return value ? std::move(*value) : json::Value(std::string(text));
}

// `value` itself without a member name, else that member of an object; null when there is none.
const json::Value* member_or_self(const json::Value& value, const std::optional<std::string_view>& name) {
  if (!name) return &value;
  if (!value.is_object()) return nullptr;
  auto it = value.find(std::string(*name));
  return it == value.end() ? nullptr : &*it;
}

// The slow reading, on a json::Value: the authority on which shape error a response has.
ModelResult<std::vector<Embedding>> read_value(const json::Value& response, const ResponseShape& shape,
                                               std::string_view request) {
  auto fail = [&](std::string_view context) {
    return std::unexpected(message::get_response_error(context, as_value(request), json::compact(response)));
  };
  const json::Value* list = member_or_self(response, shape.list_member);
  if (!list || !list->is_array()) return fail(shape.no_list);
  std::vector<Embedding> out;
  out.reserve(list->size());
  for (const auto& element : *list) {
    const json::Value* vec = member_or_self(element, shape.vector_member);
    if (!vec || !vec->is_array()) return fail(shape.bad_vector);
    Embedding e;
    e.reserve(vec->size());
    for (const auto& x : *vec) {
      if (!x.is_number()) return fail("Non-float in embedding");
      e.push_back(static_cast<float>(x.get<double>()));
    }
    if (auto refused = refused_vector(e, out.empty() ? nullptr : &out.front())) return fail(*refused);
    out.push_back(std::move(e));
  }
  return out;
}

// Where a chunk lies in its call, for the message of an answer that does not fit it.
struct ChunkPlace {
  std::size_t index, count;  // from 0, of `count` chunks
  std::size_t first, texts;  // its first text (from 0) and how many it carries
};

// The outcome of one chunk's request: its vectors, read where the answer was received, or the error.
// A vector more or fewer than the chunk's texts would give every later text of the call another
// text's vector, so the count is checked here, chunk by chunk.
ModelResult<std::vector<Embedding>> settle(const ChunkedCall& call, std::string_view request,
                                           const ChunkPlace& place,
                                           std::expected<runtime::http::Response, runtime::http::Error> outcome) {
  if (!outcome) {
    if (outcome.error().is_canceled()) return std::unexpected(ModelError(std::move(outcome.error())));
    return std::unexpected(
        message::get_request_error("HTTP request failed", call.url, as_value(request), outcome.error()));
  }
  const runtime::http::Response& response = *outcome;
  if (auto failed =
          status_error(response, Sent{call.url, as_value(request)}, StatusWords::CodeAndReason, true))
    return std::unexpected(std::move(*failed));
  auto vectors = parse_embeddings(response.body, call.shape, request, call.url);
  if (vectors && vectors->size() != place.texts)
    return std::unexpected(message::get_response_error(
        std::format("Expected {} embeddings, got {} (chunk {} of {}, texts {} to {})", place.texts,
                    vectors->size(), place.index + 1, place.count, place.first + 1,
                    place.first + place.texts),
        as_value(request), as_value(response.body)));
  return vectors;
}

}  // namespace

ModelResult<runtime::egress::EgressClient> build_client(const std::optional<TlsConfig>& tls) {
  runtime::egress::EgressClientBuilder builder;
  if (tls) {
    if (tls->insecure_skip_verify.value_or(false)) builder.skip_tls_verification();
    if (tls->ca_path) {
      auto pem = read_small_file(*tls->ca_path);
      if (!pem) return std::unexpected(ModelError(std::format("Failed to read CA file: {}", pem.error().message())));
      auto cert = runtime::http::Certificate::from_pem(*pem);
      if (!cert) return std::unexpected(ModelError(std::format("Invalid CA PEM file: {}", cert.error().message())));
      builder.add_root_certificate(std::move(*cert));
    }
  }
  auto client = builder.build();
  if (!client) return std::unexpected(ModelError(std::format("Failed to build HTTP client: {}", client.error().message())));
  return std::move(*client);
}

ModelResult<std::size_t> width_of(ModelResult<std::vector<Embedding>> vectors) {
  if (!vectors) return std::unexpected(std::move(vectors.error()));
  if (vectors->empty()) return std::unexpected(ModelError::no_result());
  return vectors->front().size();
}

void append_input(std::string& body, std::span<const std::string_view> texts) {
  if (texts.size() == 1) return json::append_string(body, texts.front());
  body += '[';
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) body += ',';
    json::append_string(body, texts[i]);
  }
  body += ']';
}

std::optional<std::string_view> refused_vector(std::span<const float> vector, const Embedding* first) {
  if (vector.empty()) return "Empty embedding";
  if (first && vector.size() != first->size()) return "Embeddings of different widths";
  for (float x : vector)
    if (std::isinf(x)) return "Number beyond the float range in embedding";
  return std::nullopt;
}

ModelResult<std::vector<Embedding>> parse_embeddings(std::string_view body, const ResponseShape& shape,
                                                     std::string_view request, std::string_view url) {
  if (auto vectors = read_vectors(body, {.list_member = shape.list_member, .vector_member = shape.vector_member}))
    return std::move(*vectors);
  auto value = json::parse(body);
  if (!value)
    return std::unexpected(
        message::get_request_error("Failed to parse JSON", url, as_value(request), value.error().message()));
  return read_value(*value, shape, request);
}

ModelResult<std::vector<Embedding>> batch_and_chunk_embeddings(const runtime::egress::EgressClient& client,
                                                               const ChunkedCall& call,
                                                               std::span<const std::string_view> texts) {
  if (call.max_batch_size == 0) return std::unexpected(ModelError("max_batch_size must be at least 1"));
  if (call.max_concurrent_requests == 0) return std::unexpected(ModelError("max_concurrent_requests must be at least 1"));
  // Rounded up without the sum that a batch size near the type's limit would overflow.
  const std::size_t chunks = texts.empty() ? 0 : (texts.size() - 1) / call.max_batch_size + 1;
  if (chunks == 0) return std::vector<Embedding>{};
  Auth none;
  auto authorization = auth::get_auth_header(call.auth ? *call.auth : none);
  if (!authorization) return std::unexpected(std::move(authorization.error()));

  std::vector<std::optional<ModelResult<std::vector<Embedding>>>> results(chunks);
  auto runtime = runtime::threading::GLOBAL_MODEL_RUNTIME().get();
  // The requests in flight are shared out over lanes, one per thread of the runtime at most: a lane
  // drives connections of its own and reads each answer on its thread, where it was received (handed
  // to another thread, every answer crossed between processor caches, and reading them slowed the
  // transfers more than the reading itself cost). Chunks are taken in order, by the first lane with
  // a request free.
  const std::size_t lane_count = std::min({call.max_concurrent_requests, chunks, std::max<std::size_t>(runtime->size(), 1)});
  std::atomic<std::size_t> next{0};
  auto run_lane = [&](const runtime::egress::EgressClient& lane, std::size_t permits, std::stop_token stop) {
    struct InFlight {
      ChunkPlace place;
      std::string body;  // for the request's messages
    };
    std::vector<runtime::http::PendingResponse> pending;  // and, at the same index, what it carries
    std::vector<InFlight> sent;
    for (;;) {
      // The host's cancel is seen by the transfers at once, and by `stop` only at the caller's next poll.
      const bool canceled = stop.stop_requested() || runtime::host::cancel::is_canceled();
      while (!canceled && pending.size() < permits) {
        std::size_t chunk = next.fetch_add(1);
        if (chunk >= chunks) break;
        const ChunkPlace place{chunk, chunks, chunk * call.max_batch_size,
                               std::min(call.max_batch_size, texts.size() - chunk * call.max_batch_size)};
        auto part = texts.subspan(place.first, place.texts);
        try {
          std::string body = call.body(part);
          auto request = lane.post(call.url);
          if (!request) {
            results[chunk] = std::unexpected(ModelError(std::move(request.error())));
            continue;
          }
          request->header("Content-Type", "application/json").header("Authorization", *authorization).body(body);
          pending.push_back(request->send());
          sent.push_back({place, std::move(body)});
        } catch (...) {
          results[chunk] = std::unexpected(ModelError(JoinError::from_exception(std::current_exception())));
        }
      }
      if (pending.empty()) return;  // no chunk left, or a cancel with nothing in flight
      std::size_t i = runtime::http::wait_any(pending, stop);
      auto outcome = pending[i].wait(stop);
      InFlight done = std::move(sent[i]);
      std::swap(pending[i], pending.back());
      pending.pop_back();
      std::swap(sent[i], sent.back());
      sent.pop_back();
      try {
        results[done.place.index] = settle(call, done.body, done.place, std::move(outcome));
      } catch (...) {
        results[done.place.index] =
            std::unexpected(ModelError(JoinError::from_exception(std::current_exception())));
      }
    }
  };
  auto drive = [&](std::stop_token stop) {
    auto permits = [&](std::size_t lane) {
      return call.max_concurrent_requests / lane_count + (lane < call.max_concurrent_requests % lane_count ? 1 : 0);
    };
    JoinLanes others;
    for (std::size_t i = 1; i < lane_count; ++i) {
      // A lane that cannot have connections of its own is left out: the others take its chunks.
      auto lane = client.lane();
      if (!lane) continue;
      auto job = std::make_shared<LaneJob>(
          [&run_lane, stop, permits = permits(i), lane = std::move(*lane)] { run_lane(lane, permits, stop); });
      others.lanes.push_back(job);
      runtime->spawn([job] { job->run_if_free(); });
    }
    run_lane(client, permits(0), stop);
  };
  try {
    runtime->block_on(drive);
  } catch (...) {
    return std::unexpected(ModelError(JoinError::from_exception(std::current_exception())));
  }

  // A cancel aborts the whole call, whatever else its chunks met.
  for (const auto& r : results)
    if (!r || (!*r && r->error().is_canceled()))
      return std::unexpected(ModelError(runtime::http::Error::canceled(call.url)));
  std::vector<Embedding> out;
  out.reserve(texts.size());
  for (std::size_t chunk = 0; chunk < chunks; ++chunk) {
    auto& r = *results[chunk];
    if (!r) return std::unexpected(std::move(r.error()));
    // Each answer is of one width; the chunks of a call must agree too.
    if (!out.empty() && !r->empty() && r->front().size() != out.front().size())
      return std::unexpected(
          ModelError(std::format("Embeddings of different widths: {} values in chunk 1, {} in chunk {}",
                                 out.front().size(), r->front().size(), chunk + 1)));
    for (auto& v : *r) out.push_back(std::move(v));
  }
  return out;
}

}  // namespace ovra::model::remote
