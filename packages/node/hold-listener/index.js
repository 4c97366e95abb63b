// hold-listener for Node and Electron's main process: starts the helper as a child process, reads
// its lines, and turns them into events, promises and an async iterable. The helper's binary comes
// from the platform's package (hold-listener-linux-x64, hold-listener-win32-x64), `path`, or
// HOLD_LISTENER.
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { EventEmitter } from 'node:events';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';

const exitCodes = { 64: 'usage', 77: 'permission' };
// A helper that has not ended this long after its input was closed is still setting up (reaching
// a display or a portal): it gets SIGTERM.
const closeGraceMs = 2000;

export class HoldListenerError extends Error {
  constructor(code, message, { status = null, signal = null, cause } = {}) {
    super(message, cause === undefined ? undefined : { cause });
    this.name = 'HoldListenerError';
    this.code = code;
    this.status = status;
    this.signal = signal;
  }
}

function abortError(reason) {
  return reason ?? new DOMException('closed before the helper was ready', 'AbortError');
}

// Inside Electron's app.asar the package's files can be read but not run: electron-builder and
// Electron Forge keep the binary beside it, in app.asar.unpacked.
function outsideAsar(path) {
  return path.replace(/([\\/])app\.asar([\\/])/, '$1app.asar.unpacked$2');
}

/**
 * The helper's binary: `path`, else HOLD_LISTENER, else the binary of the platform's package.
 * Throws a HoldListenerError (code 'spawn') that says how to get one when there is none.
 */
export function helperPath(path) {
  if (path) return path;
  if (process.env.HOLD_LISTENER) return process.env.HOLD_LISTENER;
  const platform = `${process.platform}-${process.arch}`;
  const binary = process.platform === 'win32' ? 'hold-listener.exe' : 'hold-listener';
  try {
    const manifest = createRequire(import.meta.url).resolve(`hold-listener-${platform}/package.json`);
    return outsideAsar(join(dirname(manifest), 'bin', binary));
  } catch {
    throw new HoldListenerError(
      'spawn',
      `hold-listener has no binary for ${platform}: the package hold-listener-${platform} does not ` +
        'exist or is not installed. Build the helper from its source (cmake --preset default && ' +
        'cmake --build --preset default makes build/hold-listener) and pass its path as `path`, ' +
        'or set HOLD_LISTENER to it.',
    );
  }
}

function systemdEscape(appId) {
  if (!/^[A-Za-z0-9._-]+$/.test(appId)) {
    throw new TypeError(`appId must be a desktop entry's id (letters, digits, ".", "_", "-"): ${appId}`);
  }
  return appId.replaceAll('-', '\\x2d');
}

function failure(status, signal, what) {
  const code = exitCodes[status] ?? 'failed';
  const message =
    code === 'permission'
      ? 'not allowed to listen to input (status 77): see the permission section of the README'
      : code === 'usage'
        ? `the helper refused the command line ${what} (status 64): an unknown input name?`
        : signal !== null
          ? `the helper was ended by ${signal}`
          : `the helper failed with status ${status}`;
  return new HoldListenerError(code, message, { status, signal });
}

/**
 * One run of the helper with the given arguments. Emits 'ready', 'down', 'up', 'assign' (with the
 * name) and 'exit' (with a HoldListenerError, or null when it ended as asked or with status 0).
 */
class Helper extends EventEmitter {
  #arguments;
  #path;
  #appId;
  #child = null;
  #closing = false;
  #ended = false;
  #readyState = 'starting';
  #closed;
  #resolveReady;
  #rejectReady;
  #signal;
  #termTimer;
  #endError = null;
  #onAbort = () => this.close();

