// OpenAI-style embeddings over the shared batching core.
#include "model/adapter/openai/embeddings.hpp"

#include "common/json/write.hpp"
#include "model/remote/embedding_calls.hpp"

namespace ovra::model {

namespace {

// Shared body of the three factories below: Read is the function that parses the options, so the
// factories differ only in the reader they name. When parsing fails, its error is handed back and
// no adapter is made.
template <auto Read>
ModelResult<std::unique_ptr<EmbeddingsAdapter>> make(Model model) {
  auto config = Read(std::move(model.options));
  if (!config) return std::unexpected(std::move(config.error()));
  return std::make_unique<EmbeddingsAdapter>(std::move(*config));
}

}  // namespace

ModelResult<std::unique_ptr<EmbeddingsAdapter>> EmbeddingsAdapter::create(Model model) {
  return make<&EmbeddingsConfig::from_configuration>(std::move(model));
}
ModelResult<std::unique_ptr<EmbeddingsAdapter>> EmbeddingsAdapter::instantiate_nim(Model model) {
  return make<&EmbeddingsConfig::from_nim_configuration>(std::move(model));
}
ModelResult<std::unique_ptr<EmbeddingsAdapter>> EmbeddingsAdapter::instantiate_openrouter(Model model) {
  return make<&EmbeddingsConfig::from_openrouter_configuration>(std::move(model));
}

// Written straight into a string, with append_string quoting the values. Without an input type the
// key is left out, not sent as null: model "m" and type "query" end in
// ,"input_type":"query","model":"m"}.
std::string EmbeddingsAdapter::build_request_body(const std::string& model, const std::optional<std::string>& input_type,
                                                  std::span<const std::string_view> texts) {
  std::string body = R"({"input":)";
  remote::append_input(body, texts);
  if (input_type) {
    body += R"(,"input_type":)";
    json::append_string(body, *input_type);
  }
  body += R"(,"model":)";
  json::append_string(body, model);
  body += '}';
  return body;
}

ModelResult<std::vector<Embedding>> EmbeddingsAdapter::embed(std::span<const std::string_view> texts,
                                                             const std::optional<std::string>& input_type) const {
  auto client = remote::build_client(config_.tls_config);
  if (!client) return std::unexpected(std::move(client.error()));
  // The call only borrows: auth points into config_ and the lambda holds config_ and input_type by
  // reference, so it must not outlive this function. The body is built per chunk, since each
  // request carries its own texts.
  remote::ChunkedCall call{
      .url = config_.url,
      .max_batch_size = config_.max_batch_size,
      .max_concurrent_requests = config_.max_concurrent_requests,
      .auth = &config_.auth,
      .body = [&](std::span<const std::string_view> chunk) { return build_request_body(config_.model, input_type, chunk); },
      .shape = {.list_member = "data",
                .vector_member = "embedding",
                .no_list = "Missing data array",
                .bad_vector = "Malformed embedding"},
  };
  return remote::batch_and_chunk_embeddings(*client, call, texts);
}

ModelResult<std::vector<Embedding>> EmbeddingsAdapter::encode_batch(std::span<const std::string_view> texts) const {
  return embed(texts, config_.input_type);
}

// Differs from encode_batch only in the input type, which lets a service embed queries and stored
// texts differently.
ModelResult<std::vector<Embedding>> EmbeddingsAdapter::encode_query_batch(std::span<const std::string_view> texts) const {
  return embed(texts, config_.input_type_query);
}

// Measures a real vector: one probe text goes through encode_batch, hence with input_type and not
// input_type_query.
ModelResult<std::size_t> EmbeddingsAdapter::dims() const {
  const std::string_view one[] = {remote::dims_probe_text};
  return remote::width_of(encode_batch(one));
}

}  // namespace ovra::model
