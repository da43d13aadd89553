#pragma once
// Network access to the relay: name resolution through public resolvers (resolve.hpp), TCP
// connections (connect.hpp) and the WebSocket over TLS (websocket.hpp).

#include "net/connect.hpp"
#include "net/resolve.hpp"
#include "net/websocket.hpp"
