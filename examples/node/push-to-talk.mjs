#!/usr/bin/env node
// Push-to-talk in a Node host, with the hold-listener package: act for exactly as long as the
// chosen input is held.
//
//   npm install hold-listener      (from a release, or the tarballs that scripts/package makes)
//   node push-to-talk.mjs [HELPER [INPUT]]
//
// HELPER is the helper's path (default: $HOLD_LISTENER, else the package's own binary) and INPUT an
// input name (default: $HOLD_INPUT, else "Space"). The example stops the helper when its own
// standard input ends (Ctrl-D) or on Ctrl-C, and exits with the helper's status.
import { listen } from 'hold-listener';

const [path, input = process.env.HOLD_INPUT ?? 'Space'] = process.argv.slice(2);
const hold = listen(input, { path });

hold.on('ready', () => console.log(`ready: hold ${input} to talk`));
hold.on('down', () => console.log('talking…')); // open the microphone here
hold.on('up', () => console.log('muted')); // and close it here
hold.on('exit', (error) => {
  process.stdin.destroy();
  if (error === null) {
    console.log('stopped');
  } else if (error.code === 'permission') {
    console.log('not allowed to listen to input: grant Input Monitoring to this application, ' +
                'or run the helper with --request-permission');
  } else if (error.code === 'usage') {
    console.log(`the helper does not know the input name "${input}"`);
  } else {
    console.log(error.message);
  }
  process.exitCode = error === null ? 0 : error.status ?? 1;
});

process.stdin.on('end', () => hold.close()).resume();
process.on('SIGINT', () => hold.close());
process.on('SIGTERM', () => hold.close());
