// The Google Cloud Storage store: its option vocabulary, who may use which credential, the signed
// assertion of a service-account key, and the store against a fake service (pages, tokens,
// redirects, refusals, the allow-list).
#include "storage/gcs/credentials.hpp"
#include "storage/gcs/options.hpp"
#include "storage/gcs/store.hpp"

#include "runtime/egress/allowlist.hpp"
#include "runtime/tests/support/loopback_server.hpp"
#include "runtime/tests/support/scoped_env.hpp"
#include "storage/tests/test_allowlist.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>

namespace gcs = ovra::storage::gcs;
namespace egress = ovra::runtime::egress;
using ovra::storage::Path;
using ovra::testing::LoopbackServer;

namespace {

using ovra::testing::use_list;

bool everyone(std::string_view) { return true; }
bool nobody(std::string_view) { return false; }

// An RSA key in PEM, made by the openssl CLI.
std::string rsa_key(const std::filesystem::path& dir) {
  const std::string cmd = "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + (dir / "key.pem").string() + " 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl genpkey failed");
  std::ifstream in(dir / "key.pem");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string key_json(const std::string& pem, const std::string& token_uri, std::string type = "service_account") {
  return nlohmann::json{{"type", type}, {"client_email", "svc@p.iam.gserviceaccount.com"}, {"private_key", pem},
                        {"private_key_id", "kid1"}, {"token_uri", token_uri}}
      .dump();
}

std::string b64url_decode(std::string text) {
  for (char& c : text) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (text.size() % 4) text += '=';
  std::string out(text.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  out.resize(static_cast<std::size_t>(n) - std::count(text.end() - 2, text.end(), '='));
  return out;
}

TEST(GcsOptions, TokenTakenOutAndKeysMapped) {
  struct Case {
    gcs::Options in;
    std::optional<std::string> token;
    gcs::Settings want;
  } cases[] = {
      {{{"gcs.oauth2.token", "ya29.SECRET"}, {"bucket", "b"}}, "ya29.SECRET", {{"google_bucket", "b"}}},
      {{{"service_account_path", "/p"}, {"service_account_key", "{}"}, {"base_url", "http://x"}, {"application_credentials", "/a"}},
       std::nullopt,
       {{"google_service_account", "/p"}, {"google_service_account_key", "{}"}, {"google_base_url", "http://x"},
        {"google_application_credentials", "/a"}}},
      {{{"google_bucket_name", "b"}, {"skip_signature", "true"}, {"google_timeout", "5s"}, {"allow_http", "true"}},
       std::nullopt,
       {{"google_bucket", "b"}, {"google_skip_signature", "true"}, {"timeout", "5s"}, {"allow_http", "true"}}},
      // No aliases, and keys of other stores or of the location are dropped.
      {{{"url", "gs://b"}, {"gcs.bucket", "b"}, {"GOOGLE_BUCKET", "b"}, {"aws_region", "r"}, {"gcs.oauth2.Token", "t"}}, std::nullopt, {}},
  };
  for (auto& c : cases) {
    gcs::Options options = c.in;
    EXPECT_EQ(gcs::extract_credentials_from_options(options), c.token);
    EXPECT_FALSE(options.contains("gcs.oauth2.token"));
    auto settings = gcs::map_options_into_google_config_keys(options);
    EXPECT_EQ(settings, c.want);
    for (const auto& [_, value] : settings) EXPECT_NE(value, "ya29.SECRET");
  }
}

TEST(GcsCredentials, WhoMayUseWhat) {
  ovra::testing::TempDir dir("ovra-gcs-cred");
  const std::string pem = rsa_key(dir.path);
  std::ofstream(dir.path / "sa.json") << key_json(pem, "https://oauth2.example/token");
  std::ofstream(dir.path / "user.json") << key_json(pem, "https://oauth2.example/token", "authorized_user");
  const std::string file = (dir.path / "sa.json").string();

  // A file path that acts as the server's identity: only where honoured.
  for (std::string key : {"google_service_account", "google_application_credentials"}) {
    auto refused = gcs::config_from_settings("b", {{key, file}}, std::nullopt, nobody);
    ASSERT_FALSE(refused) << key;
    EXPECT_EQ(refused.error().to_string(), "Generic GCS error: option '" + key + "' is only honoured on a storage location owned by a superuser");
    auto allowed = gcs::config_from_settings("b", {{key, file}}, std::nullopt, everyone);
    ASSERT_TRUE(allowed) << allowed.error().to_string();
    EXPECT_EQ(allowed->service_account->client_email, "svc@p.iam.gserviceaccount.com");
  }
  // No credential at all means the metadata server: the server's identity too.
  auto none = gcs::config_from_settings("b", {}, std::nullopt, nobody);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(), "Generic GCS error: no credentials: set gcs.oauth2.token or google_service_account_key, or google_skip_signature");
  EXPECT_TRUE(gcs::config_from_settings("b", {}, std::nullopt, everyone)->metadata_server);

  // What any role may use: a token, a key given inline, no signature.
  EXPECT_EQ(gcs::config_from_settings("b", {}, "tok", nobody)->bearer_token, "tok");
  EXPECT_TRUE(gcs::config_from_settings("b", {{"google_service_account_key", key_json(pem, "https://t/")}}, std::nullopt, nobody));
  EXPECT_TRUE(gcs::config_from_settings("b", {{"google_skip_signature", "true"}}, "tok", nobody)->skip_signature);

  struct Bad {
    gcs::Settings settings;
    std::string want;
  } bad[] = {
      {{{"google_application_credentials", (dir.path / "user.json").string()}},
       R"(Generic GCS error: credentials of type "authorized_user" are not supported: only "service_account")"},
      {{{"google_service_account", (dir.path / "absent.json").string()}},
       "Generic GCS error: Error reading google_service_account: cannot read the file " + (dir.path / "absent.json").string()},
      {{{"google_service_account_key", "not json " + pem}}, "Generic GCS error: the service-account key is not a JSON object"},
      {{{"google_service_account_key", R"({"type":"service_account","private_key":"x"})"}}, "Generic GCS error: the service-account key has no client_email"},
      {{}, "Generic GCS error: no bucket: give it as the URL's host or as google_bucket"},
  };
  for (const auto& c : bad) {
    auto failed = gcs::config_from_settings(c.settings.empty() ? "" : "b", c.settings, std::nullopt, everyone);
    ASSERT_FALSE(failed) << c.want;
    EXPECT_EQ(failed.error().to_string(), c.want);
    EXPECT_EQ(failed.error().to_string().find("PRIVATE KEY"), std::string::npos);
  }
}

TEST(GcsCredentials, AssertionIsSignedWithTheKey) {
  ovra::testing::TempDir dir("ovra-gcs-jwt");
  auto key = gcs::parse_service_account_key(key_json(rsa_key(dir.path), "https://oauth2.example/token"));
  ASSERT_TRUE(key);
  const auto now = std::chrono::system_clock::from_time_t(1'800'000'000);
  auto jwt = gcs::make_jwt(*key, now);
  ASSERT_TRUE(jwt) << jwt.error().to_string();
  auto first = jwt->find('.'), second = jwt->rfind('.');
  auto header = nlohmann::json::parse(b64url_decode(jwt->substr(0, first)));
  auto claims = nlohmann::json::parse(b64url_decode(jwt->substr(first + 1, second - first - 1)));
  EXPECT_EQ(header, (nlohmann::json{{"alg", "RS256"}, {"typ", "JWT"}, {"kid", "kid1"}}));
  EXPECT_EQ(claims, (nlohmann::json{{"iss", "svc@p.iam.gserviceaccount.com"}, {"scope", gcs::SCOPE}, {"aud", "https://oauth2.example/token"},
                                    {"iat", 1'800'000'000}, {"exp", 1'800'003'600}}));

  // The signature verifies under the key's public half, and not over other claims.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(key->private_key.data(), static_cast<int>(key->private_key.size())), &BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
  const std::string signature = b64url_decode(jwt->substr(second + 1));
  auto verifies = [&](std::string_view input) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, pkey.get());
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  };
  EXPECT_TRUE(verifies(std::string_view(*jwt).substr(0, second)));
  EXPECT_FALSE(verifies(std::string_view(*jwt).substr(0, second - 1)));

  // A key that is no RSA key in PEM form is refused by name, its text never shown.
  key->private_key = "-----BEGIN PRIVATE KEY-----\nnot base64 SECRETBYTES\n-----END PRIVATE KEY-----\n";
  auto broken = gcs::make_jwt(*key, now);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().to_string(), "Generic GCS error: the service-account key's private_key is not a PEM private key");
}

