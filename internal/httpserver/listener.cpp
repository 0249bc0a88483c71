#include "listener.hpp"

#include <netdb.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <charconv>

namespace httpserver {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::expected<HostPort, errors::Error> SplitHostPort(std::string_view address) {
  auto fail = [](std::string reason) { return std::unexpected(errors::Error(std::move(reason))); };
  std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  if (!address.empty() && address.front() == '[') {
    std::size_t close = address.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    if (close + 1 == address.size()) return fail("missing port in address");
    if (close + 1 != colon) {
      return fail(address[close + 1] == ':' ? "too many colons in address"
                                            : "missing port in address");
    }
    host = address.substr(1, close - 1);
  } else {
    host = address.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  if (std::size_t bracket = host.find_first_of("[]"); bracket != std::string_view::npos) {
    return fail(std::string("unexpected '") + host[bracket] + "' in address");
  }
  std::string_view port = address.substr(colon + 1);
  if (port.empty()) return fail("missing port in address");
  return HostPort{std::string(host), std::string(port)};
}

std::string JoinHostPort(const tcp::endpoint& endpoint) {
  const std::string host = endpoint.address().to_string();
  const std::string port = std::to_string(endpoint.port());
  return endpoint.address().is_v6() ? "[" + host + "]:" + port : host + ":" + port;
}

namespace {

std::expected<unsigned short, std::string> ResolvePort(const std::string& port) {
  unsigned value = 0;
  auto [end, err] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (err == std::errc() && end == port.data() + port.size()) {
    if (value > 65535) return std::unexpected("invalid port");
    return static_cast<unsigned short>(value);
  }
  if (err == std::errc::result_out_of_range) return std::unexpected("invalid port");
  servent entry{};
  servent* found = nullptr;
  char scratch[1024];
  if (getservbyname_r(port.c_str(), "tcp", &entry, scratch, sizeof scratch, &found) != 0 ||
      found == nullptr) {
    return std::unexpected("unknown port");
  }
  return ntohs(static_cast<std::uint16_t>(found->s_port));
}

// A host name resolves to its first IPv4 address when it has one, as most clients try that first.
std::expected<asio::ip::address, std::string> ResolveHost(asio::io_context& context,
                                                          const std::string& host) {
  boost::system::error_code ec;
  auto literal = asio::ip::make_address(host, ec);
  if (!ec) return literal;
  tcp::resolver resolver(context);
  auto results = resolver.resolve(host, "", tcp::resolver::address_configured, ec);
  if (ec || results.empty()) {
    std::string reason = ec ? ec.message() : "no such host";
    if (ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again) {
      reason = "no such host";
    }
    return std::unexpected("lookup " + host + ": " + reason);
  }
  for (const auto& entry : results) {
    if (entry.endpoint().address().is_v4()) return entry.endpoint().address();
  }
  return results.begin()->endpoint().address();
}

std::string Reason(const char* step, const boost::system::error_code& ec) {
  std::string text = ec.category() == boost::system::system_category()
                         ? errors::SystemText(ec.value())
                         : ec.message();
  return std::string(step) + ": " + text;
}

}  // namespace

std::expected<tcp::acceptor, errors::Error> OpenListener(asio::io_context& context,
                                                         std::string_view address) {
  const std::string shown = address.empty() ? ":80" : std::string(address);
  auto fail = [&](const std::string& reason) {
    return std::unexpected(errors::Error("listen tcp " + shown + ": " + reason));
  };
  auto hostPort = SplitHostPort(shown);
  if (!hostPort) return fail(hostPort.error().Message());
  auto port = ResolvePort(hostPort->Port);
  if (!port) return fail(port.error());

  tcp::endpoint endpoint;
  bool dualStack = false;
  if (hostPort->Host.empty()) {
    endpoint = tcp::endpoint(tcp::v6(), *port);
    dualStack = true;
  } else {
    auto host = ResolveHost(context, hostPort->Host);
    if (!host) return fail(host.error());
    endpoint = tcp::endpoint(*host, *port);
  }

  tcp::acceptor acceptor(context);
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (ec && dualStack) {
    // No IPv6 on this host: every interface means every IPv4 interface.
    endpoint = tcp::endpoint(tcp::v4(), *port);
    dualStack = false;
    ec.clear();
    acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) return fail(Reason("socket", ec));
  if (dualStack) acceptor.set_option(asio::ip::v6_only(false), ec);
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return fail(Reason("bind", ec));
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(Reason("listen", ec));
  return acceptor;
}

}  // namespace httpserver
