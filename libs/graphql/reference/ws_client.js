// A real graphql-transport-ws client (npm graphql-ws) for the engine's WebSocket test:
//   node ws_client.js ws://127.0.0.1:PORT/query TOKEN
// Prints one JSON line per event and "complete" (or "error: ...") at the end.
const WebSocket = require('ws');
const { createClient } = require('graphql-ws');

const [url, token] = process.argv.slice(2);
const client = createClient({ url, webSocketImpl: WebSocket, connectionParams: { token }, retryAttempts: 0, lazy: true });
client.subscribe(
  { query: 'subscription ($n: Int!) { count(to: $n) }', variables: { n: 3 } },
  {
    next: (v) => console.log(JSON.stringify(v)),
    error: (e) => {
      console.log('error: ' + (e && e.message ? e.message : JSON.stringify(e) || String(e)) + (e && e.code ? ' ' + e.code : ''));
      client.dispose();
    },
    complete: () => {
      console.log('complete');
      client.dispose();
    },
  },
);