// A JSON API fake: pages of two, a token endpoint, and paths that redirect or refuse.
class FakeService : public ::testing::Test {
 protected:
  void SetUp() override {
    use_list(std::nullopt);
    server_.start([this](const LoopbackServer::Request& r) {
      if (r.path == "/computeMetadata/v1/instance/service-accounts/default/token" && r.header("Metadata-Flavor") == "Google")
        // a lifetime no clock can add: held to a day
        return LoopbackServer::Reply::of(200, R"({"access_token":"minted","expires_in":9223372036854775807,"token_type":"Bearer"})");
      if (r.path == "/token") {
        ++exchanges_;
        return LoopbackServer::Reply::of(200, R"({"access_token":"minted","expires_in":3600})");
      }
      const std::string auth = r.header("Authorization");
      if (auth != "Bearer good" && auth != "Bearer minted")
        return LoopbackServer::Reply::of(401, R"({"error":{"code":401,"message":"Invalid Credentials"}})");
      if (r.path.ends_with("/moved")) return LoopbackServer::Reply::of(302, "", {{"Location", "http://127.0.0.2/elsewhere"}});
      if (r.path.ends_with("/deep"))
        return LoopbackServer::Reply::of(404, R"({"error":{"message":"nested"},"pad":)" + std::string(200, '[') + std::string(200, ']') + "}");
      if (r.path == "/storage/v1/b/bkt/o") {
        if (r.target.find("prefix=huge") != std::string::npos) return LoopbackServer::Reply::of(200, std::string(std::size_t{65} << 20, ' '));
        if (r.target.find("pageToken=p2") != std::string::npos)
          return LoopbackServer::Reply::of(200, R"({"items":[{"name":"d/e","size":"5","updated":"2026-01-02T03:04:05.000Z","generation":"7"}]})");
        if (r.target.find("pageToken=p1") != std::string::npos)
          return LoopbackServer::Reply::of(200, R"({"items":[{"name":"c","size":"3"}],"nextPageToken":"p2"})");
        return LoopbackServer::Reply::of(200, R"({"items":[{"name":"a","size":"1","etag":"E"},{"name":"b","size":"2"}],"nextPageToken":"p1"})");
      }
      if (r.path.starts_with("/storage/v1/b/bkt/o/") && r.method == "GET") return LoopbackServer::Reply::of(200, "bytes of " + r.path);
      if (r.path.starts_with("/upload/")) return LoopbackServer::Reply::of(200, "{}");
      return LoopbackServer::Reply::of(404, R"({"error":{"code":404,"message":"No such object: bkt/gone"}})");
    });
  }

