// The Azure Blob store's option vocabulary, URL forms and host checks; who may use which credential;
// the token flows against loopback fakes (a fake `az` on PATH for the CLI); and the store's answers
// to a fake service's pages, redirects and refusals.
#include "storage/azure/credentials.hpp"
#include "storage/azure/options.hpp"
#include "storage/azure/sharedkey.hpp"
#include "storage/azure/store.hpp"

#include "runtime/egress/allowlist.hpp"
#include "runtime/tests/support/host_hooks.hpp"
#include "runtime/tests/support/loopback_server.hpp"
#include "runtime/tests/support/scoped_env.hpp"
#include "storage/tests/test_allowlist.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace azure = ovra::storage::azure;
namespace egress = ovra::runtime::egress;
using ovra::storage::Path;
using ovra::testing::LoopbackServer;

namespace {

using ovra::testing::use_list;

// These two stand in for the `honoured` callback, which decides whether an option acting as the
// server's own identity may be used. `nobody` plays a location without that right and `everyone`
// one that has it.
auto nobody = [](std::string_view) { return false; };
auto everyone = [](std::string_view) { return true; };

// Success becomes the empty string, so a table can hold both outcomes in one `want` column: ""
// means allowed, and other text must match the whole error message.
std::string text_of(const std::expected<void, ovra::storage::ObjectStoreError>& result) {
  return result ? "" : result.error().to_string();
}

// A key goes through three steps: one known prefix is taken off, the rest is cut at its first dot,
// and what remains is looked up among the aliases. So `abfss.account_name.extra` becomes
// `account_name` and maps, while `azure.az.account_name` is left as `az` and is dropped. Unknown
// keys vanish without an error.
TEST(AzureOptions, PrefixesSpellingsAndDroppedKeys) {
  struct Case {
    azure::Options in;
    azure::Settings want;
  } cases[] = {
      {{{"azure.account_name", "a"}}, {{"azure_storage_account_name", "a"}}},
      {{{"abfss.account_name.extra", "a"}}, {{"azure_storage_account_name", "a"}}},
      {{{"azure.sas-token", "sv=1"}}, {{"azure_storage_sas_key", "sv=1"}}},
      {{{"sas-token", "sv=1"}}, {{"azure_storage_sas_key", "sv=1"}}},
      {{{"azure.foo", "x"}}, {}},
      {{{"az.access_key", "k"}, {"adl.tenant_id", "t"}, {"adls.bearer_token", "b"}, {"abfs.identity_endpoint", "e"}},
       {{"azure_storage_account_key", "k"}, {"azure_storage_tenant_id", "t"}, {"azure_storage_token", "b"}, {"azure_msi_endpoint", "e"}}},
      {{{"azure_allow_http", "true"}, {"azure.timeout", "5s"}, {"proxy_url", "http://p"}, {"azure_azure_timeout", "x"}},
       {{"allow_http", "true"}, {"timeout", "5s"}, {"proxy_url", "http://p"}}},
      // The first prefix only; the part after the first dot is cut off; prefixes are case-sensitive.
      {{{"azure.az.account_name", "x"}, {"azure..account_name", "x"}, {"AZURE.account_name", "x"}, {"url", "az://c"}, {"msl_id", "m"}}, {}},
      {{{"azure.use_emulator", "true"}, {"endpoint", "http://e"}, {"azure_fabric_session_token", "s"}},
       {{"azure_storage_use_emulator", "true"}, {"azure_storage_endpoint", "http://e"}, {"azure_fabric_session_token", "s"}}},
  };
  // Whole maps are compared, so a key that should have been dropped but came through fails the
  // case just as a missing one does.
  for (const auto& c : cases) EXPECT_EQ(azure::map_options_into_azure_config_keys(c.in), c.want);
}

TEST(AzureUrls, EachFormNamesBaseAccountAndContainer) {
  struct Case {
    std::string url;
    azure::Settings settings;
    std::string base, account, container;  // base "" when the form is refused, `container` the error then
  } cases[] = {
      {"az://cont/a/b", {{"azure_storage_account_name", "acct"}}, "https://acct.blob.core.windows.net", "acct", "cont"},
      {"adl://cont", {{"azure_storage_account_name", "acct"}}, "https://acct.blob.core.windows.net", "acct", "cont"},
      {"azure://cont/", {{"azure_storage_account_name", "acct"}, {"azure_use_fabric_endpoint", "true"}},
       "https://acct.blob.fabric.microsoft.com", "acct", "cont"},
      {"abfss://cont@other.dfs.core.windows.net/p", {{"azure_storage_account_name", "acct"}}, "https://other.blob.core.windows.net", "other", "cont"},
      {"abfs://cont/p", {{"azure_storage_account_name", "acct"}}, "https://acct.blob.core.windows.net", "acct", "cont"},
      {"https://acct.blob.core.windows.net/cont/p/", {}, "https://acct.blob.core.windows.net", "acct", "cont"},
      {"https://acct.dfs.core.windows.net/cont", {}, "https://acct.blob.core.windows.net", "acct", "cont"},
      {"az://cont", {{"azure_storage_use_emulator", "true"}}, "http://127.0.0.1:10000/devstoreaccount1", "devstoreaccount1", "cont"},
      {"az://cont", {{"azure_storage_account_name", "acct"}, {"azure_storage_endpoint", "http://127.0.0.1:9/"}}, "http://127.0.0.1:9/acct", "acct", "cont"},
      {"az://cont", {{"azure_storage_account_name", "acct"}, {"azure_storage_endpoint", "https://gw.example/acct-x"}}, "https://gw.example/acct-x", "acct", "cont"},
      {"az://cont", {}, "", "", "Generic MicrosoftAzure error: no account: set azure.account_name, or azure_storage_use_emulator for the emulator"},
      {"https://acct.blob.core.windows.net/", {}, "", "", "Generic MicrosoftAzure error: no container in the URL \"https://acct.blob.core.windows.net/\""},
  };
  for (const auto& c : cases) {
    auto target = azure::resolve_target(c.url, c.settings);
    // An empty `base` marks a refusal case. The `continue` below matters, since such a target
    // holds an error and its fields must not be read.
    if (c.base.empty()) {
      ASSERT_FALSE(target) << c.url;
      EXPECT_EQ(target.error().to_string(), c.container);
      continue;
    }
    ASSERT_TRUE(target) << c.url << ": " << target.error().to_string();
    EXPECT_EQ(target->base, c.base) << c.url;
    EXPECT_EQ(target->account, c.account) << c.url;
    EXPECT_EQ(target->container, c.container) << c.url;
  }
}

TEST(AzureEgress, TheCheckNamesTheServiceHostNeverTheContainer) {
  use_list(std::string("10.0.0.0/8"));
  // Builds the refusal for a host, so the cases differ just in the host that the check is expected
  // to name.
  auto denied = [](std::string host) {
    return "Generic egress_denied error: egress to host \"" + host + "\" is not permitted by ovra.egress_allowlist";
  };
  struct Case {
    std::string url;
    azure::Options options;
    std::string want;
  } cases[] = {
      {"az://secretcontainer/x", {{"azure.account_name", "acct"}}, denied("acct.blob.core.windows.net")},
      {"adl://secretcontainer", {}, denied("blob.core.windows.net")},
      {"abfs://secretcontainer", {{"account_name", "acct"}, {"use_fabric_endpoint", "true"}}, denied("acct.blob.fabric.microsoft.com")},
      {"az://secretcontainer", {{"azure.endpoint", "https://Blob.Elsewhere.Example:8443"}}, denied("blob.elsewhere.example")},
      {"abfss://c@Acct.dfs.core.windows.net/p", {}, denied("acct.dfs.core.windows.net")},
      {"https://acct.blob.core.windows.net/c", {}, denied("acct.blob.core.windows.net")},
      {"az://c", {{"azure.endpoint", "http://10.1.2.3:10000"}}, ""},
      {"az://c", {{"azure.endpoint", "not a url"}}, R"(Generic egress_denied error: unparseable Azure endpoint "not a url": relative URL without a base)"},
      {"az://c", {{"azure.endpoint", "urn:x"}}, R"(Generic egress_denied error: Azure endpoint "urn:x" has no host)"},
  };
  for (const auto& c : cases) {
    // The options go through the same key mapping as in real use, because `check_egress` expects
    // the canonical names; the emulator cases below pass those directly.
    EXPECT_EQ(text_of(azure::check_egress(c.url, azure::map_options_into_azure_config_keys(c.options))), c.want) << c.url;
  }
  // The emulator is checked by its loopback address; an empty list checks nothing.
  EXPECT_EQ(text_of(azure::check_egress("az://c", {{"azure_storage_use_emulator", "true"}})), denied("127.0.0.1"));
  // The same emulator settings that were refused one line up now pass, which shows that the
  // verdict follows the list and not the emulator flag.
  use_list(std::string("127.0.0.1"), "torvane.egress_allowlist");
  EXPECT_TRUE(azure::check_egress("az://c", {{"azure_storage_use_emulator", "true"}}));
  // A list of blanks counts as empty. Were it taken as a list with no matching entry, the
  // account's host would be refused.
  use_list(std::string("  "));
  EXPECT_TRUE(azure::check_egress("az://c", {{"azure_storage_account_name", "acct"}}));
  // The list outlives the test that set it, so it is cleared here to keep later tests from
  // inheriting it.
  use_list(std::nullopt);
}

// Several settings may be present at once, so the cases pin the precedence: skipping the signature
// beats an account key, and an account key beats a SAS. The emulator needs no key of its own to
// end up with SharedKey.
TEST(AzureCredentials, WhichFlowAndWhoMayUseIt) {
  using F = azure::Flow;
  struct Case {
    azure::Settings settings;
    F want;
  } cases[] = {
      {{{"azure_skip_signature", "true"}, {"azure_storage_account_key", "a2V5"}}, F::Unsigned},
      {{{"azure_storage_token", "t"}}, F::Bearer},
      {{{"azure_storage_account_key", "a2V5"}, {"azure_storage_sas_key", "sv=1"}}, F::SharedKey},
      {{{"azure_storage_client_id", "c"}, {"azure_storage_client_secret", "s"}, {"azure_storage_tenant_id", "t"}}, F::ClientSecret},
      {{{"azure_storage_sas_key", "sv=1"}}, F::Sas},
      {{{"azure_storage_use_emulator", "true"}}, F::SharedKey},
  };
  for (const auto& c : cases) {
    // These flows use what the caller supplied, so they must work even where no server identity is
    // honoured; hence `nobody`.
    auto flow = azure::select_flow(c.settings, nobody);
    ASSERT_TRUE(flow) << flow.error().to_string();
    EXPECT_EQ(*flow, c.want);
  }
  // The server's own identity: refused unless honoured, and then selected.
  struct Identity {
    // One case serves both directions: the same settings must be refused naming `refused_key`
    // under `nobody`, and give `flow` under `everyone`.
    azure::Settings settings;
    std::string refused_key;
    F flow;
  } identities[] = {
      {{{"azure_msi_endpoint", "http://127.0.0.1:1"}}, "azure_msi_endpoint", F::ManagedIdentity},
      {{{"azure_object_id", "o"}}, "azure_object_id", F::ManagedIdentity},
      {{{"azure_msi_resource_id", "r"}}, "azure_msi_resource_id", F::ManagedIdentity},
      {{{"azure_federated_token_file", "/f"}, {"azure_storage_client_id", "c"}, {"azure_storage_tenant_id", "t"}},
       "azure_federated_token_file", F::FederatedToken},
      {{{"azure_use_azure_cli", "true"}}, "azure_use_azure_cli", F::AzureCli},
  };
  for (const auto& c : identities) {
    auto refused = azure::select_flow(c.settings, nobody);
    ASSERT_FALSE(refused) << c.refused_key;
    EXPECT_EQ(refused.error().to_string(),
              "Generic MicrosoftAzure error: option '" + c.refused_key + "' is only honoured on a storage location owned by a superuser");
    // `value()` throws when the flow was refused, so a wrong refusal fails the test without a
    // separate check.
    EXPECT_EQ(azure::select_flow(c.settings, everyone).value(), c.flow);
  }
  // Without any credential the managed identity is the server's identity too.
  EXPECT_EQ(azure::select_flow({}, nobody).error().to_string(),
            "Generic MicrosoftAzure error: no credentials: set azure.account_key, azure.sas_token, azure.token or a client secret, or azure.skip_signature");
  // With nothing configured the choice falls through to the managed identity, so the empty map is
  // an error or a flow depending only on the callback.
  EXPECT_EQ(azure::select_flow({}, everyone).value(), F::ManagedIdentity);
  // The Fabric token service is refused for everyone; a client secret needs its client and tenant.
  for (std::string key : {"azure_fabric_token_service_url", "azure_fabric_workload_host", "azure_fabric_session_token",
                          "azure_fabric_cluster_identifier"})
    EXPECT_EQ(azure::select_flow({{key, "x"}, {"azure_storage_account_key", "a2V5"}}, everyone).error().to_string(),
              "Generic MicrosoftAzure error: option '" + key + "' is not supported");
  // The tenant is missing here. A half-filled client secret must be reported, not passed over in
  // favour of the managed identity that `everyone` would allow.
  EXPECT_EQ(azure::select_flow({{"azure_storage_client_secret", "s"}, {"azure_storage_client_id", "c"}}, everyone).error().to_string(),
            "Generic MicrosoftAzure error: a client secret needs azure.client_id and azure.tenant_id");
}

// The accepted inputs cover the three endings: no padding, `==` and `=`. The refused ones are an
// empty string, a length that is no multiple of four (`a2V`), padding followed by data, a trailing
// newline, and the URL-safe `-`, which is outside the standard alphabet.
TEST(AzureSharedKey, Base64IsStrict) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  } cases[] = {
      {"a2V5", "key"}, {"a2V5cw==", "keys"}, {"a2V5c3M=", "keyss"}, {"", std::nullopt}, {"a2V", std::nullopt},
      {"a2=5", std::nullopt}, {"a2V5\n", std::nullopt}, {"a2V5cw=a", std::nullopt}, {"a-V5", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(azure::base64_decode(c.in), c.want) << c.in;
  // The key is decoded while the configuration is made, so a bad one is reported before any store
  // exists or request is signed. The message does not repeat the key.
  auto config = azure::config_from_settings("az://c", {{"azure_storage_account_name", "a"}, {"azure_storage_account_key", "not base64!"}}, nobody);
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().to_string(), "Generic MicrosoftAzure error: the account key is not valid Base64");
}

