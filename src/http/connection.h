// One accepted connection's life, from its first request to its close: reading heads and
// bodies under the time-outs and limits, handing each request to a worker, sending its reply,
// and keeping the connection for the next request (see connection.cpp for the states it goes
// through). Internal to src/http; the server makes a connection only for an admitted socket.
// connection.cpp stays one file of about 700 lines on purpose: the hand-over of a connection
// between its strand and its worker (Finish, Watch, TakeNext) must read in one place; the framing
// (wire), the socket (connection_socket), bodies (body_reader), replies (reply_writer) and file
// replies (file_sender) live in their own.
#pragma once

#include <memory>

#include "http/server_state.h"

namespace velmo::http::detail {

// Makes the connection of an admitted socket, counted at once, and starts it on its loop.
void OpenConnection(const std::shared_ptr<Shared>& state, tcp::socket socket, const Ends& ends);

// The connection while it is still held (nothing once it is ending). Under Shared::mu; let go
// of what it gives outside it (the last hold ends the connection, which takes the lock).
std::shared_ptr<Connection> HoldConnection(Connection* connection);

// For Shutdown: a connection between requests closes now; a busy one after its reply.
void CloseIfWaiting(const std::shared_ptr<Connection>& connection);

}  // namespace velmo::http::detail
