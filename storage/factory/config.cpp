/*
 * Turns storage records for S3, Azure, Google Cloud Storage, local directories and memory into
 * live stores, and back into text maps. ObjectStoreConfig holds one record of these kinds;
 * build_from_json picks the kind from the URL and reads the JSON as that record. Its other methods
 * dispatch on the kind held, and the cloud records translate their fields into the settings of
 * their own store library. The builders are const and leave the record as it was, so one record
 * can build several stores.
 */
#include "storage/factory/config.hpp"

#include "storage/azure/store.hpp"
#include "storage/factory/url_kind.hpp"
#include "storage/gcs/store.hpp"
#include "storage/http/store_http.hpp"
#include "storage/object_store/memory.hpp"
#include "storage/s3/options.hpp"
#include "common/json/record.hpp"

#include <format>

namespace ovra::storage::factory {

namespace {

ObjectStoreError unsupported(std::string_view text) { return ObjectStoreError::generic("unsupported_object_store", text); }

// Writes members in order, then reads the object back as a text map, as a record is written.
class MapWriter {
 public:
  // Each writer returns the object itself, so a record's members can be chained in one expression
  // that ends in finish.
  MapWriter& text(std::string_view key, const std::string& value) {
    object_[std::string(key)] = value;
    return *this;
  }
  MapWriter& optional(std::string_view key, const std::optional<std::string>& value) {
    // An absent value leaves its key out of the map entirely, so a reader can tell it from an
    // empty string.
    if (value) object_[std::string(key)] = *value;
    return *this;
  }
  MapWriter& boolean(std::string_view key, bool value) {
    // Stored as the words "true" and "false" and not as JSON booleans, because the object is read
    // back as a map of text.
    object_[std::string(key)] = value ? "true" : "false";
    return *this;
  }
  std::expected<TextMap, json::Error> finish() const { return json::from_value<TextMap>(object_); }

