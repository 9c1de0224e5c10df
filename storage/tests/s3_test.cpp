// The S3 store's option vocabulary, its host checks, the region probe against a TLS fake, and the
// store's answers to a fake service's redirects and refusals.
#include "storage/s3/credentials.hpp"
#include "storage/object_store/paged_list.hpp"
#include "storage/s3/options.hpp"
#include "storage/s3/store.hpp"

#include "runtime/egress/allowlist.hpp"
#include "runtime/tests/support/loopback_server.hpp"
#include "runtime/tests/support/scoped_env.hpp"
#include "storage/tests/test_allowlist.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <format>
#include <fstream>

namespace s3 = ovra::storage::s3;
namespace egress = ovra::runtime::egress;
using ovra::testing::LoopbackServer;

namespace {

using ovra::testing::use_list;

TEST(S3Options, VocabularyAndAliases) {
  struct Case {
    s3::Options in;
    s3::Settings want;
  } cases[] = {
      {{{"s3.access-key-id", "AK"}, {"s3.secret-access-key", "SK"}, {"s3.session-token", "T"}, {"s3.region", "eu-west-1"}},
       {{"aws_access_key_id", "AK"}, {"aws_secret_access_key", "SK"}, {"aws_session_token", "T"}, {"aws_region", "eu-west-1"}}},
      {{{"s3.endpoint", "http://127.0.0.1:9000"}}, {{"aws_endpoint", "http://127.0.0.1:9000"}, {"allow_http", "true"}}},
      {{{"s3.endpoint", "https://minio.example"}}, {{"aws_endpoint", "https://minio.example"}}},
      {{{"s3.endpoint", "HTTP://MINIO"}}, {{"aws_endpoint", "HTTP://MINIO"}}},
      {{{"s3.endpoint", "http://"}}, {{"aws_endpoint", "http://"}, {"allow_http", "true"}}},
      {{{"s3.allow-anonymous", "true"}}, {{"aws_skip_signature", "true"}}},
      {{{"endpoint_url", "e"}, {"token", "t"}, {"bucket", "b"}, {"region", "r"}},
       {{"aws_endpoint", "e"}, {"aws_session_token", "t"}, {"aws_bucket", "b"}, {"aws_region", "r"}}},
      {{{"aws_allow_http", "true"}, {"timeout", "5s"}, {"aws_proxy_url", "http://p"}},
       {{"allow_http", "true"}, {"timeout", "5s"}, {"proxy_url", "http://p"}}},
      {{{"url", "s3://b/"}, {"msl_id", "m"}, {"s3.bogus", "x"}, {"S3.REGION", "x"}, {"aws_nonsense", "x"}}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(s3::map_options_into_amazon_s3_config_keys(c.in), c.want);
}

TEST(S3Egress, EachCheckNamesItsHost) {
  // The checks do not take the list as an argument, so it has to be put in place before they are
  // called, and it holds until the next use_list. The name in the refusals belongs to the list as
  // well, as the calls with a second argument show.
  use_list(std::string("127.0.0.1, .allowed.example"));
  struct Case {
    s3::Options options;
    std::string want;  // "" for allowed
  } cases[] = {
      {{{"s3.region", "eu-west-1"}}, R"(Generic egress_denied error: egress to host "s3.eu-west-1.amazonaws.com" is not permitted by ovra.egress_allowlist)"},
      {{{"region", "x"}, {"endpoint", "http://127.0.0.1:9000"}}, ""},
      {{{"aws_endpoint", "https://S3.Other.Example:444/path"}}, R"(Generic egress_denied error: egress to host "s3.other.example" is not permitted by ovra.egress_allowlist)"},
      {{{"s3.endpoint", "http://minio.allowed.example"}}, ""},
      {{{"s3.endpoint", "http://[::1]:9000"}}, R"(Generic egress_denied error: egress to host "::1" is not permitted by ovra.egress_allowlist)"},
      {{{"s3.endpoint", "not a url"}}, R"(Generic egress_denied error: unparseable S3 endpoint "not a url": relative URL without a base)"},
      {{{"s3.endpoint", "urn:x"}}, R"(Generic egress_denied error: S3 endpoint "urn:x" has no host)"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    // The rows pass through the mapping first, so they may use any accepted spelling of an option.
    auto checked = s3::check_egress(s3::map_options_into_amazon_s3_config_keys(c.options));
    EXPECT_EQ(checked ? "" : checked.error().to_string(), c.want);
  }
  // An IPv6 endpoint is matched without its brackets.
  use_list(std::string("::1/128"), "torvane.egress_allowlist");
  EXPECT_TRUE(s3::check_egress({{"aws_endpoint", "http://[::1]:9000"}}));

  // Before the probe: only without a region and an endpoint, and then the global host.
  use_list(std::string("s3.amazonaws.com"), "torvane.egress_allowlist");
  EXPECT_TRUE(s3::check_pre_detect_egress({}, s3::GLOBAL_HOST));
  use_list(std::string("10.0.0.0/8"), "torvane.egress_allowlist");
  // The same call that passed above now fails, so the list decides. The message carries the name
  // given to use_list.
  auto denied = s3::check_pre_detect_egress({}, s3::GLOBAL_HOST);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().to_string(),
            R"(Generic egress_denied error: egress to host "s3.amazonaws.com" is not permitted by torvane.egress_allowlist)");
  // The list that has just refused the global host is still in force, so passing here means the
  // check was skipped. The presence of the key is enough: "x" is neither a usable region nor a
  // usable endpoint.
  EXPECT_TRUE(s3::check_pre_detect_egress({{"aws_region", "x"}}, s3::GLOBAL_HOST));
  EXPECT_TRUE(s3::check_pre_detect_egress({{"aws_endpoint", "x"}}, s3::GLOBAL_HOST));
  // Without a list no host is refused.
  use_list(std::nullopt);
  EXPECT_TRUE(s3::check_pre_detect_egress({}, s3::GLOBAL_HOST));
}

TEST(S3Credentials, WhoMayUseWhat) {
  // The two extremes of the permission callback that config_from_settings consults. Static keys
  // and anonymous access have to work even when it answers no.
  auto nobody = [](std::string_view) { return false; };
  auto everyone = [](std::string_view) { return true; };
  auto keys = s3::config_from_settings("b", {{"aws_access_key_id", "AK"}, {"aws_secret_access_key", "SECRET"}, {"aws_session_token", "T"}}, nobody);
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->credentials->token, "T");
  // Anonymous access wins over a key that is also set, and the lone key id without its secret is
  // no error in this case.
  auto anonymous = s3::config_from_settings("b", {{"aws_skip_signature", "true"}, {"aws_access_key_id", "AK"}}, nobody);
  ASSERT_TRUE(anonymous);
  EXPECT_FALSE(anonymous->credentials);

  // Half a key pair counts as none. With the callback answering no, the host's own identity is not
  // offered as a way out either, and the message names only the settings that would help.
  auto none = s3::config_from_settings("b", {{"aws_access_key_id", "AK"}}, nobody);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(),
            "Generic S3 error: no credentials: set s3.access-key-id and s3.secret-access-key, or s3.allow-anonymous");
  // These settings steer where credentials are fetched from or which role is taken, things that
  // draw on the host's identity.
  for (std::string key : {"aws_metadata_endpoint", "aws_imdsv1_fallback", "aws_container_credentials_relative_uri",
                          "aws_container_credentials_full_uri", "aws_container_authorization_token_file",
                          "aws_web_identity_token_file", "aws_role_arn", "aws_role_session_name", "aws_endpoint_url_sts"}) {
    // A complete key pair is present, so the refusal can only come from the extra setting. It is
    // refused outright, not ignored, even though the keys alone would do.
    auto refused = s3::config_from_settings("b", {{key, "x"}, {"aws_access_key_id", "AK"}, {"aws_secret_access_key", "S"}}, nobody);
    ASSERT_FALSE(refused) << key;
    EXPECT_EQ(refused.error().to_string(),
              "Generic S3 error: option '" + key + "' is only honoured on a storage location owned by a superuser");
    // The same settings with the permission granted, which shows that the refusal above hangs on
    // the callback.
    EXPECT_TRUE(s3::config_from_settings("b", {{key, "x"}, {"aws_access_key_id", "AK"}, {"aws_secret_access_key", "S"}}, everyone));
  }
}

// A CA and a certificate for the buckets' hosts under "localhost", which libcurl resolves to loopback.
class Probe : public ::testing::Test {
 protected:
  void SetUp() override {
    use_list(std::nullopt);
    // The certificate has to name each bucket host the tests use, so a new bucket needs an entry
    // here. The stream is a temporary that closes at the end of this statement, which puts the
    // file on disk before openssl reads it.
    std::ofstream(dir_ / "ext.cnf") << "subjectAltName=DNS:found.localhost,DNS:gone.localhost,DNS:bare.localhost,DNS:odd.localhost\n"
                                       "basicConstraints=CA:FALSE\n";
    // Three steps chained with &&: a CA, a server key with its signing request, and the server's
    // certificate signed by that CA. The CA is separate so that the probe can verify the server in
    // the ordinary way, with ca.pem as its root.
    std::string cmd = "cd " + dir_.string() +
                      " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem -days 2 "
                      "-subj /CN=ovra-s3-ca 2>/dev/null && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                      "-keyout srv.key -out srv.csr -subj /CN=localhost 2>/dev/null && openssl x509 -req -in srv.csr -CA ca.pem "
                      "-CAkey ca.key -CAcreateserial -out srv.pem -days 2 -extfile ext.cnf 2>/dev/null";
    // A fatal failure in SetUp keeps the test body from running, so a missing openssl shows up
    // here and not as a puzzling TLS error.
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    server_ = std::make_unique<LoopbackServer>(
        "127.0.0.1", std::make_unique<httplib::SSLServer>((dir_ / "srv.pem").c_str(), (dir_ / "srv.key").c_str()));
    // The bucket is the first label of the host name, so the Host header selects the answer.
    // "found" gives its region on a 301, "odd" gives one with a space in it, and "bare" falls
    // through to a 200 without the header.
    server_->start([](const LoopbackServer::Request& r) {
      const std::string host = r.header("Host");
      if (host.starts_with("found.")) return LoopbackServer::Reply::of(301, "", {{"x-amz-bucket-region", "eu-north-1"}});
      if (host.starts_with("gone.")) return LoopbackServer::Reply::of(404, "");
      if (host.starts_with("odd.")) return LoopbackServer::Reply::of(200, "", {{"x-amz-bucket-region", "eu north"}});
      return LoopbackServer::Reply::of(200, "");
    });
    // The global host with the server's port. The probe puts the bucket in front of it, so "found"
    // becomes found.localhost with the same port.
    global_ = "localhost:" + server_->url().substr(server_->url().rfind(':') + 1);
  }

