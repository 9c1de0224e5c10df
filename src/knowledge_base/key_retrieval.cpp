// Key retrieval over a knowledge base.
#include "knowledge_base/key_retrieval.hpp"

#include "knowledge_base/retriever.hpp"
#include "knowledge_base/search.hpp"
#include "pg/report.hpp"

#include <format>

namespace ovra::knowledge_base {
namespace {

// Callers test this before they build a trace text, since formatting a whole query vector costs
// time on each call even when nobody would see the message.
bool tracing() { return message_level_is_interesting(DEBUG1); }

void trace(const std::string& text) { pg::report(DEBUG1, ERRCODE_SUCCESSFUL_COMPLETION, text); }

// The separator goes before each element but the first, so {0.5, 2} gives "[0.5, 2]" and an empty
// vector "[]".
std::string vector_text(const std::vector<float>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) out += std::format("{}{}", i ? ", " : "", v[i]);
  return out + "]";
}

std::expected<void, OVRAError> check_topk(std::int32_t topk) {
  if (topk >= 1) return {};
  return std::unexpected(OVRAError(error::InvalidParameters{std::format(
      "topk (the number of results to return) must be at least 1, got {}. Pass a positive integer, e.g. topk => 5.",
      topk)}));
}

// A Query holds one alternative, so at most one of the two tests applies. Only a length of zero is
// refused: a text of one space passes.
std::expected<void, OVRAError> check_query_not_empty(const Query& query) {
  if (const auto* text = std::get_if<TextQuery>(&query); text && text->text.empty())
    return std::unexpected(OVRAError(error::InvalidParameters{"query must not be empty"}));
  if (const auto* image = std::get_if<ImageQuery>(&query); image && image->bytes.empty())
    return std::unexpected(OVRAError(error::InvalidParameters{"query_image must not be empty"}));
  return {};
}

}  // namespace

// The two argument checks cost nothing and come before the registry read and the model call; the
// first step to fail ends the call with its error. On success the knowledge base is handed back
// with the vector, so callers need not look it up again.
std::expected<QueryVector, OVRAError> query_vector(const std::string& knowledge_base_name, Query& query,
                                                   std::int32_t topk) {
  if (auto ok = check_topk(topk); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = check_query_not_empty(query); !ok) return std::unexpected(std::move(ok.error()));
  auto kb = get_knowledge_base(knowledge_base_name);
  if (!kb) return std::unexpected(std::move(kb.error()));
  if (tracing())
    trace(std::format("ovra: retrieving with model: {}, with retr. name: {} -- retr: {}", kb->model_name,
                      knowledge_base_name, debug_string(*kb)));
  // The default value is always replaced by one of the two branches. The text is only read and
  // stays usable by the caller, while the image bytes are moved out of `query`, so their size
  // can't be learned from it afterwards.
  std::expected<std::vector<float>, OVRAError> vector;
  if (auto* text = std::get_if<TextQuery>(&query))
    vector = encode_query_text(kb->model_name, text->text);
  else
    vector = embed_query_image(kb->model_name, std::move(std::get<ImageQuery>(query).bytes));
  if (!vector) return std::unexpected(std::move(vector.error()));
  return QueryVector{std::move(*kb), std::move(*vector)};
}

std::expected<std::vector<KeyResult>, OVRAError> retrieve_key(const std::string& knowledge_base_name, Query query,
                                                              std::int32_t topk, bool deduplicate) {
  const auto* text = std::get_if<TextQuery>(&query);
  // Taken before query_vector moves the bytes away, for the trace further down. `text` stays valid
  // across that call, because the variant keeps its alternative and the text is not moved.
  const std::size_t image_size = text ? 0 : std::get<ImageQuery>(query).bytes.size();
  auto found = query_vector(knowledge_base_name, query, topk);
  if (!found) return std::unexpected(std::move(found.error()));
  const KnowledgeBaseRetriever& kb = found->kb;
  // A reference into `found`, not a copy: the search below moves the vector out, so the trace that
  // prints it has to come first.
  std::vector<float>& vector = found->vector;
  if (tracing()) {
    if (text)
      trace(std::format("ovra: running retrieve_key_by_text for knowledge_base:'{}' on query:'{}', computed query "
                        "vector:'{}', vector length:{}",
                        kb.name, text->text, vector_text(vector), vector.size()));
    else
      trace(std::format("ovra: running retrieve_key_by_image for knowledge_base:'{}' on image query with image of "
                        "size {} bytes, computed query vector:'{}', vector length:{}",
                        kb.name, image_size, vector_text(vector), vector.size()));
  }

  auto hits = retrieve_by_embedding(kb, std::move(vector), topk, deduplicate);
  if (!hits) return std::unexpected(std::move(hits.error()));
  if (tracing()) trace(std::format("received {} results", hits->size()));
  // The lookup read the names already; a record without them asks the registry.
  if (kb.pipeline_names.size() == kb.pipeline_ids.size() && !kb.pipeline_ids.empty()) {
    // Ids and names are parallel arrays, matched by index. An id whose name is null gets no entry
    // and falls back to its number: ids {3, 7} with names {"docs", null} give {3: "docs"}, and a
    // hit of pipeline 7 is labelled "pipeline_7".
    PipelineNames names;
    for (std::size_t i = 0; i < kb.pipeline_ids.size(); ++i)
      if (kb.pipeline_names[i]) names.insert_or_assign(kb.pipeline_ids[i], *kb.pipeline_names[i]);
    return map_key_results(std::move(*hits), names);
  }
  // Reached when the two arrays differ in length, where matching by index would be wrong, or when
  // there are no ids. A failure here fails the whole retrieval, though the hits were already
  // found.
  auto names = resolve_pipeline_names(kb.pipeline_ids);
  if (!names) return std::unexpected(std::move(names.error()));
  return map_key_results(std::move(*hits), *names);
}

}  // namespace ovra::knowledge_base
