/*
 * Turns the answers of store and credential requests into results or errors, and streams listing
 * pages through expat. store_answer and object_answer judge a response that has already arrived,
 * taking the service's words from a failed body through a callback. credential_answer sends its
 * own request and reports through the caller's `failure`. read_xml_listing looks at the status
 * first and then parses chunk by chunk, with DepthGuard standing between expat and the store's
 * handlers to bound the nesting.
 */
#include "storage/http/store_requests.hpp"

#include "common/json/text.hpp"
#include "common/text/utf8.hpp"

#include <format>
#include <fstream>
#include <memory>
#include <sstream>

namespace ovra::storage {

namespace {

constexpr std::size_t SERVICE_WORDS_LIMIT = 1024;

// A listing nests four or five elements deep. Each open element costs the parser dozens of times
// its bytes, so a page of nothing but opening tags is stopped at this depth.
constexpr int MAX_LISTING_DEPTH = 32;

// The store's handlers behind a count of open elements.
struct DepthGuard {
  // Held by reference, so the handlers have to outlive the parse.
  const XmlHandlers& inner;
  XML_Parser parser;
  int depth = 0;
  // Lets read_xml_listing tell this stop from a syntax error, as XML_Parse reports failure for
  // both.
  bool too_deep = false;

  // Expat passes the guard as `self`, and the store's handler gets its own `user` in turn. Depth
  // is raised before the test, so the 32nd nested element still gets through and the 33rd stops
  // the parse before the store's start handler sees it.
  static void start(void* self, const XML_Char* name, const XML_Char** attributes) {
    auto& g = *static_cast<DepthGuard*>(self);
    if (++g.depth > MAX_LISTING_DEPTH) {
      g.too_deep = true;
      // XML_FALSE makes the stop final: XML_Parse returns an error instead of a suspended state
      // that could be resumed.
      XML_StopParser(g.parser, XML_FALSE);
      return;
    }
    g.inner.start(g.inner.user, name, attributes);
  }
  static void end(void* self, const XML_Char* name) {
    auto& g = *static_cast<DepthGuard*>(self);
    --g.depth;
    g.inner.end(g.inner.user, name);
  }
  static void chars(void* self, const XML_Char* text, int length) {
    auto& g = *static_cast<DepthGuard*>(self);
    g.inner.chars(g.inner.user, text, length);
  }
};

// Gives -1 for a character that is no hex digit; 0 is a real value, so callers test for >= 0.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// A parse failure becomes a value, so callers have to test for a discarded one before reading
// fields.
json::Value json_answer(std::string_view text) {
  auto value = json::parse(text);
  return value ? std::move(*value) : json::Value(json::Value::value_t::discarded);
}

std::string cut_service_words(std::string_view words) { return text::cut_utf8(words, SERVICE_WORDS_LIMIT); }

// A plain text search, not a parse: an opening tag with attributes is not matched, and entities
// come back undecoded. A missing closing tag gives "" too.
std::string xml_text(std::string_view xml, std::string_view name) {
  const std::string open = std::format("<{}>", name), close = std::format("</{}>", name);
  auto start = xml.find(open);
  if (start == std::string_view::npos) return {};
  start += open.size();
  auto end = xml.find(close, start);
  return end == std::string_view::npos ? std::string() : std::string(xml.substr(start, end - start));
}

// Without a code the message is dropped. The code goes in front, so cutting a long text shortens
// the message first.
std::string xml_error_words(std::string_view body, bool first_line) {
  std::string code = xml_text(body, "Code"), message = xml_text(body, "Message");
  // Without a line break find gives npos, and substr then keeps the whole message.
  if (first_line) message = message.substr(0, message.find('\n'));
  if (code.empty()) return "no error code";
  return cut_service_words(message.empty() ? code : code + ": " + message);
}

// Only the end is trimmed; leading blanks stay. A file of nothing but blanks and line ends
// succeeds with "", so callers that need a value have to test for it.
std::expected<std::string, std::string> read_credential_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(std::format("cannot read the file {}", path));
  std::stringstream text;
  text << in.rdbuf();
  std::string out = text.str();
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
  return out;
}

// "a%20b" becomes "a b": 2 * 16 + 0 = 32, the space. The text is decoded in a single pass, so
// "%2541" gives "%41" and not "A".
std::string percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (plus_is_space && text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// A failed transfer passes through unchanged. Dereferencing status_error's result relies on the
// 2xx return above it, as that is the one range where it gives none.
std::expected<runtime::http::Response, ObjectStoreError> store_answer(const StoreHttp& http, std::string_view verb,
                                                             std::expected<runtime::http::Response, ObjectStoreError> response,
                                                             const ServiceWords& service_words) {
  if (!response || (response->status >= 200 && response->status < 300)) return response;
  return std::unexpected(*http.status_error(verb, *response, service_words(response->body)));
}

std::expected<runtime::http::Response, ObjectStoreError> object_answer(const StoreHttp& http, std::string_view verb, const Path& location,
                                                              std::expected<runtime::http::Response, ObjectStoreError> response,
                                                              const ServiceWords& service_words) {
  // Tested before store_answer, which would make the 404 a plain status error.
  if (response && response->status == 404)
    return std::unexpected(ObjectStoreError::not_found(location.as_string(), service_words(response->body)));
  return store_answer(http, verb, std::move(response), service_words);
}

// Works on its own copy, so the options of the store itself keep their http rule and time limit.
HttpOptions credential_source_options(HttpOptions options) {
  options.allow_http = true;
  if (!options.timeout) options.timeout = std::chrono::seconds(10);
  return options;
}

// Sends directly instead of through StoreHttp::send, whose errors are already in the store's
// transport words. The body is attached for Post and Put only and otherwise ignored. A bad status
// is reported by its number, without the reply's text.
std::expected<runtime::http::Response, ObjectStoreError> credential_answer(StoreHttp& http, runtime::http::Method method, const std::string& url,
                                                                  const runtime::http::Headers& headers, std::string body,
                                                                  const std::function<ObjectStoreError(std::string_view)>& failure) {
  auto request = http.request(method, url);
  if (!request) {
    if (request.error().subject() == "egress_denied") return std::unexpected(request.error());
    return std::unexpected(failure(request.error().source_text()));
  }
  for (const auto& [name, value] : headers) request->header(name, value);
  if (method == runtime::http::Method::Post || method == runtime::http::Method::Put) request->body(std::move(body));
  auto response = std::move(*request).send().wait();
  if (!response) return std::unexpected(failure(response.error().message()));
  if (response->status < 200 || response->status >= 300) return std::unexpected(failure(std::format("status {}", response->status)));
  return std::move(*response);
}

// Entries reach the handlers while the page is still arriving, so on an error they may already
// hold part of it, and the caller has to discard that.
std::expected<void, ObjectStoreError> read_xml_listing(StoreHttp& http, runtime::http::RequestBuilder request, const XmlHandlers& handlers,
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
      // An empty chunk marks the end of the body. The size is tested before appending, so the text
      // can pass 65536 bytes by up to one chunk.
      if (chunk->empty() || first_bytes.size() > 65536) break;
      first_bytes += *chunk;
    }
    return std::unexpected(*http.status_error("GET", *head, service_words(first_bytes)));
  }
  // The unique_ptr frees the parser on each of the returns below; a null encoding leaves it to the
  // document to declare one.
  std::unique_ptr<std::remove_pointer_t<XML_Parser>, decltype(&XML_ParserFree)> parser(XML_ParserCreate(nullptr), &XML_ParserFree);
  if (!parser) return std::unexpected(http.error("out of memory for the listing's parser"));
  // Expat keeps the address of this guard, so it has to stay in place until the last XML_Parse
  // call.
  DepthGuard guard{handlers, parser.get()};
  XML_SetUserData(parser.get(), &guard);
  XML_SetElementHandler(parser.get(), &DepthGuard::start, &DepthGuard::end);
  XML_SetCharacterDataHandler(parser.get(), &DepthGuard::chars);
  for (std::size_t read = 0;;) {
    auto chunk = pending.next_chunk();
    if (!chunk) return std::unexpected(http.transport_error("GET", chunk.error()));
    // The closing empty chunk is parsed too, with the final flag set; that call is where expat
    // reports an element left open or an empty document.
    const bool last = chunk->empty();
    read += chunk->size();
    // Checked before parsing, so the chunk that crosses the limit never reaches the handlers. A
    // page of exactly 64 * 1048576 = 67108864 bytes still passes.
    if (read > MAX_LISTING_PAGE)
      return std::unexpected(http.error(std::format("Error listing {}: a page of the listing exceeds {} bytes", what, MAX_LISTING_PAGE)));
    if (XML_Parse(parser.get(), chunk->data(), static_cast<int>(chunk->size()), last) != XML_STATUS_OK) {
      if (guard.too_deep)
        return std::unexpected(http.error(
            std::format("Error parsing the listing of {}: elements nested deeper than {}", what, MAX_LISTING_DEPTH)));
      return std::unexpected(
          http.error(std::format("Error parsing the listing of {}: {}", what, XML_ErrorString(XML_GetErrorCode(parser.get())))));
    }
    if (last) break;
  }
  return {};
}

}  // namespace ovra::storage