  // The order of these members matters: dir_ refers into temp_ and must come after it, and server_
  // is destroyed before temp_, so the server is gone before the directory that holds its
  // certificate files.
  ovra::testing::TempDir temp_{"ovra-s3-probe"};
  const std::filesystem::path& dir_ = temp_.path;
  std::unique_ptr<LoopbackServer> server_;
  std::string global_;
};

TEST_F(Probe, RegionAndItsThreeFailures) {
  // Makes the test CA the trusted root for OpenSSL. detect_region takes no certificate setting, so
  // the environment is the way to reach it, and without this the handshake would fail before any
  // answer was read.
  ovra::testing::EnvVar ca("SSL_CERT_FILE", (dir_ / "ca.pem").c_str());
  auto found = s3::detect_region("found", global_);
  ASSERT_TRUE(found) << found.error().to_string();
  // The region is taken from the header of the 301 itself. The single recorded request below shows
  // that no redirect was followed.
  EXPECT_EQ(*found, "eu-north-1");
  auto seen = server_->seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "HEAD");
  EXPECT_EQ(seen[0].header("Authorization"), "");  // unsigned

  // Three causes must stay apart: a 404 means no such bucket, an absent or malformed region header
  // is a parse failure, and no answer at all, as from port 1, is a failure to resolve.
  struct Case {
    std::string bucket, global, want;
  } cases[] = {
      {"gone", global_, "Generic S3 error: Bucket 'gone' not found"},
      {"bare", global_, "Generic S3 error: Failed to parse the region for bucket 'bare'"},
      {"odd", global_, "Generic S3 error: Failed to parse the region for bucket 'odd'"},
      {"found", "localhost:1", "Generic S3 error: Failed to resolve region for bucket 'found'"},
  };
  for (const auto& c : cases) {
    auto failed = s3::detect_region(c.bucket, c.global);
    ASSERT_FALSE(failed) << c.bucket;
    EXPECT_EQ(failed.error().to_string(), c.want);
  }
  // An exact entry for the global host does not admit the bucket's host under it.
  use_list(std::string("localhost"));
  // The refusal names the host that would really be contacted, bucket label included and port left
  // out.
  auto denied = s3::detect_region("found", global_);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().to_string(),
            R"(Generic egress_denied error: egress to host "found.localhost" is not permitted by ovra.egress_allowlist)");
}

