/*
 * Holds the accepted tokens as digests, the rules for tunnel names, and the table that says which
 * tunnel has which name. A presented token passes through TokenSet::check, and the digest it
 * yields is the owner that Registry::claim stores and later compares. Registry keeps two maps
 * under one mutex: open tunnels, and names that ended recently. claim and release move a name
 * between them, and lookups hand out shared pointers, so a tunnel found here can be used after the
 * lock is gone.
 */
#include "relay/registry.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

namespace lumbro::relay {

namespace {

TokenDigest digest_of(std::string_view text) {
    TokenDigest digest{};
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
    return digest;
}

}  // namespace

TokenSet::TokenSet(const std::vector<std::string>& tokens) {
    for (const auto& token : tokens) digests_.push_back(digest_of(token));
}

std::optional<TokenDigest> TokenSet::check(std::string_view presented) const {
    // Digests have the same length whatever the token's, so CRYPTO_memcmp sees equal lengths.
    auto digest = digest_of(presented);
    bool found = false;
    for (const auto& known : digests_)
        found |= CRYPTO_memcmp(known.data(), digest.data(), digest.size()) == 0;
    if (!found) return std::nullopt;
    return digest;
}

// Takes a digest that is already computed, such as the owner stored with a tunnel, so ownership
// can be tested again without the token text.
bool TokenSet::contains(const TokenDigest& digest) const {
    return std::find(digests_.begin(), digests_.end(), digest) != digests_.end();
}

bool valid_tunnel_name(std::string_view name) {
    if (name.size() < 2 || name.size() > 32) return false;
    // Spelled-out ranges keep the test independent of the locale. Upper case fails rather than
    // being folded, so callers must lower the case first if they want "Demo" accepted.
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    return true;
}

bool reserved_tunnel_name(std::string_view name) {
    return name == "api" || name == "dashboard" || name == "healthz" || name == "metrics";
}

std::string random_tunnel_name() {
    static constexpr std::string_view alphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char bytes[10];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        // The generator cannot fail once seeded; fall back to the clock rather than to nothing.
        auto now = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        for (auto& b : bytes) b = static_cast<unsigned char>(now >>= 3);
    }
    std::string name;
    // The remainder picks one of 36 characters: byte 200 gives 200 % 36 = 20, which is "u". Ten
    // bytes make ten characters, so the name passes valid_tunnel_name and is longer than every
    // reserved name. Whether it is free is settled only by claim.
    for (unsigned char b : bytes) name.push_back(alphabet[b % alphabet.size()]);
    return name;
}

// A free name is taken, a name held by another owner is a conflict, and a name held by the same
// owner changes hands at once. The lookup and the change share one lock, so two clients claiming
// the same free name cannot both find it empty.
Registry::ClaimResult Registry::claim(const std::string& name, const TokenDigest& owner,
                                      std::shared_ptr<Tunnel> tunnel) {
    std::lock_guard lock(mutex_);
    auto it = tunnels_.find(name);
    if (it == tunnels_.end()) {
        // The name is open again, so reconnecting must stop reporting it.
        ended_.erase(name);
        tunnels_.emplace(name, Entry{owner, std::move(tunnel)});
        return {Claim::taken, nullptr};
    }
    if (it->second.owner != owner) return {Claim::conflict, nullptr};
    // The entry and its owner stay and only the pointer is swapped, so find never sees a gap. The
    // old tunnel goes back to the caller, which deals with it outside the lock.
    auto old = std::exchange(it->second.tunnel, std::move(tunnel));
    return {Claim::taken, std::move(old)};
}

void Registry::release(const std::string& name, const Tunnel* tunnel) {
    std::lock_guard lock(mutex_);
    auto it = tunnels_.find(name);
    // Compares the tunnel as well as the name. After claim has replaced a tunnel, the old one's
    // late release finds the newer pointer here and must leave it alone.
    if (it == tunnels_.end() || it->second.tunnel.get() != tunnel) return;
    tunnels_.erase(it);
    auto now = std::chrono::steady_clock::now();
    std::erase_if(ended_, [&](const auto& entry) { return now - entry.second >= RECONNECT_WINDOW; });
    ended_[name] = now;
}

bool Registry::reconnecting(std::string_view name) const {
    std::lock_guard lock(mutex_);
    auto it = ended_.find(name);
    // The age is checked again because pruning happens only in release; with no further release an
    // old entry would otherwise count forever.
    return it != ended_.end() && std::chrono::steady_clock::now() - it->second < RECONNECT_WINDOW;
}

std::shared_ptr<Tunnel> Registry::find(std::string_view name) const {
    std::lock_guard lock(mutex_);
    auto it = tunnels_.find(name);
    return it == tunnels_.end() ? nullptr : it->second.tunnel;
}

std::vector<std::shared_ptr<Tunnel>> Registry::all() const {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<Tunnel>> out;
    for (const auto& [name, entry] : tunnels_) out.push_back(entry.tunnel);
    return out;
}

std::vector<std::shared_ptr<Tunnel>> Registry::remove_not_owned_by(const TokenSet& accepted) {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<Tunnel>> out;
    for (auto it = tunnels_.begin(); it != tunnels_.end();) {
        if (accepted.contains(it->second.owner)) {
            ++it;
            continue;
        }
        // The pointer is moved out before erase destroys the entry. These names are not noted in
        // ended_, so they do not count as reconnecting, and a later release for such a tunnel
        // finds no entry and returns.
        out.push_back(std::move(it->second.tunnel));
        it = tunnels_.erase(it);
    }
    return out;
}

std::size_t Registry::size() const {
    std::lock_guard lock(mutex_);
    return tunnels_.size();
}

}  // namespace lumbro::relay
