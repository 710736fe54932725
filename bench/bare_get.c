/* The barest client there is for the benchmark's GETs: one Unix-socket
 * connection kept open, each request one send, the answer received into one
 * buffer that is reused, its end found by walking the chunk sizes (or the
 * Content-Length) where the bytes lie, nothing copied or decoded. It is the
 * floor that the C++ bare client of swarm_bench is checked against.
 *
 *   bare_get SOCKET ROUNDS TARGET...
 *
 * Each round GETs every TARGET once, in order. Prints the median wall and
 * thread CPU of a round in microseconds, and the bytes of one round's
 * answers (heads and chunk framing included). */
#define _GNU_SOURCE
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

static char* buf;
static size_t cap;

static void die(const char* what) {
  fprintf(stderr, "bare_get: %s: %s\n", what, errno ? strerror(errno) : "bad answer");
  exit(1);
}

/* Receives more of the answer behind the len bytes already there. */
static size_t more(int fd, size_t len) {
  if (cap - len < 65536) {
    cap = cap ? 2 * cap : 1 << 20;
    buf = realloc(buf, cap);
    if (!buf) die("realloc");
  }
  for (;;) {
    ssize_t got = recv(fd, buf + len, cap - len, 0);
    if (got > 0) return len + (size_t)got;
    if (got < 0 && errno == EINTR) continue;
    if (got == 0) errno = 0;
    die("recv");
  }
}

/* One GET; returns the bytes of its answer. */
static size_t get(int fd, const char* target) {
  char req[4096];
  int n = snprintf(req, sizeof req, "GET %s HTTP/1.1\r\nHost: localhost\r\n\r\n", target);
  if (n < 0 || (size_t)n >= sizeof req) die("target too long");
  if (send(fd, req, (size_t)n, MSG_NOSIGNAL) != n) die("send");
  size_t len = 0;
  char* head_end;
  for (;;) {
    len = more(fd, len);
    head_end = memmem(buf, len, "\r\n\r\n", 4);
    if (head_end) break;
  }
  size_t at = (size_t)(head_end - buf) + 4;
  /* The head's lines, for the framing of the body. */
  int chunked = 0;
  size_t length = 0;
  for (char* line = memchr(buf, '\n', at); line && line < head_end; line = memchr(line, '\n', (size_t)(head_end - line))) {
    ++line;
    if (strncasecmp(line, "Content-Length:", 15) == 0) length = strtoul(line + 15, NULL, 10);
    if (strncasecmp(line, "Transfer-Encoding: chunked", 26) == 0) chunked = 1;
  }
  if (!chunked) {
    while (len < at + length) len = more(fd, len);
    return len;
  }
  for (;;) {
    char* eol;
    while (!(eol = memmem(buf + at, len - at, "\r\n", 2))) len = more(fd, len);
    size_t size = strtoul(buf + at, NULL, 16);
    at = (size_t)(eol - buf) + 2 + size + 2;
    while (len < at) len = more(fd, len);
    if (size == 0) return len;
  }
}

static double micros(struct timespec a, struct timespec b) {
  return (double)(b.tv_sec - a.tv_sec) * 1e6 + (double)(b.tv_nsec - a.tv_nsec) / 1e3;
}

static int compare(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: bare_get SOCKET ROUNDS TARGET...\n");
    return 2;
  }
  int rounds = atoi(argv[2]);
  if (rounds < 1) rounds = 1;
  struct sockaddr_un addr = {.sun_family = AF_UNIX};
  if (strlen(argv[1]) >= sizeof addr.sun_path) die("socket path too long");
  strcpy(addr.sun_path, argv[1]);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, (struct sockaddr*)&addr, sizeof addr) != 0) die("connect");
  size_t bytes = 0;
  for (int t = 3; t < argc; ++t) bytes += get(fd, argv[t]); /* warm-up */
  double* walls = calloc((size_t)rounds, sizeof *walls);
  double* cpus = calloc((size_t)rounds, sizeof *cpus);
  for (int r = 0; r < rounds; ++r) {
    struct timespec w0, w1, c0, c1;
    clock_gettime(CLOCK_MONOTONIC, &w0);
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c0);
    for (int t = 3; t < argc; ++t) get(fd, argv[t]);
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c1);
    clock_gettime(CLOCK_MONOTONIC, &w1);
    walls[r] = micros(w0, w1);
    cpus[r] = micros(c0, c1);
  }
  qsort(walls, (size_t)rounds, sizeof *walls, compare);
  qsort(cpus, (size_t)rounds, sizeof *cpus, compare);
  printf("wall_us %.1f cpu_us %.1f bytes %zu\n", walls[rounds / 2], cpus[rounds / 2], bytes);
  return 0;
}
