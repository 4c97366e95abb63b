// The npm package as a host gets it: installed from its tarballs into this scratch project, run
// against the real helper on the private X server of tests/packages/run (DISPLAY, XAUTHORITY),
// with real key presses through XTest (xdotool). HOLD_STRANGER_XAUTHORITY holds a cookie that the
// server refuses.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { once } from 'node:events';
import { createServer } from 'node:net';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { HoldListenerError, capture, helperPath, listen, requestPermission } from 'hold-listener';

const lineTimeoutMs = 10000;

function xdotool(...args) {
  const result = spawnSync('xdotool', args);
  assert.equal(result.status, 0, `xdotool ${args.join(' ')}: ${result.stderr}`);
}

// The next value of an async iterator, or a failure when none comes in time.
async function next(iterator) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error('no edge in time')), lineTimeoutMs);
  });
  try {
    return await Promise.race([iterator.next(), timeout]);
  } finally {
    clearTimeout(timer);
  }
}

function withEnvironment(name, value, action) {
  const saved = process.env[name];
  process.env[name] = value;
  try {
    return action();
  } finally {
    if (saved === undefined) delete process.env[name];
    else process.env[name] = saved;
  }
}

// Running, and not a zombie that nobody has reaped yet.
function alive(pid) {
  try {
    return !/^\d+ \(.*\) Z/.test(readFileSync(`/proc/${pid}/stat`, 'utf8'));
  } catch {
    return false;
  }
}

async function waitGone(pid) {
  for (let waited = 0; alive(pid); waited += 50) {
    assert.ok(waited < lineTimeoutMs, `process ${pid} is still running`);
    await sleep(50);
  }
}

test('the binary comes from the platform package', () => {
  assert.match(helperPath(), /node_modules\/hold-listener-linux-x64\/bin\/hold-listener$/);
  assert.equal(helperPath('/elsewhere/hold-listener'), '/elsewhere/hold-listener');
  assert.equal(withEnvironment('HOLD_LISTENER', '/from/env', () => helperPath()), '/from/env');
});

test('ready, down and up as the key is held, and a last up when closed while held', async () => {
  const hold = listen('F9');
  const events = [];
  for (const name of ['ready', 'down', 'up']) hold.on(name, () => events.push(name));
  const edges = hold[Symbol.asyncIterator]();
  await hold.ready;
  xdotool('keydown', 'F9');
  assert.deepEqual(await next(edges), { value: 'down', done: false });
  xdotool('keyup', 'F9');
  assert.deepEqual(await next(edges), { value: 'up', done: false });
  xdotool('keydown', 'F9');
  assert.deepEqual(await next(edges), { value: 'down', done: false });
  const exited = once(hold, 'exit');
  await hold.close();
  assert.deepEqual(await next(edges), { value: 'up', done: false });
  assert.deepEqual(await next(edges), { value: undefined, done: true });
  assert.deepEqual(await exited, [null]);
  assert.equal(hold.exitCode, 0);
  assert.deepEqual(events, ['ready', 'down', 'up', 'down', 'up']);
  assert.ok(!alive(hold.pid));
  xdotool('keyup', 'F9');
});

test('for await over the edges, until closed', async () => {
  const hold = listen('KeyA');
  await hold.ready;
  const seen = [];
  hold.once('down', () => {
    xdotool('keyup', 'a');
  });
  hold.once('up', () => hold.close());
  xdotool('keydown', 'a');
  for await (const edge of hold) seen.push(edge);
  assert.deepEqual(seen, ['down', 'up']);
});

// A cookie the server refuses is this platform's missing permission; an unknown name is a usage
// error; a binary that is not there cannot be started.
const refusals = [
  { name: 'permission (77)', input: 'F9', cookie: 'stranger', code: 'permission', status: 77 },
  { name: 'usage (64)', input: 'CapsLock', code: 'usage', status: 64 },
  { name: 'spawn', input: 'F9', path: '/nonexistent/hold-listener', code: 'spawn', status: null },
];
for (const refusal of refusals) {
  test(`ready rejects: ${refusal.name}`, async () => {
    const authority =
      refusal.cookie === 'stranger' ? process.env.HOLD_STRANGER_XAUTHORITY : process.env.XAUTHORITY;
    const hold = withEnvironment('XAUTHORITY', authority, () =>
      listen(refusal.input, { path: refusal.path }),
    );
    const exited = once(hold, 'exit');
    const edges = hold[Symbol.asyncIterator]();
    await assert.rejects(hold.ready, (error) => {
      assert.ok(error instanceof HoldListenerError);
      assert.equal(error.code, refusal.code);
      assert.equal(error.status, refusal.status);
      return true;
    });
    const [error] = await exited;
    assert.equal(error.code, refusal.code);
    await assert.rejects(next(edges), (thrown) => thrown === error);
  });
}

