// One test-server connection's requests: read, recorded and answered in
// sequence (keep-alive and pipelining too) until one ends the connection.
#ifndef TARSEK_TESTBED_SERVER_CONNECTION_HPP
#define TARSEK_TESTBED_SERVER_CONNECTION_HPP

#include "server_transport.hpp"
#include "test_server.hpp"

#include <cstddef>
#include <functional>
#include <memory>

namespace tarsek::testbed::detail {

// Records a request and picks its answer; called once per request.
using AnswerFor = std::function<std::shared_ptr<const Reply>(const Request&)>;

// Serves `transport` (handshake done) until the peer closes, an answer
// closes, a request is refused or the server stops. `id` goes into
// Request::connection.
void serve_connection(Transport& transport, std::size_t id, const AnswerFor& answer_for);

} // namespace tarsek::testbed::detail

#endif
