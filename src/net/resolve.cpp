// Name resolution: address literals, the hosts file and reserved names, then the profile's
// name servers, IPv4 first and IPv6 only when IPv4 gives nothing.

#include "net/resolve.hpp"

#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "base/text.hpp"
#include "net/dns.hpp"
#include "net/offload.hpp"

namespace lumbro::net {

namespace {

using dns::RecordType;

// This make_address overload throws on text that is no address, so it fits only the fixed literals
// in the profiles below, never a host that a caller supplies.
tcp::endpoint endpoint(std::string_view address, std::uint16_t port) {
    return {asio::ip::make_address(address), port};
}

// IPv4 in dotted decimal or IPv6 in a standard form, optionally in brackets; no zone.
std::optional<asio::ip::address> address_literal(std::string_view host) {
    // The size check comes first because front() and back() are undefined on an empty view.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
        if (host.find(':') == std::string_view::npos) return std::nullopt;
    }
    // make_address accepts a zone such as "fe80::1%eth0", so the '%' has to be caught before it is
    // called.
    if (host.find('%') != std::string_view::npos) return std::nullopt;
    boost::system::error_code ec;
    auto address = asio::ip::make_address(std::string(host), ec);
    if (ec) return std::nullopt;
    return address;
}

// True when `name` is `zone` or lies under it (no case, a final dot allowed).
bool under(std::string_view name, std::string_view zone) {
    // Only one final dot goes, so "localhost." matches "localhost" but "localhost.." does not.
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    if (name.size() == zone.size()) return ascii_iequals(name, zone);
    // The byte before the suffix must be a dot, so that only whole labels match. With the zone
    // "localhost" (9 bytes), both "a.localhost" and "mylocalhost" have 11 bytes and index 1 is
    // tested: '.' passes, 'y' does not.
    return name.size() > zone.size() && name[name.size() - zone.size() - 1] == '.' &&
           ascii_iequals(name.substr(name.size() - zone.size()), zone);
}

// One query of one type: hosts file, reserved names, then the servers.
dns::Outcome query(const ResolverProfile& profile, bool over_https, const std::string& name,
                   RecordType type) {
    // The hosts file comes before the reserved names, so an entry there for a name under localhost
    // wins over the loopback answer below.
    auto listed = dns::hosts_lookup(profile.hosts_file, name, type);
    if (!listed.empty()) return dns::Answer{std::move(listed)};
    // Names under localhost and invalid are answered here whatever the profile says; they are
    // never sent to a name server.
    if (under(name, "localhost")) {
        if (type == RecordType::A) return dns::Answer{{asio::ip::address_v4::loopback()}};
        return dns::Answer{{asio::ip::address_v6::loopback()}};
    }
    if (under(name, "invalid")) return dns::Failure{dns::describe(4 /* ARES_ENOTFOUND */), true};
    return over_https ? dns::query_doh(profile, name, type)
                      : dns::query_classic(profile, name, type);
}

// Runs on the worker thread, since the queries block. An IPv4 answer with no addresses counts the
// same as a failure: both lead to the AAAA query, and from then on only that second outcome
// decides the result and the error text.
Result<AddressList> lookup(const ResolverProfile& profile, bool over_https, const std::string& host,
                           std::uint16_t port) {
    std::string_view what = over_https ? "doh lookup" : "classic dns lookup";
    dns::Outcome outcome = query(profile, over_https, host, RecordType::A);
    auto* answer = std::get_if<dns::Answer>(&outcome);
    if (!answer || answer->addresses.empty()) {
        outcome = query(profile, over_https, host, RecordType::AAAA);
        // `answer` points into `outcome`, so it must be fetched again after the assignment above;
        // the old pointer refers to the replaced value.
        answer = std::get_if<dns::Answer>(&outcome);
    }
    if (!answer)
        return std::unexpected(Error(std::get<dns::Failure>(outcome).description)
                                   .context(fmt::format("{} {}", what, host)));
    if (answer->addresses.empty()) return fail("{} {}: no addresses", what, host);
    AddressList list;
    // The resolver's order is kept, and each address gets the caller's port.
    for (const auto& address : answer->addresses) list.emplace_back(address, port);
    return list;
}

asio::awaitable<Result<AddressList>> resolve(std::string host, std::uint16_t port,
                                             ResolverProfile profile, bool over_https) {
    // A literal is answered before any thread is started, and neither the hosts file nor a server
    // is consulted.
    if (auto literal = address_literal(host)) co_return AddressList{tcp::endpoint(*literal, port)};
    // Built as a named object first: GCC 12 mishandles a capturing temporary in a co_await.
    std::function<Result<AddressList>()> work = [host = std::move(host), port,
                                                 profile = std::move(profile), over_https] {
        return lookup(profile, over_https, host, port);
    };
    // The lookup blocks, so it gets a thread of its own and this coroutine resumes with the
    // result. The work owns copies of the host and the profile because the thread may outlive this
    // coroutine's frame.
    co_return co_await on_own_thread(std::move(work));
}

}  // namespace

