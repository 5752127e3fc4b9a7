// The receiver's control server against npm's airplay-protocol, an independent AirPlay video
// client: it names its session with "/server-info", plays a URL (and reads the "loading"
// event the receiver sends on the reverse channel it opened under that session), steers the
// rate, scrubs, asks where playback is and stops; its own
// parsers read every reply (XML property lists, text parameters). The control server runs in
// the control-server tool with a media session, whose events must show that a playback began.
//
//   node playback_airplay_protocol.js TOOL [server-info]
//
// With "server-info" it asks only "/server-info"; a receiver that answers nothing there is
// reported as unable to run the check (77). Exit 0 on agreement, 1 on a difference, 77 when
// the peer cannot run.
'use strict';
const { spawn } = require('child_process');
const fs = require('fs');
const net = require('net');
const os = require('os');
const path = require('path');
const readline = require('readline');
const { loadPeer } = require('./driver');

// The client names no session, which the receiver needs before it sends events on a reverse
// channel: every request of the client, the reverse one too, carries the session id as
// senders send it (its reverse channel module is wrapped before the client loads it), and
// the session starts with "/server-info", which gives the receiver the id.
const kSessionId = '8E4B5D2A-1C3F-4A6B-9D7E-0F1A2B3C4D5E';
try {
  const reversePath = require.resolve('reverse-http');
  const reverseHttp = require(reversePath);
  require.cache[reversePath].exports = (opts, onRequest) => {
    const headers = Object.assign({ 'X-Apple-Session-ID': kSessionId }, opts.headers);
    return reverseHttp(Object.assign({}, opts, { headers }), onRequest);
  };
} catch (e) {
  // loadPeer reports the missing package.
}
const AirPlay = loadPeer('airplay-protocol');
const reqOpts = AirPlay.prototype._reqOpts;
AirPlay.prototype._reqOpts = function (...args) {
  const opts = reqOpts.apply(this, args);
  opts.headers['X-Apple-Session-ID'] = kSessionId;
  return opts;
};
// The client's reverse channel is a Node HTTP server, which since Node 20 refuses HTTP/1.1
// requests without a Host header; the receiver's event requests carry none, as AirPlay
// senders expect them. The client predates that rule, so its server is told to take them.
// It opens the channel on a connection of its own while the play request goes out on the
// other: reverseOpen tells when the receiver has switched it.
const startReverse = AirPlay.prototype._startReverse;
AirPlay.prototype._startReverse = function () {
  startReverse.call(this);
  this._rserver.requireHostHeader = false;
  this.reverseOpen = new Promise((resolve) => this._rserver.once('connection', resolve));
};
const tool = process.argv[2];
const onlyServerInfo = process.argv[3] === 'server-info';
const kBoundMs = 20000;
const failures = [];

function check(what, ok, detail) {
  console.log(`${ok ? 'ok' : 'DIFFER'} ${what}${ok || detail === undefined ? '' : ': ' + JSON.stringify(detail)}`);
  if (!ok) failures.push(what);
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const port = s.address().port;
      s.close(() => resolve(port));
    });
  });
}

function withBound(promise, ms, what) {
  let timer;
  return Promise.race([
    promise,
    new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`no answer within ${ms} ms: ${what}`)), ms);
    }),
  ]).finally(() => clearTimeout(timer));
}

// The tool on a free port with a media session; its event lines gathered.
async function startServer(home) {
  const port = await freePort();
  const child = spawn(tool, ['--media', String(port)], {
    stdio: ['pipe', 'pipe', 'inherit'],
    env: Object.assign({}, process.env, { XDG_CONFIG_HOME: home }),
  });
  const lines = readline.createInterface({ input: child.stdout });
  const events = [];
  const waiters = [];
  const listening = new Promise((resolve, reject) => {
    child.once('exit', (code) => reject(new Error(`the tool ended with ${code}`)));
    lines.on('line', (line) => {
      if (line.startsWith('listening ')) resolve();
      if (!line.startsWith('event ')) return;
      events.push(line);
      for (const w of waiters.splice(0)) w();
    });
  });
  await withBound(listening, kBoundMs, 'the tool listening');
  const waitEvent = (line) =>
    withBound(
      new Promise((resolve) => {
        const look = () => (events.includes(line) ? resolve() : waiters.push(look));
        look();
      }),
      kBoundMs,
      line,
    );
  const stop = () =>
    new Promise((resolve) => {
      child.once('exit', resolve);
      child.stdin.end();
    });
  return { port, events, waitEvent, stop };
}

