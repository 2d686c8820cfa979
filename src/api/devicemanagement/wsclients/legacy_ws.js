// A raw client of the older "graphql-ws" protocol for the subscription tests:
//   node legacy_ws.js URL TOKEN QUERY UNTIL [stuck:FILE]
// TOKEN "-" sends an init payload without a token, "!" sends no init at all. Prints every
// message but keep-alives, one JSON per line, and the close ("closed CODE REASON"); after the
// first data message whose text holds UNTIL it stops the operation and terminates the
// connection. "stuck:FILE": once the operation is started the client stops reading from its
// socket (a subscriber that does not keep up), prints "stuck", and exits once FILE exists.
const fs = require('fs');
const WebSocket = require('ws');

const [url, token, query, until, mode] = process.argv.slice(2);
const ws = new WebSocket(url, 'graphql-ws');
ws.on('open', () => {
  if (token === '!') return;
  ws.send(JSON.stringify({ type: 'connection_init', payload: token === '-' ? {} : { 'x-tarn-user-permission': token } }));
});
ws.on('message', (data) => {
  const text = data.toString();
  const msg = JSON.parse(text);
  if (msg.type === 'ka') return;
  console.log(text);
  if (msg.type === 'connection_ack') {
    ws.send(JSON.stringify({ id: '1', type: 'start', payload: { query } }));
    if (mode && mode.startsWith('stuck:')) {
      ws._socket.pause();
      console.log('stuck');
      const file = mode.slice('stuck:'.length);
      setInterval(() => {
        if (fs.existsSync(file)) process.exit(0);
      }, 50);
    }
  }
  if (msg.type === 'data' && until && text.includes(until)) {
    ws.send(JSON.stringify({ id: '1', type: 'stop' }));
    ws.send(JSON.stringify({ type: 'connection_terminate' }));
  }
});
ws.on('close', (code, reason) => console.log(`closed ${code} ${reason}`));
ws.on('error', (e) => console.log('error: ' + e.message));
setTimeout(() => {
  console.log('timed out');
  process.exit(1);
}, 50000).unref();
