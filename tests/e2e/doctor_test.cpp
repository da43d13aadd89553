// `lumbro doctor` run through the real binary against a relay stand-in on loopback, and inside
// private network namespaces where the public resolvers are unreachable or faked.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <regex>
#include <thread>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/http_server.hpp"
#include "support/platform.hpp"
#include "support/process.hpp"
#include "support/program.hpp"

namespace lumbro::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// A self-signed certificate for 127.0.0.1 that no public root vouches for: PEM key and cert.
std::pair<std::string, std::string> make_test_certificate() {
    // Key and certificate are raw OpenSSL objects owned by this function, so both are freed at the
    // end, after their PEM text has been copied out into strings.
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    // X.509 version numbers start at zero, so 2 means version 3, the one that may carry extensions
    // such as the one added below.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // The validity runs from one hour ago to one day ahead. The hour of slack keeps the
    // certificate valid for a client whose clock is slightly behind.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // Using the subject as issuer makes the certificate self-signed. `name` points into `cert` and
    // must not be freed separately.
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    // Clients check an IP address against the subject alternative name, so the common name alone
    // would not identify 127.0.0.1. X509_add_ext stores a copy, which is why the extension is
    // freed right after it is added.
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1");
    X509_add_ext(cert, san, -1);
    X509_EXTENSION_free(san);
    // Signing comes last because the signature covers every field and extension set above; a
    // change made after it would invalidate the certificate.
    X509_sign(cert, key, EVP_sha256());

    // Runs a PEM writer on a memory BIO and returns the text. The data pointer refers to the BIO's
    // own memory, so the string has to be built before BIO_free.
    auto pem = [](auto write) {
        BIO* bio = BIO_new(BIO_s_mem());
        write(bio);
        char* data = nullptr;
        long size = BIO_get_mem_data(bio, &data);
        std::string text(data, static_cast<std::size_t>(size));
        BIO_free(bio);
        return text;
    };
    std::string key_pem = pem([&](BIO* b) {
        PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
    });
    std::string cert_pem = pem([&](BIO* b) { PEM_write_bio_X509(b, cert); });
    X509_free(cert);
    EVP_PKEY_free(key);
    return {key_pem, cert_pem};
}

// What the relay stand-in saw of one HTTP request.
struct SeenByRelay {
    std::string target;
    std::string host;
    // Empty optional when the request had no Authorization header, which keeps that case apart
    // from a header with an empty value.
    std::optional<std::string> authorization;
    bool upgrade = false;
};

// Stands in for the relay on 127.0.0.1: a plain GET gets 404, the WebSocket upgrade is accepted
// or refused with 401 and a short body; optionally behind TLS with a self-signed certificate.
class RelayStandIn {
public:
    // Affects upgrade requests only; a plain GET gets 404 under either setting.
    enum class Upgrade { Accept, Reject };

    // Once the constructor returns, the socket is listening and port() is final, so a test can
    // start the client at once. Address, open, bind and listen errors are thrown before the thread
    // starts, leaving no thread to join; the IPv6 test relies on this to skip itself.
    explicit RelayStandIn(Upgrade upgrade = Upgrade::Accept, bool tls = false,
                          const std::string& address = "127.0.0.1")
        : upgrade_(upgrade), tls_(ssl::context::tls_server) {
        if (tls) {
            auto [key, cert] = make_test_certificate();
            tls_.use_certificate_chain(asio::buffer(cert));
            tls_.use_private_key(asio::buffer(key), ssl::context::pem);
            use_tls_ = true;
        }
        // Port 0 lets the system pick a free port, which is read back after the bind. Tests must
        // therefore build their URLs from port().
        tcp::endpoint endpoint(asio::ip::make_address(address), 0);
        acceptor_.open(endpoint.protocol());
        acceptor_.bind(endpoint);
        acceptor_.listen();
        port_ = acceptor_.local_endpoint().port();
        // The accept loop is queued before the thread calls run(); with no work pending, run()
        // would return immediately and no connection would be served.
        asio::co_spawn(io_, accept_loop(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    // stop() makes run() return even while coroutines are waiting on open connections. The join
    // must come before the members are destroyed, since the thread uses them.
    ~RelayStandIn() {
        io_.stop();
        thread_.join();
    }

    std::uint16_t port() const { return port_; }
    // Returns a copy made under the lock, because the server thread may still be adding requests
    // while the test inspects the result.
    std::vector<SeenByRelay> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    // Each connection gets its own coroutine, so an open WebSocket does not hold up the next
    // client. All of them run on the one server thread; an accept error ends the loop.
    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            if (use_tls_) {
                asio::co_spawn(io_, serve_tls(std::move(socket)), asio::detached);
            } else {
                asio::co_spawn(io_, serve(beast::tcp_stream(std::move(socket))), asio::detached);
            }
        }
    }

    // Completes the TLS handshake and hands the encrypted stream to the same serve() used for
    // plain TCP. A client that breaks off the handshake leaves no entry in seen_.
    asio::awaitable<void> serve_tls(tcp::socket socket) {
        beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), tls_);
        auto [ec] = co_await stream.async_handshake(ssl::stream_base::server,
                                                    asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;  // the doctor does not trust the certificate
        co_await serve(std::move(stream));
    }

