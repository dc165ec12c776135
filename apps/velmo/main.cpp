// velmo: the MCP server of a local knowledge base, over HTTP and/or standard input and output.
#include "server_run.h"

int main(int argc, char** argv) { return velmo::app::runServer(argc, argv); }
