/*
 * Carries out whole-object reads, writes, deletes and listings for the stores derived from
 * `HttpObjectStore`. Each single-object call goes through `send`, which gets a request from the
 * derived store's `object_request`, attaches a read budget if there is one, and sends it. The
 * outcome, including a failure to build the request, then passes through `store_answer` or
 * `object_answer`. Listing instead hands the store itself to `paged_listing`.
 */
#include "storage/http/object_requests.hpp"

#include "storage/object_store/paged_list.hpp"

#include <format>

namespace ovra::storage {

std::string_view method_verb(runtime::http::Method method) {
  switch (method) {
    case runtime::http::Method::Get: return "GET";
    case runtime::http::Method::Post: return "POST";
    case runtime::http::Method::Delete: return "DELETE";
    case runtime::http::Method::Put: return "PUT";
    case runtime::http::Method::Head: return "HEAD";
  }
  // Reached only by a value outside the enumerators above.
  return "";
}

std::expected<std::string, ObjectStoreError> HttpObjectStore::get(const Path& location) { return read(location, nullptr); }

std::expected<std::string, ObjectStoreError> HttpObjectStore::get_within(const Path& location, ReadBudget& budget) {
  return read(location, &budget);
}

std::expected<void, ObjectStoreError> HttpObjectStore::put(const Path& location, std::string_view bytes) {
  // Judged without the location, unlike reads and deletes, as a write does not need the object to
  // exist already.
  auto response = store_answer(*http_, method_verb(write_), send(write_, location, bytes, nullptr), service_words_);
  if (!response) return std::unexpected(response.error());
  return {};
}

std::expected<void, ObjectStoreError> HttpObjectStore::remove(const Path& location) {
  auto response = object_answer(*http_, "DELETE", location, send(runtime::http::Method::Delete, location, {}, nullptr), service_words_);
  if (!response) return std::unexpected(response.error());
  return {};
}

std::unique_ptr<ListStream> HttpObjectStore::list(const std::optional<Path>& prefix) {
  // `shared_from_this` throws if no `shared_ptr` owns the store. The error for a repeated page
  // token is built up front and handed to the stream.
  return paged_listing(shared_from_this(), prefix,
                       http_->error(std::format("Error listing {}: the service gave the same page {} twice", listing_.listed,
                                                listing_.token_word)));
}

std::expected<std::string, ObjectStoreError> HttpObjectStore::read(const Path& location, ReadBudget* budget) {
  auto response = object_answer(*http_, "GET", location, send(runtime::http::Method::Get, location, {}, budget), service_words_);
  if (!response) return std::unexpected(response.error());
  return std::move(response->body);
}

std::expected<runtime::http::Response, ObjectStoreError> HttpObjectStore::send(runtime::http::Method method, const Path& location,
                                                                               std::string_view body, ReadBudget* budget) {
  auto request = object_request(method, location, body);
  if (!request) return std::unexpected(request.error());
  // The callback keeps a plain pointer, so the budget must outlive the request. It is attached
  // before sending; a null budget leaves the read uncharged.
  if (budget) request->charge_body([budget](std::size_t bytes) { return budget->charge(bytes); });
  return http_->send(std::move(*request), method_verb(method));
}

Fields listing_query(Fields fields, const std::optional<std::string>& prefix, std::string_view token_name,
                     const std::optional<std::string>& token) {
  if (prefix) fields.emplace_back("prefix", *prefix);
  if (token) fields.emplace_back(std::string(token_name), *token);
  return fields;
}

}  // namespace ovra::storage