    // Handles one request per connection: read it, record it, then either keep a WebSocket open or
    // send one response. The stream belongs to the coroutine, so the connection closes when the
    // coroutine ends.
    template <class Stream>
    asio::awaitable<void> serve(Stream stream) {
        beast::flat_buffer buffer;
        bhttp::request<bhttp::string_body> request;
        auto [ec, n] = co_await bhttp::async_read(stream, buffer, request,
                                                  asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;  // the TCP probe connects and leaves at once
        // The request is recorded before any answer is sent. A client that has received its answer
        // is therefore already in seen_, and tests can check it after the run without waiting.
        SeenByRelay seen{std::string(request.target()), std::string(request[bhttp::field::host]),
                         std::nullopt, beast::websocket::is_upgrade(request)};
        if (request.count(bhttp::field::authorization))
            seen.authorization = std::string(request[bhttp::field::authorization]);
        {
            std::lock_guard lock(mutex_);
            seen_.push_back(seen);
        }

        // The upgrade request has already been read from the stream, so it is passed to
        // async_accept instead of being read again. This branch leaves only through co_return and
        // cannot fall into the plain response below.
        if (seen.upgrade && upgrade_ == Upgrade::Accept) {
            beast::websocket::stream<Stream> ws(std::move(stream));
            auto [aec] = co_await ws.async_accept(request, asio::as_tuple(asio::use_awaitable));
            if (aec) co_return;
            beast::flat_buffer message;
            // Keeps reading and dropping messages until the client closes or the connection fails.
            // The pending read is also what lets Beast answer ping and close frames.
            while (true) {
                auto [rec, m] = co_await ws.async_read(message, asio::as_tuple(asio::use_awaitable));
                if (rec) co_return;
                message.clear();
            }
        }
        // Reached by plain requests and by upgrades under Reject. The 401 body ends in a newline
        // on purpose: the report is expected to show it trimmed.
        bhttp::response<bhttp::string_body> response;
        response.version(11);
        if (seen.upgrade) {
            response.result(bhttp::status::unauthorized);
            response.body() = "invalid token\n";
        } else {
            response.result(bhttp::status::not_found);
            response.body() = "no page here";
        }
        // Sets Content-Length from the body, so the client knows where the response ends.
        response.prepare_payload();
        co_await bhttp::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
    }

    Upgrade upgrade_;
    ssl::context tls_;
    bool use_tls_ = false;
    asio::io_context io_;
    // Declared after io_ because it is built from it, and it is destroyed before it for the same
    // reason.
    tcp::acceptor acceptor_{io_};
    std::uint16_t port_ = 0;
    std::thread thread_;
    // Guards seen_, which the server thread writes and the test thread reads.
    std::mutex mutex_;
    std::vector<SeenByRelay> seen_;
};

// The report with every elapsed time that has the right form replaced by "T".
std::string without_elapsed(const std::string& report) {
    // A fraction must end in a nonzero digit: "OK (1.5s)" becomes "OK (T)", while "OK (1.50s)" and
    // "OK (1.s)" stay as they are and make the comparison fail. The first group keeps the "OK ("
    // or "FAIL (" in front of the time.
    static const std::regex elapsed("((?:OK|FAIL) \\()[0-9]+(?:\\.[0-9]*[1-9])?(?:s|ms|\u00b5s|ns)\\)");
    return std::regex_replace(report, elapsed, "$1T)");
}

// The head of each report. The server is shown exactly as given, and the token only as set or
// unset, never its text.
std::string header(const std::string& server, bool token) {
    return fmt::format("lumbro doctor\n  server : {}\n  token  : {}\n\n", server,
                       token ? "set" : "<unset>");
}

// DOH and CLASSIC are labels without a result; a test appends the outcome and the newline. SKIPPED
// is a whole line and has no time, since that probe does not run.
const std::string DOH = "[1/5] DNS over HTTPS to cloudflare-dns.com:443 ... ";
const std::string CLASSIC = "[2/5] DNS over UDP/TCP to 1.1.1.1 + 8.8.8.8 ... ";
const std::string SKIPPED = "[5/5] WebSocket handshake ... SKIPPED (run `lumbro login` first)\n";
// Ends a report that got past the lookups. When neither lookup delivers an address, DNS_ADVICE
// ends it instead and probes 3 to 5 do not appear.
const std::string CLOSING = "\nDone. Paste this output when asking for help.\n";
const std::string DNS_ADVICE =
    "\nAll DNS methods failed. Your network is blocking both UDP/53 and\n"
    "HTTPS to public resolvers. Try switching to mobile data, or disable\n"
    "any VPN/firewall and retry.\n";

// The two lookup lines of an address literal: both profiles return it without asking anyone.
std::string literal_lookups(const std::string& address) {
    return DOH + "OK (T): 1 address(es), first=" + address + "\n" + CLASSIC +
           "OK (T): 1 address(es), first=" + address + "\n";
}

// Probes 3 and 4 against a relay stand-in that accepts the connection and answers GET / with 404.
std::string relay_reached(const std::string& server, const std::string& address) {
    // `server` is repeated as the user typed it, so a trailing slash shows up here too, while
    // `address` is the resolved endpoint.
    return "[3/5] TCP connect " + address + " ... OK (T)\n"
           "[4/5] HTTPS GET " + server + " ... OK (T): HTTP 404\n";
}

// The system's words for a refused connection (Wine's wording of the Windows error).
std::string refused_text() { return os_error_text(OsError::ConnectionRefused, lumbro_program().windows); }

// Each test has its own home directory, so a token saved by one does not reach another. A typical
// test calls save_token() if it needs a token, runs doctor(), and compares the whole report after
// without_elapsed().
class Doctor : public ::testing::Test {
protected:
    UserHome home;

