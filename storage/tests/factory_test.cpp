// The object stores' configuration records: reading them from JSON text (kinds by URL, keys and
// their other spellings, string booleans, the reader's messages), their text maps and URLs, records
// from "format." options, the hosts each build checks, and settings from the environment.
#include "storage/factory/config.hpp"

#include "runtime/egress/allowlist.hpp"
#include "runtime/tests/support/scoped_env.hpp"
#include "storage/tests/test_allowlist.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace factory = ovra::storage::factory;
namespace egress = ovra::runtime::egress;
using ovra::storage::Url;
using ovra::testing::EnvVar;

namespace {

using ovra::testing::use_list;

factory::Result<factory::ObjectStoreConfig> from_json(std::string_view url, std::string_view json) {
  return factory::ObjectStoreConfig::build_from_json(Url::parse(url).value(), json);
}

std::string error_of(std::string_view url, std::string_view json) {
  auto config = from_json(url, json);
  return config ? "" : config.error().to_string();
}

TEST(FactoryRecords, KindsFromTheUrl) {
  // Memory never reads the text.
  for (auto text : {"", "not json at all", "{\"aws_bucket\": 1}"})
    EXPECT_TRUE(std::holds_alternative<factory::MemoryConfig>(from_json("memory:///", text).value().kind())) << text;

  auto s3 = from_json("s3://ignored-bucket/and/path", R"({"bucket": "b", "aws_default_region": "x", "nested": {"a": [1, {"b": null}]}})");
  ASSERT_TRUE(s3) << s3.error().to_string();
  factory::S3Config want;
  want.aws_bucket = "b";
  EXPECT_EQ(std::get<factory::S3Config>(s3->kind()), want);
  EXPECT_TRUE(std::get<factory::S3Config>(s3->kind()).allow_http);
  EXPECT_FALSE(std::get<factory::S3Config>(s3->kind()).aws_skip_signature);

  auto local = from_json("file:///srv/x", R"({"data_dir": "/srv/data", "disable_hardlinks": "true"})");
  ASSERT_TRUE(local);
  EXPECT_EQ(std::get<ovra::storage::LocalConfig>(local->kind()).data_dir, "/srv/data");
  EXPECT_TRUE(std::get<ovra::storage::LocalConfig>(local->kind()).disable_hardlinks);
  EXPECT_TRUE(std::holds_alternative<factory::GCSConfig>(from_json("gs://b", R"({"bucket": "g"})").value().kind()));
  EXPECT_TRUE(std::holds_alternative<factory::AzureConfig>(
      from_json("https://acct.blob.core.windows.net/c", R"({"container_name": "c", "account_name": "a"})").value().kind()));

  EXPECT_EQ(error_of("ftp://host/x", "{}"), R"(Generic URL error: Unable to recognise URL "ftp://host/x")");
  EXPECT_EQ(error_of("https://example.com/x?sig=SECRET", "{}"), "Generic unsupported_object_store error: Unsupported URL scheme: https://example.com/x");
}

TEST(FactoryRecords, ReaderMessages) {
  struct Case {
    std::string url, json, want;
  } cases[] = {
      {"s3://b", "{}", "missing field `aws_bucket` at line 1 column 2"},
      {"s3://b", R"({"bucket":"b","aws_bucket":"c"})", "duplicate field `aws_bucket` at line 1 column 26"},
      {"s3://b", R"({"aws_bucket":"b","bucket":"c"})", "duplicate field `aws_bucket` at line 1 column 26"},
      {"s3://b", R"({"region":"r","aws_region":"s","bucket":"b"})", "duplicate field `aws_region` at line 1 column 26"},
      {"s3://b", R"({"bucket":"b","allow_http":false})", "invalid type: boolean `false`, expected a string at line 1 column 32"},
      {"s3://b", R"({"bucket":"b","allow_http":"False"})", "provided string was not `true` or `false` at line 1 column 34"},
      {"s3://b", R"({"bucket":null})", "invalid type: null, expected a string at line 1 column 14"},
      {"s3://b", R"({"bucket":"b","aws_secret_access_key":12345})", "invalid type: integer, expected a string at line 1 column 43"},
      {"s3://b", "{\n  \"bucket\": \"b\"\n} x", "trailing characters at line 3 column 3"},
      {"s3://b", "", "EOF while parsing a value at line 1 column 0"},
      {"s3://b", " \n ", "EOF while parsing a value at line 2 column 1"},
      {"s3://b", R"("b")", R"(invalid type: string "b", expected struct S3Config at line 1 column 3)"},
      {"s3://b", R"(["r"])", "invalid length 1, expected struct S3Config with 9 elements at line 1 column 5"},
      {"az://c", R"({"container_name":"c"})", "missing field `azure_storage_account_name` at line 1 column 22"},
      {"az://c", "[]", "invalid length 0, expected struct AzureConfig with 5 elements at line 1 column 2"},
      {"gs://b", R"({"prefix":"p"})", "missing field `google_bucket` at line 1 column 14"},
      {"gs://b", "7", "invalid type: integer `7`, expected struct GCSConfig at line 1 column 1"},
      {"file:///x", R"({"disable_hardlinks":"false"})", "missing field `data_dir` at line 1 column 29"},
      {"file:///x", R"(["/d","true","extra"])", "trailing characters at line 1 column 13"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.url, c.json), c.want) << c.json;
  auto failed = from_json("s3://b", "{}");
  EXPECT_TRUE(failed.error().is_json());

  // The array form holds the fields in table order.
  auto array = from_json("gs://b", R"(["bkt", null, "/creds.json"])");
  ASSERT_TRUE(array);
  const auto& gcs = std::get<factory::GCSConfig>(array->kind());
  EXPECT_EQ(gcs.google_bucket, "bkt");
  EXPECT_FALSE(gcs.prefix);
  EXPECT_EQ(gcs.google_application_credentials, "/creds.json");
}

TEST(FactoryRecords, TextMapsAndUrls) {
  auto map_of = [](std::string_view url, std::string_view json) { return from_json(url, json).value().to_hashmap().value(); };
  EXPECT_EQ(map_of("s3://b", R"({"bucket":"b"})"), (factory::TextMap{{"aws_bucket", "b"}, {"allow_http", "true"}, {"aws_skip_signature", "false"}}));
  EXPECT_EQ(map_of("memory:///", "x"), factory::TextMap{});
  EXPECT_EQ(map_of("file:///", R"({"data_dir":"/d"})"), (factory::TextMap{{"data_dir", "/d"}, {"disable_hardlinks", "false"}}));
  EXPECT_EQ(map_of("az://c", R"({"container_name":"c","account_name":"a","access_key":"k","allow_http":"false"})"),
            (factory::TextMap{{"azure_container_name", "c"}, {"azure_storage_account_name", "a"}, {"azure_storage_account_key", "k"}, {"allow_http", "false"}}));
  EXPECT_EQ(map_of("gs://b", R"({"bucket":"b","prefix":"p/q"})"), (factory::TextMap{{"google_bucket", "b"}, {"prefix", "p/q"}}));

  // A map written as a JSON object reads back into an equal record.
  auto s3 = from_json("s3://b", R"({"region":"eu","access_key_id":"AK","secret_access_key":"SK","token":"T","endpoint":"http://e",
                                    "bucket":"b","prefix":"p","allow_http":"false","skip_signature":"true"})");
  ASSERT_TRUE(s3);
  auto again = from_json("s3://b", nlohmann::json(s3->to_hashmap().value()).dump());
  EXPECT_EQ(std::get<factory::S3Config>(again.value().kind()), std::get<factory::S3Config>(s3->kind()));
  EXPECT_EQ(s3->get_base_url()->as_string(), "p");
  EXPECT_FALSE(s3->get_allow_http().value());
  EXPECT_EQ(from_json("memory:///", "").value().get_allow_http().error().to_string(),
            "Generic unsupported_object_store error: Only Amazon S3 is supported");
  EXPECT_FALSE(from_json("gs://b", R"({"bucket":"b"})").value().get_base_url());

  factory::AzureConfig azure;
  azure.azure_container_name = "cont";
  azure.azure_storage_account_name = "acct";
  EXPECT_EQ(azure.container_to_url(), "https://acct.blob.core.windows.net/cont");
  azure.azure_storage_endpoint = "http://127.0.0.1:10000/";
  EXPECT_EQ(azure.container_to_url(), "http://127.0.0.1:10000//acct/cont");
  EXPECT_EQ(factory::S3Config::bucket_to_url("b"), "s3://b");
  EXPECT_EQ(factory::GCSConfig::bucket_to_url("g"), "gs://g");
}

TEST(FactoryRecords, FromBucketAndOptions) {
  factory::TextMap options{{"format.allow_http", "FALSE"}, {"format.region", "eu"}, {"format.endpoint", "http://e"}, {"format.other", "kept"}, {"x", "y"}};
  auto s3 = factory::S3Config::from_bucket_and_options("bkt", options);
  EXPECT_EQ(s3.aws_bucket, "bkt");
  EXPECT_EQ(s3.aws_region, "eu");
  EXPECT_EQ(s3.aws_endpoint, "http://e");
  EXPECT_TRUE(s3.allow_http);
  EXPECT_TRUE(s3.aws_skip_signature);
  EXPECT_FALSE(s3.prefix);
  EXPECT_EQ(options, (factory::TextMap{{"format.other", "kept"}, {"x", "y"}}));

  factory::TextMap none;
  auto defaults = factory::S3Config::from_bucket_and_options("b", none);
  EXPECT_TRUE(defaults.allow_http && defaults.aws_skip_signature);
  factory::TextMap off{{"format.allow_http", "false"}, {"format.skip_signature", "false"}};
  auto both_off = factory::S3Config::from_bucket_and_options("b", off);
  EXPECT_FALSE(both_off.allow_http || both_off.aws_skip_signature);

  factory::TextMap g{{"format.google_application_credentials", "/c.json"}, {"format.region", "stays"}};
  auto gcs = factory::GCSConfig::from_bucket_and_options("gb", g).value();
  EXPECT_EQ(gcs.google_bucket, "gb");
  EXPECT_EQ(gcs.google_application_credentials, "/c.json");
  EXPECT_EQ(g, (factory::TextMap{{"format.region", "stays"}}));
}

TEST(FactoryBuilds, SignaturesAndCheckedHosts) {
  factory::S3Config s3;
  s3.aws_bucket = "b";
  s3.aws_region = "eu-west-1";
  s3.aws_skip_signature = true;
  s3.aws_access_key_id = "AK";
  s3.aws_secret_access_key = "SK";
  EXPECT_TRUE(s3.to_amazon_s3_builder().value().credentials);  // a key id signs, whatever the flag says
  s3.aws_access_key_id.reset();
  auto unsigned_store = s3.to_amazon_s3_builder();
  ASSERT_TRUE(unsigned_store);
  EXPECT_FALSE(unsigned_store->credentials);

  use_list("10.0.0.0/8");
  struct Case {
    std::optional<std::string> region, endpoint;
    std::string host;
  } cases[] = {
      {std::nullopt, std::nullopt, "s3.amazonaws.com"},
      {"ap-south-1", std::nullopt, "s3.ap-south-1.amazonaws.com"},
      {"ap-south-1", "https://Minio.Example:9000", "minio.example"},
  };
  for (const auto& c : cases) {
    s3.aws_region = c.region;
    s3.aws_endpoint = c.endpoint;
    auto built = s3.build_amazon_s3();
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().to_string(), "Generic egress_denied error: egress to host \"" + c.host + "\" is not permitted by ovra.egress_allowlist");
  }
  s3.aws_endpoint = "no url";
  EXPECT_EQ(s3.build_amazon_s3().error().to_string(), R"(Generic egress_denied error: unparseable S3 endpoint "no url": relative URL without a base)");

