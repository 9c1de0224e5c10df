// NIM CLIP: blocking requests, one per text or image.
#include "model/adapter/nim/nim_clip.hpp"

#include "common/json/write.hpp"
#include "runtime/egress/client.hpp"
#include "model/remote/auth_header.hpp"
#include "model/remote/embedding_calls.hpp"
#include "model/remote/image_data_url.hpp"
#include "model/remote/messages.hpp"
#include "model/remote/one_request.hpp"

namespace ovra::model {

// The model's options are moved into the config reader, so an invalid configuration is reported
// here, before an adapter exists.
ModelResult<std::unique_ptr<NimClipAdapter>> NimClipAdapter::create(Model model) {
  auto config = NimClipConfig::from_configuration(std::move(model.options));
  if (!config) return std::unexpected(ModelError(std::move(config.error())));
  return std::make_unique<NimClipAdapter>(std::move(*config));
}

// The checks run from the outside in: transport, status, JSON, shape, then the numbers. Each one
// relies on those before it, and the first that fails decides the error.
ModelResult<Embedding> NimClipAdapter::request(std::string input, const Embedding* first) const {
  // A client per request: a changed allow-list applies from the next text or image on.
  runtime::egress::EgressBlockingClient client;
  // The header is obtained anew for each request, and a failure ends the call before anything is
  // sent.
  auto authorization = auth::get_auth_header(config_.auth);
  if (!authorization) return std::unexpected(std::move(authorization.error()));
  const json::Value body = {{"encoding_format", "float"},
                            {"input", json::Value::array({std::move(input)})},
                            {"model", config_.model}};
  auto post = client.post(config_.url);
  if (!post) return std::unexpected(ModelError(std::move(post.error())));
  post->header("Content-Type", "application/json")
      .header("Authorization", std::move(*authorization))
      .body(json::compact(body));
  // URL and body are kept together because the transport, status and JSON checks below all take
  // them to describe a failed request.
  const remote::Sent sent{config_.url, body};
  auto response = remote::received(post->send(), sent, "Invalid JSON response");
  if (!response) return std::unexpected(std::move(response.error()));
  if (auto failed = remote::status_error(*response, sent, remote::StatusWords::CodeAndReason, true))
    return std::unexpected(*failed);
  auto value = remote::json_body(*response, sent, "Invalid JSON response");
  if (!value) return std::unexpected(std::move(value.error()));
  const json::Value* data = remote::member(*value, "data");
  // The emptiness test must precede front(). Only the first entry is read, since the request
  // carried a single input; an answer with "data": [] therefore ends as a malformed response.
  const json::Value* embedding =
      data && data->is_array() && !data->empty() ? remote::member(data->front(), "embedding") : nullptr;
  if (!embedding || !embedding->is_array())
    return std::unexpected(message::get_response_error("Malformed JSON response", body, *value));
  Embedding out;
  out.reserve(embedding->size());
  for (const auto& x : *embedding) {
    // Integers count as numbers too, so [1, 0.5] is read as 1.0 and 0.5, while a string or null
    // refuses the whole vector.
    if (!x.is_number())
      return std::unexpected(message::get_response_error("Non-float value in embedding", body, *value));
    out.push_back(static_cast<float>(x.get<double>()));
  }
  if (auto refused = remote::refused_vector(out, first))
    return std::unexpected(message::get_response_error(*refused, body, *value));
  return out;
}

ModelResult<std::vector<Embedding>> NimClipAdapter::encode_batch(
    std::span<const std::string_view> texts) const {
  std::vector<Embedding> out;
  out.reserve(texts.size());
  for (std::string_view text : texts) {
    // The first vector sets the width for the batch: with three texts, request one gets null and
    // requests two and three are compared with the vector from request one. The pointer is used
    // only during the call, before push_back touches the list.
    auto vector = request(std::string(text), out.empty() ? nullptr : &out.front());
    if (!vector) return std::unexpected(std::move(vector.error()));
    out.push_back(std::move(*vector));
  }
  return out;
}

ModelResult<std::vector<Embedding>> NimClipAdapter::encode_batch(ImageInputs images) const {
  std::vector<Embedding> out;
  out.reserve(images.size());
  for (auto& reader : images) {
    auto format = remote::recognise_format(*reader);
    if (!format) return std::unexpected(std::move(format.error()));
    // Two levels of failure: the outer result reports an error while recognising the format, the
    // inner empty value means that no format was recognised.
    if (!*format) return std::unexpected(ModelError("Failed to guess image format"));
    auto url = remote::data_url(*reader, image::mime_type(**format));
    if (!url) return std::unexpected(std::move(url.error()));
    // The data URL holds the whole image, so it is moved rather than copied into the request.
    auto vector = request(std::move(*url), out.empty() ? nullptr : &out.front());
    if (!vector) return std::unexpected(std::move(vector.error()));
    out.push_back(std::move(*vector));
  }
  return out;
}

ModelResult<std::size_t> NimClipAdapter::dims() const {
  // The width is measured by embedding a short probe text, so it fails whenever such a request
  // would. The explicit span type picks the text overload of encode_batch over the one for images.
  const std::string_view one[] = {remote::dims_probe_text};
  return remote::width_of(encode_batch(std::span<const std::string_view>(one)));
}

}  // namespace ovra::model