// A store on a loopback fake: path-style under an endpoint, with `extra` settings.
std::shared_ptr<ovra::storage::ObjectStore> store_on(const LoopbackServer& server, azure::Settings extra,
                                                     std::shared_ptr<const egress::ActiveAllowlist> snapshot = nullptr,
                                                     std::optional<unsigned> page_size = std::nullopt) {
  // The endpoint has no path, so requests go to `/acct/cont/...` on the fake. `allow_http` is
  // needed because the fake speaks plain http, which the store otherwise refuses.
  azure::Settings settings = {{"azure_storage_account_name", "acct"}, {"azure_storage_endpoint", server.url()}, {"allow_http", "true"}};
  // `merge` only adds keys that are not there yet, so `extra` can supply a credential but cannot
  // replace the account, endpoint or `allow_http` set above.
  settings.merge(extra);
  auto config = azure::config_from_settings("az://cont", settings, everyone);
  EXPECT_TRUE(config) << config.error().to_string();
  // With a null snapshot the requests are checked against the list that `use_list` has set, so
  // callers that pass none should clear or set that list first.
  config->snapshot = std::move(snapshot);
  config->page_size = page_size;
  auto store = azure::build_azure_store(std::move(*config));
  // An ASSERT macro returns from a void function and cannot be used in this one, so a failed build
  // is recorded here and the caller gets a null pointer.
  EXPECT_TRUE(store) << store.error().to_string();
  return store ? *store : nullptr;
}

