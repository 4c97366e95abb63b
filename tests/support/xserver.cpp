/*
 * Starts and controls a private Xvfb child process for tests and injects keys and buttons into it
 * through XTest. startXServer picks a display from the process ID, and launch forks Xvfb, treats
 * the display number it writes on the -displayfd pipe as the sign that it is ready, then points
 * DISPLAY at it. The file-level serverPid, serverDisplay and serverPaused track that child, and
 * stop, kill, pause and resume check and update them. Input goes through one xcb connection,
 * injector, made on first use, dropped whenever the server is stopped or killed, and made again on
 * next use.
 */
#include "xserver.h"
#include "process.h"

#include "process.h"

#include "compat/keymap.h"

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int startTimeoutMs = 20000; // a loaded machine may take its time to start a server
constexpr int stopTimeoutMs = 10000;
constexpr int displayAttempts = 20;

pid_t serverPid = -1;
int serverDisplay = -1;
bool serverPaused = false;
std::vector<std::string> serverArguments; // added to Xvfb's, for every start until changed
// Made by inputConnection on first use and dropped with the server, so it is not used after the
// server it was connected to has gone.
xcb_connection_t *injector = nullptr;

void dropInjector() {
    if (injector != nullptr)
        xcb_disconnect(injector);
    injector = nullptr;
}

std::string readAll(int fd) {
    std::string text;
    char buffer[4096];
    // The log descriptor was shared with the child, whose writes left the offset at the end, so
    // reading starts over from 0.
    lseek(fd, 0, SEEK_SET);
    ssize_t count;
    while ((count = read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(count));
    return text;
}

// Waits for the child to exit, up to the time; true when it did.
bool reap(pid_t pid, int timeoutMs, int *status) {
    // Checks every 10 ms, so 10000 ms allows 1001 checks; ECHILD means the child was already
    // reaped, which counts as exited.
    for (int waited = 0; waited <= timeoutMs; waited += 10) {
        pid_t done = waitpid(pid, status, WNOHANG);
        if (done == pid || (done < 0 && errno == ECHILD))
            return true;
        usleep(10000);
    }
    return false;
}

// One attempt at starting Xvfb on this display. It writes the display number to the descriptor
// of -displayfd once it accepts connections, which is the signal that it is ready.
bool launch(const std::string &xvfb, int display, std::string *problem) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
        *problem = std::string("pipe: ") + strerror(errno);
        return false;
    }
    char logName[] = "/tmp/hold-xvfb-XXXXXX";
    // Unlinked at once, so the file is removed when the last descriptor closes, yet the parent can
    // still read it through log.
    int log = mkostemp(logName, O_CLOEXEC);
    if (log >= 0)
        unlink(logName);
    std::string name = ":" + std::to_string(display);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        // The server goes with this process, even when a test crashes.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The parent may have died before prctl took effect, in which case the signal would never
        // come.
        if (getppid() != parent)
            _exit(127);
        int quiet = open("/dev/null", O_RDWR);
        dup2(quiet, STDIN_FILENO);
        dup2(log >= 0 ? log : quiet, STDOUT_FILENO);
        dup2(log >= 0 ? log : quiet, STDERR_FILENO);
        // dup2 of a descriptor onto itself changes nothing, so when the pipe is already 3 its
        // close-on-exec flag is cleared by hand; otherwise the copy that dup2 makes does not carry
        // the flag.
        if (ready[1] == 3)
            fcntl(3, F_SETFD, 0);
        else
            dup2(ready[1], 3);
        std::vector<std::string> arguments = {"Xvfb",      name,  "-displayfd", "3", "-noreset",
                                              "-nolisten", "tcp", "-screen",    "0", "640x480x24"};
        arguments.insert(arguments.end(), serverArguments.begin(), serverArguments.end());
        std::vector<char *> argv;
        for (std::string &argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        execv(xvfb.c_str(), argv.data());
        _exit(127);
    }
    // The parent closes its write end so that the read below sees end of file if Xvfb exits
    // without writing.
    close(ready[1]);
    if (pid < 0) {
        *problem = std::string("fork: ") + strerror(errno);
        close(ready[0]);
        if (log >= 0)
            close(log);
        return false;
    }
    std::string answer;
    pollfd readable{ready[0], POLLIN, 0};
    // Each wait lasts up to startTimeoutMs and ends on a newline, end of file or timeout.
    while (answer.find('\n') == std::string::npos && poll(&readable, 1, startTimeoutMs) > 0) {
        char buffer[32];
        ssize_t count = read(ready[0], buffer, sizeof buffer);
        if (count <= 0)
            break;
        answer.append(buffer, static_cast<size_t>(count));
    }
    close(ready[0]);
    if (answer.find('\n') != std::string::npos) {
        if (log >= 0)
            close(log);
        serverPid = pid;
        serverDisplay = display;
        serverPaused = false;
        setenv("DISPLAY", name.c_str(), 1);
        // Under Wayland the session tap would read the event devices instead.
        unsetenv("WAYLAND_DISPLAY");
        return true;
    }
    // Any failure to answer, a timeout included, kills and reaps the child so that no server is
    // left half started.
    kill(pid, SIGKILL);
    int status = 0;
    reap(pid, stopTimeoutMs, &status);
    *problem = "Xvfb on :" + std::to_string(display) + " did not start";
    if (WIFEXITED(status))
        *problem += " (exit status " + std::to_string(WEXITSTATUS(status)) + ")";
    if (log >= 0) {
        *problem += "; it said:\n" + readAll(log);
        close(log);
    }
    return false;
}

