/*
 * Checks how the HTTP client splits URLs, reports failed connections and verifies TLS peers. The
 * URL cases need no network, while the other tests send real requests over loopback. The last one
 * starts the server with a certificate made on the spot, then varies only what the client trusts
 * and the name it asks for.
 */
#include "http/client.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/server.h"
#include "support/tempdir.h"
#include "util/fs.h"

namespace kilnyard::http {
namespace {

TEST(ClientUrl, SplitsWhatARequestNeeds) {
  struct Case {
    std::string url;
    bool ok;
    bool tls = false;
    std::string host = "", port = "", target = "";
  };
  // A missing port follows the scheme, a fragment is dropped, a bare query gets a leading slash,
  // and IPv6 brackets are removed from the host. Spaces and line breaks are refused because they
  // would end the target or the request line early.
  const Case cases[] = {
      {"https://api.example.org", true, true, "api.example.org", "443", "/"},
      {"http://127.0.0.1:8080/a/b?c=d#frag", true, false, "127.0.0.1", "8080", "/a/b?c=d"},
      {"http://[::1]:9/x", true, false, "::1", "9", "/x"},
      {"https://h?q", true, true, "h", "443", "/?q"},
      {"ftp://h/", false},
      {"http://user:pw@h/", false},
      {"http:///x", false},
      {"http://h:0/", false},
      {"http://h:99999/", false},
      {"http://h:x/", false},
      {"http://[::1/", false},
      {"http://h/a b", false},
      {"http://h/a\r\nX: y", false},
  };
  for (const Case& c : cases) {
    auto got = ParseClientUrl(c.url);
    EXPECT_EQ(got.ok(), c.ok) << c.url;
    // Refused rows carry no expected parts, and a failed result has no value to read.
    if (!got || !c.ok) continue;
    EXPECT_EQ(got->tls, c.tls) << c.url;
    EXPECT_EQ(got->host, c.host) << c.url;
    EXPECT_EQ(got->port, c.port) << c.url;
    EXPECT_EQ(got->target, c.target) << c.url;
  }
}

TEST(Client, NothingListeningIsAnErrorNotAReply) {
  // Nothing is started on this port, so the connection itself has to fail.
  const int port = testing::FreePort();
  Client client;
  auto reply = client.Send({"POST", "http://127.0.0.1:" + std::to_string(port) + "/", {}, "{}"},
                           std::chrono::seconds(5));
  ASSERT_FALSE(reply);
  EXPECT_NE(reply.error().find("connect to 127.0.0.1:"), std::string::npos) << reply.error();
}

// HTTPS against the real server with a self-signed certificate for
// 127.0.0.1: trusted only through the CA store's file, and only for the name
// it was made for.
TEST(Client, HttpsVerifiesThePeerAndItsName) {
  testing::TempDir dir;
  auto made = testing::RunCommand(
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
       "-nodes", "-days", "2", "-subj", "/CN=loopback", "-addext", "subjectAltName=IP:127.0.0.1",
       "-keyout", "c.key", "-out", "c.pem"},
      dir.path());
  if (made.status != 0) GTEST_SKIP() << "openssl cannot make a certificate: " << made.output;
  ASSERT_TRUE(WriteFile(dir.path() + "/config.json",
                        R"({"Addr": "127.0.0.1:0", "TLSCert": "c.pem", "TLSKey": "c.key"})", 0600));
  testing::ServerProcess server(dir.path(), {"start"});
  auto port = server.WaitListening();
  ASSERT_TRUE(port) << server.Stderr();
  const std::string at = ":" + std::to_string(*port) + "/";

  // Made before the variable is set, so it knows only the system's own authorities and must reject
  // the self-signed certificate.
  Client untrusting;
  auto refused =
      untrusting.Send({"GET", "https://127.0.0.1" + at, {}, ""}, std::chrono::seconds(10));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("TLS handshake with 127.0.0.1"), std::string::npos)
      << refused.error();

  // OpenSSL's default store reads this variable; the clients made while it is
  // set trust the certificate.
  ::setenv("SSL_CERT_FILE", (dir.path() + "/c.pem").c_str(), 1);
  Client trusting;
  Client trusting_by_name;
  ::unsetenv("SSL_CERT_FILE");
  auto page = trusting.Send({"GET", "https://127.0.0.1" + at, {}, ""}, std::chrono::seconds(10));
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(page->status, 200);
  EXPECT_LE(page->body.size(), Client::k_reply_limit);
  auto wrong_name =
      trusting_by_name.Send({"GET", "https://localhost" + at, {}, ""}, std::chrono::seconds(10));
  ASSERT_FALSE(wrong_name);
  EXPECT_NE(wrong_name.error().find("TLS handshake with localhost"), std::string::npos)
      << wrong_name.error();
}

}  // namespace
}  // namespace kilnyard::http
