// A TLS peer of the tests' own, on Node's TLS stack (OpenSSL underneath):
//
//   node tls_peer.js CERT KEY MODE CONNECTIONS [REPLY_FILE]
//
// reply: an HTTPS server answering every request with REPLY_FILE's bytes.
// cut:   reads the request, then sends the head of an application-data
//        record and a part of what it promises, and closes: a connection
//        ended in the middle of a record.
// Prints "listening on 127.0.0.1:PORT" and exits once CONNECTIONS have
// ended, or after a minute in any case.
'use strict';
const fs = require('fs');
const https = require('https');
const net = require('net');
const tls = require('tls');

const [certificate, key, mode, connections, replyFile] = process.argv.slice(2);
const options = { cert: fs.readFileSync(certificate), key: fs.readFileSync(key), minVersion: 'TLSv1.2' };
let ended = 0;
function connectionEnded() {
  if (++ended >= Number(connections)) setImmediate(() => process.exit(0));
}

let server;
if (mode === 'reply') {
  const reply = fs.readFileSync(replyFile);
  server = https.createServer(options, (request, response) => {
    request.resume();
    request.on('end', () => {
      response.writeHead(200, { 'Content-Type': 'text/xml; charset=utf-8', Connection: 'close' });
      response.end(reply);
    });
  });
  server.on('connection', (socket) => socket.on('close', connectionEnded));
} else if (mode === 'cut') {
  server = net.createServer((raw) => {
    raw.on('close', connectionEnded);
    raw.on('error', () => {});
    const secure = new tls.TLSSocket(raw, { isServer: true, ...options });
    let request = '';
    secure.on('data', (chunk) => {
      request += chunk.toString('latin1');
      if (!request.includes('Envelope>')) return;
      // Type 23, TLS 1.2, 512 bytes promised; 16 sent.
      const head = Buffer.from([23, 3, 3, 2, 0]);
      raw.write(Buffer.concat([head, Buffer.alloc(16, 0x41)]), () => raw.destroy());
    });
    secure.on('error', () => raw.destroy());
  });
} else {
  console.error(`tls_peer.js: unknown mode ${mode}`);
  process.exit(2);
}
server.listen(0, '127.0.0.1', () => console.log(`listening on 127.0.0.1:${server.address().port}`));
setTimeout(() => process.exit(1), 60000).unref();
