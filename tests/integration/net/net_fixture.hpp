// A development server over TLS with a CA made for the test, trusted alone.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "devserver/devserver.hpp"
#include "fakes/net_test_ca.hpp"
#include "fakes/test_support.hpp"

namespace qmr::test {

// Runs a development server on loopback for each test, with a leaf certificate from a CA made in
// that test's temporary directory. SetUp must create and trust the CA before it issues the leaf
// the server starts with. Members are destroyed in reverse order, so the server goes before the
// directory.
class TlsServerTest : public testing::Test {
 protected:
  void SetUp() override {
    ca.emplace(dir.path());
    ca->trust_only_this();
    leaf = ca->issue("server", "IP:127.0.0.1,DNS:localhost");
    server = start_server(leaf);
  }

  std::unique_ptr<devserver::DevServer> start_server(const TestCa::Leaf& cert, std::uint16_t port = 0) {
    devserver::Options o;
    o.port = port;
    o.cert_file = cert.cert_file;
    o.key_file = cert.key_file;
    auto s = std::make_unique<devserver::DevServer>(o);
    auto started = s->start();
    EXPECT_TRUE(started.ok()) << started.error();
    return s;
  }

  TempDir dir;
  std::optional<TestCa> ca;
  TestCa::Leaf leaf;
  std::unique_ptr<devserver::DevServer> server;
};

}  // namespace qmr::test
