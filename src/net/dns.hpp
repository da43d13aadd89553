#pragma once
// Private to src/net: the pieces of one lookup (messages, hosts file, the two transports).

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "net/resolve.hpp"

namespace lumbro::net::dns {

enum class RecordType { A, AAAA };

// Addresses of one answer in the order received; may be empty (only aliases answered).
struct Answer {
    std::vector<asio::ip::address> addresses;
};
// A failed query: the resolver's description, and whether it is a negative answer (the name
// does not exist or has no records of the type) that no other server is asked about.
struct Failure {
    std::string description;
    bool negative = false;
};
using Outcome = std::variant<Answer, Failure>;

// The wire query for `name` (no EDNS, recursion desired, id 0), or the failure to build it.
std::variant<std::string, Failure> build_query(const std::string& name, RecordType type);
// Reads a response message: its rcode, then the address records of the type.
Outcome parse_response(std::string_view message, RecordType type);
// The text of a c-ares status.
std::string describe(int ares_status);

// The addresses of `name` of one family listed in the hosts file (missing file: none).
std::vector<asio::ip::address> hosts_lookup(const std::string& hosts_file, std::string_view name,
                                            RecordType type);

// One query over DNS over HTTPS to the profile's HTTPS servers; blocks the calling thread.
Outcome query_doh(const ResolverProfile& profile, const std::string& name, RecordType type);
// One query over classic DNS (UDP, TCP when truncated) with c-ares; blocks the calling thread.
Outcome query_classic(const ResolverProfile& profile, const std::string& name, RecordType type);

}  // namespace lumbro::net::dns
