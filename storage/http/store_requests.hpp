// What the cloud stores' requests share: the reading of an object request's answer and the reading
// of a listing page's XML as it arrives.
#pragma once

#include "storage/http/store_http.hpp"
#include "storage/object_store/object_store.hpp"
#include "common/json/error.hpp"
#include "ovra/cpp_only.hpp"

#include <expat.h>

#include <functional>
#include <optional>
#include <string>

namespace ovra::storage {

using ServiceWords = std::function<std::string(std::string_view)>;

// A listing page holds at most a thousand objects, a few hundred kilobytes; a service that answers
// with more than this (an endless page) ends the listing, not the server's memory.
inline constexpr std::size_t MAX_LISTING_PAGE = std::size_t{64} << 20;

// A service's JSON answer (an error body, a listing page, a token) under the JSON reader's depth
// bound, so that a body of brackets costs no more than its bytes; a discarded value for text that does
// not parse or nests deeper.
json::Value json_answer(std::string_view text);

// The service's own words as an error shows them: at most 1 KiB, so that a hostile service cannot
// make a message of any size.
std::string cut_service_words(std::string_view words);

// The text of the first element `name` in `xml` ("" when there is none).
std::string xml_text(std::string_view xml, std::string_view name);

// The service's own words in an XML error body: "{Code}: {Message}", the code alone without a
// message, "no error code" without a code; with `first_line`, the message's first line only.
std::string xml_error_words(std::string_view body, bool first_line = false);

// A credential file's text (a token, a key) without its trailing line end and spaces, or why it
// cannot be read.
std::expected<std::string, std::string> read_credential_file(const std::string& path);

// Percent-escapes decoded, as listings write their names; with `plus_is_space` a "+" is a space too
// (a form's encoding). A "%" without two hex digits after it stays as it is.
std::string percent_decode(std::string_view text, bool plus_is_space = false);

// The answer to a store's request: a 2xx as it came, any other status the store's status error with
// the service's own words for its body. The words are read only from a failed answer, never from an
// object's or a page's bytes.
std::expected<runtime::http::Response, ObjectStoreError> store_answer(const StoreHttp& http, std::string_view verb,
                                                             std::expected<runtime::http::Response, ObjectStoreError> response,
                                                             const ServiceWords& service_words);

// As store_answer, for a request on the object at `location`: a 404 is its not-found error.
std::expected<runtime::http::Response, ObjectStoreError> object_answer(const StoreHttp& http, std::string_view verb, const Path& location,
                                                              std::expected<runtime::http::Response, ObjectStoreError> response,
                                                              const ServiceWords& service_words);

// A credential source's HTTP settings (a token endpoint, a metadata service, a container's agent):
// the location's, with plain http allowed, as such sources often speak nothing else, and a time
// limit of ten seconds unless the location sets one.
HttpOptions credential_source_options(HttpOptions options);

// Sends one request to a credential source and gives its 2xx answer. A host or proxy outside the
// snapshot is the "egress_denied" error as it is; any other refusal, a failed transfer and another
// status are `failure(reason)`, in the words of the store's credential.
std::expected<runtime::http::Response, ObjectStoreError> credential_answer(StoreHttp& http, runtime::http::Method method, const std::string& url,
                                                                  const runtime::http::Headers& headers, std::string body,
                                                                  const std::function<ObjectStoreError(std::string_view)>& failure);

struct XmlHandlers {
  void* user = nullptr;
  XML_StartElementHandler start = nullptr;
  XML_EndElementHandler end = nullptr;
  XML_CharacterDataHandler chars = nullptr;
};

// Sends a listing request and feeds its body to expat with `handlers` as it arrives. A status other
// than 2xx is the store's status error with `service_words` of the body's first bytes; a body that
// does not parse or nests deeper than a listing does, "Error parsing the listing of {what}: {reason}";
// one beyond MAX_LISTING_PAGE,
// "Error listing {what}: a page of the listing exceeds {MAX_LISTING_PAGE} bytes".
std::expected<void, ObjectStoreError> read_xml_listing(StoreHttp& http, runtime::http::RequestBuilder request, const XmlHandlers& handlers,
                                                       const ServiceWords& service_words,
                                                       std::string_view what);

}  // namespace ovra::storage
