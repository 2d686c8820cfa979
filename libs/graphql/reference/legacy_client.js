// A raw client of the older "graphql-ws" protocol (subscriptions-transport-ws messages):
//   node legacy_client.js ws://127.0.0.1:PORT/query TOKEN
// Prints every message received, one JSON per line, until the operation completes.
const WebSocket = require('ws');

const [url, token] = process.argv.slice(2);
const ws = new WebSocket(url, 'graphql-ws');
ws.on('open', () => {
  ws.send(JSON.stringify({ type: 'connection_init', payload: { token } }));
});
ws.on('message', (data) => {
  const msg = JSON.parse(data.toString());
  if (msg.type === 'ka') return;
  console.log(JSON.stringify(msg));
  if (msg.type === 'connection_ack') {
    ws.send(JSON.stringify({ id: '1', type: 'start', payload: { query: 'subscription { count(to: 2) }' } }));
  }
  if (msg.type === 'complete') {
    ws.send(JSON.stringify({ type: 'connection_terminate' }));
  }
});
ws.on('close', (code, reason) => {
  console.log(`closed ${code} ${reason}`);
});
ws.on('error', (e) => console.log('error: ' + e.message));