// The store against a fake service that answers with what a test wants.
TEST(S3Store, RedirectsAndRefusalsAreErrors) {
  use_list(std::nullopt);
  LoopbackServer server;
  server.start([](const LoopbackServer::Request& r) {
    // Paths are matched by their ending, since the bucket's name stands in front of the key.
    if (r.path.ends_with("/moved")) return LoopbackServer::Reply::of(307, "", {{"Location", "http://127.0.0.2/elsewhere"}});
    if (r.path.ends_with("/secret"))
      return LoopbackServer::Reply::of(403, "<Error><Code>SignatureDoesNotMatch</Code><Message>The request signature we calculated does not match</Message></Error>");
    return LoopbackServer::Reply::of(404, "<Error><Code>NoSuchKey</Code><Message>The specified key does not exist.</Message></Error>");
  });
  s3::S3Config config;
  config.bucket = "bucket";
  config.endpoint = server.url();
  config.http.allow_http = true;
  // Distinctive values, so that the search for leaked secrets below cannot match by chance. The
  // key id is not among the hidden strings; the secret, the token and the signature are.
  config.credentials = s3::Credentials{"AKIDVISIBLE", "VERYSECRETKEY", std::string("SESSIONTOKEN")};
  auto store = s3::build_s3_store(config);
  ASSERT_TRUE(store) << store.error().to_string();

  // The object store must give up on a redirect as the plain client does, without sending its
  // signed request to another host.
  auto moved = (*store)->get(ovra::storage::Path::parse("a/moved").value());
  ASSERT_FALSE(moved);
  EXPECT_NE(moved.error().to_string().find("redirect status 307"), std::string::npos) << moved.error().to_string();
  EXPECT_EQ(server.seen().size(), 1u);  // the Location was not requested

  auto refused = (*store)->put(ovra::storage::Path::parse("a/secret").value(), "x");
  ASSERT_FALSE(refused);
  // Both texts are searched together, because a secret in the diagnostic would be as much of a
  // leak as one in the message. Of the service's reply, the code from the XML has to survive next
  // to the status.
  const std::string text = refused.error().to_string() + refused.error().diagnostic();
  EXPECT_NE(text.find("status 403: SignatureDoesNotMatch"), std::string::npos) << text;
  for (std::string hidden : {"VERYSECRETKEY", "SESSIONTOKEN", "Signature="}) EXPECT_EQ(text.find(hidden), std::string::npos) << hidden;

  // A key that matches neither ending gets the 404. The error shows the location as the caller
  // wrote it, with its blank, while the request carries it as %20 below.
  auto missing = (*store)->get(ovra::storage::Path::parse("a/b c").value());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "Object at location a/b c not found: NoSuchKey: The specified key does not exist.");
  // With an endpoint of its own the bucket goes into the path and not into the host name.
  EXPECT_EQ(server.seen().back().target, "/bucket/a/b%20c");

  // Plain http only with allow_http; a request outside the snapshot is refused before it is sent.
  config.http.allow_http = false;
  // The http endpoint is known from the configuration, so the refusal comes when the store is
  // built and not at the first request.
  EXPECT_FALSE(s3::build_s3_store(config));
  config.http.allow_http = true;
  config.snapshot = egress::parse_allowlist("10.0.0.0/8", "ovra.egress_allowlist");
  // The store is built even though the snapshot does not cover its endpoint; the refusal comes
  // with the request.
  auto outside = s3::build_s3_store(config).value()->get(ovra::storage::Path::parse("x").value());
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().to_string(),
            R"(Generic egress_denied error: egress to host "127.0.0.1" is not permitted by ovra.egress_allowlist)");
  // The three are the redirect, the refused put and the missing object. Neither the failed build
  // nor the request outside the snapshot added one.
  EXPECT_EQ(server.seen().size(), 3u);

  // A proxy from the environment is a host the requests reach: it passes the same snapshot.
  ovra::testing::EnvVar proxy("http_proxy", "10.9.9.9:3128");
  // The service's own address is admitted now, which leaves the proxy as the only possible reason
  // for the refusal.
  config.snapshot = egress::parse_allowlist("127.0.0.1", "ovra.egress_allowlist");
  auto proxied = s3::build_s3_store(config).value()->get(ovra::storage::Path::parse("x").value());
  ASSERT_FALSE(proxied);
  EXPECT_EQ(proxied.error().to_string(),
            R"(Generic egress_denied error: egress to host "10.9.9.9" is not permitted by ovra.egress_allowlist)");
  EXPECT_EQ(server.seen().size(), 3u);
}

}  // namespace