// Two pages are served: two blobs and a marker, then one blob whose encoded name decodes to a
// control character. The listing must follow the marker, stop at the empty `NextMarker`, and hand
// the bad name out as an error in its place among the results.
TEST(AzureStore, ListingPagesByMarkerAndReadsEncodedNames) {
  use_list(std::nullopt);
  LoopbackServer server;
  server.start([](const LoopbackServer::Request& r) {
    // The second page is recognised by its marker in encoded form. A marker sent raw or encoded
    // otherwise would get the first page again, and the listing would not end as expected.
    if (r.target.find("marker=m%202") != std::string::npos)
      return LoopbackServer::Reply::of(200, "<?xml version=\"1.0\"?><EnumerationResults><Blobs><Blob><Name Encoded=\"true\">d/%01x</Name>"
                                            "<Properties><Content-Length>1</Content-Length></Properties></Blob></Blobs><NextMarker/></EnumerationResults>");
    return LoopbackServer::Reply::of(
        200, "<?xml version=\"1.0\"?><EnumerationResults><Prefix>d/</Prefix><Blobs>"
             "<Blob><Name>d/a &amp; b</Name><Properties><Last-Modified>Fri, 18 Dec 2026 04:05:06 GMT</Last-Modified>"
             "<Etag>0x8D</Etag><Content-Length>12</Content-Length></Properties></Blob>"
             "<Blob><Name>d/c</Name><Properties><Content-Length>0</Content-Length></Properties></Blob>"
             "</Blobs><NextMarker>m 2</NextMarker></EnumerationResults>");
  });
  // The SAS is given with a leading `?`, which must be gone once it is joined to the query. The
  // page size of 2 shows up as `maxresults=2`.
  auto store = store_on(server, {{"azure_storage_sas_key", "?sv=2024&sig=SASSIGNATURE"}}, nullptr, 2);
  auto listing = store->list(Path::parse("d").value());
  std::vector<std::string> names;
  // There are two layers: an empty `item` ends the listing, while a filled one holds either an
  // entry or an error. An error does not end the loop, which goes on until `next()` has nothing
  // more.
  while (auto item = listing->next()) {
    if (!*item) {
      names.push_back("error: " + item->error().to_string());
      continue;
    }
    names.push_back((*item)->location.as_string());
    if (names.size() == 1) {
      EXPECT_EQ((*item)->size, 12u);
      EXPECT_EQ((*item)->e_tag, "0x8D");
      // 18 December 2026 is day 20805 since the epoch, or 1797552000 seconds; 04:05:06 adds 14706,
      // giving 1797566706.
      EXPECT_EQ(std::chrono::system_clock::to_time_t((*item)->last_modified), 1797566706);
    }
  }
  // This must be an ASSERT, since the lines below index three names.
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[0], "d/a & b");
  EXPECT_EQ(names[1], "d/c");
  EXPECT_TRUE(names[2].starts_with("error: ")) << names[2];  // a control character is no valid key
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 2u);
  // The store's own parameters are in order of name, with the SAS after them in its given order.
  // The prefix is `d/` and not `d`, so that a sibling such as `dx` is not matched.
  EXPECT_EQ(seen[0].target, "/acct/cont?comp=list&maxresults=2&prefix=d%2F&restype=container&sv=2024&sig=SASSIGNATURE");
  EXPECT_EQ(seen[1].target, "/acct/cont?comp=list&marker=m%202&maxresults=2&prefix=d%2F&restype=container&sv=2024&sig=SASSIGNATURE");
  // The SAS in the query is the whole credential, so there must be no Authorization header beside
  // it.
  EXPECT_EQ(seen[0].header("Authorization"), "");
  EXPECT_EQ(seen[0].header("x-ms-version"), azure::API_VERSION);
}

