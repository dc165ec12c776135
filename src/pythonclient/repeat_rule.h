// Which attempt of a call may be sent again, written once beside the list of the calls that
// change the store. An attempt that cannot have left (no verified connection, or one already
// closed before the call was made) may always be made again. One that may have reached the
// backend is repeated only for a call that changes nothing: a changing call runs at most once,
// and its caller learns that the outcome is unknown and where to see what happened.
#pragma once

#include <grpcpp/grpcpp.h>

#include <string_view>

namespace velmo::pythonclient {

struct StoreChange {
  std::string_view method;       // the RPC method's name
  std::string_view whereToLook;  // where the caller sees whether it took effect
};

inline constexpr StoreChange kStoreChanges[] = {
    {"IngestFile", "get_job_status or the Documents page"},
    {"IngestDocumentsDirectory", "get_job_status or the Documents page"},
    {"DeleteSource", "the Documents page or list_document_sources"},
    {"DeleteDocument", "the Documents page"},
    {"CreateBackup", "list_backups"},
    {"RestoreBackup", "list_backups and the Documents page"},
};

// The entry of a changing method, or null for one that changes nothing.
const StoreChange* FindStoreChange(std::string_view method);

enum class AttemptEnd {
  NotSent,         // the attempt cannot have left this process
  MayHaveArrived,  // it was handed to a live connection and failed afterwards
};

bool MayRepeat(std::string_view method, AttemptEnd end);

// What a changing call that may have arrived fails with: UNKNOWN, its outcome not known.
grpc::Status OutcomeUnknown(const StoreChange& change, const grpc::Status& lost);

// Whether status is one that OutcomeUnknown made (not an UNKNOWN the backend itself answered).
bool IsOutcomeUnknown(const grpc::Status& status);

}  // namespace velmo::pythonclient