  factory::AzureConfig azure;
  azure.azure_container_name = "c";
  azure.azure_storage_account_name = "acct";
  EXPECT_EQ(azure.build_microsoft_azure().error().to_string(),
            R"(Generic egress_denied error: egress to host "acct.blob.core.windows.net" is not permitted by ovra.egress_allowlist)");
  azure.azure_storage_endpoint = "urn:x";
  EXPECT_EQ(azure.build_microsoft_azure().error().to_string(), R"(Generic egress_denied error: Azure endpoint "urn:x" has no host)");

  factory::GCSConfig gcs;
  gcs.google_bucket = "g";
  auto info = factory::ObjectStoreConfig(gcs).build_storage_location_info();
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().to_string(), R"(Generic egress_denied error: egress to host "storage.googleapis.com" is not permitted by ovra.egress_allowlist)");

  use_list(std::nullopt);
  info = factory::ObjectStoreConfig(gcs).build_storage_location_info();
  ASSERT_TRUE(info) << info.error().to_string();
  EXPECT_EQ(info->url, "gs://g");
  EXPECT_EQ(info->options, (factory::TextMap{{"google_bucket", "g"}}));
  EXPECT_EQ(info->store->display(), "GoogleCloudStorage(g)");
  s3.aws_endpoint = "http://127.0.0.1:9";
  s3.aws_skip_signature = true;
  info = factory::ObjectStoreConfig(s3).build_storage_location_info();
  ASSERT_TRUE(info) << info.error().to_string();
  EXPECT_EQ(info->url, "s3://b");
  EXPECT_EQ(factory::ObjectStoreConfig(factory::MemoryConfig{}).build_storage_location_info().error().to_string(),
            "Generic unsupported_object_store error: storage location info is only made for Amazon S3, Azure Blob Storage and Google Cloud Storage");
  auto memory = factory::ObjectStoreConfig(factory::MemoryConfig{}).build_object_store(ovra::storage::LocalPathPrefixVerification::Unverified());
  ASSERT_TRUE(memory);
  EXPECT_EQ((*memory)->display(), "InMemory");
}

