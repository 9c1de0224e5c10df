// libcurl's URL parser, held so that every path frees it, and its parts read out as strings.
#pragma once
#include "ovra/cpp_only.hpp"

#include <curl/curl.h>

#include <expected>
#include <memory>
#include <string>

namespace ovra::runtime::http {

using CurlUrl = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// An empty handle; null when out of memory.
inline CurlUrl make_curl_url() { return CurlUrl(curl_url(), &curl_url_cleanup); }

// One part of `url` (CURLUPART_URL: the whole of it), or the parser's code.
inline std::expected<std::string, CURLUcode> curl_url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* raw = nullptr;
  if (CURLUcode rc = curl_url_get(url, part, &raw, flags); rc != CURLUE_OK) return std::unexpected(rc);
  std::string text(raw);
  curl_free(raw);
  return text;
}

}  // namespace ovra::runtime::http
