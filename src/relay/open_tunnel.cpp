// Opening a tunnel: the token and the name checked, the name claimed, the WebSocket accepted.
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "base/log.hpp"
#include "base/text.hpp"
#include "proto/streams_negotiation.hpp"
#include "relay/serving.hpp"

namespace lumbro::relay {

using asio::as_tuple;
using asio::use_awaitable;

namespace {

// Only the text shown to the client; valid_tunnel_name does the checking, so the two must be kept
// in step.
constexpr std::string_view NAME_RULE = "name must be 2 to 32 characters of a-z, 0-9 and \"-\"";

// The `name` query parameter, form-decoded; nullopt when absent, "" when undecodable.
std::optional<std::string> name_parameter(std::string_view target) {
    // The first "name" pair wins and later ones are not read. "name" without "=" gives an empty
    // string, which the caller still puts through its name check instead of choosing a random
    // name.
    auto q = target.find('?');
    if (q == std::string_view::npos) return std::nullopt;
    std::string_view query = target.substr(q + 1);
    while (!query.empty()) {
        auto amp = query.find('&');
        auto pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        auto eq = pair.find('=');
        if (pair.substr(0, eq) != "name") continue;
        std::string_view raw = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
        std::string value;
        for (std::size_t i = 0; i < raw.size(); ++i) {
            char c = raw[i];
            if (c == '+') {
                value.push_back(' ');
            } else if (c == '%' && i + 2 < raw.size()) {
                auto hex = [](char h) -> int {
                    if (h >= '0' && h <= '9') return h - '0';
                    if (h >= 'a' && h <= 'f') return h - 'a' + 10;
                    if (h >= 'A' && h <= 'F') return h - 'A' + 10;
                    return -1;
                };
                // Both digits must be hexadecimal: "%2D" gives 2 * 16 + 13 = 45, a "-". A "%" with
                // fewer than two characters after it falls to the branch below and makes the whole
                // value undecodable.
                int hi = hex(raw[i + 1]), lo = hex(raw[i + 2]);
                if (hi < 0 || lo < 0) return std::string();
                value.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
            } else if (c == '%') {
                return std::string();
            } else {
                value.push_back(c);
            }
        }
        return value;
    }
    return std::nullopt;
}

// "Bearer TOKEN" (the scheme in any case) -> TOKEN.
std::optional<std::string_view> bearer_token(std::string_view value) {
    constexpr std::string_view scheme = "bearer ";
    // A value no longer than the scheme holds no token. The result is a view into the header's
    // text, so the request must outlive it.
    if (value.size() <= scheme.size() || !ascii_iequals(value.substr(0, scheme.size()), scheme))
        return std::nullopt;
    return trim(value.substr(scheme.size()));
}

}  // namespace

// Opens a tunnel on an upgrade request to /api/tunnel, or refuses it with an HTTP answer.
template <class Stream>
asio::awaitable<void> open_tunnel(std::shared_ptr<Shared> shared, Stream stream, PublicRequest request,
                                  ClientInfo client) {
    // Usable only until `stream` is moved into the TunnelConnection below; later refusals go
    // through tunnel->reject. It holds references to this coroutine's variables, so it has to be
    // awaited here and not detached.
    auto refuse = [&](http::status status, std::string body) -> asio::awaitable<void> {
        auto res = text_response(status, std::move(body), request.version());
        res.keep_alive(false);
        LOG_INFO(LOG_TARGET, "tunnel refused: {} {}", static_cast<unsigned>(status), std::string_view(res.body()));
        // Limits how long a client that does not read can hold up the answer. A write error comes
        // back as a value, is ignored, and the connection is closed either way.
        beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(10));
        co_await http::async_write(stream, res, as_tuple(use_awaitable));
        co_await close_gently(stream);
    };

    // The token is checked before the name, so a client without a valid one learns nothing about
    // which names are reserved or taken.
    auto token = bearer_token(request[http::field::authorization]);
    auto owner = token ? shared->tokens.load()->check(*token) : std::nullopt;
    if (!owner) {
        shared->metrics.upgrade_refused(Refusal::invalid_token);
        co_return co_await refuse(http::status::unauthorized, "invalid token");
    }

    auto wanted = name_parameter(request.target());
    if (wanted && !valid_tunnel_name(*wanted)) {
        shared->metrics.upgrade_refused(Refusal::invalid_name);
        co_return co_await refuse(http::status::bad_request, fmt::format("invalid name: {}", NAME_RULE));
    }
    if (wanted && reserved_tunnel_name(*wanted)) {
        shared->metrics.upgrade_refused(Refusal::reserved_name);
        co_return co_await refuse(http::status::conflict, fmt::format("name `{}` is reserved", *wanted));
    }

