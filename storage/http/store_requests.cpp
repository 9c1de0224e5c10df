#include "storage/http/store_requests.hpp"

#include <format>
#include <memory>

namespace ovra::storage {

std::expected<http::Response, ObjectStoreError> object_answer(const StoreHttp& http, std::string_view verb, const Path& location,
                                                              std::expected<http::Response, ObjectStoreError> response,
                                                              const ServiceWords& service_words) {
  if (!response) return response;
  if (response->status == 404) return std::unexpected(ObjectStoreError::not_found(location.as_string(), service_words(response->body)));
  if (auto failed = http.status_error(verb, *response, service_words(response->body))) return std::unexpected(*failed);
  return response;
}

std::expected<void, ObjectStoreError> read_xml_listing(StoreHttp& http, http::RequestBuilder request, const XmlHandlers& handlers,
                                                       const ServiceWords& service_words,
                                                       std::string_view what) {
  auto pending = request.send_streaming();
  auto head = pending.wait_head();
  if (!head) return std::unexpected(http.transport_error("GET", head.error()));
  if (head->status >= 300) {
    // Enough of the body for the service's own words, not the whole of a hostile one.
    std::string first_bytes;
    for (;;) {
      auto chunk = pending.next_chunk();
      if (!chunk) return std::unexpected(http.transport_error("GET", chunk.error()));
      if (chunk->empty() || first_bytes.size() > 65536) break;
      first_bytes += *chunk;
    }
    return std::unexpected(*http.status_error("GET", *head, service_words(first_bytes)));
  }
  std::unique_ptr<std::remove_pointer_t<XML_Parser>, decltype(&XML_ParserFree)> parser(XML_ParserCreate(nullptr), &XML_ParserFree);
  if (!parser) return std::unexpected(http.error("out of memory for the listing's parser"));
  XML_SetUserData(parser.get(), handlers.user);
  XML_SetElementHandler(parser.get(), handlers.start, handlers.end);
  XML_SetCharacterDataHandler(parser.get(), handlers.chars);
  for (;;) {
    auto chunk = pending.next_chunk();
    if (!chunk) return std::unexpected(http.transport_error("GET", chunk.error()));
    const bool last = chunk->empty();
    if (XML_Parse(parser.get(), chunk->data(), static_cast<int>(chunk->size()), last) != XML_STATUS_OK)
      return std::unexpected(
          http.error(std::format("Error parsing the listing of {}: {}", what, XML_ErrorString(XML_GetErrorCode(parser.get())))));
    if (last) break;
  }
  return {};
}

}  // namespace ovra::storage