 private:
  json::Value object_ = json::Value::object();
};

// No prefix gives no path, while a prefix that does not parse still gives one, so the caller never
// sees a parse error from here.
std::optional<Path> path_of(const std::optional<std::string>& prefix) {
  if (!prefix) return std::nullopt;
  auto path = Path::parse(*prefix);
  // A prefix that is no valid path is taken piece by piece, as any text becomes a path.
  if (!path) return Path::from_pieces({*prefix});
  return *path;
}

// Copies the entries, as the two map types are distinct and build_google_from_opts takes options.
gcs::Options settings_as_options(const gcs::Settings& settings) { return gcs::Options(settings.begin(), settings.end()); }

// Every option of a record or the environment counts: the caller is the storage library's own user,
// not a role of the server.
bool honour_all(std::string_view) { return true; }

}  // namespace

std::string ObjectStoreFactoryError::to_string() const {
  // The error holds either a store error or a JSON error, so json() is read only once the first is
  // ruled out.
  if (is_object_store()) return object_store().to_string();
  return json().message();
}

// --- S3 ----------------------------------------------------------------------------------------

std::expected<TextMap, json::Error> S3Config::to_hashmap() const {
  // The keys written here are the record's field names, not the "format." names that
  // from_bucket_and_options reads. The map includes the access key, the secret and the session
  // token when they are set.
  return MapWriter()
      .optional("aws_region", aws_region)
      .optional("aws_access_key_id", aws_access_key_id)
      .optional("aws_secret_access_key", aws_secret_access_key)
      .optional("aws_session_token", aws_session_token)
      .optional("aws_endpoint", aws_endpoint)
      .text("aws_bucket", aws_bucket)
      .optional("prefix", prefix)
      .boolean("allow_http", allow_http)
      .boolean("aws_skip_signature", aws_skip_signature)
      .finish();
}

std::optional<Path> S3Config::get_base_url() const { return path_of(prefix); }

std::string S3Config::bucket_to_url(std::string_view bucket) { return std::format("s3://{}", bucket); }

// Takes its own entries out of the caller's map, so that what is left afterwards is what this
// record did not use. The prefix is not among them and stays unset.
S3Config S3Config::from_bucket_and_options(std::string bucket, TextMap& options) {
  S3Config out;
  auto take = [&options](std::string_view key) -> std::optional<std::string> {
    // extract unlinks the entry, which lets its text be moved out without a copy; a missing key
    // gives an empty node.
    auto node = options.extract(std::string(key));
    if (node.empty()) return std::nullopt;
    return std::move(node.mapped());
  };
  out.aws_region = take("format.region");
  out.aws_access_key_id = take("format.access_key_id");
  out.aws_secret_access_key = take("format.secret_access_key");
  out.aws_session_token = take("format.session_token");
  out.aws_endpoint = take("format.endpoint");
  // Only the exact text "false" turns this off. A missing key is an empty optional, which differs
  // from "false", so the flag is then true; "False" and "0" leave it true as well.
  out.allow_http = take("format.allow_http") != "false";
  // The same rule holds here: unsigned requests are the default. A record that also has an access
  // key id signs all the same, as to_amazon_s3_builder then leaves the flag out.
  out.aws_skip_signature = take("format.skip_signature") != "false";
  out.aws_bucket = std::move(bucket);
  return out;
}

std::expected<s3::S3Config, ObjectStoreError> S3Config::to_amazon_s3_builder() const {
  // allow_http is always written, also when false, whereas the fields set below appear only when
  // they have a value.
  s3::Settings settings{{"allow_http", allow_http ? "true" : "false"}};
  auto set = [&settings](std::string_view name, const std::optional<std::string>& value) {
    if (value) settings.insert_or_assign(std::string(name), *value);
  };
  set("aws_region", aws_region);
  set("aws_endpoint", aws_endpoint);
  set("aws_access_key_id", aws_access_key_id);
  set("aws_secret_access_key", aws_secret_access_key);
  set("aws_session_token", aws_session_token);
  // An access key id always signs, whatever the record says about signatures.
  if (aws_skip_signature && !aws_access_key_id) settings.insert_or_assign("aws_skip_signature", "true");
  // Nothing comes from the host's identity: only what the record holds.
  return s3::config_from_settings(aws_bucket, settings, [](std::string_view) { return false; });
}

// Settles the host first, checks it, and only then reads the configuration and builds the store.
// The host is worked out here just for that check; the store takes its endpoint and region from
// the settings.
Result<SharedStore> S3Config::build_amazon_s3() const {
  std::string host;
  if (aws_endpoint) {
    // An endpoint takes precedence over the region, and one whose host cannot be read ends the
    // build here.
    auto endpoint = s3::host_of_endpoint(*aws_endpoint);
    if (!endpoint) return std::unexpected(endpoint.error());
    host = *endpoint;
  } else if (aws_region) {
    // The bucket is left out of the checked name: region "eu-west-1" gives "s3.eu-west-1."
    // followed by the S3 domain.
    host = std::format("s3.{}.{}", *aws_region, s3::S3_DOMAIN);
  } else {
    host = s3::GLOBAL_HOST;
  }
  if (auto allowed = check_store_host(host); !allowed) return std::unexpected(allowed.error());
  auto config = to_amazon_s3_builder();
  if (!config) return std::unexpected(config.error());
  auto store = s3::build_s3_store(std::move(*config));
  if (!store) return std::unexpected(store.error());
  return *store;
}

// --- Azure -------------------------------------------------------------------------------------

std::expected<TextMap, json::Error> AzureConfig::to_hashmap() const {
  // The container and the account are plain strings, so their keys are always present, even when
  // empty; the key and the endpoint appear only when set.
  return MapWriter()
      .text("azure_container_name", azure_container_name)
      .text("azure_storage_account_name", azure_storage_account_name)
      .optional("azure_storage_account_key", azure_storage_account_key)
      .optional("azure_storage_endpoint", azure_storage_endpoint)
      .boolean("allow_http", allow_http)
      .finish();
}

std::string AzureConfig::container_to_url() const {
  if (azure_storage_endpoint) return std::format("{}/{}/{}", *azure_storage_endpoint, azure_storage_account_name, azure_container_name);
  return std::format("https://{}.{}/{}", azure_storage_account_name, azure::BLOB_DOMAIN, azure_container_name);
}

Result<SharedStore> AzureConfig::build_microsoft_azure() const {
  // The build checks the endpoint's host, else the account's.
  azure::Options options{{"azure_storage_account_name", azure_storage_account_name}};
  // Optional fields are passed on only when set, since the choice of authorisation is made from
  // the settings that are there.
  if (azure_storage_account_key) options.emplace("azure_storage_account_key", *azure_storage_account_key);
  if (azure_storage_endpoint) options.emplace("azure_storage_endpoint", *azure_storage_endpoint);
  if (allow_http) options.emplace("allow_http", "true");
  // The URL names just the container; the account and the endpoint travel as options. No
  // allow-list snapshot is passed on this path.
  return azure::build_azure_from_opts(std::format("az://{}", azure_container_name), std::move(options), honour_all, nullptr);
}

// --- Google Cloud Storage ----------------------------------------------------------------------

std::expected<TextMap, json::Error> GCSConfig::to_hashmap() const {
  return MapWriter()
      .text("google_bucket", google_bucket)
      .optional("prefix", prefix)
      .optional("google_application_credentials", google_application_credentials)
      .finish();
}

std::optional<Path> GCSConfig::get_base_url() const { return path_of(prefix); }

std::string GCSConfig::bucket_to_url(std::string_view bucket) { return std::format("gs://{}", bucket); }

std::expected<GCSConfig, ObjectStoreFactoryError> GCSConfig::from_bucket_and_options(std::string bucket, TextMap& options) {
  GCSConfig out;
  // The entry is removed from the caller's map, as for S3, and a missing one leaves the field
  // unset.
  if (auto node = options.extract("format.google_application_credentials"); !node.empty())
    out.google_application_credentials = std::move(node.mapped());
  out.google_bucket = std::move(bucket);
  return out;
}

Result<SharedStore> GCSConfig::build_google_cloud_storage() const {
  gcs::Settings settings;
  if (google_application_credentials) settings.emplace("google_application_credentials", *google_application_credentials);
  // The credentials setting is the only one handed over, and only when the record has it; the
  // bucket travels in the URL.
  auto store = gcs::build_google_from_opts(bucket_to_url(google_bucket), settings_as_options(settings), honour_all, nullptr);
  if (!store) return std::unexpected(store.error());
  return *store;
}

// --- the tagged record -------------------------------------------------------------------------

Result<ObjectStoreConfig> ObjectStoreConfig::build_from_json(const Url& url, std::string_view json) {
  // The URL alone decides the kind. The JSON is not consulted for it, so it has to be a record of
  // the kind the URL names.
  auto kind = classify_url(url);
  if (!kind) return std::unexpected(ObjectStoreError::generic("URL", std::format("Unable to recognise URL \"{}\"", url.serialize())));
  // The readers return different record types; this generic lambda brings each into the one result
  // type, passing a read error through and otherwise wrapping the record in the variant.
  auto wrap = [](auto record) -> Result<ObjectStoreConfig> {
    if (!record) return std::unexpected(std::move(record.error()));
    return ObjectStoreConfig(Kind(std::move(*record)));
  };
  switch (*kind) {
    // A memory location has nothing to configure, so the JSON is not read at all, not even to see
    // whether it parses.
    case UrlKind::Memory: return ObjectStoreConfig(Kind(MemoryConfig{}));
    case UrlKind::Local: return wrap(read_local_config(json));
    case UrlKind::S3: return wrap(read_s3_config(json));
    case UrlKind::Gcs: return wrap(read_gcs_config(json));
    case UrlKind::Azure: return wrap(read_azure_config(json));
    // A plain HTTP URL is recognised but has no record type, so it leaves the switch for the error
    // below.
    case UrlKind::Http: break;
  }
  return std::unexpected(unsupported(std::format("Unsupported URL scheme: {}", redact_urls(url.serialize()))));
}

std::expected<TextMap, json::Error> ObjectStoreConfig::to_hashmap() const {
  return std::visit(
      [](const auto& record) -> std::expected<TextMap, json::Error> {
        using T = std::decay_t<decltype(record)>;
        // The memory and local records are written out here; each remaining type must have a
        // to_hashmap of its own, or this does not compile.
        if constexpr (std::is_same_v<T, MemoryConfig>) return TextMap{};
        else if constexpr (std::is_same_v<T, LocalConfig>)
          return MapWriter().text("data_dir", record.data_dir).boolean("disable_hardlinks", record.disable_hardlinks).finish();
        else return record.to_hashmap();
      },
      kind_);
}

std::optional<Path> ObjectStoreConfig::get_base_url() const {
  // Only the S3 and Google records carry a prefix; the other kinds have no base path to give.
  if (auto* s3 = std::get_if<S3Config>(&kind_)) return s3->get_base_url();
  if (auto* gcs = std::get_if<GCSConfig>(&kind_)) return gcs->get_base_url();
  return std::nullopt;
}

Result<bool> ObjectStoreConfig::get_allow_http() const {
  // The flag is answered for S3 records alone. Any other kind gets the error, an Azure record
  // included.
  if (auto* s3 = std::get_if<S3Config>(&kind_)) return s3->allow_http;
  return std::unexpected(unsupported("Only Amazon S3 is supported"));
}

// Each call makes a new store, so two calls on a memory record give two stores that share no
// objects. The verification argument matters to local storage only.
Result<SharedStore> ObjectStoreConfig::build_object_store(LocalPathPrefixVerification verification) const {
  return std::visit(
      [&verification](const auto& record) -> Result<SharedStore> {
        using T = std::decay_t<decltype(record)>;
        // The branches are chosen at compile time because each calls a method that only its own
        // record type has.
        if constexpr (std::is_same_v<T, MemoryConfig>) {
          return SharedStore(std::make_shared<MemoryStore>());
        } else if constexpr (std::is_same_v<T, LocalConfig>) {
          auto store = record.build_local_storage(verification);
          if (!store) return std::unexpected(store.error());
          return *store;
        } else if constexpr (std::is_same_v<T, S3Config>) {
          return record.build_amazon_s3();
        } else if constexpr (std::is_same_v<T, AzureConfig>) {
          return record.build_microsoft_azure();
        } else {
          // Reached by whatever type is not named above, which today is the Google record. A new
          // kind needs its own branch before this one.
          return record.build_google_cloud_storage();
        }
      },
      kind_);
}

Result<StorageLocationInfo> ObjectStoreConfig::build_storage_location_info() const {
  // Takes a store already built, so a failed build is reported before the record is turned into
  // options. The three parts are moved into the result only when both have succeeded.
  auto info = [](Result<SharedStore> store, const HashMapConversion& record, std::string url) -> Result<StorageLocationInfo> {
    if (!store) return std::unexpected(store.error());
    auto options = record.to_hashmap();
    if (!options) return std::unexpected(std::move(options.error()));
    return StorageLocationInfo{std::move(url), std::move(*options), std::move(*store)};
  };
  // The URL is made from the bucket alone, so a prefix shows up in the options but not in the URL.
  // The Google record is treated the same way.
  if (auto* s3 = std::get_if<S3Config>(&kind_)) return info(s3->build_amazon_s3(), *s3, S3Config::bucket_to_url(s3->aws_bucket));
  if (auto* azure = std::get_if<AzureConfig>(&kind_)) return info(azure->build_microsoft_azure(), *azure, azure->container_to_url());
  if (auto* gcs = std::get_if<GCSConfig>(&kind_))
    return info(gcs->build_google_cloud_storage(), *gcs, GCSConfig::bucket_to_url(gcs->google_bucket));
  // Memory and local records end here, although build_object_store can build both.
  return std::unexpected(unsupported("storage location info is only made for Amazon S3, Azure Blob Storage and Google Cloud Storage"));
}

}  // namespace ovra::storage::factory
