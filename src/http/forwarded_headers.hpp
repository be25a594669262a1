#pragma once
// The client's end-to-end request headers that a native route passes on to
// its upstream: client identity, session ids, vendor hints. Everything that
// belongs to this hop, to this service or to the caller's secrets stays here.

#include "http/http_message.hpp"

namespace qf::net {

// `headers` without: hop-by-hop headers (and those the Connection header
// names), host, content-length, content-type, expect, accept-encoding (the
// service reads the answers it relays), cookie, authorization, x-api-key,
// proxy headers (proxy-*, forwarded, x-forwarded-*, x-real-ip, via),
// x-quillfen-*, pseudo-headers, and any header whose value is not visible ASCII.
Headers end_to_end_headers(const Headers& headers);

}  // namespace qf::net
