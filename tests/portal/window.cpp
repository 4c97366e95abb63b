/*
 * Maps a plain white window, waits until it has the keyboard focus, and records every key press
 * the compositor delivers to it, so a test can tell keys that reached the focused application from
 * keys the desktop kept. openWindow binds the globals and commits an empty surface, then serve
 * dispatches events on its own thread. The configure callback attaches the buffer, and keyboard
 * enter and leave set focused. keysPressedIn and windowFocused read, from the test's thread, state
 * the event thread writes, through the mutex and the atomics. closeWindow stops and joins that
 * thread before destroying anything.
 */
#include "window.h"

#include "xdg-shell-client-protocol.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <wayland-client.h>

struct Window {
    wl_display *display = nullptr;
    wl_compositor *compositor = nullptr;
    wl_shm *shm = nullptr;
    wl_seat *seat = nullptr;
    xdg_wm_base *shell = nullptr;
    wl_keyboard *keyboard = nullptr;
    wl_surface *surface = nullptr;
    xdg_surface *shellSurface = nullptr;
    xdg_toplevel *toplevel = nullptr;
    wl_buffer *buffer = nullptr;
    // Written by enter and leave on the event thread, read by windowFocused on the test's thread,
    // hence atomic.
    std::atomic<bool> focused{false};
    std::atomic<bool> stopping{false};
    // Guards pressed between the key callback and keysPressedIn.
    std::mutex lock;
    std::vector<int> pressed;
    std::thread thread;
};

namespace {

// Width and height in pixels: a stride of 800 bytes and a buffer of 160000 bytes in XRGB8888.
constexpr int side = 200;

void announce(void *data, wl_registry *registry, uint32_t name, const char *interface, uint32_t) {
    auto *window = static_cast<Window *>(data);
    if (strcmp(interface, wl_compositor_interface.name) == 0)
        window->compositor = static_cast<wl_compositor *>(
            wl_registry_bind(registry, name, &wl_compositor_interface, 4));
    else if (strcmp(interface, wl_shm_interface.name) == 0)
        window->shm = static_cast<wl_shm *>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
    else if (strcmp(interface, wl_seat_interface.name) == 0)
        window->seat =
            static_cast<wl_seat *>(wl_registry_bind(registry, name, &wl_seat_interface, 5));
    else if (strcmp(interface, xdg_wm_base_interface.name) == 0)
        window->shell =
            static_cast<xdg_wm_base *>(wl_registry_bind(registry, name, &xdg_wm_base_interface, 1));
}

void withdraw(void *, wl_registry *, uint32_t) {}

const wl_registry_listener registryListener = {announce, withdraw};

void ping(void *, xdg_wm_base *shell, uint32_t serial) {
    // Answering each ping keeps the compositor treating the window as responsive.
    xdg_wm_base_pong(shell, serial);
}

const xdg_wm_base_listener shellListener = {ping};

void configure(void *data, xdg_surface *shellSurface, uint32_t serial) {
    auto *window = static_cast<Window *>(data);
    xdg_surface_ack_configure(shellSurface, serial);
    // The buffer is attached only after the configure is acknowledged, and each configure attaches
    // and commits the same buffer again.
    wl_surface_attach(window->surface, window->buffer, 0, 0);
    wl_surface_commit(window->surface);
}

const xdg_surface_listener shellSurfaceListener = {configure};

void keymap(void *, wl_keyboard *, uint32_t, int32_t fd, uint32_t) {
    // The keymap is not used; closing its descriptor keeps each keymap event from leaving one
    // open.
    close(fd);
}

void enter(void *data, wl_keyboard *, uint32_t, wl_surface *, wl_array *) {
    static_cast<Window *>(data)->focused = true;
}

void leave(void *data, wl_keyboard *, uint32_t, wl_surface *) {
    static_cast<Window *>(data)->focused = false;
}

void key(void *data, wl_keyboard *, uint32_t, uint32_t, uint32_t code, uint32_t state) {
    auto *window = static_cast<Window *>(data);
    // Only presses are recorded, so a tap adds one code; the codes are the kernel key codes, the
    // same numbers the driver sends.
    if (state == WL_KEYBOARD_KEY_STATE_PRESSED) {
        std::lock_guard<std::mutex> guard(window->lock);
        window->pressed.push_back(static_cast<int>(code));
    }
}

void modifiers(void *, wl_keyboard *, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}

void repeatInfo(void *, wl_keyboard *, int32_t, int32_t) {}

const wl_keyboard_listener keyboardListener = {keymap, enter, leave, key, modifiers, repeatInfo};

// A white buffer in shared memory.
wl_buffer *makeBuffer(wl_shm *shm) {
    int stride = side * 4, size = stride * side;
    int fd = memfd_create("hold-window", MFD_CLOEXEC);
    // No buffer when the memory cannot be made or sized; openWindow then gives up.
    if (fd < 0 || ftruncate(fd, size) != 0)
        return nullptr;
    void *pixels = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (pixels != MAP_FAILED) {
        // Every byte 0xff makes each pixel white; when mapping fails the fill is skipped and the
        // buffer is still made.
        memset(pixels, 0xff, size);
        munmap(pixels, size);
    }
    wl_shm_pool *pool = wl_shm_create_pool(shm, fd, size);
    wl_buffer *buffer =
        wl_shm_pool_create_buffer(pool, 0, side, side, stride, WL_SHM_FORMAT_XRGB8888);
    // The buffer keeps the shared memory after the pool and the descriptor are released.
    wl_shm_pool_destroy(pool);
    close(fd);
    return buffer;
}

void serve(Window *window) {
    int fd = wl_display_get_fd(window->display);
    // Polls time out after 50 ms, so stopping is seen within about that; a read or dispatch error
    // ends the loop and leaves focused as last set.
    while (!window->stopping) {
        // Preparing to read fails while queued events wait, so those are dispatched first.
        while (wl_display_prepare_read(window->display) != 0)
            wl_display_dispatch_pending(window->display);
        // Sends requests that callbacks queued, such as pong, the configure ack and commits.
        wl_display_flush(window->display);
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, 50) > 0) {
            if (wl_display_read_events(window->display) < 0)
                return;
        } else {
            wl_display_cancel_read(window->display);
        }
        if (wl_display_dispatch_pending(window->display) < 0)
            return;
    }
}

} // namespace