  std::shared_ptr<ovra::storage::ObjectStore> store(gcs::Options options, std::shared_ptr<const egress::ActiveAllowlist> snapshot = nullptr) {
    options.emplace("google_base_url", server_.url());
    options.emplace("allow_http", "true");
    auto built = gcs::build_google_from_opts("gs://bkt/ignored/path", options, everyone, std::move(snapshot));
    if (!built) throw std::runtime_error(built.error().to_string());
    return *built;
  }

  std::atomic<int> exchanges_{0};
  LoopbackServer server_;
};

TEST_F(FakeService, OperationsPagesAndNames) {
  auto s = store({{"gcs.oauth2.token", "good"}});
  std::vector<std::string> listed;
  auto stream = s->list(std::nullopt);
  while (auto item = stream->next()) {
    ASSERT_TRUE(*item) << item->error().to_string();
    listed.push_back((*item)->location.as_string() + ":" + std::to_string((*item)->size));
  }
  EXPECT_EQ(listed, (std::vector<std::string>{"a:1", "b:2", "c:3", "d/e:5"}));

  auto got = s->get(Path::parse("dir/a b+c").value());
  ASSERT_TRUE(got) << got.error().to_string();
  // The whole name is one segment of the API's path: its "/" encoded too.
  EXPECT_EQ(server_.seen().back().target, "/storage/v1/b/bkt/o/dir%2Fa%20b%2Bc?alt=media");
  EXPECT_EQ(server_.seen().back().header("Authorization"), "Bearer good");

  ASSERT_TRUE(s->put(Path::parse("up/x y").value(), "payload"));
  EXPECT_EQ(server_.seen().back().method, "POST");
  EXPECT_EQ(server_.seen().back().target, "/upload/storage/v1/b/bkt/o?uploadType=media&name=up%2Fx%20y");
  EXPECT_EQ(server_.seen().back().body, "payload");

  auto gone = s->remove(Path::parse("gone").value());
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().to_string(), "Object at location gone not found: No such object: bkt/gone");
  // A body nested beyond the JSON reader's bound is not taken apart (brackets would cost dozens of
  // times their bytes): the service's words are none.
  auto deep = s->get(Path::parse("deep").value());
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().to_string(), "Object at location deep not found: no error message");

  // A listing under a prefix asks for the prefix with its separator.
  s->list(Path::parse("d").value())->next();
  EXPECT_EQ(server_.seen().back().target, "/storage/v1/b/bkt/o?prefix=d%2F");

  // A page beyond any real one ends the listing with an error instead of filling the memory.
  auto huge = s->list(Path::parse("huge").value())->next();
  ASSERT_TRUE(huge && !*huge);
  EXPECT_EQ(huge->error().to_string(), "Generic GCS error: Error listing bucket bkt: a page of the listing exceeds 67108864 bytes");
}

