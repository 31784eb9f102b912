/* A native library's SIGINT handler of the usual shape, for the tests: sigaction(SIGINT, &mine,
 * &previous), and each SIGINT handed on to `previous` by a call from the handler. The calls are
 * counted; one nested in another returns at once (a library's guard against a loop). */
#include <signal.h>
#include <string.h>

static struct sigaction previous;
static volatile sig_atomic_t calls, depth;

static void mine(int signal, siginfo_t* info, void* context) {
  ++calls;
  if (depth > 0) return;
  ++depth;
  if (previous.sa_flags & SA_SIGINFO) {
    previous.sa_sigaction(signal, info, context);
  } else if (previous.sa_handler != SIG_IGN && previous.sa_handler != SIG_DFL) {
    previous.sa_handler(signal);
  }
  --depth;
}

__attribute__((visibility("default"))) int sigint_chain_install(void) {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_sigaction = mine;
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&action.sa_mask);
  return sigaction(SIGINT, &action, &previous);
}

__attribute__((visibility("default"))) int sigint_chain_calls(void) { return calls; }