    void save_token(const std::string& token_json) {
        write_file(home.config_file(),
                   "{\"server\": null, \"token\": " + token_json + ", \"tunnel_id\": null}");
    }

    // `doctor` with the given arguments, no proxy variables unless `env` sets them.
    RunOptions doctor_options(std::vector<std::string> args = {},
                              std::map<std::string, std::optional<std::string>> env = {}) {
        RunOptions options;
        // The subcommand comes first, followed by the test's own arguments.
        options.args = {"doctor"};
        options.args.insert(options.args.end(), args.begin(), args.end());
        options.env = home.env();
        options.env["LUMBRO_LOG"] = std::nullopt;
        // Both spellings are listed, so a proxy configured on the developer's machine cannot
        // redirect a probe and change the report.
        for (const char* proxy : {"http_proxy", "https_proxy", "all_proxy", "no_proxy", "HTTP_PROXY",
                                  "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY"})
            options.env[proxy] = std::nullopt;
        // Applied last so that a test's value wins: passing http_proxy replaces the empty entry
        // made just above.
        for (auto& [name, value] : env) options.env[name] = value;
        // Well above the slowest report expected here, where a 10 s connect limit and a 15 s
        // request limit run one after the other.
        options.timeout = std::chrono::seconds(120);
        return options;
    }

    RunResult doctor(std::vector<std::string> args = {},
                     std::map<std::string, std::optional<std::string>> env = {}) {
        return run(lumbro_program(), doctor_options(std::move(args), std::move(env)));
    }
};

TEST_F(Doctor, AllProbesPassAgainstAPlainHttpRelay) {
    RelayStandIn relay;
    std::string server = fmt::format("http://127.0.0.1:{}", relay.port());
    std::string address = fmt::format("127.0.0.1:{}", relay.port());
    // A 16-byte token, shown by its first six and last four bytes: "lmb_ab...1234".
    save_token("\"lmb_abcdefgh1234\"");

    auto r = doctor({"--server", server});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(without_elapsed(r.out),
              header(server, true) + literal_lookups(address) +
                  relay_reached(server, address) +
                  "[5/5] WebSocket handshake with token lmb_ab...1234 ... OK (T): handshake OK\n" +
                  CLOSING);

    auto seen = relay.seen();
    // Three probes connect but only two requests are recorded, because the TCP probe sends
    // nothing. The order is fixed: the GET of probe 4, then the upgrade of probe 5.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_FALSE(seen[0].upgrade);
    EXPECT_EQ(seen[0].target, "/");
    EXPECT_TRUE(seen[1].upgrade);
    EXPECT_EQ(seen[1].target, "/api/tunnel?name=doctor-probe");
    EXPECT_EQ(seen[1].host, address);
    EXPECT_EQ(seen[1].authorization, "Bearer lmb_abcdefgh1234");
}

TEST_F(Doctor, RejectedUpgradeShowsStatusAndTrimmedBody) {
    // The trailing slash stays in front of the tunnel path; a 10-byte token is not shown at all.
    RelayStandIn relay(RelayStandIn::Upgrade::Reject);
    std::string server = fmt::format("http://127.0.0.1:{}/", relay.port());
    std::string address = fmt::format("127.0.0.1:{}", relay.port());
    // Six leading and four trailing bytes would reveal all ten bytes of this token, so the report
    // prints "****" instead.
    save_token("\"lmb_abcdef\"");

    auto r = doctor({"--server", server});
    // The exit status stays 0 although a probe failed: a failed probe is a finding in the report,
    // not a failure of the command.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(without_elapsed(r.out),
              header(server, true) + literal_lookups(address) +
                  relay_reached(server, address) +
                  "[5/5] WebSocket handshake with token **** ... "
                  "FAIL (T): HTTP 401 Unauthorized: invalid token\n" +
                  CLOSING);
    auto seen = relay.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].target, "//api/tunnel?name=doctor-probe");
    EXPECT_EQ(seen[1].authorization, "Bearer lmb_abcdef");
}