TEST(FactoryEnvironment, CallerSettingsWin) {
  EnvVar secret("AWS_SECRET_ACCESS_KEY", "from-env");
  EnvVar key("AWS_ACCESS_KEY_ID", "AK-env");
  EnvVar lower("aws_region", "lower-case-is-not-read");
  EnvVar allow("ALLOW_HTTP", "TRUE");
  EnvVar unknown("AWS_NOT_A_SETTING", "x");
  ovra::storage::s3::Settings s3{{"aws_secret_access_key", "mine"}};
  factory::add_amazon_s3_environment_variables(s3);
  EXPECT_EQ(s3.at("aws_secret_access_key"), "mine");
  EXPECT_EQ(s3.at("aws_access_key_id"), "AK-env");
  EXPECT_FALSE(s3.contains("aws_region"));
  EXPECT_FALSE(s3.contains("allow_http"));
  {
    EnvVar exact("ALLOW_HTTP", "true");
    factory::add_amazon_s3_environment_variables(s3);
    EXPECT_EQ(s3.at("allow_http"), "true");
  }

  EnvVar account("GOOGLE_SERVICE_ACCOUNT", "/path/sa.json");
  EnvVar account_key("GOOGLE_SERVICE_ACCOUNT_KEY", "{\"k\":1}");
  EnvVar bucket("GOOGLE_BUCKET", "env-bucket");
  ovra::storage::gcs::Settings google;
  factory::add_google_cloud_storage_environment_variables(google);
  EXPECT_EQ(google, (ovra::storage::gcs::Settings{{"google_service_account", "/path/sa.json"},
                                                  {"google_service_account_key", "{\"k\":1}"},
                                                  {"google_bucket", "env-bucket"}}));
  ovra::storage::gcs::Settings given{{"google_service_account_key", "mine"}};
  factory::add_google_cloud_storage_environment_variables(given);
  EXPECT_EQ(given.at("google_service_account_key"), "mine");
  EXPECT_EQ(given.at("google_service_account"), "/path/sa.json");  // still through the prefix

  EnvVar azure_key("AZURE_STORAGE_ACCESS_KEY", "from-env");
  EnvVar azure_http("AZURE_ALLOW_HTTP", "true");
  EnvVar azure_lower("azure_storage_account_name", "not-read");
  EnvVar azure_bare("AZURE_ACCOUNT_NAME", "names-no-setting");
  std::map<std::string, std::string> azure{{"azure_storage_account_key", "mine"}};
  factory::add_azure_environment_variables(azure);
  EXPECT_EQ(azure, (std::map<std::string, std::string>{{"azure_storage_account_key", "mine"}, {"allow_http", "true"}}));

  // The environments' stores: the hosts are checked before anything else.
  use_list("10.0.0.0/8");
  struct AzureCase {
    const char* endpoint;
    std::string url, host;
  } azure_cases[] = {
      {"http://Azurite.Local:10000/devstoreaccount1", "az://container", "azurite.local"},
      {nullptr, "https://Acct.blob.core.windows.net/c", "acct.blob.core.windows.net"},
  };
  for (const auto& c : azure_cases) {
    EnvVar endpoint("AZURE_STORAGE_ENDPOINT", c.endpoint);
    EXPECT_EQ(factory::build_azure_from_env_vars(Url::parse(c.url).value()).error().to_string(),
              "Generic egress_denied error: egress to host \"" + c.host + "\" is not permitted by ovra.egress_allowlist");
  }
  {
    EnvVar account_name("AZURE_STORAGE_ACCOUNT_NAME", "acct");
    EXPECT_EQ(factory::build_azure_from_env_vars(Url::parse("az://container").value()).error().to_string(),
              R"(Generic egress_denied error: egress to host "acct.blob.core.windows.net" is not permitted by ovra.egress_allowlist)")
        << "a container's name is no host";
  }
  EXPECT_EQ(factory::build_google_from_env_vars(Url::parse("gs://b").value()).error().to_string(),
            R"(Generic egress_denied error: egress to host "storage.googleapis.com" is not permitted by ovra.egress_allowlist)");
}

}  // namespace
