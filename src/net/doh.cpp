// DNS over HTTPS (a POST of the DNS message to /dns-query over HTTP/2 and TLS) with libcurl,
// pinned to the profile's addresses and trusting only the compiled-in roots.

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "net/dns.hpp"
#include "net/roots.hpp"

namespace lumbro::net::dns {

namespace {

// Sends one DNS query as an HTTPS POST to several servers and picks the answer to keep. query_doh
// builds the query and the root list, then walks the servers in groups; ask_together runs a group
// in parallel on one curl multi handle, with start_exchange preparing each transfer and
// finish_exchange judging it. An Answer or a negative Failure ends the search at once, while other
// failures are remembered and the next group or attempt follows. The query and root strings belong
// to query_doh and must outlive the transfers, because curl is given pointers to them.
void init_curl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Returning fewer bytes than offered makes libcurl abort the transfer, which finish_exchange then
// reports as a failed request. With 65000 bytes held, a piece of 535 is still taken and one of 536
// is refused.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
    auto* body = static_cast<std::string*>(user);
    // A DNS message fits in 64 KiB; anything longer is not one.
    if (body->size() + size * count > 65535) return 0;
    body->append(data, size * count);
    return size * count;
}

// One POST to one server.
struct Exchange {
    // Borrowed from the profile's server list, which has to outlive the exchange.
    const NameServer* server = nullptr;
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy{nullptr, curl_easy_cleanup};
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers{nullptr,
                                                                         curl_slist_free_all};
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> connect_to{nullptr,
                                                                            curl_slist_free_all};
    std::string url;
    std::string body;
    // curl writes its message here during the transfer; it stays empty if curl has nothing more
    // specific than the result code.
    char error[CURL_ERROR_SIZE] = {};
};

// IPv6 addresses need brackets in a URL and in a CONNECT_TO entry, where their colons would
// otherwise be read as separators.
std::string host_for_url(const asio::ip::address& address) {
    return address.is_v6() ? fmt::format("[{}]", address.to_string()) : address.to_string();
}

std::unique_ptr<Exchange> start_exchange(const NameServer& server, const std::string& query,
                                         const std::string& roots,
                                         const ResolverProfile& profile) {
    // Lives on the heap because curl keeps raw pointers to body, error and the Exchange itself;
    // moving the unique_ptr into a vector leaves those addresses unchanged.
    auto ex = std::make_unique<Exchange>();
    ex->server = &server;
    ex->easy.reset(curl_easy_init());
    CURL* easy = ex->easy.get();
    if (!easy) return nullptr;
    auto port = server.address.port();
    // This name is what the server's certificate is checked against; without a TLS name, it is the
    // address itself.
    std::string name = server.tls_name.empty() ? host_for_url(server.address.address())
                                               : server.tls_name;
    ex->url = fmt::format("https://{}:{}/dns-query", name, port);
    // Sends the connection to the configured address while the URL keeps the name, so the DNS
    // server's own name needs no lookup. For "dns.example" on port 443 the entry is
    // dns.example:443:ADDRESS:443.
    ex->connect_to.reset(curl_slist_append(
        nullptr,
        fmt::format("{}:{}:{}:{}", name, port, host_for_url(server.address.address()), port)
            .c_str()));
    curl_slist* headers = curl_slist_append(nullptr, "content-type: application/dns-message");
    headers = curl_slist_append(headers, "accept: application/dns-message");
    ex->headers.reset(headers);

    // NOCOPY leaves the certificate bytes in the caller's string, so roots must stay alive and
    // unchanged until the transfer ends.
    curl_blob blob{const_cast<char*>(roots.data()), roots.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(easy, CURLOPT_URL, ex->url.c_str());
    curl_easy_setopt(easy, CURLOPT_CONNECT_TO, ex->connect_to.get());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, ex->headers.get());
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    // curl does not copy POSTFIELDS, so query must outlive the transfer. The explicit size below
    // is needed because the message contains zero bytes.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, query.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(query.size()));
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
    // Only our roots: no bundle or folder of the system, no proxy of the environment.
    curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
    // A redirect is not followed; its 3xx status becomes a failure in finish_exchange.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    // Bounds the whole transfer, connecting included, so a silent server still finishes with an
    // error and the loop in ask_together can end.
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(profile.timeout.count()));
    // Keeps libcurl from using signals for timeouts, which is unsuitable when lookups block
    // threads of a multi-threaded program.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &ex->body);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, ex->error);
    return ex;
}

