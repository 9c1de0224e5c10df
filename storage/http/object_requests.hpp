// The object requests of the cloud stores, one implementation for all of them: a whole read (within
// a read budget or not), a whole write and a delete, each answer read the same way (a 404 is the
// object's not-found error, another failed status the store's status error with the service's own
// words), and the paged listing. A store says how a request on an object is addressed and signed,
// how one page of its listing is fetched, and how its service words a failure.
#pragma once

#include "storage/http/request_url.hpp"
#include "storage/http/store_http.hpp"
#include "storage/http/store_requests.hpp"
#include "storage/object_store/object_store.hpp"
#include "ovra/cpp_only.hpp"

#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ovra::storage {

class HttpObjectStore : public ObjectStore, public std::enable_shared_from_this<HttpObjectStore> {
 public:
  std::expected<std::string, ObjectStoreError> get(const Path& location) final;
  std::expected<std::string, ObjectStoreError> get_within(const Path& location, ReadBudget& budget) final;
  std::expected<void, ObjectStoreError> put(const Path& location, std::string_view bytes) final;
  std::expected<void, ObjectStoreError> remove(const Path& location) final;
  // Pulls the pages of `list_page` as items are asked for; the stream keeps the store alive.
  std::unique_ptr<ListStream> list(const std::optional<Path>& prefix) final;

  // One page of the listing under the listing prefix `prefix` (see listing_prefix), from the page
  // `token` names (the first without one): its objects appended to `out`, and the next page's token,
  // none after the last page.
  virtual std::expected<std::optional<std::string>, ObjectStoreError> list_page(const std::optional<std::string>& prefix,
                                                                                const std::optional<std::string>& token,
                                                                                std::deque<ListItem>& out) = 0;

 protected:
  // What a listing names in its errors.
  struct Listing {
    std::string listed;           // "bucket {name}", "container {name}"
    std::string_view token_word;  // what the service calls a page's token: "token", "marker"
  };
  // `write` is the method of a whole write: PUT, or POST where the service uploads that way.
  HttpObjectStore(std::shared_ptr<StoreHttp> http, ServiceWords service_words, runtime::http::Method write, Listing listing)
      : http_(std::move(http)), service_words_(std::move(service_words)), write_(write), listing_(std::move(listing)) {}

  // The request `method` (GET, the write's, DELETE) on `location`, addressed and signed; a write's
  // `body` is only referred to, and stays the caller's until the answer is in. Nothing is sent yet.
  virtual std::expected<runtime::http::RequestBuilder, ObjectStoreError> object_request(runtime::http::Method method,
                                                                                       const Path& location,
                                                                                       std::string_view body) = 0;

  std::shared_ptr<StoreHttp> http_;
  ServiceWords service_words_;

 private:
  std::expected<runtime::http::Response, ObjectStoreError> send(runtime::http::Method method, const Path& location,
                                                                std::string_view body, ReadBudget* budget);
  std::expected<std::string, ObjectStoreError> read(const Path& location, ReadBudget* budget);

  runtime::http::Method write_;
  Listing listing_;
};

// The query of a listing page: the service's own `fields`, then the prefix as "prefix" and the
// page's token under the service's name for it, where there are.
Fields listing_query(Fields fields, const std::optional<std::string>& prefix, std::string_view token_name,
                     const std::optional<std::string>& token);

// A method as the texts of failed requests name it ("GET").
std::string_view method_verb(runtime::http::Method method);

}  // namespace ovra::storage