namespace {

// What the settings for encryption, the request payer, checksums and the S3 endpoint make of a
// store's configuration; each unusable value is an error that names the setting, never a key.
TEST(S3Config, WriteAndRequestSettings) {
  auto everyone = [](std::string_view) { return true; };
  const std::string customer_key = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=";  // 32 bytes
  // Three groups of headers: request for the requests in general, write for uploads and read for
  // fetching objects. A customer's key appears under both write and read, because S3 does not keep
  // it and needs it again to decrypt; the other modes concern the upload alone. A KMS key id is
  // ignored under AES256, while a bucket-key setting of "no" is sent as an explicit "false". Mode
  // names are case-sensitive, so "aes256" is refused. A key of the wrong length and one that is
  // not Base64 share a message that does not quote it.
  struct Case {
    s3::Options options;
    ovra::storage::Fields request, write, read;
    std::string error;
  } cases[] = {
      {{{"request_payer", "true"}}, {{"x-amz-request-payer", "requester"}}, {}, {}, ""},
      {{{"aws_request_payer", "false"}}, {}, {}, {}, ""},
      {{{"server_side_encryption", "AES256"}, {"sse_kms_key_id", "ignored without kms"}}, {}, {{"x-amz-server-side-encryption", "AES256"}}, {}, ""},
      {{{"aws_server_side_encryption", "aws:kms"}, {"aws_sse_kms_key_id", "arn:k"}, {"sse_bucket_key_enabled", "true"}},
       {},
       {{"x-amz-server-side-encryption", "aws:kms"}, {"x-amz-server-side-encryption-aws-kms-key-id", "arn:k"},
        {"x-amz-server-side-encryption-bucket-key-enabled", "true"}},
       {},
       ""},
      {{{"server_side_encryption", "aws:kms:dsse"}, {"sse_bucket_key_enabled", "no"}},
       {},
       {{"x-amz-server-side-encryption", "aws:kms:dsse"}, {"x-amz-server-side-encryption-bucket-key-enabled", "false"}},
       {},
       ""},
      {{{"server_side_encryption", "sse-c"}, {"sse_customer_key_base64", customer_key}},
       {},
       {{"x-amz-server-side-encryption-customer-algorithm", "AES256"},
        {"x-amz-server-side-encryption-customer-key", customer_key},
        {"x-amz-server-side-encryption-customer-key-md5", "hRasmdxgYDKV3nvbahU1MA=="}},
       {{"x-amz-server-side-encryption-customer-algorithm", "AES256"},
        {"x-amz-server-side-encryption-customer-key", customer_key},
        {"x-amz-server-side-encryption-customer-key-md5", "hRasmdxgYDKV3nvbahU1MA=="}},
       ""},
      {{{"server_side_encryption", "sse-c"}}, {}, {}, {}, "Generic S3 error: server_side_encryption sse-c needs sse_customer_key_base64"},
      {{{"server_side_encryption", "sse-c"}, {"sse_customer_key_base64", "c2hvcnQga2V5"}}, {}, {}, {},
       "Generic S3 error: sse_customer_key_base64 is not the Base64 text of a 256-bit key"},
      {{{"server_side_encryption", "sse-c"}, {"sse_customer_key_base64", "not base64 at all!"}}, {}, {}, {},
       "Generic S3 error: sse_customer_key_base64 is not the Base64 text of a 256-bit key"},
      {{{"server_side_encryption", "aes256"}}, {}, {}, {},
       R"(Generic S3 error: server_side_encryption "aes256" is not one of AES256, aws:kms, aws:kms:dsse, sse-c)"},
      {{{"checksum_algorithm", "crc32"}}, {}, {}, {}, R"(Generic S3 error: checksum_algorithm "crc32" is not supported: use SHA256)"},
  };
  for (const auto& c : cases) {
    // A copy, since the table is const. Without the added key pair the rows that should succeed
    // would end in the error about missing credentials.
    auto options = c.options;
    options.emplace("s3.access-key-id", "AK");
    options.emplace("s3.secret-access-key", "SK");
    auto config = s3::config_from_settings("b", s3::map_options_into_amazon_s3_config_keys(options), everyone);
    // Built from the row's own options, so the added key pair does not show up in the label.
    const std::string what = c.options.begin()->first + "=" + c.options.begin()->second;
    ASSERT_EQ(config ? "" : config.error().to_string(), c.error) << what;
    // Rows that expect an error have been checked in full by now, and there is no configuration to
    // look into.
    if (!config) continue;
    EXPECT_EQ(config->request_headers, c.request) << what;
    EXPECT_EQ(config->write_headers, c.write) << what;
    EXPECT_EQ(config->read_headers, c.read) << what;
  }
  // Here the lower-case spelling is accepted, unlike the encryption modes above. Anonymous access
  // stands in the place of keys, so that the call does not fail for want of credentials.
  auto checksum = s3::config_from_settings("b", {{"aws_checksum_algorithm", "sha256"}, {"aws_skip_signature", "true"}}, everyone);
  ASSERT_TRUE(checksum);
  EXPECT_TRUE(checksum->checksum_sha256);
  // The endpoint for S3 alone wins over the general one, under any of the general one's spellings.
  auto endpoint = s3::config_from_settings(
      "b", s3::map_options_into_amazon_s3_config_keys({{"endpoint", "http://general"}, {"aws_endpoint_url_s3", "http://s3only"},
                                                       {"s3.allow-anonymous", "true"}}),
      everyone);
  ASSERT_TRUE(endpoint);
  EXPECT_EQ(endpoint->endpoint, "http://s3only");
}

// The headers as a fake service receives them: signed, and on the requests they belong to.
TEST(S3Store, HeadersGoWithTheirRequests) {
  use_list(std::nullopt);
  LoopbackServer server;
  server.start([](const LoopbackServer::Request& r) {
    // A listing and an object read are both GETs, so the query tells them apart. IsTruncated is
    // false, which ends the listing after one page and keeps the total at four requests.
    if (r.method == "GET" && r.target.find("list-type=2") != std::string::npos)
      return LoopbackServer::Reply::of(200, "<ListBucketResult><IsTruncated>false</IsTruncated></ListBucketResult>");
    return LoopbackServer::Reply::of(200, r.method == "GET" ? "data" : "");
  });
  auto config = s3::config_from_settings(
      "bucket",
      s3::map_options_into_amazon_s3_config_keys({{"s3.endpoint", server.url()}, {"s3.access-key-id", "AK"},
                                                  {"s3.secret-access-key", "SK"}, {"request_payer", "true"},
                                                  {"checksum_algorithm", "SHA256"}, {"server_side_encryption", "sse-c"},
                                                  {"sse_customer_key_base64", "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY="},
                                                  {"user_agent", "ovra-s3-test"}}),
      [](std::string_view) { return true; });
  ASSERT_TRUE(config) << config.error().to_string();
  auto store = s3::build_s3_store(*config).value();
  const auto key = ovra::storage::Path::parse("k").value();
  // The order of these four calls fixes the indexes used below: put is 0, get 1, remove 2 and the
  // listing 3.
  ASSERT_TRUE(store->put(key, "hello"));
  ASSERT_TRUE(store->get(key));
  ASSERT_TRUE(store->remove(key));
  auto listing = store->list(std::nullopt);
  // Drawing from the listing before the record is read makes sure that its request is in there.
  // The page holds no object, hence no next one.
  EXPECT_FALSE(listing->next());

  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 4u);
  for (const auto& r : seen) {
    EXPECT_EQ(r.header("x-amz-request-payer"), "requester") << r.method;
    EXPECT_EQ(r.header("User-Agent"), "ovra-s3-test") << r.method;
    // The Authorization header lists the names of the signed headers. Finding the name there shows
    // that the header was part of the signature and not added afterwards.
    EXPECT_NE(r.header("Authorization").find("x-amz-request-payer"), std::string::npos) << r.method;
  }
  const auto& put = seen[0];
  EXPECT_EQ(put.header("x-amz-checksum-sha256"), "LPJNul+wow4m6DsqxbninhsWHlwfp0JecwQzYpOLmCQ=");  // SHA-256 of "hello"
  // Signature Version 4 lists the signed names in sorted order, separated by semicolons, so the
  // checksum stands directly before the content hash.
  EXPECT_NE(put.header("Authorization").find("x-amz-checksum-sha256;x-amz-content-sha256"), std::string::npos);
  EXPECT_EQ(put.header("x-amz-server-side-encryption-customer-algorithm"), "AES256");
  EXPECT_EQ(seen[1].header("x-amz-server-side-encryption-customer-key-md5"), "hRasmdxgYDKV3nvbahU1MA==");  // the read
  // The checksum describes an uploaded body, and a read has none to describe.
  EXPECT_EQ(seen[1].header("x-amz-checksum-sha256"), "");
  // Deleting and listing do not decrypt anything, so the customer's key must not travel with them.
  EXPECT_EQ(seen[2].header("x-amz-server-side-encryption-customer-key"), "");  // the delete
  EXPECT_EQ(seen[3].header("x-amz-server-side-encryption-customer-key"), "");  // the listing
}

