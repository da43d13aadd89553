// DNS messages (built and read with c-ares) and the hosts file.

#include <ares.h>
#include <ares_nameser.h>

#include <array>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/text.hpp"
#include "net/dns.hpp"

namespace lumbro::net::dns {

namespace {

// Builds DNS queries, reads DNS replies and searches a hosts file, with c-ares doing the wire
// format. Results are addresses or a Failure, and its negative flag steers the caller: query_doh
// stops at a negative failure but moves on to other servers after a plain one. The functions share
// no state except the one-time c-ares setup, which build_query triggers before its first c-ares
// call.
void init_ares() {
    static std::once_flag once;
    std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

bool same_name(std::string_view a, std::string_view b) {
    // Names compare without case and without a final dot.
    if (!a.empty() && a.back() == '.') a.remove_suffix(1);
    if (!b.empty() && b.back() == '.') b.remove_suffix(1);
    return ascii_iequals(a, b);
}

}  // namespace

std::string describe(int ares_status) { return ares_strerror(ares_status); }

std::variant<std::string, Failure> build_query(const std::string& name, RecordType type) {
    init_ares();
    unsigned char* buf = nullptr;
    int len = 0;
    int status = ares_create_query(name.c_str(), C_IN, type == RecordType::A ? T_A : T_AAAA, 0, 1,
                                   &buf, &len, 0);
    // Marked negative because the name itself cannot be encoded, so asking another server would
    // not help.
    if (status != ARES_SUCCESS) return Failure{describe(status), true};
    // The length is passed because the message contains zero bytes. c-ares owns the buffer, so it
    // is copied before being freed.
    std::string query(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(len));
    ares_free_string(buf);
    return query;
}

Outcome parse_response(std::string_view message, RecordType type) {
    // The fixed DNS header is 12 bytes; this check is what makes the reads of bytes 3, 6 and 7
    // below valid.
    if (message.size() < 12) return Failure{describe(ARES_EBADRESP)};
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(message[i]); };
    unsigned rcode = byte(3) & 0x0F;
    // The answer count is big-endian: bytes 0x01 and 0x02 give 258.
    unsigned answers = (byte(6) << 8) | byte(7);
    switch (rcode) {
        case 0: break;
        case 1: return Failure{describe(ARES_EFORMERR)};
        case 2: return Failure{describe(ARES_ESERVFAIL)};
        case 3: return Failure{describe(ARES_ENOTFOUND), true};
        case 4: return Failure{describe(ARES_ENOTIMP)};
        case 5: return Failure{describe(ARES_EREFUSED)};
        default: return Failure{describe(ARES_EBADRESP)};
    }
    // No answer records at all is a final "no data" result, unlike the aliases-only reply further
    // down, which gives an Answer without addresses.
    if (answers == 0) return Failure{describe(ARES_ENODATA), true};

    const auto* abuf = reinterpret_cast<const unsigned char*>(message.data());
    int alen = static_cast<int>(message.size());
    Answer answer;
    int count = static_cast<int>(answers);
    int status;
    if (type == RecordType::A) {
        // One slot for each announced answer. count goes in as the capacity and comes back as the
        // number of entries filled, which may be lower when aliases are among the answers.
        std::vector<ares_addrttl> ttls(answers);
        status = ares_parse_a_reply(abuf, alen, nullptr, ttls.data(), &count);
        if (status == ARES_SUCCESS)
            for (int i = 0; i < count; ++i) {
                asio::ip::address_v4::bytes_type b;
                // Both sides hold the address in network byte order, so the bytes are copied
                // without swapping.
                std::memcpy(b.data(), &ttls[i].ipaddr, 4);
                answer.addresses.emplace_back(asio::ip::address_v4(b));
            }
    } else {
        std::vector<ares_addr6ttl> ttls(answers);
        status = ares_parse_aaaa_reply(abuf, alen, nullptr, ttls.data(), &count);
        if (status == ARES_SUCCESS)
            for (int i = 0; i < count; ++i) {
                asio::ip::address_v6::bytes_type b;
                std::memcpy(b.data(), &ttls[i].ip6addr, 16);
                answer.addresses.emplace_back(asio::ip::address_v6(b));
            }
    }
    // An answer of aliases only (no record of the type) is a success without addresses.
    if (status == ARES_ENODATA) return answer;
    if (status != ARES_SUCCESS) return Failure{describe(status)};
    return answer;
}

std::vector<asio::ip::address> hosts_lookup(const std::string& hosts_file, std::string_view name,
                                            RecordType type) {
    std::vector<asio::ip::address> found;
    if (hosts_file.empty()) return found;
    std::ifstream in(hosts_file);
    std::string line;
    while (std::getline(in, line)) {
        // Cuts the comment off first, so a line with nothing else yields no field and is skipped
        // below.
        if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
        std::istringstream fields(line);
        std::string address_text, alias;
        if (!(fields >> address_text)) continue;
        boost::system::error_code ec;
        auto address = asio::ip::make_address(address_text, ec);
        // Skips lines that do not start with an address as well as those of the other family.
        if (ec || address.is_v4() != (type == RecordType::A)) continue;
        while (fields >> alias)
            if (same_name(alias, name)) {
                found.push_back(address);
                // One line adds its address at most once: "::1 box BOX." matches box twice but is
                // counted once. A repeat on another line is added again.
                break;
            }
    }
    return found;
}

}  // namespace lumbro::net::dns
