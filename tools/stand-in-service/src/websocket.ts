// The stand-in's WebSocket links: the test peers' one server socket (on the `ws` package).
export { acceptUpgrade, refuseUpgrade, ServerSocket, type MessageSink } from "../../../quorval-desktop/ui/tests/e2e/areas/serverSocket";