// Credentials from the host's identity are fetched again as they near their expiry, on the store's
// own clock, and a fetch that fails only matters once the old ones have expired.
TEST(S3Store, HostCredentialsAreRenewedBeforeTheyExpire) {
  use_list(std::nullopt);
  // Atomic because the fake's handler runs while the test's own thread reads or sets these values.
  std::atomic<int> issued{0};
  std::atomic<bool> metadata_up{true};
  LoopbackServer metadata("127.0.0.2");
  metadata.start([&](const LoopbackServer::Request& r) {
    // With the service down each step of the exchange fails, and no set is counted as issued.
    if (!metadata_up) return LoopbackServer::Reply::of(500, "");
    if (r.path == "/latest/api/token") return LoopbackServer::Reply::of(200, "session-token");
    if (r.path == "/latest/meta-data/iam/security-credentials/") return LoopbackServer::Reply::of(200, "role\n");
    // The remaining path hands out the credentials. The number n goes into the id, the secret, the
    // token and the hour of expiry, so set 3 is AK3 and expires at 13:00. Doubled braces are
    // literal ones in the format string.
    const int n = ++issued;
    return LoopbackServer::Reply::of(
        200, std::format(R"({{"AccessKeyId": "AK{}", "SecretAccessKey": "S{}", "Token": "T{}", "Expiration": "2026-03-01T1{}:00:00Z"}})",
                         n, n, n, n));
  });
  LoopbackServer service;
  service.start([](const LoopbackServer::Request&) { return LoopbackServer::Reply::of(200, "data"); });

  // AK1 expires at 11:00, AK2 at 12:00.
  auto now = std::make_shared<std::chrono::system_clock::time_point>(ovra::storage::parse_iso_time("2026-03-01T10:00:00Z").value());
  s3::S3Config config;
  config.bucket = "bucket";
  config.endpoint = service.url();
  config.http.allow_http = true;
  // No static keys are set; the store has to fetch its credentials from the metadata service,
  // whose address is given below as the fake's.
  config.host_credentials = true;
  config.settings = {{"aws_metadata_endpoint", metadata.url()}};
  // The lambda shares ownership of the time point, so assigning through the pointer moves the
  // clock of a store that is already built.
  config.clock = [now] { return *now; };
  auto store = s3::build_s3_store(config).value();
  const auto key = ovra::storage::Path::parse("k").value();
  // Makes a request and reads from its signature which key was used. "Credential=" is 11
  // characters long, and the 3 after it are the whole id as long as n has one digit.
  auto key_used = [&] {
    EXPECT_TRUE(store->get(key));
    const std::string auth = service.seen().back().header("Authorization");
    return auth.substr(auth.find("Credential=") + 11, 3);
  };
  // The steps build on one another, as each starts with the credentials the last one left in the
  // store. At 10:54:59 there are 5 minutes and 1 second left before 11:00, so AK1 stays; at
  // 10:56:00 there are 4 minutes, so AK2 is fetched. At 11:57:00 renewal is due again but fails,
  // and AK2 still serves. At 12:00:00 sharp it counts as expired.
  struct Step {
    const char* at;
    bool metadata_up;
    std::string want;  // the key id signed with, or "error"
  } steps[] = {
      {"2026-03-01T10:00:00Z", true, "AK1"},
      {"2026-03-01T10:54:59Z", true, "AK1"},    // more than five minutes left: no fetch
      {"2026-03-01T10:56:00Z", true, "AK2"},    // within five minutes: fetched again
      {"2026-03-01T11:57:00Z", false, "AK2"},   // the fetch fails, but AK2 holds until 12:00
      {"2026-03-01T12:00:00Z", false, "error"},  // expired, and nothing new
      {"2026-03-01T12:00:01Z", true, "AK3"},
  };
  for (const auto& step : steps) {
    *now = ovra::storage::parse_iso_time(step.at).value();
    // Clock and service state are both set before the request, because the decision to renew is
    // taken while the request is made.
    metadata_up = step.metadata_up;
    if (step.want == "error") {
      // Once nothing valid is left, the caller sees the reason the fetch failed and not a refusal
      // from the storage service.
      auto failed = store->get(key);
      ASSERT_FALSE(failed) << step.at;
      EXPECT_EQ(failed.error().to_string(),
                "Generic S3 error: Error fetching credentials from the instance metadata service: status 500");
    } else {
      EXPECT_EQ(key_used(), step.want) << step.at;
    }
  }
  // One set for each renewal: AK1, AK2 and AK3. A higher count would mean that credentials are
  // fetched more often than the steps call for, which the key ids alone might not make plain.
  EXPECT_EQ(issued, 3);
}

}  // namespace