std::string system_hosts_file() {
#ifdef _WIN32
    const char* root = std::getenv("SystemRoot");
    if (!root || !*root) return {};  // no system folder: no hosts file
    return std::string(root) + "\\System32\\drivers\\etc\\hosts";
#else
    return "/etc/hosts";
#endif
}

// Sets only the servers and the hosts file; time-out, attempts and concurrency stay at the
// defaults of ResolverProfile.
ResolverProfile doh_profile() {
    ResolverProfile profile;
    for (auto address : {"1.1.1.1", "1.0.0.1", "2606:4700:4700::1111", "2606:4700:4700::1001"})
        profile.servers.push_back(
            {endpoint(address, 443), Transport::Https, std::string(DOH_SERVER_NAME)});
    profile.hosts_file = system_hosts_file();
    return profile;
}

ResolverProfile classic_profile() {
    ResolverProfile profile;
    for (auto address : {"1.1.1.1", "1.0.0.1", "2606:4700:4700::1111", "2606:4700:4700::1001",
                         "8.8.8.8", "8.8.4.4", "2001:4860:4860::8888", "2001:4860:4860::8844"}) {
        // Each address gives two neighbouring entries, UDP before TCP, so the eight addresses make
        // sixteen entries.
        profile.servers.push_back({endpoint(address, 53), Transport::Udp, {}});
        profile.servers.push_back({endpoint(address, 53), Transport::Tcp, {}});
    }
    profile.hosts_file = system_hosts_file();
    return profile;
}

asio::awaitable<Result<AddressList>> resolve_doh(std::string host, std::uint16_t port) {
    // This is no coroutine: it builds the profile at once and passes on the awaitable of the
    // longer overload, which owns its arguments by value.
    return resolve_doh(std::move(host), port, doh_profile());
}

asio::awaitable<Result<AddressList>> resolve_doh(std::string host, std::uint16_t port,
                                                 ResolverProfile profile) {
    return resolve(std::move(host), port, std::move(profile), true);
}

asio::awaitable<Result<AddressList>> resolve_classic(std::string host, std::uint16_t port) {
    return resolve_classic(std::move(host), port, classic_profile());
}

asio::awaitable<Result<AddressList>> resolve_classic(std::string host, std::uint16_t port,
                                                     ResolverProfile profile) {
    return resolve(std::move(host), port, std::move(profile), false);
}

asio::awaitable<Result<AddressList>> resolve_host(std::string host, std::uint16_t port) {
    return resolve_host(std::move(host), port, doh_profile(), classic_profile());
}

asio::awaitable<Result<AddressList>> resolve_host(std::string host, std::uint16_t port,
                                                  ResolverProfile doh, ResolverProfile classic) {
    // The host is copied here, not moved, because the classic lookup below needs it again if this
    // one fails.
    auto found = co_await resolve_doh(host, port, std::move(doh));
    if (found) co_return found;
    // The DNS-over-HTTPS failure is dropped: only classic DNS's outcome is reported.
    co_return co_await resolve_classic(std::move(host), port, std::move(classic));
}

std::string format_endpoint(const tcp::endpoint& endpoint) {
    const auto& address = endpoint.address();
    if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
    return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

}  // namespace lumbro::net
