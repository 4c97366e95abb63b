// The POSIX calls the program makes, over the Microsoft runtime and the console. The headers that
// declare them are in win32/, which only a Windows build puts on its include path.
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <fcntl.h>
#include <io.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>
#include <windows.h>

namespace {

// The handlers that sigaction set for SIGINT, SIGTERM and SIGHUP, in that order. Read on the
// system's thread for console events, hence volatile.
void (*volatile handlers[3])(int) = {SIG_DFL, SIG_DFL, SIG_DFL};
bool relaying = false;
HANDLE programThread = nullptr; // the thread that runs main
HANDLE relayThread = nullptr;   // copies standard input into a pipe that can tell of its data
volatile bool relayEnding = false;
constexpr DWORD relayEndMs = 1000;

int slotOf(int number) {
    switch (number) {
    case SIGINT:
        return 0;
    case SIGTERM:
        return 1;
    case SIGHUP:
        return 2;
    default:
        return -1;
    }
}

int signalOf(DWORD event) {
    switch (event) {
    case CTRL_C_EVENT:
        return SIGINT;
    case CTRL_BREAK_EVENT:
        return SIGTERM;
    default: // the console closed, the user logged off or the system shuts down
        return SIGHUP;
    }
}

// Runs on a thread that the system starts for the event. Returning FALSE hands the event on to
// the default handler, which ends the process.
BOOL WINAPI relayConsoleEvent(DWORD event) {
    int number = signalOf(event);
    void (*handler)(int) = handlers[slotOf(number)];
    if (handler == SIG_DFL)
        return FALSE;
    if (handler != SIG_IGN)
        handler(number);
    // As a signal interrupts a system call: a write waiting for room on a pipe that nobody reads
    // fails, so that the program can end.
    if (programThread != nullptr)
        CancelSynchronousIo(programThread);
    // After these the system ends the process as soon as the handler returns (at the latest after
    // five seconds): wait for the program's own thread to close in order and exit first.
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT)
        Sleep(INFINITE);
    return TRUE;
}

bool isOpen(int descriptor) {
    return _get_osfhandle(descriptor) >= 0;
}

DWORD WINAPI relayInput(void *argument) {
    auto **ends = static_cast<HANDLE *>(argument);
    HANDLE from = ends[0], to = ends[1];
    delete[] ends;
    char buffer[4096];
    DWORD count = 0, written = 0;
    while (!relayEnding && ReadFile(from, buffer, sizeof buffer, &count, nullptr) && count > 0) {
        if (!WriteFile(to, buffer, count, &written, nullptr))
            break;
    }
    CloseHandle(to); // the end of the input, for the program's read
    return 0;
}

// Wine serves the relay's read of a Unix pipe through its server's socket, and a process that
// exits while a thread is inside such a call has Wine's client say so on standard error. The
// relay is ended first: its read is cancelled, again until it ends (a read that had not begun
// yet misses a cancellation), for a bounded time.
void endRelay() {
    relayEnding = true;
    for (DWORD waited = 0; waited < relayEndMs; waited += 10) {
        CancelSynchronousIo(relayThread);
        if (WaitForSingleObject(relayThread, 10) == WAIT_OBJECT_0)
            break;
    }
}

// The run loop learns that standard input is readable from the pipe itself, without reading it.
// A pipe that cannot tell (Wine hands a Unix pipe through as one) is relayed, byte for byte, into
// one that can, and the program reads that.
void relayUnwatchableInput() {
    auto original = reinterpret_cast<HANDLE>(_get_osfhandle(0));
    DWORD available = 0;
    if (GetFileType(original) != FILE_TYPE_PIPE ||
        PeekNamedPipe(original, nullptr, 0, nullptr, &available, nullptr) ||
        GetLastError() == ERROR_BROKEN_PIPE)
        return;
    HANDLE read = nullptr, write = nullptr;
    if (!CreatePipe(&read, &write, nullptr, 0))
        return;
    HANDLE kept = nullptr; // descriptor 0 gets the new pipe; the relay keeps the original
    DuplicateHandle(GetCurrentProcess(), original, GetCurrentProcess(), &kept, 0, FALSE,
                    DUPLICATE_SAME_ACCESS);
    int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(read), _O_RDONLY | _O_BINARY);
    auto *ends = new HANDLE[2]{kept, write};
    HANDLE thread = kept != nullptr && descriptor >= 0
                        ? CreateThread(nullptr, 64 * 1024, relayInput, ends,
                                       STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr)
                        : nullptr;
    if (thread == nullptr) {
        delete[] ends;
        if (descriptor >= 0)
            _close(descriptor);
        else
            CloseHandle(read);
        CloseHandle(write);
        if (kept != nullptr)
            CloseHandle(kept);
        return;
    }
    relayThread = thread;
    atexit(endRelay);
    _dup2(descriptor, 0);
    _close(descriptor);
}