    // Counts a tunnel as live from here until the last holder lets go. It sits behind a
    // shared_ptr, so copying the callback that captures it does not count the tunnel twice.
    struct Live {
        std::shared_ptr<Shared> shared;
        explicit Live(std::shared_ptr<Shared> s) : shared(std::move(s)) { ++shared->live_tunnels; }
        ~Live() { --shared->live_tunnels; }
    };
    auto live = std::make_shared<Live>(shared);
    auto on_end = [shared, live](Tunnel& t) {
        // When a replaced tunnel ends, its name already belongs to the newer one, so the release
        // passes the tunnel's address along with the name.
        shared->registry.release(t.name(), &t);
        LOG_INFO(LOG_TARGET, "tunnel {} closed", t.name());
    };
    auto tunnel = std::make_shared<TunnelConnection<Stream>>(std::move(stream), std::string(), shared->settings,
                                                             std::move(on_end));
    // Starts as a conflict so that the loop for random names is entered and its exit test works
    // before any claim was made.
    Registry::ClaimResult claim{Registry::Claim::conflict, nullptr};
    if (wanted) {
        // Named before the claim, because from the claim on others can find the tunnel through the
        // registry.
        tunnel->set_name(*wanted);
        claim = shared->registry.claim(*wanted, *owner, tunnel);
        if (claim.result == Registry::Claim::conflict) {
            shared->metrics.upgrade_refused(Refusal::name_taken);
            auto res = text_response(http::status::conflict, fmt::format("name `{}` is taken", *wanted),
                                     request.version());
            res.keep_alive(false);
            LOG_INFO(LOG_TARGET, "tunnel refused: name {} is taken", *wanted);
            co_return co_await tunnel->reject(std::move(res));
        }
    } else {
        // A random name; another tunnel may hold it, so try a few.
        for (int attempt = 0; attempt < 16 && claim.result == Registry::Claim::conflict; ++attempt) {
            auto name = random_tunnel_name();
            // A name in use costs one of the 16 attempts. The claim still has the last word, as
            // another connection may take the name after this look.
            if (shared->registry.find(name)) continue;
            tunnel->set_name(name);
            claim = shared->registry.claim(name, *owner, tunnel);
        }
        if (claim.result == Registry::Claim::conflict) {
            shared->metrics.upgrade_refused(Refusal::no_free_name);
            co_return co_await tunnel->reject(
                text_response(http::status::service_unavailable, "no free name", request.version()));
        }
    }
    // The older connection is closed only once the new claim has succeeded, so a refused claim
    // leaves it running.
    if (claim.replaced) claim.replaced->close(websocket::close_code::policy_error, "replaced by a new connection");
    // A reload between the token check and the claim has not seen this tunnel.
    if (!shared->tokens.load()->contains(*owner)) {
        // The name was claimed above, so it is given back before the refusal; otherwise it would
        // point to a tunnel that never opened.
        shared->registry.release(tunnel->name(), tunnel.get());
        co_return co_await tunnel->reject(text_response(http::status::unauthorized, "invalid token", request.version()));
    }

    const auto& name = tunnel->name();
    proto::Frame::Ready ready_frame{name, shared->routing.public_url(name)};
    // The ready frame is built before the upgrade and handed to accept with it. Only the second
    // branch may move from ready_frame, since just one of the two runs.
    auto ready = shared->settings.streams ? proto::encode_ready_offering_streams(ready_frame)
                                          : proto::encode_frame(proto::Frame{std::move(ready_frame)});
    auto ec = co_await tunnel->accept(request, std::move(ready));
    // The name is already claimed at this point, so a failed upgrade ends in abandon() and start()
    // is reached only after a successful one.
    if (ec) {
        LOG_INFO(LOG_TARGET, "tunnel {} failed its upgrade: {}", name, ec.message());
        tunnel->abandon();
        co_return;
    }
    LOG_INFO(LOG_TARGET, "tunnel {} open from {}", name, client.address);
    tunnel->start();
}

// The template's body is visible only in this source file, so each stream type in use is
// instantiated here; another type would need its own line to link.
template asio::awaitable<void> open_tunnel(std::shared_ptr<Shared>, PlainStream, PublicRequest, ClientInfo);
template asio::awaitable<void> open_tunnel(std::shared_ptr<Shared>, TlsStream, PublicRequest, ClientInfo);

}  // namespace lumbro::relay