// The fake refuses every request in one of three ways, and the test checks both how each is
// reported and that neither the account key nor the SAS signature shows in an error.
TEST(AzureStore, RefusalsRedirectsAndSecretsStayOut) {
  use_list(std::nullopt);
  LoopbackServer server;
  server.start([](const LoopbackServer::Request& r) {
    // The path is tested before the method, so this answer goes to any request ending in `/moved`.
    // Its target is a different host, which the store must not go on to.
    if (r.path.ends_with("/moved")) return LoopbackServer::Reply::of(307, "", {{"Location", "http://127.0.0.2/elsewhere"}});
    if (r.method == "PUT")
      return LoopbackServer::Reply::of(403, "<Error><Code>AuthenticationFailed</Code><Message>Server failed to authenticate the request.\nRequestId:1</Message></Error>");
    return LoopbackServer::Reply::of(404, "<Error><Code>BlobNotFound</Code><Message>The specified blob does not exist.\nRequestId:2</Message></Error>");
  });
  // It has to be valid Base64 to get past the configuration. The same text is then searched for in
  // the errors below.
  const std::string key = "c2VjcmV0IGFjY291bnQga2V5IGJ5dGVz";
  auto keyed = store_on(server, {{"azure_storage_account_key", key}});
  // The space in the name tests the encoding: the error must quote the URL with `b%20c`. Of the
  // service's message only the first line is kept, so the `RequestId` line is absent from the
  // expected text.
  auto refused = keyed->put(Path::parse("a/b c").value(), "data");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "Generic MicrosoftAzure error: Error performing PUT " + server.url() +
                                             "/acct/cont/a/b%20c: status 403: AuthenticationFailed: Server failed to authenticate the request.");
  auto put = server.seen().back();
  EXPECT_EQ(put.header("x-ms-blob-type"), "BlockBlob");
  EXPECT_TRUE(put.header("Authorization").starts_with("SharedKey acct:")) << put.header("Authorization");
  EXPECT_EQ(put.body, "data");

  auto sas = store_on(server, {{"azure_storage_sas_key", "sv=2024&sig=SASSIGNATURE"}});
  auto moved = sas->get(Path::parse("moved").value());
  ASSERT_FALSE(moved);
  EXPECT_NE(moved.error().to_string().find("redirect status 307"), std::string::npos);
  // A 404 becomes a not-found error that names the object's path in the store, not the request's
  // URL.
  auto missing = sas->get(Path::parse("gone").value());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "Object at location gone not found: BlobNotFound: The specified blob does not exist.");
  // Removing an object that is not there is reported as NotFound and not taken for success.
  EXPECT_EQ(sas->remove(Path::parse("gone").value()).error().kind(), ovra::storage::ObjectStoreError::Kind::NotFound);
  for (const auto& error : {refused.error(), moved.error(), missing.error()})
    for (const std::string& hidden : {key, std::string("SASSIGNATURE")}) {
      // The SAS travels in the URL, so an error that quoted the full request URL would reveal it.
      // Both texts are searched, because `diagnostic()` is a second way out for the same details.
      EXPECT_EQ(error.to_string().find(hidden), std::string::npos);
      EXPECT_EQ(error.diagnostic().find(hidden), std::string::npos);
    }
  // The count of requests so far is the proof for the next case: if it has not grown, the refusal
  // came before anything was sent.
  const std::size_t before = server.seen().size();

  // A request outside the snapshot is refused before it is sent; plain http needs allow_http.
  auto outside = store_on(server, {{"azure_storage_token", "t"}}, egress::parse_allowlist("10.0.0.0/8", "ovra.egress_allowlist"));
  EXPECT_EQ(text_of(outside->remove(Path::parse("x").value())),
            R"(Generic egress_denied error: egress to host "127.0.0.1" is not permitted by ovra.egress_allowlist)");
  EXPECT_EQ(server.seen().size(), before);
  auto config = azure::config_from_settings("az://cont", {{"azure_storage_account_name", "a"}, {"azure_storage_endpoint", server.url()},
                                                          {"azure_storage_token", "t"}}, everyone);
  // Plain http is refused when the store is built, not at its first request. `allow_http` is the
  // setting left out here.
  EXPECT_EQ(azure::build_azure_store(*config).error().to_string(),
            "Generic MicrosoftAzure error: endpoint \"" + server.url() + "/a\" uses http, which is only spoken with allow_http");
}

