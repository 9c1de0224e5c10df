// What the remote embedding adapters share: the HTTP client of one call, set up from the model's TLS
// options, and the batching core that cuts a batch into chunks, keeps a bounded number of requests
// in flight and joins the vectors in input order.
#pragma once
#include "ovra/cpp_only.hpp"

#include "common/json/error.hpp"
#include "model/capability/adapters.hpp"
#include "model/config/auth.hpp"
#include "runtime/egress/client.hpp"

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ovra::model::remote {

// A client for one call: the allow-list snapshot of this moment, plus the model's TLS options. An
// unreadable or non-PEM `ca_path` fails here, before anything is sent.
ModelResult<runtime::egress::EgressClient> build_client(const std::optional<TlsConfig>& tls);

// Where a service puts its vectors: in a member of an object (OpenAI's "data"[i]."embedding") or as
// a bare array of arrays (TEI), and how each adapter words a response of another shape.
struct ResponseShape {
  std::optional<std::string_view> list_member;    // none: the response is the list
  std::optional<std::string_view> vector_member;  // none: each element is the vector
  std::string_view no_list;                       // context when the list is missing
  std::string_view bad_vector;                    // context when an element holds no vector
};

// One batch call of an embedding service: POSTs of `body(chunk)` (JSON text) to `url`, chunks of
// `max_batch_size` texts, at most `max_concurrent_requests` in flight.
struct ChunkedCall {
  std::string url;
  std::size_t max_batch_size = 1;
  std::size_t max_concurrent_requests = 1;
  const Auth* auth = nullptr;
  std::function<std::string(std::span<const std::string_view>)> body;
  ResponseShape shape;
};

// Runs every chunk to its end on GLOBAL_MODEL_RUNTIME, the requests in flight shared out over lanes
// (a thread each, with connections of its own), and returns the vectors in input order, or the first
// failed chunk's error. A cancel of the host (or a stop) aborts every transfer and returns an error
// for which is_canceled() holds.
ModelResult<std::vector<Embedding>> batch_and_chunk_embeddings(const runtime::egress::EgressClient& client,
                                                               const ChunkedCall& call,
                                                               std::span<const std::string_view> texts);

// The text a remote dims() embeds, and the width of the vectors it got back.
inline constexpr std::string_view dims_probe_text = "ovra model dimensions discovery request";
ModelResult<std::size_t> width_of(ModelResult<std::vector<Embedding>> vectors);

// Appends a chunk's texts as a service takes them: one text as a bare string, more as an array.
void append_input(std::string& body, std::span<const std::string_view> texts);

// Why a vector of a service's answer cannot be taken, as the context of the message, or none: it is
// empty, a number of it lies beyond the float range (it was read as an infinity), or its width is
// not that of `first`, the first vector of the same answer, or of the same call where each answer
// holds one (null for the first itself).
std::optional<std::string_view> refused_vector(std::span<const float> vector, const Embedding* first);

// Reads the vectors of a successful response; the errors carry `request` (the body sent) and the
// whole response.
ModelResult<std::vector<Embedding>> parse_embeddings(std::string_view body, const ResponseShape& shape,
                                                     std::string_view request, std::string_view url);

}  // namespace ovra::model::remote