// A standard descriptor that the host left closed would be taken by the first one the process
// opens, as on other systems; NUL keeps the place, and reads as an end of file. Binary mode keeps
// the runtime from writing "\r\n" for "\n" and from taking Ctrl-Z as the end of the input.
bool prepareStandardDescriptors() {
    for (int descriptor = 0; descriptor <= 2; descriptor++) {
        if (!isOpen(descriptor)) {
            int nul = _open("NUL", _O_RDONLY | _O_BINARY | _O_NOINHERIT);
            if (nul >= 0 && nul != descriptor) {
                _dup2(nul, descriptor);
                _close(nul);
            }
        }
        _setmode(descriptor, _O_BINARY);
    }
    relayUnwatchableInput();
    DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &programThread, 0,
                    FALSE, DUPLICATE_SAME_ACCESS);
    return true;
}

// Before main, as the runtime set the descriptors up.
[[maybe_unused]] const bool standardDescriptorsPrepared = prepareStandardDescriptors();

} // namespace

extern "C" {

// The runtime's write, with the errors of a pipe told as POSIX tells them: a reader that is gone
// is EPIPE (the runtime has no number for Wine's way of saying so), and a write that a console
// event cut short is EINTR. The program's calls of write() link to this one.
int __cdecl write(int descriptor, const void *buffer, unsigned int count) {
    SetLastError(ERROR_SUCCESS);
    int written = _write(descriptor, buffer, count);
    if (written < 0) {
        switch (GetLastError()) {
        case ERROR_BROKEN_PIPE:
        case ERROR_NO_DATA:
        case ERROR_PIPE_NOT_CONNECTED:
            errno = EPIPE;
            break;
        case ERROR_OPERATION_ABORTED:
            errno = EINTR;
            break;
        default:
            break;
        }
    }
    return written;
}

int pipe(int ends[2]) {
    return _pipe(ends, 4096, _O_BINARY | _O_NOINHERIT);
}

int fcntl(int descriptor, int command, ...) {
    if (!isOpen(descriptor)) {
        errno = EBADF;
        return -1;
    }
    switch (command) {
    case F_GETFD:
    case F_GETFL:
    case F_SETFD:
    case F_SETFL:
        return 0;
    default:
        errno = EINVAL;
        return -1;
    }
}

int poll(struct pollfd *fds, nfds_t count, int) {
    int ready = 0;
    for (nfds_t i = 0; i < count; i++) {
        fds[i].revents = isOpen(fds[i].fd) ? fds[i].events : POLLNVAL;
        if (fds[i].revents != 0)
            ready++;
    }
    return ready;
}

int sigaction(int number, const struct sigaction *action, struct sigaction *previous) {
    int slot = slotOf(number);
    if (slot < 0) {
        errno = EINVAL;
        return -1;
    }
    if (previous != nullptr) {
        *previous = {};
        previous->sa_handler = handlers[slot];
    }
    if (action == nullptr)
        return 0;
    handlers[slot] = action->sa_handler;
    if (!relaying && action->sa_handler != SIG_DFL)
        relaying = SetConsoleCtrlHandler(relayConsoleEvent, TRUE) != 0;
    return 0;
}

int sigemptyset(sigset_t *set) {
    *set = 0;
    return 0;
}

int sigaddset(sigset_t *set, int number) {
    *set |= static_cast<sigset_t>(1) << number;
    return 0;
}

// Console events are never held back: there is nothing to unblock.
int sigprocmask(int, const sigset_t *, sigset_t *previous) {
    if (previous != nullptr)
        *previous = 0;
    return 0;
}

} // extern "C"