::testing::AssertionResult startOn(int first, int attempts) {
    std::string xvfb = findProgram("Xvfb");
    if (xvfb.empty()) {
        return ::testing::AssertionFailure()
               << "Xvfb is not installed, and these tests need a private X server "
                  "(scripts/install-deps installs the xvfb package)";
    }
    std::string problem;
    // Attempts use consecutive display numbers from first; only the last attempt's problem is
    // reported.
    for (int attempt = 0; attempt < attempts; ++attempt) {
        if (launch(xvfb, first + attempt, &problem))
            return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << problem;
}

xcb_connection_t *inputConnection() {
    // A broken connection, e.g. after the server was killed and restarted, is dropped and a new
    // one is made.
    if (injector != nullptr && xcb_connection_has_error(injector))
        dropInjector();
    if (injector == nullptr) {
        injector = xcb_connect(nullptr, nullptr);
        // xcb_connect returns a connection object even on failure, and it must still be freed, so
        // the error is tested with xcb_connection_has_error.
        if (xcb_connection_has_error(injector)) {
            dropInjector();
            ADD_FAILURE() << "cannot connect to the X server on DISPLAY="
                          << (getenv("DISPLAY") != nullptr ? getenv("DISPLAY") : "(unset)");
        }
    }
    return injector;
}

// xcb_request_check makes a round trip, so the server has processed the input when it returns.
void fakeInput(uint8_t type, int detail) {
    // The XTest detail is one byte, so only 0 to 255 can be sent.
    if (detail < 0 || detail > 255) {
        ADD_FAILURE() << "no X keycode or button " << detail;
        return;
    }
    xcb_connection_t *xcb = inputConnection();
    if (xcb == nullptr)
        return;
    auto cookie = xcb_test_fake_input_checked(xcb, type, static_cast<uint8_t>(detail),
                                              XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_generic_error_t *error = xcb_request_check(xcb, cookie);
    if (error != nullptr) {
        ADD_FAILURE() << "XTest refused input type " << int(type) << " detail " << detail
                      << " with error " << int(error->error_code);
        free(error);
    }
}

int keycodeForMac(uint16_t virtualKey) {
    int inputCode = compatInputKeyCode(virtualKey);
    if (inputCode < 0) {
        ADD_FAILURE() << "no key has virtual key code " << virtualKey;
        return -1;
    }
    // X keycodes are the input codes plus 8, e.g. input code 30 becomes keycode 38.
    return inputCode + 8;
}

} // namespace

::testing::AssertionResult startXServer(const std::vector<std::string> &extraArguments) {
    if (serverPid > 0)
        stopXServer();
    serverArguments = extraArguments;
    // A display number of this process's own, away from the low numbers that desktops and other
    // test binaries take, so that a killed server's display stays free for its successor.
    return startOn(100 + static_cast<int>(getpid() % 4000) * 2, displayAttempts);
}

::testing::AssertionResult restartXServer() {
    if (serverDisplay < 0)
        return ::testing::AssertionFailure() << "no server was started before";
    if (serverPid > 0)
        stopXServer();
    // One attempt on the last display, keeping the serverArguments of the last startXServer.
    return startOn(serverDisplay, 1);
}

void stopXServer() {
    dropInjector();
    if (serverPid <= 0)
        return;
    kill(serverPid, SIGCONT); // a stopped server cannot act on SIGTERM
    kill(serverPid, SIGTERM);
    serverPaused = false;
    int status = 0;
    // Falls back to SIGKILL when SIGTERM has not ended the server within stopTimeoutMs.
    if (!reap(serverPid, stopTimeoutMs, &status)) {
        kill(serverPid, SIGKILL);
        reap(serverPid, stopTimeoutMs, &status);
    }
    serverPid = -1;
}

void killXServer() {
    dropInjector();
    if (serverPid <= 0)
        return;
    kill(serverPid, SIGKILL);
    int status = 0;
    // Blocks until the killed child is reaped, so the server is gone on return.
    waitpid(serverPid, &status, 0);
    serverPid = -1;
    serverPaused = false;
}

void pauseXServer() {
    if (serverPid <= 0 || serverPaused)
        return;
    kill(serverPid, SIGSTOP);
    int status = 0;
    // WUNTRACED makes waitpid return once the child has stopped, so it is stopped when this
    // returns.
    waitpid(serverPid, &status, WUNTRACED);
    serverPaused = true;
}

void resumeXServer() {
    if (serverPid <= 0 || !serverPaused)
        return;
    kill(serverPid, SIGCONT);
    int status = 0;
    // WCONTINUED makes waitpid return once the child runs again.
    waitpid(serverPid, &status, WCONTINUED);
    serverPaused = false;
}

pid_t xServerPid() {
    return serverPid;
}

int xServerDisplay() {
    return serverDisplay;
}

void pressKey(int inputCode) {
    fakeInput(XCB_KEY_PRESS, inputCode + 8);
}

void releaseKey(int inputCode) {
    fakeInput(XCB_KEY_RELEASE, inputCode + 8);
}

void pressMacKey(uint16_t virtualKey) {
    int keycode = keycodeForMac(virtualKey);
    if (keycode >= 0)
        fakeInput(XCB_KEY_PRESS, keycode);
}

void releaseMacKey(uint16_t virtualKey) {
    int keycode = keycodeForMac(virtualKey);
    if (keycode >= 0)
        fakeInput(XCB_KEY_RELEASE, keycode);
}

void pressButton(int xButton) {
    fakeInput(XCB_BUTTON_PRESS, xButton);
}

void releaseButton(int xButton) {
    fakeInput(XCB_BUTTON_RELEASE, xButton);
}

void syncXServer() {
    xcb_connection_t *xcb = inputConnection();
    if (xcb == nullptr)
        return;
    // GetInputFocus needs a reply, which forces a round trip; the reply is freed unread and is
    // null on an error.
    free(xcb_get_input_focus_reply(xcb, xcb_get_input_focus(xcb), nullptr));
}

void XServerEnvironment::SetUp() {
    ASSERT_TRUE(startXServer());
}

void XServerEnvironment::TearDown() {
    stopXServer();
}

void setKeymap(const std::vector<std::string> &arguments) {
    // An -option with an empty value clears the options held so far, so the options in arguments
    // replace them.
    std::vector<std::string> argv = {"/usr/bin/setxkbmap", "-option", ""};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    Outcome outcome = runToEnd(argv);
    ASSERT_EQ(outcome.status, 0) << "setxkbmap failed (x11-xkb-utils and xkb-data installed?): "
                                 << outcome.errors;
}
