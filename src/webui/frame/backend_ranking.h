// The running backend's ranking (see ranking.h), asked of it at most once a minute and kept by
// the server: a page that shows it asks here. The dashboard hands in what its own call got.
// Safe to share between threads: one mutex guards the kept answer; the RPC runs outside it.
#pragma once

#include "pythonclient/client.h"
#include "webui/frame/ranking.h"

namespace velmo::webui {

// The kept answer while it is fresh; else one GetDocumentCollectionInfo under 2 s. A backend
// that does not answer leaves the last answer (Unknown when there never was one).
BackendRanking backendRanking(pythonclient::Client& client);

// The last answer kept, without asking: for the cards that poll every few seconds, which the
// page that shows them has asked for already (Unknown when there never was one).
BackendRanking keptRanking();

// What another call (the dashboard's) learnt; an Unknown ranking changes nothing.
void rememberRanking(const BackendRanking& ranking);

}  // namespace velmo::webui