TEST_F(Doctor, ClosedPortFailsEachConnectingProbeAndTheRunGoesOn) {
    std::uint16_t port = unused_port();
    std::string server = fmt::format("http://127.0.0.1:{}", port);
    std::string address = fmt::format("127.0.0.1:{}", port);
    const std::string refused = refused_text();

    // Without a token the handshake probe is skipped.
    auto r = doctor({"--server", server});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // The label repeats the server as typed, while the error quotes the parsed URL, which gains a
    // "/" as its path. Both runs below share these two lines, since a token changes only probe 5.
    std::string probes_3_4 = "[3/5] TCP connect " + address + " ... FAIL (T): " + refused + "\n"
                             "[4/5] HTTPS GET " + server + " ... FAIL (T): "
                             "error sending request for url (" + server + "/)\n";
    EXPECT_EQ(without_elapsed(r.out),
              header(server, false) + literal_lookups(address) + probes_3_4 + SKIPPED + CLOSING);

    // With one, its connection fails like the TCP probe's.
    save_token("\"lmb_0123456789abcdef\"");
    r = doctor({"--server", server});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(without_elapsed(r.out),
              header(server, true) + literal_lookups(address) + probes_3_4 +
                  "[5/5] WebSocket handshake with token lmb_01...cdef ... FAIL (T): " + refused +
                  "\n" + CLOSING);
}

TEST_F(Doctor, UntrustedCertificateFailsHttpsAndTheHandshake) {
    RelayStandIn relay(RelayStandIn::Upgrade::Accept, /*tls=*/true);
    std::string server = fmt::format("https://127.0.0.1:{}", relay.port());
    std::string address = fmt::format("127.0.0.1:{}", relay.port());
    save_token("\"lmb_abcdefgh1234\"");

    auto r = doctor({"--server", server});
    EXPECT_EQ(r.status, 0);
    // The TCP probe still passes, because the certificate only matters once the connection is up.
    // The report is compared in pieces: the text before and after the last failure is fixed, the
    // failure itself is matched by pattern.
    std::string prefix = header(server, true) + literal_lookups(address) +
                         "[3/5] TCP connect " + address + " ... OK (T)\n"
                         "[4/5] HTTPS GET " + server + " ... FAIL (T): "
                         "error sending request for url (" + server + "/)\n"
                         "[5/5] WebSocket handshake with token lmb_ab...1234 ... FAIL (T): ";
    std::string out = without_elapsed(r.out);
    // These two checks must stop the test when they fail: the length computed below assumes that
    // both ends are present and would wrap around for a shorter output.
    ASSERT_TRUE(out.starts_with(prefix)) << out;
    ASSERT_TRUE(out.ends_with(CLOSING)) << out;
    std::string failure = out.substr(prefix.size(), out.size() - prefix.size() - CLOSING.size());
    // The wording after "IO error: " is the TLS library's; it must be about the certificate.
    EXPECT_THAT(failure, MatchesRegex("IO error: [^\n]*certificate[^\n]*\n"));
    // Neither the GET nor the upgrade got past TLS.
    EXPECT_TRUE(relay.seen().empty());
}

TEST_F(Doctor, TokenThatCannotTravelInAHeaderFailsTheHandshakeProbe) {
    RelayStandIn relay;
    std::string server = fmt::format("http://127.0.0.1:{}", relay.port());
    std::string address = fmt::format("127.0.0.1:{}", relay.port());
    save_token("\"lmb_abc\\u0001defghij\"");

    auto r = doctor({"--server", server});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(without_elapsed(r.out),
              header(server, true) + literal_lookups(address) +
                  relay_reached(server, address) +
                  "[5/5] WebSocket handshake with token lmb_ab...ghij ... FAIL (T): "
                  "token contains a control character and cannot be sent in a header\n" +
                  CLOSING);
    auto seen = relay.seen();
    ASSERT_EQ(seen.size(), 1u);  // only the GET: no upgrade was attempted
    EXPECT_FALSE(seen[0].upgrade);
}

TEST_F(Doctor, Ipv6RelayIsShownInBrackets) {
    // Held by pointer so that construction can fail inside the try block while the relay outlives
    // it.
    std::unique_ptr<RelayStandIn> relay;
    try {
        relay = std::make_unique<RelayStandIn>(RelayStandIn::Upgrade::Accept, false, "::1");
    } catch (const std::exception& e) {
        GTEST_SKIP() << "no IPv6 loopback here: " << e.what();
    }
    // The brackets separate the colons of the address from the one before the port. The lookup
    // lines, the TCP label and the Host header are all expected to keep them.
    std::string server = fmt::format("http://[::1]:{}", relay->port());
    std::string address = fmt::format("[::1]:{}", relay->port());
    save_token("\"lmb_abcdefgh1234\"");

    auto r = doctor({"--server", server});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(without_elapsed(r.out),
              header(server, true) + literal_lookups(address) +
                  relay_reached(server, address) +
                  "[5/5] WebSocket handshake with token lmb_ab...1234 ... OK (T): handshake OK\n" +
                  CLOSING);
    auto seen = relay->seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].host, address);
}