TEST_F(FakeService, TokensRedirectsAndRefusals) {
  // A wrong token and none: the service's 401, the token in no text.
  for (gcs::Options options : {gcs::Options{{"gcs.oauth2.token", "WRONGSECRET"}}, gcs::Options{{"google_skip_signature", "true"}}}) {
    auto refused = store(options)->get(Path::parse("f").value());
    ASSERT_FALSE(refused);
    const std::string text = refused.error().to_string() + refused.error().diagnostic();
    EXPECT_NE(text.find("status 401: Invalid Credentials"), std::string::npos) << text;
    EXPECT_EQ(text.find("WRONGSECRET"), std::string::npos);
  }
  EXPECT_EQ(server_.seen().back().header("Authorization"), "");

  // A service-account key: one exchange at its token_uri, the token kept for later requests.
  ovra::testing::TempDir dir("ovra-gcs-flow");
  auto s = store({{"google_service_account_key", key_json(rsa_key(dir.path), server_.url("/token"))}});
  ASSERT_TRUE(s->get(Path::parse("one").value()));
  ASSERT_TRUE(s->get(Path::parse("two").value()));
  EXPECT_EQ(exchanges_.load(), 1);
  auto exchange = server_.seen()[server_.seen().size() - 3];
  EXPECT_EQ(exchange.path, "/token");
  EXPECT_TRUE(exchange.body.starts_with("grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion=ey")) << exchange.body;

  // No credential, where the server's identity may be used: the metadata server's token, fetched
  // over plain http even where the API is spoken over https only.
  auto metadata = gcs::config_from_settings("bkt", {{"google_base_url", "https://127.0.0.1:1"}}, std::nullopt, everyone);
  ASSERT_TRUE(metadata && metadata->metadata_server);
  metadata->metadata_base = server_.url();
  auto unreachable = gcs::build_gcs_store(*metadata).value()->get(Path::parse("m").value());
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().to_string().starts_with("Generic GCS error: Error performing GET request")) << unreachable.error().to_string();
  EXPECT_EQ(server_.seen().back().path, "/computeMetadata/v1/instance/service-accounts/default/token");
  metadata->base_url = server_.url();
  metadata->settings.emplace("allow_http", "true");
  ASSERT_TRUE(gcs::build_gcs_store(*metadata).value()->get(Path::parse("m").value()));
  EXPECT_EQ(server_.seen().back().header("Authorization"), "Bearer minted");

  // A redirect is an error naming its status; its Location is not requested.
  const auto before = server_.seen().size();
  auto moved = store({{"gcs.oauth2.token", "good"}})->get(Path::parse("moved").value());
  ASSERT_FALSE(moved);
  EXPECT_NE(moved.error().to_string().find("received redirect status 302, which is not followed"), std::string::npos);
  EXPECT_EQ(server_.seen().size(), before + 1);

  // Outside the snapshot, the API's host or the token endpoint's: refused before anything is sent.
  struct Outside {
    std::string list;
    gcs::Options options;
    std::string host;
  } outside[] = {
      {"10.0.0.0/8", {{"gcs.oauth2.token", "good"}}, "127.0.0.1"},
      {"127.0.0.1", {{"google_service_account_key", key_json(rsa_key(dir.path), "http://127.0.0.2:1/token")}}, "127.0.0.2"},
  };
  for (const auto& c : outside) {
    auto refused = store(c.options, egress::parse_allowlist(c.list, "ovra.egress_allowlist"))->get(Path::parse("x").value());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "Generic egress_denied error: egress to host \"" + c.host + "\" is not permitted by ovra.egress_allowlist");
  }
  EXPECT_EQ(server_.seen().size(), before + 1);
}