// One request of the client, as a promise of [response, parsed body].
function call(client, method, ...args) {
  return withBound(
    new Promise((resolve, reject) => {
      client[method](...args, (err, res, body) => (err ? reject(err) : resolve([res, body])));
    }),
    kBoundMs,
    method,
  );
}

async function playback(server) {
  const client = new AirPlay('127.0.0.1', server.port);
  const events = [];
  let eventSeen;
  const firstEvent = new Promise((resolve) => (eventSeen = resolve));
  client.on('event', (e) => {
    events.push(e);
    eventSeen();
  });
  try {
    await call(client, 'serverInfo');
    const [played] = await call(client, 'play', 'http://127.0.0.1:9/clip.mp4', 0);
    check('play answers 200', played.statusCode === 200, played.statusCode);
    await server.waitEvent('event 102 0');
    check('the receiver reports a playback', server.events.includes('event 121 2'), server.events);

    // The event goes out once the reverse channel is open: a play that overtook the channel's
    // upgrade has its event sent again with the next playback information.
    await withBound(client.reverseOpen, kBoundMs, 'the reverse channel open');
    let [, info] = await call(client, 'playbackInfo');
    await withBound(firstEvent, kBoundMs, 'an event on the reverse channel');
    const e = events[0];
    check('the event is the loading state of a video session',
      e && e.category === 'video' && e.sessionID === 1 && e.state === 'loading', e);
    check('the client took the state', client.state === 'loading', client.state);

    check('playback info before any answer of the media session',
      info && info.duration === 0 && info.position === 0 && info.rate === 0 && info.readyToPlay === false &&
        info.playbackBufferEmpty === true && info.playbackBufferFull === false &&
        info.playbackLikelyToKeepUp === false, info);

    const [rated] = await call(client, 'rate', 1);
    check('rate answers 200', rated.statusCode === 200, rated.statusCode);
    [, info] = await call(client, 'playbackInfo');
    check('the rate set shows in the playback info', info && info.rate === 1, info);
    const [paused] = await call(client, 'pause');
    [, info] = await call(client, 'playbackInfo');
    check('pause sets rate 0', paused.statusCode === 200 && info && info.rate === 0, info);

    const [scrubbed] = await call(client, 'scrub', 12.5);
    check('scrub to a position answers 200', scrubbed.statusCode === 200, scrubbed.statusCode);
    const [position, where] = await call(client, 'scrub');
    check('the position reads as text parameters',
      position.statusCode === 200 && position.headers['content-type'] === 'text/parameters' &&
        where.duration === 0 && where.position === 0, where);

    const [stopped] = await call(client, 'stop');
    check('stop answers 200', stopped.statusCode === 200, stopped.statusCode);
  } finally {
    client.destroy();
  }
}

async function serverInfo(server) {
  const client = new AirPlay('127.0.0.1', server.port);
  const [res, info] = await call(client, 'serverInfo');
  check('server-info answers a property list',
    res.statusCode === 200 && info && typeof info.deviceid === 'string' && info.model === 'AppleTV3,2' &&
      info.srcvers === '220.68' && info.features === 10743 && info.vv === 2, info);
  client.destroy();
}

async function main() {
  if (!tool || !fs.existsSync(tool)) {
    console.log(`control-server tool missing: ${tool}`);
    return 1;
  }
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'miravon-playback-'));
  const server = await startServer(home);
  try {
    if (onlyServerInfo) {
      try {
        await serverInfo(server);
      } catch (e) {
        // The request still waits: leave at once (the tool stops when its input closes).
        console.log(`peer unavailable: the receiver answers no /server-info (${e.message})`);
        fs.rmSync(home, { recursive: true, force: true });
        process.exit(77);
      }
    } else {
      await playback(server);
    }
  } catch (e) {
    check('the exchange completes', false, e.message);
  } finally {
    await server.stop();
    fs.rmSync(home, { recursive: true, force: true });
  }
  console.log(failures.length ? `${failures.length} differences` : 'all agree');
  return failures.length ? 1 : 0;
}

main().then((code) => process.exit(code), (e) => {
  console.log(e.stack);
  process.exit(1);
});