// What one finished exchange says about the query.
Outcome finish_exchange(Exchange& ex, CURLcode code, RecordType type) {
    if (code != CURLE_OK) {
        std::string detail = ex.error[0] ? ex.error : curl_easy_strerror(code);
        return Failure{fmt::format("request to {} failed: {}", format_endpoint(ex.server->address),
                                   detail)};
    }
    long status = 0;
    curl_easy_getinfo(ex.easy.get(), CURLINFO_RESPONSE_CODE, &status);
    // Not negative, so the other servers are still asked.
    if (status != 200)
        return Failure{fmt::format("{} answered with HTTP status {}",
                                   format_endpoint(ex.server->address), status)};
    return parse_response(ex.body, type);
}

// Sends the query to a group of servers at once; the first usable answer (addresses or a
// negative answer) wins, otherwise the last failure is returned.
Outcome ask_together(const std::vector<const NameServer*>& group, const std::string& query,
                     RecordType type, const std::string& roots, const ResolverProfile& profile) {
    std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(),
                                                                curl_multi_cleanup);
    std::vector<std::unique_ptr<Exchange>> exchanges;
    for (const auto* server : group) {
        auto ex = start_exchange(*server, query, roots, profile);
        if (!ex) continue;
        // Lets the loop below get from a finished curl handle back to its Exchange.
        curl_easy_setopt(ex->easy.get(), CURLOPT_PRIVATE, ex.get());
        curl_multi_add_handle(multi.get(), ex->easy.get());
        exchanges.push_back(std::move(ex));
    }
    std::optional<Outcome> winner;
    Failure last{"no usable DNS-over-HTTPS server"};
    std::size_t running = exchanges.size();
    while (running > 0 && !winner) {
        int still = 0;
        curl_multi_perform(multi.get(), &still);
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
            if (msg->msg != CURLMSG_DONE) continue;
            Exchange* ex = nullptr;
            curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &ex);
            // Judged before the handle is removed, because the message from curl_multi_info_read
            // does not survive the removal.
            Outcome outcome = finish_exchange(*ex, msg->data.result, type);
            curl_multi_remove_handle(multi.get(), msg->easy_handle);
            --running;
            auto* failure = std::get_if<Failure>(&outcome);
            if (!failure || failure->negative) {
                winner = std::move(outcome);
                break;
            }
            last = *failure;
        }
        // Sleeps until there is socket activity or at most a second, instead of spinning on
        // curl_multi_perform.
        if (running > 0 && !winner) curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
    }
    // Cancels the transfers still running after a winner and detaches each handle before its
    // Exchange cleans it up. Handles already removed in the loop are accepted again without harm.
    for (auto& ex : exchanges) curl_multi_remove_handle(multi.get(), ex->easy.get());
    if (winner) return std::move(*winner);
    return last;
}

}  // namespace

Outcome query_doh(const ResolverProfile& profile, const std::string& name, RecordType type) {
    init_curl();
    auto query = build_query(name, type);
    // The name cannot be encoded, so no server is contacted.
    if (auto* failure = std::get_if<Failure>(&query)) return *failure;
    std::string roots(compiled_roots_pem());
    // The newline keeps the two PEM texts apart even if the first does not end with one.
    if (!profile.extra_roots_pem.empty()) roots.append("\n").append(profile.extra_roots_pem);

    std::vector<const NameServer*> servers;
    for (const auto& server : profile.servers)
        if (server.transport == Transport::Https) servers.push_back(&server);
    if (servers.empty()) return Failure{"no DNS-over-HTTPS server configured"};

    // Each attempt walks the servers in groups of `concurrency`.
    std::size_t width = static_cast<std::size_t>(std::max(1, profile.concurrency));
    Failure last{"no usable DNS-over-HTTPS server"};
    for (int attempt = 0; attempt < std::max(1, profile.attempts); ++attempt) {
        for (std::size_t first = 0; first < servers.size(); first += width) {
            // With 5 servers and a width of 2 the groups are 0-1, 2-3 and 4; min stops the last
            // one at the end of the list.
            std::vector<const NameServer*> group(
                servers.begin() + first,
                servers.begin() + std::min(servers.size(), first + width));
            Outcome outcome = ask_together(group, std::get<std::string>(query), type, roots, profile);
            auto* failure = std::get_if<Failure>(&outcome);
            if (!failure || failure->negative) return outcome;
            last = *failure;
        }
    }
    return last;
}

}  // namespace lumbro::net::dns
