import { EventEmitter } from 'node:events';

/** A key's `KeyboardEvent.code` name, by its position on a US keyboard, or a mouse button. */
export type InputName =
  | 'KeyA' | 'KeyB' | 'KeyC' | 'KeyD' | 'KeyE' | 'KeyF' | 'KeyG' | 'KeyH' | 'KeyI' | 'KeyJ'
  | 'KeyK' | 'KeyL' | 'KeyM' | 'KeyN' | 'KeyO' | 'KeyP' | 'KeyQ' | 'KeyR' | 'KeyS' | 'KeyT'
  | 'KeyU' | 'KeyV' | 'KeyW' | 'KeyX' | 'KeyY' | 'KeyZ' | 'Digit0' | 'Digit1' | 'Digit2'
  | 'Digit3' | 'Digit4' | 'Digit5' | 'Digit6' | 'Digit7' | 'Digit8' | 'Digit9' | 'Space'
  | 'Backquote' | 'F6' | 'F7' | 'F8' | 'F9' | 'F10' | 'F11' | 'F12' | 'MouseMiddle' | 'MouseBack'
  | 'MouseForward';

/** What the helper reports while it listens. */
export type Edge = 'down' | 'up';

/**
 * Why the helper is not listening: 'permission' (status 77: the permission to listen is missing),
 * 'usage' (status 64: the command line, which means the input name, was refused), 'failed' (status
 * 1, another status, or a signal) or 'spawn' (the binary could not be found or started).
 */
export type HoldListenerErrorCode = 'permission' | 'usage' | 'failed' | 'spawn';

export class HoldListenerError extends Error {
  readonly name: 'HoldListenerError';
  readonly code: HoldListenerErrorCode;
  /** The helper's exit status, when it exited. */
  readonly status: number | null;
  /** The signal that ended the helper, when one did. */
  readonly signal: NodeJS.Signals | null;
}

export interface ListenOptions {
  /** The helper's binary; by default HOLD_LISTENER, else the platform package's. */
  path?: string;
  /** Closes the helper when aborted. */
  signal?: AbortSignal;
  /**
   * Linux: the id of the host's desktop entry (such as 'org.example.Talk'). The helper then runs
   * in a systemd user scope of that id, as if a desktop's launcher had started the host, so that
   * the desktop's shortcuts portal shows the host's name. Ignored elsewhere.
   */
  appId?: string;
}

export interface CaptureOptions {
  path?: string;
  /** Ends the capture: the promise rejects with the signal's reason. */
  signal?: AbortSignal;
}

export interface PermissionOptions {
  path?: string;
}

/**
 * The helper listening for one input. Events: 'ready' once it listens, 'down' and 'up' as the
 * input goes down and up, and 'exit' when the helper has ended, with the HoldListenerError of a
 * helper that ended by itself (null when it ended because it was closed). Iterating it gives
 * 'down' and 'up'.
 */
export class HoldListener extends EventEmitter implements AsyncIterable<Edge> {
  constructor(name: InputName | (string & {}), options?: ListenOptions);
  /**
   * Resolves when the helper listens; rejects with a HoldListenerError when it ends first, or
   * with an AbortError when it was closed first.
   */
  readonly ready: Promise<void>;
  /** The helper's process id, once started. */
  readonly pid: number | undefined;
  readonly exitCode: number | null;
  readonly signalCode: NodeJS.Signals | null;
  /**
   * Closes the helper's standard input: the helper writes its last 'up' if the input is held, and
   * ends. Resolves once it has exited; it gets SIGTERM if it has not 2 s later.
   */
  close(): Promise<void>;
  /**
   * 'down' and 'up' from now on, until the helper ends; throws the HoldListenerError of a helper
   * that ended by itself. Leaving the loop early closes the helper.
   */
  [Symbol.asyncIterator](): AsyncIterableIterator<Edge>;

  on(event: 'ready' | 'down' | 'up', listener: () => void): this;
  on(event: 'exit', listener: (error: HoldListenerError | null) => void): this;
  on(event: string | symbol, listener: (...args: any[]) => void): this;
  once(event: 'ready' | 'down' | 'up', listener: () => void): this;
  once(event: 'exit', listener: (error: HoldListenerError | null) => void): this;
  once(event: string | symbol, listener: (...args: any[]) => void): this;
  off(event: 'ready' | 'down' | 'up', listener: () => void): this;
  off(event: 'exit', listener: (error: HoldListenerError | null) => void): this;
  off(event: string | symbol, listener: (...args: any[]) => void): this;
  addListener(event: 'ready' | 'down' | 'up', listener: () => void): this;
  addListener(event: 'exit', listener: (error: HoldListenerError | null) => void): this;
  addListener(event: string | symbol, listener: (...args: any[]) => void): this;
  removeListener(event: 'ready' | 'down' | 'up', listener: () => void): this;
  removeListener(event: 'exit', listener: (error: HoldListenerError | null) => void): this;
  removeListener(event: string | symbol, listener: (...args: any[]) => void): this;
}

/** Starts the helper listening for the input `name`. */
export function listen(name: InputName | (string & {}), options?: ListenOptions): HoldListener;

/**
 * Lets the user choose the input: resolves to the name of the first key or button pressed without
 * a modifier, to store and pass to listen() later.
 */
export function capture(options?: CaptureOptions): Promise<InputName>;

/**
 * Asks for the permission to listen (on macOS the system's prompt, for the host application);
 * resolves to whether it is granted. On Linux and Windows it says whether the helper can listen.
 */
export function requestPermission(options?: PermissionOptions): Promise<boolean>;

/** The binary that listen() would start: `path`, else HOLD_LISTENER, else the platform package's. */
export function helperPath(path?: string): string;
