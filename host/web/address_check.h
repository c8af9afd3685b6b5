#pragma once
// Address checks for outgoing fetches of arbitrary addresses (the page fetcher, remote media): a
// fetch resolves once, checks every address, and connects only to one that passed.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace zv::web {

// The addresses that the host name of url resolves to, every one of them checked; or the reason
// for refusing it ("invalid URL", "missing hostname", "DNS lookup failed: ...",
// "target resolves to private/internal IP ...").
Result<std::vector<std::string>> resolveProxyTarget(std::string_view url);
// None when the URL may be fetched, else the reason.
std::optional<Error> validateProxyTarget(std::string_view url);
// The text form of a refused address (IPv4 written in IPv6 form is judged and shown as IPv4), or
// none when ip (a numeric address) may be reached.
std::optional<std::string> refusedAddress(std::string_view ip);

}  // namespace zv::web
