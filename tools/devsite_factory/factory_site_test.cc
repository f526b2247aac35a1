/*
 * Starts the factory routes on an HTTP server bound to a loopback port, then drives them through
 * the application's own factory download and product lookup, so the site and the client are
 * checked against each other. Each test gets a fresh FactoryRoutes that it shares with the server.
 * SetUp registers the routes before binding and waits until the listener runs, and TearDown stops
 * the server before it joins the thread. The tests cover a clean download of every variant, each
 * fault switch with the error code and text it must produce, and serial lookups across separators,
 * letter case and unknown serials.
 */
#include "factory_site.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "factory/factory.h"
#include "support/process.h"

namespace devsite {
namespace {

// The site's client as the application sets it up.
const base::http::Client& SiteClient() {
  // A function-local static, so the client is built once on first call and every test reuses it;
  // C++ makes that first initialisation thread-safe.
  static const base::http::Client client(base::http::SiteClientOptions("", factory::kFileTimeout));
  return client;
}

using ::testing::HasSubstr;

class FactorySiteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterFactoryRoutes(server_, routes_);
    // Binding before listening yields the port at once, so origin_ is known before any request is
    // made; a port that is not positive means the bind failed.
    int port = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    origin_ = "http://127.0.0.1:" + std::to_string(port);
    // listen_after_bind blocks until stop(), so it runs on its own thread, and WaitFor keeps the
    // tests from racing the listener's start.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    ASSERT_TRUE(testsupport::WaitFor([this] { return server_.is_running(); }));
  }
  void TearDown() override {
    // stop() makes listen_after_bind return; without it, join() would wait forever.
    server_.stop();
    thread_.join();
  }

  // The handlers registered in SetUp share this object, so tests can change products and faults
  // while the server runs.
  std::shared_ptr<FactoryRoutes> routes_ = std::make_shared<FactoryRoutes>();
  httplib::Server server_;
  std::thread thread_;
  std::string origin_;
};

TEST_F(FactorySiteTest, EveryVariantDownloadsAndPassesItsChecks) {
  for (const auto& v : factory::Variants()) {
    SCOPED_TRACE(v.str());
    auto image =
        factory::Download(base::Context::Background(), SiteClient(), origin_, v, "", nullptr);
    ASSERT_TRUE(image) << image.error().text();
    EXPECT_EQ(image->variant, v);
    EXPECT_EQ(image->version, "1.1.2");
    EXPECT_EQ(image->segments.size(), factory::Addresses(v).size());
  }
  // filesServed counts only firmware files, so a positive count shows that files, not just
  // manifests, went over HTTP.
  EXPECT_GT(routes_->filesServed(), 0);
}

TEST_F(FactorySiteTest, Faults) {
  struct Case {
    const char* name;
    FactoryFaults faults;
    base::Code code;
    const char* text;
  };
  FactoryFaults network, digest, count;
  network.network = true;
  digest.wrongDigest = true;
  count.wrongFileCount = true;
  // The file-count case expects 3 against 4 because kestrel-default's set is bootloader, table,
  // main app and imgava, and the fault drops one.
  std::vector<Case> cases = {
      {"network", network, factory::kNetwork, "HTTP 503"},
      {"wrong digest", digest, factory::kIntegrity, "checksum mismatch"},
      {"wrong file count", count, factory::kIntegrity, "manifest has 3 files, want 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case overwrites the previous faults, so the switches never combine.
    routes_->SetFaults(c.faults);
    auto image = factory::Download(base::Context::Background(), SiteClient(), origin_,
                                   factory::kKestrelDefault, "", nullptr);
    ASSERT_FALSE(image);
    EXPECT_TRUE(image.error().Is(c.code)) << image.error().text();
    EXPECT_THAT(image.error().text(), HasSubstr(c.text));
  }
}

TEST_F(FactorySiteTest, ProductLookup) {
  // The trailing ",," yields empty entries that are skipped; the first serial is given upper case
  // with colons and is looked up below bare and lower case.
  ASSERT_TRUE(ParseProducts("58:CF:79:0A:1B:2C=rk_kestrel; aabbccddeeff=vela-card,,", *routes_));
  routes_->SetProduct("a1b2c3d4e5f6", "kestrel_motion");
  routes_->SetProduct("SN-00001", "kestrel");
  // An entry without "=" is refused.
  EXPECT_FALSE(ParseProducts("aabbccddeeff", *routes_));
  struct Case {
    const char* serial;
    const char* want;
  };
  // The expected values are the short edition names the client derives from the product text:
  // "rk_kestrel" gives "rk", "vela-card" gives "vela".
  const Case cases[] = {
      {"58cf790a1b2c", "rk"},      {"AA:BB:CC:DD:EE:FF", "vela"}, {"a1b2c3d4e5f6", "motion"},
      {"sn00001", "standard"},  // not twelve hex digits: asked of the lookup API
      {"0123456789ab", "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.serial);
    // One origin serves both the landing endpoint and the lookup API.
    EXPECT_EQ(factory::LookupProduct(base::Context::Background(), SiteClient(), origin_, origin_,
                                     c.serial),
              c.want);
  }
}

}  // namespace
}  // namespace devsite
