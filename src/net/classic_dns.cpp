// Classic DNS (UDP, TCP when an answer comes back truncated) with c-ares.

#include <ares.h>
#include <ares_nameser.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "net/dns.hpp"
#include "net/poll.hpp"

namespace lumbro::net::dns {

namespace {

struct ChannelDeleter {
    void operator()(ares_channel channel) const { ares_destroy(channel); }
};
using Channel = std::unique_ptr<std::remove_pointer_t<ares_channel>, ChannelDeleter>;

struct QueryState {
    bool done = false;
    int status = ARES_SUCCESS;
    std::string response;
};

void on_response(void* arg, int status, int /*timeouts*/, unsigned char* abuf, int alen) {
    auto* state = static_cast<QueryState*>(arg);
    state->done = true;
    state->status = status;
    if (abuf && alen > 0) state->response.assign(reinterpret_cast<const char*>(abuf), alen);
}

// A channel with the profile's servers and options and nothing from the system's
// configuration: no search list, no sort list, DNS only (the hosts file is ours).
std::variant<Channel, Failure> make_channel(const ResolverProfile& profile) {
    ares_options options{};
    int mask = ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_NDOTS |
               ARES_OPT_DOMAINS | ARES_OPT_LOOKUPS | ARES_OPT_SORTLIST | ARES_OPT_NOROTATE;
    options.flags = 0;  // recursion desired, no EDNS, UDP first
    options.timeout = static_cast<int>(profile.timeout.count());
    // One pass over the servers per query: c-ares doubles the time-out on every further pass,
    // so the attempts are made by query_classic, each waiting the plain time-out.
    options.tries = 1;
    options.ndots = 1;
    options.domains = nullptr;
    options.ndomains = 0;
    char lookups[] = "b";
    options.lookups = lookups;
    options.sortlist = nullptr;
    options.nsort = 0;
    ares_channel raw = nullptr;
    if (int status = ares_init_options(&raw, &options, mask); status != ARES_SUCCESS)
        return Failure{describe(status)};
    Channel channel(raw);

    // One c-ares server per address, with the UDP and TCP ports of its entries.
    struct Server {
        asio::ip::address address;
        int udp_port = 0;
        int tcp_port = 0;
    };
    std::vector<Server> servers;
    for (const auto& entry : profile.servers) {
        if (entry.transport == Transport::Https) continue;
        auto address = entry.address.address();
        bool udp = entry.transport == Transport::Udp;
        // The UDP and the TCP entry of one address make one c-ares server.
        auto it = std::find_if(servers.begin(), servers.end(), [&](const Server& s) {
            return s.address == address && (udp ? s.udp_port : s.tcp_port) == 0;
        });
        if (it == servers.end()) it = servers.insert(servers.end(), Server{address});
        (udp ? it->udp_port : it->tcp_port) = entry.address.port();
    }
    std::vector<ares_addr_port_node> nodes(servers.size());
    for (std::size_t i = 0; i < servers.size(); ++i) {
        auto& node = nodes[i];
        const auto& server = servers[i];
        node.next = i + 1 < nodes.size() ? &nodes[i + 1] : nullptr;
        if (server.address.is_v4()) {
            node.family = AF_INET;
            auto b = server.address.to_v4().to_bytes();
            std::memcpy(&node.addr.addr4, b.data(), b.size());
        } else {
            node.family = AF_INET6;
            auto b = server.address.to_v6().to_bytes();
            std::memcpy(&node.addr.addr6, b.data(), b.size());
        }
        node.udp_port = server.udp_port ? server.udp_port : server.tcp_port;
        node.tcp_port = server.tcp_port ? server.tcp_port : server.udp_port;
    }
    if (int status = ares_set_servers_ports(channel.get(), nodes.empty() ? nullptr : nodes.data());
        status != ARES_SUCCESS)
        return Failure{describe(status)};
    return channel;
}

// Drives the channel until the query's callback has run.
void run_until_done(ares_channel channel, const QueryState& state) {
    while (!state.done) {
        ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
        int bits = ares_getsock(channel, sockets, ARES_GETSOCK_MAXNUM);
        std::vector<pollfd> fds;
        for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
            short events = 0;
            if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
            if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
            if (events) fds.push_back({sockets[i], events, 0});
        }
        timeval wait{};
        timeval* tv = ares_timeout(channel, nullptr, &wait);
        int ms = tv ? static_cast<int>(tv->tv_sec * 1000 + tv->tv_usec / 1000) : 1000;
        int ready = poll_sockets(fds, ms);
        if (ready <= 0) {
            ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
            continue;
        }
        for (const auto& fd : fds) {
            if (!fd.revents) continue;
            bool readable = fd.revents & (POLLIN | POLLERR | POLLHUP);
            bool writable = fd.revents & POLLOUT;
            ares_process_fd(channel, readable ? fd.fd : ARES_SOCKET_BAD,
                            writable ? fd.fd : ARES_SOCKET_BAD);
        }
    }
}

}  // namespace

Outcome query_classic(const ResolverProfile& profile, const std::string& name, RecordType type) {
    auto query = build_query(name, type);  // also checks the name and initialises c-ares
    if (auto* failure = std::get_if<Failure>(&query)) return *failure;
    auto made = make_channel(profile);
    if (auto* failure = std::get_if<Failure>(&made)) return *failure;
    auto& channel = std::get<Channel>(made);

    // A query that timed out or could not reach a server is sent again, up to the attempts.
    for (int attempt = 1;; ++attempt) {
        QueryState state;
        ares_query(channel.get(), name.c_str(), C_IN, type == RecordType::A ? T_A : T_AAAA,
                   on_response, &state);
        run_until_done(channel.get(), state);
        if (state.status == ARES_SUCCESS) return parse_response(state.response, type);
        bool retryable = state.status == ARES_ETIMEOUT || state.status == ARES_ECONNREFUSED;
        if (retryable && attempt < profile.attempts) continue;
        // c-ares has already asked the next server on failures that allow it.
        return Failure{describe(state.status),
                       state.status == ARES_ENOTFOUND || state.status == ARES_ENODATA};
    }
}

}  // namespace lumbro::net::dns
