// Placeholder bodies while the implementation lands.
#include "net/net.hpp"

namespace lumbro::net {

// These functions have the same signatures as those in resolve.cpp, upgrade_request.cpp and
// websocket.cpp, so a program can link only one of the two sets. The profiles here hold no servers
// and keep the defaults of ResolverProfile.
ResolverProfile doh_profile() { return {}; }
ResolverProfile classic_profile() { return {}; }
std::string system_hosts_file() { return "/etc/hosts"; }
// The co_return makes each of these a coroutine: the failure arrives as a Result when the caller
// awaits it, not as an exception and not at the call.
asio::awaitable<Result<AddressList>> resolve_doh(std::string, std::uint16_t) { co_return fail("unimplemented"); }
asio::awaitable<Result<AddressList>> resolve_doh(std::string, std::uint16_t, ResolverProfile) { co_return fail("unimplemented"); }
asio::awaitable<Result<AddressList>> resolve_classic(std::string, std::uint16_t) { co_return fail("unimplemented"); }
asio::awaitable<Result<AddressList>> resolve_classic(std::string, std::uint16_t, ResolverProfile) { co_return fail("unimplemented"); }
asio::awaitable<Result<AddressList>> resolve_host(std::string, std::uint16_t) { co_return fail("unimplemented"); }
asio::awaitable<Result<AddressList>> resolve_host(std::string, std::uint16_t, ResolverProfile, ResolverProfile) { co_return fail("unimplemented"); }
// Gives an empty string for every endpoint.
std::string format_endpoint(const tcp::endpoint&) { return {}; }
asio::awaitable<Result<tcp::socket>> connect_address(tcp::endpoint) { co_return fail("unimplemented"); }
asio::awaitable<Result<tcp::socket>> connect_tcp(std::string, std::uint16_t) { co_return fail("unimplemented"); }
asio::awaitable<Result<tcp::socket>> connect_tcp(std::string, std::uint16_t, ResolverProfile, ResolverProfile) { co_return fail("unimplemented"); }

// Drops the header, so nothing added here shows up in headers_.
void UpgradeRequest::add_header(std::string, std::string) {}
std::string UpgradeRequest::wire() const { return {}; }
Result<UpgradeRequest> make_upgrade_request(std::string_view) { return fail("unimplemented"); }
// Accepts every value, control characters included.
bool is_valid_header_value(std::string_view) { return true; }
std::string_view reason_phrase(unsigned) { return {}; }
std::string status_text(unsigned) { return {}; }

// The empty definition completes the type, which the unique_ptr in WebSocket needs before the
// destructor and the move assignment below can be defined.
struct WebSocket::Impl {};
WebSocket::WebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocket::WebSocket(WebSocket&&) noexcept = default;
WebSocket& WebSocket::operator=(WebSocket&&) noexcept = default;
WebSocket::~WebSocket() = default;
asio::awaitable<Result<MessageKind>> WebSocket::read(std::string&) { co_return fail("unimplemented"); }
asio::awaitable<Result<>> WebSocket::write_text(std::string_view) { co_return fail("unimplemented"); }
asio::awaitable<Result<>> WebSocket::ping(std::string) { co_return fail("unimplemented"); }
asio::awaitable<Result<>> WebSocket::pong(std::string) { co_return fail("unimplemented"); }
asio::awaitable<Result<>> WebSocket::close() { co_return fail("unimplemented"); }
void WebSocket::on_control(std::function<void(ControlKind, std::string_view)>) {}
void WebSocket::set_idle_timeout(std::chrono::seconds, bool) {}
// A default-made any_io_executor holds no target; posting work to it throws bad_executor.
asio::any_io_executor WebSocket::get_executor() { return {}; }
// The error is value-initialized and carries no text, yet the caller still sees a failed result.
asio::awaitable<HandshakeResult> open_websocket(UpgradeRequest, tcp::socket) { co_return std::unexpected(HandshakeError{}); }
asio::awaitable<HandshakeResult> open_websocket(UpgradeRequest, tcp::socket, std::string) { co_return std::unexpected(HandshakeError{}); }

}  // namespace lumbro::net