// The token services and the Blob service in one fake: a token for each flow, and a blob served only
// to the bearer of the token it expects.
class TokenFlows : public ::testing::Test {
 protected:
  void SetUp() override {
    use_list(std::nullopt);
    server_.start([](const LoopbackServer::Request& r) {
      // This compares the raw target, so the tenant `tenant/1` must arrive as one encoded segment.
      // With a bare slash it would miss and get the 404 below.
      if (r.target == "/tenant%2F1/oauth2/v2.0/token") return LoopbackServer::Reply::of(200, R"({"access_token": "from-authority", "expires_in": 3600})");
      if (r.path == "/msi") return LoopbackServer::Reply::of(200, R"({"access_token": "from-msi"})");
      // The blob's content echoes the Authorization header, so a successful read tells which token
      // was used: `bearer Bearer from-msi` is this prefix followed by the header.
      if (r.path == "/acct/cont/f") return LoopbackServer::Reply::of(200, "bearer " + r.header("Authorization"));
      return LoopbackServer::Reply::of(404, "{}");
    });
  }
  // Runs configuration, build and one read, and returns the error of whichever stage fails first.
  // Each call builds a new store, and the tests count on a token request before each successful
  // blob read.
  std::expected<std::string, ovra::storage::ObjectStoreError> read_with(azure::Settings extra) {
    azure::Settings settings = {{"azure_storage_account_name", "acct"}, {"azure_storage_endpoint", server_.url()}, {"allow_http", "true"}};
    settings.merge(extra);
    auto config = azure::config_from_settings("az://cont", settings, everyone);
    if (!config) return std::unexpected(config.error());
    config->snapshot = snapshot_;
    auto store = azure::build_azure_store(std::move(*config));
    if (!store) return std::unexpected(store.error());
    return (*store)->get(Path::parse("f").value());
  }
  LoopbackServer server_;
  ovra::testing::TempDir temp_{"ovra-azure-tokens"};
  // Null unless a test sets it, and then applied to each store that `read_with` builds afterwards.
  std::shared_ptr<const egress::ActiveAllowlist> snapshot_;
};

