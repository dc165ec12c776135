// Whether readable text written to a file descriptor may carry colour codes: only a terminal
// shows them (a file or a pipe would keep them as stray bytes), and NO_COLOR set to anything
// but the empty text turns them off everywhere, as its convention asks.
#pragma once

namespace velmo::logging {

bool ColourWanted(int fd);

}  // namespace velmo::logging
