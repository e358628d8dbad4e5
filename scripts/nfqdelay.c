// Holds every packet the kernel hands to one NFQUEUE number for a set time,
// then lets it go on, in arrival order. The network test rig (netrig.sh) runs
// it inside a router namespace to add delay where no queueing discipline can.
//
//   nfqdelay QUEUE DELAY_MS
//
// Prints "ready" once bound to the queue; ends on SIGTERM or SIGINT.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <arpa/inet.h>
#include <linux/netfilter.h>
#include <linux/netlink.h>
#include <libnetfilter_queue/libnetfilter_queue.h>

#define HELD_MAX 65536  // also the kernel queue's length: nothing overflows

struct held {
  uint32_t id;
  int64_t due_us;
};

static struct held held[HELD_MAX];
static size_t head, count;
static int64_t delay_us;
static volatile sig_atomic_t stopping;

// In microseconds: counted in whole milliseconds, a packet that came near
// the end of one went out at the start of the one it was due in, up to 1 ms
// before its time.
static int64_t now_us(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

static int on_packet(struct nfq_q_handle* qh, struct nfgenmsg* msg,
                     struct nfq_data* nfa, void* data) {
  (void)msg;
  (void)data;
  struct nfqnl_msg_packet_hdr* ph = nfq_get_msg_packet_hdr(nfa);
  if (!ph)
    return 0;
  uint32_t id = ntohl(ph->packet_id);
  if (count == HELD_MAX)  // cannot happen with the queue's own limit
    return nfq_set_verdict(qh, id, NF_DROP, 0, NULL);
  held[(head + count) % HELD_MAX] = (struct held){id, now_us() + delay_us};
  ++count;
  return 0;
}

static void on_signal(int sig) {
  (void)sig;
  stopping = 1;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: nfqdelay QUEUE DELAY_MS\n");
    return 2;
  }
  int queue = atoi(argv[1]);
  long long delay_ms = atoll(argv[2]);
  if (queue < 0 || queue > 65535 || delay_ms < 0 || delay_ms > 3600 * 1000) {
    fprintf(stderr, "nfqdelay: bad queue or delay\n");
    return 2;
  }
  delay_us = delay_ms * 1000;
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = on_signal;
  sigaction(SIGTERM, &sa, NULL);
  sigaction(SIGINT, &sa, NULL);

  struct nfq_handle* h = nfq_open();
  if (!h) {
    perror("nfqdelay: nfq_open");
    return 1;
  }
  struct nfq_q_handle* qh = nfq_create_queue(h, (uint16_t)queue, on_packet, NULL);
  if (!qh) {
    perror("nfqdelay: nfq_create_queue");
    return 1;
  }
  // Only the verdict is needed, never the payload.
  if (nfq_set_mode(qh, NFQNL_COPY_META, 0) < 0 &&
      nfq_set_mode(qh, NFQNL_COPY_PACKET, 0) < 0) {
    perror("nfqdelay: nfq_set_mode");
    return 1;
  }
  nfq_set_queue_maxlen(qh, HELD_MAX);
  int fd = nfq_fd(h);
  nfnl_rcvbufsiz(nfq_nfnlh(h), 16 << 20);
  // A burst beyond the socket's buffer must not end the program.
  int on = 1;
  setsockopt(fd, SOL_NETLINK, NETLINK_NO_ENOBUFS, &on, sizeof(on));

  printf("ready\n");
  fflush(stdout);

  char buf[65536];
  while (!stopping) {
    int timeout = -1;
    if (count > 0) {
      // Rounded up: a wake-up before the due time only waits again.
      int64_t wait = held[head].due_us - now_us();
      timeout = wait <= 0 ? 0 : (int)((wait + 999) / 1000);
    }
    struct pollfd pfd = {fd, POLLIN, 0};
    int n = poll(&pfd, 1, timeout);
    if (n < 0 && errno != EINTR) {
      perror("nfqdelay: poll");
      return 1;
    }
    if (n > 0) {
      for (;;) {
        ssize_t got = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (got <= 0)
          break;
        nfq_handle_packet(h, buf, (int)got);
      }
    }
    int64_t now = now_us();
    while (count > 0 && held[head].due_us <= now) {
      nfq_set_verdict(qh, held[head].id, NF_ACCEPT, 0, NULL);
      head = (head + 1) % HELD_MAX;
      --count;
    }
  }
  nfq_destroy_queue(qh);
  nfq_close(h);
  return 0;
}
