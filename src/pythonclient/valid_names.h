// Requests travel as protobuf messages whose text fields the backend decodes as UTF-8 and
// refuses whole when one is not. Names and paths from disks and browsers may hold any bytes, so
// every text field is made valid UTF-8 (bad bytes become U+FFFD) before it is sent; the server
// keeps the bytes it needs to open a file on its own side.
#pragma once

#include <google/protobuf/message.h>

namespace velmo::pythonclient {

// Whether every text field of msg, nested messages and repeated fields included, is valid UTF-8.
bool HasValidText(const google::protobuf::Message& msg);

// Replaces the bad bytes of every text field of msg by U+FFFD, in place.
void MakeTextValid(google::protobuf::Message* msg);

}  // namespace velmo::pythonclient