test('a helper that ends by itself ends the iteration with its error', async () => {
  const hold = listen('F9');
  await hold.ready;
  const edges = hold[Symbol.asyncIterator]();
  process.kill(hold.pid, 'SIGKILL');
  await assert.rejects(next(edges), (error) => {
    assert.equal(error.code, 'failed');
    assert.equal(error.signal, 'SIGKILL');
    assert.equal(error.status, null);
    return true;
  });
});

test('an AbortSignal closes the helper, with its last up', async () => {
  const controller = new AbortController();
  const hold = listen('F9', { signal: controller.signal });
  const edges = hold[Symbol.asyncIterator]();
  await hold.ready;
  xdotool('keydown', 'F9');
  assert.deepEqual(await next(edges), { value: 'down', done: false });
  controller.abort();
  assert.deepEqual(await next(edges), { value: 'up', done: false });
  assert.deepEqual(await next(edges), { value: undefined, done: true });
  assert.equal(hold.exitCode, 0);
  xdotool('keyup', 'F9');

  // Aborted already: nothing is started, and ready rejects with the signal's reason.
  const aborted = listen('F9', { signal: AbortSignal.abort() });
  await assert.rejects(aborted.ready, { name: 'AbortError' });
  assert.equal(aborted.pid, undefined);
});

test('leaving a for await loop early closes the helper', async () => {
  const hold = listen('F9');
  await hold.ready;
  xdotool('keydown', 'F9');
  for await (const edge of hold) {
    assert.equal(edge, 'down');
    break;
  }
  assert.ok(!alive(hold.pid));
  assert.equal(hold.exitCode, 0);
  xdotool('keyup', 'F9');
});

// A server that accepts and never answers holds the helper in its set-up, where it does not yet
// watch its input: close() ends it with SIGTERM after its grace, long before the helper's own 5 s.
test('a helper still setting up gets SIGTERM 2 s after close()', async () => {
  const server = createServer(() => {});
  let display = 50;
  for (;; ++display) {
    server.listen(6000 + display, '127.0.0.1');
    const [outcome] = await Promise.race([once(server, 'listening'), once(server, 'error')]);
    if (outcome === undefined) break;
  }
  try {
    const hold = withEnvironment('DISPLAY', `127.0.0.1:${display}`, () => listen('F9'));
    await once(server, 'connection');
    const started = Date.now();
    await hold.close();
    assert.equal(hold.signalCode, 'SIGTERM');
    assert.ok(Date.now() - started < 4500, 'the helper ran to its own deadline');
    await assert.rejects(hold.ready, { name: 'AbortError' });
  } finally {
    server.close();
  }
});

test('capture resolves to the name of the input pressed', async () => {
  const assigned = capture();
  // A press before the helper is ready is not seen: pressed until one is.
  let settled = false;
  assigned.finally(() => (settled = true)).catch(() => {});
  while (!settled) {
    xdotool('key', 'F8');
    await sleep(200);
  }
  assert.equal(await assigned, 'F8');

  const controller = new AbortController();
  const pending = capture({ signal: controller.signal });
  await sleep(500);
  controller.abort();
  await assert.rejects(pending, { name: 'AbortError' });
});

test('requestPermission says whether the helper may listen', async () => {
  assert.equal(await requestPermission(), true);
  const stranger = process.env.HOLD_STRANGER_XAUTHORITY;
  assert.equal(await withEnvironment('XAUTHORITY', stranger, () => requestPermission()), false);
  await assert.rejects(requestPermission({ path: '/nonexistent/hold-listener' }), { code: 'spawn' });
});

test('appId: the helper in a scope of that id, or by itself without a user service manager', async () => {
  const hold = listen('F9', { appId: 'org.example.Talk' });
  await hold.ready;
  const cgroup = readFileSync(`/proc/${hold.pid}/cgroup`, 'utf8');
  if (process.env.HOLD_EXPECT_SCOPE === '1') {
    assert.match(cgroup, /\/app-org\.example\.Talk-[0-9a-f]{8}\.scope$/m);
  } else {
    assert.doesNotMatch(cgroup, /app-org\.example\.Talk/);
  }
  const edges = hold[Symbol.asyncIterator]();
  xdotool('keydown', 'F9');
  assert.deepEqual(await next(edges), { value: 'down', done: false });
  await hold.close();
  assert.deepEqual(await next(edges), { value: 'up', done: false });
  assert.equal(hold.exitCode, 0);
  xdotool('keyup', 'F9');
  assert.throws(() => listen('F9', { appId: 'not an id' }), TypeError);
});

// The host is killed outright: its end of the helper's input closes, and the helper ends.
test("the host's end ends the helper", async () => {
  const host = spawn(
    process.execPath,
    [
      '--input-type=module',
      '-e',
      "import { listen } from 'hold-listener'; const hold = listen('F9'); await hold.ready; " +
        'console.log(hold.pid); setInterval(() => {}, 1000);',
    ],
    { stdio: ['ignore', 'pipe', 'inherit'] },
  );
  const [data] = await once(host.stdout, 'data');
  const pid = Number(String(data).trim());
  assert.ok(alive(pid));
  host.kill('SIGKILL');
  await waitGone(pid);
});