TEST_F(TokenFlows, ClientSecretFederatedTokenAndManagedIdentity) {
  // The tenant and client id hold characters that need encoding, and the authority host ends in a
  // slash, which must not be doubled in the request's target.
  const azure::Settings app = {{"azure_storage_client_id", "app id"}, {"azure_storage_tenant_id", "tenant/1"},
                               {"azure_storage_authority_host", server_.url() + "/"}};
  azure::Settings secret = app;
  // A raw `&` would end the form field early, so the body must carry it as `%26`.
  secret["azure_storage_client_secret"] = "s3cr&t";
  EXPECT_EQ(read_with(secret).value(), "bearer Bearer from-authority");
  auto token_request = server_.seen()[0];
  EXPECT_EQ(token_request.method, "POST");
  EXPECT_EQ(token_request.body,
            "client_id=app%20id&scope=https%3A%2F%2Fstorage.azure.com%2F.default&grant_type=client_credentials&client_secret=s3cr%26t");

  const auto file = temp_.path / "federated";
  // The file ends in a newline, as token files often do; the assertion in the request must come
  // without it.
  std::ofstream(file) << "header.claims.sig\n";
  azure::Settings federated = app;
  federated["azure_federated_token_file"] = file.string();
  EXPECT_EQ(read_with(federated).value(), "bearer Bearer from-authority");
  // Each read takes two requests, the token and then the blob. The client secret used 0 and 1, so
  // this token request is number 2 and the managed identity's is number 4.
  EXPECT_EQ(server_.seen()[2].body,
            "client_id=app%20id&scope=https%3A%2F%2Fstorage.azure.com%2F.default&grant_type=client_credentials"
            "&client_assertion_type=urn%3Aietf%3Aparams%3Aoauth%3Aclient-assertion-type%3Ajwt-bearer&client_assertion=header.claims.sig");

  EXPECT_EQ(read_with({{"azure_msi_endpoint", server_.url() + "/msi"}, {"azure_object_id", "o 1"}}).value(), "bearer Bearer from-msi");
  auto msi = server_.seen()[4];
  EXPECT_EQ(msi.method, "GET");
  EXPECT_EQ(msi.header("Metadata"), "true");
  EXPECT_EQ(msi.target, "/msi?api-version=2019-08-01&resource=https%3A%2F%2Fstorage.azure.com&object_id=o%201");

  // Each token host passes the snapshot first; nothing is sent to a denied one, and no secret shows.
  const std::size_t before = server_.seen().size();
  snapshot_ = egress::parse_allowlist("10.0.0.0/8", "ovra.egress_allowlist");
  auto denied = read_with(secret);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().to_string(), R"(Generic egress_denied error: egress to host "127.0.0.1" is not permitted by ovra.egress_allowlist)");
  // Now the live list is tried in place of a snapshot. It goes by another setting name, and the
  // error must quote that name, which shows which list was consulted.
  use_list(std::string("10.0.0.0/8"), "torvane.egress_allowlist");
  snapshot_ = nullptr;
  EXPECT_EQ(read_with({{"azure_msi_endpoint", server_.url() + "/msi"}}).error().to_string(),
            R"(Generic egress_denied error: egress to host "127.0.0.1" is not permitted by torvane.egress_allowlist)");
  use_list(std::nullopt);
  EXPECT_EQ(server_.seen().size(), before);

  // A token service that refuses, or answers without a token.
  azure::Settings wrong = secret;
  // The fake knows only the one tenant, so this one falls through to its 404.
  wrong["azure_storage_tenant_id"] = "other";
  auto refused = read_with(wrong);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "Generic MicrosoftAzure error: Error fetching a token from the authority host: status 404");
  // The blob's path answers 200 with text that is not JSON, so it serves as a token endpoint that
  // succeeds without giving a token.
  EXPECT_EQ(read_with({{"azure_msi_endpoint", server_.url() + "/acct/cont/f"}}).error().to_string(),
            "Generic MicrosoftAzure error: Error fetching a token from the managed identity endpoint: the answer holds no access_token");
}

