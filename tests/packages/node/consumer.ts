// A host written against the declarations, as a TypeScript host's developer writes one: tsc
// --strict must accept it, and the lines marked below must be refused.
import {
  type Edge,
  HoldListener,
  HoldListenerError,
  type HoldListenerErrorCode,
  type InputName,
  capture,
  listen,
  requestPermission,
} from 'hold-listener';

async function pushToTalk(signal: AbortSignal): Promise<void> {
  if (!(await requestPermission())) return;
  const name: InputName = await capture({ signal });
  const hold: HoldListener = listen(name, { signal, appId: 'org.example.Talk' });
  hold.on('down', () => console.log('talking'));
  hold.on('exit', (error: HoldListenerError | null) => {
    if (error !== null) {
      const code: HoldListenerErrorCode = error.code;
      const status: number | null = error.status;
      const ended: NodeJS.Signals | null = error.signal;
      console.log(code, status, ended);
    }
  });
  try {
    await hold.ready;
  } catch (error) {
    if (error instanceof HoldListenerError && error.code === 'permission') return;
    throw error;
  }
  for await (const edge of hold) {
    const seen: Edge = edge;
    console.log(seen === 'down' ? 'talking' : 'muted');
  }
  await hold.close();
  const pid: number | undefined = hold.pid;
  console.log(pid, hold.exitCode);
}

// A name that is not an input's still compiles (names may come from settings).
listen('F9' as string).close();

// @ts-expect-error: an edge is 'down' or 'up'
const wrong: Edge = 'ready';
// @ts-expect-error: the options have no such field
listen('F9', { timeout: 5 });

void pushToTalk(new AbortController().signal);
void wrong;
