// A graphql-transport-ws client (npm graphql-ws) for the subscription tests:
//   node transport_ws.js URL TOKEN QUERY UNTIL
// TOKEN "-" sends an init payload without a token. Prints "connected" once acknowledged,
// every response as one JSON line, a connection_error message if one comes, the close
// ("closed CODE REASON"), and stops after the first response whose text holds UNTIL.
const WebSocket = require('ws');
const { createClient } = require('graphql-ws');

const [url, token, query, until] = process.argv.slice(2);

// The library rejects message types of the other protocol: show them as they came.
class RawLogged extends WebSocket {
  constructor(...args) {
    super(...args);
    this.on('message', (data) => {
      const text = data.toString();
      if (JSON.parse(text).type === 'connection_error') console.log(text);
    });
  }
}

const client = createClient({
  url,
  webSocketImpl: RawLogged,
  connectionParams: token === '-' ? {} : { 'x-tarn-user-permission': token },
  retryAttempts: 0,
  lazy: true,
  on: {
    connected: () => console.log('connected'),
    closed: (e) => console.log(`closed ${e.code} ${e.reason}`),
  },
});
const stop = client.subscribe(
  { query },
  {
    next: (v) => {
      const line = JSON.stringify(v);
      console.log(line);
      if (until && line.includes(until)) {
        stop();
        client.dispose();
      }
    },
    error: () => client.dispose(),
    complete: () => {
      console.log('complete');
      client.dispose();
    },
  },
);
setTimeout(() => {
  console.log('timed out');
  process.exit(1);
}, 50000).unref();
