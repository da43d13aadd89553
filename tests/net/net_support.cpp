/*
 * Gives the network tests their surroundings: a DNS server with known records, TLS certificates, a
 * UDP socket that never answers, free ports and temporary environment variables. The DNS fixture
 * and the certificates are made on first use, by shell scripts or from directories named in the
 * environment, and are then shared by the whole process. The fixture's ports and CA then feed the
 * resolver profiles that tests pass to the code under test, and its log shows which queries
 * arrived.
 */
#include "net_support.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace lumbro::test {

std::string test_dir() { return std::string(LUMBRO_SOURCE_DIR) + "/tests/net"; }

namespace {

// The ports from start.sh's KEY=value lines.
void read_ports(DnsFixture& fixture, const std::string& text) {
    // Each line is split at its first '=', and lines without one or with other keys are ignored.
    // "DNSFIX_DOH_PORT=8443" splits at index 15 and sets doh_port to 8443. A value that does not
    // start with a number makes std::stoi throw.
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        auto key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "DNSFIX_DOH_PORT") fixture.doh_port = static_cast<std::uint16_t>(std::stoi(value));
        if (key == "DNSFIX_DNS_PORT") fixture.dns_port = static_cast<std::uint16_t>(std::stoi(value));
    }
}

}  // namespace

// The static is initialised once, so a null result is remembered too and later callers get null
// without another try. Callers must check for null and skip.
DnsFixture* DnsFixture::get() {
    static std::unique_ptr<DnsFixture> fixture = []() -> std::unique_ptr<DnsFixture> {
        auto made = std::make_unique<DnsFixture>();
        // Started beforehand by the runner of the Windows tests (Wine cannot wait for it).
        if (const char* prepared = std::getenv(PREPARED_DNS_FIXTURE)) {
            // A prepared fixture belongs to whoever started it, so owned is cleared to keep the
            // destructor from stopping it. Its ports come from a file rather than from the
            // script's output.
            made->dir = prepared;
            made->owned = false;
            read_ports(*made, read_file(made->dir + "/env"));
            made->ca_pem = read_file(made->dir + "/ca.pem");
            return made;
        }
        if (!std::filesystem::exists("/usr/sbin/unbound")) return nullptr;
        made->dir = made->scratch.path();
        RunOptions options;
        options.args = {test_dir() + "/dns_fixture/start.sh", made->dir};
        auto started = run("/bin/bash", options);
        if (started.status != 0) {
            // Marks the running test as failed, so a broken fixture is not mistaken for a missing
            // unbound, which just returns null.
            ADD_FAILURE() << "DNS fixture did not start: " << started.err;
            return nullptr;
        }
        read_ports(*made, started.out);
        made->ca_pem = read_file(made->dir + "/ca.pem");
        return made;
    }();
    return fixture.get();
}

// Runs at program exit, as the fixture is a static. The scratch directory is a member and still
// exists while stop.sh works in it.
DnsFixture::~DnsFixture() {
    if (!owned) return;
    RunOptions options;
    options.args = {test_dir() + "/dns_fixture/stop.sh", dir};
    run("/bin/bash", options);
}

// The same server and port twice, over UDP and then over TCP.
net::ResolverProfile DnsFixture::classic() const {
    net::ResolverProfile profile;
    auto address = asio::ip::make_address("127.0.0.1");
    profile.servers.push_back({{address, dns_port}, net::Transport::Udp, {}});
    profile.servers.push_back({{address, dns_port}, net::Transport::Tcp, {}});
    return profile;
}

// Without the fixture's CA the server's certificate cannot be verified, so passing false gives a
// DoH server whose lookups fail.
net::ResolverProfile DnsFixture::doh(bool trust_ca) const {
    net::ResolverProfile profile;
    profile.servers.push_back(
        {{asio::ip::make_address("127.0.0.1"), doh_port}, net::Transport::Https, "doh.test"});
    if (trust_ca) profile.extra_roots_pem = ca_pem;
    return profile;
}

// For "two-a.fixture.test" and "A" the needle is " two-a.fixture.test. A IN". The leading space
// keeps longer names with the same ending from counting. A log that cannot be opened counts as 0.
int DnsFixture::queries(const std::string& name, const std::string& type) const {
    std::ifstream log(dir + "/unbound.log");
    std::string line;
    int count = 0;
    std::string needle = " " + name + ". " + type + " IN";
    while (std::getline(log, line))
        if (line.find(needle) != std::string::npos) ++count;
    return count;
}

SilentUdpServer::SilentUdpServer()
    : socket_(io_, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    // Lets received() stop when the queue is empty instead of blocking.
    socket_.non_blocking(true);
}

// Empties the queue, so each call counts only the datagrams that came since the last one. Any
// error ends the loop, normally the one for "would block".
std::size_t SilentUdpServer::received() {
    std::size_t count = 0;
    char buffer[2048];
    boost::system::error_code ec;
    while (true) {
        socket_.receive(asio::buffer(buffer), 0, ec);
        if (ec) break;
        ++count;
    }
    return count;
}

// Port 0 makes the system choose. The socket closes on return, so the number is not reserved and
// should be used soon.
std::uint16_t unused_port() {
    asio::io_context io;
    asio::ip::udp::socket udp(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return udp.local_endpoint().port();
}

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // The old value is copied before set_env, which may invalidate the pointer from getenv. If the
    // variable was unset, before_ stays empty and the destructor removes it again.
    if (const char* old = std::getenv(name)) before_ = old;
    set_env(name, value);
}

ScopedEnv::~ScopedEnv() { set_env(name_, before_); }

// Made once for the process. The directory is a member of the static object, so the files stay for
// as long as tests can use their paths.
const TestCertificates& TestCertificates::get() {
    static TestCertificates certs = [] {
        TestCertificates made;
        std::string dir = made.dir.path();
        // Made beforehand by the runner of the Windows tests.
        if (const char* prepared = std::getenv(PREPARED_CERTIFICATES)) {
            dir = prepared;
        } else {
            RunOptions options;
            options.args = {test_dir() + "/make_certs.sh", dir};
            auto result = run("/bin/bash", options);
            if (result.status != 0) ADD_FAILURE() << "make_certs.sh failed: " << result.err;
        }
        // The CA is kept as text, while certificates and keys are kept as paths.
        made.ca_pem = read_file(dir + "/ca.pem");
        made.server_cert = dir + "/server.pem";
        made.server_key = dir + "/server.key";
        made.other_cert = dir + "/other.pem";
        made.other_key = dir + "/other.key";
        return made;
    }();
    return certs;
}

}  // namespace lumbro::test
