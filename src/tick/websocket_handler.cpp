/*
 * Fills the strategy-name-to-URL map, one entry per name, with later statements overwriting
 * earlier ones.
 */
#include "tick/websocket_handler.h"

#include "base/load_order.h"

namespace WebSocketHandler {

std::unordered_map<std::string, std::string> webSocketUrlMap QUORCORE_LOAD_B(9);

void handleWebsocket(const WebSocketCommand& statement) {
    webSocketUrlMap[statement.strategyName] = statement.url;
}

}  // namespace WebSocketHandler
