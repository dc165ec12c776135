// How the running backend ranks what it stores, in its own words: the "embedding" member of its
// collection-info reply (the dashboard's card shows the same). A backend with an embedding
// model (dimensions above 0) keeps vectors; one without keeps a keyword index. The texts that
// tell the user what happens to a query or a file are taken from here, so the console never
// speaks of embeddings or a vector store that the backend does not have.
#pragma once

#include <cstdint>
#include <string>

namespace velmo::webui {

struct BackendRanking {
  enum class Kind { Unknown, Vectors, Keywords };
  Kind kind = Kind::Unknown;  // Unknown: the backend has not said (not running, no answer)
  std::string model;          // as the backend sent it, e.g. its embedding model's name
};

// From the reply's model and dimensions; an empty model with no dimensions says nothing.
BackendRanking rankingFrom(std::string model, int64_t dimensions);

// The console's texts that speak of how the backend searches and stores, for that ranking: a
// backend that reports a vector store gets its words (embeddings, Qdrant), others none of them.
struct RankingWords {
  std::string searchSubtitle;
  std::string searchNotice;  // after the bold "Raw RAG interaction."
  std::string queryHint;
  std::string emptyState;
  std::string chunksIndexed;  // what happens to a file's chunks, two list items
  std::string chunksStored;
  std::string strictHint;       // the search threshold's hint from 0.7 up
  std::string indexStage;       // the progress card's label of the "embedding" stage
  std::string chunksKeptIn;     // where a deleted document's chunks go from ("the vector database")
  std::string storeName;        // the status card of the store the backend keeps its index in
  std::string servicesStopped;  // what a stop of the backend ends ("Python + Qdrant")
  std::string fullStopInfo;     // the Status page's account of its Full Stop
  std::string stopAllNotice;    // the Full Stop's reply
  std::string dashboardSearch;  // the dashboard's search step, explainer and search card
  std::string dashboardExplainer;
  std::string dashboardSearchAction;
  std::string backupContents;  // the backup card, the restore confirmation and "About Backups"
  std::string restoreConfirm;
  std::string backupAbout;
  std::string encryptionAbout;
};
RankingWords rankingWords(const BackendRanking& ranking);

}  // namespace velmo::webui
