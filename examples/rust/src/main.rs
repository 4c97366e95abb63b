//! Push-to-talk in a Rust host: start hold-listener as a child process, read its lines, and act
//! for exactly as long as the chosen input is held.
//!
//!     cargo run --release -- [HELPER [INPUT]]
//!
//! HELPER is the helper's path (default: $HOLD_LISTENER, else "hold-listener" from the PATH) and
//! INPUT an input name (default: $HOLD_INPUT, else "Space"). The example stops the helper when its
//! own standard input ends (Ctrl-D) or on Ctrl-C, and exits with the helper's status.
use std::env;
use std::io::{self, BufRead, BufReader};
use std::os::unix::io::IntoRawFd;
use std::os::unix::process::{CommandExt, ExitStatusExt};
use std::process::{self, Command, Stdio};
use std::sync::atomic::{AtomicI32, Ordering};
use std::thread;

// The three C library calls the standard library does not wrap; it links the C library already.
extern "C" {
    fn setsid() -> i32;
    fn signal(signum: i32, handler: extern "C" fn(i32)) -> usize;
    fn close(fd: i32) -> i32;
}
const SIGINT: i32 = 2;
const SIGTERM: i32 = 15;

// Our end of the helper's standard input, or -1 once closed: taken by whichever comes first, the
// end of our own input or a signal, so that it is closed once.
static HELPER_INPUT: AtomicI32 = AtomicI32::new(-1);

fn stop_helper() {
    let fd = HELPER_INPUT.swap(-1, Ordering::SeqCst);
    if fd >= 0 {
        unsafe { close(fd) };
    }
}

extern "C" fn on_signal(_: i32) {
    stop_helper(); // an atomic swap and close(2): both safe in a signal handler
}

fn main() {
    let mut arguments = env::args().skip(1);
    let helper_path = arguments
        .next()
        .or_else(|| env::var("HOLD_LISTENER").ok())
        .unwrap_or_else(|| "hold-listener".into());
    let name = arguments
        .next()
        .or_else(|| env::var("HOLD_INPUT").ok())
        .unwrap_or_else(|| "Space".into());

    // The helper runs for as long as we keep its standard input open, so it cannot outlive us. Its
    // own session keeps a Ctrl-C in the terminal for us: we then close that pipe, and the helper
    // ends cleanly, with "up" first if the input is held.
    let mut command = Command::new(&helper_path);
    command
        .args(["--listen", &name])
        .stdin(Stdio::piped())
        .stdout(Stdio::piped())
        .stderr(Stdio::null());
    unsafe {
        command.pre_exec(|| {
            setsid();
            Ok(())
        });
    }
    let mut helper = match command.spawn() {
        Ok(helper) => helper,
        Err(error) => {
            println!("could not start {}: {}", helper_path, error);
            process::exit(1);
        }
    };

    HELPER_INPUT.store(helper.stdin.take().unwrap().into_raw_fd(), Ordering::SeqCst);
    unsafe {
        signal(SIGINT, on_signal);
        signal(SIGTERM, on_signal);
    }
    thread::spawn(|| {
        let _ = io::copy(&mut io::stdin().lock(), &mut io::sink());
        stop_helper();
    });

    for line in BufReader::new(helper.stdout.take().unwrap()).lines() {
        match line.as_deref() {
            Ok("ready") => println!("ready: hold {} to talk", name),
            Ok("down") => println!("talking…"), // open the microphone here
            Ok("up") => println!("muted"),      // and close it here
            Ok(_) => {} // "permission" comes with exit status 77, handled below
            Err(_) => break,
        }
    }

    let status = helper.wait().expect("the helper was started by us");
    stop_helper();
    match status.code() {
        Some(0) => println!("stopped"),
        Some(77) => println!(
            "not allowed to listen to input: grant Input Monitoring to this application, \
             or run the helper with --request-permission"
        ),
        Some(64) => println!("the helper does not know the input name \"{}\"", name),
        Some(code) => println!("the helper failed with status {}", code),
        None => {
            println!(
                "the helper was ended by signal {}",
                status.signal().unwrap_or(0)
            );
            process::exit(1);
        }
    }
    process::exit(status.code().unwrap_or(1));
}
