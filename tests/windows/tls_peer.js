// The service's side of the TLS tests, on loopback: a peer that behaves as
// MODE says. It prints the port it listens on, then serves until killed.
//
//   node tls_peer.js MODE [CERT KEY] [TARGET_PORT]
//
// tls CERT KEY          TLS, answering each request with a fixed HTTP reply
// proxy CERT KEY PORT   TLS in front of a plain service on 127.0.0.1:PORT
// old CERT KEY          TLS 1.0 and 1.1 only
// plain                 plain HTTP (Node's own server), the same reply
// stall                 accepts and never answers (a handshake that never ends)
// random                answers the hello with random bytes
// relay PORT            plain, in front of a plain service on 127.0.0.1:PORT
//
// PEER_PORT in the environment sets the port to listen on (default: any);
// PEER_RECORD names a file that gets what the client sent, decrypted (proxy
// and relay).
'use strict';
const http = require('http');
const net = require('net');
const tls = require('tls');
const fs = require('fs');
const crypto = require('crypto');

const [mode, cert, key, target] = process.argv.slice(2);
const reply = 'HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello';

// The reply once the request's head is in.
function answer(socket) {
  let head = '';
  socket.on('data', (data) => {
    head += data.toString('latin1');
    if (head.includes('\r\n\r\n')) socket.end(reply);
  });
  socket.on('error', () => {});
}

// A client's bytes to the service on `port` and back, recorded on the way.
function forward(port) {
  return (client) => {
    const service = net.connect(port, '127.0.0.1');
    if (process.env.PEER_RECORD) client.on('data', (data) => fs.appendFileSync(process.env.PEER_RECORD, data));
    client.pipe(service).pipe(client);
    client.on('error', () => service.destroy());
    service.on('error', () => client.destroy());
  };
}

function serveTls(onSession, versions = { minVersion: 'TLSv1.2' }) {
  return tls.createServer({ cert: fs.readFileSync(cert), key: fs.readFileSync(key), ...versions }, onSession)
    .on('tlsClientError', () => {});
}

const modes = {
  tls: () => serveTls(answer),
  proxy: () => serveTls(forward(Number(target))),
  relay: () => net.createServer(forward(Number(process.argv[3]))),
  old: () => serveTls(answer, { minVersion: 'TLSv1', maxVersion: 'TLSv1.1', ciphers: 'DEFAULT@SECLEVEL=0' }),
  plain: () => http.createServer((request, response) => response.end('hello')),
  stall: () => net.createServer((socket) => socket.on('error', () => {})),
  random: () => net.createServer((socket) => {
    socket.on('error', () => {});
    socket.once('data', () => socket.end(crypto.randomBytes(4096)));
  }),
};

if (!modes[mode]) {
  console.error(`tls_peer.js: unknown mode ${mode}`);
  process.exit(2);
}
const server = modes[mode]();
server.listen(Number(process.env.PEER_PORT || 0), '127.0.0.1', () => console.log(server.address().port));
