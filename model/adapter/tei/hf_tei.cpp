// Text Embeddings Inference embeddings over the shared batching core.
#include "model/adapter/tei/hf_tei.hpp"

#include "model/remote/embedding_calls.hpp"

#include <format>

namespace ovra::model {

// Turns texts into embedding vectors through calls to the server's embed endpoint. The options are
// read into a configuration once, at construction, and later calls work from that stored copy. A
// batch call supplies what is particular to this service, namely the URL, the limits, the body
// builder and the expected reply shape, and leaves the splitting into chunks to the shared core.
// The width is not stored anywhere: asking for it embeds a probe text through the same path.
ModelResult<std::unique_ptr<HfTeiAdapter>> HfTeiAdapter::create(Model model) {
  auto config = HfTeiConfig::from_configuration(std::move(model.options));
  if (!config) return std::unexpected(std::move(config.error()));
  return std::make_unique<HfTeiAdapter>(std::move(*config));
}

// A base that is empty or made only of slashes leaves just "/embed".
std::string HfTeiAdapter::embed_url(std::string_view base) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base) + "/embed";
}

std::string HfTeiAdapter::build_request_body(const HfTeiConfig& config, std::span<const std::string_view> texts) {
  std::string body = R"({"inputs":)";
  remote::append_input(body, texts);
  // The doubled brace at the end is the std::format escape for one closing brace, which ends the
  // object opened by the first literal. The booleans print as true and false, so they are valid
  // JSON without quotes.
  body += std::format(R"(,"normalize":{},"truncate":{},"truncation_direction":"{}"}})", config.normalize, config.truncate,
                      config.truncation_direction == TruncationDirection::Left ? "Left" : "Right");
  return body;
}

ModelResult<std::vector<Embedding>> HfTeiAdapter::encode_batch(std::span<const std::string_view> texts) const {
  auto client = remote::build_client(config_.tls_config);
  if (!client) return std::unexpected(std::move(client.error()));
  // The call holds a pointer into config_ and a lambda over this, so it must not outlive the
  // adapter.
  remote::ChunkedCall call{
      .url = embed_url(config_.url),
      .max_batch_size = config_.max_batch_size,
      .max_concurrent_requests = config_.max_concurrent_requests,
      .auth = &config_.auth,
      .body = [this](std::span<const std::string_view> chunk) { return build_request_body(config_, chunk); },
      .shape = {.list_member = std::nullopt,
                .vector_member = std::nullopt,
                .no_list = "Expected array of embeddings",
                .bad_vector = "Expected embedding to be an array"},
  };
  return remote::batch_and_chunk_embeddings(*client, call, texts);
}

ModelResult<std::size_t> HfTeiAdapter::dims() const {
  const std::string_view one[] = {remote::dims_probe_text};
  return remote::width_of(encode_batch(one));
}

}  // namespace ovra::model