  constructor(args, { path, signal, appId } = {}) {
    super();
    this.#arguments = args;
    this.#appId = appId;
    this.ready = new Promise((resolve, reject) => {
      this.#resolveReady = resolve;
      this.#rejectReady = reject;
    });
    // A host that only listens to the events has not asked for the promise: no unhandled rejection.
    this.ready.catch(() => {});
    this.#closed = new Promise((resolve) => this.once('exit', () => resolve()));
    this.exitCode = null;
    this.signalCode = null;
    this.#signal = signal;
    if (signal?.aborted) {
      this.#closing = true;
      queueMicrotask(() => this.#end(abortError(signal.reason)));
      return;
    }
    signal?.addEventListener('abort', this.#onAbort, { once: true });
    try {
      this.#path = helperPath(path);
    } catch (error) {
      queueMicrotask(() => this.#end(error));
      return;
    }
    this.#start(appId !== undefined && appId !== null && process.platform === 'linux');
  }

  /** The helper's process id, once it has been started. */
  get pid() {
    return this.#child?.pid;
  }

  #start(inScope) {
    let command = this.#path;
    let args = this.#arguments;
    if (inScope) {
      // The way a desktop's launcher starts an app: systemd-run makes the scope, then becomes the
      // helper (same process, pipes and signals; its status is the helper's).
      const unit = `app-${systemdEscape(this.#appId)}-${randomBytes(4).toString('hex')}.scope`;
      command = 'systemd-run';
      args = ['--user', '--scope', '--quiet', `--unit=${unit}`, '--', this.#path, ...args];
    }
    const child = spawn(command, args, {
      // The helper never writes to standard error: anything there is systemd-run's.
      stdio: ['pipe', 'pipe', inScope ? 'pipe' : 'ignore'],
      // A session of its own, so that a Ctrl-C in the terminal reaches only the host, which then
      // closes the helper; on Windows no console window of its own.
      detached: process.platform !== 'win32',
      windowsHide: true,
    });
    this.#child = child;
    let complaint = '';
    child.stderr?.on('data', (data) => (complaint += data));
    child.stdin.on('error', () => {}); // a helper that ended before its input was closed
    if (this.#closing) child.stdin.end();
    let spawnError = null;
    child.on('error', (error) => (spawnError ??= error));
    createInterface({ input: child.stdout }).on('line', (line) => this.#read(line));
    child.on('close', (status, signal) => {
      if (this.#child !== child) return;
      if (inScope && this.#readyState === 'starting' && !this.#closing &&
          (spawnError?.code === 'ENOENT' || (status === 1 && complaint !== ''))) {
        // No systemd-run, or no user service manager to make the scope: the helper itself.
        this.#start(false);
        return;
      }
      this.exitCode = status;
      this.signalCode = signal;
      if (spawnError !== null) {
        this.#end(new HoldListenerError('spawn', `could not start ${command}: ${spawnError.message}`,
                                        { cause: spawnError }));
      } else if (this.#closing) {
        this.#end(null);
      } else if (status === 0) {
        this.#end(null);
      } else {
        this.#end(failure(status, signal, this.#arguments.join(' ')));
      }
    });
  }

  #read(line) {
    if (line === 'ready') {
      this.#readyState = 'ready';
      this.#resolveReady();
      this.emit('ready');
    } else if (line === 'down' || line === 'up') {
      this.emit(line);
    } else if (line.startsWith('assign ')) {
      this.emit('assign', line.slice('assign '.length));
    }
  }

  #end(error) {
    if (this.#ended) return;
    this.#ended = true;
    this.#endError = error;
    this.#signal?.removeEventListener('abort', this.#onAbort);
    clearTimeout(this.#termTimer);
    if (this.#readyState !== 'ready') {
      this.#readyState = 'ended';
      this.#rejectReady(
        error ?? (this.#closing ? abortError(this.#signal?.reason) : failure(this.exitCode, this.signalCode, '')),
      );
    }
    this.emit('exit', error);
  }

  /**
   * The edges from now on; the iteration ends after the helper has ended, and throws the
   * HoldListenerError of a helper that ended by itself.
   */
  [Symbol.asyncIterator]() {
    const queue = [];
    let wake = null;
    let done = false;
    let failure = null;
    const push = (edge) => () => {
      queue.push(edge);
      wake?.();
    };
    const onDown = push('down');
    const onUp = push('up');
    const onExit = (error) => {
      done = true;
      failure = error;
      wake?.();
    };
    const stop = () => {
      this.off('down', onDown).off('up', onUp).off('exit', onExit);
    };
    this.on('down', onDown).on('up', onUp).on('exit', onExit);
    if (this.#ended) onExit(this.#endError);
    return {
      next: async () => {
        for (;;) {
          if (queue.length > 0) return { value: queue.shift(), done: false };
          if (done) {
            stop();
            if (failure !== null) {
              const error = failure;
              failure = null;
              throw error;
            }
            return { value: undefined, done: true };
          }
          await new Promise((resolve) => (wake = resolve));
          wake = null;
        }
      },
      // Leaving the loop early closes the helper, as it closes a stream.
      return: async () => {
        stop();
        await this.close();
        return { value: undefined, done: true };
      },
      [Symbol.asyncIterator]() {
        return this;
      },
    };
  }

  /**
   * Closes the helper's standard input: it writes its last "up" if the input is held, and ends.
   * Resolves once it has exited; one that has not 2 s later gets SIGTERM.
   */
  close() {
    if (!this.#closing) {
      this.#closing = true;
      if (this.#child !== null && !this.#ended) {
        this.#child.stdin.end();
        const child = this.#child;
        this.#termTimer = setTimeout(() => child.kill('SIGTERM'), closeGraceMs);
      }
    }
    return this.#closed;
  }
}

/**
 * The helper listening for one input (a key's `KeyboardEvent.code` name such as 'F9', or
 * 'MouseMiddle', 'MouseBack', 'MouseForward'). An EventEmitter of 'ready', 'down', 'up' and 'exit',
 * and an async iterable of 'down' and 'up'.
 */
export class HoldListener extends Helper {
  constructor(name, options = {}) {
    super(['--listen', name], options);
  }
}

/** Starts the helper listening for the input `name`. */
export function listen(name, options = {}) {
  return new HoldListener(name, options);
}

/**
 * Lets the user choose the input: resolves to the name of the first key or button pressed
 * without a modifier.
 */
export function capture({ path, signal } = {}) {
  const helper = new Helper(['--capture'], { path, signal });
  return new Promise((resolve, reject) => {
    let assigned = null;
    helper.once('assign', (name) => {
      assigned = name;
      helper.close();
    });
    helper.once('exit', (error) => {
      if (assigned !== null) resolve(assigned);
      else reject(error ?? abortError(signal?.reason));
    });
  });
}

/**
 * Asks for the permission to listen (macOS shows its prompt); true when it is granted. Elsewhere
 * it says whether the helper can listen at all.
 */
export function requestPermission({ path } = {}) {
  return new Promise((resolve, reject) => {
    let command;
    try {
      command = helperPath(path);
    } catch (error) {
      reject(error);
      return;
    }
    const child = spawn(command, ['--request-permission'], { stdio: 'ignore', windowsHide: true });
    child.on('error', (error) =>
      reject(new HoldListenerError('spawn', `could not start ${command}: ${error.message}`, { cause: error })));
    child.on('exit', (status, signal) => {
      if (status === 0) resolve(true);
      else if (status === 77) resolve(false);
      else if (status !== null || signal !== null) reject(failure(status, signal, '--request-permission'));
    });
  });
}