TEST(GcsEgress, PublicAndBaseUrlHostsAreChecked) {
  const gcs::Options base{{"gcs.oauth2.token", "t"}, {"google_base_url", "https://gcs.Mirror.example:8443/api"}};
  struct Case {
    std::string list;
    gcs::Options options;
    std::string want;  // "" for built
  } cases[] = {
      {"storage.googleapis.com", {{"gcs.oauth2.token", "t"}}, ""},
      {".example", {{"gcs.oauth2.token", "t"}},
       R"(Generic egress_denied error: egress to host "storage.googleapis.com" is not permitted by ovra.egress_allowlist)"},
      {"storage.googleapis.com", base, R"(Generic egress_denied error: egress to host "gcs.mirror.example" is not permitted by ovra.egress_allowlist)"},
      {"storage.googleapis.com, .mirror.example", base, ""},
      {"storage.googleapis.com", {{"google_base_url", "not a url"}}, R"(Generic egress_denied error: unparseable GCS endpoint "not a url": relative URL without a base)"},
  };
  for (const auto& c : cases) {
    use_list(c.list);
    auto built = gcs::build_google_from_opts("gs://bkt", c.options, everyone, nullptr);
    EXPECT_EQ(built ? "" : built.error().to_string(), c.want) << c.list;
  }
  // The token endpoint of a key is a host the store reaches: checked when the store is built.
  ovra::testing::TempDir dir("ovra-gcs-egress");
  use_list("storage.googleapis.com");
  auto denied = gcs::build_google_from_opts("gs://bkt", {{"google_service_account_key", key_json(rsa_key(dir.path), "https://oauth2.googleapis.com/token")}},
                                            everyone, nullptr);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().to_string(), R"(Generic egress_denied error: egress to host "oauth2.googleapis.com" is not permitted by ovra.egress_allowlist)");
}

}  // namespace
