/* The USB rig's floor: plain POSIX I/O between the two ends of one CDC ACM
 * link (the host's /dev/ttyACM<n> and the gadget's /dev/ttyGS<n>), no
 * protocol, no Qt. The device end sends a reply of REPLY bytes for every
 * REQUEST bytes it reads; the host keeps WINDOW requests in flight and times
 * COUNT of them. Both ends write what is due in one write, as a batch. With the sizes of a block
 * write and its answer this is the fastest any upload over this path can go; with 12 and 12 at
 * window 1, the echo round trip.
 *
 *   usb_floor HOST_TTY DEVICE_TTY REQUEST REPLY WINDOW COUNT
 *
 * Prints one line: "<count> requests, window <w>: <seconds> s, <us> us each". */
#define _DEFAULT_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

static int open_raw(const char* path) {
    int fd = open(path, O_RDWR | O_NOCTTY);
    struct termios settings;
    if (fd < 0 || tcgetattr(fd, &settings) != 0) {
        fprintf(stderr, "usb_floor: %s: %s\n", path, strerror(errno));
        exit(1);
    }
    cfmakeraw(&settings);
    tcsetattr(fd, TCSANOW, &settings);
    return fd;
}

static void write_all(int fd, const char* buffer, size_t size) {
    while (size > 0) {
        ssize_t put = write(fd, buffer, size);
        if (put <= 0) {
            fprintf(stderr, "usb_floor: write: %s\n", strerror(errno));
            exit(1);
        }
        buffer += put;
        size -= (size_t)put;
    }
}

static double now_seconds(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
    if (argc != 7) {
        fprintf(stderr, "usage: usb_floor HOST_TTY DEVICE_TTY REQUEST REPLY WINDOW COUNT\n");
        return 2;
    }
    size_t request = (size_t)atoi(argv[3]);
    size_t reply = (size_t)atoi(argv[4]);
    int window = atoi(argv[5]);
    int count = atoi(argv[6]);
    char buffer[4096];
    if (request == 0 || reply == 0 || (size_t)window * request > sizeof buffer ||
        reply > sizeof buffer || window < 1 || count < window) {
        fprintf(stderr, "usb_floor: sizes 1..%zu, window 1..count\n", sizeof buffer);
        return 2;
    }
    int device = open_raw(argv[2]);
    int host = open_raw(argv[1]);
    pid_t child = fork();
    if (child == 0) {
        /* Whatever has come is answered at once, all replies in one write. */
        char in[4096];
        char out[4096];
        memset(out, 0x55, sizeof out);
        size_t partial = 0;
        for (int answered = 0; answered < count;) {
            ssize_t got = read(device, in, sizeof in);
            if (got <= 0) {
                fprintf(stderr, "usb_floor: device read: %s\n",
                        got == 0 ? "end of file" : strerror(errno));
                _exit(1);
            }
            partial += (size_t)got;
            size_t complete = partial / request;
            partial %= request;
            while (complete > 0) {
                size_t now = complete < sizeof out / reply ? complete : sizeof out / reply;
                write_all(device, out, now * reply);
                complete -= now;
                answered += (int)now;
            }
        }
        _exit(0);
    }
    /* The host keeps WINDOW in flight: each batch of replies is followed by as
     * many requests, in one write. */
    memset(buffer, 0xAA, sizeof buffer);
    double start = now_seconds();
    int sent = window;
    write_all(host, buffer, (size_t)window * request);
    size_t partial = 0;
    for (int answered = 0; answered < count;) {
        char in[4096];
        ssize_t got = read(host, in, sizeof in);
        if (got <= 0) {
            fprintf(stderr, "usb_floor: host read: %s\n",
                    got == 0 ? "end of file" : strerror(errno));
            exit(1);
        }
        partial += (size_t)got;
        int replies = (int)(partial / reply);
        partial %= reply;
        answered += replies;
        int more = replies < count - sent ? replies : count - sent;
        if (more > 0) {
            write_all(host, buffer, (size_t)more * request);
            sent += more;
        }
    }
    double seconds = now_seconds() - start;
    int status = 0;
    waitpid(child, &status, 0);
    printf("%d requests, window %d: %.3f s, %.0f us each\n", count, window, seconds,
           seconds * 1e6 / count);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
