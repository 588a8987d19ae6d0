// Sending a Reply on a test-server connection: its head and framing, its
// faults, delays and trickles.
#ifndef TARSEK_TESTBED_SERVER_REPLY_HPP
#define TARSEK_TESTBED_SERVER_REPLY_HPP

#include "server_transport.hpp"
#include "test_server.hpp"

#include <functional>

namespace tarsek::testbed::detail {

// Sends `reply` on a connection whose request has been read. With `keep`
// and a reply that allows it the connection stays open for the next
// request and true comes back; otherwise the connection is ended (or left
// to the peer, as the fault says) and the answer is false. Gives up quietly
// when the peer is gone or the server stops. `sending`, when given, is
// called once the reply's delay is over, before its first byte goes out.
bool answer(Transport& transport, const Reply& reply, bool keep, const std::function<void()>& sending = {});

} // namespace tarsek::testbed::detail

#endif // TARSEK_TESTBED_SERVER_REPLY_HPP