TEST_F(Doctor, OtherSchemeIsKeptInTheWebSocketUrl) {
    // Only "https://" and "http://" are replaced; the handshake then refuses the scheme.
    RelayStandIn relay;
    std::string server = fmt::format("ftp://127.0.0.1:{}", relay.port());
    std::string address = fmt::format("127.0.0.1:{}", relay.port());
    save_token("\"lmb_abcdefgh1234\"");

    auto r = doctor({"--server", server});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(without_elapsed(r.out),
              header(server, true) + literal_lookups(address) +
                  "[3/5] TCP connect " + address + " ... OK (T)\n"
                  "[4/5] HTTPS GET " + server + " ... FAIL (T): "
                  "error sending request for url (" + server + "/)\n"
                  "[5/5] WebSocket handshake with token lmb_ab...1234 ... "
                  "FAIL (T): URL error: URL scheme not supported\n" +
                  CLOSING);
    // The relay was reached by the TCP probe, yet no request arrived: probes 4 and 5 both gave up
    // on the scheme before sending anything.
    EXPECT_TRUE(relay.seen().empty());
}

TEST_F(Doctor, HttpsProbeShowsTheLastStatusAfterRedirectsAndReadsNoBody) {
    // "/chain/K" redirects to "/chain/K-1" down to "/chain/0", which answers 204; "/partial"
    // sends a head promising more body than ever comes.
    HttpServer server([](const SeenRequest& request) {
        Reply reply;
        if (request.target.starts_with("/chain/")) {
            // "/chain/" is 7 characters long, so "/chain/10" yields 10.
            int k = std::stoi(request.target.substr(7));
            if (k == 0) {
                reply.status = 204;
                reply.reason = "No Content";
                reply.body.clear();
            } else {
                reply.status = 302;
                reply.reason = "Found";
                reply.headers = {{"Location", fmt::format("/chain/{}", k - 1)}};
                reply.body = "moved";
            }
        } else if (request.target == "/partial") {
            // The head announces 1000 bytes but only 14 follow. A probe that waited for the body
            // could not report the 200 it is expected to show.
            reply.raw = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nonly the start";
        }
        return reply;
    });
    const std::string base = fmt::format("http://127.0.0.1:{}", server.port());
    const std::string address = fmt::format("127.0.0.1:{}", server.port());
    // `requests` counts what the server receives. "/chain/10" is asked for 10 down to 0, which
    // makes 11. "/chain/11" is asked for 11 down to 1, also 11; the next redirect would be the
    // eleventh and is refused, and the error names the starting URL.
    struct Case {
        std::string path;
        std::string result;
        std::size_t requests;
    } cases[] = {
        {"/chain/10", "OK (T): HTTP 204", 11},  // ten redirects are followed
        {"/chain/11", "FAIL (T): error sending request for url (" + base + "/chain/11)", 11},
        {"/partial", "OK (T): HTTP 200", 1},
    };
    // One server handles all the cases and its request list keeps growing, so each case is judged
    // by the difference from the previous total.
    std::size_t seen = 0;
    for (const auto& c : cases) {
        const std::string url = base + c.path;
        auto r = doctor({"--server", url});
        EXPECT_EQ(r.status, 0) << c.path;
        EXPECT_EQ(without_elapsed(r.out),
                  header(url, false) + literal_lookups(address) + "[3/5] TCP connect " + address +
                      " ... OK (T)\n[4/5] HTTPS GET " + url + " ... " + c.result + "\n" + SKIPPED +
                      CLOSING)
            << c.path;
        auto requests = server.requests();
        EXPECT_EQ(requests.size() - seen, c.requests) << c.path;
        seen = requests.size();
    }
}