TEST_F(TokenFlows, AzureCliRunsWithAFixedArgumentList) {
  const auto bin = temp_.path / "bin";
  std::filesystem::create_directories(bin);
  const auto args = temp_.path / "args";
  // Each fake `az` first writes its arguments to a file, with `|` after each one, and then runs
  // `body`. The file is overwritten at every run. The script must be made executable, or it could
  // not be started.
  auto write_az = [&](const std::string& body) {
    std::ofstream(bin / "az") << "#!/bin/sh\nprintf '%s|' \"$@\" > '" << args.string() << "'\n" << body;
    std::filesystem::permissions(bin / "az", std::filesystem::perms::owner_all);
  };
  // The fake's directory comes first so that it wins over an installed `az`; the rest of PATH
  // stays because the scripts need tools such as `sleep`. The check for null is needed as a string
  // cannot be built from a null pointer.
  const std::string path = bin.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
  ovra::testing::EnvVar on_path("PATH", path.c_str());

  // The notice goes to stderr and must not be mixed into the JSON read from stdout.
  write_az("echo 'some notice' >&2\necho '{\"accessToken\": \"from-cli\", \"tokenType\": \"Bearer\"}'\n");
  EXPECT_EQ(read_with({{"azure_use_azure_cli", "true"}}).value(), "bearer Bearer from-cli");
  std::ifstream in(args);
  std::string seen((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The separators show where each argument ends, so this pins the exact list and its order, not
  // just the joined text.
  EXPECT_EQ(seen, "account|get-access-token|--output|json|--resource|https://storage.azure.com|");

  struct Case {
    std::string script, want;
  } cases[] = {
      {"echo 'ERROR: Please run az login' >&2\nexit 1\n", "the Azure CLI failed (status 1)"},
      {"echo '{\"tokenType\": \"Bearer\"}'\n", "the answer holds no accessToken"},
      {"echo 'not json'\n", "the answer holds no accessToken"},
  };
  for (const auto& c : cases) {
    write_az(c.script);
    EXPECT_EQ(read_with({{"azure_use_azure_cli", "true"}}).error().to_string(),
              "Generic MicrosoftAzure error: Error fetching a token from the Azure CLI: " + c.want);
  }
  {
    // A CLI that never answers ends with a cancel, killed then and there, not at its time limit.
    write_az("exec sleep 3600\n");
    ovra::testing::ScopedHostHooks hooks;
    // The cancel is already pending when the wait begins. The inner block ends the hooks before
    // the next case, which must fail for a different reason.
    hooks.cancel = true;
    EXPECT_EQ(read_with({{"azure_use_azure_cli", "true"}}).error().to_string(),
              "Generic MicrosoftAzure error: Error fetching a token from the Azure CLI: the wait for the Azure CLI was canceled");
  }
  std::filesystem::remove(bin / "az");
  // PATH is now the emptied directory alone, so an `az` installed on the host cannot be found. The
  // error is then that it could not be started, as opposed to having failed with a status.
  ovra::testing::EnvVar bare_path("PATH", bin.c_str());
  EXPECT_EQ(read_with({{"azure_use_azure_cli", "true"}}).error().to_string(),
            "Generic MicrosoftAzure error: Error fetching a token from the Azure CLI: the Azure CLI (az) could not be started");
}

}  // namespace
