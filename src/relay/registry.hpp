#pragma once
// Private to src/relay: the configured tokens and the table of open tunnels by name.

#include <array>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumbro::relay {

class Tunnel;

// SHA-256 of a token: tunnels are owned by the digest, never by the token text.
using TokenDigest = std::array<unsigned char, 32>;

class TokenSet {
public:
    explicit TokenSet(const std::vector<std::string>& tokens);
    // The digest of the presented token when it is one of ours. Every configured token is
    // compared, each in constant time, so the answer's timing says nothing about the tokens.
    std::optional<TokenDigest> check(std::string_view presented) const;
    bool contains(const TokenDigest& digest) const;
    std::size_t size() const { return digests_.size(); }

private:
    std::vector<TokenDigest> digests_;
};

// Whether a tunnel name is 2 to 32 characters of a-z, 0-9 and "-".
bool valid_tunnel_name(std::string_view name);

// Names that the relay's own pages use; no tunnel may take them.
bool reserved_tunnel_name(std::string_view name);

// A random valid name.
std::string random_tunnel_name();

// For this long after a tunnel ends its name counts as reconnecting: the client comes back
// within seconds, and visitors meanwhile learn that rather than "no such tunnel".
inline constexpr std::chrono::seconds RECONNECT_WINDOW{30};

// Open tunnels by name. Public requests look names up from every worker thread, so the map
// sits behind a mutex held only for the map operation itself.
class Registry {
public:
    enum class Claim { taken, conflict };
    struct ClaimResult {
        Claim result;
        // The tunnel of the same token that held the name before (to be closed).
        std::shared_ptr<Tunnel> replaced;
    };

    ClaimResult claim(const std::string& name, const TokenDigest& owner, std::shared_ptr<Tunnel> tunnel);
    // Removes the name if it still belongs to this tunnel, remembering when it went.
    void release(const std::string& name, const Tunnel* tunnel);
    std::shared_ptr<Tunnel> find(std::string_view name) const;
    // Whether the name's tunnel ended within the RECONNECT_WINDOW and none has taken it since.
    bool reconnecting(std::string_view name) const;
    std::vector<std::shared_ptr<Tunnel>> all() const;
    // Takes out of the table, and gives, the tunnels whose owner is not in `accepted`.
    std::vector<std::shared_ptr<Tunnel>> remove_not_owned_by(const TokenSet& accepted);
    std::size_t size() const;

private:
    struct Entry {
        TokenDigest owner;
        std::shared_ptr<Tunnel> tunnel;
    };
    mutable std::mutex mutex_;
    std::map<std::string, Entry, std::less<>> tunnels_;
    // Names whose tunnel ended, with when; entries older than the window are pruned on release.
    std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> ended_;
};

}  // namespace lumbro::relay
