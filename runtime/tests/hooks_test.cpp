// Host hook slots: defaults, replacement, and messages made off the host thread.
#include "runtime/host/hooks.hpp"
#include "runtime/tests/support/host_hooks.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using namespace ovra::runtime::host;

std::vector<std::string> received;
void first_notice(const std::string& t) { received.push_back("notice1:" + t); }
void second_notice(const std::string& t) { received.push_back("notice2:" + t); }
void record_warning(const std::string& t) { received.push_back("warning:" + t); }
bool canceled() { return true; }
std::uint32_t three() { return 3; }

// The slots are process-wide, so one test walks through their life in order.
TEST(HostHooks, DefaultsThenRegisteredHooks) {
  received.clear();
  log::notice("dropped");
  log::warning("dropped");
  EXPECT_TRUE(received.empty());
  EXPECT_FALSE(cancel::is_canceled());
  EXPECT_EQ(retry_config::max_attempts(), 30u);

  log::register_notice(first_notice);
  log::register_notice(second_notice);  // the last registration wins
  log::register_warning(record_warning);
  cancel::register_hook(canceled);
  retry_config::register_hook(three);
  log::notice("a");
  log::warning("b");
  EXPECT_EQ(received, (std::vector<std::string>{"notice2:a", "warning:b"}));
  EXPECT_TRUE(cancel::is_canceled());
  EXPECT_EQ(retry_config::max_attempts(), 3u);

  // Off the host thread: queued, and emitted in order by the host thread's flush.
  received.clear();
  std::thread([] {
    EXPECT_FALSE(on_host_thread());
    log::notice("from a thread");
    log::warning("then a warning");
    log::flush_deferred();  // not the host thread: nothing happens
  }).join();
  EXPECT_TRUE(received.empty());
  log::notice("host");  // earlier queued messages come first
  EXPECT_EQ(received,
            (std::vector<std::string>{"notice2:from a thread", "warning:then a warning", "notice2:host"}));

  // A registration hands back the hook it replaced, so that a scope can put it back.
  {
    ovra::testing::ScopedHostHooks outer;
    EXPECT_FALSE(cancel::is_canceled());  // the scope's answer, not the hook registered before
    EXPECT_EQ(retry_config::max_attempts(), 30u);
    {
      ovra::testing::ScopedHostHooks inner;
      inner.cancel = true;
      inner.max_attempts = 7;
      log::notice("inner");
      EXPECT_TRUE(cancel::is_canceled());
      EXPECT_EQ(retry_config::max_attempts(), 7u);
      EXPECT_EQ(inner.notices(), (std::vector<std::string>{"inner"}));
    }
    log::warning("outer");
    EXPECT_FALSE(cancel::is_canceled());
    EXPECT_EQ(outer.warnings(), (std::vector<std::string>{"outer"}));
    EXPECT_TRUE(outer.notices().empty());
  }
  received.clear();
  log::notice("after");
  EXPECT_EQ(received, (std::vector<std::string>{"notice2:after"}));
  EXPECT_TRUE(cancel::is_canceled());
  EXPECT_EQ(retry_config::max_attempts(), 3u);
  EXPECT_EQ(log::register_notice(nullptr), second_notice);
  EXPECT_EQ(log::register_warning(nullptr), record_warning);
  EXPECT_EQ(cancel::register_hook(nullptr), canceled);
  EXPECT_EQ(retry_config::register_hook(nullptr), three);
}

}  // namespace