Window *openWindow() {
    auto *window = new Window;
    window->display = wl_display_connect(nullptr);
    if (window->display == nullptr) {
        delete window;
        return nullptr;
    }
    wl_registry *registry = wl_display_get_registry(window->display);
    wl_registry_add_listener(registry, &registryListener, window);
    wl_display_roundtrip(window->display);
    wl_registry_destroy(registry);
    // The buffer is made only when all four globals were announced.
    if (window->compositor == nullptr || window->shm == nullptr || window->seat == nullptr ||
        window->shell == nullptr || (window->buffer = makeBuffer(window->shm)) == nullptr) {
        closeWindow(window);
        return nullptr;
    }
    xdg_wm_base_add_listener(window->shell, &shellListener, window);
    window->keyboard = wl_seat_get_keyboard(window->seat);
    wl_keyboard_add_listener(window->keyboard, &keyboardListener, window);
    window->surface = wl_compositor_create_surface(window->compositor);
    window->shellSurface = xdg_wm_base_get_xdg_surface(window->shell, window->surface);
    xdg_surface_add_listener(window->shellSurface, &shellSurfaceListener, window);
    window->toplevel = xdg_surface_get_toplevel(window->shellSurface);
    xdg_toplevel_set_title(window->toplevel, "hold-listener test window");
    // The first commit, with no buffer attached, asks the compositor for the first configure.
    wl_surface_commit(window->surface);
    window->thread = std::thread(serve, window);
    // Waits up to 5000 ms, in 20 ms steps, for the keyboard to enter the window.
    for (int waited = 0; waited < 5000 && !window->focused; waited += 20)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!window->focused) {
        closeWindow(window);
        return nullptr;
    }
    return window;
}

// Every object of the window, then the connection.
void closeWindow(Window *window) {
    // The thread is joined before any object is destroyed, so no callback runs on a destroyed
    // object.
    window->stopping = true;
    if (window->thread.joinable())
        window->thread.join();
    if (window->keyboard != nullptr)
        wl_keyboard_destroy(window->keyboard);
    if (window->toplevel != nullptr)
        xdg_toplevel_destroy(window->toplevel);
    if (window->shellSurface != nullptr)
        xdg_surface_destroy(window->shellSurface);
    if (window->surface != nullptr)
        wl_surface_destroy(window->surface);
    if (window->buffer != nullptr)
        wl_buffer_destroy(window->buffer);
    if (window->shell != nullptr)
        xdg_wm_base_destroy(window->shell);
    if (window->seat != nullptr)
        wl_seat_destroy(window->seat);
    if (window->shm != nullptr)
        wl_shm_destroy(window->shm);
    if (window->compositor != nullptr)
        wl_compositor_destroy(window->compositor);
    wl_display_disconnect(window->display);
    delete window;
}

// A copy taken under the lock, so the caller can slice it while new presses keep arriving.
std::vector<int> keysPressedIn(Window *window) {
    std::lock_guard<std::mutex> guard(window->lock);
    return window->pressed;
}

bool windowFocused(Window *window) {
    return window->focused;
}
