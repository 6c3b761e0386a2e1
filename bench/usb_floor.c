/* The USB rig's floor: plain POSIX I/O between the two ends of one CDC ACM
 * link (the host's /dev/ttyACM<n> and the gadget's /dev/ttyGS<n>), no
 * protocol, no Qt. The device end sends a reply of REPLY bytes for every
 * REQUEST bytes it reads; the host keeps WINDOW requests in flight and times
 * COUNT of them. With the sizes of a block write and its answer this is the
 * fastest any upload over this path can go; with 12 and 12 at window 1, the
 * echo round trip.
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

static void read_exactly(int fd, char* buffer, size_t size) {
    while (size > 0) {
        ssize_t got = read(fd, buffer, size);
        if (got <= 0) {
            fprintf(stderr, "usb_floor: read: %s\n", got == 0 ? "end of file" : strerror(errno));
            exit(1);
        }
        buffer += got;
        size -= (size_t)got;
    }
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
    if (request == 0 || reply == 0 || request > sizeof buffer || reply > sizeof buffer ||
        window < 1 || count < window) {
        fprintf(stderr, "usb_floor: sizes 1..%zu, window 1..count\n", sizeof buffer);
        return 2;
    }
    int device = open_raw(argv[2]);
    int host = open_raw(argv[1]);
    pid_t child = fork();
    if (child == 0) {
        char in[4096];
        memset(in, 0x55, sizeof in);
        for (int i = 0; i < count; ++i) {
            read_exactly(device, in, request);
            write_all(device, in, reply);
        }
        _exit(0);
    }
    memset(buffer, 0xAA, sizeof buffer);
    double start = now_seconds();
    int sent = 0;
    for (; sent < window; ++sent) {
        write_all(host, buffer, request);
    }
    for (int answered = 0; answered < count; ++answered) {
        read_exactly(host, buffer, reply);
        if (sent < count) {
            write_all(host, buffer, request);
            ++sent;
        }
    }
    double seconds = now_seconds() - start;
    int status = 0;
    waitpid(child, &status, 0);
    printf("%d requests, window %d: %.3f s, %.0f us each\n", count, window, seconds,
           seconds * 1e6 / count);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
