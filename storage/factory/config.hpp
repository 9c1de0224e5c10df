// Typed configuration records of the object stores, read from JSON text (each field also under its
// shorter key, booleans as the strings "true" and "false") and written back as text maps; the
// operations that turn a record into its URL, its key prefix or a configured store; records from a
// bucket and "format." options; and builders that take their settings from the environment. Only
// configuration happens here: a built store connects on first use.
#pragma once

#include "storage/gcs/options.hpp"
#include "storage/local/secure.hpp"
#include "storage/object_store/object_store.hpp"
#include "storage/s3/store.hpp"
#include "storage/url/url.hpp"
#include "common/json/error.hpp"
#include "ovra/cpp_only.hpp"

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace ovra::storage::factory {

using TextMap = std::map<std::string, std::string>;

using SharedStore = std::shared_ptr<ObjectStore>;

// A failure of this interface: the object-store client's error or the JSON reader's, shown as the
// carried error is.
class ObjectStoreFactoryError {
 public:
  ObjectStoreFactoryError(ObjectStoreError error) : error_(std::move(error)) {}
  ObjectStoreFactoryError(json::Error error) : error_(std::move(error)) {}

  bool is_object_store() const noexcept { return error_.index() == 0; }
  bool is_json() const noexcept { return error_.index() == 1; }
  const ObjectStoreError& object_store() const { return std::get<0>(error_); }
  const json::Error& json() const { return std::get<1>(error_); }
  std::string to_string() const;

 private:
  std::variant<ObjectStoreError, json::Error> error_;
};

template <class T>
using Result = std::expected<T, ObjectStoreFactoryError>;

class HashMapConversion {
 public:
  virtual ~HashMapConversion() = default;
  // The record's members under their JSON keys, unset optional ones left out.
  virtual std::expected<TextMap, json::Error> to_hashmap() const = 0;
  bool operator==(const HashMapConversion&) const = default;

 protected:
  HashMapConversion() = default;
  HashMapConversion(const HashMapConversion&) = default;
  HashMapConversion& operator=(const HashMapConversion&) = default;
};

struct S3Config final : HashMapConversion {
  std::optional<std::string> aws_region;
  std::optional<std::string> aws_access_key_id;
  std::optional<std::string> aws_secret_access_key;
  std::optional<std::string> aws_session_token;
  std::optional<std::string> aws_endpoint;
  std::string aws_bucket;
  std::optional<std::string> prefix;
  bool allow_http = true;
  bool aws_skip_signature = false;

  std::expected<TextMap, json::Error> to_hashmap() const override;
  bool operator==(const S3Config&) const = default;

  std::optional<Path> get_base_url() const;
  static std::string bucket_to_url(std::string_view bucket);
  // Takes the "format." keys it knows out of `options`; the rest stay.
  static S3Config from_bucket_and_options(std::string bucket, TextMap& options);
  // The S3 store's configuration from this record alone (nothing from the environment).
  std::expected<s3::S3Config, ObjectStoreError> to_amazon_s3_builder() const;
  Result<SharedStore> build_amazon_s3() const;
};

struct AzureConfig final : HashMapConversion {
  std::string azure_container_name;
  std::string azure_storage_account_name;
  std::optional<std::string> azure_storage_account_key;
  std::optional<std::string> azure_storage_endpoint;
  bool allow_http = true;

  std::expected<TextMap, json::Error> to_hashmap() const override;
  bool operator==(const AzureConfig&) const = default;

  std::string container_to_url() const;
  Result<SharedStore> build_microsoft_azure() const;
};

struct GCSConfig final : HashMapConversion {
  std::string google_bucket;
  std::optional<std::string> prefix;
  std::optional<std::string> google_application_credentials;

  std::expected<TextMap, json::Error> to_hashmap() const override;
  bool operator==(const GCSConfig&) const = default;

  std::optional<Path> get_base_url() const;
  static std::string bucket_to_url(std::string_view bucket);
  static std::expected<GCSConfig, ObjectStoreFactoryError> from_bucket_and_options(std::string bucket, TextMap& options);
  Result<SharedStore> build_google_cloud_storage() const;
};

struct MemoryConfig {
  bool operator==(const MemoryConfig&) const = default;
};

struct StorageLocationInfo {
  std::string url;
  TextMap options;
  SharedStore store;
};

class ObjectStoreConfig {
 public:
  using Kind = std::variant<LocalConfig, MemoryConfig, S3Config, AzureConfig, GCSConfig>;
  explicit ObjectStoreConfig(Kind kind) : kind_(std::move(kind)) {}

  // The kind from the URL, the record from the JSON text (not read for memory).
  static Result<ObjectStoreConfig> build_from_json(const Url& url, std::string_view json);

  const Kind& kind() const noexcept { return kind_; }
  std::expected<TextMap, json::Error> to_hashmap() const;
  std::optional<Path> get_base_url() const;
  Result<bool> get_allow_http() const;
  Result<SharedStore> build_object_store(LocalPathPrefixVerification verification) const;
  Result<StorageLocationInfo> build_storage_location_info() const;

 private:
  Kind kind_;
};

// Reading one record from JSON text, as build_from_json does.
std::expected<S3Config, json::Error> read_s3_config(std::string_view text);
std::expected<AzureConfig, json::Error> read_azure_config(std::string_view text);
std::expected<GCSConfig, json::Error> read_gcs_config(std::string_view text);
std::expected<LocalConfig, json::Error> read_local_config(std::string_view text);

// Settings from the process environment, added where the map has none yet.
void add_amazon_s3_environment_variables(s3::Settings& settings);
void add_azure_environment_variables(std::map<std::string, std::string>& settings);
void add_google_cloud_storage_environment_variables(gcs::Settings& settings);
// The Azure store from the environment's settings, once the host its settings and URL name passes.
Result<SharedStore> build_azure_from_env_vars(const Url& url);
Result<SharedStore> build_google_from_env_vars(const Url& url);

}  // namespace ovra::storage::factory
