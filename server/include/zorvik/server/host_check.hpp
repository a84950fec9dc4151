#pragma once
// Whether a request's Host names this machine in a way no other web site
// can: a page whose site name an attacker points at 127.0.0.1 (DNS
// rebinding) sends its own name as Host, and must not reach the pen or stop
// the server.
#include <string>
#include <string_view>

namespace zorvik {

// True for an IP literal, "localhost", a name ending in ".local", or
// `own_host_name` alone or followed by a domain suffix; names compare
// without regard to case, a port is ignored. An empty own host name matches
// nothing.
bool is_trusted_host(std::string_view host_header, std::string_view own_host_name);

// This machine's host name as the system reports it; empty when it cannot
// be read.
std::string own_host_name();

}  // namespace zorvik
