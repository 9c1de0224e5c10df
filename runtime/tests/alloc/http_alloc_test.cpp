// The HTTP engine when memory runs out while a body is read: libcurl calls our body callback from its
// C frames, so the failure must come back as an error value once libcurl returns, never as an
// exception thrown through libcurl. An executable of its own, because it replaces operator new.
#include "runtime/egress/client.hpp"
#include "runtime/tests/support/loopback_server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

namespace {

// Allocations of at least this many bytes fail.
std::atomic<std::size_t> FAIL_FROM{SIZE_MAX};

void* allocate(std::size_t n) {
  if (n >= FAIL_FROM.load(std::memory_order_relaxed)) throw std::bad_alloc();
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace ovra;

TEST(HttpOutOfMemory, AFailedAllocationWhileReadingABodyIsAnErrorValue) {
  // 40 MB, sent in small pieces so that the server itself never asks for a large block.
  static const std::string source(40u << 20, 'b');
  ovra::testing::LoopbackServer server;
  server.routes().Post("/big", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(source.size(), "application/octet-stream",
                             [](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               return sink.write(source.data() + offset, std::min<std::size_t>(length, 1 << 16));
                             });
  });
  server.routes().Post("/small", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  server.start();
  std::string base = server.url();

  auto client = runtime::egress::EgressBlockingClient::builder().max_body_size(std::size_t{1} << 30).build().value();
  FAIL_FROM = std::size_t{16} << 20;  // the growing body reaches this size long before its end
  auto r = client.post(base + "/big").value().send();
  FAIL_FROM = SIZE_MAX;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), runtime::http::Error::Kind::Body);
  EXPECT_EQ(r.error().cause()->message(), "out of memory while reading the response body");
  EXPECT_FALSE(r.error().is_body_too_large());

  // The client, and libcurl under it, go on.
  auto after = client.post(base + "/small").value().send();
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(after->body, "ok");
}

}  // namespace