TEST_F(Doctor, HandshakeFailuresAreReportedOnTheProbeLine) {
    // Sends the given bytes exactly as written, which allows answers that a well-behaved server
    // would not produce.
    auto answer = [](std::string bytes) {
        Reply reply;
        reply.raw = std::move(bytes);
        return reply;
    };
    auto hang_up = [] {
        Reply reply;
        reply.hang_up = true;
        return reply;
    };
    // The phrase after the status comes from the registered names, not from the wire: 401 "Go
    // Away" is shown as "Unauthorized", and 499 has no registered name, so its "Client Closed" is
    // dropped. A body that is not UTF-8 is shown as if it were empty.
    struct Case {
        const char* name;
        Reply upgrade_reply;
        std::string message;
    } cases[] = {
        {"status without a reason phrase",
         answer("HTTP/1.1 499 Client Closed\r\nContent-Length: 5\r\n\r\nnope\n"),
         "HTTP 499 <unknown status code>: nope"},
        {"no body", answer("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"),
         "HTTP 403 Forbidden: "},
        {"body that is not UTF-8",
         answer("HTTP/1.1 401 Unauthorized\r\nContent-Length: 2\r\n\r\n\xff\xfe"),
         "HTTP 401 Unauthorized: "},
        {"registered phrase, body trimmed at both ends",
         answer("HTTP/1.1 401 Go Away\r\nContent-Length: 14\r\n\r\n \t go away \r\n\r\n"),
         "HTTP 401 Unauthorized: go away"},
        {"101 with a wrong accept key",
         answer("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                "Connection: Upgrade\r\nSec-WebSocket-Accept: d3Jvbmc=\r\n\r\n"),
         "WebSocket protocol error: Key mismatch in \"Sec-WebSocket-Accept\" header"},
        {"hang-up before an answer", hang_up(),
         "WebSocket protocol error: Handshake not finished"},
    };
    save_token("\"lmb_abcdefgh1234\"");
    for (const auto& c : cases) {
        HttpServer relay([&](const SeenRequest& request) {
            // Only the upgrade gets the prepared answer. The GET of probe 4 gets an ordinary 404,
            // so relay_reached() holds and each case differs in probe 5 alone.
            if (request.header("upgrade")) return c.upgrade_reply;
            Reply not_found;
            not_found.status = 404;
            not_found.reason = "Not Found";
            return not_found;
        });
        const std::string server = fmt::format("http://127.0.0.1:{}", relay.port());
        const std::string address = fmt::format("127.0.0.1:{}", relay.port());
        auto r = doctor({"--server", server});
        EXPECT_EQ(r.status, 0) << c.name;
        EXPECT_EQ(without_elapsed(r.out),
                  header(server, true) + literal_lookups(address) +
                      relay_reached(server, address) +
                      "[5/5] WebSocket handshake with token lmb_ab...1234 ... FAIL (T): " +
                      c.message + "\n" + CLOSING)
            << c.name;
    }
}

TEST_F(Doctor, HttpsProbeUsesTheProxyFromTheEnvironmentTheHandshakeGoesDirect) {
    HttpServer proxy;  // answers 200 to whatever it is asked
    // Nothing listens on the server's own port, so an OK from probe 4 can only have come through
    // the proxy, while the direct probes 3 and 5 are refused.
    const std::uint16_t port = unused_port();
    const std::string server = fmt::format("http://127.0.0.1:{}", port);
    const std::string address = fmt::format("127.0.0.1:{}", port);
    const std::string refused = refused_text();
    save_token("\"lmb_abcdefgh1234\"");

    auto r = doctor({"--server", server},
                    {{"http_proxy", fmt::format("http://127.0.0.1:{}", proxy.port())}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(without_elapsed(r.out),
              header(server, true) + literal_lookups(address) + "[3/5] TCP connect " + address +
                  " ... FAIL (T): " + refused + "\n[4/5] HTTPS GET " + server +
                  " ... OK (T): HTTP 200\n"
                  "[5/5] WebSocket handshake with token lmb_ab...1234 ... FAIL (T): " +
                  refused + "\n" + CLOSING);
    auto requests = proxy.requests();
    // A single request shows that the handshake did not use the proxy, although its server URL is
    // covered by the same variable.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    // A client asks a proxy for the complete URL rather than just the path, so the target starts
    // with the scheme and host.
    EXPECT_EQ(requests[0].target, server + "/");
}

TEST_F(Doctor, ProbeLabelShowsWhileTheProbeRuns) {
    // Connections complete in the listen queue and are never answered: probe 3 succeeds and
    // probe 4 waits for an answer.
    asio::io_context io;
    // Binds and listens but is never asked to accept. The system completes connections by itself,
    // so the client sees a successful connect followed by silence.
    tcp::acceptor silent(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const std::string server = fmt::format("http://127.0.0.1:{}", silent.local_endpoint().port());
    const std::string address = fmt::format("127.0.0.1:{}", silent.local_endpoint().port());
    const std::string label = "[4/5] HTTPS GET " + server + " ... ";

    // Started without waiting for the end, because the output has to be examined while the probe
    // is still running.
    auto child = start(lumbro_program(), doctor_options({"--server", server}));
    ASSERT_TRUE(child->wait_for_output(label)) << child->out();
    // The output must end exactly at the label. If the program held the line back until its result
    // was known, the wait above would not find it in time.
    EXPECT_EQ(without_elapsed(child->out()), header(server, false) + literal_lookups(address) +
                                                 "[3/5] TCP connect " + address +
                                                 " ... OK (T)\n" + label);
    // Ends the child now instead of waiting for the probe to reach its own time limit.
    child->stop();
}

TEST_F(Doctor, OutputThatCannotBeFlushedDoesNotFailTheCommand) {
    // The shell is needed for the redirection to /dev/full, where every write fails as if the disk
    // were full. Words after the script become $0 and $@, so the program may consist of several
    // words and still be started by exec without extra quoting.
    RunOptions options;
    options.args = {"-c", std::string("exec \"$0\" \"$@\" doctor --server http://127.0.0.1:") +
                              std::to_string(unused_port()) + " >/dev/full"};
    auto words = shell_words(lumbro_program());
    options.args.insert(options.args.end(), words.begin(), words.end());
    options.env = home.env();
    auto r = run("/bin/sh", options);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
}

TEST_F(Doctor, UnparsableServerEndsAfterTheHeader) {
    // Without a scheme the text is not an absolute URL. The header is printed before parsing, so
    // it still appears; unlike a failed probe, this ends the command with status 1.
    auto r = doctor({"--server", "relay.example"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, header("relay.example", false));
    EXPECT_EQ(r.err, "Error: relative URL without a base\n");
}

TEST(DoctorElapsed, ReplacesOnlyWellFormedTimes) {
    // The normaliser itself: a malformed time must survive so that the comparison fails.
    EXPECT_EQ(without_elapsed("OK (1.5s)\nFAIL (12.5\xC2\xB5s): x\nOK (987ns): y\n"),
              "OK (T)\nFAIL (T): x\nOK (T): y\n");
    // The three malformed forms are a trailing zero, a point with no digits after it, and a space
    // before the unit. All must come back unchanged.
    EXPECT_EQ(without_elapsed("OK (1.50s)\nOK (1.s)\nOK (1 s)\n"), "OK (1.50s)\nOK (1.s)\nOK (1 s)\n");
}

// Tests that need a private network namespace run this test program again inside one (as root)
// and check that the inner run passed. Inside, only loopback exists.
constexpr const char* INNER_VARIABLE = "LUMBRO_DOCTOR_TEST_IN_NETNS";

// Only the presence of the variable counts, not its value. It tells the inner run that it is
// already isolated, which keeps it from starting another one.
bool inside_netns() { return std::getenv(INNER_VARIABLE) != nullptr; }

// Starts this program again under `unshare -n`, with a filter that selects just the test now
// running, and makes the outer test pass or fail with the inner one.
void run_inside_netns() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The link is resolved here because "/proc/self/exe" passed on as text would name the unshare
    // process once that opened it.
    std::string self = std::filesystem::read_symlink("/proc/self/exe");
    RunOptions options;
    options.args = {"-n", self,
                    fmt::format("--gtest_filter={}.{}", info->test_suite_name(), info->name())};
    options.env = {{INNER_VARIABLE, "1"}};
    // Longer than the 120 s allowed for one doctor run, so a hanging program is reported by the
    // inner test with its details.
    options.timeout = std::chrono::seconds(180);
    auto r = run("/usr/bin/unshare", options);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The status alone is not enough: a run whose test was skipped or not matched by the filter
    // also exits with 0, but does not report one passed test.
    EXPECT_THAT(r.out, HasSubstr("[  PASSED  ] 1 test.")) << r.out << r.err;
}

// A failed ASSERT leaves only this function, not its caller. Callers must check HasFatalFailure()
// themselves before they build on the result.
void shell(const std::string& command) {
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// A macro, because both the skip and the return must leave the test body itself. In the outer run
// the test ends here, after the inner run or a skip; only the inner run continues. It must precede
// any `ip` command, which would otherwise change the host's network. A new namespace starts with
// loopback down, so it is brought up first.
#define IN_PRIVATE_NETNS()                                                              \
    do {                                                                                \
        if (!inside_netns()) {                                                          \
            if (!can_use_netns())                                                       \
                GTEST_SKIP() << "needs root and unshare for a private network namespace"; \
            run_inside_netns();                                                         \
            return;                                                                     \
        }                                                                               \
        shell("ip link set lo up");                                                     \
        if (HasFatalFailure()) return;                                                  \
    } while (0)

TEST_F(Doctor, WithoutNetworkBothLookupsFailAndTheAdviceEndsTheReport) {
    IN_PRIVATE_NETNS();
    // An empty `server` means running without --server, which shows the default. `host` is the
    // name quoted in the lookup errors; for a URL without a host it is empty and the message ends
    // after "lookup ".
    struct Case {
        const char* name;
        std::optional<std::string> server;
        std::string shown, host;
    } cases[] = {
        {"nothing configured: the hosted relay", std::nullopt, "https://relay.lumbro.dev",
         "relay.lumbro.dev"},
        {"a URL without a host", "mailto:help", "mailto:help", ""},
    };
    for (const auto& c : cases) {
        auto r = c.server ? doctor({"--server", *c.server}) : doctor();
        EXPECT_EQ(r.status, 0) << c.name;
        EXPECT_EQ(r.err, "") << c.name;
        // The advice is the end of the report: neither the remaining probes nor the closing line
        // follow.
        EXPECT_EQ(without_elapsed(r.out),
                  header(c.shown, false) + DOH + "FAIL (T): doh lookup " + c.host + "\n" +
                      CLASSIC + "FAIL (T): classic dns lookup " + c.host + "\n" + DNS_ADVICE)
            << c.name;
    }
}

TEST_F(Doctor, SilentlyDroppedConnectTimesOutAfterTenSeconds) {
    // Checked before the namespace is entered. If only the inner run skipped, the outer one would
    // miss its "1 test." line and fail.
    if (lumbro_program().windows)
        GTEST_SKIP() << "under Wine a connection to the blackholed network is refused at once";
    IN_PRIVATE_NETNS();
    // Packets to this network loop back through lo, find no owner and vanish.
    shell("ip route add 192.0.2.0/24 dev lo");
    if (HasFatalFailure()) return;
    const std::string server = "http://192.0.2.1:8080";

    // Takes about 25 s: 10 for the TCP probe and 15 for the GET. No token is saved, so the
    // handshake adds nothing.
    auto r = doctor({"--server", server});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(without_elapsed(r.out),
              header(server, false) + literal_lookups("192.0.2.1:8080") +
                  "[3/5] TCP connect 192.0.2.1:8080 ... FAIL (T): timeout after 10s\n"
                  "[4/5] HTTPS GET " + server + " ... FAIL (T): "
                  "error sending request for url (" + server + "/)\n" +
                  SKIPPED + CLOSING);
    // The deadline, not an earlier failure, ended the probe.
    static const std::regex timed_out(R"(TCP connect \S+ \.\.\. FAIL \(10(\.[0-9]+)?s\): timeout)");
    // Searches the raw output, since without_elapsed() removes the very number in question. "10s"
    // and "10.002s" match; "9.9s" and "11s" do not.
    EXPECT_TRUE(std::regex_search(r.out, timed_out)) << r.out;
    // So did the HTTP probe's limit of 15 s on the whole request.
    static const std::regex limited(R"(HTTPS GET \S+ \.\.\. FAIL \(15(\.[0-9]+)?s\): )");
    EXPECT_TRUE(std::regex_search(r.out, limited)) << r.out;
}

// A real DNS server (unbound) on the public resolver's address 1.1.1.1, port 53, serving the
// names under "test." given as unbound's local zones and data; nothing answers on port 443.
class FakeResolver {
public:
    explicit FakeResolver(const std::string& zones) {
        shell("ip addr add 1.1.1.1/32 dev lo");
        write_file(dir_.file("unbound.conf"),
                   "server:\n"
                   "  interface: 1.1.1.1\n  port: 53\n  do-ip6: no\n"
                   "  do-daemonize: no\n  chroot: \"\"\n  username: \"\"\n  pidfile: \"\"\n"
                   "  directory: \"" + dir_.path() + "\"\n"
                   "  use-syslog: no\n  logfile: \"\"\n  verbosity: 1\n"
                   "  access-control: 0.0.0.0/0 allow\n  module-config: \"iterator\"\n" +
                       zones + "remote-control:\n  control-enable: no\n");
        RunOptions options;
        // exec replaces the shell, so the child process is unbound itself. Its log goes to stderr,
        // which is merged into stdout for started() and log() to read.
        options.args = {"-c", "exec /usr/sbin/unbound -c " + dir_.file("unbound.conf") + " 2>&1"};
        server_ = std::make_unique<Child>("/bin/sh", options);
    }
    // Waits for unbound's own ready message. A lookup sent earlier could fail simply because port
    // 53 was not open yet.
    bool started() { return server_->wait_for_output("start of service"); }
    std::string log() { return server_->out(); }

private:
    // Declared before server_ so that it is destroyed after it: the configuration and working
    // directory outlive the process object that uses them.
    TempDir dir_;
    std::unique_ptr<Child> server_;
};

TEST_F(Doctor, ClassicDnsAnswersWhenDnsOverHttpsIsBlocked) {
    IN_PRIVATE_NETNS();
    FakeResolver dns("  local-zone: \"relay.test.\" static\n"
                     "  local-data: \"relay.test. A 127.0.0.1\"\n");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(dns.started()) << dns.log();

    RelayStandIn relay;
    // The URL carries the name and `address` the resolved endpoint. The lookup and TCP lines show
    // the address, while the GET line keeps the name.
    std::string server = fmt::format("http://relay.test:{}", relay.port());
    std::string address = fmt::format("127.0.0.1:{}", relay.port());
    save_token("\"lmb_abcdefgh1234\"");

    auto r = doctor({"--server", server});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(without_elapsed(r.out),
              header(server, true) + DOH + "FAIL (T): doh lookup relay.test\n" + CLASSIC +
                  "OK (T): 1 address(es), first=" + address + "\n" +
                  relay_reached(server, address) +
                  "[5/5] WebSocket handshake with token lmb_ab...1234 ... OK (T): handshake OK\n" +
                  CLOSING);
    // The GET went to classic DNS's address under the relay's own name.
    auto seen = relay.seen();
    ASSERT_EQ(seen.size(), 2u);
    // Connecting to the address found by DNS must not change the Host header: both requests still
    // name relay.test with its port.
    EXPECT_EQ(seen[0].host, fmt::format("relay.test:{}", relay.port()));
    EXPECT_EQ(seen[1].host, fmt::format("relay.test:{}", relay.port()));
    EXPECT_EQ(seen[1].authorization, "Bearer lmb_abcdefgh1234");
}

TEST_F(Doctor, AnswerWithoutAddressesEndsWithTheDnsAdvice) {
    IN_PRIVATE_NETNS();
    // The name is an alias of a name that has no address records: the lookup succeeds and
    // delivers no address.
    FakeResolver dns("  local-zone: \"alias.test.\" static\n"
                     "  local-data: \"alias.test. CNAME bare.test.\"\n"
                     "  local-zone: \"bare.test.\" static\n"
                     "  local-data: \"bare.test. TXT \\\"no address here\\\"\"\n");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(dns.started()) << dns.log();
    // Nothing needs to listen on this port, because the run ends before any connection to it is
    // tried.
    const std::string server = "http://alias.test:8080";
    save_token("\"lmb_abcdefgh1234\"");

    auto r = doctor({"--server", server});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // ": no addresses" marks a lookup that succeeded with an empty result; a lookup that failed
    // outright has no such ending. Both lead to the same advice, and although a token is saved, no
    // handshake line appears.
    EXPECT_EQ(without_elapsed(r.out),
              header(server, true) + DOH + "FAIL (T): doh lookup alias.test\n" + CLASSIC +
                  "FAIL (T): classic dns lookup alias.test: no addresses\n" + DNS_ADVICE);
}

}  // namespace
}  // namespace lumbro::test
