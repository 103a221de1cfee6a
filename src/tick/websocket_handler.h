#pragma once

#include <string>
#include <unordered_map>

#include "statements/statements.h"

namespace WebSocketHandler {

// Strategy name to the URL that APPLY WEBSOCKET recorded for it. Stored only: nothing
// connects to these URLs and the signal broadcast does not consult them. Caller's thread only.
extern std::unordered_map<std::string, std::string> webSocketUrlMap;

// APPLY WEBSOCKET: records statement's URL under its strategy name, replacing an earlier one.
// Checks neither the strategy nor the URL.
void handleWebsocket(const WebSocketCommand& statement);

}  // namespace WebSocketHandler
